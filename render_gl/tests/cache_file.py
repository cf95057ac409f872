#!/usr/bin/env python3
"""Reads the OpenGL renderer's program cache file on its own, as a second
reader of the layout: checks every length and check word and prints one
summary line. With --damage N it changes one byte inside the binary of
program N and writes the record's check again (so only the driver can tell);
with --flip-identity it changes one byte of the identity."""
import struct
import sys

MAGIC = b"QZTGLP02"


def fnv32(data, h=0x811C9DC5):
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def parse(data):
    if data[:8] != MAGIC:
        raise ValueError("magic")
    identity = data[8:264].rstrip(b"\0").decode()
    at = 264
    (t,) = struct.unpack_from("<I", data, at)
    at += 4
    translations = []
    for _ in range(t):
        key, length, check = struct.unpack_from("<QII", data, at)
        text = data[at + 16:at + 16 + length]
        if len(text) != length or fnv32(text, fnv32(data[at:at + 12])) != check:
            raise ValueError("translation check")
        translations.append((key, text))
        at += 16 + length
    (p,) = struct.unpack_from("<I", data, at)
    at += 4
    programs = []
    for _ in range(p):
        fixed = data[at:at + 188]
        kind, tkey, fkey, nodepth, spec = struct.unpack_from("<IQQII", fixed, 0)
        constants = struct.unpack_from("<38I", fixed, 28)
        fmt, length = struct.unpack_from("<II", fixed, 180)
        (check,) = struct.unpack_from("<I", data, at + 188)
        binary = data[at + 192:at + 192 + length]
        if len(binary) != length or fnv32(binary, fnv32(fixed)) != check:
            raise ValueError("program check")
        programs.append(dict(at=at, kind=kind, tkey=tkey, fkey=fkey, nodepth=nodepth, spec=spec,
                             constants=constants, format=fmt, length=length))
        at += 192 + length
    if at != len(data):
        raise ValueError("trailing bytes")
    return identity, translations, programs


def main():
    path = sys.argv[1]
    data = bytearray(open(path, "rb").read())
    if "--flip-identity" in sys.argv:
        data[8 + 3] ^= 0x01
        open(path, "wb").write(data)
        return
    identity, translations, programs = parse(bytes(data))
    if "--damage" in sys.argv:
        n = int(sys.argv[sys.argv.index("--damage") + 1])
        rec = programs[n]
        start = rec["at"] + 192
        data[start + rec["length"] // 2] ^= 0x5A
        fixed = bytes(data[rec["at"]:rec["at"] + 188])
        binary = bytes(data[start:start + rec["length"]])
        struct.pack_into("<I", data, rec["at"] + 188, fnv32(binary, fnv32(fixed)))
        open(path, "wb").write(data)
        parse(bytes(data))
        return
    spec = sum(1 for r in programs if r["spec"])
    kinds = ",".join(str(r["kind"]) for r in programs)
    keyed = all((r["kind"] == 2) == (r["tkey"] != 0) for r in programs)
    binaries = sum(1 for r in programs if r["length"] and r["format"])
    print("cache: translations %d programs %d specialised %d binaries %d kinds %s keyed %s identity %s" %
          (len(translations), len(programs), spec, binaries, kinds, keyed, identity))


if __name__ == "__main__":
    main()
