#!/usr/bin/env python3
"""A BCWAV reader of the tests' own, from the format's description.

bcwav_read.py FILE OUT_PREFIX

Follows the file's references (header -> INFO and DATA blocks, INFO's
channel reference table -> each channel's sample and DSP-ADPCM information
references), decodes each channel's DSP-ADPCM frames to 16-bit samples and
writes them to OUT_PREFIX.<channel>.raw (signed 16-bit little-endian).
Prints key=value lines with the fields read; a structural fault ends with
"error=..." and exit status 1.
"""
import struct
import sys


def fail(why):
    print("error=" + why)
    sys.exit(1)


def main():
    path, prefix = sys.argv[1], sys.argv[2]
    with open(path, "rb") as f:
        b = f.read()
    out = {}

    def u8(at):
        if at + 1 > len(b):
            fail("read past the end at %#x" % at)
        return b[at]

    def u16(at):
        if at + 2 > len(b):
            fail("read past the end at %#x" % at)
        return struct.unpack_from("<H", b, at)[0]

    def s16(at):
        if at + 2 > len(b):
            fail("read past the end at %#x" % at)
        return struct.unpack_from("<h", b, at)[0]

    def u32(at):
        if at + 4 > len(b):
            fail("read past the end at %#x" % at)
        return struct.unpack_from("<I", b, at)[0]

    out["length"] = len(b)
    out["magic"] = b[0:4].decode("latin-1")
    out["bom"] = "%#x" % u16(4)
    out["header_size"] = "%#x" % u16(6)
    out["version"] = "%#x" % u32(8)
    out["file_size"] = u32(12)
    out["blocks"] = u16(16)
    out["header_pad"] = u16(18)
    out["info_ref"] = "%#x" % u16(0x14)
    info = u32(0x18)
    out["info_offset"] = "%#x" % info
    out["info_size"] = "%#x" % u32(0x1C)
    out["data_ref"] = "%#x" % u16(0x20)
    data = u32(0x24)
    out["data_offset"] = "%#x" % data
    out["data_size"] = u32(0x28)
    out["header_tail_zero"] = int(all(x == 0 for x in b[0x2C:0x40]))

    out["info_magic"] = b[info:info + 4].decode("latin-1")
    out["info_block_size"] = "%#x" % u32(info + 4)
    out["encoding"] = u8(info + 8)
    out["loop"] = u8(info + 9)
    out["rate"] = u32(info + 0x0C)
    out["loop_start"] = u32(info + 0x10)
    samples = u32(info + 0x14)
    out["samples"] = samples
    table = info + 0x1C
    count = u32(table)
    out["channels"] = count

    out["data_magic"] = b[data:data + 4].decode("latin-1")
    out["data_block_size"] = u32(data + 4)
    if data + out["data_block_size"] > len(b):
        fail("the DATA block runs past the end")

    frames = (samples + 13) // 14
    starts = []
    for c in range(count):
        ref = table + 4 + 8 * c
        if u16(ref) != 0x7100:
            fail("channel %d's reference is not channel information" % c)
        ch = table + u32(ref + 4)
        if u16(ch) != 0x1F00:
            fail("channel %d's samples reference has type %#x" % (c, u16(ch)))
        samples_at = data + 8 + u32(ch + 4)
        if u16(ch + 8) != 0x0300:
            fail("channel %d's ADPCM reference has type %#x" % (c, u16(ch + 8)))
        adpcm = ch + u32(ch + 12)
        p = "ch%d." % c
        out[p + "info_at"] = "%#x" % (ch - info)
        out[p + "samples_at"] = "%#x" % samples_at
        out[p + "adpcm_at"] = "%#x" % (adpcm - info)
        coefs = [s16(adpcm + 2 * i) for i in range(16)]
        out[p + "coefs"] = ",".join(str(v) for v in coefs)
        out[p + "ps"] = u8(adpcm + 32)
        out[p + "hist1"] = s16(adpcm + 34)
        out[p + "hist2"] = s16(adpcm + 36)
        out[p + "loop_ps"] = u8(adpcm + 38)
        out[p + "loop_hist1"] = s16(adpcm + 40)
        out[p + "loop_hist2"] = s16(adpcm + 42)
        if samples_at + 8 * frames > len(b):
            fail("channel %d's frames run past the end" % c)
        starts.append(samples_at)

        # DSP-ADPCM: each 8-byte frame is a header (predictor << 4 | scale
        # exponent) and 14 signed 4-bit nibbles, high nibble first.
        h1, h2 = out[p + "hist1"], out[p + "hist2"]
        pcm = []
        headers = set()
        nonzero = 0
        loop_check = ""
        for fi in range(frames):
            at = samples_at + 8 * fi
            head = b[at]
            headers.add(head)
            if out["loop"] and fi * 14 == out["loop_start"]:
                loop_check = "%d,%d,%d" % (head, h1, h2)
            pred, scale = head >> 4, 1 << (head & 0xF)
            if pred > 7:
                fail("channel %d frame %d names predictor %d" % (c, fi, pred))
            c1, c2 = coefs[2 * pred], coefs[2 * pred + 1]
            for i in range(14):
                if len(pcm) == samples:
                    break
                byte = b[at + 1 + i // 2]
                nib = (byte >> 4) if i % 2 == 0 else (byte & 0xF)
                if nib >= 8:
                    nib -= 16
                if nib:
                    nonzero += 1
                v = ((nib * scale) << 11) + 1024 + c1 * h1 + c2 * h2
                v >>= 11
                v = max(-32768, min(32767, v))
                pcm.append(v)
                h2, h1 = h1, v
        out[p + "first_ps"] = b[samples_at] if frames else 0
        out[p + "headers"] = ",".join(str(h) for h in sorted(headers))
        out[p + "nonzero_nibbles"] = nonzero
        out[p + "loop_seen"] = loop_check
        out[p + "frames_hex"] = b[samples_at:samples_at + 8 * frames].hex()[:64]
        with open("%s.%d.raw" % (prefix, c), "wb") as f:
            f.write(struct.pack("<%dh" % len(pcm), *pcm))
    if count == 2:
        n = 8 * frames
        out["frames_equal"] = int(b[starts[0]:starts[0] + n] == b[starts[1]:starts[1] + n])
    for k, v in out.items():
        print("%s=%s" % (k, v))


if __name__ == "__main__":
    main()
