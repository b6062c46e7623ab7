"""Many event streams of session-slots on one asyncio thread, every event checked against what was
written: the client of the resident benchmark (bench/resident_streams_bench.py) and of the
resident soak run (tests/soak/resident.py).

Sessions are named s00000, s00001, ...; each content is the demo's slots.json with its change
number `seq`, so an event names the write it carries. A Ledger keeps every content written to
each session and when; a Stream reads one session's events through a web server on 127.0.0.1
and hands each to the ledger, which keeps every mismatch as a failure.
"""

import asyncio
import json
import random
import time
from pathlib import Path

from kxserved import lab, sse, store

OPENING_AT_ONCE = 64
STREAM_HEAD_LIMIT = 4096
FAILURES_KEPT = 20


def session_name(number: int) -> str:
    return "s%05d" % number


def slots_text(session: str, seq: int) -> str:
    """The slots.json of `session` at change `seq`, as the demo writes one, on one line."""
    states = [("busy" if (seq + i) % 2 else "idle", (seq * 7 + i * 31) % 101) for i in range(len(store.SESSION_SLOTS))]
    return json.dumps(store.slots_document(session, seq, states), separators=(",", ":"))


def rewrite_in_place(path: Path, text: str) -> float:
    """Truncates `path` and writes `text` into the same file, then closes it, as a writer without
    a temporary file does; the monotonic time just before the file was opened."""
    before = time.monotonic()
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return before


class Ledger:
    """What was written to each session and when, and what its streams received; every mismatch
    is kept as a failure."""

    def __init__(self, sessions: list):
        self.written = {session: {0: slots_text(session, 0)} for session in sessions}
        self.changed_at = {}
        self.kinds = {}
        self.arrivals = {}
        self.failures = []
        self.repeats = 0
        self.events = 0
        self.moved_at = {}

    def write(self, session: str, path: Path, in_place: bool = False, kind: str = None) -> None:
        """The next content of `session` into `path`: renamed over it, or rewritten in place; the
        change is counted under `kind` (by default how it was written)."""
        seq = self.current(session) + 1
        text = slots_text(session, seq)
        self.written[session][seq] = text
        self.changed_at[(session, seq)] = rewrite_in_place(path, text) if in_place else lab.replace_file(path, text)
        self.kinds[(session, seq)] = kind or ("in place" if in_place else "replace")

    def note_move(self, session: str) -> None:
        self.moved_at[session] = time.monotonic()

    def context(self, stream: "Stream", at: float) -> str:
        """What a failure needs to be told apart: the stream's age and events, and the session's
        last change and move, in seconds before `at`."""
        seq = self.current(stream.session)
        written = self.changed_at.get((stream.session, seq))
        moved = self.moved_at.get(stream.session)
        return ("stream opened %.3f s before with %d events; change %d (%s) %s; %s"
                % (at - stream.opened_at, stream.received, seq, self.kinds.get((stream.session, seq), "first"),
                   "%.3f s before" % (at - written) if written is not None else "before the run",
                   "moved %.3f s before" % (at - moved) if moved is not None else "never moved"))

    def current(self, session: str) -> int:
        """The change number of the content last written to `session`."""
        return max(self.written[session])

    def final(self, session: str) -> str:
        return self.written[session][self.current(session)]

    def fail(self, what: str) -> None:
        if len(self.failures) < FAILURES_KEPT:
            self.failures.append(what)
        elif len(self.failures) == FAILURES_KEPT:
            self.failures.append("... and more")

    def received(self, stream: "Stream", data: str, at: float) -> None:
        self.events += 1
        stream.received += 1
        try:
            seq = json.loads(data)["seq"]
        except (ValueError, KeyError, TypeError):
            seq = None
        if seq is None or self.written[stream.session].get(seq) != data:
            self.fail("%s: an event holds what was never written there: %.80r (%s)"
                      % (stream.session, data, self.context(stream, at)))
            return
        if stream.seq < 0 and seq < stream.since:
            self.fail("%s: a new stream began with content %d, older than %d, current when it asked"
                      % (stream.session, seq, stream.since))
        if seq < stream.seq:
            self.fail("%s: content %d arrived after %d" % (stream.session, seq, stream.seq))
        if seq == stream.seq:
            self.repeats += 1
        stream.seq = max(stream.seq, seq)
        stream.last = data
        self.arrivals.setdefault((stream.session, seq), at)

    def latencies_ms(self, counted, kind: str = None) -> tuple:
        """Change-to-event times in ms of the changes (of `kind`, or all) whose time `counted(at)`
        accepts, and the sessions and numbers of those changes that never arrived."""
        samples, missed = [], []
        for key, at in self.changed_at.items():
            if not counted(at) or kind not in (None, self.kinds[key]):
                continue
            if key in self.arrivals:
                samples.append((self.arrivals[key] - at) * 1e3)
            else:
                missed.append(key)
        return samples, missed


