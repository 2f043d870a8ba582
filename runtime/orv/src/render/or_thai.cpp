// The Thai shaper.
#include "render/or_thai.h"

namespace OrvRender {

// Shapes one Thai cluster at a time. shape reads UTF-16 units from the cursor and hands each one
// to offer, which keeps a character only when thaiFollowMatrix lets the class of the last entry be
// followed by the new class; a cluster therefore holds at most four entries. shape then turns the
// entries into glyph codes and mark placements: marks over tall consonants move aside, some bases
// take a private-use code over a vowel below, and marks are offset by the pairs in the two shift
// tables. entries_ and count_ are the state shared by the two methods, and each shape call resets
// them.
const std::uint8_t thaiClassTable[30] = {
    10, 0, 0, 9, 11, 10, 11, 2, 3, 4,  // U+0E31-U+0E3A
    0,  0, 0, 0, 0,  0,  0,  0, 0, 0, 0, 0,  // U+0E3B-U+0E46
    7,  5, 5, 5, 5,  6,  6,  8,  // U+0E47-U+0E4E
};

// Sets the bits for classes a through b, where class k is bit 0x8000 >> k. For example,
// THAI_CLASSES(5, 6) is 0x07FF & ~0x01FF = 0x0600, the bits of classes 5 and 6.
#define THAI_CLASSES(a, b) static_cast<std::uint16_t>((0xFFFFu >> (a)) & ~(0xFFFFu >> ((b) + 1)))
// Indexed by the class of the cluster's last entry; a row of 0 ends the cluster after that class.
const std::uint16_t thaiFollowMatrix[12] = {
    0,
    THAI_CLASSES(2, 11),
    THAI_CLASSES(5, 6),
    THAI_CLASSES(5, 5),
    0,
    0,
    0,
    0,
    0,
    THAI_CLASSES(5, 6),
    THAI_CLASSES(5, 5),
    static_cast<std::uint16_t>(THAI_CLASSES(5, 5) | THAI_CLASSES(7, 7)),
};
#undef THAI_CLASSES

// Pairs of (code point minus U+0E00, shift), ended by a 0, 0 pair that shiftOf stops at; for
// example, 0x29, 18 gives U+0E29 a shift of 18.
const std::uint8_t thaiBaseShiftTable[26] = {0x09, 8,  0x0A, 8, 0x0B, 8, 0x13, 8, 0x18, 6, 0x19, 8, 0x23,
                                             11,   0x28, 8, 0x29, 18, 0x2A, 8, 0x2C, 16, 0x2E, 8, 0, 0};
const std::uint8_t thaiMarkShiftTable[12] = {0x31, 18, 0x49, 6, 0x4A, 5, 0x4B, 6, 0x4C, 5, 0, 0};

namespace {

std::uint8_t thaiClass(std::uint32_t c) {
    // U+0E01–U+0E2E are class 1, except U+0E24 and U+0E26, which take class 0 like any code point
    // outside both ranges.
    if (c >= 0xE01 && c <= 0xE2E) return (c == 0xE24 || c == 0xE26) ? 0 : 1;
    if (c >= 0xE31 && c <= 0xE4E) return thaiClassTable[c - 0xE31];
    return 0;
}
bool isUpper(std::uint8_t k) { return k >= 5 && k <= 11; }
bool isLower(std::uint8_t k) { return k >= 2 && k <= 4; }
bool isMark(std::uint8_t k) { return k >= 2; }
bool isTall(std::uint32_t c) { return c == 0xE1B || c == 0xE1D || c == 0xE1F; }

// Searches linearly up to the 0, 0 terminator; a code point not listed has shift 0.
std::int32_t shiftOf(const std::uint8_t* table, std::uint32_t c) {
    for (; table[0] != 0 || table[1] != 0; table += 2)
        if (table[0] + 0xE00u == c) return table[1];
    return 0;
}

}  // namespace

// Appends c and returns true when allowed. On false the cluster is unchanged and c starts the next
// cluster. The first character is always taken, whatever its class.
bool TThaiShaper::offer(std::uint16_t c) {
    std::uint8_t k = thaiClass(c);
    if (count_ == 0) {
        entries_[count_++] = {c, k, 0};
        return true;
    }
    std::uint8_t last = entries_[count_ - 1].thaiClass;
    // count_ < 4 caps the cluster at four entries.
    if (count_ < 4 && (thaiFollowMatrix[last] & (0x8000u >> k))) {
        entries_[count_++] = {c, k, 0};
        return true;
    }
    // U+0E33 after a class 1 consonant with at most one mark is split: U+0E4D goes right after the
    // consonant and U+0E32 at the end. For example, consonant, tone mark, U+0E33 becomes
    // consonant, U+0E4D, tone mark, U+0E32 (count 4).
    if (c == 0xE33 && count_ < 3 && entries_[0].thaiClass == 1) {
        for (int i = count_; i > 1; --i) entries_[i] = entries_[i - 1];
        entries_[1] = {0xE4D, thaiClass(0xE4D), 0};
        ++count_;
        entries_[count_++] = {0xE32, thaiClass(0xE32), 0};
        return true;
    }
    return false;
}

// Returns false without consuming anything when the first unit is outside U+0E00–U+0E7F; otherwise
// consumes one cluster and fills out.
bool TThaiShaper::shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) {
    if (*cursor < 0xE00 || *cursor > 0xE7F) return false;
    count_ = 0;
    while (cursor < range.runEnd) {
        std::uint16_t c = *cursor;
        int units = 1;
        // U+0E32 followed by U+0E4D is taken as U+0E33, so offer splits it in the same order as a
        // written U+0E33, and both units are consumed.
        if (c == 0xE32 && cursor + 1 < range.runEnd && cursor[1] == 0xE4D) {
            c = 0xE33;
            units = 2;
        }
        // The refused unit is not consumed and begins the next cluster.
        if (!offer(c)) break;
        cursor += units;
    }
    if (count_ == 1) {
        out.count = 0;
        if (isMark(entries_[0].thaiClass)) {
            out.codes[out.count] = 0x20;
            out.placements[out.count++] = {};
        }
        out.codes[out.count] = entries_[0].character;
        out.placements[out.count++] = {};
        return true;
    }
    // States: marks over a tall consonant move aside; a vowel below removes a descender.
    std::uint32_t base = entries_[0].character;
    if (isTall(base)) {
        if (isUpper(entries_[1].thaiClass)) entries_[1].state = 2;
        if (count_ > 2 && isUpper(entries_[2].thaiClass)) entries_[2].state = isUpper(entries_[1].thaiClass) ? 1 : 2;
    }
    if ((base == 0xE0D || base == 0xE10) && isLower(entries_[1].thaiClass)) entries_[0].state = 2;

    out.count = count_;
    std::uint32_t code = base;
    // Only these two bases take a private-use code, and only when the rule above set their state
    // to 2.
    if (entries_[0].state == 2 && base == 0xE10) code = 0xF700;
    if (entries_[0].state == 2 && base == 0xE0D) code = 0xF70F;
    out.codes[0] = static_cast<std::int32_t>(code);
    out.placements[0] = {};
    // Each mark starts from the base's shift scaled by -16; for example, U+0E29 gives -288.
    std::int32_t s = -16 * shiftOf(thaiBaseShiftTable, base);
    for (int i = 1; i < count_; ++i) {
        std::uint32_t m = entries_[i].character;
        TMarkPlacement& p = out.placements[i];
        out.codes[i] = static_cast<std::int32_t>(m);
        p = {0, s, 0, 0};
        if (m == 0xE32) continue;
        if (((m >= 0xE34 && m <= 0xE3A) || (m >= 0xE47 && m <= 0xE4E)) &&
            (base == 0xE09 || base == 0xE13 || base == 0xE19 || base == 0xE29 || base == 0xE2C))
            p.dx -= 212;
        if (m == 0xE4B) p.dx += 84;
        if (count_ == 2 && m >= 0xE48 && m <= 0xE4E) p.dy += 128;
        // State 2 below replaces dy outright, so the 128 added for a two-entry cluster is lost.
        // For example, U+0E1B with U+0E48 alone ends with dy 496 and dx lowered by 320, taking no
        // mark shift.
        p.kind = isUpper(entries_[i].thaiClass) ? 3 : 9;
        if (entries_[i].state != 0) {
            p.dx -= 320;
            if (entries_[i].state == 2) p.dy = 496;
        } else {
            p.dx += 16 * shiftOf(thaiMarkShiftTable, m);
        }
    }
    return true;
}

}  // namespace OrvRender
