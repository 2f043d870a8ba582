/*
 * Answers Unicode properties of single code points from the tables in sl_unicode_data.h: category,
 * case mappings, decomposition and composition, bidirectional class, mirroring, script and
 * joining. Fast paths handle ASCII and other simple ranges by arithmetic. Past them, most lookups
 * binary-search a sorted table, many through firstEndingAbove. lookup decodes a packed code per
 * range into a TCharProperties, which toLower and toUpper fall back on. fullDecompose layers
 * width, mark, letter and case folding over repeated decompose calls. The TextAPI::Char and
 * Zephrin::Platform::Unicode functions expose these on raw code points, the latter forwarding to
 * the former.
 */
#include "base/sl_unicode.h"

#include "base/sl_error.h"
#include "base/sl_unicode_data.h"

namespace OrvBase {

using namespace UnicodeData;

namespace {

// Reads the low bits as two's complement: with 6 bits, 0x3E gives (0x3E ^ 0x20) - 0x20 = 0x1E -
// 0x20 = -2.
std::int32_t signExtend(std::uint32_t value, int bits) {
    std::uint32_t sign = 1u << (bits - 1);
    return static_cast<std::int32_t>((value ^ sign) - sign);
}

std::uint32_t offsetBy(std::uint32_t cp, std::int32_t offset) {
    // Unsigned addition wraps, so a negative offset subtracts.
    return cp + static_cast<std::uint32_t>(offset);
}

// Linear search of a short from/to list; an unlisted cp maps to itself.
std::uint32_t exception(const TCasePair* list, std::size_t n, std::uint32_t cp) {
    for (std::size_t i = 0; i < n; ++i) {
        if (list[i].from == cp) return list[i].to;
    }
    return cp;
}

// Size of the work buffers fullDecompose expands into.
constexpr int kDecomposeBuffer = kDecomposeBufferPublic;

// Index of the first entry whose (exclusive) end lies above cp, or n.
template <class Range>
std::size_t firstEndingAbove(const Range* table, std::size_t n, std::uint32_t cp) {
    // Lower-bound search on end. The entry found contains cp only if its start is not above it,
    // which callers check where ranges leave gaps.
    std::size_t low = 0, high = n;
    while (low < high) {
        std::size_t mid = (low + high) / 2;
        if (table[mid].end <= cp) low = mid + 1;
        else high = mid;
    }
    return low;
}

}  // namespace

// Starts from kCn with every mapping equal to cp and combining class 0, then fills it from the
// packed code of the range holding cp. code >> 14 chooses the layout: 0 gives a category and
// combining class, 1 a lowercase letter with a signed 14-bit offset to upper and title, 2 an
// uppercase letter with an offset to lower, and higher values two signed 6-bit offsets.
TCharProperties TChar::lookup() const {
    TCharProperties p{kCn, cp, cp, cp, 0};
    if (cp > 0x10FFFD) return p;
    std::size_t low = firstEndingAbove(kPropertyRanges, kPropertyRangeCount, cp);
    assertCondition(low < kPropertyRangeCount);
    std::uint32_t code = kPropertyRanges[low].code;
    switch (code >> 14) {
        case 0: {
            std::uint32_t category = (code >> 9) & 31;
            // Categories 30 and 31 encode alternating case pairs. A code point whose low bit
            // matches the category's is uppercase with its lowercase one above; otherwise it is
            // lowercase with its partner one below. Under 30, even code points are uppercase.
            if (category >= 30) {
                if ((cp & 1) == (category & 1)) {
                    p.categoryBit = kLu;
                    p.lower = cp + 1;
                } else {
                    p.categoryBit = kLl;
                    p.upper = p.title = cp - 1;
                }
                return p;
            }
            p.categoryBit = 1u << category;
            p.combiningClass = static_cast<std::uint8_t>(code & 0xFF);
            // In category 9, the blocks 0x2160-0x216F and 0x2170-0x217F map to each other 16
            // apart.
            if (category == 9 && cp >= 0x2160 && cp <= 0x216F) p.lower = cp + 16;
            if (category == 9 && cp >= 0x2170 && cp <= 0x217F) p.upper = p.title = cp - 16;
            return p;
        }
        case 1: {
            std::int32_t offset = signExtend(code & 0x3FFF, 14);
            p.categoryBit = kLl;
            // A zero offset means the mapping comes from the exception list, and an unlisted
            // letter maps to itself.
            p.upper = p.title = offset ? offsetBy(cp, offset) : exception(kUpperExceptions, 8, cp);
            return p;
        }
        case 2: {
            std::int32_t offset = signExtend(code & 0x3FFF, 14);
            p.categoryBit = kLu;
            p.lower = offset ? offsetBy(cp, offset) : exception(kLowerExceptions, 10, cp);
            return p;
        }
        default: {
            // Bits 6-11 and 0-5 hold two signed offsets, and code >> 12 says which mappings they
            // are: 0xD lowercase (title, upper), 0xE uppercase (title, lower), otherwise titlecase
            // (lower, upper).
            std::int32_t high6 = signExtend((code >> 6) & 63, 6), low6 = signExtend(code & 63, 6);
            switch (code >> 12) {
                case 0xD:
                    p.categoryBit = kLl;
                    p.title = offsetBy(cp, high6);
                    p.upper = offsetBy(cp, low6);
                    break;
                case 0xE:
                    p.categoryBit = kLu;
                    p.title = offsetBy(cp, high6);
                    p.lower = offsetBy(cp, low6);
                    break;
                default:
                    p.categoryBit = kLt;
                    p.lower = offsetBy(cp, high6);
                    p.upper = offsetBy(cp, low6);
                    break;
            }
            return p;
        }
    }
}

std::uint32_t TChar::toLower() const {
    // ASCII is answered without a lookup.
    if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    return lookup().lower;
}

std::uint32_t TChar::toUpper() const {
    if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
    return lookup().upper;
}

bool TChar::isPrintable() const {
    // Below 0x80, everything from space up counts. Up to 0x6DC, 0xA0-0xAC and 0xAE upward count.
    // Beyond that, the category decides.
    if (cp < 0x80) return cp >= 0x20;
    if (cp <= 0x6DC) return (cp >= 0xA0 && cp <= 0xAC) || cp >= 0xAE;
    return (categoryMask() & kNotPrintableMask) == 0;
}

// Returns 3 for uppercase, 1 for lowercase, 2 for titlecase and 0 for uncased, the numbering
// mapCaseAt uses for its targets. Several ranges are decided by their bounds before the category
// lookup.
int TChar::caseClass() const {
    if (cp <= 0xFE) {
        if (cp >= 0x41 && cp <= 0x5A) return 3;
        if (cp >= 0x61 && cp <= 0x7A) return 1;
        if ((cp >= 0xC0 && cp <= 0xD6) || (cp >= 0xD8 && cp <= 0xDE)) return 3;
        if ((cp >= 0xDF && cp <= 0xF6) || (cp >= 0xF8 && cp <= 0xFE)) return 1;
        return 0;
    }
    if ((cp >= 0x2000 && cp <= 0x20FF) || (cp >= 0x3000 && cp <= 0xFAFF)) return 0;
    if (cp == 0xFF) return 1;
    if (cp >= 0x391 && cp <= 0x3AB) return 3;
    if (cp >= 0x3AC && cp <= 0x3CE) return 1;
    if (cp >= 0x400 && cp <= 0x42F) return 3;
    if (cp >= 0x430 && cp <= 0x45E) return 1;
    std::uint32_t category = categoryMask();
    return category == kLu ? 3 : category == kLl ? 1 : category == kLt ? 2 : 0;
}

int TChar::finalSigmaClass() const {
    // Classifies units for the check in mapCaseAt's condition 1: class 1 units are skipped, and a
    // class 3 unit after them blocks the mapping.
    if (cp == 0x27 || cp == 0xB7 || cp == 0x2019 || cp == 0x2027) return 1;
    if (cp < 0x374 || (cp >= 0x400 && cp <= 0x1EFF) || cp > 0x1FFF) return 0;
    if (cp >= 0x1F00) {
        bool inside = (cp >= 0x1FC2 && cp <= 0x1FCC) || (cp >= 0x1FD0 && cp <= 0x1FDC) ||
                      (cp >= 0x1FE0 && cp <= 0x1FEC) || (cp >= 0x1FF0 && cp <= 0x1FFC);
        return cp > 0x1FBC && !inside ? 1 : 3;
    }
    if (cp == 0x374 || cp == 0x375 || cp == 0x37E || cp == 0x387) return 2;
    if (cp == 0x37A) return 3;
    if (cp == 0x384 || cp == 0x385) return 1;
    if (cp < 0x388 && cp != 0x386) return 0;
    return 3;
}

// Writes cp's one-level decomposition to out and returns its kind: 0 none (out holds cp), 1
// canonical, 2 compatibility. Writes past capacity are dropped, but count still gives the full
// length. A row with a above 31 holds up to two code points in a and b. Otherwise a is a length
// and b a start in kDecompositionSequences, used only when compatibility is requested.
int TChar::decompose(std::uint32_t* out, int capacity, int& count, bool compatibility) const {
    auto put = [&](int i, std::uint32_t value) {
        if (i < capacity) out[i] = value;
    };
    put(0, cp);
    count = 1;
    if (cp < 0xA0 || cp > 0xFFFF || (cp >= 0x3400 && cp <= 0xABFF)) return 0;
    if (cp >= 0xAC00 && cp <= 0xD7A3) {
        std::uint32_t s = cp - 0xAC00;
        // Hangul syllables decompose arithmetically: 0xAC01 has s = 1, giving 0x1100, 0x1161 and
        // 0x11A8. When s % 28 is zero, only two parts result.
        put(0, 0x1100 + s / 588);
        put(1, 0x1161 + (s % 588) / 28);
        count = 2;
        if (s % 28 != 0) {
            put(2, 0x11A7 + s % 28);
            count = 3;
        }
        return 1;
    }
    std::size_t low = 0, high = kDecompositionCount;
    while (low < high) {
        std::size_t mid = (low + high) / 2;
        if (kDecompositions[mid].codePoint < cp) low = mid + 1;
        else high = mid;
    }
    if (low == kDecompositionCount || kDecompositions[low].codePoint != cp) return 0;
    const TDecomposition& row = kDecompositions[low];
    if (row.a > 31) {
        put(0, row.a);
        if (row.b != 0) {
            put(1, row.b);
            count = 2;
        }
        return 1;
    }
    if (!compatibility) return 0;
    for (int i = 0; i < row.a; ++i) put(i, kDecompositionSequences[row.b + i]);
    count = row.a;
    return 2;
}

// Decomposes cp fully, folds the result by flags, writes up to capacity code points and sets count
// to the full length. Returns whether the result differs from cp alone. Code points 0x3400-0xABFF
// come back unchanged.
bool TChar::fullDecompose(int flags, std::uint32_t* out, int capacity, int& count) const {
    if (cp >= 0x3400 && cp <= 0xABFF) {
        if (capacity > 0) out[0] = cp;
        count = 1;
        return false;
    }
    std::uint32_t buffer[kDecomposeBuffer] = {cp};
    int length = 1;
    bool compatibility = (flags & kFoldCompatibility) != 0;
    // Code points 0x400-0xDFF are decomposed only with the Indic or the compatibility flag.
    if (cp > 0x9F && (cp < 0x400 || cp > 0xDFF || (flags & (kFoldCanonicalIndic | kFoldCompatibility)))) {
        int position = 0;
        // Expands in place: a decomposed position is replaced by its parts and examined again, so
        // nested decompositions unfold. A position advances when it has no decomposition or the
        // expansion would exceed kDecomposeBuffer. It also advances after a single-part result,
        // unless compatibility is on and the mapping was canonical.
        while (position < length) {
            std::uint32_t parts[kDecomposeBuffer];
            int n = 0;
            int kind = TChar(buffer[position]).decompose(parts, kDecomposeBuffer, n, compatibility);
            if (kind == 0 || length - 1 + n > kDecomposeBuffer) {
                ++position;
                continue;
            }
            for (int i = length - 1; i > position; --i) buffer[i + n - 1] = buffer[i];
            for (int i = 0; i < n; ++i) buffer[position + i] = parts[i];
            length += n - 1;
            if (n == 1 && (!compatibility || kind == 2)) ++position;
        }
    }
    if (cp > 0xBF) {
        if (flags & kFoldWidth) {
            static const std::uint32_t kWide[] = {0xA2, 0xA3, 0xAC, 0xAF, 0xA6, 0xA5, 0x20A9};
            std::uint32_t first = buffer[0];
            // Fullwidth forms map to narrow ones, for the first code point only: 0xFF01-0xFF5E by
            // subtracting 0xFEE0 (0xFF21 gives 0x41), and 0xFFE0-0xFFE6 through kWide.
            if (first >= 0xFF01 && first <= 0xFF5E) buffer[0] = first - 0xFEE0;
            else if (first == 0xFF5F) buffer[0] = 0x2985;
            else if (first == 0xFF60) buffer[0] = 0x2986;
            else if (first >= 0xFFE0 && first <= 0xFFE6) buffer[0] = kWide[first - 0xFFE0];
        }
        if (flags & kFoldStripMarks) {
            while (length > 0 && buffer[length - 1] >= 0x300 && buffer[length - 1] <= 0x36F) --length;
            if (length == 0) {
                count = 0;
                return true;
            }
        }
        bool caseDone = false;
        // kFoldingLetters replaces the first code point. When case folding is also on, an ASCII
        // uppercase result is lowered and no further case folding is done.
        if ((flags & kFoldLetters) && buffer[0] >= 0xD0 && buffer[0] <= 0x142) {
            for (const TCasePair& letter : kFoldingLetters) {
                if (letter.from != buffer[0]) continue;
                buffer[0] = letter.to;
                if (flags & kFoldCase) {
                    if (buffer[0] >= 'A' && buffer[0] <= 'Z') buffer[0] += 32;
                    caseDone = true;
                }
                break;
            }
        }
        if ((flags & kFoldCase) && !caseDone) {
            // These four cases are chosen by cp itself, not by the decomposed form, and each
            // replaces the whole result.
            if (cp == 0xDF) {
                buffer[0] = buffer[1] = 's';
                length = 2;
            } else if (cp == 0x149) {
                buffer[0] = 0x2BC;
                buffer[1] = 'n';
                length = 2;
            } else if (cp == 0x17F) {
                buffer[0] = 's';
                length = 1;
            } else if (cp == 0x3C2) {
                buffer[0] = 0x3C3;
                length = 1;
            } else {
                for (int i = 0; i < length; ++i) buffer[i] = TChar(buffer[i]).toLower();
            }
        }
    } else if (flags & kFoldCase) {
        for (int i = 0; i < length; ++i) {
            if (buffer[i] >= 'A' && buffer[i] <= 'Z') buffer[i] += 32;
        }
    }
    for (int i = 0; i < length && i < capacity; ++i) out[i] = buffer[i];
    count = length;
    // The result differs when it has more than one code point or a different first one.
    return length > 1 || buffer[0] != cp;
}

// Composes the start of codePoints into out and sets consumed to the number of code points used.
// When nothing composes, returns false with out set to the first code point and consumed 1. Empty
// input gives consumed 0.
bool Compose(std::uint32_t& out, const std::uint32_t* codePoints, int count, int& consumed) {
    if (count < 1) {
        consumed = 0;
        return false;
    }
    std::uint32_t c0 = codePoints[0];
    out = c0;
    consumed = 1;
    // Hangul leading and vowel jamo, with an optional trailing one, compose arithmetically:
    // 0x1100, 0x1161, 0x11A8 give 0xAC00 + (0 * 21 + 0) * 28 + 1 = 0xAC01 with consumed 3.
    if (c0 >= 0x1100 && c0 <= 0x1113 && count > 1) {
        std::uint32_t c1 = codePoints[1];
        if (c1 >= 0x1161 && c1 <= 0x1175) {
            consumed = 2;
            std::uint32_t trailing = 0;
            if (count > 2 && codePoints[2] >= 0x11A7 && codePoints[2] <= 0x11C2) {
                consumed = 3;
                trailing = codePoints[2] - 0x11A7;
            }
            out = 0xAC00 + ((c0 - 0x1100) * 21 + (c1 - 0x1161)) * 28 + trailing;
            return true;
        }
    }
    // Only code points up to 0xFFFF compose through the table. A supplementary second code point
    // limits the attempt to the first one alone.
    if (c0 > 0xFFFF) return false;
    if (count > 1 && codePoints[1] > 0xFFFF) count = 1;
    // Binary search of kCompositionIndex, which orders decomposition rows by the key (a << 16) |
    // b.
    auto search = [&](std::uint32_t key) -> bool {
        std::size_t low = 0, high = kCompositionCount;
        while (low < high) {
            std::size_t mid = (low + high) / 2;
            const TDecomposition& row = kDecompositions[kCompositionIndex[mid]];
            std::uint32_t rowKey = (std::uint32_t{row.a} << 16) | row.b;
            if (rowKey < key) low = mid + 1;
            else high = mid;
        }
        if (low == kCompositionCount) return false;
        const TDecomposition& row = kDecompositions[kCompositionIndex[low]];
        if (((std::uint32_t{row.a} << 16) | row.b) != key) return false;
        out = row.codePoint;
        return true;
    };
    // A pair is tried first; failing that, a single code point whose row has b = 0.
    if (count >= 2) {
        consumed = 2;
        if (search((c0 << 16) | (codePoints[1] & 0xFFFF))) return true;
    }
    consumed = 1;
    if (search(c0 << 16)) return true;
    out = c0;
    return false;
}

std::uint32_t TChar::direction() const {
    constexpr std::uint32_t kOn = 1u << kDirON;
    // Code points from 0xFFE7 on, and those in gaps between ranges, get the ON bit.
    if (cp >= 0xFFE7) return kOn;
    std::size_t low = firstEndingAbove(kDirections, kDirectionCount, cp);
    if (low == kDirectionCount || kDirections[low].start > cp) return kOn;
    return kDirections[low].classBit;
}

std::uint32_t TChar::mirrored() const {
    // Only code points below 0xBC or inside the three listed ranges are looked up. The walk
    // through the sorted kMirrors stops at the first pair not below cp.
    if (cp >= 0xBC && !(cp >= 0x2039 && cp <= 0x232A) && !(cp >= 0x3008 && cp <= 0x301B) &&
        !(cp >= 0xFE59 && cp <= 0xFF63)) {
        return cp;
    }
    const TMirrorPair* pair = kMirrors;
    while (pair->codePoint < cp) ++pair;
    return pair->codePoint == cp ? pair->mirrored : cp;
}

std::uint32_t TChar::spacingForm() const {
    // Combining marks in the two ranges map to a listed spacing form; combiningForm does the
    // reverse lookup over the same pairs.
    if ((cp >= 0x300 && cp <= 0x315) || (cp >= 0x64B && cp <= 0x652)) {
        for (const TCasePair& pair : kSpacingForms) {
            if (pair.from == cp) return pair.to;
        }
    }
    return cp;
}

std::uint32_t TChar::combiningForm() const {
    if ((cp >= 0x5E && cp <= 0x2BC) || cp >= 0xFE70) {
        for (const TCasePair& pair : kSpacingForms) {
            if (pair.to == cp) return pair.from;
        }
    }
    return cp;
}

int TChar::script() const {
    // Private-use code points take the script of the first entry, in table order, whose last is at
    // or above cp.
    if (cp >= 0xE000 && cp <= 0xF8FF) {
        for (const TPrivateScript& entry : kPrivateScripts) {
            if (entry.last >= cp) return entry.script;
        }
    }
    // Code points from 0xE01F0 on are unassigned without searching.
    if (cp >= 0xE01F0) return kScriptNotAssigned;
    std::size_t low = firstEndingAbove(kScripts, kScriptCount, cp);
    if (low == kScriptCount) {
        assertCondition(false);
        return kScriptNotAssigned;
    }
    return static_cast<int>(kScripts[low].script);
}

std::uint32_t TChar::scriptBit() const {
    int s = script();
    // Scripts 31 and above share the top bit, so a set of these bits cannot tell them apart.
    return s >= 31 ? 0x80000000u : 1u << s;
}

int TChar::joinFlags(std::uint32_t codePoint, std::uint32_t scriptBits) {
    // A zero scriptBits is computed from codePoint.
    if (scriptBits == 0) scriptBits = TChar(codePoint).scriptBit();
    // Returns 0 unless a script in mask 0x720 is set. Otherwise the result has bit 1, plus 2 and 4
    // from the range's two bit sets, where bit n stands for range.first + n. Ranges are scanned by
    // first, and the scan stops past codePoint.
    if ((scriptBits & 0x720) == 0) return 0;
    int flags = 1;
    for (const TJoiningRange& range : kJoiningRanges) {
        if (range.first > codePoint) break;
        if (range.last < codePoint) continue;
        std::uint32_t bit = codePoint - range.first;
        if (range.set1[bit / 32] & (1u << (bit % 32))) flags |= 2;
        if (range.set2[bit / 32] & (1u << (bit % 32))) flags |= 4;
        break;
    }
    return flags;
}

}  // namespace OrvBase

