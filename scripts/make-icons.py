#!/usr/bin/env python3
"""Draws the program's icons into data/icons/: the three tray pictures, the program icon and
the small button pictures. Standard library only; run it again after changing a picture."""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from raster import Canvas, circle, line, minus, polygon, rect, ring, rounded_rect, union  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "icons")

NAVY = (20, 40, 110)
STEEL = (70, 90, 130)
SCREEN = (150, 200, 255)
GREEN = (30, 170, 60)
RED = (210, 40, 40)
BLUE = (40, 100, 220)
WHITE = (255, 255, 255)
YELLOW = (250, 205, 40)


def server(c, s):
    """A monitor on a stand, the picture of a machine that serves; s is the scale of 32 pixels."""
    c.paint(rounded_rect(2 * s, 3 * s, 27 * s, 21 * s, 2.5 * s), STEEL)
    c.paint(rect(4.5 * s, 5.5 * s, 24.5 * s, 18.5 * s), SCREEN)
    c.paint(polygon([(11 * s, 21 * s), (18 * s, 21 * s), (20 * s, 26 * s), (9 * s, 26 * s)]), STEEL)
    c.paint(rounded_rect(6 * s, 25.5 * s, 23 * s, 28 * s, 1 * s), STEEL)
    # Two arrows across the screen: files going both ways.
    c.paint(polygon([(7 * s, 10 * s), (17 * s, 10 * s), (17 * s, 8 * s), (21 * s, 11 * s),
                     (17 * s, 14 * s), (17 * s, 12 * s), (7 * s, 12 * s)]), NAVY)
    c.paint(polygon([(22 * s, 15 * s), (12 * s, 15 * s), (12 * s, 13.5 * s), (8.5 * s, 16 * s),
                     (12 * s, 18 * s), (12 * s, 16.5 * s), (22 * s, 16.5 * s)]), NAVY)


def badge(c, s, colour):
    c.paint(circle(24 * s, 24 * s, 7.5 * s), WHITE)
    c.paint(circle(24 * s, 24 * s, 6.3 * s), colour)


def tray_listening(s=1):
    c = Canvas(int(32 * s), int(32 * s))
    server(c, s)
    badge(c, s, GREEN)
    c.paint(polygon([(21.5 * s, 20.5 * s), (28 * s, 24 * s), (21.5 * s, 27.5 * s)]), WHITE)
    return c


def tray_clients():
    c = Canvas(32, 32)
    server(c, 1)
    badge(c, 1, BLUE)
    c.paint(circle(24, 21.3, 1.9), WHITE)
    c.paint(minus(circle(24, 27.6, 3.6), rect(0, 27.6, 32, 32)), WHITE)
    return c


def tray_stopped():
    c = Canvas(32, 32)
    server(c, 1)
    badge(c, 1, RED)
    c.paint(rect(20.5, 22.7, 27.5, 25.3), WHITE)
    return c


def glyph_start():
    c = Canvas(16, 16)
    c.paint(polygon([(3.5, 2), (14, 8), (3.5, 14)]), (20, 120, 40))
    c.paint(polygon([(5, 4.6), (11.2, 8), (5, 11.4)]), (70, 210, 90))
    return c


def glyph_stop():
    c = Canvas(16, 16)
    c.paint(rounded_rect(2.5, 2.5, 13.5, 13.5, 1.5), (150, 20, 20))
    c.paint(rounded_rect(4, 4, 12, 12, 1), (235, 70, 60))
    return c


def glyph_browser():
    c = Canvas(16, 16)
    c.paint(circle(8, 8, 6.8), (20, 80, 170))
    c.paint(circle(8, 8, 5.8), (90, 170, 240))
    grid = union(line(1.5, 8, 14.5, 8, 0.9), line(8, 1.5, 8, 14.5, 0.9),
                 ring(8, 8, 3.3, 2.5), line(2.5, 5, 13.5, 5, 0.8), line(2.5, 11, 13.5, 11, 0.8))
    c.paint(minus(grid, minus(rect(0, 0, 16, 16), circle(8, 8, 5.8))), WHITE)
    return c


def glyph_about():
    c = Canvas(16, 16)
    c.paint(circle(8, 8, 7), (20, 70, 170))
    c.paint(circle(8, 4.5, 1.3), WHITE)
    c.paint(rect(6.9, 6.7, 9.1, 12.5), WHITE)
    return c


def glyph_help():
    c = Canvas(16, 16)
    c.paint(circle(8, 8, 7), (230, 160, 20))
    hook = minus(ring(8, 5.8, 3.2, 1.6), polygon([(8, 5.8), (0, 9), (0, 16), (8, 16)]))
    c.paint(union(hook, rect(7.1, 7.6, 8.9, 10)), WHITE)
    c.paint(circle(8, 12.2, 1.2), WHITE)
    return c


def glyph_quit():
    c = Canvas(16, 16)
    c.paint(circle(8, 8, 7), (180, 30, 30))
    arc = minus(ring(8, 8.6, 4.6, 3.2), polygon([(8, 8.6), (4.5, 0), (11.5, 0)]))
    c.paint(union(arc, rect(7.2, 2.3, 8.8, 8)), WHITE)
    return c


def glyph_tray():
    c = Canvas(16, 16)
    c.paint(rect(2, 12, 14, 14.5), (60, 60, 80))
    c.paint(polygon([(8, 10.5), (3.5, 5.5), (6.5, 5.5), (6.5, 1.5), (9.5, 1.5), (9.5, 5.5),
                     (12.5, 5.5)]), (30, 90, 200))
    return c


def readme():
    c = Canvas(32, 32)
    page = polygon([(6, 2), (20, 2), (27, 9), (27, 30), (6, 30)])
    c.paint(page, (90, 90, 90))
    c.paint(polygon([(7, 3), (19.5, 3), (26, 9.5), (26, 29), (7, 29)]), WHITE)
    c.paint(polygon([(19.5, 3), (19.5, 9.5), (26, 9.5)]), (200, 200, 210))
    for i, y in enumerate(range(12, 28, 3)):
        c.paint(rect(9.5, y, 23.5 - (4 if i % 2 else 0), y + 1.2), BLUE)
    return c


def main():
    os.makedirs(OUT, exist_ok=True)
    pictures = {
        "tray-listening.png": tray_listening(),
        "tray-clients.png": tray_clients(),
        "tray-stopped.png": tray_stopped(),
        "orvel-ftpserver.png": tray_listening(2),
        "start.png": glyph_start(),
        "stop.png": glyph_stop(),
        "browser.png": glyph_browser(),
        "about.png": glyph_about(),
        "help.png": glyph_help(),
        "quit.png": glyph_quit(),
        "tray.png": glyph_tray(),
        "readme.png": readme(),
    }
    for name, canvas in pictures.items():
        canvas.write_png(os.path.join(OUT, name))
        print("wrote", os.path.normpath(os.path.join(OUT, name)))


if __name__ == "__main__":
    main()
