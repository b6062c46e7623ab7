"""Starting and stopping the demo: the demo node, the session store, lighttpd and the writer.

Used by demo/serve.py (the foreground demo), by the end-to-end tests and, through lab.py, by the
benchmarks and soak runs, so that all of them run the programs exactly as the lighttpd recipe says.
"""

import errno
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

from kxserved import store as demo_store

REPO = Path(__file__).resolve().parents[2]
RECIPE = REPO / "deploy" / "lighttpd-kaelix.conf"
# The same server in resident mode: lighttpd starts each program once and speaks FastCGI to it.
RESIDENT_RECIPE = REPO / "deploy" / "lighttpd-kaelix-resident.conf"
MODES = ("cgi", "resident")
SETTINGS = REPO / "deploy" / "cgi.env"
# The lines of deploy/cgi.env that are the same wherever the programs are served; the folders of
# the other lines are each run's own.
SERVED_SETTINGS = ("PATH", "KXQ_QS_IS_RAW")
PAGE_DIR = REPO / "demo" / "page"
DEMO_DIR = REPO / "demo"
PROGRAMS = ("session-slots", "node-metrics")
USER = "demo"
STOP_SECONDS = 5.0


class ServeError(Exception):
    """A start that cannot go on, with a message meant for the person who ran it."""


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_in_use(port: int) -> bool:
    """True when a socket is bound to the loopback port; connections that are closing do not count."""
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError as error:
            return error.errno == errno.EADDRINUSE
    return False


def lighttpd_array(values: dict) -> str:
    """A lighttpd array literal of string pairs."""
    pairs = []
    for name, value in values.items():
        if any(c in str(value) for c in '"\\\n'):
            raise ServeError(f"{name} holds a character lighttpd strings cannot carry: {value!r}")
        pairs.append(f'"{name}" => "{value}"')
    return "( " + ", ".join(pairs) + " )"


TOOLS = REPO / "tools"
LAUNCHER = TOOLS / "kaelix-cgi-launcher.in"
PARAMS_TOOL = TOOLS / "kaelix-cgi-params.in"
SETTINGS_READER = TOOLS / "kaelix-settings-reader.sh"


def write_settings(path: Path, settings: dict) -> None:
    """A settings file as /etc/kaelix/cgi.env is: NAME=value lines."""
    if any("\n" in str(value) for value in settings.values()):
        raise ServeError("a setting holds a line end, which a settings file cannot carry")
    path.write_text("".join(f"{name}={value}\n" for name, value in settings.items()), encoding="utf-8")


def write_tool(template: Path, path: Path, settings_file: Path, **values: str) -> None:
    """A shell tool of tools/ as `cmake --install` writes it: the settings file's reader written in,
    @KX_SETTINGS_FILE@ and each @KX_NAME@ of `values` (given as name=...) replaced."""
    text = (template.read_text(encoding="utf-8")
            .replace("@KX_SETTINGS_READER@", SETTINGS_READER.read_text(encoding="utf-8"))
            .replace("@KX_SETTINGS_FILE@", str(settings_file)))
    for name, value in values.items():
        text = text.replace(f"@KX_{name.upper()}@", value)
    path.write_text(text, encoding="utf-8")
    path.chmod(0o755)


def write_launchers(folder: Path, program_dir: Path, settings_file: Path) -> None:
    """The two launchers as `cmake --install` writes them, for the programs of `program_dir` and
    the settings file given, in `folder`: what a web server runs."""
    for program in PROGRAMS:
        write_tool(LAUNCHER, folder / program, settings_file, program_name=program,
                   program=str(program_dir / program))


def write_params_tool(path: Path, settings_file: Path) -> None:
    """kaelix-cgi-params as `cmake --install` writes it, reading `settings_file`."""
    write_tool(PARAMS_TOOL, path, settings_file)


def settings_lines(path: Path) -> dict:
    """The NAME=value lines of a settings file such as deploy/cgi.env."""
    lines = path.read_text(encoding="utf-8").splitlines()
    return dict(line.split("=", 1) for line in lines if line and not line.startswith("#"))


