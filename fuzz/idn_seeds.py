#!/usr/bin/env python3
"""Writes the seed corpus of idn_fuzz under the directory given: a capacity in two bytes, then a
host name, each ASCII unit as its byte and every other unit as 0x80 and the unit little-endian."""
import struct
import sys
from pathlib import Path

def encode(capacity, name):
    out = bytearray(struct.pack("<H", capacity))
    raw = name.encode("utf-16-le", "surrogatepass")
    units = struct.unpack("<%dH" % (len(raw) // 2), raw)
    for unit in units:
        out += bytes([unit]) if unit < 0x80 else bytes([0x80]) + struct.pack("<H", unit)
    return bytes(out)

SEEDS = {
    "ascii": (64, "www.example.com."),
    "latin": (40, "www.b\u00fccher.de"),
    "cjk": (200, "tokyo\u6771\u4eac.\u4e2d\u56fd"),
    "pair": (30, "\U00020bb7\u91ce\u5bb6.jp"),
    "lone": (12, ".\ud800x..a"),
    "long": (300, "\u00fc" + "a" * 63 + ".org"),
}

folder = Path(sys.argv[1]) / "idn_fuzz"
folder.mkdir(parents=True, exist_ok=True)
for name, (capacity, text) in SEEDS.items():
    (folder / name).write_bytes(encode(capacity, text))
