"""The commands of docs/deploying.md and docs/troubleshooting.md run as written.

Step 0 and then the steps of one server, in four paths: lighttpd, nginx with fcgiwrap, and the
resident mode's lighttpd and nginx (with the programs on their own sockets), each in a scratch
root of its own: the folders the docs name (/etc/kaelix, /srv/kaelix, /run/kaelix, ...) are taken
to the same paths under a temporary folder, in the commands and in the recipes they copy, and port
8080 to a free one. The built programs, with launchers, kaelix-explain and kaelix-cgi-params
written from their templates, stand in for the package's. The servers really start as root and run the programs as
www-data. Each path runs the server's steps, the explain commands, checks what the server listens
on, stops it, starts it again (the blocks marked `<!-- docs-test: start -->`), watches again,
stops it again (`<!-- docs-test: stop -->`), and then runs the uninstall, after which nothing the
steps made is left. A command block marked `<!-- docs-test: skip: why -->` is left out (this test
checks that every other block of those two files is run); one marked `<!-- docs-test: expect
TEXT -->` runs for a few seconds and must print TEXT.
"""

import ipaddress
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

from harness import BIN_DIR, REPO
from kxserved import serving

DOCS = REPO / "docs"
DEPLOY = REPO / "deploy"
# What step 0 and the servers' steps make, which the uninstall must take away again.
MADE_PATHS = ["/etc/kaelix", "/srv/kaelix", "/var/www/kaelix", "/var/log/kaelix", "/var/cache/kaelix",
              "/run/kaelix", "/run/kaelix-fcgiwrap", "/run/kaelix-lighttpd", "/run/kaelix-fastcgi"]
SCRATCH_PATHS = MADE_PATHS + ["/usr/lib/kaelix-cgi", "/usr/libexec/kaelix-cgi", "/usr/share/doc/kaelix-cgi",
                              "/usr/bin/kaelix-cgi-params", "/etc/nginx", "/run/nginx.pid"]
# The pid files of the processes the docs' plain starts leave running.
PID_FILES = ["/run/kaelix/lighttpd.pid", "/run/kaelix/fcgiwrap.pid", "/run/nginx.pid",
             "/run/kaelix/session-slots.pid", "/run/kaelix/node-metrics.pid"]
SCRATCH_PATTERN = re.compile(r"(?<![\w./])(" + "|".join(map(re.escape, SCRATCH_PATHS)) + r")(?![\w.-])")
MARK = re.compile(r"<!-- docs-test: (skip|expect|start|stop)(?::? (.+?))? -->")
# What htpasswd (twice) and curl (once, in one read) take as alice's password when they ask for it
# with no terminal: standard input.
PASSWORD_LINE = "docs-password\n"
EXPECT_SECONDS = 5.0

# What Debian's /etc/nginx/nginx.conf gives a site: workers as www-data, the sites-enabled folder.
NGINX_MAIN = """user www-data;
pid {root}/run/nginx.pid;
error_log {root}/var/log/nginx/error.log;
events {{}}
http {{
    access_log {root}/var/log/nginx/access.log;
    client_body_temp_path {root}/var/lib/nginx/body;
    fastcgi_temp_path {root}/var/lib/nginx/fastcgi;
    proxy_temp_path {root}/var/lib/nginx/proxy;
    uwsgi_temp_path {root}/var/lib/nginx/uwsgi;
    scgi_temp_path {root}/var/lib/nginx/scgi;
    include {root}/etc/nginx/sites-enabled/*;
}}
"""


@dataclass
class Block:
    doc: str
    section: str
    subsection: str
    commands: str
    mark: str = ""  # "skip", "expect", "start", "stop" or ""
    detail: str = ""


def command_blocks(doc: Path) -> list:
    """Every ```sh block of the file, with its section and subsection headings and the docs-test mark
    above it."""
    blocks, section, subsection, mark, lines = [], "", "", None, doc.read_text().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        if lines[i].startswith("## "):
            section, subsection = lines[i][3:].strip(), ""
        elif lines[i].startswith("### "):
            subsection = lines[i][4:].strip()
        elif MARK.fullmatch(line):
            mark = MARK.fullmatch(line)
        elif line == "```sh":
            indent = len(lines[i]) - len(lines[i].lstrip())
            body = []
            i += 1
            while lines[i].strip() != "```":
                body.append(lines[i][indent:])
                i += 1
            blocks.append(Block(doc.name, section, subsection, "\n".join(body) + "\n",
                                mark.group(1) if mark else "", (mark.group(2) or "") if mark else ""))
            mark = None
        elif line:
            mark = None
        i += 1
    return blocks


