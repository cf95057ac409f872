#!/usr/bin/env python3
"""Waits until the launcher's window shows a state, for the window tests.

  window_picture.py <window id> offer <out.xwd>
      the TEXTURES tab's two download buttons side by side (one run of the
      button's brown in each half of a row, not joined in the middle):
      prints the middle of the right one ("x y") and keeps that picture
  window_picture.py <window id> bar <out.xwd>
      a run of the progress bar's gold of 150 pixels or more: keeps that
      picture

Each look takes the window with xwd; after 120 s without the state it ends
with status 1.
"""
import struct
import subprocess
import sys
import time

BROWN = (102, 63, 32)   # a button
GOLD = (255, 209, 41)   # the progress bar's fill


def picture(data):
    def word(at):
        return struct.unpack(">I", data[at:at + 4])[0]
    header, order, width, height = word(0), word(28), word(16), word(20)
    line, colours = word(48), word(76)
    start = header + colours * 12

    def pixel(x, y):
        p = start + y * line + x * 4
        if order == 0:
            return data[p + 2], data[p + 1], data[p]
        return data[p + 1], data[p + 2], data[p + 3]
    return width, height, pixel


def near(c, want, tolerance=8):
    return all(abs(a - b) <= tolerance for a, b in zip(c, want))


def runs(pixel, y, x0, x1, want):
    """The runs of the colour along a row: (start, length)."""
    out, begin = [], None
    for x in range(x0, x1):
        if near(pixel(x, y), want):
            if begin is None:
                begin = x
        elif begin is not None:
            out.append((begin, x - begin))
            begin = None
    if begin is not None:
        out.append((begin, x1 - begin))
    return out


def offer(width, height, pixel):
    # The rows above and below the buttons' text, within one button's
    # height of the first.
    rows = []
    for y in range(height // 3, height):
        if rows and y > rows[0][0] + 50:
            break
        long = [r for r in runs(pixel, y, 0, width, BROWN) if r[1] >= 200]
        middle = width // 2
        if len(long) == 2 and long[0][0] + long[0][1] < long[1][0] and long[0][0] + long[0][1] <= middle + 8 \
                and long[1][0] >= middle - 8:
            rows.append((y, long[1]))
    if len(rows) < 6:
        return None
    right = rows[0][1]
    return "%d %d" % (right[0] + right[1] // 2, (rows[0][0] + rows[-1][0]) // 2)


def bar(width, height, pixel):
    for y in range(0, height, 2):
        if any(r[1] >= 150 for r in runs(pixel, y, 0, width, GOLD)):
            return ""
    return None


def main():
    window, state, out = sys.argv[1], sys.argv[2], sys.argv[3]
    look = offer if state == "offer" else bar
    until = time.monotonic() + 120
    while time.monotonic() < until:
        data = subprocess.run(["xwd", "-silent", "-id", window], capture_output=True).stdout
        if len(data) > 100:
            found = look(*picture(data))
            if found is not None:
                with open(out, "wb") as f:
                    f.write(data)
                if found:
                    print(found)
                return 0
        time.sleep(0.2)
    return 1


if __name__ == "__main__":
    sys.exit(main())
