"""`cmake --install` and the Debian package put exactly the two programs into their folder, their
launchers into the folder the recipes serve, kaelix-explain and kaelix-cgi-params on PATH, and the
docs (their tree kept), the recipes, the copyright file and the Debian changelog beside them; the
installed programs answer as CGI programs; lintian finds no error in the package; and the package
installs on this machine with apt, with the command of docs/deploying.md, where one change of
/etc/kaelix/cgi.env reaches both a session served by lighttpd from the installed recipe and the
troubleshooting commands of the docs as written, and it leaves nothing behind when removed (but
its conffile) and purged."""

import functools
import os
import re
import shutil
import sys
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("KX_BUILD_DIR", SOURCE_DIR / "build"))
# `make package` builds here: its own configuration, with yyjson linked in.
PACKAGE_DIR = Path(os.environ.get("KX_PACKAGE_DIR", BUILD_DIR / "package"))
PROGRAMS = ["node-metrics", "session-slots"]
LAUNCHER_DIR = "usr/lib/kaelix-cgi"
PROGRAM_DIR = "usr/libexec/kaelix-cgi"
EXPLAIN = "usr/bin/kaelix-explain"
PARAMS = "usr/bin/kaelix-cgi-params"
DOC_DIR = "usr/share/doc/kaelix-cgi"
# A few of what the package must hold beside the programs: the docs where the front page's links
# lead, the recipes, and what Debian asks of every package.
DOC_FILES = ["README.md", "docs/deploying.md", "docs/troubleshooting.md", "docs/configuration.md",
             "examples/lighttpd-kaelix.conf", "examples/nginx-kaelix.conf", "examples/apache2-kaelix.conf",
             "examples/lighttpd-kaelix-resident.conf", "examples/nginx-kaelix-resident.conf",
             "examples/apache2-kaelix-resident.conf", "examples/kaelix-session-slots.socket",
             "examples/kaelix-node-metrics.service",
             "copyright", "changelog.Debian.gz"]
CONFFILE = "/etc/kaelix/cgi.env"
sys.path.insert(0, str(SOURCE_DIR / "python"))
from kxserved import serving  # noqa: E402

# The installed program run as a web server would run it, with an environment of its own only.
CGI_CASES = [
    ("session-slots", {"QUERY_STRING": "id=x"}, b"Status: 401", b'{"error":"unauthorized"}\n'),
    ("node-metrics", {"QUERY_STRING": "node=nowhere"}, b"Status: 404", b'{"error":"node not found or access denied"}\n'),
]


def run(*argv: str) -> str:
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def dependency_names(depends: str) -> list[str]:
    """Every package a Depends field names, alternatives included, without versions."""
    return [choice.split()[0] for clause in depends.split(",") for choice in clause.split("|")]


def archive_has(package: str) -> bool:
    """True when an archive of the system's apt sources offers the package: a local install
    (/var/lib/dpkg/status, such as a library fetched from a newer release) does not count."""
    policy = run("apt-cache", "policy", package)
    return any("://" in line for line in policy.splitlines())


@functools.cache
def built_package() -> Path:
    """The package that `make package` builds into PACKAGE_DIR, built once for every test here."""
    for old in PACKAGE_DIR.glob("*.deb"):
        old.unlink()
    run("make", "-C", str(SOURCE_DIR), "package", f"PACKAGE_DIR={PACKAGE_DIR}")
    [package] = PACKAGE_DIR.glob("*.deb")
    return package


