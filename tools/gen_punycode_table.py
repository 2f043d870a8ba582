#!/usr/bin/env python3
"""Writes the golden Punycode table for the IDN tests: one label a line, its code points in hex
separated by spaces, a tab, then Python's punycode codec's encoding of it. The labels are drawn
from several scripts and beyond the basic plane with a fixed seed, so the table never changes."""
import random
import sys

RANGES = [
    (0x00E0, 0x00FF),    # Latin-1 letters
    (0x0100, 0x017F),    # Latin Extended-A
    (0x03B1, 0x03C9),    # Greek
    (0x0430, 0x044F),    # Cyrillic
    (0x05D0, 0x05EA),    # Hebrew
    (0x0627, 0x064A),    # Arabic
    (0x0905, 0x0939),    # Devanagari
    (0x0E01, 0x0E2E),    # Thai
    (0x3041, 0x3096),    # Hiragana
    (0x4E00, 0x9FFF),    # CJK
    (0xAC00, 0xD7A3),    # Hangul
    (0x10400, 0x1044F),  # Deseret
    (0x1F300, 0x1F5FF),  # symbols
    (0x20000, 0x2A6DF),  # CJK Extension B
    (0x10FF00, 0x10FFFD),  # the last plane
]
BASIC = "abcdefghijklmnopqrstuvwxyz0123456789-"

def label(rng):
    chosen = rng.sample(RANGES, rng.randint(1, 3))
    length = rng.randint(1, 20)
    out = []
    for _ in range(length):
        if rng.random() < 0.3:
            out.append(rng.choice(BASIC))
        else:
            lo, hi = rng.choice(chosen)
            out.append(chr(rng.randint(lo, hi)))
    if all(ord(c) < 0x80 for c in out):
        lo, hi = chosen[0]
        out[rng.randrange(len(out))] = chr(rng.randint(lo, hi))
    return "".join(out)

def main():
    rng = random.Random(3492)
    labels = [label(rng) for _ in range(2000)]
    # Long ones near the 64-character limit, and plain ASCII (encoded with a trailing delimiter).
    labels += ["\u00fc" + "a" * n for n in range(55, 66)]
    labels += ["\u4e2d" * n for n in range(10, 20)]
    labels += ["abc", "a-b"]
    with open(sys.argv[1], "w", encoding="ascii") as out:
        for text in labels:
            points = " ".join("%x" % ord(c) for c in text)
            out.write("%s\t%s\n" % (points, text.encode("punycode").decode("ascii")))

main()
