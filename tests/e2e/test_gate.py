"""Who gets a stream through the real server: lighttpd's basic authentication in front, and
session-slots' own 401/403 answers where the server lets a request through without it."""

import json
import unittest

from harness import BIN_DIR, ServedTestCase, curl, poll_until

NODE_PASSWORD = "e2e-node-password"

# Locations beside the template's /cgi-bin/, for the gate's other cases: one that lighttpd does not
# authenticate, one whose users lack the bot permission, and one in node-password mode.
GATE_LOCATIONS = f"""
alias.url += (
  "/open/session-slots" => "{BIN_DIR.resolve()}/session-slots",
  "/readonly/session-slots" => "{BIN_DIR.resolve()}/session-slots",
  "/password/session-slots" => "{BIN_DIR.resolve()}/session-slots",
)
$HTTP["url"] =~ "^/(open|readonly|password)/session-slots$" {{
  cgi.assign = ( "" => "" )
}}
$HTTP["url"] =^ "/open/" {{
  auth.require = ()
}}
$HTTP["url"] =^ "/readonly/" {{
  setenv.add-environment += ( "X_AUTHENTICATED" => "1", "X_USER_PERMISSIONS" => "read,report" )
}}
$HTTP["url"] =^ "/password/" {{
  auth.require = ()
  setenv.add-environment += ( "BOT_PASSWORD" => "{NODE_PASSWORD}" )
}}
"""


class GateTest(ServedTestCase):
    extra_conf = GATE_LOCATIONS

    def test_refusals(self):
        login = ("-u", self.login)
        cases = [
            # (what, path, curl options, status, JSON error from the program or None for lighttpd's own)
            ("no credentials", "cgi-bin", (), 401, None),
            ("wrong password", "cgi-bin", ("-u", "demo:not-the-password"), 401, None),
            ("unknown user", "cgi-bin", ("-u", f"mallory:{self.server.password}"), 401, None),
            ("no bot permission", "readonly", login, 403, "forbidden"),
            ("server did not authenticate", "open", (), 401, "unauthorized"),
            ("node password missing", "password", (), 401, "invalid node password"),
            ("node password wrong", "password", ("-H", "X-Bot-Password: guess"), 401, "invalid node password"),
            ("bad id", "cgi-bin", login, 400, "bad id"),
        ]
        for what, location, options, status, error in cases:
            with self.subTest(what):
                session_id = "bad.id" if what == "bad id" else "demo-direct"
                answer = curl(f"{self.base}{location}/session-slots?id={session_id}", *options)
                self.assertEqual(status, answer.status)
                if error is None:
                    self.assertTrue(answer.headers["www-authenticate"].startswith("Basic"))
                else:
                    self.assertTrue(answer.headers["content-type"].startswith("application/json"))
                    self.assertEqual({"error": error}, json.loads(answer.body))

    def test_admitted(self):
        cases = [
            ("basic authentication", "cgi-bin", ("-u", self.login), ""),
            ("X-Bot-Password header", "password", ("-H", f"X-Bot-Password: {NODE_PASSWORD}"), ""),
            ("bearer header", "password", ("-H", f"Authorization: bearer   {NODE_PASSWORD}"), ""),
            ("pwd parameter", "password", (), f"&pwd={NODE_PASSWORD}"),
        ]
        for what, location, options, query in cases:
            with self.subTest(what):
                # The stream never ends by itself: curl's time limit cuts it after the init event.
                answer = curl(f"{self.base}{location}/session-slots?id=demo-direct{query}", *options,
                              max_time=2)
                self.assertEqual(200, answer.status)
                self.assertEqual("text/event-stream", answer.headers["content-type"])
                self.assertTrue(answer.body.startswith('event: init\ndata: {"id":"demo-direct"}\n\n'))

    def test_password_stays_out_of_the_access_log(self):
        curl(f"{self.base}cgi-bin/session-slots?id=demo-direct", "-u", self.login, max_time=1)
        log = self.server.state_dir / "logs" / "access.log"
        # lighttpd writes its access log in batches.
        poll_until(lambda: "/cgi-bin/session-slots?id=demo-direct" in log.read_text(encoding="utf-8"), timeout=10)
        self.assertNotIn(self.server.password, log.read_text(encoding="utf-8"))


if __name__ == "__main__":
    unittest.main()
