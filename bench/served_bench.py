#!/usr/bin/env python3
"""Benchmarks of both programs served by a real lighttpd (the deploy template), on 127.0.0.1.

  served_bench.py --bin-dir BUILD/bin --streamer PATH --out RESULTS.json [--metrics-rounds N] [--changes N]

1. node-metrics through lighttpd against (a) bench/shell_metrics.cgi, a shell CGI that runs the same
   curl command and prints its output, the floor of this architecture (goal: at most 1.1 times),
   and (b) nginx proxy_pass to the same node (no goal). One loopback node serves a 1 KB body; the
   three are asked in turn, the order rotating every round, each request on a new connection with
   the same basic authentication.
2. Change to event: one writer changes a session's slots.json at random moments (gaps drawn from
   0.35 to 1.25 s) while three streams of it are open through lighttpd: session-slots, the same
   program with its watch turned off (KAELIX_SLOTS_POLL_ONLY=1: it finds the change by its 300 ms
   poll), and a minimal inotify streamer (bench/inotify_streamer.cc) as the physical limit. Two
   writers in turn: one replaces the file (a temporary file renamed over it), the other rewrites it
   in place and closes it. The latency of a change is the time from just before the rename (or
   the close of the in-place write) to the arrival of the event that carries it. Goal for
   session-slots: p50 at most 2 ms, p99 at most 20 ms, with both writers.
3. Rewrites: a writer rewrites another session's slots.json in place (truncate, three writes,
   close) 100 times a second, then writes a final content, while session-slots and its poll-only
   form stream it. Goals for session-slots: at most 20 events in any second, the last event is the
   final content, and no more partial files (content of no complete write) than the poll-only
   stream receives.
The raw samples (milliseconds) go into the JSON file for the report and the plot.
"""

import argparse
import json
import os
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
STREAMS = {"session-slots": "/cgi-bin/session-slots?id=%s", "poll-only session-slots": "/cgi-bin/poll-only-slots?id=%s",
           "inotify streamer": "/cgi-bin/inotify-streamer?id=%s"}
REWRITES_PER_SECOND = 100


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


