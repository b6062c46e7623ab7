"""What the served benchmarks and the soak runs share: a loopback node, lighttpd from the deploy
template (through serving.py), nginx, many event-stream clients on one thread, and a look at
the processes of the programs. Everything listens on 127.0.0.1 only and is stopped by its owner.
"""

import base64
import os
import re
import secrets
import selectors
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

from kxserved import serving, sse

REPO = serving.REPO

FIXTURE_SERVER = REPO / "tests" / "servers" / "fixture_server.py"


def write_session(root: Path, name: str, slots: str) -> Path:
    """A session directory with meta.json and slots.json; the path of its slots.json."""
    session = root / name
    session.mkdir(parents=True, exist_ok=True)
    (session / "meta.json").write_text('{"cwd":""}')
    path = session / "slots.json"
    path.write_text(slots)
    return path


def replace_file(path: Path, text: str) -> float:
    """Writes `text` to a temporary file beside `path` and renames it over `path` in one step;
    the monotonic time just before the rename, from which on a reader can see the change."""
    temporary = path.with_name(path.name + ".tmp")
    temporary.write_text(text)
    before = time.monotonic()
    os.rename(temporary, path)
    return before


class Node:
    """tests/servers/fixture_server.py as a compute node: answers /sglang_metrics from files."""

    def __init__(self, state_dir: Path):
        self.dir = Path(state_dir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.process = subprocess.Popen([sys.executable, str(FIXTURE_SERVER)], env={**os.environ, "FIXTURE_DIR": str(self.dir)},
                                        stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.url = "http://127.0.0.1:%s" % self.process.stdout.readline().strip()

    def answer(self, status: int, body: bytes) -> None:
        (self.dir / "metrics.status").write_text(str(status))
        (self.dir / "metrics.body").write_bytes(body)

    def stop(self) -> None:
        serving.stop_process(self.process)


class Lighttpd:
    """lighttpd from deploy/lighttpd-kaelix.conf serving the built programs, with basic authentication."""

    def __init__(self, state_dir: Path, bin_dir: Path, program_env: dict, extra_conf: str = ""):
        self.state_dir = Path(state_dir)
        self.bin_dir = Path(bin_dir).resolve()
        self.program_env = program_env
        self.extra_conf = extra_conf
        self.port = serving.free_port()
        self.password = secrets.token_urlsafe(12)
        self.user_file = self.state_dir / "htpasswd"
        self.process = None

    @property
    def authorization(self) -> str:
        token = base64.b64encode(("%s:%s" % (serving.USER, self.password)).encode()).decode()
        return "Basic " + token

    def start(self) -> "Lighttpd":
        log_dir = self.state_dir / "logs"
        log_dir.mkdir(parents=True, exist_ok=True)
        if not self.user_file.exists():
            serving.write_user_file(self.user_file, serving.USER, self.password)
        conf = self.state_dir / "lighttpd.conf"
        serving.render_lighttpd_conf(conf, port=self.port, cgi_dir=self.bin_dir, log_dir=log_dir,
                                     user_file=self.user_file, program_env=self.program_env, extra=self.extra_conf)
        self.process = serving.start_lighttpd(conf, self.port)
        return self

    def stop(self) -> None:
        serving.stop_process(self.process, whole_group=True)
        self.process = None


def cgi_alias_conf(aliases: dict) -> str:
    """lighttpd settings that serve more CGI programs beside the two of the template."""
    pairs = ", ".join('"/cgi-bin/%s" => "%s"' % (name, path) for name, path in aliases.items())
    names = "|".join(re.escape(name) for name in aliases)
    # The template refuses every other URL under /cgi-bin/; a later condition that matches wins.
    return ('\nalias.url += ( %s )\n$HTTP["url"] =~ "^/cgi-bin/(%s)$" {\n'
            '  cgi.assign = ( "" => "" )\n  url.access-deny = ( )\n}\n' % (pairs, names))


class Nginx:
    """nginx proxying /sglang_metrics to a node, with the same basic authentication as lighttpd."""

    def __init__(self, state_dir: Path, node_url: str, user_file: Path):
        self.dir = Path(state_dir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = serving.free_port()
        user = "user root;\n" if os.geteuid() == 0 else ""
        (self.dir / "nginx.conf").write_text(
            user + "daemon off;\nworker_processes 1;\npid %(d)s/nginx.pid;\nerror_log %(d)s/error.log;\n"
            "events { worker_connections 1024; }\n"
            "http {\n  access_log off;\n  client_body_temp_path %(d)s/body;\n  proxy_temp_path %(d)s/proxy;\n"
            "  fastcgi_temp_path %(d)s/fastcgi;\n  uwsgi_temp_path %(d)s/uwsgi;\n  scgi_temp_path %(d)s/scgi;\n"
            "  server {\n    listen 127.0.0.1:%(port)d;\n    auth_basic kaelix;\n    auth_basic_user_file %(users)s;\n"
            "    location /sglang_metrics { proxy_pass %(node)s; proxy_http_version 1.1; }\n  }\n}\n"
            % {"d": self.dir, "port": self.port, "users": user_file, "node": node_url})
        self.process = subprocess.Popen(["nginx", "-p", str(self.dir), "-c", str(self.dir / "nginx.conf")],
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        serving.wait_for_port(self.port, self.process, 10.0)

    def stop(self) -> None:
        serving.stop_process(self.process, whole_group=True)


def timed_get(port: int, target: str, authorization: str) -> tuple:
    """One request on a new connection: (seconds, status, body length)."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        sock.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n\r\n" % (target, authorization)).encode())
        chunks = []
        while chunk := sock.recv(1 << 16):
            chunks.append(chunk)
    elapsed = time.perf_counter() - start
    raw = b"".join(chunks)
    head, _, body = raw.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return elapsed, status, len(body)


class StreamSet:
    """Many event-stream clients read by one thread. Every complete event is handed to
    `on_event(index, name, data, monotonic_time)`; a stream that ends is marked closed."""

    def __init__(self, on_event):
        self.on_event = on_event
        self.selector = selectors.DefaultSelector()
        self.lock = threading.Lock()
        self.streams = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def open(self, port: int, target: str, authorization: str) -> int:
        """Starts one stream; its index."""
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        sock.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n\r\n" % (target, authorization)).encode())
        sock.setblocking(False)
        with self.lock:
            index = len(self.streams)
            self.streams.append({"sock": sock, "buffer": b"", "head": None, "closed": False, "status": None,
                                 "events": sse.EventReader()})
            self.selector.register(sock, selectors.EVENT_READ, index)
        return index

    def closed(self, index: int) -> bool:
        return self.streams[index]["closed"]

    def status(self, index: int):
        return self.streams[index]["status"]

    def close(self, index: int) -> None:
        with self.lock:
            stream = self.streams[index]
            if not stream["closed"]:
                self.selector.unregister(stream["sock"])
                stream["sock"].close()
                stream["closed"] = True

    def close_all(self) -> None:
        for index in range(len(self.streams)):
            self.close(index)

    def stop(self) -> None:
        self.close_all()
        self.running = False
        self.thread.join(5)

    def _run(self) -> None:
        while self.running:
            if not self.streams:
                time.sleep(0.05)
                continue
            ready = self.selector.select(timeout=0.05)
            with self.lock:
                for key, _ in ready:
                    self._read(key.data)

    def _read(self, index: int) -> None:
        stream = self.streams[index]
        if stream["closed"]:
            return
        try:
            chunk = stream["sock"].recv(1 << 16)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            chunk = b""
        now = time.monotonic()
        if not chunk:
            self.selector.unregister(stream["sock"])
            stream["sock"].close()
            stream["closed"] = True
            return
        if stream["head"] is None:
            stream["buffer"] += chunk
            head, found, chunk = stream["buffer"].partition(b"\r\n\r\n")
            if not found:
                return
            stream["head"] = head
            stream["status"] = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
            stream["buffer"] = b""
        for name, data in stream["events"].feed(chunk):
            self.on_event(index, name, data, now)


def program_processes(name: str) -> list:
    """Ids of the live processes whose program is `name` (the kernel keeps 15 bytes of it)."""
    return [pid for pid, command, _ in serving.live_processes() if command == name[:15]]


def private_kib(pid: int) -> int:
    """Memory of a process that no other process shares (Private_Clean + Private_Dirty)."""
    total = 0
    try:
        for line in (Path("/proc") / str(pid) / "smaps_rollup").read_text().splitlines():
            if line.startswith(("Private_Clean:", "Private_Dirty:")):
                total += int(line.split()[1])
    except OSError:
        pass
    return total


def inotify_instances(pid: int) -> int:
    """How many inotify instances a process holds open (its watches on files)."""
    count = 0
    try:
        for fd in (Path("/proc") / str(pid) / "fd").iterdir():
            try:
                count += os.readlink(fd) == "anon_inode:inotify"
            except OSError:
                pass
    except OSError:
        pass
    return count


def cpu_seconds(pid: int) -> float:
    """User and system CPU time of a process so far."""
    try:
        fields = (Path("/proc") / str(pid) / "stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_until(condition, seconds: float, step: float = 0.1) -> bool:
    """Polls `condition` until it holds or `seconds` pass."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def percentile(values: list, fraction: float) -> float:
    """The value below which `fraction` of the sorted values lie (nearest rank)."""
    ordered = sorted(values)
    rank = max(0, min(len(ordered) - 1, int(round(fraction * len(ordered) + 0.5)) - 1))
    return ordered[rank]
