"""`cmake --install` and the Debian package put exactly the two programs into the cgi-bin directory,
and the installed programs answer as CGI programs."""

import os
import subprocess
import tempfile
import unittest
from pathlib import Path

BUILD_DIR = Path(os.environ.get("KX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
PROGRAMS = ["node-metrics", "session-slots"]

# The installed program run as a web server would run it, with an environment of its own only.
CGI_CASES = [
    ("session-slots", {"QUERY_STRING": "id=x"}, b"Status: 401", b'{"error":"unauthorized"}\n'),
    ("node-metrics", {"QUERY_STRING": "node=nowhere"}, b"Status: 404", b'{"error":"node not found or access denied"}\n'),
]


def run(*argv: str) -> str:
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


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
        run("cpack", "--config", str(BUILD_DIR / "CPackConfig.cmake"), "-B", str(self.temp))
        [package] = self.temp.glob("*.deb")
        self.assertEqual("kaelix-cgi", run("dpkg-deb", "--field", str(package), "Package").strip())
        depends = run("dpkg-deb", "--field", str(package), "Depends")
        for dependency in ("curl", "libc6", "libyyjson0"):
            self.assertIn(dependency, depends)
        entries = [line.split() for line in run("dpkg-deb", "--contents", str(package)).splitlines()]
        files = sorted((entry[0], entry[-1]) for entry in entries if not entry[0].startswith("d"))
        self.assertEqual([("-rwxr-xr-x", f"./usr/lib/cgi-bin/{p}") for p in PROGRAMS], files)

if __name__ == "__main__":
    unittest.main()
