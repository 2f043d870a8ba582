#!/usr/bin/env python3
"""Writes the code-table files ("<normalised name>.enc") of the charset registry from Python's codecs.

Usage: gen_code_tables.py OUTPUT_DIR

Single-byte charsets are byte-keyed: entry values are Unicode units, trail bytes the charset's
bytes. Multi-byte charsets are value-keyed: entry values are the byte codes, an entry's pair
(lead range byte, trail byte) the Unicode unit. Entries are sorted by value; entry 0 is a filler
(value = base, pair 0), since a value lookup never finds entry 0. Only BMP units are kept; codes
that decode to more than one unit or outside the BMP are dropped and counted. Where two codes
decode to one unit, the code Python's encoder gives is the one the unit encodes to.

Every file is read back with the reader below (the same lookups the converter makes) and every
kept mapping is checked both ways; a difference fails the generator.
"""
import codecs
import struct
import sys
from pathlib import Path

# (canonical name, Python codec, id). The file name is the canonical name normalised to [0-9a-z].
TABLES = [
    ("ISO8859-2", "iso8859_2", 2), ("ISO8859-3", "iso8859_3", 3), ("ISO8859-4", "iso8859_4", 4),
    ("ISO8859-5", "iso8859_5", 5), ("ISO8859-6", "iso8859_6", 6), ("ISO8859-7", "iso8859_7", 7),
    ("ISO8859-8", "iso8859_8", 8), ("ISO8859-9", "iso8859_9", 9), ("ISO8859-10", "iso8859_10", 10),
    ("ISO8859-11", "iso8859_11", 11), ("ISO8859-13", "iso8859_13", 12),
    ("ISO8859-14", "iso8859_14", 13), ("ISO8859-15", "iso8859_15", 14),
    ("ISO8859-16", "iso8859_16", 15), ("windows-1250", "cp1250", 16),
    ("windows-1251", "cp1251", 17), ("windows-1253", "cp1253", 19),
    ("windows-1254", "cp1254", 20), ("windows-1255", "cp1255", 21),
    ("windows-1256", "cp1256", 22), ("windows-1257", "cp1257", 23),
    ("windows-1258", "cp1258", 24), ("windows-874", "cp874", 25), ("TIS620", "tis_620", 26),
    ("KOI8_R", "koi8_r", 29), ("KOI8_U", "koi8_u", 30), ("Big5", "big5", 31),
    ("Big5_HKSCS", "big5hkscs", 32), ("EUC_JP", "euc_jp", 33), ("EUC_KR", "euc_kr", 34),
    ("GB2312", "gb2312", 35), ("GBK", "gbk", 36), ("JOHAB", "johab", 37),
    ("KSC5601", "euc_kr", 38), ("Shift_JIS", "shift_jis", 40), ("ISO-2022-JP", None, 41),
    ("windows-949", "cp949", 42), ("ISO-8859-8-I", "iso8859_8", 43), ("cp864", "cp864", 44),
]

MAX_OFFSET = 0xFFFF


def normalise(name):
    return "".join(c for c in name.lower() if c.isdigit() or "a" <= c <= "z")


def decode_one(codec, data):
    """The one BMP unit `data` decodes to, None when invalid, "drop" when more or wider."""
    try:
        text = data.decode(codec)
    except UnicodeDecodeError:
        return None
    if len(text) != 1 or ord(text) > 0xFFFF:
        return "drop" if text else None
    return ord(text)


def single_byte(codec):
    mapping = {}
    for b in range(256):
        u = decode_one(codec, bytes([b]))
        if isinstance(u, int):
            mapping[b] = u
    return mapping


def multi_byte(codec):
    """{code: unit} for every valid sequence of one to three bytes, and the dropped count."""
    mapping, dropped = {}, 0
    for b in range(0x80, 0x100):
        u = decode_one(codec, bytes([b]))
        if isinstance(u, int):
            mapping[b] = u
            continue
        for t in range(0x21, 0x100):
            u = decode_one(codec, bytes([b, t]))
            if u == "drop":
                dropped += 1
            elif isinstance(u, int):
                mapping[(b << 8) | t] = u
    if codec == "euc_jp":
        for t in range(0xA1, 0xFF):
            for t2 in range(0xA1, 0xFF):
                u = decode_one(codec, bytes([0x8F, t, t2]))
                if u == "drop":
                    dropped += 1
                elif isinstance(u, int):
                    mapping[(0x8F << 16) | (t << 8) | t2] = u
    return mapping, dropped


def jis0208():
    """JIS X 0208 in EUC form: {code: unit}, from Python's ISO-2022-JP codec."""
    mapping = {}
    for r in range(0x21, 0x7F):
        for c in range(0x21, 0x7F):
            u = decode_one("iso2022_jp", b"\x1b$B" + bytes([r, c]) + b"\x1b(B")
            if isinstance(u, int):
                mapping[((r | 0x80) << 8) | (c | 0x80)] = u
    return mapping


