#!/usr/bin/env python3
"""Plays the agents of the demo sessions: rewrites their slots.json files every interval.

    demo/writer.py [--interval SECONDS] SLOTS_FILE...

Each round moves every slot one step on (idle, thinking, running a tool, waiting for review)
and raises its progress. A file is replaced in one step (written beside it, then renamed),
the way a careful agent writes it. The interval stays at one second or more, so every round
lands in a new whole second of modification time and session-slots sends every round.
"""

import argparse
import json
import os
import signal
import sys
import time
from pathlib import Path

from kxserved.store import SESSION_SLOTS, slots_document

STATES = ["idle", "thinking", "running tool", "waiting for review"]


def next_round(session_id: str, seq: int) -> dict:
    states = []
    for index in range(len(SESSION_SLOTS)):
        step = seq + index
        states.append((STATES[step % len(STATES)], (step * 13) % 101))
    return slots_document(session_id, seq, states)


def replace_file(path: Path, text: str) -> None:
    temporary = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    temporary.write_text(text, encoding="utf-8")
    os.replace(temporary, path)


def session_of(path: Path) -> str:
    try:
        return json.loads(path.read_text(encoding="utf-8")).get("session", path.parent.name)
    except (OSError, ValueError):
        return path.parent.name


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--interval", type=float, default=1.5)
    parser.add_argument("files", nargs="+", type=Path)
    args = parser.parse_args()
    if args.interval < 1.0:
        parser.error("the interval must be at least one second")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sessions = [(path, session_of(path)) for path in args.files]
    seq = 0
    try:
        while True:
            seq += 1
            for path, session_id in sessions:
                replace_file(path, json.dumps(next_round(session_id, seq), indent=2) + "\n")
            time.sleep(args.interval)
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
