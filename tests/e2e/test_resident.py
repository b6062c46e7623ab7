"""The resident recipes behind their real servers, and the systemd units of the resident programs.

lighttpd starts the programs itself (deploy/lighttpd-kaelix-resident.conf, bin-path: the socket
on descriptor 0); nginx (deploy/nginx-kaelix-resident.conf) and Apache with mod_proxy_fcgi
(deploy/apache2-kaelix-resident.conf) talk to programs started with --fastcgi unix:PATH. Every
server runs as www-data, as the recipes say, and takes the settings from a cgi.env through
kaelix-cgi-params exactly as the recipe runs or includes it; the session store's folder name holds
a space and characters that each server's syntax gives a meaning to, so a setting that arrives
changed finds no session. Each server must stream a session (init, then slots, then every change),
relay node-metrics, refuse every request without its own sign-in whatever the headers say, keep
the sockets to www-data alone, and run the programs as www-data in the launchers' folder; besides,
every test of the CGI recipes (tests/e2e/test_recipes.py) holds for it.

The systemd units are checked by systemd-analyze verify, and each program is started as its
.service says, by systemd-socket-activate (LISTEN_FDS) on the .socket's path, and answers.
"""

import configparser
import json
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from harness import BIN_DIR, EventStream, FastCgiRequest, write_slots
from kxserved import serving, store as demo_store
from test_recipes import (APACHE_MAIN, APACHE_MODULES, DEPLOY, NGINX_MAIN, PASSWORD, USER, RecipeTestCase, fetch,
                          wait_for_socket)

SERVER_USER = "www-data"
# A folder name that nginx, Apache and lighttpd would each read otherwise outside double quotes.
STORE_NAME = "store a;b#c{d}'e"
SESSION = "demo-direct"
# Request headers that name the sign-in's variables; a server turns each into HTTP_*, if it passes
# it on at all.
SIGN_IN_HEADERS = ["X-Authenticated: 1", "X_AUTHENTICATED: 1", "X-User-Permissions: bot", "X-User-Id: root"]
STREAM_SECONDS = 10.0


def connect_as(user: str, path: Path) -> str:
    """What a process of `user` meets when it connects to the unix socket: "connected" or the error."""
    probe = ("import socket, sys\ns = socket.socket(socket.AF_UNIX)\n"
             "try:\n    s.connect(sys.argv[1])\n    print('connected')\n"
             "except OSError as error:\n    print(type(error).__name__)\n")
    account = pwd.getpwnam(user)
    # The system's Python: the one running the tests may sit in a folder other accounts cannot enter.
    done = subprocess.run(["/usr/bin/python3", "-c", probe, str(path)], capture_output=True, text=True, timeout=10,
                          user=account.pw_uid, group=account.pw_gid, extra_groups=[])
    return done.stdout.strip() or done.stderr


