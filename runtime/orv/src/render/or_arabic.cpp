// The Arabic shaper.
#include "render/or_arabic.h"

#include "base/sl_unicode.h"

namespace OrvRender {

namespace {

// The two letter ranges. After the mark case in shape, a cluster starts only from these, so rowOf
// there always lands on a letter's row.
bool isLetter(std::uint32_t c) { return (c >= 0x621 && c <= 0x64A) || (c >= 0x671 && c <= 0x6D3); }
bool isVowelMark(std::uint32_t c) { return c >= 0x64B && c <= 0x655; }
std::int32_t arabicMarkKind(std::uint32_t m) { return (m == 0x64D || m == 0x650 || m == 0x655) ? 8 : 2; }
// Each letter owns three consecutive table entries. Worked: 0x621 gives 4707 - 4809 + 102 = 0,
// 0x64A gives 123 and 0x671 gives 138, which leaves rows 126 to 137 for ligatureRow.
int rowOf(std::uint32_t c) { return static_cast<int>(3 * c) - 4809 + (c < 0x64B ? 102 : 0); }
int ligatureRow(std::uint32_t alef) {
    switch (alef) {
    case 0x622: return 126;
    case 0x623: return 129;
    case 0x625: return 132;
    case 0x627: return 135;
    default: return -1;
    }
}

// A letter joins onward unless the first two entries of its row both hold the letter itself;
// joinsBackward tests the last two entries instead. 0x640 always joins, while 0 and non-letters
// never do.
bool joinsForward(std::uint32_t c) {  // as the letter before
    if (!isLetter(c)) return false;
    int row = rowOf(c);
    return c == 0x640 || !(arabicFormsTable[row] == c && arabicFormsTable[row + 1] == c);
}
bool joinsBackward(std::uint32_t c) {  // as the letter after
    if (!isLetter(c)) return false;
    int row = rowOf(c);
    return c == 0x640 || !(arabicFormsTable[row + 1] == c && arabicFormsTable[row + 2] == c);
}

}  // namespace

// Appends the vowel marks after `cursor` that lie before the run's end (keeping eleven, consuming
// the rest), passes over the ones beyond it, and answers the unit after them (0 for none).
static std::uint32_t collectMarks(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) {
    const std::uint16_t* q = cursor;
    while (q < range.end && isVowelMark(*q)) {
        if (q < range.runEnd) {
            if (out.count < kMaxClusterGlyphs) {
                out.codes[out.count] = *q;
                out.placements[out.count] = {arabicMarkKind(*q), 0, 0, 0};
                ++out.count;
            }
            cursor = q + 1;
        }
        ++q;
    }
    return q < range.end ? *q : 0;
}

bool TArabicShaper::shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) {
    // Cleared first, so fallbackCluster replays only what this call built.
    alternative_.count = 0;
    std::uint32_t a = *cursor;
    // A mark with no letter before it becomes one spacing glyph. Its alternative is a space
    // carrying the combining form, placed as a mark.
    if ((a >= 0x64B && a <= 0x670) || (a >= 0xFE70 && a <= 0xFE7F)) {
        std::uint32_t m = a <= 0x670 ? a : OrvBase::TChar(a).combiningForm();
        std::uint32_t s = a <= 0x670 ? OrvBase::TChar(a).spacingForm() : a;
        out.count = 1;
        out.codes[0] = static_cast<std::int32_t>(s);
        out.placements[0] = {};
        alternative_.count = 2;
        alternative_.codes[0] = 0x20;
        alternative_.placements[0] = {};
        alternative_.codes[1] = static_cast<std::int32_t>(m);
        alternative_.placements[1] = {arabicMarkKind(m), 0, 0, 0};
        ++cursor;
        return true;
    }
    if (a < 0x621 || a > 0x6D3) return false;

    // p is the nearest unit before the cursor that is not a mark. It stays 0 at the range start,
    // and it is itself a mark, which joins nothing, when only marks precede.
    std::uint32_t p = 0;
    for (const std::uint16_t* b = cursor; b > range.start;) {
        p = *--b;
        if (!isVowelMark(p)) break;
    }
    ++cursor;
    out.count = 1;
    std::uint32_t n = collectMarks(cursor, range, out);
    const std::uint16_t* nAt = cursor;
    while (nAt < range.end && isVowelMark(*nAt)) ++nAt;

    int row = rowOf(a);
    // Reversed ranges hold the logical order backwards, so the pair test and the join sides swap.
    std::uint32_t first = range.reversed ? n : a, second = range.reversed ? a : n;
    // The pair forms only inside the run. The ligature row's first entry replaces a, the cursor
    // passes the unit at nAt and its marks, and n becomes the unit after them.
    if (first == 0x644 && ligatureRow(second) >= 0 && nAt < range.runEnd) {
        row = ligatureRow(second);
        a = arabicFormsTable[row];
        cursor = nAt + 1;
        n = collectMarks(cursor, range, out);
    }
    std::uint32_t before = range.reversed ? n : p, after = range.reversed ? p : n;
    bool joinBefore = joinsForward(before), joinAfter = joinsBackward(after);
    std::uint32_t form = a;
    // Joined on both sides takes row + 1, or row + 2 when row + 1 is the letter itself. Joined
    // before only takes row + 2, joined after only takes row, and no join keeps a.
    if (joinBefore && joinAfter)
        form = arabicFormsTable[row + 1] != a ? arabicFormsTable[row + 1] : arabicFormsTable[row + 2];
    else if (joinBefore)
        form = arabicFormsTable[row + 2];
    else if (joinAfter)
        form = arabicFormsTable[row];
    if (form == 0x646) form = 0xFEE5;
    out.codes[0] = static_cast<std::int32_t>(form);
    out.placements[0] = {};
    return true;
}

void TArabicShaper::fallbackCluster(TGlyphCluster& out) {
    if (alternative_.count != 0) out = alternative_;
}

}  // namespace OrvRender
