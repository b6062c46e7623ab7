#!/usr/bin/env python3
"""Loopback HTTP server that stands in for a compute node and for a mesh hub.

Paths that end in /sglang_metrics get the node's answer, paths that end in /mesh/nodes the hub's
node list, anything else 404. The answers come from files in the folder $FIXTURE_DIR, looked at
anew for every request:
  metrics.status, metrics.body   the node's status code and body
  nodes.status, nodes.body       the hub's status code and body
  metrics.size                   instead of metrics.body: a body of that many bytes "m", made
                                 while it is sent, so no size is too large to hold
A missing status file means 200, a missing body file an empty body. Bodies over 1 MiB (the
benchmark's) are kept in memory while their size and modification time stay the same.
Every request is appended to $FIXTURE_DIR/requests.jsonl as one JSON object with the members
"path", "query" (both raw, as sent) and "headers" (a list of [name, value] pairs, in order).
The chosen port is printed as one line on standard output and written to $FIXTURE_DIR/server.port
(for a caller that cannot read the output, such as a test under Wine); then the server runs until
killed or until $FIXTURE_DIR is removed.
"""
import http.server
import json
import os
import sys
import threading
import time

FIXTURE_DIR = os.environ["FIXTURE_DIR"]
_record_lock = threading.Lock()
_body_cache = {}


CACHED_BODY_SIZE = 1 << 20
GENERATED_PIECE = 1 << 20


def read_answer_file(name):
    """Bytes of an answer file, or None when it is missing."""
    path = os.path.join(FIXTURE_DIR, name)
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return None
    # Small files are read anew: a test may rewrite one within the clock's granularity.
    if info.st_size <= CACHED_BODY_SIZE:
        with open(path, "rb") as f:
            return f.read()
    key = (info.st_mtime_ns, info.st_size)
    cached = _body_cache.get(path)
    if cached is None or cached[0] != key:
        with open(path, "rb") as f:
            cached = (key, f.read())
        _body_cache[path] = cached
    return cached[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        # The request line holds the target as sent; self.path has leading slashes folded.
        target = self.requestline.split(" ")[1]
        sent_path, _, query = target.partition("?")
        with _record_lock, open(os.path.join(FIXTURE_DIR, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"path": sent_path, "query": query,
                                  "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
        path = self.path.partition("?")[0]
        if path.endswith("/sglang_metrics"):
            prefix = "metrics"
        elif path.endswith("/mesh/nodes"):
            prefix = "nodes"
        else:
            self.answer(404, b"")
            return
        status = read_answer_file(prefix + ".status")
        size = read_answer_file(prefix + ".size")
        if size:
            self.answer_generated(int(status) if status else 200, int(size))
            return
        body = read_answer_file(prefix + ".body")
        self.answer(int(status) if status else 200, body or b"")

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def answer_generated(self, status, size):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.send_header("Connection", "close")
        self.end_headers()
        piece = b"m" * GENERATED_PIECE
        try:
            while size > 0:
                self.wfile.write(piece[:min(size, GENERATED_PIECE)])
                size -= GENERATED_PIECE
        except OSError:
            pass  # the client stopped reading: that is what some tests want to see

    def log_message(self, format, *args):
        pass  # the tests read requests.jsonl; nothing goes to standard error


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    port = "%d\n" % server.server_address[1]
    sys.stdout.write(port)
    sys.stdout.flush()
    with open(os.path.join(FIXTURE_DIR, "server.port.tmp"), "w") as f:
        f.write(port)
    os.replace(os.path.join(FIXTURE_DIR, "server.port.tmp"), os.path.join(FIXTURE_DIR, "server.port"))
    threading.Thread(target=stop_when_folder_goes, args=(server,), daemon=True).start()
    server.serve_forever()


def stop_when_folder_goes(server):
    """A caller that cannot end this process removes the folder instead."""
    while os.path.isdir(FIXTURE_DIR):
        time.sleep(0.2)
    server.shutdown()


if __name__ == "__main__":
    main()
