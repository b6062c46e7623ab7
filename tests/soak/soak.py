#!/usr/bin/env python3
"""Load and fault runs of the built programs, on 127.0.0.1 only.

  soak.py --bin-dir BUILD/bin [--short] [--only CHECK ...]

Checks (each prints its figures and PASS or FAIL; the exit status is 1 when one fails):
  streams   many streams through lighttpd (500 for 300 s; --short: 20 for 6 s) while a writer
            replaces every session's slots.json every 2 s: every change reaches every stream
            within 1 s, the programs' memory stays flat, and no session-slots process is left
            20 s after the clients went away. Also counts the streams that have a watch on their
            file (an inotify instance; past the user's fs.inotify.max_user_instances they poll).
  restart   lighttpd is stopped and started again under open streams: every client reconnects
            (as a browser does) and gets the next change, and no program of the old server is left.
  rewrites  a slots.json rewritten in place (truncated, then written in pieces) as fast as the
            writer can while it is streamed: the stream stays up and ends with the final content.
  resident  many streams (10,000 for 600 s; --short: 300 for 30 s; --resident-streams and
            --resident-seconds change both), each on its own session, through nginx fastcgi_pass to
            one resident session-slots, with rewrites, folder moves between two session roots, a
            restart of the resident process halfway and node-metrics requests to a resident
            node-metrics meanwhile: nothing lost, memory flat, nothing left running (resident.py).
  faults    node-metrics against a node that refuses, hangs past 20 s (not with --short), closes
            mid-body, answers 5 MB, or answers an HTML error page: each gets its answer within 21 s
            and no curl process is left behind.
The lighttpd set-up is the deploy template (python/kxserved/lab.py renders it through serving.py);
nginx for the resident check is bench/nginx-resident.conf.
"""

import argparse
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from kxserved import lab

import resident

HERE = Path(__file__).resolve().parent
JSON_HEAD = b"Content-Type: application/json; charset=utf-8\r\n\r\n"
EMPTY_RESPONSE = b"Status: 502 Bad Gateway\r\n" + JSON_HEAD + b'{"error":"empty response"}\n'
# Room for many streams: each holds a client socket and a pipe from its program.
MANY_STREAMS_CONF = "\nserver.max-fds = 16384\nserver.max-connections = 4096\n"


class Verdict:
    def __init__(self, name: str):
        self.name = name
        self.failures = []

    def require(self, ok: bool, what: str) -> None:
        if not ok:
            self.failures.append(what)

    def report(self, figures: str) -> bool:
        print("%-9s %s: %s" % (self.name, figures, "PASS" if not self.failures else "FAIL (" + "; ".join(self.failures) + ")"),
              flush=True)
        return not self.failures


def slots_text(seq: int, pad: int = 40) -> str:
    return json.dumps({"seq": seq, "slots": "x" * pad}, separators=(",", ":"))


class SeqTracker:
    """Arrival time of every sequence number on every stream (keyed by a caller's label)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.label_of = {}
        self.arrivals = {}
        self.last_data = {}

    def on_event(self, index, name, data, at):
        if name != "slots":
            return
        with self.lock:
            label = self.label_of.get(index)
            self.last_data[label] = data
            try:
                seq = json.loads(data)["seq"]
            except (ValueError, KeyError, TypeError):
                return
            self.arrivals.setdefault((label, seq), at)

    def has(self, label, seq) -> bool:
        with self.lock:
            return (label, seq) in self.arrivals


def program_env(work: Path, sessions: Path) -> dict:
    (work / "codebases").mkdir(exist_ok=True)
    return {"KAELIX_SESSIONS_DIR": str(sessions), "KAELIX_CODEBASES_DIR": str(work / "codebases"),
            "KAELIX_TMUX_BIN": "/bin/false", "HOME": str(work)}


def group_programs(server: lab.Lighttpd) -> list:
    """session-slots processes that this lighttpd started."""
    members = set(lab.serving.group_members(server.process.pid)) if server.process else set()
    return [pid for pid in lab.program_processes("session-slots") if pid in members]


class ServedSessions:
    """Sessions s0, s1, ... in a fresh store, lighttpd serving them, and clients of their streams
    whose events a SeqTracker records under the session's number."""

    def __init__(self, bin_dir: Path, work: Path, count: int):
        sessions = work / "sessions"
        self.paths = [lab.write_session(sessions, "s%d" % i, slots_text(0)) for i in range(count)]
        self.server = lab.Lighttpd(work / "lighttpd", bin_dir, program_env(work, sessions), MANY_STREAMS_CONF).start()
        self.tracker = SeqTracker()
        self.streams = lab.StreamSet(self.tracker.on_event)

    def open(self, number: int) -> int:
        """Opens a stream of session `number`; its index in the stream set."""
        index = self.streams.open(self.server.port, "/cgi-bin/session-slots?id=s%d" % number, self.server.authorization)
        self.tracker.label_of[index] = number
        return index

    def stop(self) -> None:
        self.streams.stop()
        self.server.stop()


