#!/usr/bin/env python3
"""Writes the small PNG pictures the sixel decoder tests encode with img2sixel.

img2sixel keeps five bits of each channel and writes colours as whole percents
(RGB) or whole degrees and percents (HLS). Every colour below passes through both
forms unchanged, so decoding the encoder's output must give the source pixels.
Run from this folder: python3 make_fixtures.py
"""
import struct
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(name, rows):
    height = len(rows)
    width = len(rows[0])
    raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(name, "wb") as f:
        f.write(data)


# Sixteen colours: primaries, secondaries, greys and a few mixes.
PALETTE = [
    (0, 0, 0), (240, 240, 240), (240, 0, 0), (0, 240, 0),
    (0, 0, 240), (240, 240, 0), (0, 240, 240), (240, 0, 240),
    (128, 128, 128), (56, 56, 56), (168, 112, 0), (0, 112, 168),
    (56, 168, 112), (176, 112, 240), (240, 128, 0), (112, 0, 56),
]

# 23 x 13: three sixel bands, the last one partial; every colour used, single
# pixels next to long runs so the encoder uses repeat counts.
def mixed():
    rows = []
    for y in range(13):
        row = []
        for x in range(23):
            if y % 4 == 0:
                c = (x // 6 + y) % 16          # runs of six
            elif y % 4 == 1:
                c = (x * 7 + y) % 16           # a different colour every pixel
            elif y % 4 == 2:
                c = 2 if x < 19 else 4         # one long run, then a short one
            else:
                c = (x + y) % 3 + 13
            row.append(PALETTE[c])
        rows.append(row)
    return rows


# 70 x 20 with four colours in long horizontal runs (repeat counts of two digits)
# and a diagonal that crosses the band borders.
def runs():
    rows = []
    for y in range(20):
        row = []
        for x in range(70):
            if x == y * 3 or x == y * 3 + 1:
                c = PALETTE[5]
            elif x < 35:
                c = PALETTE[4] if y < 10 else PALETTE[2]
            else:
                c = PALETTE[0] if y % 7 else PALETTE[1]
            row.append(c)
        rows.append(row)
    return rows


write_png("mixed16.png", mixed())
write_png("runs4.png", runs())
