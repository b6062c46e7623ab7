#!/usr/bin/env python3
"""A compute node that misbehaves, on an ephemeral loopback port, for the node-fault soak check.

The first path step chooses the fault:
  /hang/...     accepts the request and never answers (until killed, or the client gives up)
  /cut/...      promises 100,000 bytes, sends 1,000 and closes the connection
  /large/...    answers 200 with a 5 MB body
  /html/...     answers 503 with an HTML page
The port is printed as one line on standard output; then the server runs until killed.
"""
import socket
import sys
import threading
import time

LARGE_BODY = b"m" * (5 * 1000 * 1000)
HTML_BODY = b"<!DOCTYPE html>\r\n<html><body><h1>503 Service Unavailable</h1></body></html>\r\n"
HANG_SECONDS = 60


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data.split(b" ", 2)[1].decode("latin-1")


def answer(conn, status, reason, body, length=None):
    head = "HTTP/1.1 %d %s\r\nContent-Type: text/html\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
        status, reason, len(body) if length is None else length)
    conn.sendall(head.encode() + body)


def serve(conn):
    with conn:
        target = read_request(conn)
        if target is None:
            return
        fault = target.lstrip("/").split("/", 1)[0]
        if fault == "hang":
            time.sleep(HANG_SECONDS)
        elif fault == "cut":
            answer(conn, 200, "OK", b"c" * 1000, length=100000)
        elif fault == "large":
            answer(conn, 200, "OK", LARGE_BODY)
        elif fault == "html":
            answer(conn, 503, "Service Unavailable", HTML_BODY)
        else:
            answer(conn, 404, "Not Found", b"")


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    sys.stdout.write("%d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
