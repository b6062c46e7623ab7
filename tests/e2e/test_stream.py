"""session-slots behind lighttpd: the stream arrives piece by piece, for sessions found every way."""

import json
import unittest

from harness import EventStream, ServedTestCase, write_slots

# A change must reach the client within about a second: a 300 ms poll, the locator run of every
# fifth poll, and lighttpd forwarding at once. The margin covers a busy two-core machine.
CHANGE_SECONDS = 1.5


class StreamTest(ServedTestCase):
    def stream(self, session_id: str) -> EventStream:
        return EventStream(f"{self.base}cgi-bin/session-slots?id={session_id}", "-u", self.login)

    def test_init_comes_while_the_program_runs_and_changes_follow_within_a_second(self):
        cases = [
            ("demo-direct", "direct lookup"),
            ("demo-checkout", "code-base checkout"),
            ("fix-login", "pointer file"),
            ("api-refactor", "tmux registry"),
        ]
        latencies = []
        for session_id, how in cases:
            with self.subTest(how=how), self.stream(session_id) as events:
                init = events.next_event(timeout=5)
                self.assertEqual(("init", {"id": session_id}), (init.name, json.loads(init.data)))
                self.assertIsNone(events.process.poll(), "the stream ended with the init event")
                self.assertEqual("text/event-stream", events.content_type())

                first = events.next_event(timeout=5)
                self.assertEqual("slots", first.name)
                self.assertEqual(session_id, json.loads(first.data)["session"])

                slots = self.session(session_id).slots_path
                for round_no in (101, 102):
                    written = write_slots(slots, json.dumps({"session": session_id, "seq": round_no}, indent=1))
                    change = events.wait_for(lambda e: e.name == "slots" and f'"seq": {round_no}' in e.data,
                                             timeout=5)
                    latencies.append(change.at - written)
                    self.assertLess(latencies[-1], CHANGE_SECONDS)
                    self.assertNotIn("\n", change.data, "line ends in the file must arrive as spaces")
        print(f"change to event: {min(latencies):.2f}..{max(latencies):.2f} s over {len(latencies)} changes")

    def test_unknown_session_streams_nothing_but_init_until_it_appears(self):
        with self.stream("late-arrival") as events:
            self.assertEqual("init", events.next_event(timeout=5).name)
            directory = self.session("demo-direct").directory.parent / "late-arrival"
            directory.mkdir()
            (directory / "meta.json").write_text("{}", encoding="utf-8")
            (directory / "slots.json").write_text('{"seq": 1}\n', encoding="utf-8")
            event = events.next_event(timeout=5)
            self.assertEqual(("slots", '{"seq": 1}'), (event.name, event.data))


if __name__ == "__main__":
    unittest.main()
