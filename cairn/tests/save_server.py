#!/usr/bin/env python3
"""A save server of the cairn kind for the save-sync client's tests.

It keeps the revisions of each game's save sets on disk under a folder of
the test's own and answers the client's requests over HTTP (or HTTPS), bound
to 127.0.0.1 only:

  GET  /v1/saves/GAME/SET?limit=N        the newest revisions: 200 with
                                         {"head": ..., "revisions": [...]}, or
                                         404 {"error": "no_saves"}
  GET  /v1/saves/GAME/SET/REV            one revision's bundle, or 404
  POST /v1/saves/GAME/SET?base=B[&force=1]
                                         an upload (X-Sha256 must match the
                                         body): 201 with the new head, 200 when
                                         the head already holds these bytes,
                                         409 with the head when B is not the
                                         head's revision (unless force=1)

Every request needs "Authorization: Bearer TOKEN" with a token that
add-device printed (401 otherwise).

  save_server.py add-device ROOT NAME    adds a device; prints its token
  save_server.py serve ROOT [--tls CERT KEY] [--keep N] [--stall SECONDS]
                        [--fault NAME[:TIMES]] [--ipv6]
                                         serves on a free port of 127.0.0.1
                                         (::1 with --ipv6); its first line is
                                         "port N"

Faults, for the next TIMES requests under /v1/ (0: until changed), set at
the start or with POST /_test/fault?name=NAME&times=TIMES[&data=HEX][&hold=S]:

  none             answers as it should
  close            reads the request, closes without a word
  lost-answer      does the work (an upload is kept), closes without a word
  close-mid        sends part of the answer's head, closes
  short            sends the head and half of the body, closes
  no-length        the right answer without Content-Length, ended by closing
  stall            waits --stall seconds before it answers
  stall-body       sends the head and half of the body, then waits
  stall-no-length  sends a head without Content-Length and part of the
                   body, then waits
  status500        500 with {"error": "internal", "message": ...}
  garbage          random bytes that are no HTTP, then closes
  huge-length      announces a body of 99999999999999 bytes, sends a little
  endless          a head without Content-Length, then zeros until the
                   client goes
  raw              sends the bytes given as DATA, keeps the connection
                   open for HOLD seconds, closes

GET /_test/heads gives the raw heads of the requests under /v1/ so far, as a
JSON list of texts (bytes as Latin-1), and GET /_test/bodies their bodies'
SHA-256.
"""
import hashlib
import http.server
import json
import os
import re
import secrets
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timezone

NAME_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$")
BODY_MAX = 600 * 1024 * 1024