@unittest.skipUnless(os.geteuid() == 0, "the servers run the programs as www-data, which needs root")
class ResidentRecipeTestCase(RecipeTestCase):
    """One server of a resident recipe with the demo store and node, once per class; mixed into a
    TestCase. A server's start_server() starts it and says where the programs' sockets are."""

    sockets = []
    # The demo node; not among cls.processes, whose TCP sockets must all be the recipe's address.
    node = None

    @classmethod
    def start(cls):
        cls.node = subprocess.Popen([sys.executable, str(serving.DEMO_DIR / "node.py")], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, text=True, start_new_session=True)
        node_url = cls.node.stdout.readline().strip().split(" ", 1)[1]
        cls.store = demo_store.make_store(cls.dir / STORE_NAME, node_url)
        os.chmod(cls.dir / STORE_NAME, 0o755)
        settings = cls.dir / "cgi.env"
        serving.write_settings(settings, serving.served_settings(cls.store.env))
        cls.params_tool = cls.dir / "kaelix-cgi-params"
        serving.write_params_tool(cls.params_tool, settings)
        cls.socket_dir = cls.dir / "sockets"
        cls.socket_dir.mkdir(mode=0o750)
        shutil.chown(cls.socket_dir, SERVER_USER, SERVER_USER)
        cls.start_server()

    @classmethod
    def stop_all(cls):
        serving.stop_process(cls.node, whole_group=True)
        super().stop_all()

    @classmethod
    def recipe(cls, name: str) -> str:
        """A recipe of deploy/ with this run's port, folders and programs in place of the installed ones."""
        return ((DEPLOY / name).read_text().replace("127.0.0.1:8080", f"127.0.0.1:{cls.port}")
                .replace("/run/kaelix-fastcgi/", f"{cls.socket_dir}/")
                .replace("/etc/kaelix/htpasswd", str(cls.users))
                .replace("/usr/lib/kaelix-cgi", str(cls.cgi_dir))
                .replace("/usr/libexec/kaelix-cgi", str(cls.dir / "programs")))

    def login(self) -> tuple:
        return ("-u", f"{USER}:{PASSWORD}")

    def test_a_stream_sends_init_the_slots_and_each_change(self):
        session = next(s for s in self.store.sessions if s.id == SESSION)
        with EventStream(self.url(f"/cgi-bin/session-slots?id={SESSION}"), *self.login()) as stream:
            self.assertEqual("init", stream.next_event(STREAM_SECONDS).name)
            first = stream.wait_for(lambda e: e.name == "slots", STREAM_SECONDS)
            self.assertEqual(session.slots_path.read_text().replace("\n", " ").strip(), first.data.strip())
            write_slots(session.slots_path, '{"slots": [{"slot": "planner", "state": "changed-by-the-test"}]}\n')
            changed = stream.wait_for(lambda e: e.name == "slots" and "changed-by-the-test" in e.data, STREAM_SECONDS)
            self.assertIn("changed-by-the-test", changed.data)
            self.assertEqual("text/event-stream", stream.content_type().split(";")[0])

    def test_node_metrics_relays_the_node_found_through_the_settings(self):
        # gpu-demo-1 is named by the node files (BOT_NODE_FILES), gpu-mesh-2 by the mesh hub
        # (BOT_MESH_HUB); a Proxy: header must not become curl's proxy.
        for node in ("gpu-demo-1", "gpu-mesh-2"):
            with self.subTest(node=node):
                status, body = fetch(self.url(f"/cgi-bin/node-metrics?node={node}"), *self.login(),
                                     "-H", "Proxy: http://127.0.0.1:1")
                self.assertEqual(200, status, body)
                self.assertEqual(node, json.loads(body)["node"])
        status, body = fetch(self.url("/cgi-bin/node-metrics?node=gpu-offline"), *self.login())
        self.assertEqual(502, status, body)

    def test_no_request_reaches_a_program_without_the_servers_sign_in(self):
        headers = [option for header in SIGN_IN_HEADERS for option in ("-H", header)]
        wrong_password = ("-u", f"{USER}:not-the-password")
        for path in (f"/cgi-bin/session-slots?id={SESSION}", "/cgi-bin/node-metrics?node=gpu-demo-1"):
            for login in ((), wrong_password):
                with self.subTest(path=path, login=bool(login)):
                    status, body = fetch(self.url(path), *login, *headers)
                    self.assertEqual(401, status, body)
                    self.assertNotIn(b"event:", body)
                    self.assertNotIn(b'{"', body)

    def test_only_the_web_servers_user_reaches_the_sockets(self):
        self.assertTrue(self.sockets)
        for path in self.sockets:
            with self.subTest(socket=path.name):
                status = path.lstat()
                self.assertTrue(stat.S_ISSOCK(status.st_mode))
                self.assertEqual(SERVER_USER, pwd.getpwuid(status.st_uid).pw_name)
                # Connecting takes write permission on the socket: none for other accounts.
                self.assertEqual(0, status.st_mode & 0o002, f"mode {status.st_mode & 0o777:o}")
                self.assertEqual("connected", connect_as(SERVER_USER, path))
                self.assertEqual("PermissionError", connect_as("nobody", path))

    def test_the_programs_run_as_www_data_in_the_launchers_folder(self):
        found = self.program_processes()
        self.assertEqual(sorted(serving.PROGRAMS), sorted(name for _, name in found))
        for pid, name in found:
            with self.subTest(program=name):
                self.assertEqual(Path(os.readlink(f"/proc/{pid}/cwd")), self.cgi_dir)
                status = Path(f"/proc/{pid}/status").read_text()
                uids = next(line for line in status.splitlines() if line.startswith("Uid:")).split()[1:]
                self.assertEqual({str(pwd.getpwnam(SERVER_USER).pw_uid)}, set(uids))


