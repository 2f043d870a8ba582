#!/usr/bin/env python3
"""Draws the demo page's four pictures as PNGs in the directory given (qovtool then encodes each in
its format): shapes.png (a few flat colours, for QPI), gradient.png (smooth gradients, for QGI),
noise.png (a photograph-like field of smoothed noise, for QDI) and rings.png (shaded rings, for
QWI). Everything is computed here; the same bytes come out on every run."""
import math
import struct
import sys
import zlib
from pathlib import Path


def write_png(path, width, height, pixel):
    """An 8-bit RGB PNG; pixel(x, y) gives (r, g, b)."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(max(0, min(255, int(round(c)))) for c in pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    Path(path).write_bytes(png)


def shapes(x, y):
    """A sky, a sun, a house and a lawn in six colours."""
    if (x - 48) ** 2 + (y - 12) ** 2 <= 64:
        return (250, 204, 21)
    if 14 <= x < 38 and 26 <= y < 42:
        return (185, 28, 28) if 22 <= x < 30 and 32 <= y else (241, 245, 249)
    if 12 <= x < 40 and 14 <= y < 26 and abs(x - 26) <= (y - 14) * 14 // 12:
        return (127, 29, 29)
    if y >= 42:
        return (22, 163, 74)
    return (125, 211, 252)


def gradient(x, y):
    """Red to blue across, dark to light down, a green ramp on the diagonal."""
    return (255 - x * 255 / 95, 128 + 127 * math.sin((x + y) / 40.0), 60 + y * 195 / 71)


class Noise:
    """Value noise on a lattice, smoothed and summed over octaves (a small fixed generator)."""

    def __init__(self, seed):
        self.state = seed
        self.grid = {}

    def lattice(self, i, j):
        key = (i, j)
        if key not in self.grid:
            h = (i * 374761393 + j * 668265263 + self.state) & 0xFFFFFFFF
            h = ((h ^ (h >> 13)) * 1274126177) & 0xFFFFFFFF
            self.grid[key] = ((h ^ (h >> 16)) & 0xFFFF) / 65535.0
        return self.grid[key]

    def value(self, x, y):
        i, j = math.floor(x), math.floor(y)
        fx, fy = x - i, y - j
        sx, sy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
        a, b = self.lattice(i, j), self.lattice(i + 1, j)
        c, d = self.lattice(i, j + 1), self.lattice(i + 1, j + 1)
        return (a + (b - a) * sx) * (1 - sy) + (c + (d - c) * sx) * sy

    def field(self, x, y):
        total, scale, weight = 0.0, 1 / 24.0, 0.5
        for _ in range(5):
            total += weight * self.value(x * scale, y * scale)
            scale, weight = scale * 2, weight / 2
        return total / 0.96875


NOISE = Noise(20261215)


def noise(x, y):
    """Hills under a sky: the field's height picks earth or grass, a little grain on top."""
    n = NOISE.field(x, y)
    grain = (NOISE.lattice(x * 7, y * 13) - 0.5) * 18
    horizon = 30 + 18 * NOISE.field(x, 500)
    if y < horizon:
        return (120 + y + grain, 170 + y + grain, 235 + grain / 2)
    shade = 0.55 + 0.45 * n
    return (90 * shade + 70 * n + grain, 150 * shade + grain, 60 * shade + grain)


def rings(x, y):
    """Shaded concentric rings around an off-centre point."""
    r = math.hypot(x - 54, y - 40)
    wave = 0.5 + 0.5 * math.cos(r / 3.2)
    return (40 + 200 * wave, 60 + 120 * (1 - wave) + r, 200 - 150 * wave * (r / 70 if r < 70 else 1))


PICTURES = {
    "shapes.png": (64, 48, shapes),
    "gradient.png": (96, 72, gradient),
    "noise.png": (128, 96, noise),
    "rings.png": (112, 84, rings),
}

if __name__ == "__main__":
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, (w, h, f) in PICTURES.items():
        write_png(out / name, w, h, f)
