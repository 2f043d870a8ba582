/*
 * Stores and edits text as 16-bit units, and compares, hashes and case-maps it. Every edit follows
 * one pattern: clamp the range, size the result, move the tail, then convert the inserted units
 * from a width of 1, 2 or 4 bytes. ReplaceUnits applies this to a caller's fixed buffer, and
 * CString::replace to a reference-counted TSharedBuffer that is copied before any change while it
 * is shared. Comparison decodes both texts into code points, so texts of different widths compare
 * directly. Case mapping works unit by unit through mapCaseAt, and mapCase answers the units that
 * need no context from lookup tables built on first use.
 */
#include "base/sl_string.h"

#include <bit>
#include <cstring>

#include "base/sl_unicode.h"
#include "base/sl_unicode_data.h"

namespace OrvBase {

namespace {

// Destinations hold 1- or 2-byte units. Sources may also be 4-byte code points, which
// ConvertUnitWidth narrows.
bool validWidths(int destinationWidth, int sourceWidth) {
    return (destinationWidth == 1 || destinationWidth == 2) &&
           (sourceWidth == 1 || sourceWidth == 2 || sourceWidth == 4);
}

// Forces 0 <= from <= to <= length. A reversed range becomes empty at from: length 5, from 4, to 2
// gives [4,4), and from 7, to 9 gives [5,5).
void clampRange(std::int32_t length, std::int32_t& from, std::int32_t& to) {
    if (from < 0) from = 0;
    if (from > length) from = length;
    if (to < from) to = from;
    if (to > length) to = length;
}

// Largest byte count that fits Alloc's int argument; larger requests fail rather than being cast.
constexpr std::int32_t kMaxBytes = 0x7FFFFFFF;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free functions

TError DecodeUtf8Char(TError& result, const std::uint8_t*& cursor, const std::uint8_t* end,
                      std::int32_t& codePoint) {
    // Sets the status in result and also returns it, so callers can chain on one TError.
    result.set(DecodeUtf8Char(cursor, end, codePoint));
    return result;
}

TError DecodeUtf16Char(TError& result, const std::uint16_t*& cursor, const std::uint16_t* end,
                       std::int32_t& codePoint) {
    // An empty input gives code point -1 and kErrEnd.
    if (cursor >= end) {
        codePoint = -1;
        return result.set(kErrEnd), result;
    }
    std::uint32_t unit = *cursor++;
    // A high surrogate joins with a following low surrogate: D83D DE00 gives 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600. A lone or reversed surrogate comes back as its own value with
    // kErrNone.
    if (unit >= 0xD800 && unit <= 0xDBFF && cursor < end && *cursor >= 0xDC00 && *cursor <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (*cursor++ - 0xDC00u);
    }
    codePoint = static_cast<std::int32_t>(unit);
    return result.set(kErrNone), result;
}

void ConvertUnitWidth(void* destination, const void* source, std::int32_t count,
                      int destinationWidth, int sourceWidth) {
    // A zero or negative count copies nothing.
    if (count <= 0) return;
    std::size_t n = static_cast<std::size_t>(count);
    // Equal widths need no conversion, and memmove lets source and destination overlap.
    if (destinationWidth == sourceWidth) {
        std::memmove(destination, source, n * static_cast<std::size_t>(sourceWidth));
        return;
    }
    const auto* src = static_cast<const std::uint8_t*>(source);
    // memcpy reads and writes units at any byte alignment. Narrowing keeps the low bits: 0x1F600
    // written at width 2 becomes 0xF600, and 0x141 written at width 1 becomes 0x41.
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t value;
        if (sourceWidth == 1) {
            value = src[i];
        } else if (sourceWidth == 2) {
            std::uint16_t unit;
            std::memcpy(&unit, src + 2 * i, 2);
            value = unit;
        } else {
            std::memcpy(&value, src + 4 * i, 4);
        }
        if (destinationWidth == 1) {
            static_cast<std::uint8_t*>(destination)[i] = static_cast<std::uint8_t>(value);
        } else {
            std::uint16_t unit = static_cast<std::uint16_t>(value);
            std::memcpy(static_cast<std::uint8_t*>(destination) + 2 * i, &unit, 2);
        }
    }
}

namespace {

// A replacement whose source lies inside the buffer being rewritten reads it after the tail has
// moved; such a source is copied aside first. Answers the source to read (the copy when one was
// made, which the caller frees), or null when the copy could not be made.
const void* sourceOutside(const void* source, std::int32_t count, int sourceWidth, const void* buffer,
                          std::size_t bufferBytes, void*& copy) {
    copy = nullptr;
    const auto* s = static_cast<const std::uint8_t*>(source);
    const auto* b = static_cast<const std::uint8_t*>(buffer);
    const std::size_t bytes = static_cast<std::size_t>(count) * static_cast<std::size_t>(sourceWidth);
    // Only a source overlapping [buffer, buffer + bufferBytes) is copied. Otherwise the original
    // pointer comes back and copy stays null.
    if (s == nullptr || count <= 0 || b == nullptr || s + bytes <= b || s >= b + bufferBytes) return source;
    copy = Alloc(static_cast<int>(bytes));
    if (copy != nullptr) std::memcpy(copy, s, bytes);
    return copy;
}

}  // namespace

// Replaces units [from, to) of a buffer that holds length units of destinationWidth bytes with
// count units read at sourceWidth. The result grows to at most capacity units, and length is
// updated in place.
TError ReplaceUnits(TError& result, void* buffer, std::int32_t& length, std::int32_t capacity,
                    std::int32_t from, std::int32_t to, const void* source, std::int32_t count,
                    int destinationWidth, int sourceWidth) {
    if (!validWidths(destinationWidth, sourceWidth)) return result.set(kErrUnitWidth), result;
    result.set(kErrNone);
    clampRange(length, from, to);
    if (count < 0) count = 0;
    // delta and newLength are 64-bit, so count plus length cannot overflow before the capacity
    // check.
    std::int64_t delta = std::int64_t{count} - (to - from);
    std::int64_t newLength = length + delta;
    // When growth would pass capacity, the inserted units are cut and kErrTextCut is reported.
    // Example: length 8, capacity 10, replacing [2,4) with 6 units gives excess 2, so 4 units go
    // in and length becomes 10.
    if (delta > 0 && newLength > capacity) {
        std::int64_t excess = newLength - capacity;
        newLength = capacity;
        count -= static_cast<std::int32_t>(excess);
        delta = std::int64_t{count} - (to - from);
        result.set(kErrTextCut);
    }
    auto* units = static_cast<std::uint8_t*>(buffer);
    std::size_t w = static_cast<std::size_t>(destinationWidth);
    void* copy = nullptr;
    if (source && count > 0) {
        source = sourceOutside(source, count, sourceWidth, buffer, static_cast<std::size_t>(capacity) * w, copy);
        // An allocation failure returns here, before anything in the buffer has changed.
        if (source == nullptr) return result.set(kErrNoMemory), result;
    }
    if (delta != 0) {
        // The tail [to, length) moves to just after the inserted units. When the text shrinks, the
        // units vacated at the end are zeroed.
        std::memmove(units + (from + count) * w, units + to * w, static_cast<std::size_t>(length - to) * w);
        if (delta < 0) std::memset(units + newLength * w, 0, static_cast<std::size_t>(-delta) * w);
    }
    // Conversion comes after the move and writes into the gap opened at from.
    if (source && count > 0) ConvertUnitWidth(units + from * w, source, count, destinationWidth, sourceWidth);
    Free(copy);
    length = static_cast<std::int32_t>(newLength);
    return result;
}

namespace {

// One code point of a text of the given width; -1 when it is exhausted.
std::int32_t nextCodePoint(const std::uint8_t*& cursor, const std::uint8_t* end, int width) {
    if (cursor >= end) return -1;
    std::int32_t cp = -1;
    if (width == 1) {
        DecodeUtf8Char(cursor, end, cp);
        if (cp == -1) cursor = end;  // a sequence cut by the end counts as the end
    } else if (width == 2) {
        // The status is not needed here: an exhausted cursor was caught above, and lone surrogates
        // decode to their own value.
        TError ignored;
        const auto* units = reinterpret_cast<const std::uint16_t*>(cursor);
        DecodeUtf16Char(ignored, units, reinterpret_cast<const std::uint16_t*>(end), cp);
        cursor = reinterpret_cast<const std::uint8_t*>(units);
    } else {
        // Width 4 reads one whole code point per 4 bytes, at any alignment.
        std::uint32_t value;
        std::memcpy(&value, cursor, 4);
        cursor += 4;
        cp = static_cast<std::int32_t>(value);
    }
    return cp;
}

// Keeps -1, the end marker, unchanged, so an exhausted text still sorts first when case is
// ignored.
std::int32_t simpleLower(std::int32_t cp) {
    return cp < 0 ? cp : static_cast<std::int32_t>(TChar(static_cast<std::uint32_t>(cp)).toLower());
}

}  // namespace

// Walks both texts one code point at a time and returns the difference of the first unequal pair.
// The sign orders the texts and the magnitude is the code point gap. An exhausted text yields -1,
// which places it before any longer text: "ab" against "abc" ends with -1 - 0x63 = -100. With
// ignoreCase, each difference is retried on the lowered code points, so 'A' against 'a' gives 0.
std::int32_t CompareText(const void* aBegin, const void* aEnd, int aWidth, const void* bBegin,
                         const void* bEnd, int bWidth, bool ignoreCase) {
    // The same range at the same width is equal without decoding.
    if (aBegin == bBegin && aEnd == bEnd && aWidth == bWidth) return 0;
    const auto* a = static_cast<const std::uint8_t*>(aBegin);
    const auto* b = static_cast<const std::uint8_t*>(bBegin);
    const auto* aStop = static_cast<const std::uint8_t*>(aEnd);
    const auto* bStop = static_cast<const std::uint8_t*>(bEnd);
    std::int32_t difference = 0;
    while (difference == 0 && (a < aStop || b < bStop)) {
        std::int32_t x = nextCodePoint(a, aStop, aWidth);
        std::int32_t y = nextCodePoint(b, bStop, bWidth);
        difference = x - y;
        if (ignoreCase && difference != 0) difference = simpleLower(x) - simpleLower(y);
    }
    return difference;
}

// Shifts each byte into h four bits at a time. Whenever the top nibble fills, it is folded back
// into bits 4-7 and cleared, so the result stays below 2^28.
std::uint32_t ElfHash(const void* bytes, std::size_t length) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    std::uint32_t h = 0;
    for (std::size_t i = 0; i < length; ++i) {
        h = (h << 4) + p[i];
        std::uint32_t g = h & 0xF0000000u;
        if (g != 0) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

// Smallest power of two not below bytes, starting at 32: 70 gives 128 and 20 gives 32; zero or
// negative gives 0. CString::replace compares these values to tell whether a new length still fits
// the current allocation.
std::int64_t SharedBufferCapacity(std::int64_t bytes) {
    if (bytes <= 0) return 0;
    std::int64_t capacity = 32;
    while (capacity < bytes) capacity *= 2;
    return capacity;
}

// ---------------------------------------------------------------------------------------------
// TString

std::uint32_t TString::hash() const {
    // Units are hashed as their stored bytes. Requiring little-endian fixes the order so that each
    // unit contributes its low byte first.
    static_assert(std::endian::native == std::endian::little, "units are hashed in little-endian order");
    return ElfHash(data(), static_cast<std::size_t>(length_) * 2);
}

bool TString::equals(const MHashable* other) const {
    // other is treated as a TString; a null other is unequal.
    if (!other) return false;
    return compare(*static_cast<const TString*>(other), false) == 0;
}

std::int32_t TString::compare(const TString& other, bool ignoreCase) const {
    const std::uint16_t* a = data();
    const std::uint16_t* b = other.data();
    return CompareText(a, a + length_, 2, b, b + other.length(), 2, ignoreCase);
}

// A null text compares as empty. text is read as UTF-8 (width 1) against this string's UTF-16
// units.
std::int32_t TString::compareUtf8(const char* text, bool ignoreCase) const {
    const std::uint16_t* a = data();
    std::size_t n = text ? std::strlen(text) : 0;
    return CompareText(a, a + length_, 2, text, text + n, 1, ignoreCase);
}

bool TString::equalsIgnoringCase(const TString& other) const {
    // The unit-length check rejects texts of different length before any decoding.
    return length_ == other.length() && compare(other, true) == 0;
}

TError TString::assignLatin1(TError& result, const char* text) {
    std::size_t n = text ? std::strlen(text) : 0;
    // Each byte becomes one unit of the same value, so the text is taken as Latin-1, not UTF-8.
    return replace(result, 0, length_, text, static_cast<std::int32_t>(n), 1);
}

TError TString::assignUtf16(TError& result, const std::uint16_t* text) {
    // Replaces the whole current content with the units up to text's terminator.
    return replace(result, 0, length_, text, static_cast<std::int32_t>(Utf16Length(text)), 2);
}

// Returns a terminated UTF-8 copy from Alloc, which the caller frees. Returns null when the size
// exceeds kMaxBytes or allocation fails.
char* TString::toUtf8() const {
    const std::uint16_t* units = data();
    std::size_t count = static_cast<std::size_t>(length_);
    // The first pass has no output and only measures. The second writes into a buffer one byte
    // larger, which leaves room for the terminator.
    std::size_t bytes = Utf16ToUtf8(units, count, nullptr, 0, nullptr);
    if (bytes + 1 > static_cast<std::size_t>(kMaxBytes)) return nullptr;
    auto* text = static_cast<char*>(Alloc(static_cast<int>(bytes + 1)));
    if (!text) return nullptr;
    Utf16ToUtf8(units, count, reinterpret_cast<std::uint8_t*>(text), bytes, nullptr);
    text[bytes] = 0;
    return text;
}

namespace {

using UnicodeData::kSpecialCasing;
// Number of kSpecialCasing rows; both binary searches use it as their upper bound.
constexpr int kSpecialRows = 119;

// Maps a row's condition code to the one language it applies in; 0 means it applies in any
// language.
int conditionLanguage(int condition) {
    switch (condition) {
        case 2: case 3: case 4: return kLanguageLt;
        case 5: case 7: case 9: return kLanguageTr;
        case 6: case 8: case 10: return kLanguageAz;
        default: return 0;
    }
}

}  // namespace

// Writes the case mapping of the unit at index to out as one to three units and sets count.
// Targets follow caseClass's numbering: 1 lower, 2 title, 3 upper. A title target applies only at
// the start or after a space; elsewhere kCaseCapitalize leaves the unit and any other title mode
// lowers it. Units below 0xFF map by arithmetic. Other units try kSpecialCasing rows, checked
// against neighbours and language, and then TChar's single mappings.
void TString::mapCaseAt(int mode, int language, std::int32_t index, std::uint16_t* out, int& count) const {
    assertCondition(index >= 0 && index < length_);
    assertCondition(mode >= 0 && mode <= 4);
    const std::uint16_t* units = data();
    std::uint16_t c = units[index];
    count = 1;
    out[0] = c;
    if (mode == kCaseUnchanged) return;
    // Languages other than the three with special rows are treated as none.
    if (language != kLanguageAz && language != kLanguageLt && language != kLanguageTr) language = 0;

    int target = mode == kCaseLower ? 1 : mode == kCaseUpper ? 3 : 2;
    if (target == 2 && !(index == 0 || units[index - 1] == 0x20)) {
        if (mode == kCaseCapitalize) return;
        target = 1;
    }
    int caseClass = TChar(c).caseClass();
    bool needsMapping = caseClass != 0 && caseClass != target;
    // Under a title target, units below 0x1C4 are mapped only when lowercase, so an uppercase one
    // there stays as it is.
    if (target == 2 && c < 0x1C4) needsMapping = caseClass == 1;
    if (!needsMapping) return;

    // These letters have language rows, so when a language is set they skip the arithmetic and
    // reach the table.
    bool languageLetter = c == 0x49 || c == 0x4A || c == 0x69 || c == 0xCC || c == 0xCD;
    if (c < 0xFF && c != 0xDF && !(language != 0 && languageLetter)) {
        // Only cased units reach here, and their partner lies 32 away: 0x41-0x5A and 0xC0-0xDE go
        // up, 0x61-0x7A and 0xE0-0xFE go down. For example 'A' gives 'a' and 0xE9 gives 0xC9.
        out[0] = static_cast<std::uint16_t>(c <= 'Z' ? c + 32 : c <= 'z' ? c - 32 : c <= 0xDE ? c + 32 : c - 32);
        return;
    }

    // Lower-bound search for the first row of unit c; rows of one unit are adjacent.
    int low = 0, high = kSpecialRows;
    while (low < high) {
        int mid = (low + high) / 2;
        if (kSpecialCasing[mid][0] < c) low = mid + 1;
        else high = mid;
    }
    const std::uint16_t* candidate = nullptr;
    // An unconditional row is remembered and the scan goes on. The first conditional row whose
    // language fits ends the scan, and it replaces the remembered row only when its condition
    // holds.
    for (int row = low; row < kSpecialRows && kSpecialCasing[row][0] == c; ++row) {
        const std::uint16_t* r = kSpecialCasing[row];
        int condition = r[1];
        if (condition == 0) {
            candidate = r;
            continue;
        }
        int rowLanguage = conditionLanguage(condition);
        if (rowLanguage != 0 && rowLanguage != language) continue;
        std::uint16_t previous = index > 0 ? units[index - 1] : 0;
        bool hasNext = index + 1 < length_;
        std::uint16_t next = hasNext ? units[index + 1] : 0;
        bool holds = true;
        // Conditions with no case here (4, 5, 6) hold on language alone.
        switch (condition) {
            case 1: {
                // Holds unless, after skipping the following units of finalSigmaClass 1, the next
                // unit has class 3.
                std::int32_t i = index + 1;
                while (i < length_ && TChar(units[i]).finalSigmaClass() == 1) ++i;
                holds = !(i < length_ && TChar(units[i]).finalSigmaClass() == 3);
                break;
            }
            case 2: holds = previous == 0x69 || previous == 0x6A || previous == 0x12F; break;
            case 3: holds = next == 0x300 || next == 0x301 || next == 0x303; break;
            case 7: case 8: holds = previous == 0x49; break;
            case 9: case 10: holds = hasNext && next != 0x307; break;
            default: break;
        }
        if (holds) candidate = r;
        break;
    }
    if (candidate) {
        // Each row is laid out as the unit, the condition, then three units each for lower, title
        // and upper. Shorter mappings end at a zero unit.
        const std::uint16_t* mapping = candidate + 2 + (target == 1 ? 0 : target == 2 ? 3 : 6);
        count = 0;
        while (count < 3 && mapping[count] != 0) {
            out[count] = mapping[count];
            ++count;
        }
        return;
    }
    TChar ch(c);
    // No row fits, so TChar's single-unit mapping decides.
    std::uint32_t mapped = target == 1 ? ch.toLower() : target == 3 ? ch.toUpper() : ch.toTitle();
    out[0] = static_cast<std::uint16_t>(mapped);
}

namespace {

// mapCaseAt's answers in the lower and upper modes for units that need no look at their
// neighbours: units below 0xFF alone (without a language), and units from 0xFF up with no
// special-casing row (their answer depends on neither neighbours nor language). Below 0xFF a
// plain table; above, two stages: 1,024 blocks of 64 units, each unit's answer kept as its
// distance from the unit (mod 2^16), so blocks that map alike are stored once. kDecideEachTime
// marks a unit mapCaseAt must see (0xDF upper-cased, units with special-casing rows).
constexpr std::uint16_t kDecideEachTime = 0xFFFF;
// Distance stored for a unit the distance table cannot answer.
constexpr std::uint16_t kDecideDistance = 0x8000;
constexpr int kBlockBits = 6;
constexpr int kBlockSize = 1 << kBlockBits;
constexpr int kBlocks = 0x10000 >> kBlockBits;

// latin1 answers units 0-0xFE directly. blockOf gives each 64-unit block's row in distances; unit
// 0x105 reads block 4 at offset 5.
struct CaseTable {
    std::uint16_t latin1[0xFF];
    std::uint16_t blockOf[kBlocks];
    std::uint16_t* distances;  // blocks of kBlockSize distances
};

struct CaseTables {
    CaseTable lower;
    CaseTable upper;
};

// True when c has any kSpecialCasing row. Such units stay marked for mapCaseAt, because their
// answer can depend on context.
bool hasSpecialRows(std::uint16_t c) {
    int low = 0, high = kSpecialRows;  // the rows are sorted by unit
    while (low < high) {
        const int mid = (low + high) / 2;
        if (kSpecialCasing[mid][0] < c) low = mid + 1;
        else high = mid;
    }
    return low < kSpecialRows && kSpecialCasing[low][0] == c;
}

// Fills t for one mode by asking mapCaseAt about each unit alone, with no language and no
// neighbours. If an allocation fails, t answers kDecideDistance for every unit from 0xFF up, so
// mapCase falls back to mapCaseAt.
void buildCaseTable(int mode, CaseTable& t) {
    std::uint16_t mapped[3];
    int count = 0;
    for (std::uint16_t c = 0; c < 0xFF; ++c) {
        const TText one(&c, 1);
        one.mapCaseAt(mode, 0, 0, mapped, count);
        // Mappings to more than one unit cannot be stored and are left to mapCaseAt.
        t.latin1[c] = count == 1 ? mapped[0] : kDecideEachTime;
    }
    // One shared block of kDecideDistance. With every blockOf entry at 0, each lookup lands in it.
    static std::uint16_t undecided[kBlockSize];
    for (auto& d : undecided) d = kDecideDistance;
    for (auto& b : t.blockOf) b = 0;
    t.distances = undecided;  // until the blocks are made: every unit from 0xFF up through mapCaseAt
    // Every block's distances, then the distinct ones moved to the front in place.
    using Block = std::uint16_t[kBlockSize];
    // Scratch space of 1,024 blocks of 64 units (128 KiB), freed at the end.
    auto* blocks = static_cast<Block*>(Alloc(kBlocks * static_cast<int>(sizeof(Block))));
    if (blocks == nullptr) return;
    for (std::uint32_t c = 0; c < 0x10000; ++c) {
        std::uint16_t distance = kDecideDistance;
        const auto unit = static_cast<std::uint16_t>(c);
        if (c >= 0xFF && !hasSpecialRows(unit)) {
            const TText one(&unit, 1);
            one.mapCaseAt(mode, 0, 0, mapped, count);
            // The distance wraps modulo 2^16. An answer 0x20 below the unit is stored as 0xFFE0,
            // and adding it back in 16 bits restores the answer.
            if (count == 1) distance = static_cast<std::uint16_t>(mapped[0] - unit);
        }
        blocks[c >> kBlockBits][c & (kBlockSize - 1)] = distance;
    }
    int distinct = 0;
    // Each block is compared with the distinct blocks found so far. A new one moves down to slot
    // distinct, which is never past b, so unread blocks are not overwritten.
    for (int b = 0; b < kBlocks; ++b) {
        int found = 0;
        while (found < distinct && std::memcmp(blocks[found], blocks[b], sizeof(Block)) != 0) ++found;
        if (found == distinct) std::memmove(blocks[distinct++], blocks[b], sizeof(Block));
        t.blockOf[b] = static_cast<std::uint16_t>(found);
    }
    // Only the distinct blocks are kept. If that copy fails, blockOf is reset so that every lookup
    // falls back to the undecided block.
    auto* kept = static_cast<std::uint16_t*>(Alloc(distinct * static_cast<int>(sizeof(Block))));
    if (kept != nullptr) {
        std::memcpy(kept, blocks, static_cast<std::size_t>(distinct) * sizeof(Block));
        t.distances = kept;
    } else {
        for (auto& b : t.blockOf) b = 0;
    }
    Free(blocks);
}

const CaseTables& caseTables() {
    // Builds both tables once, on first use; C++ runs the initialisation of a function-local
    // static a single time even with concurrent callers.
    static const CaseTables* tables = [] {
        static CaseTables t{};
        buildCaseTable(kCaseLower, t.lower);
        buildCaseTable(kCaseUpper, t.upper);
        return &t;
    }();
    return *tables;
}

// The letters whose mapping below 0xFF has rows for the languages.
bool languageLetter(std::uint16_t c) {
    return c == 0x49 || c == 0x4A || c == 0x69 || c == 0xCC || c == 0xCD;
}

}  // namespace

// Writes the case mapping of the whole text to out and returns the number of units written. out
// needs room for up to three units per unit of the text. Lower and upper modes answer most units
// from the tables and pass the rest to mapCaseAt with their position; title modes use mapCaseAt
// for every unit.
std::int32_t TString::mapCase(int mode, int language, std::uint16_t* out) const {
    assertCondition(mode >= 0 && mode <= 4);
    if (language != kLanguageAz && language != kLanguageLt && language != kLanguageTr) language = 0;
    const std::uint16_t* units = data();
    const CaseTable* table = mode == kCaseLower   ? &caseTables().lower
                             : mode == kCaseUpper ? &caseTables().upper
                                                  : nullptr;
    std::int32_t written = 0;
    for (std::int32_t i = 0; i < length_; ++i) {
        const std::uint16_t c = units[i];
        if (table != nullptr) {
            if (c < 0xFF) {
                // Language letters must see their language rows when a language is set, so they
                // skip the table.
                if (table->latin1[c] != kDecideEachTime && (language == 0 || !languageLetter(c))) {
                    out[written++] = table->latin1[c];
                    continue;
                }
            } else {
                // Reads the block's row, shifted to its start, plus the unit's offset within the
                // block. Adding the distance in 16 bits gives the mapped unit.
                const std::uint16_t distance =
                    table->distances[(table->blockOf[c >> kBlockBits] << kBlockBits) + (c & (kBlockSize - 1))];
                if (distance != kDecideDistance) {
                    out[written++] = static_cast<std::uint16_t>(c + distance);
                    continue;
                }
            }
        }
        int count = 0;
        mapCaseAt(mode, language, i, out + written, count);
        written += count;
    }
    return written;
}

TText::TText(const std::uint16_t* text) : units_(text) {
    // The length counts the units up to text's terminator.
    length_ = static_cast<std::int32_t>(Utf16Length(text));
}

// ---------------------------------------------------------------------------------------------
// CString

CString::CString(const CString& other) : TString() {
    // A copy shares the other's buffer and raises its count; nothing is copied until one of them
    // writes.
    length_ = other.length_;
    if (other.buffer_) attach(other.buffer_);
}

CString& CString::operator=(const CString& other) {
    if (this == &other) return *this;
    TSharedBuffer* buffer = other.buffer_;
    if (buffer) ++buffer->count;  // taken before the old buffer goes: both may be the same
    release();
    buffer_ = buffer;
    length_ = other.length_;
    return *this;
}

CString::~CString() { release(); }

void CString::attach(TSharedBuffer* buffer) {
    // Takes a reference. newBuffer starts buffers at count 0, so the first attach leaves the owner
    // at count 1.
    buffer_ = buffer;
    ++buffer->count;
}

void CString::release() {
    // Drops this string's reference and leaves the string without a buffer; the last reference
    // frees both the storage and the buffer.
    if (!buffer_) return;
    if (--buffer_->count == 0) {
        Free(buffer_->storage);
        Free(buffer_);
    }
    buffer_ = nullptr;
}

namespace {

TSharedBuffer* newBuffer(std::int64_t bytes) {
    // Allocates a TSharedBuffer with bytes of storage and count 0. On any failure nothing stays
    // allocated and null is returned.
    if (bytes > kMaxBytes) return nullptr;
    auto* buffer = static_cast<TSharedBuffer*>(Alloc(sizeof(TSharedBuffer)));
    if (!buffer) return nullptr;
    buffer->count = 0;
    buffer->storage = static_cast<std::uint16_t*>(Alloc(static_cast<int>(bytes)));
    if (!buffer->storage) {
        Free(buffer);
        return nullptr;
    }
    return buffer;
}

}  // namespace

TError CString::replace(TError& result, std::int32_t from, std::int32_t to, const void* source,
                        std::int32_t count, int sourceWidth) {
    // Replaces units [from, to) with count units read at width 1, 2 or 4. The new length is
    // computed in 64 bits and limited to 0x7FFFFFFF units. An empty result drops the buffer
    // entirely.
    if (!validWidths(2, sourceWidth)) return result.set(kErrUnitWidth), result;
    result.set(kErrNone);
    clampRange(length_, from, to);
    if (count < 0) count = 0;
    std::int64_t newLength = std::int64_t{length_} + from + count - to;
    if (newLength > 0x7FFFFFFF) return result.set(kErrNoMemory), result;
    if (newLength == 0) {
        release();
        length_ = 0;
        return result;
    }
    std::int64_t capacity = SharedBufferCapacity(2 * newLength);
    std::size_t tail = static_cast<std::size_t>(length_ - to);
    // A fresh buffer is needed when there is none, when it is shared, or when the capacity for the
    // new length differs from the current one, so buffers shrink as well as grow. Example: 20
    // units (64 bytes) growing to 30 (64 bytes) is edited in place, while 40 units (128 bytes)
    // needs a fresh buffer.
    if (!buffer_ || buffer_->count > 1 || capacity != SharedBufferCapacity(2 * std::int64_t{length_})) {
        TSharedBuffer* fresh = newBuffer(capacity);
        if (!fresh) return result.set(kErrNoMemory), result;
        if (buffer_) {
            // The prefix and the tail are copied around the gap left for the inserted units.
            std::memcpy(fresh->storage, buffer_->storage, static_cast<std::size_t>(from) * 2);
            std::memcpy(fresh->storage + from + count, buffer_->storage + to, tail * 2);
        }
        // The source may lie in the old buffer: convert it before that buffer is released.
        if (source && count > 0) ConvertUnitWidth(fresh->storage + from, source, count, 2, sourceWidth);
        // The old buffer is released only after the conversion, so other sharers keep their
        // content.
        release();
        attach(fresh);
    } else {
        void* copy = nullptr;
        if (source && count > 0) {
            // An unshared buffer is edited in place, so an aliasing source is copied aside before
            // the tail moves. The range checked is the whole capacity in bytes.
            source = sourceOutside(source, count, sourceWidth, buffer_->storage,
                                   static_cast<std::size_t>(capacity), copy);
            if (source == nullptr) return result.set(kErrNoMemory), result;
        }
        // The tail moves only when the replaced and inserted counts differ.
        if (count != to - from) std::memmove(buffer_->storage + from + count, buffer_->storage + to, tail * 2);
        if (source && count > 0) ConvertUnitWidth(buffer_->storage + from, source, count, 2, sourceWidth);
        Free(copy);
    }
    length_ = static_cast<std::int32_t>(newLength);
    return result;
}

// Returns storage that only this string may write, copying a shared buffer first. An empty string
// has no buffer and returns null with kErrNone.
std::uint16_t* CString::writableData(TError& result) {
    result.set(kErrNone);
    if (buffer_ && buffer_->count > 1) {
        TSharedBuffer* fresh = newBuffer(SharedBufferCapacity(2 * std::int64_t{length_}));
        if (!fresh) {
            result.set(kErrNoMemory);
            return nullptr;
        }
        std::memcpy(fresh->storage, buffer_->storage, static_cast<std::size_t>(length_) * 2);
        release();
        attach(fresh);
    }
    return buffer_ ? buffer_->storage : nullptr;
}

TError CString::assign(TError& result, const TString& other) {
    // other may share this string's buffer; replace handles that through a fresh buffer or a copy
    // of the source.
    return replace(result, 0, length_, other.data(), other.length(), 2);
}

}  // namespace OrvBase
