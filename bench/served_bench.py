#!/usr/bin/env python3
"""Benchmarks of both programs served by a real lighttpd (the deploy template), on 127.0.0.1.

  served_bench.py --bin-dir BUILD/bin --streamer PATH --out RESULTS.json [--metrics-rounds N] [--changes N]

1. node-metrics through lighttpd against (a) bench/shell_metrics.cgi, a shell CGI that runs the same
   curl command and prints its output, the floor of this architecture (goal: at most 1.1 times),
   and (b) nginx proxy_pass to the same node (no goal). One loopback node serves a 1 KB body; the
   three are asked in turn, the order rotating every round, each request on a new connection with
   the same basic authentication.
2. Change to event: one writer replaces a session's slots.json at random moments (gaps drawn from
   0.35 to 1.25 s) while two streams of it are open through lighttpd: session-slots, and a minimal
   inotify streamer (bench/inotify_streamer.cc) as the physical limit. The latency of a change is
   the time from just before the rename to the arrival of the event that carries it. Goal for session-slots:
   p50 at most 170 ms, p99 at most 330 ms.
The raw samples (milliseconds) go into the JSON file for the report and the plot.
"""

import argparse
import json
import random
import re
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from kxserved import lab

METRICS_BODY = b'{"tokens":' + b"7" * 1000 + b"}\n"
CHANGE_GAPS = (0.35, 1.25)


def summary(samples_ms: list) -> dict:
    return {"n": len(samples_ms), "median": statistics.median(samples_ms), "min": min(samples_ms),
            "max": max(samples_ms), "p90": lab.percentile(samples_ms, 0.90), "p99": lab.percentile(samples_ms, 0.99)}


def bench_metrics(server: lab.Lighttpd, nginx: lab.Nginx, rounds: int) -> dict:
    targets = {
        "node-metrics via lighttpd": (server.port, "/cgi-bin/node-metrics?id=bench"),
        "shell CGI via lighttpd": (server.port, "/cgi-bin/shell-metrics?id=bench"),
        "nginx proxy_pass": (nginx.port, "/sglang_metrics?id=bench"),
    }
    names = list(targets)
    samples = {name: [] for name in names}
    for warm_up in range(5):
        for name in names:
            lab.timed_get(*targets[name], server.authorization)
    for round_index in range(rounds):
        order = names[round_index % len(names):] + names[:round_index % len(names)]
        for name in order:
            seconds, status, length = lab.timed_get(*targets[name], server.authorization)
            if status != 200 or length < len(METRICS_BODY):
                sys.exit("served_bench: %s answered %d with %d bytes" % (name, status, length))
            samples[name].append(seconds * 1e3)
    result = {name: summary(values) for name, values in samples.items()}
    ours = result["node-metrics via lighttpd"]["median"]
    result["ratio_vs_shell"] = ours / result["shell CGI via lighttpd"]["median"]
    result["ratio_vs_nginx"] = ours / result["nginx proxy_pass"]["median"]
    result["samples"] = samples
    return result


def bench_change_latency(server: lab.Lighttpd, slots: Path, changes: int) -> dict:
    streams = {"session-slots": "/cgi-bin/session-slots?id=latency", "inotify streamer": "/cgi-bin/inotify-streamer?id=latency"}
    arrivals = {name: {} for name in streams}
    names_by_index = {}
    lock = threading.Lock()

    def on_event(index, name, data, at):
        match = re.search(r'"seq":(\d+)', data)
        if name == "slots" and match:
            with lock:
                arrivals[names_by_index[index]].setdefault(int(match.group(1)), at)

    stream_set = lab.StreamSet(on_event)
    try:
        for name, target in streams.items():
            names_by_index[stream_set.open(server.port, target, server.authorization)] = name
        if not lab.wait_until(lambda: all(0 in got for got in arrivals.values()), 10):
            sys.exit("served_bench: the streams did not deliver the first content")
        changed_at = {}
        rng = random.Random(7)
        for seq in range(1, changes + 1):
            time.sleep(rng.uniform(*CHANGE_GAPS))
            content = json.dumps({"seq": seq, "slots": [{"id": i, "state": "busy"} for i in range(6)]}, separators=(",", ":"))
            changed_at[seq] = lab.replace_file(slots, content)
        lab.wait_until(lambda: all(changes in got for got in arrivals.values()), 3)
    finally:
        stream_set.stop()
    result = {}
    for name in streams:
        latencies = [(arrivals[name][seq] - at) * 1e3 for seq, at in changed_at.items() if seq in arrivals[name]]
        result[name] = summary(latencies) | {"missed": changes - len(latencies), "samples": latencies}
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True, type=Path)
    parser.add_argument("--streamer", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--metrics-rounds", type=int, default=300)
    parser.add_argument("--changes", type=int, default=220)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kx-served-bench-") as work:
        work = Path(work)
        sessions = work / "sessions"
        slots = lab.write_session(sessions, "latency", '{"seq":0}')
        (work / "codebases").mkdir()
        node = lab.Node(work / "node")
        server = nginx = None
        try:
            node.answer(200, METRICS_BODY)
            program_env = {"KAELIX_SESSIONS_DIR": str(sessions), "KAELIX_CODEBASES_DIR": str(work / "codebases"),
                           "KAELIX_TMUX_BIN": "/bin/false", "HOME": str(work), "BOT_API_URL": node.url}
            extra = lab.cgi_alias_conf({"shell-metrics": lab.REPO / "bench" / "shell_metrics.cgi",
                                        "inotify-streamer": args.streamer.resolve()})
            server = lab.Lighttpd(work / "lighttpd", args.bin_dir, program_env, extra).start()
            nginx = lab.Nginx(work / "nginx", node.url, server.user_file)
            results = {"metrics": bench_metrics(server, nginx, args.metrics_rounds),
                       "change_latency": bench_change_latency(server, slots, args.changes)}
        finally:
            for service in (nginx, server, node):
                if service is not None:
                    service.stop()
    args.out.write_text(json.dumps(results))
    metrics = results["metrics"]
    for name in ("node-metrics via lighttpd", "shell CGI via lighttpd", "nginx proxy_pass"):
        print("%-28s median %.2f ms (min %.2f, max %.2f)" % (name, metrics[name]["median"], metrics[name]["min"], metrics[name]["max"]))
    print("node-metrics / shell CGI: %.3f (goal <= 1.1); node-metrics / nginx: %.3f"
          % (metrics["ratio_vs_shell"], metrics["ratio_vs_nginx"]))
    for name, figures in results["change_latency"].items():
        print("change -> event, %-17s p50 %.0f ms, p99 %.0f ms (min %.0f, max %.0f, %d missed of %d)"
              % (name, figures["median"], figures["p99"], figures["min"], figures["max"], figures["missed"],
                 figures["n"] + figures["missed"]))


if __name__ == "__main__":
    main()