def identity_base(mapping, limit=0x7F):
    """The highest base b: every byte up to b maps to itself and no other code maps to a unit <= b."""
    base = -1
    while base < limit and mapping.get(base + 1) == base + 1:
        base += 1
    others = [u for code, u in mapping.items() if code > base]
    while others and min(others) <= base:
        base = min(others) - 1
        others = [u for code, u in mapping.items() if code > base]
    assert base >= 0, "no identity base"
    return base


def gaps(values):
    """(position, gap) for every jump between entry p and p + 1."""
    out = []
    for p in range(len(values) - 1):
        g = values[p + 1] - values[p] - 1
        assert g >= 0, "values must ascend"
        if g:
            out.append((p, g))
    return out


def u16(v):
    return struct.pack("<H", v)


def build(name, table_id, base, byte_keyed, max_bytes, entries, preferred):
    """entries: [(value, lead, trail)] sorted by value, entry 0 the filler. preferred: the set of
    entry indices that must come first for their pair (duplicates' encodings)."""
    values = [e[0] for e in entries]
    trails = bytes(e[2] for e in entries)
    # Lead ranges: runs of consecutive indices with one lead byte, at most 256 long; a preferred
    # duplicate stands alone, first among its lead's ranges.
    ranges = []
    start = 0
    for i in range(1, len(entries) + 1):
        if (i == len(entries) or entries[i][1] != entries[start][1] or i - start == 256
                or i in preferred or (i - 1) in preferred):
            ranges.append((entries[start][1], 0 if start in preferred else 1, start, i - 1 - start))
            start = i
    if byte_keyed and max_bytes == 1:
        ranges = [(0, 1, 0, min(255, len(entries) - 1))]
    ranges.sort(key=lambda r: (r[0], r[1]))
    g1, g2, g3 = [], [], []
    for p, g in gaps(values):
        (g1 if g <= 0xFF else g2 if g <= 0xFFFF else g3).append((p, g))

    sections = {}
    sections[0] = struct.pack("<HBBHHHH", base, 1 if byte_keyed else 0, max_bytes, 0, len(g1), len(g2), len(g3))
    sections[1] = u16(0) + u16(len(entries)) + trails
    sections[2] = (u16(0) + u16(len(ranges)) + b"\0" * 4 + b"".join(u16(r[2]) for r in ranges)
                   + bytes(r[3] for r in ranges) + bytes(r[0] for r in ranges))
    if g1:
        sections[3] = u16(0) + u16(len(g1)) + b"\0\0" + b"".join(u16(p) for p, _ in g1) + bytes(g for _, g in g1)
    if g2:
        sections[4] = u16(0) + u16(len(g2)) + b"\0\0" + b"".join(u16(p) for p, _ in g2) + b"".join(u16(g) for _, g in g2)
    directory_at = 24 + len(name)
    directory_at += (-directory_at) % 2
    n = len(sections) + (1 if g3 else 0)
    first_section = directory_at + 2 + 4 * n
    body = b""
    offsets = {}
    for number in sorted(sections):
        body += b"\0" * ((-len(body)) % 4)
        offsets[number] = len(body)
        body += sections[number]
    if g3:
        body += b"\0" * ((-len(body)) % 4)
        offsets[5] = len(body)
        head = u16(0) + u16(len(g3)) + b"\0\0"
        positions = b"".join(u16(p) for p, _ in g3)
        # The pad puts the 32-bit gaps on a four-byte boundary of the file.
        pad = (-(first_section + len(body) + len(head) + 2 + len(positions))) % 4
        body += head + u16(pad) + positions + b"\0" * pad + b"".join(struct.pack("<I", g) for _, g in g3)
    for number, off in offsets.items():
        assert off <= MAX_OFFSET, f"{name}: section {number} lies beyond 64 KB"
    header = bytearray(24)
    header[0:8] = b"ZCODETAB"
    header[12:14] = u16(directory_at - 12)
    header[16:18] = u16(table_id)
    header[23] = len(name)
    header += name.encode("ascii")
    header += b"\0" * (directory_at - len(header))
    directory = u16(n) + b"".join(u16(k) + u16(offsets[k]) for k in sorted(offsets))
    return bytes(header) + directory + body


