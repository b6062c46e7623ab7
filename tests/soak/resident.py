"""The resident check of soak.py: many streams, each on a session of its own, through nginx
fastcgi_pass (bench/nginx-resident.conf) to ONE `session-slots --fastcgi` process, for a while,
with node-metrics requests through the same nginx to a resident node-metrics meanwhile.

The sessions lie half in each root, written at least 2.5 s before the streams open. While the
streams are held:
  - rewrites: 1 % of the sessions a second get a new slots.json, one in ten rewritten in place,
    the others by atomic replace;
  - moves: 0.1 % of the sessions a second have their folder renamed into the other of the two
    session roots that KAELIX_SESSIONS_DIRS lists; a second later the moved file gets a new
    content, which its stream must deliver. The moves go round 5 % of the sessions, so each of
    those moves every 50 s: as in a store whose sessions have moved before, a move adds nothing
    that the stream did not hold already, where the first move of a session adds what a stream
    of a session in the other root holds (a few hundred bytes, once);
  - a restart halfway: SIGTERM (exit status 0 within 1 s), then the program again on the same
    socket; every client reconnects as a browser does (after 1 to 3 s, again while it is
    refused) and must get its init event and then no older content than was current;
  - metrics: 5 requests a second to node-metrics against a loopback node, each answered 200
    with the node's bytes.
Checks: every event is a content written to its session, in order; every change made outside
the restart reaches its stream; each stream ends with its session's final content; no stream
ends but at the restart; the resident process's Rss, sampled every few seconds, ends within
5 % of its first sample after the warm-up and the pool's last new thread; every metrics request answered as the node did; no
process of the run left afterwards. Figures: streams held, events checked, change-to-event
latency, the Rss series, memory per stream, CPU per stream-hour.
"""

import asyncio
import os
import random
import secrets
import sys
import time
from pathlib import Path

from kxserved import lab
from kxserved.streamload import OPENING_AT_ONCE, Ledger, Stream, open_all, session_name, slots_text, summary, wait_for

CHANGE_FRACTION = 0.01
MOVE_FRACTION = 0.001
MOVING_SHARE = 0.05
IN_PLACE_EVERY = 10
MOVED_REWRITE_SECONDS = 1.0
METRICS_PER_SECOND = 5
METRICS_AT_ONCE = 8
METRICS_TARGET = "/cgi-bin/node-metrics?id=soak"
METRICS_BODY = b'{"node":"soak","gpu_util":[0.5,0.25],"queue":' + b"7" * 1000 + b"}\n"
RSS_TOLERANCE = 0.05
STOP_SECONDS = 1.0
RECONNECT_SECONDS = (1.0, 3.0)
RECONNECT_ATTEMPTS = 60
SETTLE_SECONDS = 20.0
STORE_SETTLE_SECONDS = 2.5
# Each process's room: this client holds a descriptor per stream, the resident process one, and one
# more for the session file its look holds while its limit leaves room, an nginx worker four for
# each of its share (lab.nginx_workers).
DESCRIPTORS_PER_STREAM = 4
DESCRIPTORS_SPARE = 1024
RUN_PROGRAMS = ("session-slots", "node-metrics", "nginx", "curl")


