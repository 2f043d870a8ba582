#!/usr/bin/env python3
"""Writes the text engine's Unicode tables (runtime/orv/src/base/sl_unicode_data.cpp).

Inputs: the Unicode 5.1 character database in XML without Unihan (ucd.nounihan.grouped.xml) and
the special-casing file (SpecialCasing.txt; its conditional and unconditional rows).

    gen_unicode_tables.py UCD_XML SPECIAL_CASING OUTPUT_CPP

Beside OUTPUT_CPP it writes sl_break_data.cpp: the break iterator's class tables (character,
word, line and sentence) from the grapheme, word, line and sentence break properties; and in the
renderer's folder (../render) or_arabic_forms.cpp: the Arabic shaper's initial, medial and final
presentation forms of every letter.

Prints the table sizes on stdout.
"""

import sys
import xml.etree.ElementTree as ET

NS = '{http://www.unicode.org/ns/2003/ucd/1.0}'
LAST = 0x10FFFD  # the property table covers U+0000..U+10FFFD

CATEGORIES = ['Lu', 'Ll', 'Lt', 'Lm', 'Lo', 'Mn', 'Mc', 'Me', 'Nd', 'Nl', 'No', 'Zs', 'Zl', 'Zp',
              'Cc', 'Cf', 'Cs', 'Co', 'Cn', 'Pc', 'Pd', 'Ps', 'Pe', 'Pi', 'Pf', 'Po', 'Sm', 'Sc',
              'Sk', 'So']
CAT = {name: i for i, name in enumerate(CATEGORIES)}
CAT_PAIR_EVEN, CAT_PAIR_ODD = 30, 31

BIDI = ['L', 'LRE', 'LRO', 'R', 'AL', 'RLE', 'RLO', 'PDF', 'EN', 'ES', 'ET', 'AN', 'CS', 'NSM',
        'BN', 'B', 'S', 'WS', 'ON']
BIDI_BIT = {name: i for i, name in enumerate(BIDI)}

SCRIPTS = {
    'Latn': 0, 'Grek': 1, 'Cyrl': 2, 'Armn': 3, 'Hebr': 4, 'Arab': 5, 'Syrc': 6, 'Thaa': 7,
    'Deva': 8, 'Beng': 9, 'Guru': 10, 'Gujr': 11, 'Orya': 12, 'Taml': 13, 'Telu': 14, 'Knda': 15,
    'Mlym': 16, 'Sinh': 17, 'Thai': 18, 'Laoo': 19, 'Tibt': 20, 'Mymr': 21, 'Geor': 22,
    'Hang': 23, 'Ethi': 24, 'Khmr': 25, 'Mong': 26, 'Hira': 27, 'Kana': 28, 'Bopo': 29,
    'Hani': 30, 'Zzzz': 31, 'Zyyy': 32, 'Zinh': 33, 'Qaai': 33, 'Cher': 34, 'Cans': 35,
    'Ogam': 36, 'Runr': 37, 'Yiii': 38, 'Ital': 39, 'Goth': 40, 'Dsrt': 41, 'Tglg': 42,
    'Hano': 43, 'Buhd': 44, 'Tagb': 45, 'Limb': 46, 'Tale': 47, 'Talu': 48, 'Linb': 49,
    'Ugar': 50, 'Shaw': 51, 'Osma': 52, 'Cprt': 53, 'Brai': 54, 'Bugi': 55, 'Copt': 56,
    'Qaac': 56, 'Glag': 57, 'Tfng': 58, 'Sylo': 59, 'Xpeo': 60, 'Khar': 61, 'Bali': 62,
    'Xsux': 63, 'Phnx': 64, 'Phag': 65, 'Nkoo': 66, 'Sund': 67, 'Lepc': 68, 'Olck': 69,
    'Vaii': 70, 'Saur': 71, 'Kali': 72, 'Rjng': 73, 'Lyci': 74, 'Cari': 75, 'Lydi': 76,
    'Cham': 77,
}
SCRIPT_TABLE_END = 0xE01F0

# Case pairs whose offsets do not fit the 14-bit field go to the exception lists.
LOWER_EXCEPTIONS = {0x023A: 0x2C65, 0x023E: 0x2C66, 0x212A: 0x006B, 0x212B: 0x00E5,
                    0x2C62: 0x026B, 0x2C64: 0x027D,
                    0x2C6D: 0x0251, 0x2C6E: 0x0271, 0x2C6F: 0x0250, 0xA77D: 0x1D79}
