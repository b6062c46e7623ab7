#!/usr/bin/env python3
"""Many open event streams served by one resident session-slots process through nginx, on 127.0.0.1.

  resident_streams_bench.py --bin-dir BUILD/bin --out RESULTS.json [--streams N] [--change-seconds S]
                            [--idle-seconds S] [--change-fraction F] [--server resident|cgi]

The goals depend on the scale: a run is held to those of the largest scale in GOALS that it
reaches (the goals of 1,000 streams for fewer), stated below for 1,000 and 10,000 streams.

A temporary store holds N sessions (s00000, s00001, ...), each a folder with meta.json and
slots.json as the lab writes them. `session-slots --fastcgi unix:PATH` serves them all in one
process behind nginx (bench/nginx-resident.conf: fastcgi_pass, buffering off for the stream, the
settings and the sign-in as fastcgi_param lines). The client, one asyncio thread with a socket per
stream, opens one stream of every session, each with basic authentication, and holds them:

1. Memory: Rss, Pss and Uss (Private_Clean + Private_Dirty, /proc/PID/smaps_rollup) of the
   resident process before the first stream opens and with all N open; the difference over N.
   Goal: at most 8 KiB per stream (Uss; Rss and Pss beside it); 4 KiB at 10,000 streams.
2. Change to event: for --change-seconds, F of the sessions a second (1 %: 10 a second for 1,000)
   get a new slots.json by atomic replace (a temporary file renamed over it), in a shuffled order
   that changes no session twice within 1/F seconds. The latency of a change is the time from just
   before the rename to the arrival at the client of the event that carries it. Goal: p99 at most
   5 ms at either scale. Every event is checked: its data is exactly a content written to that
   session, no older content after a newer one, every change reaches its stream, and each
   stream's last event is its session's final content.
3. Idle CPU: with the N streams open and nothing changing, user + system time of the resident
   process (/proc/PID/stat) over --idle-seconds, per stream-hour. Goal: at most 0.05 s; 0.02 s at
   10,000 streams. Every stream must stay open and get its keep-alive pings meanwhile.
With the streams open the resident process holds at most two descriptors for each (its
connection and the session file its look holds, the latter only as far as its descriptor limit
leaves room). Then every stream is closed: the process must give their descriptors back within
25 s and end with status 0 on SIGTERM.

--server cgi runs the same load against today's CGI program (nginx, fcgiwrap with N + 2 workers,
one session-slots process per stream), summing the figures of every session-slots process: a
baseline for a few streams (fcgiwrap holds a worker for each open stream).

Every loop of the client is bounded in count and time; the whole run has a deadline, and
everything started is stopped at the end. Exit status 1 when a check fails or a goal is missed.
"""

import argparse
import asyncio
import json
import secrets
import sys
import tempfile
import time
from pathlib import Path
from typing import NamedTuple

from kxserved import lab
from kxserved.streamload import Ledger, Stream, open_all, session_name, slots_text, summary, wait_for, write_changes


class Goals(NamedTuple):
    p99_ms: float
    uss_kib_per_stream: float
    cpu_s_per_stream_hour: float


# The goals of each scale, by the streams that one process holds; bench/report.py reads them too.
GOALS = {1000: Goals(p99_ms=5.0, uss_kib_per_stream=8.0, cpu_s_per_stream_hour=0.05),
         10000: Goals(p99_ms=5.0, uss_kib_per_stream=4.0, cpu_s_per_stream_hour=0.02)}
PING_SECONDS = 15
SETTLE_SECONDS = 10.0
# A CGI stream sees its client gone at its next ping at the latest.
RELEASE_SECONDS = PING_SECONDS + 10.0
# The resident process holds a stream's connection and, while its limit leaves room, the session
# file that the stream's look holds; the client holds a descriptor per stream, and nginx shares
# the streams out among as many workers as its room needs (lab.nginx_workers).
DESCRIPTORS_PER_STREAM = 2
# The descriptors besides the streams': the resident process keeps 64 and 6 per pool thread back.
DESCRIPTORS_SPARE = 1024
# What a search on the pool may hold for a moment beside the streams' descriptors.
DESCRIPTORS_AT_WORK = 2


