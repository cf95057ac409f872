#!/usr/bin/env python3
"""The Discord app's side of the IPC pipe, for the presence tests: it listens
on a Unix stream socket, reads the client's frames and checks them, and
sends what the test asks for.

  discord_peer.py SOCKET REPORT

What it sees goes into the file REPORT, one line each (flushed at once):

  listening / not listening     the socket is there or gone
  connected                     a client connected (an earlier one is dropped)
  frame OP PAYLOAD              a frame came (line feeds in it written \\n)
  handshake ok ID               the connection's first frame: opcode 0 with
                                exactly {"v":1,"client_id":"<19 digits>"}
  handshake bad WHY             anything else first
  decoded JSON                  an opcode-1 frame's JSON, read by Python and
                                written again (keys sorted, ASCII only)
  json bad WHY                  an opcode-1 frame that is no JSON
  closed                        the client ended the connection
  hung up                       this side ended it

Commands, one a line on standard input (the end of the input ends it):

  auto-ready on|off       answer a good handshake with READY (on at start)
  auto-answer on|off|error
                          answer each SET_ACTIVITY with its result, or with
                          an error event (on at start)
  ready                   send the READY event
  error CODE MESSAGE      send an error event (opcode 1, evt ERROR)
  close CODE MESSAGE      send a close frame (opcode 2)
  ping PAYLOAD            send a ping (opcode 3) with that payload
  send OP PAYLOAD         send any frame
  sendhex OP HEX          send any frame, its payload given in hex (for
                          bytes a command line cannot hold)
  half                    send 12 bytes of a 20-byte frame, then hang up
  huge                    send a frame header with a length of 2 MiB and
                          100 bytes of it
  twice                   send two whole pings (payloads "1" and "2") in one
                          write
  flood KIND              send frames as fast as the pipe takes them, from
                          a thread of its own, until "flood off" or the
                          connection ends: KIND error (error events),
                          empty (frames of no payload) or ping (pings, whose
                          pongs are read but not reported)
  flood off               stop sending them ("flooded N" says how many went)
  deaf on|off             stop reading what the client sends (its pipe
                          fills up) / read it again
  hangup                  end the connection
  unlisten / listen       take the socket away / put it back
  stale PATH              leave a socket file at PATH that nobody listens on
  quit                    end

Each command but quit is followed by the line "did COMMAND" once done.
"""
import json
import os
import select
import selectors
import socket
import struct
import sys
import threading

sock_path, report_path = sys.argv[1], sys.argv[2]
report = open(report_path, "a", buffering=1)


def say(text):
    report.write(text + "\n")
    report.flush()


