"""`make demo`'s driver, in either mode (DEMO_MODE): it serves, refuses a second demo on the same
port, and Ctrl-C leaves no process and no state behind."""

import os
import re
import signal
import socket
import subprocess
import tempfile
import threading
import unittest
from pathlib import Path

from harness import BIN_DIR, REPO, EventStream, curl, poll_until, processes_mentioning
from kxserved import serving


class DemoDriverTest(unittest.TestCase):
    def setUp(self):
        temp = tempfile.TemporaryDirectory(prefix="kx-demo-driver-")
        self.addCleanup(temp.cleanup)
        self.temp = temp.name
        self.port = serving.free_port()
        # TMPDIR puts the lock and the state directory in this test's folder and marks every
        # process the demo starts (through its environment or its command line) as this test's.
        self.env = dict(os.environ, TMPDIR=self.temp, DEMO_PORT=str(self.port), KX_DEMO_BIN_DIR=str(BIN_DIR))

    def start_demo(self, mode: str = "cgi") -> subprocess.Popen:
        demo = subprocess.Popen([str(REPO / "scripts" / "demo")], env={**self.env, "DEMO_MODE": mode},
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
        self.addCleanup(self.kill_leftovers, demo)
        return demo

    def kill_leftovers(self, demo: subprocess.Popen) -> None:
        """After a failed check: the driver, and every service it started, each in a process group
        of its own (lighttpd's holds the programs it runs)."""
        if demo.poll() is None:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()
        for pid in processes_mentioning(self.temp):
            try:
                os.killpg(os.getpgid(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass
        for stream in (demo.stdout, demo.stderr):
            stream.close()

    def read_banner(self, demo: subprocess.Popen) -> str:
        lines = []
        ready = threading.Event()

        def read():
            for line in demo.stdout:
                lines.append(line)
                if line.startswith("Press Ctrl-C"):
                    ready.set()
                    return

        threading.Thread(target=read, daemon=True).start()
        if not ready.wait(30):
            self.fail("no banner:\n" + "".join(lines))
        return "".join(lines)

    def test_serves_refuses_a_second_demo_and_stops_clean_on_ctrl_c(self):
        self.check_demo("cgi")

    def test_resident_mode_serves_every_stream_from_one_process_and_stops_clean(self):
        self.check_demo("resident")

    def check_demo(self, mode: str) -> None:
        demo = self.start_demo(mode)
        banner = self.read_banner(demo)
        self.assertIn(f"({mode} mode", banner)
        url = re.search(r"serving on (\S+)", banner).group(1)
        password = re.search(r"password\s+(\S+)", banner).group(1)
        state_dir = Path(re.search(r"session store: (\S+)", banner).group(1))
        self.assertEqual(f"http://127.0.0.1:{self.port}/", url)
        self.assertTrue(state_dir.is_relative_to(self.temp))

        page = curl(url, "-u", f"demo:{password}")
        self.assertEqual(200, page.status)
        self.assertIn("EventSource", curl(f"{url}app.js", "-u", f"demo:{password}").body)

        second = subprocess.run([str(REPO / "scripts" / "demo")], env=self.env, stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(1, second.returncode)
        self.assertIn(f"a demo is already running on {url}", second.stderr)
        self.assertIn(str(demo.pid), second.stderr)

        streams = []
        for session in ("demo-direct", "demo-checkout"):
            stream = EventStream(f"{url}cgi-bin/session-slots?id={session}", "-u", f"demo:{password}")
            self.addCleanup(stream.close)
            self.assertEqual("init", stream.next_event(timeout=5).name)
            self.assertEqual("slots", stream.next_event(timeout=5).name)
            streams.append(stream)
        self.assertTrue(processes_mentioning(self.temp), "the demo's processes should be visible")
        metrics = curl(f"{url}cgi-bin/node-metrics?node=gpu-demo-1", "-u", f"demo:{password}")
        self.assertEqual(200, metrics.status, metrics.body)
        # A program for each open stream, or one resident process for both; the resident programs
        # bear neither the demo's folder nor its environment, so they are found as lighttpd's children.
        programs = self.programs_below(processes_mentioning(self.temp))
        slots_processes = [pid for pid, name in programs if name == "session-slots"]
        self.assertEqual({"cgi": 2, "resident": 1}[mode], len(slots_processes), programs)

        os.killpg(demo.pid, signal.SIGINT)  # what Ctrl-C in its terminal does
        self.assertEqual(0, demo.wait(timeout=20))
        self.assertIn("stopping", demo.stdout.read())
        poll_until(lambda: not processes_mentioning(self.temp), timeout=10)
        poll_until(lambda: not any(Path(f"/proc/{pid}").exists() for pid, _ in programs), timeout=10)
        for stream in streams:
            poll_until(lambda: stream.process.poll() is not None, timeout=10)
        self.assertFalse(state_dir.exists())
        self.assertFalse(serving.port_in_use(self.port))

    @staticmethod
    def programs_below(parents: list) -> list:
        """(pid, name) of the session-slots and node-metrics processes whose parent is one of `parents`."""
        return [(pid, name) for pid, name, fields in serving.live_processes()
                if name in serving.PROGRAMS and int(fields[1]) in parents]

    def test_port_taken_by_another_program_is_told_clearly(self):
        with socket.socket() as squatter:
            squatter.bind(("127.0.0.1", self.port))
            squatter.listen()
            demo = self.start_demo()
            _, errors = demo.communicate(timeout=30)
        self.assertEqual(1, demo.returncode)
        self.assertIn(f"port {self.port} is already in use by another program", errors)
        self.assertEqual([], processes_mentioning(self.temp))


if __name__ == "__main__":
    unittest.main()
