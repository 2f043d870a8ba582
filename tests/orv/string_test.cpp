// Strings: buffers, shared buffers, conversions, comparison, hashing and case mapping.
#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <random>
#include <string>
#include <vector>

#include "base/sl_globals.h"
#include "base/sl_string.h"

namespace {

using namespace OrvBase;
using Units = std::vector<std::uint16_t>;

// Reads length() units starting at data(), so the whole contents can be compared with EXPECT_EQ;
// an empty string gives an empty vector.
Units units(const TString& s) { return Units(s.data(), s.data() + s.length()); }

// Widens each byte to one unit without decoding. The uint8_t cast stops bytes above 0x7F from
// sign-extending, so "\xE9" gives 0xE9, not 0xFFE9.
Units utf16(const char* ascii) {
    Units u;
    for (const char* p = ascii; *p; ++p) u.push_back(static_cast<std::uint8_t>(*p));
    return u;
}

// Non-positive sizes need no buffer at all. The expectations show 1 rounding up to 32, 64 staying
// at 64 and 65 moving to 128.
TEST(OrvString, SharedBufferCapacityClasses) {
    EXPECT_EQ(SharedBufferCapacity(0), 0);
    EXPECT_EQ(SharedBufferCapacity(-4), 0);
    EXPECT_EQ(SharedBufferCapacity(1), 32);
    EXPECT_EQ(SharedBufferCapacity(64), 64);
    EXPECT_EQ(SharedBufferCapacity(65), 128);
}

TEST(OrvString, CStringMovesBetweenCapacityClasses) {
    CString s;
    TError result;
    Units sixteen(16, 'a');
    // The last argument is the byte width of the source units, as the uses with 1, 2, 3 and 4
    // below show.
    s.replace(result, 0, 0, sixteen.data(), 16, 2);
    ASSERT_EQ(result.code(), 0);
    const std::uint16_t* small = s.data();
    std::uint16_t x = 'b';
    s.replace(result, 16, 16, &x, 1, 2);  // 17 units: 34 bytes, the 64-byte class
    // Changing capacity class moves the text into a different buffer.
    EXPECT_NE(s.data(), small);
    EXPECT_EQ(s.length(), 17);
    // Heap usage with the 64-byte buffer in place, so the shrink below can be checked exactly.
    std::int32_t usedAt17 = Globals().rootHeap.used;
    s.replace(result, 16, 17, nullptr, 0, 2);  // back to 16 units, the 32-byte class
    EXPECT_EQ(s.length(), 16);
    // Swapping the 64-byte buffer for a 32-byte one must lower the root heap's use by 64 - 32 =
    // 32.
    EXPECT_EQ(Globals().rootHeap.used, usedAt17 - 32);
    EXPECT_EQ(units(s), sixteen);
    s.replace(result, 0, 16, nullptr, 0, 2);
    // Emptying the string releases its buffer entirely, so data() is null rather than pointing at
    // an empty buffer.
    EXPECT_EQ(s.sharedBuffer(), nullptr);
    EXPECT_EQ(s.data(), nullptr);
}

TEST(OrvString, SharedCopiesSplitOnWrite) {
    CString a;
    TError result;
    a.assignLatin1(result, "shared");
    CString b(a);
    // A copy shares the source's buffer and raises its count to 2.
    EXPECT_EQ(a.sharedBuffer(), b.sharedBuffer());
    EXPECT_EQ(a.sharedBuffer()->count, 2);
    // writableData on a shared buffer gives b its own copy first, so the write below leaves a
    // untouched and a's count drops back to 1.
    std::uint16_t* w = b.writableData(result);
    ASSERT_NE(w, nullptr);
    w[0] = 'S';
    EXPECT_EQ(units(a), utf16("shared"));
    EXPECT_EQ(units(b), utf16("Shared"));
    EXPECT_EQ(a.sharedBuffer()->count, 1);
    CString c;
    c = a;
    const CString& self = c;
    c = self;  // self-assignment, through a reference (clang warns about "c = c")
    // Self-assignment must leave the count unchanged: still 2, from a and c.
    EXPECT_EQ(a.sharedBuffer()->count, 2);
    c.assignLatin1(result, "other");  // writing through replace also splits
    EXPECT_EQ(units(a), utf16("shared"));
    EXPECT_EQ(a.sharedBuffer()->count, 1);
    // The source may be the string itself.
    c.assign(result, c);
    EXPECT_EQ(units(c), utf16("other"));
    // The source lies inside c's own buffer, which may be reallocated as c grows; the five units
    // must be read before that.
    c.replace(result, 5, 5, c.data(), 5, 2);
    EXPECT_EQ(units(c), utf16("otherother"));
    Units big(40, 'z');
    c.replace(result, 0, 0, big.data(), 40, 2);
    // c is 50 units after the 40 'z' are inserted; inserting all 50 of its own units doubles it to
    // 100 and crosses capacity classes, so the source is read from the old buffer.
    c.replace(result, 0, 0, c.data(), 50, 2);
    EXPECT_EQ(c.length(), 100);
}

TEST(OrvString, CStringAllocationFailureKeepsString) {
    // Allocations are routed to a separate THeap, on which the 100-unit request below is expected
    // to fail.
    THeap tiny(0, 64);
    MAllocator* previous = SetAllocator(&tiny);
    {
        CString s;
        TError result;
        s.assignLatin1(result, "abc");
        ASSERT_EQ(result.code(), 0);
        Units big(100, 'q');
        s.replace(result, 0, 3, big.data(), 100, 2);
        // On failure the code is kErrNoMemory, and the old text "abc" must remain intact.
        EXPECT_EQ(result.code(), kErrNoMemory);
        EXPECT_EQ(units(s), utf16("abc"));
    }
    // The allocator is restored only after the scope, so s is freed into tiny; tiny.used returning
    // to 0 shows nothing leaked.
    SetAllocator(previous);
    EXPECT_EQ(tiny.used, 0);
}

// A replacement taken from the string's own units reads them before the tail moves.
TEST(OrvString, ReplacementFromItsOwnUnits) {
    const std::uint16_t abcdef[] = {'a', 'b', 'c', 'd', 'e', 'f'};
    TError result;
    CString s;
    s.replace(result, 0, 0, abcdef, 6, 2);
    s.replace(result, 0, 0, s.data() + 2, 3, 2);  // same capacity class: rewritten in place
    EXPECT_EQ(result.code(), 0);
    EXPECT_EQ(units(s), (Units{'c', 'd', 'e', 'a', 'b', 'c', 'd', 'e', 'f'}));

    TStringBuffer<32> t;
    t.replace(result, 0, 0, abcdef, 6, 2);
    // This inserts "de" at index 1. Its source lies after the insertion point, so the tail moves
    // over it; the expected "adebcdef" shows the units were read first.
    t.replace(result, 1, 1, t.data() + 3, 2, 2);
    EXPECT_EQ(units(t), (Units{'a', 'd', 'e', 'b', 'c', 'd', 'e', 'f'}));
    t.replace(result, 0, 3, t.data() + 5, 3, 2);  // same length: nothing moves
    EXPECT_EQ(units(t), (Units{'d', 'e', 'f', 'b', 'c', 'd', 'e', 'f'}));
}

// TStringBuffer<32> holds at most 32 units. Writing 40 keeps the first 32 and reports kErrTextCut.
TEST(OrvString, FixedBufferCuts) {
    TStringBuffer<32> s;
    TError result;
    Units ten(10, 'x');
    s.replace(result, 0, 0, ten.data(), 10, 2);
    Units forty;
    for (int i = 0; i < 40; ++i) forty.push_back(static_cast<std::uint16_t>('A' + i % 26));
    s.replace(result, 0, s.length(), forty.data(), 40, 2);
    EXPECT_EQ(result.code(), kErrTextCut);
    EXPECT_EQ(units(s), Units(forty.begin(), forty.begin() + 32));

    TStringBuffer<32> t;
    Units thirty;
    for (int i = 0; i < 30; ++i) thirty.push_back(static_cast<std::uint16_t>(100 + i));
    t.replace(result, 0, 0, thirty.data(), 30, 2);
    const std::uint16_t five[] = {1, 2, 3, 4, 5};
    // Inserting 5 units into 30 leaves room for only 2. The inserted text is cut while the tail
    // survives whole: 10 + {1, 2} + 20 = 32 units.
    t.replace(result, 10, 10, five, 5, 2);
    EXPECT_EQ(result.code(), kErrTextCut);
    Units expected(thirty.begin(), thirty.begin() + 10);
    expected.push_back(1);
    expected.push_back(2);
    expected.insert(expected.end(), thirty.begin() + 10, thirty.end());
    EXPECT_EQ(units(t), expected);

    // Shrinking clears the freed units; widths are checked.
    t.replace(result, 0, 30, nullptr, 0, 2);
    EXPECT_EQ(t.length(), 2);
    // The unit just past the new end, which held text before, now reads zero.
    EXPECT_EQ(t.data()[2], 0);
    // A unit width of 3 is rejected with kErrUnitWidth.
    t.replace(result, 0, 0, five, 1, 3);
    EXPECT_EQ(result.code(), kErrUnitWidth);
    const std::uint32_t wide[] = {0x1F600, 0x41};
    // 32-bit units are cut to their low 16 bits, so 0x1F600 becomes 0xF600 instead of a surrogate
    // pair.
    t.replace(result, 0, t.length(), wide, 2, 4);
    EXPECT_EQ(units(t), (Units{0xF600, 0x41}));
    t.assignLatin1(result, "\xE9t\xE9");
    EXPECT_EQ(units(t), (Units{0xE9, 't', 0xE9}));
}

TEST(OrvString, TextIsReadOnly) {
    const std::uint16_t raw[] = {'a', 'b', 0};
    // Built from a zero-terminated array, the length counts the units before the 0, giving 2.
    TText t(raw);
    EXPECT_EQ(t.length(), 2);
    TError result;
    EXPECT_EQ(t.replace(result, 0, 1, raw, 1, 2).code(), kErrReadOnly);
    EXPECT_EQ(t.writableData(result), nullptr);
    EXPECT_EQ(result.code(), kErrReadOnly);
    TText empty;
    EXPECT_EQ(empty.length(), 0);
    TText view(t);
    // A copied TText is a view on the same array; the data pointer is identical.
    EXPECT_EQ(view.data(), raw);
}

TEST(OrvString, ConversionsMatchIcu) {
    std::mt19937 rng(12);
    for (int round = 0; round < 500; ++round) {
        Units u;
        for (int i = 0; i < 30; ++i) {
            // Surrogate code points cannot stand alone in UTF-16 and are skipped, as are zeros
            // (below), which would end the C string std::string(mine) reads.
            std::uint32_t c = rng() % 0x110000;
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            if (c >= 0x10000) {
                // Example: 0x1F600 - 0x10000 = 0xF600; 0xF600 >> 10 = 0x3D gives 0xD83D, and
                // 0xF600 & 0x3FF = 0x200 gives 0xDE00.
                u.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
                u.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
            } else if (c != 0) {
                u.push_back(static_cast<std::uint16_t>(c));
            }
        }
        TText text(u.data(), static_cast<std::int32_t>(u.size()));
        char* mine = text.toUtf8();
        ASSERT_NE(mine, nullptr);
        // At most 30 code points of 4 bytes each make 120 bytes, so 512 always holds ICU's output.
        char icu[512];
        int32_t length = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strToUTF8(icu, sizeof icu, &length, reinterpret_cast<const UChar*>(u.data()),
                    static_cast<int32_t>(u.size()), &status);
        ASSERT_TRUE(U_SUCCESS(status));
        EXPECT_EQ(std::string(mine), std::string(icu, static_cast<std::size_t>(length)));
        // Round trip: the text must compare equal to its own UTF-8.
        EXPECT_EQ(text.compareUtf8(mine, false), 0);
        // The caller owns toUtf8's buffer and frees it with Free.
        Free(mine);
    }
}

TEST(OrvString, DecodersAndWidths) {
    TError result;
    const std::uint8_t bad[] = {0xC3, 0x28};
    const std::uint8_t* cursor = bad;
    std::int32_t cp = 0;
    // 0xC3 needs a continuation byte and 0x28 is not one. The decoder reports kErrIllFormed,
    // yields 0xFFFF and steps past the lead byte only, so 0x28 is decoded next.
    DecodeUtf8Char(result, cursor, bad + 2, cp);
    EXPECT_EQ(result.code(), kErrIllFormed);
    EXPECT_EQ(cp, 0xFFFF);
    EXPECT_EQ(cursor, bad + 1);
    const std::uint8_t cut[] = {0xE2, 0x82};
    cursor = cut;
    // A 3-byte sequence cut after two bytes reports kErrEnd rather than ill-formed.
    EXPECT_EQ(DecodeUtf8Char(result, cursor, cut + 2, cp).code(), kErrEnd);

    const std::uint16_t pair[] = {0xD83D, 0xDE00, 0xD83D};
    const std::uint16_t* u = pair;
    DecodeUtf16Char(result, u, pair + 3, cp);
    EXPECT_EQ(cp, 0x1F600);
    DecodeUtf16Char(result, u, pair + 3, cp);
    // A high surrogate with nothing after it comes back as itself.
    EXPECT_EQ(cp, 0xD83D);
    EXPECT_EQ(DecodeUtf16Char(result, u, pair + 3, cp).code(), kErrEnd);
    // Past the end, the decoder reports kErrEnd and sets cp to -1.
    EXPECT_EQ(cp, -1);

    std::uint8_t narrow[2];
    const std::uint16_t wide[] = {0x1234, 0x00FF};
    // Arguments are destination, source, count, destination width and source width. Narrowing
    // keeps the low byte (0x1234 becomes 0x34), and widening zero-extends.
    ConvertUnitWidth(narrow, wide, 2, 1, 2);
    EXPECT_EQ(narrow[0], 0x34);
    EXPECT_EQ(narrow[1], 0xFF);
    std::uint16_t back[2];
    ConvertUnitWidth(back, narrow, 2, 2, 1);
    EXPECT_EQ(back[0], 0x34);
    EXPECT_EQ(back[1], 0xFF);
}

TEST(OrvString, CompareAndHash) {
    const Units abc = utf16("abc"), abcd = utf16("abcd"), ABC = utf16("ABC");
    TText a(abc.data(), 3), b(abcd.data(), 4), upper(ABC.data(), 3);
    // "abc" is a prefix of "abcd" and sorts first; the last argument turns on case folding.
    EXPECT_LT(a.compare(b, false), 0);
    EXPECT_GT(b.compare(a, false), 0);
    EXPECT_EQ(upper.compare(a, true), 0);
    EXPECT_NE(upper.compare(a, false), 0);
    EXPECT_TRUE(upper.equalsIgnoringCase(a));
    EXPECT_FALSE(b.equalsIgnoringCase(a));
    EXPECT_TRUE(a.equals(&a));
    EXPECT_FALSE(a.equals(nullptr));
    EXPECT_EQ(a.compareUtf8("abc", false), 0);
    EXPECT_EQ(upper.compareUtf8("abc", true), 0);
    const std::uint8_t ascii[] = {'a', 0, 'b', 0, 'c', 0};
    // The hash is ElfHash over the units' bytes, taken low byte first: 'a', 0, 'b', 0, 'c', 0.
    EXPECT_EQ(a.hash(), ElfHash(ascii, 6));
    EXPECT_EQ(ElfHash("", 0), 0u);
    // Wide enough to use the high-nibble fold.
    std::uint32_t h = ElfHash("abcdefghijkl", 12);
    // Reference ELF hash: shift left 4 and add each byte. Once the top nibble is set, it is folded
    // into bits 4 to 7 by g >> 24 and then cleared. Twelve bytes shift 48 bits, so the fold
    // happens.
    std::uint32_t expected = 0;
    for (char ch : std::string("abcdefghijkl")) {
        expected = (expected << 4) + static_cast<std::uint8_t>(ch);
        std::uint32_t g = expected & 0xF0000000u;
        if (g) expected ^= g >> 24;
        expected &= ~g;
    }
    EXPECT_EQ(h, expected);
    const std::uint32_t wideText[] = {'a', 'b', 'c'};
    // Units of different widths compare by value, so 16-bit "abc" equals 32-bit "abc".
    EXPECT_EQ(CompareText(abc.data(), abc.data() + 3, 2, wideText, wideText + 3, 4, false), 0);
}

// Reference mapping: mapCaseAt is called for each unit, writing up to 3 units into piece and their
// count into n, and the pieces are joined.
Units mapAll(const Units& text, int mode, int language) {
    TText t(text.data(), static_cast<std::int32_t>(text.size()));
    Units out;
    for (std::int32_t i = 0; i < t.length(); ++i) {
        std::uint16_t piece[3];
        int n = 0;
        t.mapCaseAt(mode, language, i, piece, n);
        out.insert(out.end(), piece, piece + n);
    }
    return out;
}

// The whole-text mapping gives what mapCaseAt gives unit by unit, on random texts mixing ASCII,
// Latin-1, Greek (final sigma), the language letters, ligatures and surrogates.
TEST(OrvString, WholeTextCaseMappingMatchesUnitByUnit) {
    const std::uint16_t pool[] = {'a', 'Z', 'i', 'I', 'J', ' ', '\'', 0xC0, 0xCC, 0xCD, 0xDF, 0xE9, 0xFF, 0xB5,
                                  0x130, 0x131, 0x307, 0x3A3, 0x39F, 0x3C3, 0xFB03, 0x1C5, 0xD801, 0xDC00};
    std::mt19937 rng(3);
    for (int round = 0; round < 2000; ++round) {
        // Texts are 0 to 23 units long. kind 0 draws from the pool, 1 from Latin-1, and 2 from any
        // 16-bit value, lone surrogates included.
        Units text(rng() % 24);
        for (auto& u : text) {
            const unsigned kind = rng() % 3;
            u = kind == 0 ? pool[rng() % std::size(pool)] : static_cast<std::uint16_t>(rng() % (kind == 1 ? 0x100 : 0x10000));
        }
        // Modes 0 to 4, which is the range of the five kCase values used in this file.
        const int mode = static_cast<int>(rng() % 5);
        const int languages[] = {0, kLanguageTr, kLanguageAz, kLanguageLt, 0x6672};
        const int language = languages[rng() % 5];
        TText t(text.data(), static_cast<std::int32_t>(text.size()));
        // Each unit maps to at most 3 units, as piece[3] in mapAll allows, so 3 × size + 1 always
        // suffices.
        Units out(3 * text.size() + 1);
        const std::int32_t n = t.mapCase(mode, language, out.data());
        out.resize(static_cast<std::size_t>(n));
        ASSERT_EQ(out, mapAll(text, mode, language)) << "round " << round;
    }
    // Every unit of the BMP alone, in the modes the tables serve.
    for (std::uint32_t c = 0; c < 0x10000; ++c) {
        const Units one{static_cast<std::uint16_t>(c)};
        const TText t(one.data(), 1);
        for (int mode : {kCaseLower, kCaseUpper})
            for (int language : {0, kLanguageTr}) {
                std::uint16_t out[3];
                const std::int32_t n = t.mapCase(mode, language, out);
                ASSERT_EQ(Units(out, out + n), mapAll(one, mode, language)) << std::hex << c;
            }
    }
}

TEST(OrvString, CaseMapping) {
    EXPECT_EQ(mapAll(utf16("hello world"), kCaseTitle, 0), utf16("Hello World"));
    EXPECT_EQ(mapAll(utf16("hELLO wORLD"), kCaseTitle, 0), utf16("Hello World"));
    // Capitalize raises the first letter and keeps the rest as they are, whereas title case above
    // also lowers the rest.
    EXPECT_EQ(mapAll(utf16("hELLO"), kCaseCapitalize, 0), utf16("HELLO"));
    EXPECT_EQ(mapAll(utf16("Mixed Case"), kCaseUnchanged, 0), utf16("Mixed Case"));
    EXPECT_EQ(mapAll(utf16("abc\xE0"), kCaseUpper, 0), (Units{'A', 'B', 'C', 0xC0}));
    // ß grows to two units: "SS" in upper case and "Ss" in title case.
    EXPECT_EQ(mapAll({0xDF}, kCaseUpper, 0), (Units{'S', 'S'}));
    EXPECT_EQ(mapAll({0xDF}, kCaseTitle, 0), (Units{'S', 's'}));
    EXPECT_EQ(mapAll({0xFB03}, kCaseUpper, 0), (Units{'F', 'F', 'I'}));
    // ÿ uppercases to a letter outside Latin-1.
    EXPECT_EQ(mapAll({0xFF}, kCaseUpper, 0), (Units{0x178}));
    // Final sigma: end of the text, before punctuation, and inside a word.
    EXPECT_EQ(mapAll({0x39F, 0x3A3}, kCaseLower, 0), (Units{0x3BF, 0x3C2}));
    EXPECT_EQ(mapAll({0x39F, 0x3A3, 0x27, 0x20}, kCaseLower, 0), (Units{0x3BF, 0x3C2, 0x27, 0x20}));
    EXPECT_EQ(mapAll({0x3A3, 0x39F}, kCaseLower, 0), (Units{0x3C3, 0x3BF}));
    EXPECT_EQ(mapAll({0x3A3, 0x27, 0x39F}, kCaseLower, 0), (Units{0x3C3, 0x27, 0x3BF}));
    // Turkish and Azeri dotted and dotless i.
    EXPECT_EQ(mapAll({0x130}, kCaseLower, kLanguageTr), (Units{0x69}));
    EXPECT_EQ(mapAll({0x130}, kCaseLower, kLanguageAz), (Units{0x69}));
    // Without a language, İ lowers to i followed by a combining dot above.
    EXPECT_EQ(mapAll({0x130}, kCaseLower, 0), (Units{0x69, 0x307}));
    EXPECT_EQ(mapAll({0x49, 0x61}, kCaseLower, kLanguageTr), (Units{0x131, 0x61}));
    // Before a dot I lowers to i; the dot itself has no case and stays.
    EXPECT_EQ(mapAll({0x49, 0x307}, kCaseLower, kLanguageTr), (Units{0x69, 0x307}));
    EXPECT_EQ(mapAll({0x49, 0x61}, kCaseLower, 0), (Units{0x69, 0x61}));
    EXPECT_EQ(mapAll({0x69}, kCaseUpper, kLanguageTr), (Units{0x130}));
    EXPECT_EQ(mapAll({0x69}, kCaseUpper, 0x6672), (Units{0x49}));  // "fr": no language rows
    // Lithuanian: I before a combining accent keeps a dot.
    EXPECT_EQ(mapAll({0x49, 0x300}, kCaseLower, kLanguageLt), (Units{0x69, 0x307, 0x300}));
    // A precomposed Ì lowers to i, a combining dot above and the grave accent.
    EXPECT_EQ(mapAll({0xCC}, kCaseLower, kLanguageLt), (Units{0x69, 0x307, 0x300}));
    // Title case letters.
    EXPECT_EQ(mapAll({0x1C6}, kCaseTitle, 0), (Units{0x1C5}));
    EXPECT_EQ(mapAll({0x1C4}, kCaseLower, 0), (Units{0x1C6}));
    TText t(nullptr, 0);
    std::uint16_t out[3];
    int n;
    // Index 0 of an empty text is out of range, and the call is expected to end the process; an
    // empty pattern accepts any message.
    EXPECT_DEATH(t.mapCaseAt(kCaseLower, 0, 0, out, n), "");
}

}  // namespace
