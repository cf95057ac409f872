#!/usr/bin/env python3
"""The outside peer of the socket service's tests, as the multiworld tool
would be: it connects to the game's port and says what happened, one line
each.

  free-port                  a TCP port on 127.0.0.1 that nothing uses now
  other-address              this machine's first IPv4 address that is not
                             loopback, or "none"
  try HOST PORT              one connection attempt: "connected" or "refused"
  hold PORT                  connects (retrying for a while), says
                             "connected", waits for "go\\n", sends "hello",
                             then reads to the end and says "closed" ("closed
                             before go" when the end comes first, "timed out"
                             after 10 s of silence)
  reset PORT                 connects (retrying), says "connected", waits for
                             "go\\n", then resets the connection (a close that
                             throws away what is unsent) and says "reset"
  shut PORT                  connects (retrying), says "connected", sends
                             "bye" and shuts its sending side, reads to the
                             end and says "got " and what came, then closes
                             and says "closed"
  echo PORT SIZE SEED        connects (retrying), sends SIZE random bytes in
                             random chunks while it reads, ends its sending
                             side, reads to the end and says "echo: ok SIZE"
                             when every byte came back in order
"""
import fcntl
import random
import socket
import struct
import sys
import threading
import time


def say(text):
    print(text, flush=True)


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    say(str(port))


def other_address():
    siocgifaddr = 0x8915
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for _, name in socket.if_nameindex():
        request = struct.pack("256s", name.encode()[:15])
        try:
            answer = fcntl.ioctl(probe.fileno(), siocgifaddr, request)
        except OSError:
            continue
        address = socket.inet_ntoa(answer[20:24])
        if not address.startswith("127."):
            say(address)
            return
    say("none")


def connect(host, port, seconds):
    end = time.monotonic() + seconds
    while True:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.connect((host, port))
            return s
        except OSError:
            s.close()
            if time.monotonic() > end:
                raise
            time.sleep(0.02)


def try_once(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(3)
    try:
        s.connect((host, port))
        say("connected")
    except ConnectionRefusedError:
        say("refused")
    except OSError as e:
        say("error " + str(e))
    finally:
        s.close()


def read_to_end(s):
    data = bytearray()
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return bytes(data)
        data += chunk


def hold(port):
    s = connect("127.0.0.1", port, 10)
    s.settimeout(10)  # a service that never answers ends the peer, not the test run
    say("connected")
    got = b""
    while not got.endswith(b"go\n"):
        try:
            chunk = s.recv(16)
        except socket.timeout:
            say("timed out")
            return
        if not chunk:
            say("closed before go")
            return
        got += chunk
    s.sendall(b"hello")
    try:
        read_to_end(s)
    except socket.timeout:
        say("timed out")
        return
    say("closed")


def wait_for_go(s):
    got = b""
    while not got.endswith(b"go\n"):
        chunk = s.recv(16)
        if not chunk:
            return False
        got += chunk
    return True


def reset(port):
    s = connect("127.0.0.1", port, 10)
    s.settimeout(10)
    say("connected")
    if not wait_for_go(s):
        say("closed before go")
        return
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    say("reset")


def shut(port):
    s = connect("127.0.0.1", port, 10)
    s.settimeout(10)
    say("connected")
    s.sendall(b"bye")
    s.shutdown(socket.SHUT_WR)
    try:
        back = read_to_end(s)
    except socket.timeout:
        say("timed out")
        return
    say("got " + back.decode(errors="replace"))
    s.close()
    say("closed")


def echo(port, size, seed):
    rng = random.Random(seed)
    data = rng.randbytes(size)
    s = connect("127.0.0.1", port, 20)

    def send_all():
        at = 0
        while at < size:
            n = min(rng.randint(1, 65536), size - at)
            s.sendall(data[at:at + n])
            at += n
        s.shutdown(socket.SHUT_WR)

    sender = threading.Thread(target=send_all)
    sender.start()
    back = read_to_end(s)
    sender.join()
    if back == data:
        say("echo: ok %d" % size)
        return
    first = next((i for i in range(min(len(back), size)) if back[i] != data[i]), min(len(back), size))
    say("echo: got %d bytes of %d, the first difference at %d" % (len(back), size, first))


def main(argv):
    mode = argv[1]
    if mode == "free-port":
        free_port()
    elif mode == "other-address":
        other_address()
    elif mode == "try":
        try_once(argv[2], int(argv[3]))
    elif mode == "hold":
        hold(int(argv[2]))
    elif mode == "reset":
        reset(int(argv[2]))
    elif mode == "shut":
        shut(int(argv[2]))
    elif mode == "echo":
        echo(int(argv[2]), int(argv[3]), int(argv[4]))
    else:
        say("unknown mode " + mode)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