def write_atomically(path, data):
    temp = path + ".tmp"
    with open(temp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


def load_devices(root):
    try:
        with open(os.path.join(root, "devices.json"), "r", encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def add_device(root, name):
    os.makedirs(root, exist_ok=True)
    devices = load_devices(root)
    token = secrets.token_hex(16)
    devices[token] = name
    write_atomically(os.path.join(root, "devices.json"), json.dumps(devices).encode())
    print(token, flush=True)


class Store:
    """Revisions on disk: ROOT/saves/GAME/SET/REV.zip with REV.json beside."""

    def __init__(self, root, keep):
        self.root = root
        self.keep = keep
        self.lock = threading.Lock()

    def folder(self, game, save_set):
        return os.path.join(self.root, "saves", game, save_set)

    def revisions(self, game, save_set):
        folder = self.folder(game, save_set)
        try:
            names = os.listdir(folder)
        except FileNotFoundError:
            return []
        revs = sorted((int(n[:-5]) for n in names if n.endswith(".json") and n[:-5].isdigit()), reverse=True)
        out = []
        for rev in revs:
            with open(os.path.join(folder, "%d.json" % rev), "r", encoding="utf-8") as f:
                out.append(json.load(f))
        return out

    def bundle(self, game, save_set, rev):
        try:
            with open(os.path.join(self.folder(game, save_set), "%d.zip" % rev), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def add(self, game, save_set, rev, data, meta):
        folder = self.folder(game, save_set)
        os.makedirs(folder, exist_ok=True)
        write_atomically(os.path.join(folder, "%d.zip" % rev), data)
        write_atomically(os.path.join(folder, "%d.json" % rev), json.dumps(meta).encode())
        if self.keep > 0:
            for old in self.revisions(game, save_set)[self.keep:]:
                for ext in (".json", ".zip"):
                    try:
                        os.remove(os.path.join(folder, "%d%s" % (old["rev"], ext)))
                    except FileNotFoundError:
                        pass


class Fault:
    def __init__(self):
        self.lock = threading.Lock()
        self.name = "none"
        self.times = 0
        self.data = b""
        self.hold = 0.0

    def set(self, name, times, data=b"", hold=0.0):
        with self.lock:
            self.name, self.times, self.data, self.hold = name, times, data, hold

    def take(self):
        """The fault for this request (and one fewer left)."""
        with self.lock:
            name, data, hold = self.name, self.data, self.hold
            if name != "none" and self.times > 0:
                self.times -= 1
                if self.times == 0:
                    self.name = "none"
            return name, data, hold


class RecordingReader:
    """Keeps what the head parser reads, so the raw head can be shown."""

    def __init__(self, raw):
        self.raw = raw
        self.seen = bytearray()
        self.recording = True

    def readline(self, size=-1):
        line = self.raw.readline(size)
        if self.recording:
            self.seen += line
        return line

    def read(self, size=-1):
        return self.raw.read(size)

    def close(self):
        self.raw.close()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cairn-test"
    sys_version = ""

    def log_message(self, fmt, *args):
        sys.stderr.write("save_server: " + (fmt % args) + "\n")

    def setup(self):
        super().setup()
        self.rfile = RecordingReader(self.rfile)

    # The answer ---------------------------------------------------------

    def answer(self, status, body, content_type="application/json", length=True):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        fault = self.fault
        if fault == "lost-answer":
            self.close_connection = True
            return
        if fault == "status500":
            status, body = 500, json.dumps({"error": "internal", "message": "the disk is full"}).encode()
            content_type = "application/json"
        if fault == "stall":
            time.sleep(self.server.stall)
        if fault == "garbage":
            self.wfile.write(secrets.token_bytes(97).replace(b"HTTP", b"XXXX"))
            self.close_connection = True
            return
        if fault == "raw":
            self.wfile.write(self.fault_data)
            self.wfile.flush()
            time.sleep(self.fault_hold)
            self.close_connection = True
            return
        head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\n" % (status, self.responses.get(status, ("?",))[0], content_type)
        without_length = fault in ("no-length", "stall-no-length", "endless") or not length
        if fault == "huge-length":
            head += "Content-Length: 99999999999999\r\n"
        elif not without_length:
            head += "Content-Length: %d\r\n" % len(body)
        head += "Connection: close\r\n\r\n"
        data = head.encode("latin-1")
        self.close_connection = True
        if fault == "close-mid":
            self.wfile.write(data[: len(data) // 2])
            return
        if fault in ("short", "stall-body", "stall-no-length", "huge-length"):
            self.wfile.write(data + body[: len(body) // 2])
            self.wfile.flush()
            if fault != "short" and fault != "huge-length":
                time.sleep(self.server.stall)
            return
        if fault == "endless":
            self.wfile.write(data)
            zeros = bytes(65536)
            try:
                while True:
                    self.wfile.write(zeros)
            except OSError:
                pass
            return
        self.wfile.write(data + body)

    def error(self, status, code, message, **more):
        body = {"error": code, "message": message}
        body.update(more)
        self.answer(status, body)

    # The requests -------------------------------------------------------

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > BODY_MAX:
            return None
        return self.rfile.read(length) if length else b""

    def route(self, method):
        self.rfile.recording = False
        head = bytes(self.rfile.seen)
        self.rfile.seen = bytearray()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        self.fault, self.fault_data, self.fault_hold = "none", b"", 0.0
        if url.path.startswith("/_test/"):
            return self.control(method, url.path, query)
        body = self.read_body() if method == "POST" else b""
        with self.server.seen_lock:
            self.server.heads.append(head.decode("latin-1"))
            self.server.bodies.append(hashlib.sha256(body or b"").hexdigest())
        self.fault, self.fault_data, self.fault_hold = self.server.fault.take()
        if self.fault == "close":
            self.close_connection = True
            return
        if body is None:
            return self.error(413, "too_large", "the body is too large")
        parts = url.path.split("/")
        # "", "v1", "saves", GAME, SET[, REV]
        if len(parts) not in (5, 6) or parts[1] != "v1" or parts[2] != "saves":
            return self.error(404, "not_found", "no such resource")
        game, save_set = parts[3], parts[4]
        if not NAME_RE.match(game) or not NAME_RE.match(save_set):
            return self.error(400, "bad_name", "the game id or set name is not allowed")
        auth = self.headers.get("Authorization") or ""
        devices = load_devices(self.server.root)
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else ""
        if token not in devices:
            return self.error(401, "unauthorized", "this device's token is not known")
        device = devices[token]
        store = self.server.store
        if method == "GET" and len(parts) == 5:
            limit = max(1, int((query.get("limit") or ["20"])[0] or 20))
            with store.lock:
                revs = store.revisions(game, save_set)
            if not revs:
                return self.error(404, "no_saves", "no saves for %s/%s" % (game, save_set))
            return self.answer(200, {"head": revs[0], "revisions": revs[:limit]})
        if method == "GET" and len(parts) == 6:
            if not parts[5].isdigit():
                return self.error(404, "not_found", "no such revision")
            with store.lock:
                data = store.bundle(game, save_set, int(parts[5]))
            if data is None:
                return self.error(404, "no_revision", "revision %s is not kept" % parts[5])
            return self.answer(200, data, "application/zip")
        if method == "POST" and len(parts) == 5:
            return self.upload(game, save_set, device, query, body)
        return self.error(405, "method", "not allowed here")

    def upload(self, game, save_set, device, query, body):
        try:
            base = int((query.get("base") or ["0"])[0])
        except ValueError:
            return self.error(400, "bad_base", "base must be a number")
        force = (query.get("force") or ["0"])[0] == "1"
        sha = hashlib.sha256(body).hexdigest()
        if (self.headers.get("X-Sha256") or "") != sha:
            return self.error(400, "bad_sha256", "the body's SHA-256 does not match X-Sha256")
        if not body:
            return self.error(400, "empty", "an upload needs a bundle")
        store = self.server.store
        with store.lock:
            revs = store.revisions(game, save_set)
            head = revs[0] if revs else None
            head_rev = head["rev"] if head else 0
            if base != head_rev and not force:
                more = {"head": head} if head else {}
                return self.error(409, "conflict", "the newest revision is %d" % head_rev, **more)
            if head and head["sha256"] == sha:
                return self.answer(200, {"head": head})
            meta = {
                "rev": head_rev + 1,
                "size": len(body),
                "sha256": sha,
                "device": device,
                "uploaded": datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
                "note": urllib.parse.unquote(self.headers.get("X-Note") or ""),
                "port_version": self.headers.get("X-Port-Version") or "",
                "client_time": self.headers.get("X-Client-Time") or "",
            }
            store.add(game, save_set, meta["rev"], body, meta)
        return self.answer(201, {"head": meta})

    def control(self, method, path, query):
        if method == "POST" and path == "/_test/fault":
            name = (query.get("name") or ["none"])[0]
            times = int((query.get("times") or ["0"])[0])
            hold = float((query.get("hold") or ["0"])[0])
            data = self.read_body() or b""
            self.server.fault.set(name, times, data, hold)
            return self.answer(200, {"fault": name})
        if method == "GET" and path == "/_test/heads":
            with self.server.seen_lock:
                return self.answer(200, list(self.server.heads))
        if method == "GET" and path == "/_test/bodies":
            with self.server.seen_lock:
                return self.answer(200, list(self.server.bodies))
        return self.error(404, "not_found", "no such control")


class Server6(socketserver.ThreadingMixIn, http.server.HTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True
    allow_reuse_address = False

    def handle_error(self, request, client_address):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False

    def handle_error(self, request, client_address):
        # A client that went away, or refused the certificate, is not news.
        pass


def serve(argv):
    root = argv[0]
    args = argv[1:]
    tls = None
    keep = 0
    stall = 60.0
    fault = Fault()
    ipv6 = False
    while args:
        a = args.pop(0)
        if a == "--tls":
            tls = (args.pop(0), args.pop(0))
        elif a == "--ipv6":
            ipv6 = True
        elif a == "--keep":
            keep = int(args.pop(0))
        elif a == "--stall":
            stall = float(args.pop(0))
        elif a == "--fault":
            name, _, times = args.pop(0).partition(":")
            fault.set(name, int(times or 0))
        else:
            raise SystemExit("save_server: unknown option " + a)
    os.makedirs(root, exist_ok=True)
    server = Server6(("::1", 0), Handler) if ipv6 else Server(("127.0.0.1", 0), Handler)
    server.root = root
    server.store = Store(root, keep)
    server.stall = stall
    server.fault = fault
    server.heads = []
    server.bodies = []
    server.seen_lock = threading.Lock()
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls[0], tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "add-device":
        add_device(sys.argv[2], sys.argv[3])
    elif len(sys.argv) >= 3 and sys.argv[1] == "serve":
        serve(sys.argv[2:])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