def check_streams(bin_dir: Path, work: Path, count: int, seconds: float) -> bool:
    verdict = Verdict("streams")
    served = ServedSessions(bin_dir, work, count)
    paths, server, tracker, streams = served.paths, served.server, served.tracker, served.streams
    try:
        for i in range(count):
            served.open(i)
        started = lab.wait_until(lambda: all(tracker.has(i, 0) for i in range(count)), 60, 0.5)
        verdict.require(started, "not every stream delivered the first content")
        watched = sum(1 for pid in group_programs(server) if lab.inotify_instances(pid) > 0)
        memory_start = sum(lab.private_kib(pid) for pid in group_programs(server))
        server_memory_start = lab.private_kib(server.process.pid)
        cpu_start = sum(lab.cpu_seconds(pid) for pid in group_programs(server))
        changed_at = {}
        seq = 0
        begin = time.monotonic()
        while time.monotonic() - begin < seconds:
            seq += 1
            cycle = time.monotonic()
            for i, path in enumerate(paths):
                changed_at[(i, seq)] = lab.replace_file(path, slots_text(seq))
            time.sleep(max(0.0, 2.0 - (time.monotonic() - cycle)))
        lab.wait_until(lambda: all(tracker.has(i, seq) for i in range(count)), 3)
        programs = group_programs(server)
        memory_end = sum(lab.private_kib(pid) for pid in programs)
        server_memory_end = lab.private_kib(server.process.pid)
        cpu_used = sum(lab.cpu_seconds(pid) for pid in programs) - cpu_start
        delays = [tracker.arrivals[key] - at for key, at in changed_at.items() if key in tracker.arrivals]
        in_time = sum(1 for delay in delays if delay <= 1.0)
        verdict.require(in_time == len(changed_at), "%d of %d changes not within 1 s" % (len(changed_at) - in_time, len(changed_at)))
        verdict.require(memory_end <= memory_start * 1.1 + 1024, "programs' memory grew from %d to %d KiB" % (memory_start, memory_end))
        verdict.require(server_memory_end <= server_memory_start * 1.1 + 1024,
                        "lighttpd's memory grew from %d to %d KiB" % (server_memory_start, server_memory_end))
        streams.close_all()
        closed_at = time.monotonic()
        gone = lab.wait_until(lambda: not group_programs(server), 20, 0.25)
        gone_after = time.monotonic() - closed_at
        left = len(group_programs(server))
        verdict.require(gone, "%d session-slots processes left 20 s after the clients went away" % left)
    finally:
        served.stop()
    figures = ("%d streams (%d with a watch, the rest polling), %.0f s: %d/%d changes within 1 s (max %.0f ms); "
               "unshared memory of the programs "
               "%.1f -> %.1f MiB (%.0f KiB per stream), of lighttpd %.1f -> %.1f MiB; %.1f CPU s in all; "
               "%d programs left (all gone %.1f s after the clients left)"
               % (count, watched, seconds, in_time, len(changed_at), max(delays, default=0) * 1e3, memory_start / 1024,
                  memory_end / 1024, memory_end / max(1, count), server_memory_start / 1024, server_memory_end / 1024,
                  cpu_used, left, gone_after))
    return verdict.report(figures)


