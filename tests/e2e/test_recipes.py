"""Each deploy recipe behind its real server: lighttpd (deploy/lighttpd-kaelix.conf), Apache 2.4 with
mod_cgid (deploy/apache2-kaelix.conf) and nginx with fcgiwrap (deploy/nginx-kaelix.conf).

Every server is started on a free loopback port with its own configuration and logs in a
temporary folder, serving a cgi-bin folder that holds the two programs' launchers (which read a
settings file of the folder and start the programs), a note and a third program. No URL may hand
out a launcher or program file, list the folder, show the note or run the third program, nor show
a page without the sign-in; the two programs' own URLs still run them, and only for a signed-in
user. Each server listens on the recipe's loopback address only.
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from harness import BIN_DIR, REPO
from kxserved import serving
from test_docs import listening_addresses

DEPLOY = REPO / "deploy"
NOTE = "PRIVATE-NOTE-IN-THE-CGI-FOLDER"
OTHER_RAN = "THE-OTHER-PROGRAM-RAN"
USER = "recipe"
PASSWORD = "recipe-password-1"

# URLs that reach for the folder, its files or a program file by another name. Sent as written
# (curl --path-as-is --globoff), so no client-side normalisation hides a trick.
TRICK_URLS = [
    "/cgi-bin/session-slots/",
    "/cgi-bin/session-slots/x?id=a",
    "/cgi-bin/node-metrics/x",
    "/cgi-bin/node-metrics/.",
    "/cgi-bin/node-metrics/..",
    "/cgi-bin/node-metrics/%2e%2e/private-note.txt",
    "/cgi-bin/session-slots/..%2fprivate-note.txt",
    "/cgi-bin/",
    "/cgi-bin",
    "/cgi-bin/.",
    "/cgi-bin/private-note.txt",
    "/cgi-bin/other-program",
    "/cgi-bin/other-program/x",
    "/cgi-bin//node-metrics/x",
    "/cgi-bin/./node-metrics/x",
    "/cgi-bin/../cgi-bin/node-metrics/x",
    "/x/../cgi-bin/node-metrics/x",
    "/cgi-bin/node-metrics%2fx",
    "/cgi-bin/node-metrics%2Fx",
    "/cgi-bin/%6eode-metrics/x",
    "/cgi-bin/node-metrics;x",
    "/cgi-bin/node-metrics.",
    "/cgi-bin/node-metrics~",
    "/cgi-bin/NODE-METRICS",
    "/cgi-bin/node-metrics%00",
    "/cgi-bin/node-metrics%20",
    "/cgi-bin/session-slots%3fid=a",
]
# What a stock server shows at its root (Debian's default page, nginx's welcome page): never
# without the sign-in.
PAGE = "PAGE-OF-THE-STOCK-SERVER"
PAGE_URLS = ["/", "/index.html"]


def fetch(url: str, *options: str):
    """(status, body bytes) of one GET sent exactly as written."""
    done = subprocess.run(["curl", "-s", "--path-as-is", "--globoff", "--max-time", "10", "-o", "-",
                           "-w", "\n%{http_code}", *options, url], capture_output=True)
    body, _, code = done.stdout.rpartition(b"\n")
    return int(code or b"0"), body


def wait_for_socket(path: Path, process: subprocess.Popen, seconds: float) -> None:
    deadline = time.monotonic() + seconds
    while not path.exists():
        if process.poll() is not None or time.monotonic() > deadline:
            raise AssertionError(f"{path} did not appear")
        time.sleep(0.05)


class RecipeTestCase:
    """Starts one server with its recipe once per class (its start()); mixed into a TestCase."""

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory(prefix="kx-recipe-")
        cls.dir = Path(cls.temp.name)
        cls.processes = []
        # Servers that drop root run the programs as nobody, who must reach them.
        cls.dir.chmod(0o755)
        cls.cgi_dir = cls.dir / "cgi-bin"
        programs = cls.dir / "programs"
        for folder in (cls.cgi_dir, programs):
            folder.mkdir(mode=0o755)
        for program in serving.PROGRAMS:
            shutil.copy(BIN_DIR / program, programs / program)
        settings = cls.dir / "cgi.env"
        serving.write_settings(settings, serving.served_settings({}))
        settings.chmod(0o644)
        serving.write_launchers(cls.cgi_dir, programs, settings)
        (cls.cgi_dir / "private-note.txt").write_text(NOTE + "\n")
        other = cls.cgi_dir / "other-program"
        other.write_text(f"#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n{OTHER_RAN}\\n'\n")
        other.chmod(0o755)
        cls.users = cls.dir / "htpasswd"
        serving.write_user_file(cls.users, USER, PASSWORD)
        cls.users.chmod(0o644)
        cls.page_dir = cls.dir / "page"
        cls.page_dir.mkdir(mode=0o755)
        (cls.page_dir / "index.html").write_text(f"<p>{PAGE}</p>\n")
        cls.port = serving.free_port()
        try:
            cls.start()
        except BaseException:
            cls.stop_all()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stop_all()

    @classmethod
    def stop_all(cls):
        for process in reversed(cls.processes):
            serving.stop_process(process, whole_group=True)
        cls.temp.cleanup()

    @classmethod
    def spawn(cls, argv: list) -> subprocess.Popen:
        with open(cls.dir / f"{Path(argv[0]).name}.stderr", "wb") as stderr:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                                       start_new_session=True)
        cls.processes.append(process)
        return process

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def test_the_server_listens_on_the_recipes_address_only(self):
        listening = set().union(*(listening_addresses(process.pid) for process in self.processes))
        self.assertEqual({f"127.0.0.1:{self.port}"}, listening)

    def test_no_page_without_the_sign_in(self):
        for path in PAGE_URLS:
            with self.subTest(path=path):
                status, body = fetch(self.url(path))
                self.assertNotEqual(status, 200)
                self.assertNotIn(PAGE.encode(), body)

    def test_the_two_programs_run_for_a_signed_in_user_only(self):
        login = ("-u", f"{USER}:{PASSWORD}")
        status, body = fetch(self.url("/cgi-bin/session-slots"), *login)
        self.assertEqual((status, body), (400, b'{"error":"bad id"}\n'))
        status, body = fetch(self.url("/cgi-bin/node-metrics?node=n1"), *login)
        self.assertEqual((status, body), (404, b'{"error":"node not found or access denied"}\n'))
        for path in ("/cgi-bin/session-slots", "/cgi-bin/node-metrics"):
            status, body = fetch(self.url(path))
            self.assertEqual(status, 401, path)
            self.assertNotIn(b'{"error"', body, path)

    def test_nothing_else_under_cgi_bin_is_served_or_run(self):
        for login in ((), ("-u", f"{USER}:{PASSWORD}")):
            for path in TRICK_URLS:
                with self.subTest(path=path, signed_in=bool(login)):
                    status, body = fetch(self.url(path), *login)
                    self.assertFalse(b"\x7fELF" in body, "a program file was served")
                    self.assertFalse(b"#!/bin/sh" in body, "a launcher was served")
                    self.assertFalse(NOTE.encode() in body, "the note was served")
                    self.assertFalse(OTHER_RAN.encode() in body, "the other program ran")
                    self.assertFalse(b"private-note" in body, "the folder was listed")
                    if not login:
                        # Without a sign-in no program may run at all.
                        self.assertFalse(b'{"error"' in body, f"a program ran: {body[:80]!r}")
                    self.assertNotEqual(status, 200)


class LighttpdRecipeTest(RecipeTestCase, unittest.TestCase):
    @classmethod
    def start(cls):
        conf = cls.dir / "lighttpd.conf"
        logs = cls.dir / "logs"
        logs.mkdir()
        serving.render_lighttpd_conf(conf, port=cls.port, cgi_dir=cls.cgi_dir, log_dir=logs, user_file=cls.users,
                                     page_dir=cls.page_dir)
        with open(cls.dir / "lighttpd.stderr", "wb") as stderr:
            cls.processes.append(serving.start_lighttpd(conf, cls.port, stdout=subprocess.DEVNULL, stderr=stderr))


# What a stock Debian Apache adds around the recipe's site, with the Listen lines of ports.conf
# turned off as the deploying steps do: its default document root with indexes, and
# serve-cgi-bin.conf's ScriptAlias for the whole cgi-bin folder (here the launchers' folder).
APACHE_MAIN = """
ServerRoot "{dir}"
ServerName 127.0.0.1
PidFile "{dir}/run/httpd.pid"
DefaultRuntimeDir "{dir}/run"
Mutex file:{dir}/run default
ScriptSock "{dir}/run/cgid.sock"
ErrorLog "{dir}/error.log"
LogLevel warn
{user}
{modules}
TypesConfig "{dir}/mime.types"
DocumentRoot "{page_dir}"
<Directory />
    AllowOverride None
    Require all denied