class Held:
    """The streams of the run, the latest one of each session, reopened when they end."""

    def __init__(self, sessions: list, ledger: Ledger, port: int, authorization: str):
        self.ledger = ledger
        self.port = port
        self.authorization = authorization
        self.current = {session: Stream(session, ledger) for session in sessions}
        self.reopening = set()
        self.attempts = 0
        self.gate = asyncio.Semaphore(OPENING_AT_ONCE)
        self.closures = []

    def streams(self) -> list:
        return list(self.current.values())

    def all_current(self) -> bool:
        return not self.reopening and all(stream.current() and not stream.closed for stream in self.current.values())

    async def reopen_ended(self, until: float) -> None:
        """Like a browser's EventSource: a stream that ended is opened again after a pause, until
        `until` (monotonic)."""
        tasks = []
        while time.monotonic() < until:
            for session, stream in self.current.items():
                if stream.closed and session not in self.reopening:
                    self.closures.append((session, stream.closed_at))
                    self.reopening.add(session)
                    tasks.append(asyncio.create_task(self.reopen(session)))
            await asyncio.sleep(0.2)
        for task in tasks:
            task.cancel()

    async def reopen(self, session: str) -> None:
        for _ in range(RECONNECT_ATTEMPTS):
            await asyncio.sleep(random.uniform(*RECONNECT_SECONDS))
            stream = Stream(session, self.ledger)
            self.attempts += 1
            try:
                async with self.gate:
                    await stream.open(self.port, self.authorization, 10)
            except (OSError, RuntimeError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                stream.close()
                continue
            self.current[session] = stream
            self.reopening.discard(session)
            return
        self.ledger.fail("%s: no stream again after %d attempts" % (session, RECONNECT_ATTEMPTS))

    def close(self) -> None:
        for stream in self.current.values():
            stream.close()


class Resident:
    """The resident session-slots of the run, started again on the same socket at the restart;
    the Rss and CPU time of each of its processes, sampled."""

    def __init__(self, program: Path, sockets: Path, state: Path, max_requests: int):
        self.args = (program, sockets, ("--max-requests", str(max_requests)))
        self.state = state
        self.generation = 0
        self.programs = [self.start()]
        self.samples = []
        self.restart = {}
        self.ended_early = []

    def start(self) -> lab.ResidentProgram:
        """A process of the program, its standard error in a folder of its own."""
        program, sockets, extra = self.args
        return lab.ResidentProgram(program, sockets, self.state / ("process-%d" % (self.generation + 1)), extra)

    @property
    def program(self) -> lab.ResidentProgram:
        return self.programs[-1]

    def sample(self, began: float) -> None:
        """One sample of the live process; none while it is stopped. A process that ended though
        nobody stopped it is noted once, with when and how."""
        pid = self.program.pid
        entry = {"t": time.monotonic() - began, "generation": self.generation, "cpu": lab.cpu_seconds(pid),
                 "descriptors": lab.open_descriptors(pid), "threads": lab.thread_count(pid)} | lab.memory_kib(pid)
        status = self.program.process.poll()
        if entry["rss"] and status is None:
            self.samples.append(entry)
        elif status is not None and "began" not in self.restart and not self.ended_early:
            self.ended_early.append("process %d ended on its own by %.0f s (exit status %d)"
                                    % (self.generation + 1, entry["t"], status))

    async def restart_now(self) -> None:
        """SIGTERM, how long the process took to end and its status, then a new one."""
        self.restart["began"] = time.monotonic()
        status = await asyncio.to_thread(self.program.stop)
        self.restart |= {"stop_seconds": time.monotonic() - self.restart["began"], "exit_status": status}
        self.generation += 1
        self.programs.append(await asyncio.to_thread(self.start))
        self.restart["started"] = time.monotonic()

    def stop(self) -> int:
        return self.program.stop()

    def groups(self) -> list:
        return [program.pid for program in self.programs]

    def stderr(self) -> str:
        """What every process of the program wrote to its standard error, the last 2,000 characters of each."""
        return "".join("[process %d] %s" % (number + 1, program.stderr()[-2000:]) for number, program in enumerate(self.programs))


class Metrics:
    """Requests to node-metrics through nginx, each checked against what the node answers."""

    def __init__(self, port: int, authorization: str):
        self.port = port
        self.authorization = authorization
        self.latencies_ms = []
        self.wrong = []
        self.sent = 0

    async def one(self) -> None:
        began = time.monotonic()
        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", self.port), 30)
            writer.write(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n\r\n"
                          % (METRICS_TARGET, self.authorization)).encode())
            raw = await asyncio.wait_for(reader.read(), 30)
            writer.close()
        except (OSError, asyncio.TimeoutError) as error:
            self.wrong.append("no answer: %s" % error)
            return
        head, _, body = raw.partition(b"\r\n\r\n")
        if not head.startswith((b"HTTP/1.1 200 ", b"HTTP/1.0 200 ")) or body != METRICS_BODY:
            self.wrong.append("%.120r" % raw)
            return
        self.latencies_ms.append((time.monotonic() - began) * 1e3)

    async def run(self, seconds: float) -> None:
        gate = asyncio.Semaphore(METRICS_AT_ONCE)

        async def gated():
            async with gate:
                await self.one()

        tasks = []
        begin = time.monotonic()
        for k in range(int(seconds * METRICS_PER_SECOND)):
            await asyncio.sleep(max(0.0, begin + k / METRICS_PER_SECOND - time.monotonic()))
            tasks.append(asyncio.create_task(gated()))
            self.sent += 1
        await asyncio.gather(*tasks)


