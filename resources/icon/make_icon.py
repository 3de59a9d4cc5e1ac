#!/usr/bin/env python3
"""Writes pelorin.ico, the product icon (resource 101 of the installer): the skin's logo tile at
every size Windows asks a window for (16 to 256 pixels), each entry a PNG, drawn here with 4x4
supersampling so that no image tool is needed. Run it again after changing the drawing."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
LIGHT = (0x4d, 0xa6, 0xff)
DARK = (0x00, 0x6f, 0xe0)
SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)
SAMPLES = 4


def inside_rounded(x, y, s, r):
    cx = min(max(x, r), s - r)
    cy = min(max(y, r), s - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and 0 <= x <= s and 0 <= y <= s


def on_segment(x, y, ax, ay, bx, by, half):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return (x - ax - t * dx) ** 2 + (y - ay - t * dy) ** 2 <= half * half


def pixel(px, py, s):
    """RGBA of one pixel, averaged over its samples."""
    r = g = b = a = 0.0
    for i in range(SAMPLES):
        for j in range(SAMPLES):
            x = px + (i + 0.5) / SAMPLES
            y = py + (j + 0.5) / SAMPLES
            if not inside_rounded(x, y, s, s * 0.22):
                continue
            t = y / s
            colour = [LIGHT[k] + (DARK[k] - LIGHT[k]) * t for k in range(3)]
            ring = abs(math.hypot(x - s / 2, y - s / 2) - s * 0.26) <= s * 0.045
            tail = on_segment(x, y, s * 0.6, s * 0.6, s * 0.8, s * 0.8, s * 0.045)
            if ring or tail:
                colour = [255, 255, 255]
            r, g, b, a = r + colour[0], g + colour[1], b + colour[2], a + 1
    n = SAMPLES * SAMPLES
    if a == 0:
        return (0, 0, 0, 0)
    return (round(r / a), round(g / a), round(b / a), round(255 * a / n))


def png(s):
    rows = b"".join(b"\0" + bytes(c for x in range(s) for c in pixel(x, y, s)) for y in range(s))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", s, s, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main():
    images = [png(s) for s in SIZES]
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for s, data in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(os.path.join(HERE, "pelorin.ico"), "wb") as f:
        f.write(header + entries + b"".join(images))


if __name__ == "__main__":
    main()
