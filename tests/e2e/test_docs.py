"""The commands of docs/deploying.md and docs/troubleshooting.md run as written.

Step 0 and the lighttpd steps, then step 0 and the nginx with fcgiwrap steps, each in a scratch
root of its own: the folders the docs name (/etc/kaelix, /srv/kaelix, /run/kaelix, ...) are taken
to the same paths under a temporary folder, in the commands and in the recipes they copy, and port
8080 to a free one. The built programs stand in for the package's. The servers really start as
root and run the programs as www-data. A command block marked `<!-- docs-test: skip: why -->` is
left out (this test checks that every other block of those two files is run); one marked
`<!-- docs-test: expect TEXT -->` runs for a few seconds and must print TEXT.
"""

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
SCRATCH_PATHS = ["/etc/kaelix", "/srv/kaelix", "/var/www/kaelix", "/var/log/kaelix", "/var/cache/kaelix",
                 "/run/kaelix", "/usr/lib/cgi-bin", "/usr/share/doc/kaelix-cgi", "/etc/nginx"]
SCRATCH_PATTERN = re.compile(r"(?<![\w./])(" + "|".join(map(re.escape, SCRATCH_PATHS)) + r")(?![\w.-])")
MARK = re.compile(r"<!-- docs-test: (skip|expect):? (.+?) -->")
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
    commands: str
    mark: str = ""  # "skip", "expect" or ""
    detail: str = ""


def command_blocks(doc: Path) -> list:
    """Every ```sh block of the file, with its section heading and the docs-test mark above it."""
    blocks, section, mark, lines = [], "", None, doc.read_text().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        if lines[i].startswith("## "):
            section = lines[i][3:].strip()
        elif MARK.fullmatch(line):
            mark = MARK.fullmatch(line)
        elif line == "```sh":
            indent = len(lines[i]) - len(lines[i].lstrip())
            body = []
            i += 1
            while lines[i].strip() != "```":
                body.append(lines[i][indent:])
                i += 1
            blocks.append(Block(doc.name, section, "\n".join(body) + "\n",
                                mark.group(1) if mark else "", mark.group(2) if mark else ""))
            mark = None
        elif line:
            mark = None
        i += 1
    return blocks


def section_blocks(doc: str, *sections: str) -> list:
    return [b for b in command_blocks(DOCS / doc) if b.section in sections]


# The process that starts the programs, by its pid file: the programs run as its user.
PROGRAM_STARTER = {"lighttpd": "/run/kaelix/lighttpd.pid", "nginx with fcgiwrap": "/run/kaelix/fcgiwrap.pid"}


def process_user(pid_file: Path) -> str:
    """The name of the real and effective user of the process named by the pid file."""
    status = Path(f"/proc/{pid_file.read_text().strip()}/status").read_text()
    uids = set(next(line for line in status.splitlines() if line.startswith("Uid:")).split()[1:])
    return pwd.getpwuid(int(uids.pop())).pw_name if len(uids) == 1 else "mixed: " + " ".join(sorted(uids))


def wait_until_gone(path: Path, seconds: float = 5.0) -> bool:
    """True once the file is gone: a server removes its pid file as it ends."""
    deadline = time.monotonic() + seconds
    while path.exists() and time.monotonic() < deadline:
        time.sleep(0.05)
    return not path.exists()


RUN_SECTIONS = {
    "deploying.md": ("Step 0, for every server", "lighttpd", "nginx with fcgiwrap"),
    "troubleshooting.md": ("Run it as the web server runs the program",),
}


