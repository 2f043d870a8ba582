// The shared UTF-8 conversions: ICU is the oracle on well-formed text; the table covers the
// lenient and ill-formed forms ICU rejects or treats differently.
#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <random>
#include <vector>

#include "utf8/utf8.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Picks one of four ranges at random, then a value inside it, so each UTF-8 sequence length is
// about equally likely instead of four-byte values dominating.
std::uint32_t randomScalar(std::mt19937& rng) {
    // Spread over the four sequence lengths; surrogates are not scalar values.
    static const std::uint32_t limits[] = {0x80, 0x800, 0x10000, 0x110000};
    std::uint32_t low = 0;
    std::uint32_t high = limits[rng() % 4];
    // Each range starts at the limit of the one below, so 0x80 gives 0-0x7F, 0x800 gives
    // 0x80-0x7FF, and 0x110000 gives 0x10000-0x10FFFF.
    if (high > 0x80) low = high == 0x110000 ? 0x10000 : high == 0x10000 ? 0x800 : 0x80;
    for (;;) {
        // Only the 0x800-0xFFFF range can draw a surrogate; such a draw is retried.
        std::uint32_t c = low + rng() % (high - low);
        if (c < 0xD800 || c > 0xDFFF) return c;
    }
}

// Random well-formed text is decoded by ICU and by DecodeUtf8Char side by side; each step must
// give the same code point and leave the cursor at ICU's index.
TEST(Utf8, DecodesWellFormedTextLikeIcu) {
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        Bytes text(64);
        int32_t length = 0;
        while (true) {
            std::uint32_t c = randomScalar(rng);
            // Appending stops before the text would pass 60 bytes, inside the 64-byte vector,
            // since U8_APPEND_UNSAFE checks no room.
            if (length + U8_LENGTH(c) > 60) break;
            U8_APPEND_UNSAFE(text.data(), length, c);
        }
        const std::uint8_t* cursor = text.data();
        const std::uint8_t* end = text.data() + length;
        int32_t icuIndex = 0;
        while (icuIndex < length) {
            UChar32 expected;
            U8_NEXT(text.data(), icuIndex, length, expected);
            std::int32_t got = 0;
            ASSERT_EQ(OrvBase::DecodeUtf8Char(cursor, end, got), OrvBase::kUtf8Ok);
            ASSERT_EQ(got, expected);
            ASSERT_EQ(cursor - text.data(), icuIndex);
        }
        std::int32_t got = 0;
        // Past the last byte the decoder reports kUtf8End and sets the output to -1.
        EXPECT_EQ(OrvBase::DecodeUtf8Char(cursor, end, got), OrvBase::kUtf8End);
        EXPECT_EQ(got, -1);
    }
}

TEST(Utf8, EncodesWellFormedUtf16LikeIcu) {
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::vector<UChar> units;
        // Units are added until there are at least 40; a final pair can make it 41, which still
        // fits the 256-byte outputs at three bytes per unit at most.
        while (units.size() < 40) {
            std::uint32_t c = randomScalar(rng);
            UChar pair[2];
            int32_t n = 0;
            U16_APPEND_UNSAFE(pair, n, c);
            units.insert(units.end(), pair, pair + n);
        }
        char expected[256];
        int32_t expectedLength = 0;
        UErrorCode status = U_ZERO_ERROR;
        u_strToUTF8(expected, sizeof expected, &expectedLength, units.data(),
                    static_cast<int32_t>(units.size()), &status);
        ASSERT_TRUE(U_SUCCESS(status));
        const auto* source = reinterpret_cast<const std::uint16_t*>(units.data());
        std::uint8_t out[256];
        std::size_t consumed = 0;
        // The return value is the byte count, which must equal ICU's length, and consumed must
        // cover every unit.
        ASSERT_EQ(OrvBase::Utf16ToUtf8(source, units.size(), out, sizeof out, &consumed),
                  static_cast<std::size_t>(expectedLength));
        EXPECT_EQ(consumed, units.size());
        EXPECT_EQ(Bytes(out, out + expectedLength), Bytes(expected, expected + expectedLength));
        // A null output with zero capacity only counts: it returns the same length and consumed as
        // the real conversion.
        EXPECT_EQ(OrvBase::Utf16ToUtf8(source, units.size(), nullptr, 0, &consumed),
                  static_cast<std::size_t>(expectedLength));
        EXPECT_EQ(consumed, units.size());
    }
}

