#!/usr/bin/env python3
"""Reads a quick-save state file from its layout alone, for the tests: the
header's fields, then each section's tag and body length in file order.

Prints "header <magic> <version> <flags> <payload size> <identity in hex>",
then "section <tag> <length>" for each section, then "end <bytes left>"
(the payload bytes after the last whole section). Exits with 1 and a line
on standard error when the header or the zlib stream does not hold."""
import struct
import sys
import zlib


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 32:
        sys.exit("state_file_read: %d bytes, shorter than the header" % len(data))
    magic, version, flags, size, identity = struct.unpack_from("<8sIIQQ", data, 0)
    payload = data[32:]
    if flags & 1:
        payload = zlib.decompress(payload)
    print("header %s %d %d %d %016x" % (magic.decode("ascii", "replace"), version, flags, size, identity))
    if len(payload) != size:
        sys.exit("state_file_read: the payload is %d bytes, the header says %d" % (len(payload), size))
    at = 0
    while at + 12 <= len(payload):
        tag, length = struct.unpack_from("<4sQ", payload, at)
        if length > len(payload) - at - 12:
            break
        print("section %s %d" % (tag.decode("ascii", "replace"), length))
        at += 12 + length
    print("end %d" % (len(payload) - at))


if __name__ == "__main__":
    main(sys.argv[1])