class LighttpdResidentTest(ResidentRecipeTestCase, unittest.TestCase):
    @classmethod
    def start_server(cls):
        logs = cls.dir / "logs"
        logs.mkdir()
        # lighttpd opens its logs once it runs as www-data.
        shutil.chown(logs, SERVER_USER, SERVER_USER)
        conf = cls.dir / "lighttpd.conf"
        serving.render_resident_conf(conf, port=cls.port, work_dir=cls.cgi_dir, program_dir=cls.dir / "programs",
                                     socket_dir=cls.socket_dir, log_dir=logs, user_file=cls.users,
                                     settings=cls.params_tool, page_dir=cls.page_dir,
                                     pid_file=cls.dir / "lighttpd.pid")
        with open(cls.dir / "lighttpd.stderr", "wb") as stderr:
            cls.processes.append(serving.start_lighttpd(conf, cls.port, stdout=subprocess.DEVNULL, stderr=stderr))
        # lighttpd names each program's socket after the recipe's path, with the number of the process.
        cls.sockets = [cls.socket_dir / f"{program}.sock-0" for program in serving.PROGRAMS]
        for path in cls.sockets:
            wait_for_socket(path, cls.processes[-1], 10.0)

    @classmethod
    def program_processes(cls) -> list:
        lighttpd = cls.processes[0].pid
        return [(pid, name) for pid, name, fields in serving.live_processes()
                if int(fields[1]) == lighttpd and name in serving.PROGRAMS]

    def test_a_settings_file_it_refuses_keeps_lighttpd_from_starting(self):
        refused = self.dir / "refused.env"
        refused.write_text("PATH=/usr/bin\nX_AUTHENTICATED=1\n")
        tool = self.dir / "kaelix-cgi-params-refused"
        serving.write_params_tool(tool, refused)
        conf = self.dir / "refused.conf"
        serving.render_resident_conf(conf, port=serving.free_port(), work_dir=self.cgi_dir,
                                     program_dir=self.dir / "programs", socket_dir=self.socket_dir,
                                     log_dir=self.dir / "logs", user_file=self.users, settings=tool)
        done = subprocess.run(["lighttpd", "-tt", "-f", str(conf)], capture_output=True, text=True, timeout=30)
        self.assertNotEqual(0, done.returncode)
        self.assertIn("X_AUTHENTICATED is set by the request or the server's sign-in", done.stderr)


class ProgramSocketsTestCase(ResidentRecipeTestCase):
    """A server in front of programs that make their own sockets (nginx, Apache)."""

    @classmethod
    def start_programs(cls) -> None:
        """Both programs as www-data in the launchers' folder, each on its socket (--fastcgi), as
        the systemd units or start-stop-daemon start them."""
        account = pwd.getpwnam(SERVER_USER)
        cls.programs_started = []
        for program in serving.PROGRAMS:
            path = cls.socket_dir / f"{program}.sock"
            with open(cls.dir / f"{program}.stderr", "wb") as stderr:
                process = subprocess.Popen([str(cls.dir / "programs" / program), "--fastcgi", f"unix:{path}"],
                                           cwd=cls.cgi_dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=stderr, start_new_session=True, user=account.pw_uid,
                                           group=account.pw_gid, extra_groups=[])
            cls.processes.append(process)
            wait_for_socket(path, process, 10.0)
            cls.programs_started.append((process, program))
        cls.sockets = [cls.socket_dir / f"{program}.sock" for program in serving.PROGRAMS]

    @classmethod
    def program_processes(cls) -> list:
        """(pid, name) of the programs serving this server, still running."""
        return [(process.pid, name) for process, name in cls.programs_started if process.poll() is None]

    def test_the_programs_make_their_sockets_with_mode_0660(self):
        for path in self.sockets:
            with self.subTest(socket=path.name):
                self.assertEqual(0o660, path.lstat().st_mode & 0o777)