UPPER_EXCEPTIONS = {0x026B: 0x2C62, 0x027D: 0x2C64, 0x2C65: 0x023A, 0x2C66: 0x023E,
                    0x0251: 0x2C6D, 0x0271: 0x2C6E, 0x0250: 0x2C6F, 0x1D79: 0xA77D}

SPECIAL_CONDITIONS = {'': 0, 'Final_Sigma': 1, 'lt After_Soft_Dotted': 2, 'lt More_Above': 3,
                      'lt': 4, 'tr': 5, 'az': 6, 'tr After_I': 7, 'az After_I': 8,
                      'tr Not_Before_Dot': 9, 'az Not_Before_Dot': 10}
SPECIAL_ROWS = 119

# Private-use scripts: last code point and script.
PRIVATE_SCRIPTS = [
    (0xEEB7, 30), (0xF09B, 14), (0xF1EA, 15), (0xF233, 16), (0xF2A2, 12), (0xF302, 13),
    (0xF318, 30), (0xF31C, 13), (0xF34B, 30), (0xF39F, 9), (0xF575, 30), (0xF671, 9),
    (0xF693, 8), (0xF6BF, 30), (0xF6FF, 8), (0xF700, 18), (0xF70E, 30), (0xF70F, 18),
    (0xF7EE, 30), (0xF816, 8), (0xF848, 30), (0xF84B, 8), (0xF8DE, 11), (0xF8E6, 10),
    (0xF8E8, 32), (0xF8EA, 30), (0xF8EB, 32), (0xF8FF, 30)]

# Combining marks and their spacing forms.
SPACING_FORMS = [
    (0x0300, 0x0060), (0x0301, 0x00B4), (0x0302, 0x005E), (0x0303, 0x007E), (0x0304, 0x00AF),
    (0x0305, 0x00AF), (0x0306, 0x02D8), (0x0307, 0x02D9), (0x0308, 0x00A8), (0x0309, 0x02C0),
    (0x030A, 0x02DA), (0x030B, 0x02DD), (0x030C, 0x02C7), (0x030D, 0x02C8), (0x0310, 0x0901),
    (0x0312, 0x02BB), (0x0313, 0x02BC), (0x0314, 0x02BD), (0x0315, 0x02BC),
    (0x064B, 0xFE70), (0x064C, 0xFE72), (0x064D, 0xFE74), (0x064E, 0xFE76), (0x064F, 0xFE78),
    (0x0650, 0xFE7A), (0x0651, 0xFE7C), (0x0652, 0xFE7E)]

FOLDING_LETTERS = [(0x00D0, 'D'), (0x00D8, 'O'), (0x00F0, 'd'), (0x00F8, 'o'), (0x0110, 'D'),
                   (0x0111, 'd'), (0x0126, 'H'), (0x0127, 'h'), (0x013F, 'L'), (0x0140, 'l'),
                   (0x0141, 'L'), (0x0142, 'l')]

# Joining ranges and the members of set 1 (joins the following letter) and set 2 (joins the
# preceding letter). "A-B/2" is every second code point from A to B.
JOINING_RANGES = [(0x0640, 0x0640), (0x0905, 0x0A73), (0xF34C, 0xF8E6), (0xFB51, 0xFBE9),
                  (0xFE71, 0xFEFC)]
