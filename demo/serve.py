#!/usr/bin/env python3
"""Serves the demo in the foreground until Ctrl-C (or SIGTERM), then stops everything it started.

    demo/serve.py --bin-dir DIR [--port N] [--mode cgi|resident] [--state-dir DIR] [--no-writer]

`make demo` runs it through scripts/demo, which installs lighttpd and builds the programs first.
--mode resident serves through the resident lighttpd recipe: one process of each program for
every request, over FastCGI, in place of a program for each request.
The state directory (default: a new one under /tmp) holds the session store, the lighttpd
configuration and logs; a directory the demo made itself is removed when it stops.
"""

import argparse
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

from kxserved.serving import MODES, USER, DemoServer, ServeError


class Stop(Exception):
    pass


def raise_stop(*_):
    raise Stop()


MODE_LINES = {"cgi": "cgi mode: a program for each request",
              "resident": "resident mode: one FastCGI process of each program"}


def banner(server: DemoServer) -> str:
    sessions = "\n".join(f"    {s.id:<14} {s.how_found}" for s in server.store.sessions)
    return f"""
kaelix demo: serving on {server.url} ({MODE_LINES[server.mode]})
  Open it in a browser and sign in with
    user      {USER}
    password  {server.password}
  (a new random password on every start; lighttpd keeps only its hash)

  Sessions, each found another way:
{sessions}
  State, logs and session store: {server.state_dir}
  From a shell: curl -N -u {USER} '{server.url}cgi-bin/session-slots?id=demo-direct'

Press Ctrl-C to stop.
""".strip("\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", type=Path, required=True, help="where session-slots and node-metrics are")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--mode", choices=MODES, default="cgi", help="how lighttpd runs the programs")
    parser.add_argument("--state-dir", type=Path, help="kept after the demo stops")
    parser.add_argument("--no-writer", action="store_true", help="leave the slots.json files alone")
    args = parser.parse_args()

    own_state = args.state_dir is None
    state_dir = Path(tempfile.mkdtemp(prefix="kaelix-demo-")) if own_state else args.state_dir
    state_dir.mkdir(parents=True, exist_ok=True)
    signal.signal(signal.SIGTERM, raise_stop)
    signal.signal(signal.SIGINT, raise_stop)
    server = DemoServer(state_dir, args.bin_dir, port=args.port, writer=not args.no_writer, mode=args.mode)
    try:
        server.start()
        print(banner(server), flush=True)
        while not server.ended():
            time.sleep(0.5)
        print(f"kaelix demo: {', '.join(server.ended())} ended on its own; stopping", file=sys.stderr)
        return 1
    except ServeError as error:
        print(f"kaelix demo: {error}", file=sys.stderr)
        return 1
    except Stop:
        print("\nkaelix demo: stopping", flush=True)
        return 0
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        server.stop()
        if own_state:
            shutil.rmtree(state_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
