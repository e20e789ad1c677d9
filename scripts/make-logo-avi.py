#!/usr/bin/env python3
"""Makes data/logo.avi, the animation of the main window: a page flying from one computer to
another. The file is a RIFF AVI with one RLE8 video stream, standard library only."""

import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raster import Canvas, circle, polygon, rect, rounded_rect  # noqa: E402

WIDTH, HEIGHT = 80, 36
FRAMES, RATE = 24, 12
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "logo.avi")

BACKGROUND = (215, 232, 255)
STEEL = (70, 90, 130)
SCREEN = (150, 200, 255)
SCREEN_LIT = (200, 240, 200)
NAVY = (20, 40, 110)
WHITE = (255, 255, 255)
BLUE = (40, 100, 220)
GREY = (120, 120, 130)


def palette():
    colours = [BACKGROUND, STEEL, SCREEN, SCREEN_LIT, NAVY, WHITE, BLUE, GREY]
    steps = [0, 51, 102, 153, 204, 255]
    colours += [(r, g, b) for r in steps for g in steps for b in steps]
    colours += [(v, v, v) for v in range(8, 256, 8)][: 256 - len(colours)]
    return colours[:256]


def computer(c, x, lit):
    c.paint(rounded_rect(x, 5, x + 22, 23, 2), STEEL)
    c.paint(rect(x + 2, 7, x + 20, 20.5), SCREEN_LIT if lit else SCREEN)
    c.paint(polygon([(x + 8, 23), (x + 14, 23), (x + 16, 28), (x + 6, 28)]), STEEL)
    c.paint(rounded_rect(x + 3, 27.5, x + 19, 30, 1), STEEL)


def page(c, cx, cy, tilt):
    s, k = math.sin(tilt), math.cos(tilt)
    def at(px, py):
        return (cx + px * k - py * s, cy + px * s + py * k)
    box = (cx - 9, cy - 9, cx + 9, cy + 9)
    c.paint(polygon([at(-5, -6), at(2, -6), at(5, -3), at(5, 6), at(-5, 6)]), GREY, box)
    c.paint(polygon([at(-4.2, -5.2), at(1.6, -5.2), at(4.2, -2.6), at(4.2, 5.2), at(-4.2, 5.2)]),
            WHITE, box)
    for py in (-2, 0.5, 3):
        c.paint(polygon([at(-2.8, py), at(2.8, py), at(2.8, py + 1), at(-2.8, py + 1)]), BLUE, box)


def frame(i):
    c = Canvas(WIDTH, HEIGHT, BACKGROUND + (255,))
    t = i / (FRAMES - 1)
    computer(c, 1, lit=t < 0.15)
    computer(c, 57, lit=t > 0.85)
    # A dotted trail of the path ahead.
    for step in range(1, 12):
        u = step / 12
        x, y = 12 + 56 * u, 14 - 12 * math.sin(math.pi * u)
        c.paint(circle(x, y, 0.7), NAVY if u > t else SCREEN)
    x, y = 12 + 56 * t, 14 - 12 * math.sin(math.pi * t)
    page(c, x, y, 0.5 * math.sin(2 * math.pi * t))
    return c


def quantise(canvas, colours):
    cache = {}
    indices = bytearray()
    for p in canvas.pixels:
        key = tuple(int(round(v)) for v in p[:3])
        if key not in cache:
            cache[key] = min(range(len(colours)),
                             key=lambda n: sum((a - b) ** 2 for a, b in zip(key, colours[n])))
        indices.append(cache[key])
    return indices


def rle8(indices):
    """Bottom row first, as a bottom-up DIB; runs, absolute runs, end of line, end of picture."""
    out = bytearray()
    for y in range(HEIGHT - 1, -1, -1):
        row = indices[y * WIDTH:(y + 1) * WIDTH]
        x = 0
        while x < WIDTH:
            run = 1
            while x + run < WIDTH and run < 255 and row[x + run] == row[x]:
                run += 1
            if run >= 3:
                out += bytes([run, row[x]])
                x += run
                continue
            start = x
            while x < WIDTH and x - start < 255:
                if x + 2 < WIDTH and row[x] == row[x + 1] == row[x + 2]:
                    break
                x += 1
            literal = row[start:x]
            if len(literal) < 3:
                for v in literal:
                    out += bytes([1, v])
            else:
                out += bytes([0, len(literal)]) + literal + (b"\x00" if len(literal) % 2 else b"")
        out += b"\x00\x00"
    out += b"\x00\x01"
    return bytes(out)


def chunk(fourcc, data):
    return fourcc + struct.pack("<I", len(data)) + data + (b"\x00" if len(data) % 2 else b"")


def riff_list(kind, fourcc, data):
    return kind + struct.pack("<I", len(data) + 4) + fourcc + data


def avi(frames, colours):
    biggest = max(len(f) for f in frames)
    avih = struct.pack("<14I", 1000000 // RATE, biggest * RATE, 0, 0x10, len(frames), 0, 1,
                       biggest, WIDTH, HEIGHT, 0, 0, 0, 0)
    strh = b"vids" + b"mrle" + struct.pack("<IHHIIIIIIIIhhhh", 0, 0, 0, 0, 1, RATE, 0,
                                            len(frames), biggest, 0xFFFFFFFF, 0,
                                            0, 0, WIDTH, HEIGHT)
    strf = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 8, 1, biggest, 0, 0, 256, 0)
    strf += b"".join(bytes([b, g, r, 0]) for r, g, b in colours)
    hdrl = chunk(b"avih", avih) + riff_list(b"LIST", b"strl", chunk(b"strh", strh) + chunk(b"strf", strf))
    movi_body = b""
    index = b""
    for f in frames:
        index += b"00dc" + struct.pack("<III", 0x10, 4 + len(movi_body), len(f))
        movi_body += chunk(b"00dc", f)
    body = riff_list(b"LIST", b"hdrl", hdrl) + riff_list(b"LIST", b"movi", movi_body)
    body += chunk(b"idx1", index)
    return riff_list(b"RIFF", b"AVI ", body)


def main():
    colours = palette()
    frames = [rle8(quantise(frame(i), colours)) for i in range(FRAMES)]
    with open(OUT, "wb") as f:
        f.write(avi(frames, colours))
    print("wrote", os.path.normpath(OUT), "with", FRAMES, "frames")


if __name__ == "__main__":
    main()
