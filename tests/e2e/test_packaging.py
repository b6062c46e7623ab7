"""`cmake --install` and the Debian package put exactly the two programs into the cgi-bin directory,
with the docs and the recipes beside them; the installed programs answer as CGI programs; and the
package installs on this machine with apt, where the troubleshooting commands of the docs work as
written and lighttpd serves a session from the installed recipe, and leaves nothing behind when
removed (but its conffile) and purged."""

import os
import re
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
DOC_DIR = "usr/share/doc/kaelix-cgi"
# A few of what the package must hold beside the programs: the docs and the recipes.
DOC_FILES = ["README.md", "deploying.md", "troubleshooting.md", "configuration.md",
             "examples/lighttpd-kaelix.conf", "examples/nginx-kaelix.conf", "examples/apache2-kaelix.conf"]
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
        cgi_bin = prefix / "lib" / "cgi-bin"
        self.assertEqual(PROGRAMS, sorted(p.name for p in cgi_bin.iterdir()))
        for doc in DOC_FILES:
            self.assertTrue((prefix / "share/doc/kaelix-cgi" / doc).is_file(), doc)
        for program, env, status, body in CGI_CASES:
            with self.subTest(program):
                answer = subprocess.run([str(cgi_bin / program)], env={"PATH": "/usr/bin:/bin", **env},
                                        capture_output=True, cwd=self.temp)
                self.assertEqual(0, answer.returncode)
                self.assertTrue(answer.stdout.startswith(status))
                self.assertTrue(answer.stdout.endswith(b"\r\n\r\n" + body))

    def test_debian_package_holds_the_two_programs_and_their_dependencies(self):
        for old in PACKAGE_DIR.glob("*.deb"):
            old.unlink()
        run("make", "-C", str(SOURCE_DIR), "package", f"PACKAGE_DIR={PACKAGE_DIR}")
        [package] = PACKAGE_DIR.glob("*.deb")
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
        self.assertEqual([f"./usr/lib/cgi-bin/{p}" for p in PROGRAMS],
                         sorted(f for f in files if f.startswith("./usr/lib/")))
        for program in PROGRAMS:
            self.assertEqual("-rwxr-xr-x", files[f"./usr/lib/cgi-bin/{program}"])
        for doc in DOC_FILES:
            self.assertIn(f"./{DOC_DIR}/{doc}", files)
        self.assertIn("." + CONFFILE, files)
        self.assertEqual(sorted(f for f in files if not f.startswith(("./usr/lib/", f"./{DOC_DIR}/"))), ["." + CONFFILE])
        self.assertEqual(CONFFILE, run("dpkg-deb", "--info", str(package), "conffiles").strip())
        if os.geteuid() == 0:
            self.check_installed_package(package)

    def check_installed_package(self, package: Path) -> None:
        """apt install, the docs' explain commands as written, a session through lighttpd from the
        installed recipe, then apt remove and purge."""
        self.assertFalse(package_state(), "kaelix-cgi is installed already: this test leaves it alone")
        self.addCleanup(subprocess.run, ["apt-get", "purge", "-y", "-qq", "kaelix-cgi"], capture_output=True)
        apt("install", str(package))
        self.assertEqual("install ok installed", package_state())
        self.check_troubleshooting_commands()
        self.check_served_session()
        apt("remove", "kaelix-cgi")
        self.assertEqual("deinstall ok config-files", package_state())
        self.assertTrue(Path(CONFFILE).is_file(), "remove keeps the conffile")
        self.assertFalse(Path("/usr/lib/cgi-bin/session-slots").exists())
        self.assertFalse(Path("/" + DOC_DIR).exists(), "remove leaves the docs behind")
        apt("purge", "kaelix-cgi")
        self.assertEqual("", package_state())
        self.assertFalse(Path("/etc/kaelix").exists(), "purge leaves /etc/kaelix behind")

    def check_troubleshooting_commands(self):
        doc = Path("/", DOC_DIR, "troubleshooting.md").read_text()
        section = doc[doc.index("## Run it as the web server runs the program"):]
        commands = re.search(r"```sh\n(.*?)```", section, re.DOTALL).group(1)
        # No session exists here: each explain run ends with "not found", which shows it ran.
        done = subprocess.run(["bash", "-c", commands], capture_output=True, text=True, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        self.assertEqual(2, done.stdout.count("result: not found"), done.stdout + done.stderr)
        self.assertEqual("", done.stderr)

    def check_served_session(self):
        sessions = self.temp / "sessions"
        (sessions / "hello").mkdir(parents=True)
        (sessions / "hello" / "meta.json").write_text("{}")
        (sessions / "hello" / "slots.json").write_text('{"slots": []}')
        logs = self.temp / "logs"
        logs.mkdir()
        users = self.temp / "htpasswd"
        serving.write_user_file(users, "alice", "packaged-pw")
        port = serving.free_port()
        conf = self.temp / "lighttpd.conf"
        serving.render_lighttpd_conf(conf, port=port, cgi_dir=Path("/usr/lib/cgi-bin"), log_dir=logs, user_file=users,
                                     program_env={"KAELIX_SESSIONS_DIR": str(sessions)}, page_dir=self.temp,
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