</Directory>
<Directory "{page_dir}">
    Options Indexes FollowSymLinks
    Require all granted
</Directory>
ScriptAlias /cgi-bin/ "{cgi_dir}/"
<Directory "{cgi_dir}">
    AllowOverride None
    Options +ExecCGI -MultiViews +SymLinksIfOwnerMatch
    Require all granted
</Directory>
Include "{dir}/kaelix.conf"
"""
APACHE_MODULES = ["mpm_event", "authz_core", "authz_host", "authz_user", "authn_core", "authn_file",
                  "auth_basic", "alias", "cgid", "env", "mime", "dir", "autoindex", "setenvif"]


class ApacheRecipeTest(RecipeTestCase, unittest.TestCase):
    @classmethod
    def start(cls):
        (cls.dir / "run").mkdir()
        (cls.dir / "mime.types").write_text("")
        recipe = (DEPLOY / "apache2-kaelix.conf").read_text()
        recipe = (recipe.replace("/usr/lib/kaelix-cgi", str(cls.cgi_dir)).replace("/etc/kaelix/htpasswd", str(cls.users))
                  .replace("127.0.0.1:8080", f"127.0.0.1:{cls.port}"))
        (cls.dir / "kaelix.conf").write_text(recipe)
        modules = "\n".join(f"LoadModule {name}_module /usr/lib/apache2/modules/mod_{name}.so"
                            for name in APACHE_MODULES)
        user = "User nobody\nGroup nogroup" if os.geteuid() == 0 else ""
        conf = cls.dir / "httpd.conf"
        conf.write_text(APACHE_MAIN.format(dir=cls.dir, port=cls.port, page_dir=cls.page_dir,
                                           cgi_dir=cls.cgi_dir, modules=modules, user=user))
        process = cls.spawn(["/usr/sbin/apache2", "-d", str(cls.dir), "-f", str(conf), "-DFOREGROUND"])
        serving.wait_for_port(cls.port, process, 10.0)


# `head` says how nginx runs: here one process, as root (master_process off).
NGINX_MAIN = """
{head}
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{}}
http {{
    access_log {dir}/access.log;
    client_body_temp_path {dir}/body;
    fastcgi_temp_path {dir}/fastcgi;
    proxy_temp_path {dir}/proxy;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
    include {dir}/kaelix.conf;
}}
"""


class NginxRecipeTest(RecipeTestCase, unittest.TestCase):
    @classmethod
    def start(cls):
        socket_path = cls.dir / "fcgiwrap.sock"
        fcgiwrap = cls.spawn(["/usr/sbin/fcgiwrap", "-s", f"unix:{socket_path}"])
        wait_for_socket(socket_path, fcgiwrap, 10.0)
        shutil.copy("/etc/nginx/fastcgi_params", cls.dir / "fastcgi_params")
        # nginx's own root under its prefix, as its welcome page is under Debian's.
        (cls.dir / "html").mkdir()
        shutil.copy(cls.page_dir / "index.html", cls.dir / "html" / "index.html")
        recipe = (DEPLOY / "nginx-kaelix.conf").read_text()
        recipe = (recipe.replace("127.0.0.1:8080", f"127.0.0.1:{cls.port}")
                  .replace("/run/kaelix-fcgiwrap/fcgiwrap.socket", str(socket_path))
                  .replace("/usr/lib/kaelix-cgi", str(cls.cgi_dir))
                  .replace("/etc/kaelix/htpasswd", str(cls.users)))
        (cls.dir / "kaelix.conf").write_text(recipe)
        conf = cls.dir / "nginx.conf"
        conf.write_text(NGINX_MAIN.format(dir=cls.dir, head="master_process off;"))
        process = cls.spawn(["/usr/sbin/nginx", "-p", str(cls.dir), "-c", str(conf), "-e", str(cls.dir / "error.log")])
        serving.wait_for_port(cls.port, process, 10.0)


if __name__ == "__main__":
    unittest.main()