class NginxResidentTest(ProgramSocketsTestCase, unittest.TestCase):
    @classmethod
    def start_server(cls):
        cls.start_programs()
        shutil.copy("/etc/nginx/fastcgi_params", cls.dir / "fastcgi_params")
        (cls.dir / "html").mkdir()
        shutil.copy(cls.page_dir / "index.html", cls.dir / "html" / "index.html")
        params = cls.dir / "cgi-params.nginx"
        subprocess.run([str(cls.params_tool), "nginx", str(params)], check=True)
        (cls.dir / "kaelix.conf").write_text(cls.recipe("nginx-kaelix-resident.conf")
                                             .replace("/etc/kaelix/cgi-params.nginx", str(params)))
        conf = cls.dir / "nginx.conf"
        # A master as root and a worker as www-data, as Debian's nginx.conf runs them: the worker connects.
        conf.write_text(NGINX_MAIN.format(dir=cls.dir, head=f"user {SERVER_USER} {SERVER_USER};"))
        process = cls.spawn(["/usr/sbin/nginx", "-p", str(cls.dir), "-c", str(conf), "-e", str(cls.dir / "error.log")])
        serving.wait_for_port(cls.port, process, 10.0)


class ApacheResidentTest(ProgramSocketsTestCase, unittest.TestCase):
    @classmethod
    def start_server(cls):
        cls.start_programs()
        (cls.dir / "run").mkdir()
        (cls.dir / "mime.types").write_text("")
        params = cls.dir / "cgi-params.apache"
        subprocess.run([str(cls.params_tool), "apache", str(params)], check=True)
        (cls.dir / "kaelix.conf").write_text(cls.recipe("apache2-kaelix-resident.conf")
                                             .replace("/etc/kaelix/cgi-params.apache", str(params)))
        modules = "\n".join(f"LoadModule {name}_module /usr/lib/apache2/modules/mod_{name}.so"
                            for name in APACHE_MODULES + ["proxy", "proxy_fcgi"])
        conf = cls.dir / "httpd.conf"
        conf.write_text(APACHE_MAIN.format(dir=cls.dir, port=cls.port, page_dir=cls.page_dir, cgi_dir=cls.cgi_dir,
                                           modules=modules, user=f"User {SERVER_USER}\nGroup {SERVER_USER}"))
        process = cls.spawn(["/usr/sbin/apache2", "-d", str(cls.dir), "-f", str(conf), "-DFOREGROUND"])
        serving.wait_for_port(cls.port, process, 10.0)


def unit(name: str) -> configparser.ConfigParser:
    """A systemd unit of deploy/ read as sections of settings."""
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    parser.read_string((DEPLOY / name).read_text())
    return parser


