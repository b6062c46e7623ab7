"""What the served benchmarks and the soak runs share: a loopback node, lighttpd from the deploy
template (through serving.py), nginx (as a proxy, or in front of FastCGI from
bench/nginx-resident.conf), a program in resident mode, fcgiwrap, many event-stream clients on one
thread, and a look at the processes of the programs. Everything listens on 127.0.0.1 (or on a
socket in its owner's folder) only and is stopped by its owner.
"""

import base64
import os
import re
import resource
import secrets
import selectors
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

from kxserved import serving, sse

REPO = serving.REPO

FIXTURE_SERVER = REPO / "tests" / "servers" / "fixture_server.py"


def basic_authorization(user: str, password: str) -> str:
    """The Authorization header value of HTTP basic authentication."""
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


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
        return basic_authorization(serving.USER, self.password)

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


NGINX_FASTCGI_TEMPLATE = REPO / "bench" / "nginx-resident.conf"
# The levels of nginx's error log that say something went wrong.
NGINX_COMPLAINT = re.compile(r"\[(warn|error|crit|alert|emerg)\]")
# Characters an nginx parameter value cannot carry as they are even in double quotes (a `$` starts a
# variable there); a list of folders separated by `;` can.
NGINX_UNSAFE = re.compile(r'["\\$\x00-\x1f]')


def nginx_params(settings: dict) -> str:
    """fastcgi_param lines that hand `settings` to a program with every request."""
    lines = []
    for name, value in settings.items():
        if not re.fullmatch(r"[A-Z_][A-Z0-9_]*", name) or NGINX_UNSAFE.search(str(value)):
            raise serving.ServeError("the setting %s=%r cannot be written as an nginx parameter" % (name, value))
        lines.append('            fastcgi_param %s "%s";\n' % (name, value))
    return "".join(lines)


def nginx_workers(streams: int) -> tuple:
    """How many nginx workers hold `streams` streams, and how many each: a worker needs room for 4
    connections a stream and 320 more (bench/nginx-resident.conf) within the descriptor limit it
    may have, this process's hard limit (without CAP_SYS_RESOURCE nginx cannot raise it)."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard == resource.RLIM_INFINITY:
        return 1, streams
    workers = max(1, -(-(4 * streams + 320) // hard))
    return workers, -(-streams // workers)


class NginxFastcgi:
    """nginx from bench/nginx-resident.conf: both programs behind fastcgi_pass to the sockets
    `sockets`/session-slots.sock and `sockets`/node-metrics.sock, with the same basic authentication
    as lighttpd, their settings as FastCGI parameters and room for `streams` streams. With `cgi_dir`,
    every request also names its program's file there, for fcgiwrap, which then runs it as a CGI
    program."""

    def __init__(self, state_dir: Path, user_file: Path, sockets: Path, settings: dict, streams: int,
                 cgi_dir: Path = None):
        self.dir = Path(state_dir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = serving.free_port()
        params = nginx_params(serving.served_settings(settings))
        if cgi_dir is not None:
            params += "            fastcgi_param SCRIPT_FILENAME %s/$1;\n" % Path(cgi_dir).resolve()
            # fcgiwrap passes a program's output on as it comes only when told to.
            params += "            fastcgi_param NO_BUFFERING 1;\n"
        workers, per_worker = nginx_workers(streams)
        values = {"RUN_AS": "user root;\n" if os.geteuid() == 0 else "", "STATE": str(self.dir), "PORT": str(self.port),
                  "USERS": str(user_file), "WORKERS": str(workers), "CONNECTIONS": str(4 * per_worker + 64),
                  "OPEN_FILES": str(4 * per_worker + 320),
                  "SOCKETS": str(Path(sockets).resolve()), "PARAMS": params}
        text = NGINX_FASTCGI_TEMPLATE.read_text(encoding="utf-8")
        # Every place of each name; a name the template lacks fails loudly.
        for name, value in values.items():
            text = serving.replace_exactly(text, "@%s@" % name, value, count=text.count("@%s@" % name) or 1)
        (self.dir / "nginx.conf").write_text(text, encoding="utf-8")
        self.process = subprocess.Popen(["nginx", "-p", str(self.dir), "-c", str(self.dir / "nginx.conf")],
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        serving.wait_for_port(self.port, self.process, 10.0)

    def error_log(self) -> str:
        """The end of nginx's error log."""
        path = self.dir / "error.log"
        return path.read_text(errors="replace")[-4000:] if path.exists() else ""

    def complaints(self) -> list:
        """The lines of its error log that say something went wrong (the log keeps warnings and above)."""
        path = self.dir / "error.log"
        text = path.read_text(errors="replace") if path.exists() else ""
        return [line for line in text.splitlines() if NGINX_COMPLAINT.search(line)]

    def stop(self) -> None:
        serving.stop_process(self.process, whole_group=True)


