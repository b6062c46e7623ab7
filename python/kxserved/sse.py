"""The one reader of server-sent event streams: the end-to-end tests, the soak runs and the
benchmarks all read session-slots through it."""


class EventReader:
    """Splits the bytes of an event stream, fed as they arrive in pieces of any size, into whole
    events. A block without data (a comment such as the keep-alive ping) yields nothing; the
    blocks that are only comments are counted in `comments`."""

    def __init__(self):
        self.pending = b""
        self.comments = 0

    def feed(self, chunk: bytes) -> list:
        """(name, data) of every event that `chunk` completes, in order."""
        self.pending += chunk
        events = []
        while b"\n\n" in self.pending:
            block, _, self.pending = self.pending.partition(b"\n\n")
            name, data = "message", []
            for line in block.split(b"\n"):
                if line.startswith(b"event: "):
                    name = line[len(b"event: "):].decode("utf-8", "replace")
                elif line.startswith(b"data: "):
                    data.append(line[len(b"data: "):].decode("utf-8", "replace"))
            if data:
                events.append((name, "\n".join(data)))
            elif block and all(line.startswith(b":") for line in block.split(b"\n")):
                self.comments += 1
        return events
