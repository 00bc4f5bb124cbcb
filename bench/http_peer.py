#!/usr/bin/env python3
"""The HTTP service a user would write instead of `tavolin --serve`, for the bench to compare with.

    http_peer.py DEVICE

Python's own http.server on 127.0.0.1 (a thread a connection, HTTP/1.1 kept alive, TCP_NODELAY
on each connection), one lock around the line: PUT /api/v1/register {"value": V} shifts V out
with the service's wait rule (serial_line.py) and answers {"value": V, "online": true}; GET
answers the same for the last value. Nothing is kept on the disk. Prints its port once it
listens.
"""
import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from serial_line import Line


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: http_peer.py DEVICE")
    line = Line(sys.argv[1])
    lock = threading.Lock()
    held = {"value": None}

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def log_message(self, *args):
            pass

        def answer(self, status, body):
            data = json.dumps(body, separators=(",", ":")).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path != "/api/v1/register":
                return self.answer(404, {"error": "no such page"})
            self.answer(200, {"value": held["value"], "online": True})

        def do_PUT(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
            try:
                value = json.loads(body)["value"]
            except (ValueError, KeyError, TypeError):
                return self.answer(400, {"error": "not a value"})
            if self.path != "/api/v1/register" or not isinstance(value, int) or not 0 <= value <= 255:
                return self.answer(400, {"error": "not a value"})
            with lock:
                line.send(value)
                held["value"] = value
            self.answer(200, {"value": value, "online": True})

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