def served_settings(program_env: dict) -> dict:
    """What the launchers would add to a request: the served lines of deploy/cgi.env and a run's own."""
    recipe = settings_lines(SETTINGS)
    return {**{name: recipe[name] for name in SERVED_SETTINGS}, **program_env}


# The lines of the lighttpd recipe that the demo and the tests replace, each present exactly once:
# they run lighttpd as the user who started them, in the foreground, with folders of their own.
RECIPE_RUN_AS = re.compile(r'^server\.(username|groupname|pid-file) = "[^"]*"\n', re.MULTILINE)


def replace_exactly(text: str, pattern, replacement: str, count: int = 1) -> str:
    """Replaces what the pattern (a string or a compiled expression) matches; a recipe that no
    longer holds the line the tests rely on fails loudly instead of being served half-changed."""
    if isinstance(pattern, str):
        pattern = re.compile(re.escape(pattern))
    text, found = pattern.subn(replacement.replace("\\", "\\\\"), text)
    if found != count:
        raise ServeError(f"the lighttpd recipe holds {pattern.pattern!r} {found} times, not {count}")
    return text


RECIPE_PID_FILE = re.compile(r'^server\.pid-file = "[^"]*"\n', re.MULTILINE)
# The line of the resident recipe that has lighttpd read the settings file at its start.
RESIDENT_SETTINGS_LINE = re.compile(r'^include_shell "/usr/bin/kaelix-cgi-params lighttpd"\n', re.MULTILINE)


def render_common(text: str, *, port: int, log_dir: Path, user_file: Path, page_dir: Path,
                  pid_file: Path = None) -> str:
    """The lines both lighttpd recipes share, with the given port and folders. Without `pid_file`
    lighttpd runs as the caller; with it, as the recipe's user, writing its process id there."""
    if pid_file is None:
        text = replace_exactly(text, RECIPE_RUN_AS, "", count=3)
    else:
        text = replace_exactly(text, RECIPE_PID_FILE, f'server.pid-file = "{pid_file}"\n')
    text = replace_exactly(text, "server.port = 8080", f"server.port = {port}")
    text = replace_exactly(text, '"/var/www/kaelix"', f'"{page_dir}"')
    text = replace_exactly(text, "/var/log/kaelix/", f"{log_dir}/", count=2)
    return replace_exactly(text, '"/etc/kaelix/htpasswd"', f'"{user_file}"')


def settings_conf(program_env: dict) -> str:
    """lighttpd's own line that hands the programs their settings (served_settings)."""
    return f"setenv.add-environment = {lighttpd_array(served_settings(program_env))}\n"


def render_lighttpd_conf(path: Path, *, port: int, cgi_dir: Path, log_dir: Path, user_file: Path,
                         program_env: dict = None, page_dir: Path = PAGE_DIR, extra: str = "",
                         recipe: Path = RECIPE) -> None:
    """Writes the lighttpd recipe (the checkout's, or an installed copy) with the given port, folders
    and settings to `path`; `extra` is appended as is. With `program_env`, lighttpd serves the
    programs of `cgi_dir` itself and hands them the settings in place of the launchers (served_settings);
    without, it serves the launchers in `cgi_dir`, which read their settings file."""
    text = recipe.read_text(encoding="utf-8")
    if program_env is not None:
        text = replace_exactly(text, "server.stream-response-body = 2\n",
                               "server.stream-response-body = 2\n" + settings_conf(program_env))
    text = render_common(text, port=port, log_dir=log_dir, user_file=user_file, page_dir=page_dir)
    text = replace_exactly(text, '"/usr/lib/kaelix-cgi/', f'"{cgi_dir}/', count=2)
    path.write_text(text + extra, encoding="utf-8")


