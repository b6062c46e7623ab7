"""The launchers that the web servers run (tools/kaelix-cgi-launcher.in) and kaelix-explain
(tools/kaelix-explain.in), written from their templates as `cmake --install` writes them, around
the real programs.

A launcher must give the program exactly the settings file's lines on top of the request's
variables, refuse a file that names a request's or the sign-in's variable, and answer 500 when the
file cannot be used. kaelix-explain must run explain through the launcher as www-data, in the
launchers' folder, with nothing of the caller's environment.
"""

import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import BIN_DIR, REPO
from kxserved import serving

EXPLAIN_TEMPLATE = REPO / "tools" / "kaelix-explain.in"
REQUEST = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "GET"}
SETTINGS_UNUSABLE = b'Status: 500\r\nContent-Type: application/json\r\n\r\n{"error":"settings unusable"}\n'

# Lines of a settings file that the launchers and kaelix-cgi-params refuse alike (the one reader
# of tools/kaelix-settings-reader.sh), as the second line, with the reason said.
REFUSED_LINES = [
    ("X_AUTHENTICATED=1", "X_AUTHENTICATED is set by the request or the server's sign-in"),
    ("X_USER_PERMISSIONS=admin", "X_USER_PERMISSIONS is set by"),
    ("X_USER_ID=alice", "X_USER_ID is set by"),
    ("BOT_PASSWORD=secret", "BOT_PASSWORD is set by"),
    ("QUERY_STRING=id=other", "QUERY_STRING is set by"),
    ("HTTP_AUTHORIZATION=Bearer x", "HTTP_AUTHORIZATION is set by"),
    ("HTTP_PROXY=http://elsewhere", "HTTP_PROXY is set by"),
    ("SCRIPT_FILENAME=/bin/sh", "SCRIPT_FILENAME is set by"),
    ("GATEWAY_INTERFACE=", "GATEWAY_INTERFACE is set by"),
    ("REMOTE_USER=alice", "REMOTE_USER is set by"),
    ("JUST TEXT", "line 2 is not NAME=value"),
    ("BAD-NAME=1", "line 2: the name is not a variable name"),
    ("1ST=1", "line 2: the name is not a variable name"),
    ("=1", "line 2: the name is not a variable name"),
]


class LauncherFixture(unittest.TestCase):
    """A temporary folder that www-data may enter: the programs, their launchers, a settings file."""

    def setUp(self):
        temp = tempfile.TemporaryDirectory(prefix="kx-tools-")
        self.addCleanup(temp.cleanup)
        self.dir = Path(temp.name)
        self.dir.chmod(0o755)
        self.programs = self.dir / "programs"
        self.launchers = self.dir / "launchers"
        for folder in (self.programs, self.launchers):
            folder.mkdir(mode=0o755)
        for program in serving.PROGRAMS:
            shutil.copy(BIN_DIR / program, self.programs / program)
        self.settings = self.dir / "cgi.env"
        serving.write_launchers(self.launchers, self.programs, self.settings)

    def write_settings(self, text: str) -> None:
        self.settings.write_text(text)
        self.settings.chmod(0o644)

    def launch_with_env_program(self, request: dict) -> subprocess.CompletedProcess:
        """The launcher of session-slots with `env` in the program's place: prints what the program gets."""
        serving.write_launchers(self.launchers, Path("/usr/bin"), self.settings)
        (self.launchers / "session-slots").write_text(
            (self.launchers / "session-slots").read_text().replace("/usr/bin/session-slots", "/usr/bin/env"))
        return subprocess.run([str(self.launchers / "session-slots")], env=request, capture_output=True,
                              cwd=self.launchers)

    def make_session(self, store: Path, session_id: str) -> None:
        (store / session_id).mkdir(parents=True)
        (store / session_id / "meta.json").write_text("{}")


