"""No session-slots process outlives its client for long: lighttpd ends it at the first write that
finds the client gone, and the program writes a ping at least every 15 seconds."""

import unittest

from harness import EventStream, ServedTestCase, poll_until

# The next ping comes at most about 15.3 s after the last one; lighttpd then stops the program.
GONE_WITHIN_SECONDS = 20


class CleanupTest(ServedTestCase):
    def test_program_ends_after_the_client_went_away(self):
        streams = [EventStream(f"{self.base}cgi-bin/session-slots?id={session_id}", "-u", self.login)
                   for session_id in ("demo-direct", "never-there")]
        for stream in streams:
            self.assertEqual("init", stream.next_event(timeout=5).name)
        self.assertEqual(2, len(self.program_processes()))

        for stream in streams:
            stream.close()
        seconds = poll_until(lambda: not self.program_processes(), timeout=GONE_WITHIN_SECONDS + 5, interval=0.25)
        self.assertLessEqual(seconds, GONE_WITHIN_SECONDS)
        print(f"programs gone {seconds:.1f} s after their clients", flush=True)


if __name__ == "__main__":
    unittest.main()