class Peer:
    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.listener = None
        self.client = None
        self.inbox = b""
        self.first = True
        self.auto_ready = True
        self.auto_answer = "on"
        self.sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
        self.stdin_buffer = b""
        self.flood_thread = None
        self.flooding = False
        self.flood_kind = ""
        self.flooded = 0

    def flood_start(self, kind):
        self.flood_stop()
        if kind == "error":
            payload = json.dumps({"cmd": "SET_ACTIVITY", "data": {"code": 4000, "message": "no"}, "evt": "ERROR",
                                  "nonce": None}, separators=(",", ":")).encode()
            frame = struct.pack("<II", 1, len(payload)) + payload
        elif kind == "empty":
            frame = struct.pack("<II", 1, 0)
        else:
            frame = struct.pack("<II", 3, 2) + b"{}"
        per = max(1, 65536 // len(frame))
        chunk = frame * per
        client = self.client
        self.flooding = True
        self.flood_kind = kind
        self.flooded = 0

        def run():
            # Never blocked in a send, so that "flood off" ends it at once.
            at = 0
            while self.flooding and client.fileno() >= 0:
                try:
                    _, writable, _ = select.select([], [client], [], 0.05)
                    if not writable:
                        continue
                    at += client.send(chunk[at:], socket.MSG_DONTWAIT)
                except BlockingIOError:
                    continue
                except (OSError, ValueError):
                    break
                if at == len(chunk):
                    at = 0
                    self.flooded += per

        self.flood_thread = threading.Thread(target=run, daemon=True)
        self.flood_thread.start()

    def flood_stop(self):
        if self.flood_thread:
            self.flooding = False
            self.flood_thread.join()
            self.flood_thread = None
            say("flooded %d" % self.flooded)
        self.flood_kind = ""

    def listen(self):
        if self.listener:
            return
        try:
            os.unlink(sock_path)
        except FileNotFoundError:
            pass
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(sock_path)
        s.listen(4)
        s.setblocking(False)
        self.listener = s
        self.sel.register(s, selectors.EVENT_READ, "listener")
        say("listening")

    def unlisten(self):
        if self.listener:
            self.sel.unregister(self.listener)
            self.listener.close()
            self.listener = None
            try:
                os.unlink(sock_path)
            except FileNotFoundError:
                pass
        say("not listening")

    def drop(self, line):
        if self.client:
            try:
                self.sel.unregister(self.client)
            except KeyError:
                pass  # deaf
            self.client.close()
            self.client = None
            say(line)

    def send(self, op, payload):
        if isinstance(payload, str):
            payload = payload.encode()
        self.raw(struct.pack("<II", op, len(payload)) + payload)

    def raw(self, data):
        if self.client:
            try:
                self.client.sendall(data)
            except OSError as e:
                say("send failed " + str(e))

    def send_json(self, op, obj):
        self.send(op, json.dumps(obj, separators=(",", ":")))

    def ready(self):
        self.send_json(1, {"cmd": "DISPATCH", "data": {"v": 1, "config": {"cdn_host": "cdn.example",
                        "api_endpoint": "//example/api", "environment": "test"},
                        "user": {"id": "1", "username": "tester"}}, "evt": "READY", "nonce": None})

    def accept(self):
        conn, _ = self.listener.accept()
        self.drop("hung up")
        conn.setblocking(True)
        self.client = conn
        self.inbox = b""
        self.first = True
        self.sel.register(conn, selectors.EVENT_READ, "client")
        say("connected")

    def check_handshake(self, op, payload):
        try:
            obj = json.loads(payload.decode(), object_pairs_hook=lambda pairs: pairs)
        except (ValueError, UnicodeDecodeError) as e:
            return "handshake bad no json: " + str(e)
        if op != 0:
            return "handshake bad opcode %d" % op
        if not isinstance(obj, list) or [k for k, _ in obj] != ["v", "client_id"]:
            return "handshake bad members %r" % (obj,)
        values = dict(obj)
        if values["v"] != 1 or isinstance(values["v"], bool):
            return "handshake bad v %r" % (values["v"],)
        cid = values["client_id"]
        if not isinstance(cid, str) or len(cid) != 19 or not cid.isdigit():
            return "handshake bad client_id %r" % (cid,)
        if self.auto_ready:
            self.ready()
        return "handshake ok " + cid

    def frame(self, op, payload):
        if op == 4 and self.flood_kind == "ping":
            return
        text = payload.decode("utf-8", "replace").replace("\n", "\\n")
        say("frame %d %s" % (op, text))
        if self.first:
            self.first = False
            say(self.check_handshake(op, payload))
            return
        if op != 1:
            return
        try:
            obj = json.loads(payload.decode())
        except (ValueError, UnicodeDecodeError) as e:
            say("json bad " + str(e))
            return
        say("decoded " + json.dumps(obj, sort_keys=True, ensure_ascii=True, separators=(",", ":")))
        if isinstance(obj, dict) and obj.get("cmd") == "SET_ACTIVITY":
            nonce = obj.get("nonce")
            if self.auto_answer == "on":
                activity = obj.get("args", {}).get("activity")
                self.send_json(1, {"cmd": "SET_ACTIVITY", "data": activity, "evt": None, "nonce": nonce})
            elif self.auto_answer == "error":
                self.send_json(1, {"cmd": "SET_ACTIVITY", "data": {"code": 4000, "message": "child \"activity\" fails"},
                                   "evt": "ERROR", "nonce": nonce})

    def read_client(self):
        try:
            data = self.client.recv(65536)
        except OSError:
            data = b""
        if not data:
            self.drop("closed")
            return
        self.inbox += data
        while len(self.inbox) >= 8:
            op, length = struct.unpack("<II", self.inbox[:8])
            if len(self.inbox) < 8 + length:
                break
            payload = self.inbox[8:8 + length]
            self.inbox = self.inbox[8 + length:]
            self.frame(op, payload)

    def command(self, line):
        words = line.split(" ", 2)
        what = words[0]
        if what == "auto-ready":
            self.auto_ready = words[1] == "on"
        elif what == "auto-answer":
            self.auto_answer = words[1]
        elif what == "ready":
            self.ready()
        elif what == "error":
            self.send_json(1, {"cmd": "SET_ACTIVITY", "data": {"code": int(words[1]), "message": words[2]},
                               "evt": "ERROR", "nonce": None})
        elif what == "close":
            self.send_json(2, {"code": int(words[1]), "message": words[2]})
        elif what == "ping":
            self.send(3, line[len("ping "):])
        elif what == "sendhex":
            self.send(int(words[1]), bytes.fromhex(words[2] if len(words) > 2 else ""))
        elif what == "send":
            self.send(int(words[1]), words[2] if len(words) > 2 else "")
        elif what == "half":
            self.raw(struct.pack("<II", 1, 12) + b"{\"cm")
            self.drop("hung up")
        elif what == "huge":
            self.raw(struct.pack("<II", 1, 2 << 20) + b"x" * 100)
        elif what == "twice":
            self.raw(struct.pack("<II", 3, 1) + b"1" + struct.pack("<II", 3, 1) + b"2")
        elif what == "flood":
            if words[1] == "off":
                self.flood_stop()
            else:
                self.flood_start(words[1])
        elif what == "deaf":
            if self.client:
                try:
                    if words[1] == "on":
                        self.sel.unregister(self.client)
                    else:
                        self.sel.register(self.client, selectors.EVENT_READ, "client")
                except (KeyError, ValueError):
                    pass
        elif what == "hangup":
            self.drop("hung up")
        elif what == "unlisten":
            self.unlisten()
        elif what == "listen":
            self.listen()
        elif what == "stale":
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.bind(words[1])
            s.close()
            say("stale " + words[1])
        elif what == "quit":
            return False
        else:
            say("unknown command " + line)
        say("did " + line)
        return True

    def run(self):
        self.listen()
        while True:
            for key, _ in self.sel.select():
                if key.data == "stdin":
                    chunk = os.read(sys.stdin.fileno(), 4096)
                    if not chunk:
                        return
                    self.stdin_buffer += chunk
                    while b"\n" in self.stdin_buffer:
                        line, self.stdin_buffer = self.stdin_buffer.split(b"\n", 1)
                        if not self.command(line.decode()):
                            return
                elif key.data == "listener":
                    self.accept()
                elif key.data == "client" and self.client:
                    self.read_client()


peer = Peer()
try:
    peer.run()
finally:
    peer.drop("hung up")
    if peer.listener:
        peer.listener.close()
        try:
            os.unlink(sock_path)
        except FileNotFoundError:
            pass
