#!/usr/bin/env python3
"""A loopback HTTP(S) server for the launcher's download tests.

  kit_server.py serve ROUTES REQUESTS [--tls CERT KEY]

Listens on a free port of 127.0.0.1 and prints "port N" once it listens.
ROUTES is a JSON file, read again at every request so that a test can change
it between builds:

  {"/python.zip": {"status": 200, "headers": {"X-Name": "value"},
                   "body": "<file>", "hold_at": 5000000, "release": "<file>",
                   "cut_at": 1000}}

  status   the answer's status (200 when missing)
  headers  more header lines
  body     a file whose bytes are the body (none: an empty body)
  hold_at  a slow body: after that many bytes the rest waits until the
           release file exists
  cut_at   a cut body: the whole length is announced, that many bytes are
           sent, then the connection ends

A path that ROUTES does not name gets a 404. Every request is appended to
REQUESTS as one JSON line: {"method": ..., "path": ..., "headers": {...}}.
It runs until it is ended (SIGTERM); the tests end it by its process id.
"""

import http.server
import json
import os
import ssl
import sys
import threading
import time

HOLD_LIMIT = 120.0  # a held body never waits longer than this
PIECE = 65536


class Handler(http.server.BaseHTTPRequestHandler):
    routes_file = None
    requests_file = None
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self):
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items())}
        with self.lock, open(self.requests_file, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def route(self):
        try:
            with open(self.routes_file, encoding="utf-8") as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        return routes.get(self.path.split("?")[0])

    def do_GET(self):
        self.record()
        route = self.route()
        if route is None:
            self.answer(404, {}, b"not found\n")
            return
        body = b""
        if route.get("body"):
            with open(route["body"], "rb") as f:
                body = f.read()
        self.answer(route.get("status", 200), route.get("headers", {}), body, route.get("hold_at"),
                    route.get("release"), route.get("cut_at"))

    def do_HEAD(self):
        self.record()
        self.answer(404 if self.route() is None else 200, {}, b"", head=True)

    def answer(self, status, headers, body, hold_at=None, release=None, cut_at=None, head=False):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if head:
            return
        end = len(body) if cut_at is None else min(cut_at, len(body))
        sent = 0
        try:
            while sent < end:
                stop = end
                if hold_at is not None and sent < hold_at:
                    stop = min(end, hold_at)
                while sent < stop:
                    n = min(PIECE, stop - sent)
                    self.wfile.write(body[sent:sent + n])
                    sent += n
                self.wfile.flush()
                if hold_at is not None and sent == hold_at and sent < end:
                    until = time.monotonic() + HOLD_LIMIT
                    while release and not os.path.exists(release) and time.monotonic() < until:
                        time.sleep(0.01)
                    hold_at = None
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            return
        if cut_at is not None:
            self.close_connection = True


def serve(args):
    routes, requests = args[0], args[1]
    Handler.routes_file = routes
    Handler.requests_file = requests
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if len(args) >= 5 and args[2] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[3], args[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "serve":
        serve(sys.argv[2:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