class LauncherTest(LauncherFixture):
    def test_the_program_gets_the_request_and_every_setting_as_written(self):
        self.write_settings("# a comment\n\nPATH=/usr/bin:/bin\nKAELIX_SESSIONS_DIR=/srv/a b/$HOME;`x`\n"
                            "BOT_NODE_FILES=a=b\nKX_BOT_CACHE_DIR=last line without its end")
        done = self.launch_with_env_program({**REQUEST, "QUERY_STRING": "id=x", "HTTP_HOST": "h"})
        self.assertEqual(0, done.returncode, done.stderr)
        env = dict(line.split("=", 1) for line in done.stdout.decode().splitlines())
        self.assertEqual({**REQUEST, "QUERY_STRING": "id=x", "HTTP_HOST": "h", "PATH": "/usr/bin:/bin",
                          "KAELIX_SESSIONS_DIR": "/srv/a b/$HOME;`x`", "BOT_NODE_FILES": "a=b",
                          "KX_BOT_CACHE_DIR": "last line without its end"},
                         {name: value for name, value in env.items() if name != "PWD"})

    def test_a_file_that_names_a_request_or_sign_in_variable_or_is_malformed_is_refused(self):
        for line, reason in REFUSED_LINES:
            with self.subTest(line=line):
                self.write_settings(f"PATH=/usr/bin\n{line}\n")
                done = self.launch_with_env_program(REQUEST)
                self.assertEqual((0, SETTINGS_UNUSABLE), (done.returncode, done.stdout))
                self.assertIn(reason, done.stderr.decode())

    def test_a_missing_file_answers_500_to_a_request_and_3_to_a_shell(self):
        for env, status, output in ((REQUEST, 0, SETTINGS_UNUSABLE), ({}, 3, b"")):
            with self.subTest(request=bool(env)):
                done = self.launch_with_env_program(env)
                self.assertEqual((status, output), (done.returncode, done.stdout))
                self.assertIn(f"{self.settings}: cannot be read", done.stderr.decode())

    def test_a_request_reaches_the_program_with_the_settings(self):
        store = self.dir / "store"
        self.make_session(store, "hello")
        self.write_settings(f"KAELIX_SESSIONS_DIR={store}\nKXQ_QS_IS_RAW=1\n")
        done = subprocess.run([str(self.launchers / "node-metrics")], capture_output=True, cwd=self.launchers,
                              env={**REQUEST, "QUERY_STRING": "node=nowhere"})
        self.assertTrue(done.stdout.startswith(b"Status: 404"), done.stdout)


# What each form of kaelix-cgi-params writes for one setting, read back as (name, value).
PARAM_LINES = {
    "lighttpd": re.compile(r'^    "(\w+)" => "([^"]*)",$'),
    "nginx": re.compile(r'^fastcgi_param (\w+) "([^"]*)";$'),
    "apache": re.compile(r'^SetEnv (\w+) "([^"]*)"$'),
}
# Values that a setting may hold as written: spaces and every character the servers' own syntax
# gives a meaning to outside double quotes.
PARAM_VALUES = {"PATH": "/usr/bin:/bin", "KAELIX_SESSIONS_DIR": "/srv/a b;c#d{e}f'g`h`=i", "KXQ_QS_IS_RAW": "1",
                "KX_BOT_CACHE_DIR": ""}