JOINING_SET1 = """
0640 0907-0910 0915-0924 0926 0928-092C 092E-0939 093F 0958-0961 0985-098A 0995 0998
099A-099D 099F-09A2 09A4 09A6 09A8 09AB-09B0 09B2 09B6-09B9 09BF 09C7-09C8 09CB-09CC
09DC-09DD 09DF 09F0-09F1 0A07-0A0A 0A0F-0A10 0A13-0A39 0A3F 0A59-0A5E 0A72-0A73 F34C-F358
F35B F35D-F35F F361-F366 F369-F36B F36D-F36E F370-F376 F378-F37C F37F-F385 F387 F389 F38B
F38D-F39F F576-F577 F57A-F57F F581-F583 F586 F588 F58A F58C-F5A7 F5A9 F5AB F5AD F5AF-F5BC
F5BF F5C1-F5C8 F5CA F5CC F5CE F5D0-F5DE F5E1-F5E3 F5E5-F5E7 F5EA F5EC F5EE F5F0-F5FA
F5FC-F600 F602-F606 F608-F60A F60E-F64C F64E-F650 F652-F654 F656-F65F F662-F664 F672-F675
F679-F67E F681-F68D F690-F693 F6C1-F6CA F6CC-F6CE F6D0-F6DF F6E2-F6E5 F6E7-F6EB F6ED-F6EE
F6F1-F6F3 F6F6-F6FD F6FF F7EF-F7F4 F7F7-F7F8 F7FA F7FC-F7FD F800 F802-F80A F80E-F813
F8E2-F8E6 FB54-FB55 FB58-FB59 FB5C-FB5D FB60-FB61 FB64-FB65 FB68-FB69 FB6C-FB6D FB70-FB71
FB74-FB75 FB78-FB79 FB7C-FB7D FB80-FB81 FB90-FB91 FB94-FB95 FB98-FB99 FB9C-FB9D FBA2-FBA3
FBA8-FBA9 FBAC-FBAD FBD5-FBD6 FBE6-FBE9 FE71 FE77 FE79 FE7B FE7D FE7F FE8B-FE8C FE91-FE92
FE97-FE98 FE9B-FE9C FE9F-FEA0 FEA3-FEA4 FEA7-FEA8 FEB3-FEB4 FEB7-FEB8 FEBB-FEBC FEBF-FEC0
FEC3-FEC4 FEC7-FEC8 FECB-FECC FECF-FED0 FED3-FED4 FED7-FED8 FEDB-FEDC FEDF-FEE0 FEE3-FEE4
FEE7-FEE8 FEEB-FEEC FEF3-FEF4
"""
JOINING_SET2 = """
0640 0905-0939 093E 0940 0958-0961 0985 0987-098A 0995 0998 099A-099D 099F-09A2 09A4-09A8
09AA-09B0 09B2 09B6-09B9 09BE 09C0 09CB-09CC 09DC-09DD 09DF-09E0 09F0-09F1 0A05-0A0A
0A0F-0A10 0A13-0A39 0A3E 0A40 0A59-0A5E 0A72-0A73 F34C-F358 F35B F35D-F35F F361-F368
F36A-F37F F381-F39F F576-F57A F57C-F57F F581-F59B F59E-F5BF F5C1-F5E1 F5E3 F5E5-F600
F602-F606 F608-F657 F659-F65F F663-F664 F672-F675 F679-F67E F681-F693 F6C0-F6EE F6F0-F6F4
F6F6-F6FD F6FF F7EF-F7F5 F7F7-F7F8 F7FA-F7FD F800-F80A F80E-F813 F8E2-F8E6 FB51-FBB1/2 FBD4
FBD6 FBD8 FBDA FBDC FBDF FBE1 FBE3 FBE5 FBE7 FBE9 FE71 FE77 FE79 FE7B FE7D FE7F FE82-FEFC/2
"""


def fail(message):
    sys.exit('gen_unicode_tables: ' + message)


def parse_members(text):
    members = set()
    for item in text.split():
        step = 1
        if item.endswith('/2'):
            item, step = item[:-2], 2
        first, _, last = item.partition('-')
        members.update(range(int(first, 16), int(last or first, 16) + 1, step))
    return members


def hex_list(value, cp):
    if value is None or value == '':
        return []
    if value == '#':
        return [cp]
    return [int(part, 16) for part in value.split()]


def read_ucd(path):
    """Per code point: the attributes that matter here, with the group's values inherited."""
    props = {}
    keys = ('gc', 'ccc', 'dt', 'dm', 'bc', 'bmg', 'sc', 'suc', 'slc', 'stc', 'lb', 'WB', 'SB', 'GCB')
    group = {}
    for event, element in ET.iterparse(path, events=('start', 'end')):
        tag = element.tag[len(NS):] if element.tag.startswith(NS) else element.tag
        if tag == 'group':
            group = {k: element.get(k) for k in keys} if event == 'start' else {}
        elif event == 'end' and tag in ('char', 'reserved', 'noncharacter', 'surrogate'):
            values = {k: element.get(k, group.get(k)) for k in keys}
            if element.get('cp'):
                first = last = int(element.get('cp'), 16)
            else:
                first, last = int(element.get('first-cp'), 16), int(element.get('last-cp'), 16)
            for cp in range(first, last + 1):
                props[cp] = values
            element.clear()
    return props


def simple_mapping(values, key, cp):
    mapped = hex_list(values.get(key), cp)
    return mapped[0] if mapped else cp


def signed_fits(value, bits):
    return -(1 << (bits - 1)) <= value < (1 << (bits - 1))


