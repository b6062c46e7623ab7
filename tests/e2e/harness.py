"""Shared pieces of the end-to-end suites: lighttpd from the deploy template with the demo store,
curl as the client, and a look at the processes that are left.

The suites run the real programs from KX_BIN_DIR behind a real lighttpd on a free loopback port.
"""

import os
import queue
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

from kxserved import serving, sse

REPO = serving.REPO

BIN_DIR = Path(os.environ.get("KX_BIN_DIR", REPO / "build" / "bin"))


@dataclass
class Answer:
    status: int
    headers: dict
    body: str


def parse_answer(raw: str) -> Answer:
    """Splits curl's --include output (the last header block counts) into status, headers and body."""
    head, _, body = raw.partition("\r\n\r\n")
    lines = head.split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return Answer(int(lines[0].split()[1]), headers, body)


def curl(url: str, *options: str, max_time: float = 10.0) -> Answer:
    """One request through curl; the answer as the server gave it."""
    done = subprocess.run(["curl", "-sS", "--include", "--max-time", str(max_time), *options, url],
                          capture_output=True)
    # Bytes first: text mode would turn the CR LF that ends each header line into LF.
    return parse_answer(done.stdout.decode("utf-8", "replace"))


@dataclass
class Event:
    name: str
    data: str
    at: float    # time.monotonic() when its closing empty line arrived


class EventStream:
    """curl reading a server-sent event stream, with the arrival time of every event."""

    def __init__(self, url: str, *options: str):
        # The server ending a stream is a normal end here: curl's complaint about it is not wanted.
        self.process = subprocess.Popen(["curl", "-s", "-N", "--include", *options, url], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.head = []
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        in_head = True
        reader = sse.EventReader()
        for line in self.process.stdout:
            if in_head:
                text = line.decode("utf-8", "replace").rstrip("\r\n")
                if text:
                    self.head.append(text)
                else:
                    in_head = False
                continue
            for name, data in reader.feed(line):
                self.events.put(Event(name, data, time.monotonic()))

    def next_event(self, timeout: float) -> Event:
        return self.events.get(timeout=timeout)

    def wait_for(self, predicate, timeout: float) -> Event:
        """The first event for which `predicate` holds, passing over the others."""
        deadline = time.monotonic() + timeout
        while True:
            event = self.events.get(timeout=max(0.0, deadline - time.monotonic()))
            if predicate(event):
                return event

    def content_type(self) -> str:
        for line in self.head:
            if line.lower().startswith("content-type:"):
                return line.split(":", 1)[1].strip()
        return ""

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait()
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# FastCGI 1.0 record types.
FCGI_BEGIN_REQUEST, FCGI_END_REQUEST, FCGI_PARAMS, FCGI_STDIN, FCGI_STDOUT = 1, 3, 4, 5, 6
FCGI_RESPONDER = 1


def fastcgi_record(kind: int, content: bytes = b"", request_id: int = 1) -> bytes:
    return struct.pack(">BBHHBB", 1, kind, request_id, len(content), 0, 0) + content


def fastcgi_pairs(params: dict) -> bytes:
    """Name-value pairs as FCGI_PARAMS carries them."""
    out = b""
    for name, value in params.items():
        encoded = name.encode(), value.encode()
        for part in encoded:
            out += bytes([len(part)]) if len(part) < 128 else struct.pack(">I", len(part) | 0x80000000)
        out += b"".join(encoded)
    return out


class FastCgiRequest:
    """One Responder request on a new connection to a FastCGI unix socket, as a web server sends it:
    `params` is the request's whole CGI environment. Its standard output is gathered as it comes."""

    def __init__(self, path: Path, params: dict):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(10)
        self.sock.connect(str(path))
        pairs = fastcgi_pairs(params)
        self.sock.sendall(fastcgi_record(FCGI_BEGIN_REQUEST, struct.pack(">HB5x", FCGI_RESPONDER, 0))
                          + b"".join(fastcgi_record(FCGI_PARAMS, pairs[i:i + 65535])
                                     for i in range(0, len(pairs), 65535))
                          + fastcgi_record(FCGI_PARAMS) + fastcgi_record(FCGI_STDIN))
        self.received = b""
        self.stdout = b""
        self.ended = False

    def read_until(self, predicate, timeout: float) -> bytes:
        """The standard output so far, once `predicate(stdout)` holds or the request has ended;
        raises AssertionError when neither happened within `timeout`."""
        deadline = time.monotonic() + timeout
        while not predicate(self.stdout) and not self.ended:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise AssertionError(f"no such output within {timeout} s: {self.stdout[:300]!r}")
            if not chunk:
                raise AssertionError(f"the connection closed before the request ended: {self.stdout[:300]!r}")
            self.received += chunk
            self._records()
        return self.stdout

    def _records(self) -> None:
        while len(self.received) >= 8:
            _, kind, _, length, padding, _ = struct.unpack(">BBHHBB", self.received[:8])
            if len(self.received) < 8 + length + padding:
                return
            content = self.received[8:8 + length]
            self.received = self.received[8 + length + padding:]
            if kind == FCGI_STDOUT:
                self.stdout += content
            elif kind == FCGI_END_REQUEST:
                self.ended = True

    def close(self) -> None:
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def poll_until(condition, timeout: float, interval: float = 0.1) -> float:
    """Seconds until `condition()` held; raises AssertionError when it did not within `timeout`."""
    start = time.monotonic()
    while not condition():
        if time.monotonic() - start > timeout:
            raise AssertionError(f"condition not met within {timeout} s")
        time.sleep(interval)
    return time.monotonic() - start


def processes_mentioning(text: str) -> list:
    """Process ids whose command line or environment holds `text`."""
    found = []
    needle = text.encode()
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        for part in ("cmdline", "environ"):
            try:
                if needle in (entry / part).read_bytes():
                    found.append(int(entry.name))
                    break
            except OSError:
                pass
    return found


def write_slots(path: Path, text: str) -> float:
    """Writes slots.json in a later whole second than its current modification time, as the
    programs compare whole seconds, and returns the moment of the write."""
    next_second = int(path.stat().st_mtime) + 1
    while time.time() < next_second:
        time.sleep(next_second - time.time())
    path.write_text(text, encoding="utf-8")
    return time.monotonic()


class ServedTestCase(unittest.TestCase):
    """Starts lighttpd with the deploy template, the demo store and the demo node once per class."""

    extra_conf = ""

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory(prefix="kx-e2e-")
        cls.server = serving.DemoServer(Path(cls.temp.name), BIN_DIR, writer=False,
                                        extra_conf=cls.extra_conf).start()
        cls.base = cls.server.url
        cls.login = f"{serving.USER}:{cls.server.password}"

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.temp.cleanup()

    def session(self, session_id: str):
        return next(s for s in self.server.store.sessions if s.id == session_id)

    def program_processes(self) -> list:
        """The session-slots and node-metrics processes lighttpd is running now: its own children
        only, since a child that a program forks bears the program's name until it runs its tool."""
        lighttpd = self.server.processes["lighttpd"].pid
        return [pid for pid, name, fields in serving.live_processes()
                if int(fields[1]) == lighttpd and name in serving.PROGRAMS]
