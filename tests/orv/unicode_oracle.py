#!/usr/bin/env python3
"""Checks every code point's properties, as the engine answers them (unicode_dump), against the
5.1 character database read here directly, with the engine's documented departures from the raw
data: direction ON from U+FFE7 up and outside the BMP, fixed ranges for the case class and for
printability, mirroring searched only inside its ranges, no decomposition in U+3400..U+ABFF nor
into code points outside the BMP, the engine's own private-use scripts, case mappings kept for
letters and the Roman numerals only, and unassigned code points sharing the range around them.

    unicode_oracle.py UNICODE_DUMP UCD_XML [FIRST LAST]

FIRST and LAST (hexadecimal) limit the check to a range of code points, so parts run side by side.
"""
import subprocess
import sys
import xml.etree.ElementTree as ET

CATS = ('Lu Ll Lt Lm Lo Mn Mc Me Nd Nl No Zs Zl Zp Cc Cf Cs Co Cn Pc Pd Ps Pe Pi Pf Po Sm Sc Sk So').split()
BIDI = 'L LRE LRO R AL RLE RLO PDF EN ES ET AN CS NSM BN B S WS ON'.split()
SCRIPT_CODES = ('Latn Grek Cyrl Armn Hebr Arab Syrc Thaa Deva Beng Guru Gujr Orya Taml Telu Knda Mlym '
                'Sinh Thai Laoo Tibt Mymr Geor Hang Ethi Khmr Mong Hira Kana Bopo Hani Zzzz Zyyy Zinh '
                'Cher Cans Ogam Runr Yiii Ital Goth Dsrt Tglg Hano Buhd Tagb Limb Tale Talu Linb Ugar '
                'Shaw Osma Cprt Brai Bugi Copt Glag Tfng Sylo Xpeo Khar Bali Xsux Phnx Phag Nkoo Sund '
                'Lepc Olck Vaii Saur Kali Rjng Lyci Cari Lydi Cham').split()
SCRIPT = {code: i for i, code in enumerate(SCRIPT_CODES)}
SCRIPT['Qaai'] = SCRIPT['Zinh']
PRIVATE = [(0xEEB7, 30), (0xF09B, 14), (0xF1EA, 15), (0xF233, 16), (0xF2A2, 12), (0xF302, 13),
           (0xF318, 30), (0xF31C, 13), (0xF34B, 30), (0xF39F, 9), (0xF575, 30), (0xF671, 9),
           (0xF693, 8), (0xF6BF, 30), (0xF6FF, 8), (0xF700, 18), (0xF70E, 30), (0xF70F, 18),
           (0xF7EE, 30), (0xF816, 8), (0xF848, 30), (0xF84B, 8), (0xF8DE, 11), (0xF8E6, 10),
           (0xF8E8, 32), (0xF8EA, 30), (0xF8EB, 32), (0xF8FF, 30)]
NS = '{http://www.unicode.org/ns/2003/ucd/1.0}'


def load(path):
    data = {}
    group = {}
    for event, el in ET.iterparse(path, events=('start', 'end')):
        tag = el.tag.replace(NS, '')
        if tag == 'group':
            group = dict(el.attrib) if event == 'start' else {}
            continue
        if event != 'end' or tag not in ('char', 'reserved', 'noncharacter', 'surrogate'):
            continue
        attrs = dict(group)
        attrs.update(el.attrib)
        if 'cp' in el.attrib:
            first = last = int(el.attrib['cp'], 16)
        else:
            first, last = int(el.attrib['first-cp'], 16), int(el.attrib['last-cp'], 16)
        for cp in range(first, last + 1):
            data[cp] = attrs
        el.clear()
    return data


def seq(value, cp):
    if value in (None, ''):
        return []
    return [cp] if value == '#' else [int(x, 16) for x in value.split()]


def one(attrs, key, cp):
    s = seq(attrs.get(key), cp)
    return s[0] if s else cp