def goal_scale(streams: int) -> int:
    """The scale whose goals a run of `streams` streams is held to: the largest it reaches, or the
    smallest when it reaches none."""
    reached = [scale for scale in GOALS if scale <= streams]
    return max(reached) if reached else min(GOALS)


class Measured:
    """The processes whose memory and CPU count: the resident process, or every session-slots
    process that fcgiwrap started."""

    def __init__(self, resident: lab.ResidentProgram = None, fcgiwrap: lab.Fcgiwrap = None):
        self.resident = resident
        self.fcgiwrap = fcgiwrap

    def pids(self) -> list:
        if self.resident is not None:
            return [self.resident.pid]
        members = set(lab.serving.group_members(self.fcgiwrap.process.pid))
        return [pid for pid in lab.program_processes("session-slots") if pid in members]

    def memory(self) -> dict:
        total = {"rss": 0, "pss": 0, "uss": 0, "processes": 0}
        for pid in self.pids():
            for key, value in lab.memory_kib(pid).items():
                total[key] += value
            total["processes"] += 1
        return total

    def cpu_seconds(self) -> float:
        return sum(lab.cpu_seconds(pid) for pid in self.pids())

    def descriptors(self) -> int:
        return sum(lab.open_descriptors(pid) for pid in self.pids())

    def holds_at_most(self, descriptors_before: int, streams: int) -> bool:
        """True when the resident process holds at most DESCRIPTORS_PER_STREAM descriptors for each
        open stream beyond those from before them (give or take a search at work); the processes
        of CGI streams are not bounded here."""
        if self.resident is None:
            return True
        return self.descriptors() <= descriptors_before + DESCRIPTORS_PER_STREAM * streams + DESCRIPTORS_AT_WORK

    def released(self, descriptors_before: int) -> bool:
        """True once the closed streams hold nothing: the resident process is back to its
        descriptors from before them, held files included (give or take a search at work), or no
        CGI stream process is left."""
        if self.resident is not None:
            return self.descriptors() <= descriptors_before + DESCRIPTORS_AT_WORK
        return not self.pids()