namespace TextAPI::Char {

using OrvBase::TChar;

std::uint32_t category(std::uint32_t c) { return TChar(c).categoryMask(); }

int direction(std::uint32_t c) {
    // Returns the index of the lowest set bit among the first 18, or 18 when none is set.
    std::uint32_t bit = TChar(c).direction();
    for (int i = 0; i < 18; ++i) {
        if (bit & (1u << i)) return i;
    }
    return 18;
}

int decompositionType(std::uint32_t c) {
    std::uint32_t out[OrvBase::kDecomposeBufferPublic];
    int count = 0;
    // Returns decompose's kind with compatibility mappings included; the parts are discarded.
    return TChar(c).decompose(out, OrvBase::kDecomposeBufferPublic, count, true);
}

std::uint8_t combiningClass(std::uint32_t c) { return static_cast<std::uint8_t>(TChar(c).combiningClass()); }
std::uint32_t mirroredChar(std::uint32_t c) { return TChar(c).mirrored(); }
int toLower(int c) { return static_cast<int>(TChar(static_cast<std::uint32_t>(c)).toLower()); }
std::uint32_t toUpper(std::uint32_t c) { return TChar(c).toUpper(); }
std::uint32_t toTitleCase(std::uint32_t c) { return TChar(c).toTitle(); }

std::uint32_t foldCase(std::uint32_t c) {
    std::uint32_t out[OrvBase::kDecomposeBufferPublic];
    int count = 0;
    // Only the first folded code point is kept, so a fold to several code points, such as 0xDF to
    // "ss", returns 's'.
    TChar(c).fullDecompose(OrvBase::kFoldCase, out, OrvBase::kDecomposeBufferPublic, count);
    return count > 0 ? out[0] : c;
}

bool isPrintableChar(std::uint32_t c) { return TChar(c).isPrintable(); }
bool isLetter(std::uint32_t c) { return (TChar(c).categoryMask() & OrvBase::kLetterMask) != 0; }
bool isDigit(std::uint32_t c) { return TChar(c).categoryMask() == OrvBase::kNd; }
bool isPunct(std::uint32_t c) { return (TChar(c).categoryMask() & OrvBase::kPunctuationMask) != 0; }

bool isSpace(std::uint32_t c) {
    // Controls 0x9-0xD and 0x1C-0x1F and 0x85 count as space, alongside the separator categories.
    return (c >= 0x9 && c <= 0xD) || (c >= 0x1C && c <= 0x1F) || c == 0x85 ||
           (TChar(c).categoryMask() & OrvBase::kSeparatorMask) != 0;
}

bool isLower(std::uint32_t c) { return TChar(c).caseClass() == 1; }
bool isUpper(std::uint32_t c) { return TChar(c).caseClass() == 3; }

}  // namespace TextAPI::Char

