#!/usr/bin/env python3
"""One metrics request to the resident node-metrics through nginx against the CGI program through
lighttpd, side by side in one run, on 127.0.0.1.

  resident_metrics_bench.py --bin-dir BUILD/bin --out RESULTS.json [--rounds N]

One loopback node (tests/servers/fixture_server.py) answers /sglang_metrics with a 1 KB body. Three
ways to the same node-metrics, each with the same basic authentication and settings:
  - resident: `node-metrics --fastcgi unix:PATH`, one process for every request, behind nginx
    fastcgi_pass (bench/nginx-resident.conf, the settings as fastcgi_param lines);
  - CGI via lighttpd: the program started for each request by lighttpd from the deploy recipe, as
    bench/served_bench.py serves it;
  - CGI via nginx and fcgiwrap (no goal): the same nginx, the program started for each request, to
    tell the web server's share from the mode's.
Each round asks all three once, in an order that rotates every round, each request on a new
connection, after a few warm-up requests of each. Every answer must be status 200 with the same
body as the others. Goal: the resident median at most the median of CGI via lighttpd.
Exit status 1 when an answer is wrong or the goal is missed.
"""

import argparse
import json
import statistics
import sys
import tempfile
from pathlib import Path

from kxserved import lab

METRICS_BODY = b'{"tokens":' + b"7" * 1000 + b"}\n"
WARM_UP_ROUNDS = 5
FCGIWRAP_WORKERS = 4
# One request at a time: nginx needs little room.
NGINX_STREAMS = 16
RESIDENT = "resident via nginx fastcgi_pass"
CGI_LIGHTTPD = "CGI via lighttpd"
CGI_NGINX = "CGI via nginx + fcgiwrap"
TARGET = "/cgi-bin/node-metrics?id=bench"


def summary(samples_ms: list) -> dict:
    return {"n": len(samples_ms), "median": statistics.median(samples_ms), "min": min(samples_ms), "max": max(samples_ms),
            "p90": lab.percentile(samples_ms, 0.90), "p99": lab.percentile(samples_ms, 0.99)}


def measure(ports: dict, authorization: str, rounds: int) -> dict:
    """Wall time of every request (ms) by way; stops at the first wrong answer."""
    names = list(ports)
    samples = {name: [] for name in names}
    expected = None
    for round_index in range(-WARM_UP_ROUNDS, rounds):
        order = names[round_index % len(names):] + names[:round_index % len(names)]
        for name in order:
            seconds, status, body = lab.timed_request(ports[name], TARGET, authorization)
            expected = expected if expected is not None else body
            if status != 200 or body != expected or METRICS_BODY not in body:
                sys.exit("resident_metrics_bench: %s answered %d with %.200r" % (name, status, body))
            if round_index >= 0:
                samples[name].append(seconds * 1e3)
    return samples


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--rounds", type=int, default=300)
    args = parser.parse_args()
    if not 1 <= args.rounds <= 100000:
        parser.error("rounds from 1 to 100000")

    with tempfile.TemporaryDirectory(prefix="kx-resident-metrics-") as work:
        work = Path(work)
        (work / "codebases").mkdir()
        node = lab.Node(work / "node")
        server = resident = fcgiwrap = nginx = cgi_nginx = None
        try:
            node.answer(200, METRICS_BODY)
            settings = {"KAELIX_CODEBASES_DIR": str(work / "codebases"), "KAELIX_TMUX_BIN": "/bin/false",
                        "HOME": str(work), "BOT_API_URL": node.url}
            server = lab.Lighttpd(work / "lighttpd", args.bin_dir, settings).start()
            sockets, cgi_sockets = work / "sockets", work / "cgi-sockets"
            sockets.mkdir()
            cgi_sockets.mkdir()
            resident = lab.ResidentProgram(args.bin_dir / "node-metrics", sockets, work / "resident")
            nginx = lab.NginxFastcgi(work / "nginx", server.user_file, sockets, settings, NGINX_STREAMS)
            fcgiwrap = lab.Fcgiwrap(work / "fcgiwrap", cgi_sockets, FCGIWRAP_WORKERS)
            cgi_nginx = lab.NginxFastcgi(work / "cgi-nginx", server.user_file, cgi_sockets, settings, NGINX_STREAMS,
                                         cgi_dir=args.bin_dir)
            ports = {RESIDENT: nginx.port, CGI_LIGHTTPD: server.port, CGI_NGINX: cgi_nginx.port}
            samples = measure(ports, server.authorization, args.rounds)
            resident_pid = resident.pid
            memory = lab.memory_kib(resident_pid)
        finally:
            for service in (cgi_nginx, fcgiwrap, nginx, server, node):
                if service is not None:
                    service.stop()
            exit_status = resident.stop() if resident is not None else None
    result = {name: summary(values) for name, values in samples.items()}
    result["samples"] = samples
    result["ratio"] = result[RESIDENT]["median"] / result[CGI_LIGHTTPD]["median"]
    result["pair_ratio"] = statistics.median(a / b for a, b in zip(samples[RESIDENT], samples[CGI_LIGHTTPD]))
    result["exit_status"] = exit_status
    result["resident_memory_kib"] = memory
    args.out.write_text(json.dumps(result))
    for name in (RESIDENT, CGI_LIGHTTPD, CGI_NGINX):
        f = result[name]
        print("%-32s median %.2f ms (min %.2f, p90 %.2f, p99 %.2f, max %.2f; %d requests)"
              % (name, f["median"], f["min"], f["p90"], f["p99"], f["max"], f["n"]))
    met = result["ratio"] <= 1.0
    print("resident / CGI via lighttpd: ratio of medians %.3f, median pair ratio %.3f (goal <= 1); %s"
          % (result["ratio"], result["pair_ratio"], "met" if met else "MISSED"))
    print("resident process after the run: Rss %d KiB, Uss %d KiB; exit status after SIGTERM %d"
          % (memory["rss"], memory["uss"], exit_status))
    sys.exit(0 if met and exit_status == 0 else 1)


if __name__ == "__main__":
    main()