async def run(args, port: int, authorization: str, paths: dict, measured: Measured) -> dict:
    sessions = list(paths)
    ledger = Ledger(sessions)
    streams = [Stream(session, ledger) for session in sessions]
    result = {"streams": len(streams), "server": args.server}
    opening_timeout = 30 + len(streams) / 50
    try:
        result["memory_before"] = measured.memory()
        result["descriptors_before"] = measured.descriptors()
        began = time.monotonic()
        await open_all(streams, port, authorization, opening_timeout)
        result["open_seconds"] = time.monotonic() - began
        await asyncio.sleep(2)
        result["memory_open"] = measured.memory()
        result["descriptors_open"] = measured.descriptors()
        if not measured.holds_at_most(result["descriptors_before"], len(streams)):
            ledger.fail("%d open streams hold %d descriptors, more than %d each"
                        % (len(streams), result["descriptors_open"] - result["descriptors_before"], DESCRIPTORS_PER_STREAM))

        per_second = max(1, round(len(streams) * args.change_fraction))
        result["changes_per_second"] = per_second
        result["changes"] = await write_changes(ledger, paths, per_second, args.change_seconds)
        finals = await wait_for(lambda: all(s.last == ledger.final(s.session) for s in streams), SETTLE_SECONDS)
        if not finals:
            stale = [s.session for s in streams if s.last != ledger.final(s.session)]
            ledger.fail("%d streams did not end with their session's final content, first %s" % (len(stale), stale[:5]))
        latencies, missed = ledger.latencies_ms(lambda at: True)
        result["latency"] = summary(latencies) | {"missed": len(missed), "samples": latencies}
        if result["latency"]["missed"]:
            ledger.fail("%d of %d changes never reached their stream" % (result["latency"]["missed"], len(ledger.changed_at)))

        pings_before = [stream.events.comments for stream in streams]
        cpu_before = measured.cpu_seconds()
        idle_began = time.monotonic()
        await asyncio.sleep(args.idle_seconds)
        idle = time.monotonic() - idle_began
        cpu = measured.cpu_seconds() - cpu_before
        pings = [stream.events.comments - before for stream, before in zip(streams, pings_before)]
        result["memory_idle"] = measured.memory()
        result["idle"] = {"seconds": idle, "cpu_seconds": cpu, "pings": sum(pings),
                          "cpu_s_per_stream_hour": cpu * 3600 / idle / len(streams)}
        expected_pings = int(idle // PING_SECONDS) - 1
        quiet = [stream.session for stream, count in zip(streams, pings) if count < expected_pings]
        if quiet:
            ledger.fail("%d streams got fewer than %d pings in %.0f s, first %s" % (len(quiet), expected_pings, idle, quiet[:5]))
        closed = [stream.session for stream in streams if stream.closed]
        if closed:
            ledger.fail("%d streams ended before the client closed them, first %s" % (len(closed), closed[:5]))
        result["repeated_events"] = ledger.repeats
    finally:
        for stream in streams:
            stream.close()
    result["released"] = await wait_for(lambda: measured.released(result.get("descriptors_before", 0)), RELEASE_SECONDS)
    result["descriptors_after"] = measured.descriptors()
    if not result["released"]:
        ledger.fail("the streams' descriptors or processes were not given back within %.0f s" % RELEASE_SECONDS)
    result["failures"] = ledger.failures
    return result


def per_stream(result: dict, when: str = "memory_open") -> dict:
    """Memory per stream (KiB): the figures of `when` over those before the streams, over their count."""
    before, later = result["memory_before"], result[when]
    return {key: (later[key] - before[key]) / result["streams"] for key in ("rss", "pss", "uss")}


def report(result: dict) -> bool:
    """Prints the figures; True when every check passed and every goal of the run's scale was met."""
    n = result["streams"]
    latency, idle = result["latency"], result["idle"]
    memory = per_stream(result)
    scale = goal_scale(n)
    goals = GOALS[scale]
    label = "resident session-slots" if result["server"] == "resident" else "CGI session-slots (fcgiwrap)"
    print("%s through nginx fastcgi_pass, %d streams (opened in %.1f s), one session each:" % (label, n, result["open_seconds"]))
    print("  change -> event, %d changes (%d a second, atomic replace): p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, "
          "min %.2f, max %.2f ms, %d missed (goal p99 <= %.0f ms)"
          % (result["changes"], result["changes_per_second"], latency["median"], latency["p90"], latency["p99"],
             latency["min"], latency["max"], latency["missed"], goals.p99_ms))
    print("  memory per open stream: Uss %.2f KiB, Pss %.2f KiB, Rss %.2f KiB (goal Uss <= %.0f KiB); "
          "before the streams Rss %d KiB Uss %d KiB, with %d open Rss %d KiB Uss %d KiB; after the changes and "
          "the idle time Rss %d KiB Uss %d KiB, Uss %.2f KiB per stream"
          % (memory["uss"], memory["pss"], memory["rss"], goals.uss_kib_per_stream, result["memory_before"]["rss"],
             result["memory_before"]["uss"], n, result["memory_open"]["rss"], result["memory_open"]["uss"],
             result["memory_idle"]["rss"], result["memory_idle"]["uss"], per_stream(result, "memory_idle")["uss"]))
    print("  idle CPU per stream-hour: %.4f s (goal <= %.2f s); %.2f s over %.0f s with %d streams open, %d pings"
          % (idle["cpu_s_per_stream_hour"], goals.cpu_s_per_stream_hour, idle["cpu_seconds"], idle["seconds"], n, idle["pings"]))
    print("  descriptors: %d before, %d with the streams open, %d after they closed; %d events repeated a content"
          % (result["descriptors_before"], result["descriptors_open"], result["descriptors_after"], result["repeated_events"]))
    if "exit_status" in result:
        print("  exit status after SIGTERM: %d" % result["exit_status"])
    met = latency["p99"] <= goals.p99_ms and memory["uss"] <= goals.uss_kib_per_stream \
        and idle["cpu_s_per_stream_hour"] <= goals.cpu_s_per_stream_hour
    checks = not result["failures"] and result.get("exit_status", 0) == 0
    print("  checks: %s" % ("every event checked, all passed" if checks else "FAILED: " + "; ".join(result["failures"])))
    print("  goals of {:,} streams: {}".format(scale, "all met" if met else "MISSED"))
    return met and checks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True, type=Path)
    parser.add_argument("--out", required=True, type=Path)
    parser.add_argument("--streams", type=int, default=1000)
    parser.add_argument("--change-seconds", type=float, default=60)
    parser.add_argument("--change-fraction", type=float, default=0.01, help="sessions changed a second, as a fraction")
    parser.add_argument("--idle-seconds", type=float, default=120)
    parser.add_argument("--server", choices=["resident", "cgi"], default="resident")
    args = parser.parse_args()
    if not 1 <= args.streams <= 100000 or args.change_seconds <= 0 or args.idle_seconds < PING_SECONDS * 2:
        parser.error("streams from 1 to 100000, change seconds above 0, idle seconds at least %d" % (PING_SECONDS * 2))
    limit = lab.raise_open_files(DESCRIPTORS_PER_STREAM * args.streams + DESCRIPTORS_SPARE)
    workers, _ = lab.nginx_workers(args.streams)
    print("descriptor limit %d, so %d nginx worker(s)" % (limit, workers), flush=True)
    # A stream needs one descriptor in the client and one in the resident process; the files its
    # look holds are only taken from what is left.
    if limit < args.streams + DESCRIPTORS_SPARE:
        sys.exit("a descriptor limit of %d cannot hold %d streams" % (limit, args.streams))
    # Opening, changes, settling, idle, release, and two minutes to spare.
    deadline = 120 + 30 + args.streams / 50 + args.change_seconds + SETTLE_SECONDS + args.idle_seconds + RELEASE_SECONDS

    with tempfile.TemporaryDirectory(prefix="kx-resident-streams-") as work:
        work = Path(work)
        sessions = work / "sessions"
        paths = {}
        for number in range(args.streams):
            name = session_name(number)
            paths[name] = lab.write_session(sessions, name, slots_text(name, 0))
        (work / "codebases").mkdir()
        settings = {"KAELIX_SESSIONS_DIR": str(sessions), "KAELIX_CODEBASES_DIR": str(work / "codebases"),
                    "KAELIX_TMUX_BIN": "/bin/false", "HOME": str(work)}
        user_file = work / "htpasswd"
        password = secrets.token_urlsafe(12)
        lab.serving.write_user_file(user_file, lab.serving.USER, password)
        authorization = lab.basic_authorization(lab.serving.USER, password)
        resident = fcgiwrap = nginx = exit_status = None
        try:
            sockets = work / "sockets"
            sockets.mkdir()
            if args.server == "resident":
                resident = lab.ResidentProgram(args.bin_dir / "session-slots", sockets, work / "resident")
            else:
                fcgiwrap = lab.Fcgiwrap(work / "fcgiwrap", sockets, args.streams + 2)
            nginx = lab.NginxFastcgi(work / "nginx", user_file, sockets, settings, args.streams,
                                     cgi_dir=args.bin_dir if fcgiwrap else None)
            measured = Measured(resident, fcgiwrap)
            result = asyncio.run(asyncio.wait_for(run(args, nginx.port, authorization, paths, measured), deadline))
            if resident is not None and resident.process.poll() is not None:
                result["failures"].append("session-slots ended on its own (exit status %d) before it was stopped"
                                          % resident.process.returncode)
            complaints = nginx.complaints()
            if complaints:
                result["failures"].append("nginx complained: %s" % " | ".join(complaints[:3]))
        except BaseException:
            # What the servers said, for the failure that follows.
            for name, text in (("nginx", nginx.error_log() if nginx else ""), ("session-slots", resident.stderr() if resident else "")):
                print("--- end of %s's error output:\n%s" % (name, text[-2000:]), file=sys.stderr)
            raise
        finally:
            for service in (nginx, fcgiwrap):
                if service is not None:
                    service.stop()
            if resident is not None:
                exit_status = resident.stop()
        if resident is not None:
            result |= {"exit_status": exit_status, "stderr": resident.stderr()[-2000:]}
    args.out.write_text(json.dumps(result))
    sys.exit(0 if report(result) else 1)


if __name__ == "__main__":
    main()