class PackagingTest(unittest.TestCase):
    def setUp(self):
        temp = tempfile.TemporaryDirectory(prefix="kx-packaging-")
        self.addCleanup(temp.cleanup)
        self.temp = Path(temp.name)

    def test_install_puts_working_programs_into_the_chosen_directory(self):
        # Under DESTDIR, as a packager installs: the settings file goes to <DESTDIR>/etc/kaelix.
        destdir = self.temp / "stage"
        subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", "/opt/kx"], check=True, capture_output=True,
                       env={**os.environ, "DESTDIR": str(destdir)})
        prefix = destdir / "opt" / "kx"
        self.assertEqual(["etc", "opt"], sorted(p.name for p in destdir.iterdir()))
        self.assertTrue((destdir / "etc/kaelix/cgi.env").is_file())
        programs = prefix / "libexec" / "kaelix-cgi"
        launchers = prefix / "lib" / "kaelix-cgi"
        self.assertEqual(PROGRAMS, sorted(p.name for p in programs.iterdir()))
        self.assertEqual(PROGRAMS, sorted(p.name for p in launchers.iterdir()))
        for program in PROGRAMS:
            text = (launchers / program).read_text()
            self.assertIn("settings='/etc/kaelix/cgi.env'", text)
            self.assertIn(f"program='/opt/kx/libexec/kaelix-cgi/{program}'", text)
        self.assertIn("launchers='/opt/kx/lib/kaelix-cgi'", (prefix / "bin" / "kaelix-explain").read_text())
        self.assertIn("settings='/etc/kaelix/cgi.env'", (prefix / "bin" / "kaelix-cgi-params").read_text())
        for doc in DOC_FILES:
            self.assertTrue((prefix / "share/doc/kaelix-cgi" / doc).is_file(), doc)
        for program, env, status, body in CGI_CASES:
            with self.subTest(program):
                answer = subprocess.run([str(programs / program)], env={"PATH": "/usr/bin:/bin", **env},
                                        capture_output=True, cwd=self.temp)
                self.assertEqual(0, answer.returncode)
                self.assertTrue(answer.stdout.startswith(status))
                self.assertTrue(answer.stdout.endswith(b"\r\n\r\n" + body))

    def test_debian_package_holds_the_two_programs_and_their_dependencies(self):
        package = built_package()
        self.assertEqual("kaelix-cgi", run("dpkg-deb", "--field", str(package), "Package").strip())
        depends = dependency_names(run("dpkg-deb", "--field", str(package), "Depends"))
        self.assertIn("curl", depends)
        self.assertIn("libc6", depends)
        for dependency in depends:
            with self.subTest(dependency):
                self.assertTrue(archive_has(dependency),
                                f"{dependency} comes from no archive in this machine's apt sources")
        entries = [line.split() for line in run("dpkg-deb", "--contents", str(package)).splitlines()]
        files = {entry[-1]: entry[0] for entry in entries if not entry[0].startswith("d")}
        executables = ([f"./{folder}/{p}" for folder in (LAUNCHER_DIR, PROGRAM_DIR) for p in PROGRAMS]
                       + [f"./{EXPLAIN}", f"./{PARAMS}"])
        self.assertEqual(sorted(executables), sorted(f for f in files if f.startswith(("./usr/lib", "./usr/bin"))))
        for executable in executables:
            self.assertEqual("-rwxr-xr-x", files[executable], executable)
        for doc in DOC_FILES:
            self.assertIn(f"./{DOC_DIR}/{doc}", files)
        self.assertIn("." + CONFFILE, files)
        self.assertEqual(["." + CONFFILE],
                         sorted(f for f in files if f not in executables and not f.startswith(f"./{DOC_DIR}/")))
        self.assertEqual(CONFFILE, run("dpkg-deb", "--info", str(package), "conffiles").strip())
        self.check_lintian(package)

    @unittest.skipUnless(os.geteuid() == 0, "installing the package with apt needs root")
    def test_package_installs_serves_explains_and_goes_away_again(self):
        if package_state():
            self.skipTest(f"kaelix-cgi is installed on this machine already ({package_state()}): "
                          "this test installs and purges it, so it leaves an installed one alone")
        self.check_installed_package(built_package())

    def check_lintian(self, package: Path) -> None:
        """No error of lintian's (warnings and notes are shown, not failed on)."""
        done = subprocess.run(["lintian", "--no-tag-display-limit", str(package)], capture_output=True, text=True)
        print(done.stdout, end="", flush=True)
        errors = [line for line in done.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual([], errors, done.stderr)

    def check_installed_package(self, package: Path) -> None:
        """apt install as docs/deploying.md says, a session through lighttpd from the installed recipe
        and the docs' explain commands, both after one change of the settings file, then apt remove
        and purge."""
        self.addCleanup(subprocess.run, ["apt-get", "purge", "-y", "-qq", "kaelix-cgi"], capture_output=True)
        self.install_as_the_docs_say(package)
        self.assertEqual("install ok installed", package_state())
        sessions = self.make_session_store()
        settings = Path(CONFFILE).read_text()
        self.assertIn("KAELIX_SESSIONS_DIR=/srv/kaelix/sessions\n", settings)
        Path(CONFFILE).write_text(settings.replace("KAELIX_SESSIONS_DIR=/srv/kaelix/sessions",
                                                   f"KAELIX_SESSIONS_DIR={sessions}"))
        self.check_served_session()
        self.check_troubleshooting_commands()
        apt("remove", "kaelix-cgi")
        self.assertEqual("deinstall ok config-files", package_state())
        self.assertTrue(Path(CONFFILE).is_file(), "remove keeps the conffile")
        for path in (LAUNCHER_DIR, PROGRAM_DIR, EXPLAIN, DOC_DIR):
            self.assertFalse(Path("/", path).exists(), f"remove leaves /{path} behind")
        apt("purge", "kaelix-cgi")
        self.assertEqual("", package_state())
        self.assertFalse(Path("/etc/kaelix").exists(), "purge leaves /etc/kaelix behind")

    def install_as_the_docs_say(self, package: Path) -> None:
        """The install command of docs/deploying.md as written, from a folder that holds
        build-package/ as `make package` leaves it in a checkout."""
        doc = (SOURCE_DIR / "docs" / "deploying.md").read_text()
        command = re.search(r"```sh\n(apt install \./build-package/.*?)\n```", doc).group(1)
        checkout = self.temp / "checkout"
        (checkout / "build-package").mkdir(parents=True)
        shutil.copy(package, checkout / "build-package" / package.name)
        done = subprocess.run(["bash", "-c", command.replace("apt install", "apt-get install -y -qq")], cwd=checkout,
                              capture_output=True, text=True, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
        self.assertEqual(0, done.returncode, done.stdout + done.stderr)

    def make_session_store(self) -> Path:
        """A session store that www-data may read, holding the session hello."""
        self.temp.chmod(0o755)
        sessions = self.temp / "sessions"
        (sessions / "hello").mkdir(parents=True)
        (sessions / "hello" / "meta.json").write_text("{}")
        (sessions / "hello" / "slots.json").write_text('{"slots": []}')
        return sessions

    def check_troubleshooting_commands(self):
        doc = Path("/", DOC_DIR, "docs", "troubleshooting.md").read_text()
        section = doc[doc.index("## Run it as the web server runs the program"):]
        commands = re.search(r"```sh\n(.*?)```", section, re.DOTALL).group(1)
        # The session is found through the changed settings; no node is named anywhere.
        done = subprocess.run(["bash", "-c", commands], capture_output=True, text=True, cwd="/",
                              env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        self.assertEqual(1, done.stdout.count("result: found"), done.stdout + done.stderr)
        self.assertEqual(1, done.stdout.count("result: not found"), done.stdout + done.stderr)
        self.assertEqual("", done.stderr)

    def check_served_session(self):
        logs = self.temp / "logs"
        logs.mkdir()
        users = self.temp / "htpasswd"
        serving.write_user_file(users, "alice", "packaged-pw")
        port = serving.free_port()
        conf = self.temp / "lighttpd.conf"
        serving.render_lighttpd_conf(conf, port=port, cgi_dir=Path("/", LAUNCHER_DIR), log_dir=logs, user_file=users,
                                     page_dir=self.temp,
                                     recipe=Path("/", DOC_DIR, "examples", "lighttpd-kaelix.conf"))
        lighttpd = serving.start_lighttpd(conf, port)
        try:
            done = subprocess.run(["curl", "-sN", "--max-time", "3", "-u", "alice:packaged-pw",
                                   f"http://127.0.0.1:{port}/cgi-bin/session-slots?id=hello"], capture_output=True, text=True)
            self.assertIn('event: slots\ndata: {"slots": []}', done.stdout)
        finally:
            serving.stop_process(lighttpd, whole_group=True)


def apt(*args: str) -> None:
    subprocess.run(["apt-get", "-y", "-qq", *args], check=True, capture_output=True,
                   env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})


def package_state() -> str:
    """dpkg's status of kaelix-cgi; empty when dpkg knows nothing of it."""
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "kaelix-cgi"], capture_output=True, text=True)
    return done.stdout.strip() if done.returncode == 0 else ""


if __name__ == "__main__":
    unittest.main()