class ResidentProgram:
    """One program serving FastCGI in one process (`PROGRAM --fastcgi unix:PATH`) on the socket
    `sockets`/NAME.sock, its standard error kept in `state_dir`. It gets no settings of its own:
    every request brings them as its parameters."""

    def __init__(self, program: Path, sockets: Path, state_dir: Path, extra_args: tuple = ()):
        self.dir = Path(state_dir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.socket = Path(sockets) / (Path(program).name + ".sock")
        self.address = "unix:%s" % self.socket
        self.log = open(self.dir / "stderr.log", "wb")
        self.process = subprocess.Popen([str(Path(program).resolve()), "--fastcgi", self.address, *extra_args],
                                        env={"PATH": "/usr/bin:/bin"}, cwd=self.dir, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.log, start_new_session=True)
        if not wait_until(self._listening, 10.0, 0.02):
            self.stop()
            raise serving.ServeError("%s did not listen on %s within 10 s" % (program, self.socket))

    def _listening(self) -> bool:
        if self.process.poll() is not None:
            raise serving.ServeError("%s ended at start (exit status %d)" % (self.process.args[0], self.process.returncode))
        with socket.socket(socket.AF_UNIX) as probe:
            return probe.connect_ex(str(self.socket)) == 0

    @property
    def pid(self) -> int:
        return self.process.pid

    def stop(self) -> int:
        """Stops the process as a service manager would (SIGTERM, then SIGKILL after 5 s); its exit status."""
        serving.stop_process(self.process, whole_group=True)
        self.log.close()
        return self.process.returncode

    def stderr(self) -> str:
        return (self.dir / "stderr.log").read_text(errors="replace")


class Fcgiwrap:
    """fcgiwrap with `workers` processes on a socket in `state_dir`, reached for each program as
    `sockets`/NAME.sock too: CGI programs behind fastcgi_pass, one process per request as the
    nginx recipe runs them. Each worker serves one request at a time, so every open stream needs a
    worker of its own."""

    def __init__(self, state_dir: Path, sockets: Path, workers: int):
        self.dir = Path(state_dir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.socket = self.dir / "fcgiwrap.socket"
        self.address = "unix:%s" % self.socket
        for program in serving.PROGRAMS:
            (Path(sockets) / (program + ".sock")).symlink_to(self.socket)
        self.process = subprocess.Popen([shutil.which("fcgiwrap") or "fcgiwrap", "-c", str(workers), "-s", self.address],
                                        env={"PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL, start_new_session=True)
        if not wait_until(self.socket.exists, 10.0, 0.02):
            self.stop()
            raise serving.ServeError("fcgiwrap did not make its socket within 10 s")

    def stop(self) -> None:
        serving.stop_process(self.process, whole_group=True)


def raise_open_files(wanted: int = 0) -> int:
    """Raises this process's limit of open descriptors, for itself and for the servers it starts:
    to `wanted` where the hard limit is lower and the process may raise it (root may, up to the
    kernel's fs.nr_open), else to the hard limit; the new limit."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if wanted > hard:
        ceiling = int(Path("/proc/sys/fs/nr_open").read_text())
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, ceiling), min(wanted, ceiling)))
            return min(wanted, ceiling)
        except (OSError, ValueError):
            pass
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def timed_request(port: int, target: str, authorization: str) -> tuple:
    """One request on a new connection: (seconds, status, body)."""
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
    return elapsed, status, body


def timed_get(port: int, target: str, authorization: str) -> tuple:
    """One request on a new connection: (seconds, status, body length)."""
    elapsed, status, body = timed_request(port, target, authorization)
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


def memory_kib(pid: int) -> dict:
    """Rss, Pss and Uss (Private_Clean + Private_Dirty) of a process in KiB, from smaps_rollup;
    zeros for a process that is gone."""
    fields = {}
    try:
        for line in (Path("/proc") / str(pid) / "smaps_rollup").read_text().splitlines():
            name, _, rest = line.partition(":")
            if rest.endswith(" kB"):
                fields[name] = int(rest.split()[0])
    except OSError:
        pass
    return {"rss": fields.get("Rss", 0), "pss": fields.get("Pss", 0),
            "uss": fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)}


def open_descriptors(pid: int) -> int:
    """How many descriptors a process holds open; 0 for a process that is gone."""
    try:
        return len(os.listdir(Path("/proc") / str(pid) / "fd"))
    except OSError:
        return 0


def thread_count(pid: int) -> int:
    """How many threads a process runs; 0 for a process that is gone."""
    try:
        return len(os.listdir(Path("/proc") / str(pid) / "task"))
    except OSError:
        return 0


def private_kib(pid: int) -> int:
    """Memory of a process that no other process shares (Private_Clean + Private_Dirty)."""
    return memory_kib(pid)["uss"]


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