def cased_codes(cp, gc, ccc, codes, kept, mapped, title, plain_title, exceptions, mark, partner,
                pair, small):
    """Codes of an upper-case (mapped = lower) or lower-case (mapped = upper) letter."""
    if ccc or kept != cp:
        fail('%s cannot be coded: %04X' % (gc, cp))
    if title == plain_title:
        offset = mapped - cp
        if mapped == cp or cp in exceptions:
            if exceptions.get(cp, cp) != mapped:
                fail('exception list disagrees at %04X' % cp)
            codes.add(mark)
        elif signed_fits(offset, 14):
            codes.add(mark | (offset & 0x3FFF))
        else:
            fail('%s offset does not fit and is not listed: %04X' % (gc, cp))
        if mapped == partner:
            codes.add(pair << 9)
    if signed_fits(title - cp, 6) and signed_fits(mapped - cp, 6):
        codes.add(small | (((title - cp) & 63) << 6) | ((mapped - cp) & 63))
    if not codes:
        fail('%s cannot be coded: %04X' % (gc, cp))
    return codes


def allowed_codes(cp, values):
    """The set of 16-bit property codes that describe this code point, or None (unassigned)."""
    gc = values['gc'] or 'Cn'
    if gc == 'Cn':
        return None
    ccc = int(values['ccc'] or 0)
    lower = simple_mapping(values, 'slc', cp)
    upper = simple_mapping(values, 'suc', cp)
    title = simple_mapping(values, 'stc', cp)
    codes = set()
    if lower == upper == title == cp:
        codes.add(CAT[gc] << 9 | ccc)  # no case mapping: the plain category code serves
    if gc == 'Lu':
        return cased_codes(cp, gc, ccc, codes, kept=upper, mapped=lower, title=title, plain_title=cp,
                           exceptions=LOWER_EXCEPTIONS, mark=0x8000, partner=cp + 1,
                           pair=CAT_PAIR_EVEN if cp % 2 == 0 else CAT_PAIR_ODD, small=0xE000)
    if gc == 'Ll':
        return cased_codes(cp, gc, ccc, codes, kept=lower, mapped=upper, title=title, plain_title=upper,
                           exceptions=UPPER_EXCEPTIONS, mark=0x4000, partner=cp - 1,
                           pair=CAT_PAIR_EVEN if cp % 2 == 1 else CAT_PAIR_ODD, small=0xD000)
    if gc == 'Lt':
        if codes:
            return codes
        if title != cp or not signed_fits(lower - cp, 6) or not signed_fits(upper - cp, 6):
            fail('Lt cannot be coded: %04X' % cp)
        return {0xF000 | (((lower - cp) & 63) << 6) | ((upper - cp) & 63)}
    # Other categories keep no case mapping (the numerals U+2160..U+217F are derived).
    return {CAT[gc] << 9 | ccc}


def identity_code(code):
    """True when the code maps a code point without a listed exception to itself."""
    top = code >> 14
    if top == 0:
        return (code >> 9) & 31 < 30
    if top in (1, 2):
        return code & 0x3FFF == 0
    return code & 0xFFF == 0


def build_property_ranges(props):
    ranges = []  # (end exclusive, code)
    current = None  # set of candidate codes, or None while only unassigned code points
    for cp in range(0, LAST + 1):
        values = props.get(cp)
        allowed = allowed_codes(cp, values) if values else None
        if allowed is None:
            if current is None:
                continue
            kept = {c for c in current if identity_code(c)}
            if kept:
                current = kept
                continue
            ranges.append((cp, min(current)))
            current = None
            continue
        if current is None:
            prefix_ok = {c for c in allowed if identity_code(c)}
            start_open = ranges[-1][0] if ranges else 0
            if start_open < cp and not prefix_ok:
                ranges.append((cp, CAT['Cn'] << 9))
                current = allowed
            elif start_open < cp:
                current = prefix_ok
            else:
                current = allowed
            continue
        both = current & allowed
        if both:
            current = both
        else:
            ranges.append((cp, min(current)))
            current = allowed
    ranges.append((LAST + 1, min(current) if current is not None else CAT['Cn'] << 9))
    return ranges