def section_blocks(doc: str, *sections: str) -> list:
    return [b for b in command_blocks(DOCS / doc) if b.section in sections and b.mark != "skip"]


@dataclass
class ServerPath:
    section: str
    # The process that starts the programs, by its pid file: the programs run as its user.
    program_starter: str
    # The processes that a stop step ends, by their pid files; those that listen on TCP listen on
    # the recipe's address only.
    listeners: tuple
    # The subsections of `section` whose steps this path runs, in the file's order; none: all of it.
    subsections: tuple = ()
    # The subsections of "Uninstall" that take back what the steps made.
    uninstall: tuple = ()

    def steps(self) -> list:
        return [b for b in section_blocks("deploying.md", self.section)
                if not self.subsections or b.subsection in self.subsections]


SERVER_PATHS = {
    "lighttpd": ServerPath("lighttpd", "/run/kaelix/lighttpd.pid", ("/run/kaelix/lighttpd.pid",),
                           uninstall=("lighttpd",)),
    "nginx": ServerPath("nginx with fcgiwrap", "/run/kaelix/fcgiwrap.pid",
                        ("/run/nginx.pid", "/run/kaelix/fcgiwrap.pid"), uninstall=("nginx with fcgiwrap",)),
    "lighttpd resident": ServerPath("Resident mode", "/run/kaelix/lighttpd.pid", ("/run/kaelix/lighttpd.pid",),
                                    subsections=("lighttpd, resident",), uninstall=("lighttpd", "Resident mode")),
    "nginx resident": ServerPath("Resident mode", "/run/kaelix/session-slots.pid",
                                 ("/run/nginx.pid", "/run/kaelix/session-slots.pid", "/run/kaelix/node-metrics.pid"),
                                 subsections=("The programs on their sockets", "nginx, resident"),
                                 uninstall=("nginx with fcgiwrap", "Resident mode")),
}


def process_user(pid: int) -> str:
    """The name of the real and effective user of the process."""
    status = Path(f"/proc/{pid}/status").read_text()
    uids = set(next(line for line in status.splitlines() if line.startswith("Uid:")).split()[1:])
    return pwd.getpwuid(int(uids.pop())).pw_name if len(uids) == 1 else "mixed: " + " ".join(sorted(uids))


def pid_in(pid_file: Path) -> int:
    return int(pid_file.read_text().strip())


def wait_until_ended(pid: int, seconds: float = 5.0) -> bool:
    deadline = time.monotonic() + seconds
    while Path(f"/proc/{pid}").exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    return not Path(f"/proc/{pid}").exists()


def tcp_address(text: str) -> str:
    """An address of /proc/net/tcp or tcp6 (hex, each 32-bit word in host order) as ip:port."""
    host, port = text.split(":")
    raw = b"".join(bytes.fromhex(host[i:i + 8])[::-1] for i in range(0, len(host), 8))
    return f"{ipaddress.ip_address(raw)}:{int(port, 16)}"