class Reader:
    """The converter's lookups over a file, written again from the format."""

    def __init__(self, data):
        self.data = data
        at = 12 + struct.unpack_from("<H", data, 12)[0]
        self.id = struct.unpack_from("<H", data, 16)[0]
        self.name = data[24:24 + data[23]].decode("ascii")
        n = struct.unpack_from("<H", data, at)[0]
        first = at + 2 + 4 * n
        sec = {}
        for k in range(n):
            number, off = struct.unpack_from("<HH", data, at + 2 + 4 * k)
            sec[number] = first + off
        self.base, self.byte_keyed, self.max_bytes, _, c1, c2, c3 = struct.unpack_from("<HBBHHHH", data, sec[0])
        e = struct.unpack_from("<H", data, sec[1] + 2)[0]
        self.trails = data[sec[1] + 4:sec[1] + 4 + e]
        r = struct.unpack_from("<H", data, sec[2] + 2)[0]
        s = sec[2] + 8
        self.firsts = struct.unpack_from(f"<{r}H", data, s)
        self.lengths = data[s + 2 * r:s + 3 * r]
        self.leads = data[s + 3 * r:s + 4 * r]
        gl = []
        if c1:
            s = sec[3] + 6
            gl += zip(struct.unpack_from(f"<{c1}H", data, s), data[s + 2 * c1:s + 3 * c1])
        if c2:
            s = sec[4] + 6
            gl += zip(struct.unpack_from(f"<{c2}H", data, s), struct.unpack_from(f"<{c2}H", data, s + 2 * c2))
        if c3:
            pad = struct.unpack_from("<H", data, sec[5] + 6)[0]
            s = sec[5] + 8
            gl += zip(struct.unpack_from(f"<{c3}H", data, s), struct.unpack_from(f"<{c3}I", data, s + 2 * c3 + pad))
        gl.sort()
        self.values, v, jump = [], self.base, dict(gl)
        for i in range(e):
            self.values.append(v)
            v += 1 + jump.get(i, 0)
        self.by_value = {}
        for i, val in enumerate(self.values):
            if i:
                self.by_value[val] = i
        self.by_pair = {}
        order = sorted(range(r), key=lambda k: self.leads[k])  # stable: the file's order per lead
        assert list(order) == list(range(r)), "lead bytes must ascend"
        for k in range(r):
            for i in range(self.firsts[k], self.firsts[k] + self.lengths[k] + 1):
                self.by_pair.setdefault((self.leads[k] << 8) | self.trails[i], i)

    def lead(self, i):
        for k in range(len(self.firsts)):
            if self.firsts[k] <= i <= self.firsts[k] + self.lengths[k]:
                return self.leads[k]
        return 0


def check(data, name, table_id, mapping, encoder_choice, byte_keyed):
    rd = Reader(data)
    assert (rd.id, rd.name) == (table_id, name), f"{name}: header"
    for code, unit in mapping.items():
        if byte_keyed:
            if code <= rd.base:
                assert unit == code
                continue
            i = rd.trails.index(code, 1) if code in rd.trails[1:] else None
            assert i is not None and rd.values[i] == unit, f"{name}: decode {code:#x}"
            j = rd.by_value.get(unit)
            assert j and rd.trails[j] == encoder_choice[unit], f"{name}: encode {unit:#x}"
        else:
            if code <= rd.base and table_id != 41:
                assert unit == code
                continue
            i = rd.by_value.get(code)
            assert i and ((rd.lead(i) << 8) | rd.trails[i]) == unit, f"{name}: decode {code:#x}"
            if unit > rd.base:
                j = rd.by_pair.get(unit)
                assert j is not None and rd.values[j] == encoder_choice[unit], f"{name}: encode {unit:#x}"


def generate(name, codec, table_id):
    dropped = 0
    if table_id == 41:
        mapping, byte_keyed, max_bytes, base = jis0208(), False, 2, 0x7F
    elif codec in ("big5", "big5hkscs", "euc_jp", "euc_kr", "gb2312", "gbk", "johab", "shift_jis", "cp949"):
        mapping, dropped = multi_byte(codec)
        for b in range(0x80):
            u = decode_one(codec, bytes([b]))
            if isinstance(u, int):
                mapping[b] = u
        byte_keyed = False
        max_bytes = max((code.bit_length() + 7) // 8 for code in mapping)
        base = identity_base(mapping)
    else:
        mapping, byte_keyed, max_bytes = single_byte(codec), True, 1
        base = identity_base(mapping, 0xFF)

    encoder_choice = {}
    if byte_keyed:
        entries = [(base, 0, 0)] + sorted((u, 0, b) for b, u in mapping.items() if b > base)
        for b, u in sorted(mapping.items()):
            encoder_choice.setdefault(u, b)
        units = [e[0] for e in entries]
        assert len(set(units)) == len(units), f"{name}: two bytes give one unit"
        preferred = set()
    else:
        entries = [(base, 0, 0)] + sorted((code, u >> 8, u & 0xFF) for code, u in mapping.items()
                                         if code > base or table_id == 41)
        by_unit = {}
        for code, u in sorted(mapping.items()):
            by_unit.setdefault(u, []).append(code)
        preferred = set()
        index_of = {e[0]: i for i, e in enumerate(entries)}
        for u, codes in by_unit.items():
            choice = codes[0]
            if len(codes) > 1 and table_id != 41:
                try:
                    enc = chr(u).encode(codec)
                    value = int.from_bytes(enc, "big")
                    if value in codes:
                        choice = value
                except UnicodeEncodeError:
                    pass
                preferred.add(index_of[choice])
            encoder_choice[u] = choice
    data = build(name, table_id, base, byte_keyed, max_bytes, entries, preferred)
    check(data, name, table_id, mapping, encoder_choice, byte_keyed)
    return data, dropped


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, codec, table_id in TABLES:
        data, dropped = generate(name, codec, table_id)
        (out / (normalise(name) + ".enc")).write_bytes(data)
        if dropped:
            print(f"{name}: {dropped} sequences outside the BMP or of several units dropped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