def build_decompositions(props):
    rows, sequences, skipped, stored = [], [], [], {}
    for cp in range(0xA0, 0x10000):
        if 0x3400 <= cp <= 0xABFF or 0xAC00 <= cp <= 0xD7A3:
            continue
        values = props.get(cp)
        if not values or (values['dt'] or 'none') == 'none':
            continue
        mapped = hex_list(values['dm'], cp)
        if any(m > 0xFFFF for m in mapped):
            skipped.append(cp)  # 16-bit rows cannot hold it
            continue
        if values['dt'] == 'can':
            if not 1 <= len(mapped) <= 2 or mapped[0] <= 31:
                fail('canonical decomposition cannot be coded: %04X' % cp)
            rows.append((cp, mapped[0], mapped[1] if len(mapped) > 1 else 0))
        else:
            if len(mapped) > 31:
                fail('compatibility decomposition too long: %04X' % cp)
            key = tuple(mapped)
            if key not in stored:  # identical sequences are stored once
                stored[key] = len(sequences)
                sequences.extend(mapped)
            rows.append((cp, len(mapped), stored[key]))
    canonical = [i for i, row in enumerate(rows) if row[1] > 31]
    canonical.sort(key=lambda i: (rows[i][1] << 16) | rows[i][2])
    return rows, sequences, canonical, skipped


def build_directions(props):
    entries = []
    run_start, run_class = 0, None
    for cp in range(0, 0xFFE8):
        cls = None
        if cp < 0xFFE7:
            values = props.get(cp)
            cls = values['bc'] if values and values['bc'] else 'L'
            if cls not in BIDI_BIT:
                fail('unknown bidi class %s at %04X' % (cls, cp))
            if cls == 'ON':
                cls = None
        if cls != run_class:
            if run_class is not None:
                entries.append((run_start, cp, 1 << BIDI_BIT[run_class]))
            run_start, run_class = cp, cls
    return entries


def build_mirrors(props):
    pairs = []
    for cp in sorted(props):
        values = props[cp]
        if values['bmg']:
            mirrored = int(values['bmg'], 16)
            if cp > 0xFFFF or mirrored > 0xFFFF:
                fail('mirroring outside the BMP: %04X' % cp)
            pairs.append((cp, mirrored))
    return pairs


def script_of(values):
    code = (values or {}).get('sc') or 'Zzzz'
    if code not in SCRIPTS:
        fail('unknown script ' + code)
    return SCRIPTS[code]


def build_scripts(props):
    entries = []
    current = script_of(props.get(0))
    for cp in range(1, SCRIPT_TABLE_END):
        script = script_of(props.get(cp))
        if script != current:
            entries.append((cp, current))
            current = script
    entries.append((SCRIPT_TABLE_END, current))
    return entries


def read_special_casing(path):
    rows = []
    for line in open(path, encoding='utf-8'):
        line = line.split('#', 1)[0].strip()
        if not line:
            continue
        fields = [f.strip() for f in line.split(';')]
        code = int(fields[0], 16)
        condition = fields[4] if len(fields) > 4 else ''
        if condition not in SPECIAL_CONDITIONS:
            fail('unknown special-casing condition ' + condition)
        mappings = []
        for field in fields[1:4]:
            units = [int(u, 16) for u in field.split()]
            if len(units) > 3 or any(u > 0xFFFF for u in units):
                fail('special casing does not fit: %04X' % code)
            mappings.append(units + [0] * (3 - len(units)))
        rows.append((code, SPECIAL_CONDITIONS[condition], mappings))
    if len(rows) != SPECIAL_ROWS:
        fail('expected %d special-casing rows, found %d' % (SPECIAL_ROWS, len(rows)))
    rows.sort(key=lambda row: row[0])  # stable: rows of one code keep their order
    return rows