class Store:
    """The sessions in two roots, a and b, both in KAELIX_SESSIONS_DIRS; every other one begins in
    b, so the moves go both ways and the streams' searches cost the same before and after them, as
    in a store that has been moving for long."""

    def __init__(self, work: Path, count: int):
        self.roots = (work / "roots" / "a", work / "roots" / "b")
        self.sessions = [session_name(number) for number in range(count)]
        self.paths = {name: lab.write_session(self.roots[k % 2], name, slots_text(name, 0))
                      for k, name in enumerate(self.sessions)}
        self.written_at = time.monotonic()
        self.moves = 0

    async def settled(self) -> None:
        """Waits until the files are older than the program's bound for reusing what it read of a
        file (2 s): a store just written has its meta.json read again by every search until then,
        and kept only by the first search after it, which would count as growth in the run."""
        await asyncio.sleep(max(0.0, self.written_at + STORE_SETTLE_SECONDS - time.monotonic()))

    def move(self, session: str) -> None:
        """Renames the session's folder into the other root."""
        folder = self.paths[session].parent
        target = self.roots[1] if folder.parent == self.roots[0] else self.roots[0]
        folder.rename(target / session)
        self.paths[session] = target / session / "slots.json"
        self.moves += 1


async def change(ledger: Ledger, store: Store, seconds: float) -> dict:
    """The rewrites and moves of the run, for `seconds`: how many of each."""
    count = len(store.sessions)
    per_second = max(1, round(count * CHANGE_FRACTION))
    move_every = max(1, round(per_second / max(1, round(count * MOVE_FRACTION))))
    order = list(store.sessions)
    random.Random(29).shuffle(order)
    moving = list(reversed(order))[: max(1, round(count * MOVING_SHARE))]
    due = {}
    last_write = {}
    in_place = 0
    begin = time.monotonic()
    for k in range(int(per_second * seconds)):
        await asyncio.sleep(max(0.0, begin + k / per_second - time.monotonic()))
        now = time.monotonic()
        for session in [session for session, at in due.items() if at <= now]:
            del due[session]
            ledger.write(session, store.paths[session], kind="after a move")
            last_write[session] = now
        session = order[k % count]
        # A session is not rewritten twice within a second, nor while a moved file waits for its own.
        if session not in due and now - last_write.get(session, -1e9) >= 1.0:
            ledger.write(session, store.paths[session], in_place=k % IN_PLACE_EVERY == IN_PLACE_EVERY - 1)
            in_place += k % IN_PLACE_EVERY == IN_PLACE_EVERY - 1
            last_write[session] = now
        if k % move_every == 0:
            moved = moving[(k // move_every) % len(moving)]
            if moved not in due:
                store.move(moved)
                ledger.note_move(moved)
                due[moved] = now + MOVED_REWRITE_SECONDS
    await asyncio.sleep(MOVED_REWRITE_SECONDS)
    for session in due:
        ledger.write(session, store.paths[session], kind="after a move")
    return {"rewrites": len(ledger.changed_at), "in_place": in_place, "moves": store.moves, "per_second": per_second}


async def sample_every(resident: Resident, seconds: float, began: float, until: float) -> None:
    while time.monotonic() < until:
        resident.sample(began)
        await asyncio.sleep(min(seconds, max(0.0, until - time.monotonic())))


async def hold(seconds: float, sample_seconds: float, store: Store, port: int, authorization: str, resident: Resident) -> dict:
    ledger = Ledger(store.sessions)
    held = Held(store.sessions, ledger, port, authorization)
    metrics = Metrics(port, authorization)
    result = {"memory_before": lab.memory_kib(resident.program.pid)}
    try:
        await store.settled()
        began = time.monotonic()
        await open_all(held.streams(), port, authorization, 60 + len(store.sessions) / 50)
        opened = time.monotonic()
        result["open_seconds"] = opened - began
        result["memory_open"] = lab.memory_kib(resident.program.pid)
        end = opened + seconds
        background = [asyncio.create_task(held.reopen_ended(end + SETTLE_SECONDS)),
                      asyncio.create_task(sample_every(resident, sample_seconds, opened, end + SETTLE_SECONDS)),
                      asyncio.create_task(metrics.run(seconds))]
        changes = asyncio.create_task(change(ledger, store, seconds))
        await asyncio.sleep(seconds / 2)
        await resident.restart_now()
        if await wait_for(held.all_current, 60 + len(store.sessions) / 100):
            resident.restart["back"] = time.monotonic()
            resident.restart["back_t"] = resident.restart["back"] - opened
            result["memory_back"] = lab.memory_kib(resident.program.pid)
        else:
            ledger.fail("%d streams not back with current content within the wait after the restart"
                        % sum(not stream.current() for stream in held.streams()))
        result |= await changes
        if not await wait_for(lambda: all(s.last == ledger.final(s.session) for s in held.streams()), SETTLE_SECONDS):
            stale = [s.session for s in held.streams() if s.last != ledger.final(s.session)]
            ledger.fail("%d streams did not end with their session's final content, first %s" % (len(stale), stale[:5]))
        await background[2]
        resident.sample(opened)
        for task in background[:2]:
            task.cancel()
        result["duration"] = time.monotonic() - opened
    finally:
        held.close()
    window = (resident.restart.get("began", 0) - 0.5, resident.restart.get("back", float("inf")))

    def outside(at: float) -> bool:
        return not window[0] <= at <= window[1]

    latencies, missed = ledger.latencies_ms(outside)
    result["kinds"] = {kind: summary(ledger.latencies_ms(outside, kind)[0]) for kind in ("replace", "in place", "after a move")}
    for session, seq in missed[:5]:
        ledger.fail("%s: change %d, made outside the restart, never reached its stream" % (session, seq))
    if len(missed) > 5:
        ledger.fail("%d such changes in all" % len(missed))
    stray = [session for session, at in held.closures if outside(at)]
    if stray:
        ledger.fail("%d streams ended outside the restart, first %s" % (len(stray), stray[:5]))
    result |= {"latency": summary(latencies), "missed": len(missed), "events": ledger.events, "repeats": ledger.repeats,
               "reconnects": len(held.closures), "attempts": held.attempts, "failures": ledger.failures,
               "metrics": metrics}
    return result


def flat(samples: list, since: float) -> tuple:
    """(first, last, change, start) of the Rss samples taken from `since` on and with as many
    threads as the last (the pool starts its threads, 16 at most, as searches need them, each with
    its stack: a growth that ends, not a leak), or of the last one alone; `start` is the time of the
    first sample kept."""
    kept = [sample for sample in samples if sample["t"] >= since] or samples[-1:]
    kept = [sample for sample in kept if sample["threads"] == kept[-1]["threads"]]
    first, last = kept[0]["rss"], kept[-1]["rss"]
    return first, last, (last - first) / first, kept[0]["t"]


def run_processes(work: Path, groups: list, node_port: int) -> list:
    """The live processes of the run: in a group it started, or naming its folder or node."""
    marks = (str(work).encode(), b"127.0.0.1:%d" % node_port)
    found = []
    for pid, command, fields in lab.serving.live_processes():
        if command not in RUN_PROGRAMS:
            continue
        try:
            cmdline = Path("/proc/%d/cmdline" % pid).read_bytes()
        except OSError:
            continue
        if int(fields[2]) in groups or any(mark in cmdline for mark in marks):
            found.append((pid, command))
    return found


def report(result: dict, samples: list, restart: dict, streams: int, warm_up: float) -> list:
    """Prints the figures; the failed checks."""
    failures = list(result["failures"])
    latency, metrics = result["latency"], result["metrics"]
    print("resident  %d streams, one session each, through nginx fastcgi_pass to one session-slots (opened in %.1f s), "
          "held %.0f s" % (streams, result["open_seconds"], result["duration"]), flush=True)
    print("  changes: %d (%d a second: %d in place, the rest atomic replace), %d folder moves between the roots; "
          "%d events checked, %d repeated a content"
          % (result["rewrites"], result["per_second"], result["in_place"], result["moves"], result["events"], result["repeats"]))
    if latency["n"]:
        print("  change -> event outside the restart: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.1f ms (%d changes, %d missed)"
              % (latency["median"], latency["p90"], latency["p99"], latency["max"], latency["n"], result["missed"]))
        for kind, figures in result["kinds"].items():
            if figures["n"]:
                print("    %s: p50 %.2f ms, p99 %.2f ms, max %.1f ms (%d)" % (kind, figures["median"], figures["p99"],
                                                                         figures["max"], figures["n"]))
    else:
        failures.append("no change reached a stream")
    stop = restart.get("stop_seconds", float("inf"))
    back = restart.get("back", float("nan")) - restart.get("started", 0)
    print("  restart: SIGTERM ended it in %.2f s with status %s; %d streams ended and came back (%d attempts, "
          "%d refused by nginx meanwhile), all current %.1f s after the new process listened"
          % (stop, restart.get("exit_status"), result["reconnects"], result["attempts"], result["refused_at_restart"], back))
    if stop > STOP_SECONDS or restart.get("exit_status") != 0:
        failures.append("SIGTERM: %.2f s, exit status %s" % (stop, restart.get("exit_status")))
    before, opened = result["memory_before"], result["memory_open"]
    print("  memory per stream (first process, all open): Rss %.2f KiB, Uss %.2f KiB (Rss %d -> %d KiB)"
          % ((opened["rss"] - before["rss"]) / streams, (opened["uss"] - before["uss"]) / streams, before["rss"], opened["rss"]))
    if "memory_back" in result:
        print("  second process with every stream back: Rss %d KiB, Uss %d KiB" % (result["memory_back"]["rss"], result["memory_back"]["uss"]))
    cpu = held_seconds = 0.0
    for generation in (0, 1):
        series = [sample for sample in samples if sample["generation"] == generation]
        if len(series) < 3:
            failures.append("process %d: %d Rss samples, too few to tell" % (generation + 1, len(series)))
            continue
        print("  process %d Rss KiB every %.0f s: %s" % (generation + 1, series[1]["t"] - series[0]["t"],
                                                       " ".join(str(sample["rss"]) for sample in series)))
        # The warm-up: from the time every stream was open, or back after the restart.
        first, last, grew, start = flat(series, warm_up + (restart.get("back_t", 0) if generation else 0))
        print("    after the warm-up (%.0f s with every stream open) and the pool's last new thread, from %.0f s on:"
              " %d -> %d KiB (%+.1f %%); descriptors %d -> %d; threads %d -> %d"
              % (warm_up, start, first, last, grew * 100, series[0]["descriptors"], series[-1]["descriptors"],
                 series[0]["threads"], series[-1]["threads"]))
        if abs(grew) > RSS_TOLERANCE:
            failures.append("process %d: Rss %d -> %d KiB after the warm-up" % (generation + 1, first, last))
        cpu += series[-1]["cpu"] - series[0]["cpu"]
        held_seconds += series[-1]["t"] - series[0]["t"]
    if held_seconds:
        print("  CPU of the resident processes between their first and last samples: %.1f s in %.0f s, "
              "%.4f s per stream-hour" % (cpu, held_seconds, cpu * 3600 / held_seconds / streams))
    answered = len(metrics.latencies_ms)
    if answered:
        print("  node-metrics: %d of %d requests 200 with the node's bytes, p50 %.1f ms, p99 %.1f ms"
              % (answered, metrics.sent, lab.percentile(metrics.latencies_ms, 0.5), lab.percentile(metrics.latencies_ms, 0.99)))
    if metrics.wrong or answered != metrics.sent:
        failures.append("node-metrics: %d of %d not answered as the node did, first %s"
                        % (metrics.sent - answered, metrics.sent, metrics.wrong[:1]))
    return failures


def check_resident(bin_dir: Path, work: Path, streams: int, seconds: float, sample_seconds: float) -> bool:
    failures = []
    limit = lab.raise_open_files(DESCRIPTORS_PER_STREAM * streams + DESCRIPTORS_SPARE)
    workers, _ = lab.nginx_workers(streams)
    with open("/proc/meminfo") as meminfo:
        memory_gib = int(meminfo.readline().split()[1]) / 2**20
    print("resident  machine: %d CPUs, %.1f GiB memory, load %s; descriptor limit %d, so %d nginx worker(s)"
          % (os.cpu_count(), memory_gib, " ".join("%.2f" % load for load in os.getloadavg()), limit, workers), flush=True)
    if limit < streams + DESCRIPTORS_SPARE:
        print("resident  FAIL (a descriptor limit of %d cannot hold %d streams)" % (limit, streams), flush=True)
        return False
    store = Store(work, streams)
    (work / "codebases").mkdir()
    node = lab.Node(work / "node")
    node.answer(200, METRICS_BODY)
    node_port = int(node.url.rsplit(":", 1)[1])
    settings = {"KAELIX_SESSIONS_DIRS": "%s;%s" % store.roots, "KAELIX_CODEBASES_DIR": str(work / "codebases"),
                "KAELIX_TMUX_BIN": "/bin/false", "HOME": str(work), "BOT_API_URL": node.url}
    users = work / "htpasswd"
    password = secrets.token_urlsafe(12)
    lab.serving.write_user_file(users, lab.serving.USER, password)
    sockets = work / "sockets"
    sockets.mkdir()
    resident = metrics_program = nginx = None
    groups = [node.process.pid]
    try:
        resident = Resident(bin_dir / "session-slots", sockets, work / "resident", streams + 64)
        metrics_program = lab.ResidentProgram(bin_dir / "node-metrics", sockets, work / "metrics")
        nginx = lab.NginxFastcgi(work / "nginx", users, sockets, settings, streams)
        groups += [metrics_program.pid, nginx.process.pid]
        deadline = 300 + streams / 20 + seconds + 3 * SETTLE_SECONDS
        result = asyncio.run(asyncio.wait_for(
            hold(seconds, sample_seconds, store, nginx.port, lab.basic_authorization(lab.serving.USER, password), resident), deadline))
        if metrics_program.process.poll() is not None:
            failures.append("node-metrics ended on its own")
        # While the program restarts, its socket is gone or refuses: nginx logs each stream it
        # could not pass on, and the client sees a 502 and tries again.
        restarting = "connect() to unix:%s/session-slots.sock failed" % sockets
        complaints = [line for line in nginx.complaints() if restarting not in line]
        result["refused_at_restart"] = len(nginx.complaints()) - len(complaints)
        if complaints:
            failures.append("nginx complained: %s" % " | ".join(complaints[:3]))
    except BaseException:
        # What the servers said, for the failure that follows.
        for name, text in (("nginx", nginx.error_log() if nginx else ""),
                           ("session-slots", resident.stderr() if resident else "")):
            print("--- end of %s's error output:\n%s" % (name, text[-2000:]), file=sys.stderr)
        raise
    finally:
        for service in (nginx, metrics_program, resident, node):
            if service is not None:
                service.stop()
    groups += resident.groups()
    failures += resident.ended_early + report(result, resident.samples, resident.restart, streams, min(60.0, seconds / 10))
    left = run_processes(work, groups, node_port)
    print("  processes of the run left after the stop: %d %s" % (len(left), left[:5]))
    if left:
        failures.append("%d processes of the run left" % len(left))
    if failures:
        print("--- session-slots's error output:\n%s" % resident.stderr(), flush=True)
    print("resident  %s" % ("PASS" if not failures else "FAIL (" + "; ".join(failures) + ")"), flush=True)
    return not failures