def rewrite_in_place(path: Path, text: str, pieces: int = 1) -> float:
    """Truncates `path` and writes `text` in `pieces` writes, each passed to the file at once, then
    closes it; the monotonic time just before the close, when the new version is complete."""
    data = text.encode()
    step = -(-len(data) // pieces)
    f = open(path, "r+b", buffering=0)
    try:
        f.truncate(0)
        for at in range(0, len(data), step):
            f.write(data[at:at + step])
    finally:
        before = time.monotonic()
        f.close()
    return before


WRITERS = {"atomic replace": lab.replace_file, "in-place write and close": rewrite_in_place}


def open_streams(server: lab.Lighttpd, session: str, names: list, on_event) -> tuple:
    """A StreamSet with one stream of `session` per name; the set and each stream's name by index."""
    stream_set = lab.StreamSet(on_event)
    names_by_index = {}
    for name in names:
        names_by_index[stream_set.open(server.port, STREAMS[name] % session, server.authorization)] = name
    return stream_set, names_by_index


def bench_change_latency(server: lab.Lighttpd, slots: Path, changes: int) -> dict:
    """For each writer: latency samples and summary per stream."""
    results = {}
    seq = 0
    for writer_name, write in WRITERS.items():
        arrivals = {name: {} for name in STREAMS}
        lock = threading.Lock()
        names_by_index = {}

        def on_event(index, name, data, at):
            match = re.search(r'"seq":(\d+)', data)
            if name == "slots" and match:
                with lock:
                    arrivals[names_by_index[index]].setdefault(int(match.group(1)), at)

        stream_set, opened = open_streams(server, "latency", list(STREAMS), on_event)
        names_by_index.update(opened)
        try:
            if not lab.wait_until(lambda: all(seq in got for got in arrivals.values()), 10):
                sys.exit("served_bench: the streams did not deliver the current content: %r" % {k: sorted(v) for k, v in arrivals.items()})
            changed_at = {}
            rng = random.Random(7)
            for _ in range(changes):
                time.sleep(rng.uniform(*CHANGE_GAPS))
                seq += 1
                content = json.dumps({"seq": seq, "slots": [{"id": i, "state": "busy"} for i in range(6)]}, separators=(",", ":"))
                changed_at[seq] = write(slots, content)
            lab.wait_until(lambda: all(seq in got for got in arrivals.values()), 3)
        finally:
            stream_set.stop()
        results[writer_name] = {}
        for name in STREAMS:
            latencies = [(arrivals[name][n] - at) * 1e3 for n, at in changed_at.items() if n in arrivals[name]]
            results[writer_name][name] = summary(latencies) | {"missed": changes - len(latencies), "samples": latencies}
    return results


def peak_per_second(times: list) -> int:
    """The most events that arrived within any one second [t, t + 1 s)."""
    times = sorted(times)
    peak = start = 0
    for end, at in enumerate(times):
        while at - times[start] >= 1.0:
            start += 1
        peak = max(peak, end - start + 1)
    return peak


def bench_rewrites(server: lab.Lighttpd, slots: Path, seconds: float) -> dict:
    """The in-place writer at 100 rewrites a second against session-slots and its poll-only form."""
    names = ["session-slots", "poll-only session-slots"]
    events = {name: [] for name in names}
    names_by_index = {}
    lock = threading.Lock()

    def on_event(index, name, data, at):
        if name == "slots":
            with lock:
                events[names_by_index[index]].append((at, data))

    written = set()
    rewrite_in_place(slots, slots_content(0))
    written.add(slots_content(0))
    stream_set, opened = open_streams(server, "rewrites", names, on_event)
    names_by_index.update(opened)
    final = json.dumps({"final": True})
    try:
        if not lab.wait_until(lambda: all(events[name] for name in names), 10):
            sys.exit("served_bench: the rewrite streams did not start")
        begin = time.monotonic()
        count = 0
        while time.monotonic() - begin < seconds:
            count += 1
            text = slots_content(count)
            written.add(text)
            rewrite_in_place(slots, text, pieces=3)
            time.sleep(max(0.0, begin + count / REWRITES_PER_SECOND - time.monotonic()))
        writing_ended = time.monotonic()
        rewrite_in_place(slots, final)
        written.add(final)
        lab.wait_until(lambda: all(events[name][-1][1] == final for name in names), 3)
    finally:
        stream_set.stop()
    result = {"rewrites": count, "seconds": writing_ended - begin}
    for name in names:
        during = [at for at, _ in events[name] if begin <= at]
        result[name] = {"events": len(during), "peak_per_second": peak_per_second(during),
                        "per_second": len(during) / max(1e-9, max(during) - begin) if during else 0.0,
                        "partial": sum(1 for _, data in events[name] if data not in written),
                        "last_is_final": events[name][-1][1] == final}
    return result


def slots_content(n: int) -> str:
    """A slots document of varying length, so that a partial read shows."""
    return json.dumps({"seq": n, "slots": [{"id": i, "state": "busy"} for i in range(3 + n % 7)]}, separators=(",", ":"))


def poll_only_wrapper(bin_dir: Path, work: Path) -> Path:
    """A CGI script that runs session-slots with its watch turned off. Like the template's own
    programs it is reached only after lighttpd's sign-in, so it runs in server-authenticated mode."""
    wrapper = work / "poll-only-slots"
    wrapper.write_text("#!/bin/sh\nX_AUTHENTICATED=1 X_USER_PERMISSIONS=bot KAELIX_SLOTS_POLL_ONLY=1 exec '%s'\n"
                       % (bin_dir.resolve() / "session-slots"))
    wrapper.chmod(0o755)
    return wrapper


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True, type=Path)
    parser.add_argument("--streamer", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--metrics-rounds", type=int, default=300)
    parser.add_argument("--changes", type=int, default=220)
    parser.add_argument("--rewrite-seconds", type=float, default=60)
    parser.add_argument("--only", choices=["latency"], help="only the change-to-event and rewrite runs")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kx-served-bench-") as work:
        work = Path(work)
        sessions = work / "sessions"
        slots = lab.write_session(sessions, "latency", '{"seq":0}')
        rewritten = lab.write_session(sessions, "rewrites", slots_content(0))
        (work / "codebases").mkdir()
        node = lab.Node(work / "node")
        server = nginx = None
        try:
            node.answer(200, METRICS_BODY)
            program_env = {"KAELIX_SESSIONS_DIR": str(sessions), "KAELIX_CODEBASES_DIR": str(work / "codebases"),
                           "KAELIX_TMUX_BIN": "/bin/false", "HOME": str(work), "BOT_API_URL": node.url}
            extra = lab.cgi_alias_conf({"shell-metrics": lab.REPO / "bench" / "shell_metrics.cgi",
                                        "inotify-streamer": args.streamer.resolve(),
                                        "poll-only-slots": poll_only_wrapper(args.bin_dir, work)})
            server = lab.Lighttpd(work / "lighttpd", args.bin_dir, program_env, extra).start()
            results = {}
            if args.only is None:
                nginx = lab.Nginx(work / "nginx", node.url, server.user_file)
                results["metrics"] = bench_metrics(server, nginx, args.metrics_rounds)
            results["change_latency"] = bench_change_latency(server, slots, args.changes)
            results["rewrites"] = bench_rewrites(server, rewritten, args.rewrite_seconds)
        finally:
            for service in (nginx, server, node):
                if service is not None:
                    service.stop()
    args.out.write_text(json.dumps(results))
    metrics = results.get("metrics")
    if metrics:
        for name in ("node-metrics via lighttpd", "shell CGI via lighttpd", "nginx proxy_pass"):
            print("%-28s median %.2f ms (min %.2f, max %.2f)" % (name, metrics[name]["median"], metrics[name]["min"], metrics[name]["max"]))
        print("node-metrics / shell CGI: %.3f (goal <= 1.1); node-metrics / nginx: %.3f"
              % (metrics["ratio_vs_shell"], metrics["ratio_vs_nginx"]))
    for writer, streams in results["change_latency"].items():
        for name, figures in streams.items():
            print("change -> event, %-24s %-23s p50 %.2f ms, p99 %.2f ms (min %.2f, max %.2f, %d missed of %d)"
                  % (writer, name, figures["median"], figures["p99"], figures["min"], figures["max"], figures["missed"],
                     figures["n"] + figures["missed"]))
    rewrites = results["rewrites"]
    for name in ("session-slots", "poll-only session-slots"):
        figures = rewrites[name]
        print("rewrites, %d in %.0f s, %-23s %d events, peak %d in one second, %.1f a second, %d partial, last event %s"
              % (rewrites["rewrites"], rewrites["seconds"], name, figures["events"], figures["peak_per_second"],
                 figures["per_second"], figures["partial"], "final" if figures["last_is_final"] else "NOT final"))


if __name__ == "__main__":
    main()