def joining_bits(members, first, last):
    words = [0] * ((last - first + 32) // 32)
    for cp in members:
        if first <= cp <= last:
            words[(cp - first) // 32] |= 1 << ((cp - first) % 32)
    return words


def emit_array(out, declaration, items, per_line):
    out.append(declaration + ' = {')
    for i in range(0, len(items), per_line):
        out.append('    ' + ' '.join(item + ',' for item in items[i:i + per_line]))
    out.append('};')
    out.append('')


# Break classes. Code points the engine places itself win over the data.
VIRAMAS = [0x094D, 0x09CD, 0x0A4D, 0x0ACD, 0x0B4D, 0x0BCD, 0x0C4D, 0x0C56, 0x0CCD, 0x0D4D,
           0x0DC7, 0x0DC8, 0x0DC9, 0x0DCA, 0x0E3A, 0x0F84, 0x1039, 0x17D2]
CHAR_GCB = {'CN': 8, 'CR': 8, 'LF': 8, 'EX': 10, 'SM': 10, 'L': 11, 'V': 12, 'T': 13}
WORD_WB = {'Extend': 3, 'FO': 3, 'CR': 6, 'LF': 7, 'NL': 8, 'KA': 9, 'LE': 10, 'ML': 11, 'MN': 12,
           'MB': 13, 'NU': 14, 'EX': 15}
WORD_PLACED = {0x00AD: 3, 0x200B: 3, 0x200D: 3, 0x2060: 3, 0xFEFF: 3, 0x3005: 10, 0x02C7: 10}
LINE_LB = {'SA': 2, 'CM': 3, 'JV': 3, 'JT': 3, 'ID': 4, 'H2': 4, 'H3': 4, 'JL': 4, 'SP': 5, 'OP': 6,
           'CL': 7, 'QU': 8, 'GL': 9, 'WJ': 9, 'NS': 10, 'EX': 11, 'SY': 12, 'IS': 13, 'PR': 14,
           'PO': 15, 'NU': 16, 'AL': 17, 'AI': 17, 'IN': 18, 'HY': 19, 'BA': 20, 'BB': 21, 'B2': 22,
           'ZW': 23, 'LF': 24, 'BK': 25, 'NL': 25, 'CR': 26, 'SG': 27, 'CB': 29, 'XX': 29}
LINE_PLACED = {0x000B: 3, 0x2060: 9, 0xFEFF: 9}
SENTENCE_SB = {'CR': 6, 'LF': 7, 'SE': 8, 'SP': 9, 'AT': 14, 'SC': 15, 'ST': 16}
SENTENCE_PLACED = {0x00A0: 12, 0x2013: 15, 0x2014: 15}


def sentence_category_class(gc):
    if gc in ('Mn', 'Mc', 'Me', 'Cf'):
        return 3
    return {'Ll': 10, 'Lu': 11, 'Lt': 11, 'Lm': 12, 'Lo': 12, 'Nl': 12, 'Nd': 13,
            'Pe': 17, 'Pi': 17, 'Pf': 17, 'Po': 17}.get(gc, 18)


def class_ranges(classes):
    """Runs of equal class over U+0000..U+FFFF as (end exclusive, class); the last run of the
    default class is left to the default."""
    runs = []
    for cp, c in enumerate(classes):
        if runs and runs[-1][1] == c:
            runs[-1][0] = cp + 1
        else:
            runs.append([cp + 1, c])
    return [tuple(r) for r in runs]


def build_breaks(props):
    none = {}
    char, word, line = [], [], []
    pairs = []
    for cp in range(0x10000):
        v = props.get(cp, none)
        gc = v.get('gc') or 'Cn'
        if cp in VIRAMAS:
            c = 9
        elif 0x200C <= cp <= 0x200F:
            c = 8
        elif v.get('GCB') in CHAR_GCB:
            c = CHAR_GCB[v.get('GCB')]
        elif 0x0900 <= cp <= 0x109F and gc.startswith('L'):
            c = 14
        else:
            c = 15
        char.append(c)
        if cp in WORD_PLACED:
            c = WORD_PLACED[cp]
        elif v.get('WB') in WORD_WB:
            c = WORD_WB[v.get('WB')]
        elif v.get('lb') == 'SA' and gc.startswith('L'):
            c = 2
        else:
            c = 16
        word.append(c)
        line.append(LINE_PLACED.get(cp, LINE_LB.get(v.get('lb') or 'XX', 29)))
        if cp in SENTENCE_PLACED:
            c = SENTENCE_PLACED[cp]
        else:
            c = SENTENCE_SB.get(v.get('SB'), sentence_category_class(gc))
        if c != sentence_category_class(gc):
            pairs.append((cp, c))
    # The line table: 256 pages of 256 bytes, equal pages stored once.
    pages, index = [], []
    for high in range(256):
        page = tuple(line[high * 256:(high + 1) * 256])
        if page not in pages:
            pages.append(page)
        index.append(pages.index(page) * 256)
    return class_ranges(char), class_ranges(word), index, [c for p in pages for c in p], pairs


def write_breaks(props, path):
    char, word, index, bytes_, pairs = build_breaks(props)
    out = ['// Generated by tools/gen_unicode_tables.py from the Unicode 5.1 character database\'s',
           '// grapheme, word, line and sentence break properties. Do not edit.',
           '#include "base/sl_break_data.h"',
           '',
           'namespace OrvBase::BreakData {',
           '']
    emit_array(out, 'const TClassRange kCharacterClasses[%d]' % len(char), ['{0x%04X, %d}' % (e & 0xFFFF, c) if e < 0x10000 else '{0xFFFF, %d}' % c for e, c in char], 6)
    out.append('const std::size_t kCharacterClassCount = %d;' % len(char))
    out.append('')
    emit_array(out, 'const TClassRange kWordClasses[%d]' % len(word), ['{0x%04X, %d}' % (e & 0xFFFF, c) if e < 0x10000 else '{0xFFFF, %d}' % c for e, c in word], 6)
    out.append('const std::size_t kWordClassCount = %d;' % len(word))
    out.append('')
    emit_array(out, 'const std::uint16_t kLineIndex[256]', ['%d' % i for i in index], 12)
    emit_array(out, 'const std::uint8_t kLineClasses[%d]' % len(bytes_), ['%d' % b for b in bytes_], 20)
    emit_array(out, 'const TSentencePair kSentencePairs[%d]' % len(pairs), ['{0x%04X, %d}' % p for p in pairs], 6)
    out.append('const std::size_t kSentencePairCount = %d;' % len(pairs))
    out.append('')
    out.append('}  // namespace OrvBase::BreakData')
    with open(path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(out) + '\n')
    print('break classes: character ranges %d, word ranges %d, line pages %d, sentence pairs %d'
          % (len(char), len(word), len(bytes_) // 256, len(pairs)))


def write_arabic_forms(props, path):
    """Rows of (initial, medial, final) for U+0621-U+064A, the four LAM-ALEF ligatures, then
    U+0671-U+06D3: the presentation form whose compatibility decomposition is the letter with
    that tag, or the letter itself. U+0649 keeps itself as initial and medial."""
    forms = {}
    for cp in list(range(0xFB50, 0xFE00)) + list(range(0xFE70, 0xFF00)):
        values = props.get(cp)
        if not values or values.get('dt') not in ('init', 'med', 'fin'):
            continue
        mapped = hex_list(values.get('dm'), cp)
        if len(mapped) == 1:
            forms.setdefault((mapped[0], values['dt']), cp)
    table = []
    def row(letter):
        return [forms.get((letter, tag), letter) for tag in ('init', 'med', 'fin')]
    for c in range(0x0621, 0x064B):
        table += [c, c, row(c)[2]] if c == 0x0649 else row(c)
    for alef in (0x0622, 0x0623, 0x0625, 0x0627):
        lam_alef = [cp for cp in range(0xFEF5, 0xFEFD)
                    if hex_list(props[cp].get('dm'), cp) == [0x0644, alef]]
        isolated = [cp for cp in lam_alef if props[cp].get('dt') == 'iso'][0]
        final = [cp for cp in lam_alef if props[cp].get('dt') == 'fin'][0]
        table += [isolated, isolated, final]
    for c in range(0x0671, 0x06D4):
        table += row(c)
    out = ['// Generated by tools/gen_unicode_tables.py from the Unicode 5.1 character database\'s',
           '// Arabic presentation forms. Do not edit.',
           '#include "render/or_arabic.h"',
           '',
           'namespace OrvRender {',
           '']
    emit_array(out, 'const std::uint16_t arabicFormsTable[%d]' % len(table), ['0x%04X' % u for u in table], 12)
    out.append('}  // namespace OrvRender')
    with open(path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(out) + '\n')
    print('arabic forms: %d entries' % len(table))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    ucd_path, special_path, output_path = sys.argv[1:]
    props = read_ucd(ucd_path)
    ranges = build_property_ranges(props)
    rows, sequences, composition, skipped = build_decompositions(props)
    directions = build_directions(props)
    mirrors = build_mirrors(props)
    scripts = build_scripts(props)
    special = read_special_casing(special_path)
    set1, set2 = parse_members(JOINING_SET1), parse_members(JOINING_SET2)

    out = ['// Generated by tools/gen_unicode_tables.py from the Unicode 5.1 character database and',
           '// the special-casing data. Do not edit.',
           '#include "base/sl_unicode_data.h"',
           '',
           'namespace OrvBase::UnicodeData {',
           '']
    emit_array(out, 'const TPropertyRange kPropertyRanges[%d]' % len(ranges),
               ['{0x%X, 0x%04X, 0}' % r for r in ranges], 5)
    out.append('const std::size_t kPropertyRangeCount = %d;' % len(ranges))
    out.append('')
    emit_array(out, 'const TCasePair kLowerExceptions[%d]' % len(LOWER_EXCEPTIONS),
               ['{0x%04X, 0x%04X}' % p for p in sorted(LOWER_EXCEPTIONS.items())], 5)
    emit_array(out, 'const TCasePair kUpperExceptions[%d]' % len(UPPER_EXCEPTIONS),
               ['{0x%04X, 0x%04X}' % p for p in sorted(UPPER_EXCEPTIONS.items())], 5)
    emit_array(out, 'const TDecomposition kDecompositions[%d]' % len(rows),
               ['{0x%04X, 0x%04X, 0x%04X}' % r for r in rows], 4)
    out.append('const std::size_t kDecompositionCount = %d;' % len(rows))
    out.append('')
    emit_array(out, 'const std::uint16_t kDecompositionSequences[%d]' % len(sequences),
               ['0x%04X' % u for u in sequences], 10)
    emit_array(out, 'const std::uint16_t kCompositionIndex[%d]' % len(composition),
               ['%d' % i for i in composition], 12)
    out.append('const std::size_t kCompositionCount = %d;' % len(composition))
    out.append('')
    emit_array(out, 'const TDirectionRange kDirections[%d]' % len(directions),
               ['{0x%04X, 0x%04X, 0x%X}' % d for d in directions], 4)
    out.append('const std::size_t kDirectionCount = %d;' % len(directions))
    out.append('')
    emit_array(out, 'const TMirrorPair kMirrors[%d]' % (len(mirrors) + 1),
               ['{0x%04X, 0x%04X}' % p for p in mirrors + [(0xFFFF, 0xFFFF)]], 6)
    emit_array(out, 'const TScriptRange kScripts[%d]' % len(scripts),
               ['{0x%X, %d}' % s for s in scripts], 6)
    out.append('const std::size_t kScriptCount = %d;' % len(scripts))
    out.append('')
    emit_array(out, 'const TPrivateScript kPrivateScripts[%d]' % len(PRIVATE_SCRIPTS),
               ['{0x%04X, %d}' % p for p in PRIVATE_SCRIPTS], 6)
    emit_array(out, 'const TCasePair kSpacingForms[%d]' % len(SPACING_FORMS),
               ['{0x%04X, 0x%04X}' % p for p in SPACING_FORMS], 5)
    emit_array(out, 'const TCasePair kFoldingLetters[%d]' % len(FOLDING_LETTERS),
               ["{0x%04X, '%s'}" % p for p in FOLDING_LETTERS], 6)
    joining = []
    for first, last in JOINING_RANGES:
        joining.append((first, last, joining_bits(set1, first, last), joining_bits(set2, first, last)))
    for i, (first, last, bits1, bits2) in enumerate(joining):
        emit_array(out, 'static const std::uint32_t kJoin%dSet1[%d]' % (i, len(bits1)),
                   ['0x%08X' % w for w in bits1], 6)
        emit_array(out, 'static const std::uint32_t kJoin%dSet2[%d]' % (i, len(bits2)),
                   ['0x%08X' % w for w in bits2], 6)
    emit_array(out, 'const TJoiningRange kJoiningRanges[%d]' % len(joining),
               ['{0x%04X, 0x%04X, kJoin%dSet1, kJoin%dSet2}' % (j[0], j[1], i, i)
                for i, j in enumerate(joining)], 1)
    emit_array(out, 'const std::uint16_t kSpecialCasing[%d][11]' % len(special),
               ['{0x%04X, %d, %s}' % (code, cond, ', '.join('0x%04X' % u for m in maps for u in m))
                for code, cond, maps in special], 1)
    out.append('}  // namespace OrvBase::UnicodeData')
    with open(output_path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(out) + '\n')
    print('property ranges %d, decompositions %d (sequence units %d), compositions %d, '
          'directions %d, mirrors %d, scripts %d, special casing %d'
          % (len(ranges), len(rows), len(sequences), len(composition), len(directions),
             len(mirrors), len(scripts), len(special)))
    if skipped:
        print('decompositions leaving the BMP, not stored: ' + ' '.join('%04X' % cp for cp in skipped))
    import os
    write_breaks(props, os.path.join(os.path.dirname(output_path), 'sl_break_data.cpp'))
    render = os.path.join(os.path.dirname(output_path), '..', 'render')
    os.makedirs(render, exist_ok=True)
    write_arabic_forms(props, os.path.join(render, 'or_arabic_forms.cpp'))


if __name__ == '__main__':
    main()
