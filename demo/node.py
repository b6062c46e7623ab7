#!/usr/bin/env python3
"""A demo compute node and mesh hub in one small HTTP server on the loopback.

    demo/node.py [--port N]      port 0 (the default) picks a free one; the first line printed
                                 is "listening <base URL>"

    GET /sglang_metrics?id=S[&url=U][&fresh=1]      metrics of this node for session S
    GET /hub/mesh/nodes                             the mesh hub's node list
    GET /hub/node/<node id>/sglang_metrics?id=S     metrics of a mesh node, through the hub

The numbers drift with time so that a page polling them shows them change.
"""

import argparse
import json
import math
import signal
import sys
import threading
import time
from datetime import datetime, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

OWN_NODE = "gpu-demo-1"
MESH_NODES = [{"id": "gpu-mesh-2", "name": "Mesh GPU node"}]

_served = 0
_served_lock = threading.Lock()


def count_request() -> int:
    global _served
    with _served_lock:
        _served += 1
        return _served


def metrics(node: str, query: dict) -> dict:
    now = time.time()
    phase = now / 7.0 + (0.0 if node == OWN_NODE else 2.0)
    running = 2 + round(2 * (1 + math.sin(phase)))
    return {
        "node": node,
        "session": query.get("id", [""])[0],
        "time": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "num_running_reqs": running,
        "num_queue_reqs": max(0, round(3 * math.sin(phase * 1.7))),
        "gen_throughput_tok_s": round(850 + 400 * math.sin(phase * 0.8) + 25 * running, 1),
        "token_usage": round(0.45 + 0.35 * math.sin(phase * 0.6), 3),
        "cache_hit_rate": round(0.7 + 0.2 * math.cos(phase * 0.5), 3),
        "requests_served": count_request(),
        "fresh": query.get("fresh", [""])[0] == "1",
        "url": query.get("url", [None])[0],
    }


class NodeHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parts = urlsplit(self.path)
        query = parse_qs(parts.query)
        path = parts.path
        if path == "/sglang_metrics":
            self.answer(200, metrics(OWN_NODE, query))
        elif path == "/hub/mesh/nodes":
            self.answer(200, {"nodes": MESH_NODES})
        elif path.startswith("/hub/node/") and path.endswith("/sglang_metrics"):
            node = path[len("/hub/node/"):-len("/sglang_metrics")]
            if any(n["id"] == node for n in MESH_NODES):
                self.answer(200, metrics(node, query))
            else:
                self.answer(404, {"error": f"no mesh node {node}"})
        else:
            self.answer(404, {"error": "not found"})

    def answer(self, status: int, value: dict) -> None:
        body = (json.dumps(value) + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), NodeHandler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"listening http://127.0.0.1:{server.server_port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
