"""`cmake --install` and the Debian package put exactly the two programs into the cgi-bin directory,
the installed programs answer as CGI programs, and the package installs on this Debian release."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("KX_BUILD_DIR", SOURCE_DIR / "build"))
# `make package` builds here: its own configuration, with yyjson linked in.
PACKAGE_DIR = Path(os.environ.get("KX_PACKAGE_DIR", BUILD_DIR / "package"))
PROGRAMS = ["node-metrics", "session-slots"]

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
        prefix = self.temp / "prefix"
        run("cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix))
        cgi_bin = prefix / "lib" / "cgi-bin"
        self.assertEqual(PROGRAMS, sorted(p.name for p in cgi_bin.iterdir()))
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
        files = sorted((entry[0], entry[-1]) for entry in entries if not entry[0].startswith("d"))
        self.assertEqual([("-rwxr-xr-x", f"./usr/lib/cgi-bin/{p}") for p in PROGRAMS], files)

if __name__ == "__main__":
    unittest.main()