@unittest.skipUnless(os.geteuid() == 0, "the programs run as www-data, which needs root")
class SystemdUnitsTest(unittest.TestCase):
    def setUp(self):
        temp = tempfile.TemporaryDirectory(prefix="kx-resident-units-")
        self.addCleanup(temp.cleanup)
        self.temp = Path(temp.name)
        self.temp.chmod(0o755)

    def test_every_unit_verifies_with_its_programs_in_place(self):
        # systemd-analyze checks that each ExecStart exists: the built programs stand in for the
        # package's, every other line as written. A line it cannot read is only a warning, on
        # standard error.
        units = sorted(p.name for p in DEPLOY.iterdir() if p.suffix in (".service", ".socket"))
        for name in units:
            text = (DEPLOY / name).read_text().replace("/usr/libexec/kaelix-cgi/", f"{BIN_DIR.resolve()}/")
            (self.temp / name).write_text(text)
        done = subprocess.run(["systemd-analyze", "verify", *(str(self.temp / name) for name in units)],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual((0, "", ""), (done.returncode, done.stdout, done.stderr))
        for program in serving.PROGRAMS:
            with self.subTest(program=program):
                sock = unit(f"kaelix-{program}.socket")["Socket"]
                self.assertEqual(("www-data", "www-data", "0660"),
                                 (sock["SocketUser"], sock["SocketGroup"], sock["SocketMode"]))
                service = unit(f"kaelix-{program}.service")["Service"]
                self.assertEqual(("www-data", "www-data"), (service["User"], service["Group"]))

    def activate(self, program: str) -> tuple:
        """The program as its .service starts it, on its .socket's path under this test's folder:
        systemd-socket-activate listens there and, at the first connection, becomes the program
        with the socket as descriptor 3 (LISTEN_FDS). The socket's path and the activator."""
        service = unit(f"kaelix-{program}.service")["Service"]
        path = self.temp / Path(unit(f"kaelix-{program}.socket")["Socket"]["ListenStream"]).name
        work_dir = self.temp / Path(service["WorkingDirectory"]).name
        work_dir.mkdir(exist_ok=True)
        command = service["ExecStart"].replace("/usr/libexec/kaelix-cgi/", f"{BIN_DIR.resolve()}/").split()
        self.assertEqual([str(BIN_DIR.resolve() / program)], command, "ExecStart takes no options")
        activator = subprocess.Popen(
            ["systemd-socket-activate", "-l", str(path), "setpriv", f"--reuid={service['User']}",
             f"--regid={service['Group']}", "--clear-groups", "env", "-C", str(work_dir), *command],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(serving.stop_process, activator, True)
        wait_for_socket(path, activator, 10.0)
        return path, activator

    def test_socket_activation_serves_a_stream_and_a_metrics_request(self):
        store = demo_store.make_store(self.temp / "store", "http://127.0.0.1:1")
        os.chmod(self.temp / "store", 0o755)
        request = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET", "SERVER_PROTOCOL": "HTTP/1.1",
                   "X_AUTHENTICATED": "1", "X_USER_PERMISSIONS": "bot", **serving.served_settings(store.env)}
        path, activator = self.activate("session-slots")
        with FastCgiRequest(path, {**request, "QUERY_STRING": f"id={SESSION}"}) as stream:
            output = stream.read_until(lambda out: b"event: slots" in out, STREAM_SECONDS)
            self.assertIn(b"Content-Type: text/event-stream", output)
            self.assertLess(output.index(b"event: init"), output.index(b"event: slots"))
            environ = Path(f"/proc/{activator.pid}/environ").read_bytes().split(b"\0")
            self.assertIn(b"LISTEN_FDS=1", environ)
            self.assertEqual("session-slots", Path(f"/proc/{activator.pid}/comm").read_text().strip())
            # SIGTERM, as systemd stops the service: the open stream is ended and the program exits 0
            # within a second.
            started = time.monotonic()
            activator.send_signal(signal.SIGTERM)
            stream.read_until(lambda out: False, 1.0)
            self.assertEqual(0, activator.wait(timeout=1.0))
            self.assertLess(time.monotonic() - started, 1.0)
        path, _ = self.activate("node-metrics")
        with FastCgiRequest(path, {**request, "QUERY_STRING": "node=gpu-offline"}) as answer:
            output = answer.read_until(lambda out: False, STREAM_SECONDS)
            self.assertTrue(output.startswith(b"Status: 502"), output)


if __name__ == "__main__":
    unittest.main()
