#!/usr/bin/env python3
"""Draws the service's tray logo and writes it as logo.ico: one 32x32 image, 32 bits per pixel, 4,286 bytes.

The mark is an AND gate feeding an output line, with two basic events below it, white and amber on a blue
rounded square. Shapes are described as signed distances and antialiased by supersampling, so the script
needs nothing beyond the Python standard library. Usage: draw_logo.py [output path], default logo.ico
beside this script.
"""

import math
import os
import struct
import sys

SIZE = 32
SAMPLES = 8  # per axis and pixel

BACKGROUND_TOP = (0x23, 0x6F, 0xC4)
BACKGROUND_BOTTOM = (0x12, 0x47, 0x8F)
GLYPH = (0xFF, 0xFF, 0xFF)
EVENT = (0xFF, 0xB3, 0x2E)


def rounded_square(x, y):
    """Signed distance to the rounded square that forms the icon's plate."""
    half, radius, centre = 15.0, 6.0, 16.0
    qx = abs(x - centre) - (half - radius)
    qy = abs(y - centre) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment(x, y, ax, ay, bx, by, half_width):
    """Signed distance to a line from (ax, ay) to (bx, by) with flat-capped width 2 * half_width."""
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) - half_width


def and_gate(x, y):
    """Signed distance to the gate: a half disc on top of a short rectangle, flat side down."""
    cx, cy, radius, bottom = 16.0, 16.0, 7.0, 20.5
    if y <= cy:
        return math.hypot(x - cx, y - cy) - radius
    return max(abs(x - cx) - radius, y - bottom, cy - y)


def event_circle(x, y, cx):
    return math.hypot(x - cx, y - 26.0) - 3.0


def shapes():
    """Layers from back to front: (distance function, colour function)."""

    def background(_x, y):
        t = min(max((y - 1.0) / 30.0, 0.0), 1.0)
        return tuple(round(a + (b - a) * t) for a, b in zip(BACKGROUND_TOP, BACKGROUND_BOTTOM))

    return [
        (rounded_square, background),
        (lambda x, y: segment(x, y, 16.0, 3.5, 16.0, 9.5, 1.25), lambda _x, _y: GLYPH),
        (and_gate, lambda _x, _y: GLYPH),
        (lambda x, y: segment(x, y, 11.0, 20.0, 11.0, 23.5, 1.1), lambda _x, _y: GLYPH),
        (lambda x, y: segment(x, y, 21.0, 20.0, 21.0, 23.5, 1.1), lambda _x, _y: GLYPH),
        (lambda x, y: event_circle(x, y, 11.0), lambda _x, _y: EVENT),
        (lambda x, y: event_circle(x, y, 21.0), lambda _x, _y: EVENT),
    ]


def render():
    """Returns rows top to bottom of (r, g, b, a) tuples with straight alpha."""
    layers = shapes()
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            r = g = b = a = 0.0  # premultiplied accumulation over the samples
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = px + (sx + 0.5) / SAMPLES
                    y = py + (sy + 0.5) / SAMPLES
                    cr = cg = cb = ca = 0.0
                    for distance, colour in layers:
                        if distance(x, y) <= 0.0:
                            cr, cg, cb = colour(x, y)
                            ca = 1.0
                    r, g, b, a = r + cr * ca, g + cg * ca, b + cb * ca, a + ca
            n = SAMPLES * SAMPLES
            if a == 0.0:
                row.append((0, 0, 0, 0))
            else:
                row.append((round(r / a), round(g / a), round(b / a), round(255 * a / n)))
        rows.append(row)
    return rows


def ico_bytes(rows):
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # DIB rows are stored bottom-up
        bits = 0
        for i, (r, g, b, a) in enumerate(row):
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits |= 1 << (31 - i)
        mask += struct.pack(">I", bits)  # one 32-bit row, most significant bit is the leftmost pixel
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + pixels + mask
    icondir = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return icondir + entry + image


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "logo.ico")
    data = ico_bytes(render())
    assert len(data) == 4286, len(data)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