def render_resident_conf(path: Path, *, port: int, work_dir: Path, program_dir: Path, socket_dir: Path,
                         log_dir: Path, user_file: Path, settings: "dict | Path", page_dir: Path = PAGE_DIR,
                         extra: str = "", pid_file: Path = None) -> None:
    """Writes the resident lighttpd recipe to `path`: lighttpd starts the programs of `program_dir`
    in `work_dir`, their sockets in `socket_dir`. `settings` is either the program settings as a
    dict, which lighttpd hands on itself (served_settings), or the path of a kaelix-cgi-params that
    lighttpd runs at its start, as the recipe does. `pid_file` as for render_common."""
    text = RESIDENT_RECIPE.read_text(encoding="utf-8")
    if isinstance(settings, dict):
        text = replace_exactly(text, RESIDENT_SETTINGS_LINE, settings_conf(settings))
    else:
        text = replace_exactly(text, '"/usr/bin/kaelix-cgi-params ', f'"{settings} ')
    text = render_common(text, port=port, log_dir=log_dir, user_file=user_file, page_dir=page_dir, pid_file=pid_file)
    text = replace_exactly(text, "-C /usr/lib/kaelix-cgi ", f"-C {work_dir} ", count=2)
    text = replace_exactly(text, " /usr/libexec/kaelix-cgi/", f" {program_dir}/", count=2)
    text = replace_exactly(text, '"/run/kaelix-lighttpd/', f'"{socket_dir}/', count=2)
    path.write_text(text + extra, encoding="utf-8")


def write_user_file(path: Path, user: str, password: str) -> None:
    """An htpasswd file with the password as a salted SHA-512 crypt hash, never in the clear."""
    hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password, text=True,
                            capture_output=True, check=True).stdout.strip()
    path.touch(mode=0o600)
    path.write_text(f"{user}:{hashed}\n", encoding="utf-8")


def wait_for_port(port: int, process: subprocess.Popen, seconds: float) -> None:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise ServeError(f"lighttpd ended at start (exit status {process.returncode})")
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.05)
    raise ServeError(f"lighttpd did not listen on port {port} within {seconds:.0f} s")


def start_lighttpd(conf: Path, port: int, **options) -> subprocess.Popen:
    """lighttpd in the foreground with `conf`, once it listens on `port`. It runs in a process
    group of its own, so stopping the group (stop_process with whole_group) reaches the programs it
    started too; a lighttpd that does not come up is stopped before the error is raised.
    `options` go to Popen (for example where its output goes)."""
    process = subprocess.Popen(["lighttpd", "-D", "-f", str(conf)], stdin=subprocess.DEVNULL, start_new_session=True,
                               **options)
    try:
        wait_for_port(port, process, 10.0)
    except BaseException:
        stop_process(process, whole_group=True)
        raise
    return process


def stop_process(process: subprocess.Popen, whole_group: bool = False) -> None:
    """Asks the process (and its process group) to stop, then forces it after STOP_SECONDS."""
    if process is None:
        return
    def send(sig):
        try:
            if whole_group:
                os.killpg(process.pid, sig)
            elif process.poll() is None:
                process.send_signal(sig)
        except ProcessLookupError:
            pass
    send(signal.SIGTERM)
    try:
        process.wait(timeout=STOP_SECONDS)
    except subprocess.TimeoutExpired:
        send(signal.SIGKILL)
        process.wait()
    if whole_group:
        wait_for_group_end(process.pid)
    if process.stdout is not None:
        process.stdout.close()


def live_processes():
    """(id, command name, stat fields after the name) of every live process, zombies left out."""
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The command name sits in parentheses and may hold spaces and parentheses itself.
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        if fields[0] != "Z":
            yield int(entry.name), name, fields


def group_members(pgid: int) -> list:
    """Ids of the live processes whose process group is `pgid`."""
    return [pid for pid, _, fields in live_processes() if int(fields[2]) == pgid]


