#!/usr/bin/python3
"""Draws the program's compiled-in images (run from this folder to remake them).

Plain Python: each image is a function of the pixel centre, supersampled 4x4 for
smooth edges, written as an 8-bit RGBA PNG.
"""
import math
import struct
import zlib


def png(path, width, height, shade, samples=4):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    px = x + (sx + 0.5) / samples
                    py = y + (sy + 0.5) / samples
                    r, g, b, a = shade(px / width, py / height)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [acc[i] / acc[3] for i in range(3)]
            else:
                rgb = [0, 0, 0]
            rows += bytes(int(round(max(0, min(255, v)))) for v in rgb)
            rows.append(int(round(alpha * 255)))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", header))
        f.write(chunk(b"IDAT", zlib.compress(bytes(rows), 9)))
        f.write(chunk(b"IEND", b""))


CLEAR = (0, 0, 0, 0.0)


def dot(colour, rim):
    def shade(u, v):
        d = math.hypot(u - 0.5, v - 0.5)
        if d > 0.44:
            return CLEAR
        if d > 0.36:
            return rim + (1.0,)
        # A soft highlight towards the top left.
        h = max(0.0, 1.0 - math.hypot(u - 0.38, v - 0.36) / 0.3) * 0.5
        return tuple(c + (255 - c) * h for c in colour) + (1.0,)
    return shade


def logo(u, v):
    x, y = u - 0.5, v - 0.5
    d = math.hypot(x, y)
    if d > 0.48:
        return CLEAR
    if d > 0.455:
        return (230, 236, 244, 1.0)
    # Deep blue disc, lighter towards the top.
    base = (18 + 40 * (0.5 - v), 52 + 60 * (0.5 - v), 110 + 70 * (0.5 - v))
    # Mast with three arcs of radio waves to each side.
    if abs(x) < 0.018 and -0.05 < y < 0.30:
        return (245, 245, 245, 1.0)
    if math.hypot(x, y + 0.07) < 0.04:
        return (255, 196, 40, 1.0)
    for r in (0.12, 0.20, 0.28):
        if abs(math.hypot(x, y + 0.07) - r) < 0.016 and abs(math.atan2(y + 0.07, abs(x))) < 0.6:
            return (255, 196, 40, 1.0)
    # A base for the mast.
    if 0.26 < y < 0.30 and abs(x) < 0.12:
        return (245, 245, 245, 1.0)
    return base + (1.0,)


def play(u, v):
    # Rounded green tile with a white triangle: start.
    if not tile(u, v):
        return CLEAR
    x, y = u - 0.5, v - 0.5
    if -0.15 < x < 0.22 and abs(y) < (0.22 - x) * 0.62:
        return (255, 255, 255, 1.0)
    return (40, 160, 70, 1.0)


def stop(u, v):
    # Rounded red tile with a white square: stop.
    if not tile(u, v):
        return CLEAR
    if abs(u - 0.5) < 0.17 and abs(v - 0.5) < 0.17:
        return (255, 255, 255, 1.0)
    return (200, 50, 45, 1.0)


def tile(u, v):
    r = 0.16
    cx = min(max(u, 0.06 + r), 0.94 - r)
    cy = min(max(v, 0.06 + r), 0.94 - r)
    return math.hypot(u - cx, v - cy) <= r


def display(u, v):
    # A monitor: dark frame, blue screen, stand.
    if 0.08 < u < 0.92 and 0.12 < v < 0.70:
        if 0.14 < u < 0.86 and 0.18 < v < 0.64:
            return (80 + 90 * (1 - v), 150 + 60 * (1 - v), 230, 1.0)
        return (50, 55, 65, 1.0)
    if 0.44 < u < 0.56 and 0.70 <= v < 0.82:
        return (50, 55, 65, 1.0)
    if 0.28 < u < 0.72 and 0.82 <= v < 0.90:
        return (50, 55, 65, 1.0)
    return CLEAR


def quit_(u, v):
    # Power symbol in dark red.
    x, y = u - 0.5, v - 0.5
    d = math.hypot(x, y)
    on_ring = abs(d - 0.33) < 0.075 and not (y < 0 and abs(x) < 0.16)
    on_bar = abs(x) < 0.07 and -0.46 < y < 0.02
    if on_ring or on_bar:
        return (170, 30, 30, 1.0)
    return CLEAR


if __name__ == "__main__":
    png("logo.png", 371, 371, logo, samples=2)
    png("images/status_enable.png", 16, 16, dot((40, 190, 60), (20, 110, 30)))
    png("images/status_disable.png", 16, 16, dot((215, 45, 40), (130, 20, 20)))
    png("images/connect.png", 32, 32, play)
    png("images/disconnect.png", 32, 32, stop)
    png("images/display.png", 32, 32, display)
    png("images/quit.png", 16, 16, quit_)