struct DecodeCase {
    Bytes input;
    int result;
    std::int32_t codePoint;  // -2: left as it was
    std::ptrdiff_t consumed;
};

TEST(Utf8, DecodeLeniencyAndFailures) {
    // Result 0 comes with a decoded value, 8 with empty or cut-short input, and 27 with the value
    // 0xFFFF; consumed is how far the cursor moved, and every row with 27 consumes at least one
    // byte.
    const DecodeCase cases[] = {
        {{}, 8, -1, 0},
        {{0x41}, 0, 0x41, 1},
        {{0xC3, 0xA9}, 0, 0xE9, 2},
        {{0xC3}, 8, -2, 0},                       // cut short: output and cursor unchanged
        {{0xE2, 0x82}, 8, -2, 0},
        {{0xF0, 0x9F, 0x98}, 8, -2, 0},
        {{0xC3, 0x28}, 27, 0xFFFF, 1},            // wrong following byte is not consumed
        {{0xE2, 0x28, 0xA1}, 27, 0xFFFF, 1},
        {{0xC0, 0x80}, 27, 0xFFFF, 2},            // over-long
        {{0xC1, 0xBF}, 27, 0xFFFF, 2},
        {{0xE0, 0x9F, 0xBF}, 27, 0xFFFF, 3},
        {{0xF0, 0x8F, 0xBF, 0xBF}, 27, 0xFFFF, 4},
        {{0xF4, 0x90, 0x80, 0x80}, 27, 0xFFFF, 4},  // above 0x10FFFF
        {{0xF7, 0xBF, 0xBF, 0xBF}, 27, 0xFFFF, 4},
        {{0xF4, 0x8F, 0xBF, 0xBF}, 0, 0x10FFFF, 4},
        {{0xED, 0xA0, 0xBD}, 0, 0xD83D, 3},       // encoded surrogates are accepted
        {{0xF0, 0x9F, 0x98, 0x80}, 0, 0x1F600, 4},
        {{0x80, 0x80}, 27, 0xFFFF, 2},            // stray continuation as a two-byte lead
        {{0x81, 0xBF}, 27, 0xFFFF, 2},
        {{0x82, 0x80}, 0, 0x80, 2},               // ... which decodes from 0x82 on
        {{0xBF, 0xBF}, 0, 0x7FF, 2},
        {{0x82}, 8, -2, 0},
        {{0xF8, 0x80, 0x80, 0x41}, 27, 0xFFFF, 3},  // invalid lead: continuations skipped
        {{0xFF}, 27, 0xFFFF, 1},
        {{0xE2, 0x82, 0x41, 0x80}, 27, 0xFFFF, 2},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        const std::uint8_t* cursor = c.input.data();
        // Preset to -2 so rows expecting -2 prove the decoder left the value untouched.
        std::int32_t codePoint = -2;
        EXPECT_EQ(OrvBase::DecodeUtf8Char(cursor, c.input.data() + c.input.size(), codePoint),
                  c.result);
        EXPECT_EQ(codePoint, c.codePoint);
        EXPECT_EQ(cursor - c.input.data(), c.consumed);
    }
}

struct EncodeCase {
    std::vector<std::uint16_t> units;
    std::size_t capacity;
    Bytes bytes;
    std::size_t consumed;
};