class Stream:
    """One client stream: its socket, its events read as they come, what it got. `since` is the
    change its session was at when the stream asked: its first content may be no older."""

    def __init__(self, session: str, ledger: Ledger):
        self.session = session
        self.ledger = ledger
        self.events = sse.EventReader()
        self.seq = -1
        self.since = 0
        self.last = None
        self.init = False
        self.closed = False
        self.closed_at = None
        self.opened_at = None
        self.received = 0
        self.writer = None
        self.task = None

    async def open(self, port: int, authorization: str, timeout: float) -> None:
        reader, self.writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), timeout)
        self.opened_at = time.monotonic()
        self.since = self.ledger.current(self.session)
        self.writer.write(("GET /cgi-bin/session-slots?id=%s HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n\r\n"
                           % (self.session, authorization)).encode())
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        if len(head) > STREAM_HEAD_LIMIT or not head.startswith((b"HTTP/1.1 200 ", b"HTTP/1.0 200 ")) \
                or b"\r\ncontent-type: text/event-stream" not in head.lower():
            raise RuntimeError("%s: not an event stream: %.200r" % (self.session, head))
        self.task = asyncio.create_task(self.read(reader))

    async def read(self, reader: asyncio.StreamReader) -> None:
        while True:
            try:
                chunk = await reader.read(1 << 16)
            except (ConnectionError, OSError):
                chunk = b""
            at = time.monotonic()
            if not chunk:
                self.closed = True
                self.closed_at = at
                return
            for name, data in self.events.feed(chunk):
                self.on_event(name, data, at)

    def on_event(self, name: str, data: str, at: float) -> None:
        if name == "init":
            if self.init or data != '{"id":"%s"}' % self.session:
                self.ledger.fail("%s: unexpected init event %.80r" % (self.session, data))
            self.init = True
        elif name == "slots" and self.init:
            self.ledger.received(self, data, at)
        else:
            self.ledger.fail("%s: unexpected event %r before init" % (self.session, name))

    def current(self) -> bool:
        """True once the stream has had its init event and content no older than `since`."""
        return self.init and self.seq >= self.since

    def close(self) -> None:
        if self.task is not None:
            self.task.cancel()
        if self.writer is not None:
            self.writer.close()


def summary(samples_ms: list) -> dict:
    if not samples_ms:
        return {"n": 0}
    return {"n": len(samples_ms), "median": lab.percentile(samples_ms, 0.5), "p90": lab.percentile(samples_ms, 0.9),
            "p99": lab.percentile(samples_ms, 0.99), "min": min(samples_ms), "max": max(samples_ms)}


async def wait_for(condition, seconds: float) -> bool:
    """Looks at `condition` every 50 ms until it holds or `seconds` pass."""
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() >= deadline:
            return False
        await asyncio.sleep(0.05)
    return True


async def open_all(streams: list, port: int, authorization: str, timeout: float) -> None:
    """Opens every stream, OPENING_AT_ONCE at a time, and waits for each one's current content."""
    gate = asyncio.Semaphore(OPENING_AT_ONCE)

    async def one(stream):
        async with gate:
            await stream.open(port, authorization, timeout)

    await asyncio.gather(*(one(stream) for stream in streams))
    if not await wait_for(lambda: all(stream.current() for stream in streams), timeout):
        missing = [stream.session for stream in streams if not stream.current()]
        raise RuntimeError("%d streams did not deliver their session's content, first %s" % (len(missing), missing[:5]))


async def write_changes(ledger: Ledger, paths: dict, per_second: int, seconds: float) -> int:
    """Rewrites `per_second` sessions a second for `seconds`, never one twice within a pass of the
    shuffled order; how many rewrites were made."""
    order = list(paths)
    random.Random(29).shuffle(order)
    count = int(per_second * seconds)
    begin = time.monotonic()
    for k in range(count):
        await asyncio.sleep(max(0.0, begin + k / per_second - time.monotonic()))
        session = order[k % len(order)]
        ledger.write(session, paths[session])
    return count