def check_restart(bin_dir: Path, work: Path, count: int) -> bool:
    verdict = Verdict("restart")
    served = ServedSessions(bin_dir, work, count)
    paths, server, tracker, streams = served.paths, served.server, served.tracker, served.streams
    current = {}

    def reconnect_closed():
        """Like a browser's EventSource: a stream that ended is opened again."""
        for number, index in list(current.items()):
            if streams.closed(index):
                try:
                    current[number] = served.open(number)
                except OSError:
                    pass

    def change_all(seq):
        for path in paths:
            lab.replace_file(path, slots_text(seq))

    try:
        for i in range(count):
            current[i] = served.open(i)
        verdict.require(lab.wait_until(lambda: all(tracker.has(i, 0) for i in range(count)), 30), "streams did not start")
        change_all(1)
        verdict.require(lab.wait_until(lambda: all(tracker.has(i, 1) for i in range(count)), 5), "change before the restart lost")
        old_group = server.process.pid
        server.stop()
        left = [pid for pid in lab.program_processes("session-slots") if pid in lab.serving.group_members(old_group)]
        verdict.require(not left, "%d programs of the stopped server left" % len(left))
        verdict.require(lab.wait_until(lambda: all(streams.closed(index) for index in current.values()), 5),
                        "a client did not see the server go")
        down_at = time.monotonic()
        # Clients try again while the server is down, and keep trying.
        reconnect_closed()
        time.sleep(1.0)
        server.start()
        restarted_at = time.monotonic()
        change_all(2)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not all(tracker.has(i, 2) for i in range(count)):
            reconnect_closed()
            time.sleep(0.5)
        caught_up = [tracker.arrivals[(i, 2)] - restarted_at for i in range(count) if (i, 2) in tracker.arrivals]
        verdict.require(len(caught_up) == count, "%d of %d clients missed the change after the restart"
                        % (count - len(caught_up), count))
    finally:
        served.stop()
    return verdict.report("%d streams, server down %.1f s: %d/%d clients back with the next change, the last %.1f s "
                          "after the restart" % (count, restarted_at - down_at, len(caught_up), count,
                                                 max(caught_up, default=0)))