// Each row gives UTF-16 input and an output capacity; the expected bytes are what fits, and
// consumed counts the units they cover.
TEST(Utf8, EncodeLoneSurrogatesAndRoom) {
    const EncodeCase cases[] = {
        {{0xD83D, 0xDE00}, 10, {0xF0, 0x9F, 0x98, 0x80}, 2},
        {{0xD83D, 0xDE00}, 3, {}, 0},              // the pair does not fit whole
        {{0xD83D}, 10, {0xED, 0xA0, 0xBD}, 1},     // lone high surrogate
        {{0xDE00, 0xD83D}, 10, {0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD}, 2},
        {{0xD83D, 0x0041}, 10, {0xED, 0xA0, 0xBD, 0x41}, 2},
        {{0x00E9, 0x0041}, 2, {0xC3, 0xA9}, 1},
        {{0x0041, 0x20AC}, 3, {0x41}, 1},
        {{0x20AC}, 3, {0xE2, 0x82, 0xAC}, 1},
        {{0x0000, 0x07FF, 0x0800, 0xFFFF}, 10, {0x00, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF}, 4},
        {{}, 0, {}, 0},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.units));
        std::uint8_t out[16] = {};
        // Preset to 99 so the empty row shows consumed is written even when nothing is converted.
        std::size_t consumed = 99;
        EXPECT_EQ(OrvBase::Utf16ToUtf8(c.units.data(), c.units.size(), out, c.capacity, &consumed),
                  c.bytes.size());
        EXPECT_EQ(Bytes(out, out + c.bytes.size()), c.bytes);
        EXPECT_EQ(consumed, c.consumed);
    }
    // Counting only: the whole run, surrogate pairs split only at the end of the run.
    const std::uint16_t run[] = {0xD83D, 0xDE00, 0xD83D};
    std::size_t consumed = 0;
    // The pair takes 4 bytes and the trailing lone surrogate 3, so 7 in all.
    EXPECT_EQ(OrvBase::Utf16ToUtf8(run, 3, nullptr, 0, &consumed), 7u);
    EXPECT_EQ(consumed, 3u);
    // consumed may be null; one high surrogate alone still counts 3 bytes.
    EXPECT_EQ(OrvBase::Utf16ToUtf8(run, 1, nullptr, 0, nullptr), 3u);
}

TEST(Utf8, Utf16Length) {
    const std::uint16_t text[] = {0x41, 0xD83D, 0xDE00, 0};
    const std::uint16_t empty[] = {0};
    // The length is in 16-bit units up to the terminating zero, so the pair counts 2; a null
    // pointer gives 0.
    EXPECT_EQ(OrvBase::Utf16Length(text), 3u);
    EXPECT_EQ(OrvBase::Utf16Length(empty), 0u);
    EXPECT_EQ(OrvBase::Utf16Length(nullptr), 0u);
}

}  // namespace