def wait_for_group_end(pgid: int) -> None:
    """Waits for the programs lighttpd started; those still there after STOP_SECONDS are killed."""
    deadline = time.monotonic() + STOP_SECONDS
    while group_members(pgid) and time.monotonic() < deadline:
        time.sleep(0.05)
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class DemoServer:
    """lighttpd with both programs on a loopback port, the demo store and node, and optionally the
    writer. `mode` "cgi" runs a program for each request (the lighttpd recipe), "resident" one
    process of each program for every request (the resident lighttpd recipe)."""

    def __init__(self, state_dir: Path, bin_dir: Path, port: int = 0, writer: bool = True,
                 extra_conf: str = "", mode: str = "cgi"):
        if mode not in MODES:
            raise ServeError(f"the mode is one of {', '.join(MODES)}, not {mode!r}")
        self.mode = mode
        self.state_dir = Path(state_dir).resolve()
        self.bin_dir = Path(bin_dir).resolve()
        self.port = port or free_port()
        self.writer = writer
        self.extra_conf = extra_conf
        self.password = secrets.token_urlsafe(18)
        self.store = None
        self.node_url = None
        self.processes = {}

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/"

    def start(self) -> "DemoServer":
        for program in PROGRAMS:
            if not os.access(self.bin_dir / program, os.X_OK):
                raise ServeError(f"{self.bin_dir / program} is missing: build it first")
        if port_in_use(self.port):
            raise ServeError(f"port {self.port} is already in use by another program")
        try:
            self.start_node()
            self.store = demo_store.make_store(self.state_dir / "store", self.node_url)
            self.start_lighttpd()
            if self.writer:
                self.start_writer()
        except BaseException:
            self.stop()
            raise
        return self

    def start_node(self) -> None:
        node = self.spawn("node", [sys.executable, str(DEMO_DIR / "node.py")], stdout=subprocess.PIPE)
        line = node.stdout.readline().strip()
        if not line.startswith("listening "):
            raise ServeError("the demo node did not start")
        self.node_url = line.split(" ", 1)[1]

    def start_lighttpd(self) -> None:
        log_dir = self.state_dir / "logs"
        log_dir.mkdir(parents=True, exist_ok=True)
        user_file = self.state_dir / "htpasswd"
        write_user_file(user_file, USER, self.password)
        suggestions = self.state_dir / "demo.json"
        suggestions.write_text(json.dumps(self.store.suggestions()), encoding="utf-8")
        conf = self.state_dir / "lighttpd.conf"
        extra = f'\n# Demo only: the pickers\' suggestions.\nalias.url += ( "/demo.json" => "{suggestions}" )\n'
        if self.mode == "resident":
            sockets = self.state_dir / "sockets"
            sockets.mkdir(mode=0o700, exist_ok=True)
            # The resident recipe has no alias of its own.
            render_resident_conf(conf, port=self.port, work_dir=self.bin_dir, program_dir=self.bin_dir,
                                 socket_dir=sockets, log_dir=log_dir, user_file=user_file, settings=self.store.env,
                                 extra='\nserver.modules += ( "mod_alias" )' + extra + self.extra_conf)
        else:
            render_lighttpd_conf(conf, port=self.port, cgi_dir=self.bin_dir, log_dir=log_dir, user_file=user_file,
                                 program_env=self.store.env, extra=extra + self.extra_conf)
        self.processes["lighttpd"] = start_lighttpd(conf, self.port)

    def start_writer(self) -> None:
        files = [str(session.slots_path) for session in self.store.sessions]
        self.spawn("writer", [sys.executable, str(DEMO_DIR / "writer.py"), "--interval", "1.5", *files])

    def spawn(self, name: str, argv: list, **options) -> subprocess.Popen:
        # Each service in a process group of its own: Ctrl-C in the terminal reaches only the
        # driver, which stops them in order, and stopping lighttpd's group reaches the programs
        # it started too.
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, text=True, start_new_session=True, **options)
        self.processes[name] = process
        return process

    def ended(self) -> list:
        """Names of the services that have ended on their own."""
        return [name for name, process in self.processes.items() if process.poll() is not None]

    def stop(self) -> None:
        """Stops the writer, lighttpd with every program it runs, and the node, in that order."""
        for name in ("writer", "lighttpd", "node"):
            stop_process(self.processes.pop(name, None), whole_group=(name == "lighttpd"))

    def __enter__(self) -> "DemoServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
