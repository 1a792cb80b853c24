#!/usr/bin/python3
"""Stand-ins for the program's own images, so that the window's tests can tell the
icons apart: plain discs and squares in distinct colours."""
import importlib.util
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "make_images", os.path.join(here, "../../../../plugins/desktop/images/make_images.py"))
images = importlib.util.module_from_spec(spec)
spec.loader.exec_module(images)


def disc(size, colour):
    r = size / 2.0

    def pixel(x, y):
        inside = (x + 0.5 - r) ** 2 + (y + 0.5 - r) ** 2 <= (r - 0.5) ** 2
        return colour + (255,) if inside else (0, 0, 0, 0)
    return pixel


def square(colour):
    return lambda x, y: colour + (255,)


os.makedirs(os.path.join(here, "images"), exist_ok=True)
images.write_png(os.path.join(here, "logo.png"), 371, 371, disc(371, (40, 120, 200)))
images.write_png(os.path.join(here, "images/status_enable.png"), 16, 16, disc(16, (0, 200, 0)))
images.write_png(os.path.join(here, "images/status_disable.png"), 16, 16, disc(16, (220, 0, 0)))
images.write_png(os.path.join(here, "images/connect.png"), 32, 32, square((0, 160, 0)))
images.write_png(os.path.join(here, "images/disconnect.png"), 32, 32, square((160, 0, 0)))
images.write_png(os.path.join(here, "images/display.png"), 32, 32, square((0, 0, 160)))
images.write_png(os.path.join(here, "images/quit.png"), 16, 16, square((90, 90, 90)))
sys.exit(0)