namespace Zephrin::Platform::Unicode {

// Each function forwards to the TextAPI::Char function of the same name; toLower converts through
// int and back.
std::uint32_t category(std::uint32_t c) { return TextAPI::Char::category(c); }
int direction(std::uint32_t c) { return TextAPI::Char::direction(c); }
int decompositionType(std::uint32_t c) { return TextAPI::Char::decompositionType(c); }
std::uint8_t combiningClass(std::uint32_t c) { return TextAPI::Char::combiningClass(c); }
std::uint32_t mirroredChar(std::uint32_t c) { return TextAPI::Char::mirroredChar(c); }
std::uint32_t toLower(std::uint32_t c) { return static_cast<std::uint32_t>(TextAPI::Char::toLower(static_cast<int>(c))); }
std::uint32_t toUpper(std::uint32_t c) { return TextAPI::Char::toUpper(c); }
std::uint32_t toTitleCase(std::uint32_t c) { return TextAPI::Char::toTitleCase(c); }
std::uint32_t foldCase(std::uint32_t c) { return TextAPI::Char::foldCase(c); }
bool isPrintableChar(std::uint32_t c) { return TextAPI::Char::isPrintableChar(c); }
bool isLetter(std::uint32_t c) { return TextAPI::Char::isLetter(c); }
bool isDigit(std::uint32_t c) { return TextAPI::Char::isDigit(c); }
bool isPunct(std::uint32_t c) { return TextAPI::Char::isPunct(c); }
bool isSpace(std::uint32_t c) { return TextAPI::Char::isSpace(c); }
bool isLower(std::uint32_t c) { return TextAPI::Char::isLower(c); }
bool isUpper(std::uint32_t c) { return TextAPI::Char::isUpper(c); }

}  // namespace Zephrin::Platform::Unicode