namespace {

// What DecodeUtf8Char in a loop makes of the bytes, up to `capacity` units.
std::vector<std::uint16_t> decodeOneByOne(const Bytes& bytes, std::size_t capacity, std::size_t* consumed) {
    std::vector<std::uint16_t> units;
    const std::uint8_t* cursor = bytes.data();
    const std::uint8_t* end = bytes.data() + bytes.size();
    for (;;) {
        const std::uint8_t* before = cursor;
        std::int32_t cp = 0;
        // Decoding stops at the first kUtf8End; any other result is stored as a value, ill-formed
        // bytes giving 0xFFFF as the table above expects.
        if (OrvBase::DecodeUtf8Char(cursor, end, cp) == OrvBase::kUtf8End) break;
        const std::size_t n = cp > 0xFFFF ? 2 : 1;
        // A character that would pass capacity is not split: the cursor rewinds before it, so
        // consumed stops at the last character stored.
        if (units.size() + n > capacity) {
            cursor = before;
            break;
        }
        if (n == 1) {
            units.push_back(static_cast<std::uint16_t>(cp));
        } else {
            // Surrogate split: 0x1F600 minus 0x10000 is 0xF600, whose top ten bits 0x3D give
            // 0xD83D and whose low ten bits 0x200 give 0xDE00.
            units.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    *consumed = static_cast<std::size_t>(cursor - bytes.data());
    return units;
}

// Mostly ASCII runs, with multi-byte characters, ill-formed bytes and cut sequences mixed in.
TEST(Utf8, BulkDecodingMatchesOneByOneAndIcu) {
    std::mt19937 rng(21);
    for (int round = 0; round < 3000; ++round) {
        Bytes text;
        // Every third round draws only ASCII runs and encoded scalars, so ICU can check it too.
        const bool wellFormed = round % 3 == 0;
        const std::size_t pieces = rng() % 60;
        for (std::size_t p = 0; p < pieces; ++p) {
            // Kinds 0-5 add a printable ASCII run of up to 19 bytes, 6-8 one encoded scalar, and 9
            // a single byte from 0x80-0xFF (a scalar in well-formed rounds).
            const unsigned kind = rng() % 10;
            if (kind < 6) {
                for (unsigned n = rng() % 20; n > 0; --n) text.push_back(static_cast<std::uint8_t>(0x20 + rng() % 0x5F));
            } else if (kind < 9 || wellFormed) {
                std::uint8_t buf[4];
                std::int32_t length = 0;
                UBool error = false;
                U8_APPEND(buf, length, 4, randomScalar(rng), error);
                ASSERT_FALSE(error);
                text.insert(text.end(), buf, buf + length);
            } else {
                text.push_back(static_cast<std::uint8_t>(0x80 + rng() % 0x80));  // a stray or lead byte
            }
        }
        // A quarter of the rounds get a random capacity from 0 to one past the byte count, to make
        // the conversion stop early; the rest get more room than there are bytes.
        const std::size_t capacity = round % 4 == 0 ? rng() % (text.size() + 2) : text.size() + 4;
        std::size_t expectedConsumed = 0, consumed = 0, counted = 0;
        const auto expected = decodeOneByOne(text, capacity, &expectedConsumed);
        // One extra unit filled with 0xABCD lets the test see whether anything was written past
        // the returned count.
        std::vector<std::uint16_t> out(capacity + 1, 0xABCD);
        const std::size_t n = OrvBase::Utf8ToUtf16(text.data(), text.size(), out.data(), capacity, &consumed);
        ASSERT_EQ(std::vector<std::uint16_t>(out.begin(), out.begin() + static_cast<long>(n)), expected) << round;
        ASSERT_EQ(consumed, expectedConsumed) << round;
        ASSERT_EQ(out[n], 0xABCD) << round;  // nothing written past the answer
        std::size_t unlimitedConsumed = 0;
        // An unlimited capacity gives the full reference, compared with the count-only call that
        // passes a null output.
        const auto unlimited = decodeOneByOne(text, ~std::size_t{0}, &unlimitedConsumed);
        ASSERT_EQ(OrvBase::Utf8ToUtf16(text.data(), text.size(), nullptr, 0, &counted), unlimited.size()) << round;
        ASSERT_EQ(counted, unlimitedConsumed) << round;
        if (wellFormed) {
            // Well-formed UTF-8 never needs more UTF-16 units than it has bytes, so this buffer is
            // large enough.
            std::vector<UChar> icu(text.size() + 1);
            std::int32_t icuLength = 0;
            UErrorCode status = U_ZERO_ERROR;
            u_strFromUTF8(icu.data(), static_cast<std::int32_t>(icu.size()), &icuLength,
                          reinterpret_cast<const char*>(text.data()), static_cast<std::int32_t>(text.size()), &status);
            ASSERT_TRUE(U_SUCCESS(status));
            ASSERT_EQ(unlimited, std::vector<std::uint16_t>(icu.begin(), icu.begin() + icuLength)) << round;
        }
    }
}

}  // namespace
