"""node-metrics behind lighttpd relays a local node's status and body, and finds nodes through the
node files and the mesh hub."""

import json
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from harness import ServedTestCase, curl

# What the local node answers, by the session id it is asked for: (status, content type, body).
NODE_ANSWERS = {
    "busy": (503, "application/json", '{"error":"overloaded","retry_after":3}\n'),
    "gone": (404, "text/plain", "no such session\r\nsorry\r\n"),
    "teapot": (418, "text/html", "<h1>short and stout</h1>"),
}


class RecordingNode(BaseHTTPRequestHandler):
    """A compute node that answers by the session id and remembers every request."""

    requests = []

    def do_GET(self):
        parts = urlsplit(self.path)
        query = parse_qs(parts.query)
        session = query.get("id", [""])[0]
        RecordingNode.requests.append((parts.path, query, dict(self.headers)))
        default = (200, "application/json", json.dumps({"session": session, "running": 2}) + "\n")
        status, content_type, body = NODE_ANSWERS.get(session, default)
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class MetricsTest(ServedTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.node = ThreadingHTTPServer(("127.0.0.1", 0), RecordingNode)
        threading.Thread(target=cls.node.serve_forever, daemon=True).start()
        # Node files are read on every request: a second file in the demo's node directory adds this node.
        nodes = cls.server.state_dir / "store" / "nodes" / "e2e.json"
        nodes.write_text(json.dumps([{"id": "e2e-node", "url": f"http://127.0.0.1:{cls.node.server_port}"}]),
                         encoding="utf-8")

    @classmethod
    def tearDownClass(cls):
        cls.node.shutdown()
        cls.node.server_close()
        super().tearDownClass()

    def metrics(self, query: str, *options: str):
        return curl(f"{self.base}cgi-bin/node-metrics?{query}", "-u", self.login, *options)

    def test_node_status_and_body_are_relayed(self):
        cases = [
            ("a s&b", 200, json.dumps({"session": "a s&b", "running": 2}) + "\n"),
            ("busy", 503, NODE_ANSWERS["busy"][2]),
            ("gone", 404, "no such session\nsorry\n"),
            ("teapot", 418, "<h1>short and stout</h1>\n"),
        ]
        for session, status, body in cases:
            with self.subTest(session=session):
                RecordingNode.requests.clear()
                answer = self.metrics(f"node=e2e-node&id={session.replace(' ', '+').replace('&', '%26')}")
                self.assertEqual(status, answer.status)
                self.assertEqual("application/json; charset=utf-8", answer.headers["content-type"])
                self.assertEqual(body, answer.body)
                [(path, query, _)] = RecordingNode.requests
                self.assertEqual(("/sglang_metrics", [session]), (path, query["id"]))

    def test_password_and_parameters_reach_the_node(self):
        RecordingNode.requests.clear()
        answer = self.metrics("node=e2e-node&id=s1&url=http://10.0.0.7:30000&fresh=1",
                              "-H", "X-Bot-Password: node-secret")
        self.assertEqual(200, answer.status)
        [(_, query, headers)] = RecordingNode.requests
        self.assertEqual({"id": ["s1"], "url": ["http://10.0.0.7:30000"], "fresh": ["1"]}, query)
        self.assertEqual("node-secret", headers["X-Bot-Password"])
        self.assertEqual("Bearer node-secret", headers["Authorization"])

    def test_demo_nodes_and_failures(self):
        cases = [
            # (node, status, expected member of the JSON answer)
            ("gpu-demo-1", 200, ("node", "gpu-demo-1")),
            ("gpu-mesh-2", 200, ("node", "gpu-mesh-2")),
            # curl gets no HTTP answer at all: an empty answer is a bad gateway, not a success.
            ("gpu-offline", 502, ("error", "empty response")),
            ("gpu-unknown", 404, ("error", "node not found or access denied")),
            ("gpu-demo-1&url=ftp://x", 400, ("error", "invalid url")),
        ]
        for node, status, (member, value) in cases:
            with self.subTest(node=node):
                answer = self.metrics(f"id=demo-direct&node={node}")
                self.assertEqual(status, answer.status)
                self.assertEqual(value, json.loads(answer.body)[member])


if __name__ == "__main__":
    unittest.main()