class ScratchRoot:
    """A root folder standing in for / for the docs' paths, and the text rewriting that goes with it."""

    def __init__(self, temp: Path, port: int):
        self.root = temp / "root"
        self.port = port
        self.bin = temp / "bin"
        self.root.mkdir()
        self.bin.mkdir()
        # The servers' user must pass through every folder above the scratch paths.
        for folder in (temp, self.root):
            folder.chmod(0o755)
        cgi_bin = self.path("/usr/lib/cgi-bin")
        cgi_bin.mkdir(parents=True)
        for program in serving.PROGRAMS:
            shutil.copy(BIN_DIR / program, cgi_bin / program)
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

    def add_nginx(self) -> None:
        """Debian's nginx layout in the scratch root, and `nginx` on PATH reading it."""
        for folder in ("/etc/nginx/sites-available", "/etc/nginx/sites-enabled", "/var/log/nginx", "/var/lib/nginx"):
            self.path(folder).mkdir(parents=True)
        shutil.copy("/etc/nginx/fastcgi_params", self.path("/etc/nginx/fastcgi_params"))
        self.path("/etc/nginx/nginx.conf").write_text(NGINX_MAIN.format(root=self.root))
        wrapper = self.bin / "nginx"
        wrapper.write_text(f'#!/bin/sh\nexec /usr/sbin/nginx -p "{self.root}/etc/nginx/" '
                           f'-c "{self.root}/etc/nginx/nginx.conf" -e "{self.root}/var/log/nginx/error.log" "$@"\n')
        wrapper.chmod(0o755)

    def environment(self) -> dict:
        return {"PATH": f"{self.bin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "HOME": str(self.root), "LANG": "C.UTF-8"}

    def stop_leftovers(self) -> None:
        """Ends what a failed run left behind, by the pid files the docs' own stop steps use."""
        for pid_file in ("/run/kaelix/lighttpd.pid", "/run/kaelix/fcgiwrap.pid", "/run/nginx.pid"):
            try:
                os.kill(int(self.path(pid_file).read_text().strip()), signal.SIGKILL)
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

    def run_path(self, server_section: str) -> None:
        for block in section_blocks("deploying.md", "Step 0, for every server"):
            if block.mark != "skip":
                self.run_block(block)
        # The package installs cgi.env (its docs-test: skip block); the scratch root gets the checkout's.
        self.scratch.path("/etc/kaelix/cgi.env").write_text(self.scratch.rewrite((DEPLOY / "cgi.env").read_text()))
        steps = [b for b in section_blocks("deploying.md", server_section) if b.mark != "skip"]
        # The stop step comes last; the explain runs of troubleshooting.md go while the server runs.
        for block in steps[:-1]:
            self.run_block(block)
        for block in section_blocks("troubleshooting.md", *RUN_SECTIONS["troubleshooting.md"]):
            output = self.run_block(block)
            self.assertIn("result: found", output)
        self.assertEqual(process_user(self.scratch.path(PROGRAM_STARTER[server_section])), "www-data",
                         "the process that starts the programs must not run as root")
        self.run_block(steps[-1])

    def test_lighttpd_steps_serve_the_session_to_a_signed_in_user(self):
        self.assertTrue(shutil.which("htpasswd"), "htpasswd (apache2-utils) is not installed")
        self.run_path("lighttpd")
        self.assertTrue(wait_until_gone(self.scratch.path("/run/kaelix/lighttpd.pid")),
                        "lighttpd still runs after its stop step")

    def test_nginx_steps_serve_the_session_to_a_signed_in_user(self):
        self.scratch.add_nginx()
        self.run_path("nginx with fcgiwrap")
        for pid_file in ("/run/nginx.pid", "/run/kaelix/fcgiwrap.pid"):
            self.assertTrue(wait_until_gone(self.scratch.path(pid_file)), f"{pid_file} is left after the stop step")


class DocsCommandsAccountedTest(unittest.TestCase):
    def test_every_command_block_is_run_or_says_why_not(self):
        for doc, sections in RUN_SECTIONS.items():
            for block in command_blocks(DOCS / doc):
                with self.subTest(doc=doc, section=block.section, commands=block.commands[:60]):
                    self.assertTrue(block.section in sections or (block.mark == "skip" and block.detail),
                                    "a command block that no test runs needs a docs-test: skip note with the reason")


if __name__ == "__main__":
    unittest.main()
