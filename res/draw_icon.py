#!/usr/bin/env python3
"""Draws the launcher's icons: the demo's, a quill over marsh water on a
rounded tile, and the plain one a game of a packager's own gets when its
program has none, a light triangle on a slate tile.

Writes launcher.ico and plain.ico (one 32 x 32 image each, 32 bits per
pixel, the only size the launcher carries) and icon-preview.png (the demo's,
4 times as large, for the README) next to this script. Needs only Python 3.
"""
import math
import struct
import zlib
from pathlib import Path

SIZE = 32
SUPERSAMPLE = 8  # samples per pixel side, for smooth edges


def lerp(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def inside_tile(x, y):
    """The rounded square, 1 px margin, corner radius 6."""
    r = 6.0
    cx = min(max(x, 1 + r), SIZE - 1 - r)
    cy = min(max(y, 1 + r), SIZE - 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and 1 <= x <= SIZE - 1 and 1 <= y <= SIZE - 1


def quill_width(t):
    """Half width of the feather's vane along its spine, t from tip 0 to 1."""
    return 4.2 * math.sin(math.pi * min(t, 1.0) ** 0.8) if t < 0.82 else 0.0


def quill(x, y):
    """Colour of the feather at (x, y), or None outside it."""
    # Spine from the nib at lower left to the tip at upper right.
    ax, ay, bx, by = 7.0, 26.0, 26.0, 5.0
    dx, dy = bx - ax, by - ay
    length = math.hypot(dx, dy)
    along = ((x - ax) * dx + (y - ay) * dy) / length
    across = ((x - ax) * -dy + (y - ay) * dx) / length
    t = 1.0 - along / length  # 0 at the tip, 1 at the nib
    if not 0.0 <= t <= 1.0:
        return None
    if abs(across) <= 0.55:
        return (120, 72, 24)  # the shaft
    bend = 0.9 * (1.0 - t)
    if abs(across - bend) <= quill_width(t):
        barb = (along * 1.6 + across * 0.8) % 2.0 < 1.0
        return (250, 214, 120) if barb else (236, 188, 84)
    return None


def pixel(x, y):
    if not inside_tile(x, y):
        return (0, 0, 0, 0)
    colour = quill(x, y)
    if colour is None:
        water = y > 21.5 + 0.8 * math.sin(x * 0.7)
        top, bottom = ((30, 110, 120), (18, 70, 90)) if water else ((44, 128, 92), (28, 96, 78))
        colour = lerp(top, bottom, y / SIZE)
    return (*colour, 255)


def plain_pixel(x, y):
    if not inside_tile(x, y):
        return (0, 0, 0, 0)
    # A "start" triangle pointing right, centred on the tile.
    if 12.0 <= x <= 23.0 and abs(y - 16.0) <= (23.0 - x) * 0.62:
        return (236, 240, 244, 255)
    return (*lerp((92, 104, 120), (56, 64, 78), y / SIZE), 255)


def render(pixel=pixel):
    rows = []
    n = SUPERSAMPLE
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    r, g, b, a = pixel(px + (sx + 0.5) / n, py + (sy + 0.5) / n)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if acc[3]:
                row.append(tuple(round(c / acc[3]) for c in acc[:3]) + (round(alpha),))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def ico(rows):
    # One DIB image: its height counts the colour rows and the mask rows.
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask = bytearray()
    for row in reversed(rows):
        bits = 0
        for r, g, b, a in row:
            bits = bits << 1 | (a == 0)
        mask += struct.pack(">I", bits)
    image = header + colour + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def png(rows, scale):
    raw = b""
    for row in rows:
        line = b"".join(bytes(p) * scale for p in row)
        raw += (b"\0" + line) * scale
    size = SIZE * scale

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    here = Path(__file__).resolve().parent
    picture = render()
    (here / "launcher.ico").write_bytes(ico(picture))
    (here / "plain.ico").write_bytes(ico(render(plain_pixel)))
    (here / "icon-preview.png").write_bytes(png(picture, 4))
