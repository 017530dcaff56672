#!/usr/bin/env python3
"""Draws the page's icon: one red blood cell, seen from above, pale in the
middle, on the header bar's navy.

    python3 make_favicon.py [OUT.ico] [--png PREVIEW.png]

Writes an ICO holding the icon at 16 x 16 and 32 x 32 pixels, each as a PNG
(RGBA), and, when asked, the 32-pixel PNG alone for viewing. Uses the standard
library only, and a run always writes the same bytes.
"""

import math
import struct
import sys
import zlib

SUPERSAMPLE = 4
NAVY = (0x23, 0x3A, 0x5E)
CELL = (0xC8, 0x3A, 0x4A)
PALE = (0xF2, 0xB8, 0xBE)


def coverage(inside, x, y, size):
    """The share of the pixel (x, y) for which inside(u, v) holds, u and v in
    units of the icon's size (0 to 1)."""
    hits = 0
    for i in range(SUPERSAMPLE):
        for j in range(SUPERSAMPLE):
            u = (x + (i + 0.5) / SUPERSAMPLE) / size
            v = (y + (j + 0.5) / SUPERSAMPLE) / size
            hits += inside(u, v)
    return hits / (SUPERSAMPLE * SUPERSAMPLE)


def rounded_square(u, v, radius=0.2):
    du = max(abs(u - 0.5) - (0.5 - radius), 0)
    dv = max(abs(v - 0.5) - (0.5 - radius), 0)
    return du * du + dv * dv <= radius * radius


def disc(r):
    return lambda u, v: (u - 0.5) ** 2 + (v - 0.5) ** 2 <= r * r


def mix(a, b, t):
    return tuple(round(a[k] + (b[k] - a[k]) * t) for k in range(3))


def pixels(size):
    rows = []
    cell, centre = disc(0.36), disc(0.16)
    for y in range(size):
        row = bytearray()
        for x in range(size):
            alpha = coverage(rounded_square, x, y, size)
            colour = mix(NAVY, CELL, coverage(cell, x, y, size))
            colour = mix(colour, PALE, coverage(centre, x, y, size))
            row += bytes(colour) + bytes([round(255 * alpha)])
        rows.append(bytes(row))
    return rows


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in pixels(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main(argv):
    out = "favicon.ico"
    preview = None
    args = list(argv)
    if "--png" in args:
        at = args.index("--png")
        preview = args[at + 1]
        del args[at:at + 2]
    if args:
        out = args[0]
    images = [(16, png(16)), (32, png(32))]
    with open(out, "wb") as f:
        f.write(ico(images))
    if preview:
        with open(preview, "wb") as f:
            f.write(images[1][1])


if __name__ == "__main__":
    main(sys.argv[1:])