def case_class(cp, category_bit):
    if cp <= 0xFE:
        if 0x41 <= cp <= 0x5A or 0xC0 <= cp <= 0xD6 or 0xD8 <= cp <= 0xDE:
            return 3
        if 0x61 <= cp <= 0x7A or 0xDF <= cp <= 0xF6 or 0xF8 <= cp <= 0xFE:
            return 1
        return 0
    if 0x2000 <= cp <= 0x20FF or 0x3000 <= cp <= 0xFAFF:
        return 0
    if cp == 0xFF:
        return 1
    for low, high, value in ((0x391, 0x3AB, 3), (0x3AC, 0x3CE, 1), (0x400, 0x42F, 3), (0x430, 0x45E, 1)):
        if low <= cp <= high:
            return value
    return {1: 3, 2: 1, 4: 2}.get(category_bit, 0)


def printable(cp, category_bit):
    if cp < 0x80:
        return cp >= 0x20
    if cp <= 0x6DC:
        return 0xA0 <= cp <= 0xAC or cp >= 0xAE
    return category_bit & 0x1F000 == 0


def main():
    dump_path, xml_path = sys.argv[1:3]
    first, last_cp = (int(sys.argv[3], 16), int(sys.argv[4], 16)) if len(sys.argv) == 5 else (0, 0x10FFFF)
    data = load(xml_path)

    def assigned(cp):
        return data.get(cp, {}).get('gc', 'Cn') != 'Cn'

    def neighbour(cp):
        a = data[cp]
        return (1 << CATS.index(a['gc']), int(a.get('ccc', '0')))

    # Category and combining class of the nearest assigned neighbours, for unassigned ones, over
    # the range checked (starting from the nearest assigned code points outside it).
    prev_cat = {}
    next_cat = {}
    last = None
    cp = first - 1
    while cp >= 0 and not assigned(cp):
        cp -= 1
    if cp >= 0:
        last = neighbour(cp)
    for cp in range(first, last_cp + 1):
        if assigned(cp):
            last = neighbour(cp)
        prev_cat[cp] = last
    last = None
    cp = last_cp + 1
    while cp <= 0x10FFFF and not assigned(cp):
        cp += 1
    if cp <= 0x10FFFF:
        last = neighbour(cp)
    for cp in range(last_cp, first - 1, -1):
        if assigned(cp):
            last = neighbour(cp)
        next_cat[cp] = last

    failures = 0
    output = subprocess.run([dump_path, '%X' % first, '%X' % last_cp], check=True, capture_output=True,
                            text=True).stdout
    lines = output.splitlines()
    if len(lines) != last_cp - first + 1:
        sys.exit('dump has %d lines' % len(lines))
    for line in lines:
        head, _, canonical_part = line.partition(' |')
        f = head.split()
        cp = int(f[0], 16)
        cat, lower, upper, title = (int(x, 16) for x in f[1:5])
        ccc, cclass, prt, script = (int(x) for x in f[5:9])
        direction, mirrored = int(f[9], 16), int(f[10], 16)
        kind_can, kind_compat = int(f[11]), int(f[12])
        n_compat = int(f[14])
        compat = [int(x, 16) for x in f[15:15 + n_compat]]
        canonical = [int(x, 16) for x in canonical_part.split()]
        attrs = data.get(cp, {})
        errors = []

        # Category, case mappings, combining class.
        if cp > 0x10FFFD:
            exp = (1 << 18, cp, cp, cp, 0)
            if (cat, lower, upper, title, ccc) != exp:
                errors.append('defaults')
        elif assigned(cp):
            gc = attrs['gc']
            exp_cat = 1 << CATS.index(gc)
            if gc in ('Lu', 'Ll', 'Lt'):
                exp_map = (one(attrs, 'slc', cp), one(attrs, 'suc', cp), one(attrs, 'stc', cp))
            elif gc == 'Nl' and 0x2160 <= cp <= 0x217F:
                exp_map = (cp + 16, cp, cp) if cp <= 0x216F else (cp, cp - 16, cp - 16)
            else:
                exp_map = (cp, cp, cp)
            if cp < 0x80:
                exp_map = (cp + 32 if 0x41 <= cp <= 0x5A else cp, cp - 32 if 0x61 <= cp <= 0x7A else cp, exp_map[2])
            exp_ccc = 0 if cp < 0x300 else int(attrs.get('ccc', '0'))
            if cat != exp_cat:
                errors.append('category %X expected %X' % (cat, exp_cat))
            if (lower, upper, title) != exp_map:
                errors.append('case %X %X %X expected %X %X %X' % ((lower, upper, title) + exp_map))
            if ccc != exp_ccc:
                errors.append('ccc %d expected %d' % (ccc, exp_ccc))
        else:
            allowed = {(1 << 18, 0)}
            for neighbour in (prev_cat[cp], next_cat[cp]):
                if neighbour:
                    allowed.add((neighbour[0], 0 if cp < 0x300 else neighbour[1]))
            if (cat, 0 if cp < 0x300 else ccc) not in allowed and (cat, 0) not in allowed:
                errors.append('unassigned category %X ccc %d' % (cat, ccc))
            if (lower, upper, title) != (cp, cp, cp):
                errors.append('unassigned with case mapping')
        if cclass != case_class(cp, cat):
            errors.append('case class %d' % cclass)
        if prt != (1 if printable(cp, cat) else 0):
            errors.append('printable %d' % prt)

        # Script.
        if 0xE000 <= cp <= 0xF8FF:
            exp_script = next(s for last_cp, s in PRIVATE if last_cp >= cp)
        elif cp >= 0xE01F0:
            exp_script = 31
        else:
            exp_script = SCRIPT[attrs.get('sc', 'Zzzz')]
        if script != exp_script:
            errors.append('script %d expected %d' % (script, exp_script))

        # Direction and mirroring.
        if cp >= 0xFFE7:
            exp_dir = 1 << 18
        else:
            exp_dir = 1 << BIDI.index(attrs.get('bc', 'L'))
        if direction != exp_dir:
            errors.append('direction %X expected %X' % (direction, exp_dir))
        searched = cp < 0xBC or 0x2039 <= cp <= 0x232A or 0x3008 <= cp <= 0x301B or 0xFE59 <= cp <= 0xFF63
        exp_mirror = int(attrs['bmg'], 16) if searched and attrs.get('bmg') else cp
        if mirrored != exp_mirror:
            errors.append('mirrored %X expected %X' % (mirrored, exp_mirror))

        # One-level decomposition.
        exp_can, exp_compat = (0, [cp]), (0, [cp])
        if 0xA0 <= cp <= 0xFFFF and not 0x3400 <= cp <= 0xABFF:
            if 0xAC00 <= cp <= 0xD7A3:
                s = cp - 0xAC00
                parts = [0x1100 + s // 588, 0x1161 + (s % 588) // 28] + ([0x11A7 + s % 28] if s % 28 else [])
                exp_can = exp_compat = (1, parts)
            else:
                dt = attrs.get('dt', 'none')
                dm = seq(attrs.get('dm'), cp)
                if dt != 'none' and all(x <= 0xFFFF for x in dm):
                    if dt == 'can':
                        exp_can = exp_compat = (1, dm)
                    else:
                        exp_compat = (2, dm)
        got_can = (kind_can, canonical if kind_can == 1 else [int(f[13], 16)])
        if got_can != exp_can:
            errors.append('canonical %s expected %s' % (got_can, exp_can))
        if (kind_compat, compat) != exp_compat:
            errors.append('compatibility %s expected %s' % ((kind_compat, compat), exp_compat))

        if errors:
            failures += 1
            if failures <= 40:
                print('U+%04X: %s' % (cp, '; '.join(errors)))
    if failures:
        sys.exit('%d code points differ' % failures)
    print('all %d code points U+%04X..U+%04X agree' % (len(lines), first, last_cp))


if __name__ == '__main__':
    main()