def check_rewrites(bin_dir: Path, work: Path, seconds: float) -> bool:
    verdict = Verdict("rewrites")
    served = ServedSessions(bin_dir, work, 1)
    path, tracker, streams = served.paths[0], served.tracker, served.streams
    writes = 0
    final = slots_text(-1, pad=7)
    try:
        index = served.open(0)
        verdict.require(lab.wait_until(lambda: tracker.has(0, 0), 10), "stream did not start")
        begin = time.monotonic()
        while time.monotonic() - begin < seconds:
            writes += 1
            text = slots_text(writes, pad=(writes * 37) % 3000).encode()
            # In place: truncated first, then written in two pieces, as a careless writer does.
            with open(path, "r+b") as f:
                f.truncate(0)
                f.write(text[: len(text) // 2])
                f.flush()
                f.write(text[len(text) // 2:])
            time.sleep(0.002)
        with open(path, "r+b") as f:
            f.truncate(0)
            f.write(final.encode())
        caught_up = lab.wait_until(lambda: tracker.last_data.get(0) == final, 3)
        verdict.require(caught_up, "the stream did not end with the final content")
        verdict.require(not streams.closed(index), "the stream ended")
        verdict.require(len(group_programs(served.server)) == 1, "the program is gone")
    finally:
        served.stop()
    sent = len(tracker.arrivals)
    return verdict.report("%d in-place rewrites in %.0f s, %d distinct contents streamed, final content %s"
                          % (writes, seconds, sent, "streamed" if caught_up else "MISSING"))


def run_fault(program: Path, base_url: str, results: dict, key: str) -> None:
    start = time.monotonic()
    done = subprocess.run([str(program)], env={"PATH": os.environ["PATH"], "QUERY_STRING": "id=fault", "BOT_API_URL": base_url},
                          capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
    results[key] = (time.monotonic() - start, done)


def curl_processes(port: int) -> list:
    found = []
    for pid in lab.program_processes("curl"):
        try:
            if (":%d/" % port).encode() in Path("/proc/%d/cmdline" % pid).read_bytes():
                found.append(pid)
        except OSError:
            pass
    return found


def check_faults(bin_dir: Path, include_hang: bool) -> bool:
    verdict = Verdict("faults")
    node = subprocess.Popen([sys.executable, str(HERE / "fault_node.py")], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    port = int(node.stdout.readline())
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        closed_port = probe.getsockname()[1]
    html = b"<!DOCTYPE html>\n<html><body><h1>503 Service Unavailable</h1></body></html>\n"
    cases = {
        "refuses": ("http://127.0.0.1:%d" % closed_port, EMPTY_RESPONSE),
        "closes mid-body": ("http://127.0.0.1:%d/cut" % port, JSON_HEAD + b"c" * 1000 + b"\n"),
        "answers 5 MB": ("http://127.0.0.1:%d/large" % port, JSON_HEAD + b"m" * 5000000 + b"\n"),
        "answers HTML": ("http://127.0.0.1:%d/html" % port, b"Status: 503\r\n" + JSON_HEAD + html),
    }
    if include_hang:
        cases["hangs past 20 s"] = ("http://127.0.0.1:%d/hang" % port, EMPTY_RESPONSE)
    results = {}
    try:
        threads = [threading.Thread(target=run_fault, args=(bin_dir / "node-metrics", url, results, name))
                   for name, (url, _) in cases.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        left = curl_processes(port) + curl_processes(closed_port)
    finally:
        lab.serving.stop_process(node)
    figures = []
    for name, (_, expected) in cases.items():
        seconds, done = results[name]
        figures.append("%s %.1f s" % (name, seconds))
        verdict.require(done.stdout == expected, "%s answered %r" % (name, done.stdout[:120]))
        verdict.require(done.returncode == 0 and not done.stderr, "%s: exit status %d, stderr %r" % (name, done.returncode, done.stderr[:80]))
        verdict.require(seconds <= 21, "%s took %.1f s" % (name, seconds))
    verdict.require(not left, "%d curl processes left" % len(left))
    return verdict.report(", ".join(figures) + ", %d curl left" % len(left))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True, type=Path)
    parser.add_argument("--short", action="store_true")
    parser.add_argument("--only", nargs="*", choices=["streams", "restart", "rewrites", "resident", "faults"])
    parser.add_argument("--resident-streams", type=int)
    parser.add_argument("--resident-seconds", type=float)
    args = parser.parse_args()
    checks = args.only or ["streams", "restart", "rewrites", "resident", "faults"]
    resident_streams = args.resident_streams or (300 if args.short else 10000)
    resident_seconds = args.resident_seconds or (30 if args.short else 600)
    if not 1 <= resident_streams <= 100000 or not 10 <= resident_seconds <= 86400:
        parser.error("resident streams from 1 to 100000, resident seconds from 10 to 86400")
    bin_dir = args.bin_dir.resolve()
    # Every stream is a socket here; lift the soft limit as far as allowed.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    passed = True
    for check in checks:
        with tempfile.TemporaryDirectory(prefix="kx-soak-%s-" % check) as work:
            work = Path(work)
            if check == "streams":
                passed &= check_streams(bin_dir, work, 20 if args.short else 500, 6 if args.short else 300)
            elif check == "restart":
                passed &= check_restart(bin_dir, work, 5 if args.short else 50)
            elif check == "rewrites":
                passed &= check_rewrites(bin_dir, work, 3 if args.short else 60)
            elif check == "resident":
                # A sample every 10 s, or about 15 of them in a short run.
                passed &= resident.check_resident(bin_dir, work, resident_streams, resident_seconds,
                                                  min(10.0, resident_seconds / 15))
            else:
                passed &= check_faults(bin_dir, include_hang=not args.short)
    sys.exit(0 if passed else 1)


if __name__ == "__main__":
    main()
