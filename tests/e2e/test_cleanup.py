"""No session-slots process outlives its client for long: lighttpd ends it at the first write that
finds the client gone, and the program writes a ping at least every 15 seconds. A connection that
the client resets is seen by lighttpd at once, and its program is gone within a second. (A client
that closes normally is taken by lighttpd for one that may still read, until a write fails.)"""

import base64
import socket
import struct
import unittest
from urllib.parse import urlsplit

from harness import EventStream, ServedTestCase, poll_until

# The next ping comes at most about 15.3 s after the last one; lighttpd then stops the program.
GONE_WITHIN_SECONDS = 20
# A reset connection: lighttpd notices it at once.
RESET_GONE_WITHIN_SECONDS = 1.0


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

    def test_program_ends_within_a_second_of_a_reset_connection(self):
        address = urlsplit(self.base)
        authorization = base64.b64encode(self.login.encode()).decode()
        request = (f"GET {address.path}cgi-bin/session-slots?id=demo-direct HTTP/1.1\r\nHost: {address.netloc}\r\n"
                   f"Authorization: Basic {authorization}\r\n\r\n").encode()
        with socket.create_connection((address.hostname, address.port), timeout=5) as client:
            client.sendall(request)
            received = b""
            while b"event: slots" not in received:
                chunk = client.recv(65536)
                self.assertTrue(chunk, "the stream ended before its first slots event")
                received += chunk
            self.assertEqual(1, len(self.program_processes()))
            # Linger with no time: the close resets the connection, as an aborted page load can.
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        seconds = poll_until(lambda: not self.program_processes(), timeout=RESET_GONE_WITHIN_SECONDS + 5, interval=0.02)
        self.assertLessEqual(seconds, RESET_GONE_WITHIN_SECONDS)
        print(f"program gone {seconds * 1000:.0f} ms after its client reset the connection", flush=True)


if __name__ == "__main__":
    unittest.main()
