#!/usr/bin/env python3
"""Zip archives for the launcher's zip reader tests, made with Python's zipfile
(and patched where a test needs a fault the writer would never make).

  zip_fixtures.py FOLDER

writes into FOLDER:
  names.zip      ../x.png, a//b.png, ./c.png, C:x.png, a\\b.png and a name
                 with a NUL among good.png and sub/fine.png
  method14.zip   good.png, then lzma.bin whose method reads 14
  cut.zip        first.txt, then big.bin deflated with its data cut short
  flipped.zip    first.txt, then big.bin deflated with one bit flipped
  comment.zip    one file and a comment of 65,535 bytes
  far.zip        comment.zip with one byte after it: the end record is too far
  nothing.zip    no entries
  short.bin      21 bytes
  emptyfile.zip  a stored empty file and one more
  bomb.zip       bomb.bin, declared as 1 KiB, inflating to 64 MiB
  two.zip        one.txt and two.txt, stored
"""

import os
import struct
import sys
import zipfile


def central_records(data):
    """(offset, name) of every central directory record."""
    end = data.rindex(b"PK\x05\x06")
    count, size, offset = struct.unpack_from("<HII", data, end + 10)
    out = []
    at = offset
    for _ in range(count):
        n, e, c = struct.unpack_from("<HHH", data, at + 28)
        out.append((at, data[at + 46:at + 46 + n].decode("utf-8")))
        at += 46 + n + e + c
    return out


def local_offset(data, record):
    return struct.unpack_from("<I", data, record + 42)[0]


def patch(data, name, field, fmt, value, local_field=None):
    """Sets a field of name's central record (and of its local header)."""
    data = bytearray(data)
    for at, n in central_records(bytes(data)):
        if n == name:
            struct.pack_into(fmt, data, at + field, value)
            if local_field is not None:
                struct.pack_into(fmt, data, local_offset(data, at) + local_field, value)
    return bytes(data)


def data_range(data, name):
    for at, n in central_records(data):
        if n == name:
            packed = struct.unpack_from("<I", data, at + 20)[0]
            local = local_offset(data, at)
            ln, le = struct.unpack_from("<HH", data, local + 26)
            start = local + 30 + ln + le
            return start, packed
    raise KeyError(name)


def write(path, entries, comment=b"", compression=zipfile.ZIP_STORED):
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, body, method in entries:
            info = zipfile.ZipInfo(name)
            info.compress_type = method
            z.writestr(info, body)
        z.comment = comment


def main(folder):
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)
    S, D = zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED

    write(p("names.zip"), [("good.png", b"good", S), ("../x.png", b"x", S), ("a//b.png", b"b", S),
                           ("./c.png", b"c", S), ("C:x.png", b"cx", S), ("a\\b.png", b"ab", S),
                           ("sub/fine.png", b"fine", D), ("nulZ.png", b"n", S)])
    # A NUL inside a name (zipfile itself cuts names there).
    with open(p("names.zip"), "rb") as f:
        data = f.read()
    with open(p("names.zip"), "wb") as f:
        f.write(data.replace(b"nulZ.png", b"nul\0.png"))

    write(p("method14.zip"), [("good.png", b"good", S), ("lzma.bin", b"not really lzma", S)])
    with open(p("method14.zip"), "rb") as f:
        data = f.read()
    with open(p("method14.zip"), "wb") as f:
        f.write(patch(data, "lzma.bin", 10, "<H", 14, local_field=8))

    # Bytes that deflate to many blocks, so that a cut or a flip lands in data.
    big = b"".join(b"line %08d of the pack's readme, with words in it\n" % i for i in range(40000))
    write(p("deflated.zip"), [("first.txt", b"first file\n", S), ("big.bin", big, D)])
    with open(p("deflated.zip"), "rb") as f:
        data = f.read()
    start, packed = data_range(data, "big.bin")
    with open(p("cut.zip"), "wb") as f:
        f.write(patch(data, "big.bin", 20, "<I", packed // 2, local_field=18))
    flipped = bytearray(data)
    flipped[start + packed // 2] ^= 0x10
    with open(p("flipped.zip"), "wb") as f:
        f.write(bytes(flipped))
    os.remove(p("deflated.zip"))

    write(p("comment.zip"), [("kept.txt", b"kept\n", S)], comment=b"c" * 65535)
    with open(p("comment.zip"), "rb") as f:
        data = f.read()
    with open(p("far.zip"), "wb") as f:
        f.write(data + b"c")

    write(p("nothing.zip"), [])
    with open(p("short.bin"), "wb") as f:
        f.write(b"PK\x05\x06" + b"\0" * 17)

    write(p("emptyfile.zip"), [("empty.dat", b"", S), ("after.txt", b"after\n", S)])

    write(p("bomb.zip"), [("bomb.bin", b"\0" * (64 << 20), D)])
    with open(p("bomb.zip"), "rb") as f:
        data = f.read()
    with open(p("bomb.zip"), "wb") as f:
        f.write(patch(data, "bomb.bin", 24, "<I", 1024, local_field=22))

    write(p("two.zip"), [("one.txt", b"one\n", S), ("two.txt", b"two\n", S)])


if __name__ == "__main__":
    main(sys.argv[1])