def listening_addresses(pid: int) -> set:
    """ip:port of every TCP socket that the process listens on."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        target = os.readlink(fd)
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    found = set()
    for table in ("tcp", "tcp6"):
        for row in Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]:
            fields = row.split()
            if fields[3] == "0A" and fields[9] in inodes:
                found.add(tcp_address(fields[1]))
    return found


RUN_SECTIONS = {
    "deploying.md": ("Step 0, for every server", "lighttpd", "nginx with fcgiwrap", "Resident mode", "Uninstall"),
    "troubleshooting.md": ("Run it as the web server runs the program",),
}


class ScratchRoot:
    """A root folder standing in for / for the docs' paths, and the text rewriting that goes with it."""

    def __init__(self, temp: Path, port: int):
        self.root = temp / "root"
        self.port = port
        self.bin = temp / "bin"
        self.tmp = temp / "tmp"
        for folder in (self.root, self.bin, self.tmp):
            folder.mkdir()
        # The servers' user must pass through every folder above the scratch paths.
        for folder in (temp, self.root):
            folder.chmod(0o755)
        self.install_package()

    def install_package(self) -> None:
        """What the package puts in place: the programs, their launchers, kaelix-explain, the
        recipes and the settings file."""
        programs = self.path("/usr/libexec/kaelix-cgi")
        launchers = self.path("/usr/lib/kaelix-cgi")
        for folder in (programs, launchers):
            folder.mkdir(parents=True)
        for program in serving.PROGRAMS:
            shutil.copy(BIN_DIR / program, programs / program)
        settings = self.path("/etc/kaelix/cgi.env")
        settings.parent.mkdir(parents=True)
        settings.write_text(self.rewrite((DEPLOY / "cgi.env").read_text()))
        serving.write_launchers(launchers, programs, settings)
        params = self.path("/usr/bin/kaelix-cgi-params")
        params.parent.mkdir(parents=True)
        serving.write_params_tool(params, settings)
        (self.bin / params.name).symlink_to(params)
        explain = self.bin / "kaelix-explain"
        explain.write_text((REPO / "tools" / "kaelix-explain.in").read_text()
                           .replace("@KX_LAUNCHER_DIR@", str(launchers)).replace("@KX_VERSION@", "docs"))
        explain.chmod(0o755)
        examples = self.path("/usr/share/doc/kaelix-cgi/examples")
        examples.mkdir(parents=True)
        for recipe in DEPLOY.iterdir():
            if recipe.is_file():
                (examples / recipe.name).write_text(self.rewrite(recipe.read_text()))

    def path(self, absolute: str) -> Path:
        return self.root / absolute.lstrip("/")

    def rewrite(self, text: str) -> str:
        text = SCRATCH_PATTERN.sub(lambda m: f"{self.root}{m.group(1)}", text)
        return re.sub(r"\b8080\b", str(self.port), text)

    def add_nginx(self, default_site_port: int) -> None:
        """Debian's nginx layout in the scratch root, with its default site enabled (here on a
        loopback port of its own), and `nginx` on PATH reading it."""
        for folder in ("/etc/nginx/sites-available", "/etc/nginx/sites-enabled", "/var/log/nginx", "/var/lib/nginx"):
            self.path(folder).mkdir(parents=True)
        shutil.copy("/etc/nginx/fastcgi_params", self.path("/etc/nginx/fastcgi_params"))
        self.path("/etc/nginx/nginx.conf").write_text(NGINX_MAIN.format(root=self.root))
        self.path("/etc/nginx/sites-available/default").write_text(
            f"server {{\n    listen 127.0.0.1:{default_site_port} default_server;\n    return 200;\n}}\n")
        self.path("/etc/nginx/sites-enabled/default").symlink_to("../sites-available/default")
        wrapper = self.bin / "nginx"
        wrapper.write_text(f'#!/bin/sh\nexec /usr/sbin/nginx -p "{self.root}/etc/nginx/" '
                           f'-c "{self.root}/etc/nginx/nginx.conf" -e "{self.root}/var/log/nginx/error.log" "$@"\n')
        wrapper.chmod(0o755)

    def environment(self) -> dict:
        return {"PATH": f"{self.bin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "HOME": str(self.root), "LANG": "C.UTF-8", "TMPDIR": str(self.tmp)}

    def stop_leftovers(self) -> None:
        """Ends what a failed run left behind, by the pid files the docs' own stop steps use."""
        for pid_file in PID_FILES:
            try:
                os.kill(pid_in(self.path(pid_file)), signal.SIGKILL)
            except (OSError, ValueError):
                pass


@unittest.skipUnless(os.geteuid() == 0, "the deployment steps are run as root")
class DeployingDocTest(unittest.TestCase):
    def setUp(self):
        temp = tempfile.TemporaryDirectory(prefix="kx-docs-")
        self.addCleanup(temp.cleanup)
        self.scratch = ScratchRoot(Path(temp.name), serving.free_port())
        self.addCleanup(self.scratch.stop_leftovers)

    def run_block(self, block: Block) -> str:
        commands = self.scratch.rewrite(block.commands)
        password_input = PASSWORD_LINE * (2 if "htpasswd" in commands else 1)
        where = f"{block.doc} / {block.section}:\n{block.commands}"
        if block.mark == "expect":
            return self.run_until(commands, password_input, block.detail.strip('"'), where)
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", commands], input=password_input, text=True,
                              capture_output=True, env=self.scratch.environment(), cwd=self.scratch.root,
                              start_new_session=True, timeout=30)
        self.assertEqual(done.returncode, 0, f"{where}\nstdout: {done.stdout}\nstderr: {done.stderr}")
        return done.stdout

    def run_until(self, commands: str, password_input: str, expected: str, where: str) -> str:
        """Runs a command that does not end by itself (a stream) until it printed `expected`."""
        process = subprocess.Popen(["bash", "-c", commands], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, env=self.scratch.environment(), cwd=self.scratch.root,
                                   start_new_session=True)
        process.stdin.write(password_input.encode())
        process.stdin.close()
        output = b""
        os.set_blocking(process.stdout.fileno(), False)
        deadline = time.monotonic() + EXPECT_SECONDS
        while expected.encode() not in output and time.monotonic() < deadline:
            output += process.stdout.read() or b""
            if process.poll() is not None:
                output += process.stdout.read() or b""
                break
            time.sleep(0.05)
        serving.stop_process(process, whole_group=True)
        process.stdout.close()
        self.assertIn(expected, output.decode(errors="replace"), where)
        return output.decode(errors="replace")

    def run_path(self, server: ServerPath) -> None:
        # A lock file of an earlier `make demo`, for the uninstall to take away.
        (self.scratch.tmp / "kaelix-demo-8080.lock").write_text("1\n")
        for block in section_blocks("deploying.md", "Step 0, for every server"):
            self.run_block(block)
        steps = server.steps()
        # Each stop block stops what the steps before it started: the last started, the first stopped.
        stops = [b for b in reversed(steps) if b.mark == "stop"]
        self.assertTrue(stops, "a stop block per server")
        # The explain runs of troubleshooting.md go while the server runs.
        for block in steps:
            if block.mark != "stop":
                self.run_block(block)
        for block in section_blocks("troubleshooting.md", *RUN_SECTIONS["troubleshooting.md"]):
            self.assertIn("result: found", self.run_block(block))
        self.check_running(server)
        # Stopped and started again twice over, each time served.
        for _ in range(2):
            self.stop(server, stops)
            for block in steps:
                if block.mark in ("start", "expect"):
                    self.run_block(block)
            self.check_running(server)
        self.stop(server, stops)
        for block in section_blocks("deploying.md", "Uninstall"):
            if block.subsection in server.uninstall + ("Every server",):
                self.run_block(block)
        left = [path for path in MADE_PATHS + ["/etc/nginx/sites-enabled/kaelix", "/etc/nginx/sites-available/kaelix"]
                if os.path.lexists(self.scratch.path(path))]
        self.assertEqual([], left, "the uninstall leaves these behind")
        self.assertEqual([], list(self.scratch.tmp.iterdir()), "the uninstall leaves the demo's lock files")

    def check_running(self, server: ServerPath) -> None:
        """The programs' starter runs as www-data, and the servers listen on the recipe's address only."""
        self.assertEqual("www-data", process_user(pid_in(self.scratch.path(server.program_starter))),
                         "the process that starts the programs must not run as root")
        listening = set()
        for pid_file in server.listeners:
            listening |= listening_addresses(pid_in(self.scratch.path(pid_file)))
        self.assertEqual({f"127.0.0.1:{self.scratch.port}"}, listening)

    def stop(self, server: ServerPath, blocks: list) -> None:
        pids = [pid_in(self.scratch.path(pid_file)) for pid_file in server.listeners]
        for block in blocks:
            self.run_block(block)
        for pid in pids:
            self.assertTrue(wait_until_ended(pid), f"process {pid} still runs after the stop step")

    def test_lighttpd_steps_serve_the_session_to_a_signed_in_user(self):
        self.assertTrue(shutil.which("htpasswd"), "htpasswd (apache2-utils) is not installed")
        self.run_path(SERVER_PATHS["lighttpd"])

    def test_nginx_steps_serve_the_session_to_a_signed_in_user(self):
        self.scratch.add_nginx(serving.free_port())
        self.run_path(SERVER_PATHS["nginx"])

    def test_resident_lighttpd_steps_serve_the_session_to_a_signed_in_user(self):
        self.run_path(SERVER_PATHS["lighttpd resident"])

    def test_resident_nginx_steps_serve_the_session_to_a_signed_in_user(self):
        self.scratch.add_nginx(serving.free_port())
        self.run_path(SERVER_PATHS["nginx resident"])


class DocsCommandsAccountedTest(unittest.TestCase):
    def test_every_command_block_is_run_or_says_why_not(self):
        for doc, sections in RUN_SECTIONS.items():
            for block in command_blocks(DOCS / doc):
                with self.subTest(doc=doc, section=block.section, commands=block.commands[:60]):
                    self.assertTrue(block.section in sections or (block.mark == "skip" and block.detail),
                                    "a command block that no test runs needs a docs-test: skip note with the reason")


if __name__ == "__main__":
    unittest.main()
