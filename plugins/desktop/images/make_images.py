#!/usr/bin/python3
"""Draws the window's own small images (spin-box arrows and edit pencils).

Run from this folder to recreate the PNG files; they are committed, so the build
never needs this script.
"""
import math
import struct
import sys
import zlib


def write_png(path, width, height, pixel):
    """pixel(x, y) -> (r, g, b, a)"""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


CLEAR = (0, 0, 0, 0)


def arrow(up, colour):
    # 9 x 6: a filled triangle, apex in the middle column.
    def pixel(x, y):
        row = y if up else 5 - y
        half = row * 4 / 5 + 0.5
        return colour + (255,) if abs(x - 4) <= half and row >= 1 or (row == 0 and x == 4) else CLEAR
    return pixel


def pencil(body, tip, lead):
    # 64 x 64: a pencil lying from the lower left (point) to the upper right.
    ax, ay = 7.0, 57.0
    bx, by = 57.0, 7.0
    length = math.hypot(bx - ax, by - ay)
    ux, uy = (bx - ax) / length, (by - ay) / length

    def pixel(x, y):
        px, py = x + 0.5 - ax, y + 0.5 - ay
        u = px * ux + py * uy
        v = -px * uy + py * ux
        if u < 0 or u > length:
            return CLEAR
        if u < 14:
            if abs(v) > 7 * u / 14:
                return CLEAR
            return lead + (255,) if u < 5 else tip + (255,)
        if abs(v) > 7:
            return CLEAR
        if u > length - 8:
            return tuple(max(0, c - 60) for c in body) + (255,)
        if abs(v) > 5.5:
            return tuple(max(0, c - 35) for c in body) + (255,)
        return body + (255,)
    return pixel


def main():
    write_png("up.png", 9, 6, arrow(True, (205, 205, 205)))
    write_png("up_press.png", 9, 6, arrow(True, (120, 120, 120)))
    write_png("down_unpress.png", 9, 6, arrow(False, (205, 205, 205)))
    write_png("down_press.png", 9, 6, arrow(False, (120, 120, 120)))
    wood = (235, 205, 160)
    graphite = (40, 40, 40)
    write_png("edit.png", 64, 64, pencil((150, 150, 150), wood, graphite))
    write_png("edit_hover.png", 64, 64, pencil((215, 215, 215), wood, graphite))
    write_png("edit_checked.png", 64, 64, pencil((255, 150, 30), wood, graphite))
    return 0


if __name__ == "__main__":
    sys.exit(main())