class ParamsToolTest(LauncherFixture):
    """kaelix-cgi-params: the settings file as FastCGI parameters in each server's words."""

    def setUp(self):
        super().setUp()
        self.tool = self.dir / "kaelix-cgi-params"
        serving.write_params_tool(self.tool, self.settings)

    def params(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run([str(self.tool), *args], capture_output=True, text=True, env={"PATH": "/usr/bin:/bin"})

    def test_each_form_carries_every_setting_as_written(self):
        self.write_settings("# a comment\n\n" + "".join(f"{n}={v}\n" for n, v in PARAM_VALUES.items()))
        for form, line in PARAM_LINES.items():
            with self.subTest(form=form):
                done = self.params(form)
                self.assertEqual(0, done.returncode, done.stderr)
                lines = done.stdout.splitlines()
                self.assertTrue(lines[0].startswith(f"# The settings of {self.settings}"), lines[0])
                if form == "lighttpd":
                    self.assertEqual(("setenv.add-environment += (", ")"), (lines[1], lines[-1]))
                    lines = lines[2:-1]
                else:
                    lines = lines[1:]
                self.assertEqual(list(PARAM_VALUES.items()), [line.fullmatch(text).groups() for text in lines])

    def test_a_name_given_twice_counts_with_its_last_value_as_for_the_launchers(self):
        self.write_settings("PATH=/first\nKXQ_QS_IS_RAW=1\nPATH=/last\n")
        launched = self.launch_with_env_program(REQUEST)
        self.assertIn(b"PATH=/last\n", launched.stdout)
        done = self.params("nginx")
        self.assertEqual(["fastcgi_param KXQ_QS_IS_RAW \"1\";", 'fastcgi_param PATH "/last";'],
                         done.stdout.splitlines()[1:])

    def test_a_refused_file_or_value_writes_nothing_and_keeps_the_old_file(self):
        values = [(f'KX_X=a{c}b', "the value of KX_X holds") for c in ('"', "\\", "$", "\t", "\r")]
        output = self.dir / "params.conf"
        for line, reason in REFUSED_LINES + values:
            with self.subTest(line=line):
                output.write_text("kept\n")
                self.write_settings(f"PATH=/usr/bin\n{line}\n")
                for form in PARAM_LINES:
                    done = self.params(form, str(output))
                    self.assertEqual((3, ""), (done.returncode, done.stdout), done.stderr)
                    self.assertIn(reason, done.stderr)
                    self.assertEqual("kept\n", output.read_text())
                    self.assertEqual([output.name], [p.name for p in self.dir.glob("params.conf*")])

    def test_the_file_is_replaced_whole_and_readable_by_the_server(self):
        self.write_settings("PATH=/usr/bin\n")
        output = self.dir / "params.conf"
        output.write_text("old\n")
        done = self.params("nginx", str(output))
        self.assertEqual((0, ""), (done.returncode, done.stdout), done.stderr)
        self.assertEqual(self.params("nginx").stdout, output.read_text())
        self.assertEqual(0o644, output.stat().st_mode & 0o777)

    def test_a_wrong_call_or_a_missing_file(self):
        for args, status, text in (([], 2, "usage"), (["caddy"], 2, "usage"), (["nginx", "a", "b"], 2, "usage")):
            with self.subTest(args=args):
                done = self.params(*args)
                self.assertEqual(status, done.returncode)
                self.assertIn(text, done.stderr)
        done = self.params("nginx")
        self.assertEqual((3, ""), (done.returncode, done.stdout))
        self.assertIn(f"{self.settings}: cannot be read", done.stderr)


@unittest.skipUnless(os.geteuid() == 0, "kaelix-explain switches to www-data, which needs root")
class ExplainCommandTest(LauncherFixture):
    def setUp(self):
        super().setUp()
        self.explain = self.dir / "kaelix-explain"
        self.explain.write_text(EXPLAIN_TEMPLATE.read_text().replace("@KX_LAUNCHER_DIR@", str(self.launchers))
                                .replace("@KX_VERSION@", "9.9.9"))
        self.explain.chmod(0o755)

    def run_explain(self, *args: str, env: dict = None) -> subprocess.CompletedProcess:
        return subprocess.run([str(self.explain), *args], capture_output=True, text=True,
                              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", **(env or {})})

    def test_help_version_and_wrong_arguments(self):
        cases = [
            (["--help"], 0, "stdout", "kaelix-explain session ID [--json]"),
            (["-h"], 0, "stdout", "kaelix-explain node NODE [--id ID] [--json]"),
            (["--version"], 0, "stdout", "kaelix-explain 9.9.9"),
            ([], 2, "stderr", "say what to explain: session or node"),
            (["sessions", "x"], 2, "stderr", "unknown subject 'sessions'"),
            (["session"], 2, "stderr", "session needs an id"),
            (["node"], 2, "stderr", "node needs a node"),
            (["session", "x", "--id", "y"], 2, "stderr", "--id goes with node only"),
            (["node", "n", "--id"], 2, "stderr", "--id needs an id"),
            (["node", "n", "--id", "a", "--id", "b"], 2, "stderr", "--id given twice"),
            (["session", "x", "--json", "--json"], 2, "stderr", "--json given twice"),
            (["session", "x", "extra"], 2, "stderr", "unexpected argument 'extra'"),
        ]
        for args, status, stream, text in cases:
            with self.subTest(args=args):
                done = self.run_explain(*args)
                self.assertEqual(status, done.returncode, done.stderr)
                self.assertIn(text, getattr(done, stream))
                if status == 2:
                    self.assertIn("usage: kaelix-explain session ID", done.stderr)

    def test_explain_runs_as_www_data_in_the_launchers_folder_with_the_settings_only(self):
        readable = self.dir / "readable"
        self.make_session(readable, "open")
        root_only = self.dir / "root-only"
        self.make_session(root_only, "private")
        root_only.chmod(0o700)
        self.make_session(self.launchers / "relative", "beside")
        self.write_settings(f"KAELIX_SESSIONS_DIRS={readable};{root_only};relative\nPATH=/usr/bin:/bin\n")
        elsewhere = self.dir / "elsewhere"
        self.make_session(elsewhere, "callers")
        cases = [
            ("open", 0, "result: found"),
            # Root could read it; www-data cannot.
            ("private", 1, "result: not found"),
            # Relative to the launchers' folder, where the web servers run the programs.
            ("beside", 0, "slots_path: relative/beside/slots.json"),
            # The caller's own KAELIX_SESSIONS_DIRS never reaches the program.
            ("callers", 1, "result: not found"),
        ]
        for session_id, status, text in cases:
            with self.subTest(session=session_id):
                done = self.run_explain("session", session_id, env={"KAELIX_SESSIONS_DIRS": str(elsewhere)})
                self.assertEqual(status, done.returncode, done.stdout + done.stderr)
                self.assertIn(text, done.stdout)

    def test_node_explain_takes_its_options(self):
        self.write_settings(f"BOT_NODE_FILES={self.dir / 'nodes'}\nPATH=/usr/bin:/bin\n")
        (self.dir / "nodes").mkdir()
        (self.dir / "nodes" / "gpu.json").write_text('[{"id": "gpu1", "url": "http://127.0.0.1:9"}]')
        done = self.run_explain("node", "gpu1", "--json", "--id", "s1")
        self.assertEqual(0, done.returncode, done.stderr)
        self.assertIn('"base_url"', done.stdout)

    def test_an_account_other_than_root_or_www_data_is_told_so(self):
        nobody = pwd.getpwnam("nobody")
        done = subprocess.run([str(self.explain), "session", "x"], capture_output=True, text=True,
                              user=nobody.pw_uid, group=nobody.pw_gid, env={"PATH": "/usr/bin:/bin"})
        self.assertEqual(3, done.returncode)
        self.assertIn("run it as root or as www-data", done.stderr)


if __name__ == "__main__":
    unittest.main()
