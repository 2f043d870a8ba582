/*
 * Checks the library's conversions between UTF-8 text and 16-bit units, first against a table of
 * edge cases and then against ICU's decoder on random valid text. Each character the library
 * decodes is checked to have the same byte length and the same low 16 bits as ICU's result. Each
 * result below U+10000 is also encoded back, and the bytes must match the input.
 */
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <random>
#include <string>

#include "zlibc/multibyte.h"

namespace {

TEST(Multibyte, Table) {
    // mblen needs the whole sequence within its count: é takes two bytes, so a count of 1 answers
    // -1. An empty string or a null pointer answers 0, and a count of 0 answers -1.
    EXPECT_EQ(zlibc::mblen("\xC3\xA9", 2), 2);
    EXPECT_EQ(zlibc::mblen("\xC3\xA9", 1), -1);
    EXPECT_EQ(zlibc::mblen("", 1), 0);
    EXPECT_EQ(zlibc::mblen(nullptr, 4), 0);
    EXPECT_EQ(zlibc::mblen("a", 0), -1);
    char16_t wc = 0x1234;
    // A four-byte sequence is accepted, but only the low 16 bits of the code point are stored.
    EXPECT_EQ(zlibc::mbtowc(&wc, "\xF0\x9F\x98\x80", 4), 4);
    EXPECT_EQ(wc, 0xF600);  // the low 16 bits of U+1F600
    EXPECT_EQ(zlibc::mbtowc(&wc, "\xC0\x80", 2), -1);  // over-long
    EXPECT_EQ(zlibc::mbtowc(&wc, "\xF8\x88\x80\x80\x80", 5), -1);
    EXPECT_EQ(zlibc::mbtowc(&wc, "\xF4\x90\x80\x80", 4), -1);  // above U+10FFFF
    EXPECT_EQ(zlibc::mbtowc(&wc, "\xE2\x28\xA1", 3), -1);
    // The lead byte 0x82 is read as a two-byte lead: (0x82 & 0x1F) << 6 | (0x80 & 0x3F) gives
    // 0x80. With 0x81 0xBF the result is (1 << 6) | 0x3F = 0x7F, below the two-byte minimum of
    // 0x80, so it is refused.
    EXPECT_EQ(zlibc::mbtowc(&wc, "\x82\x80", 2), 2);  // a continuation byte as a two-byte lead
    EXPECT_EQ(wc, 0x80);
    EXPECT_EQ(zlibc::mbtowc(&wc, "\x81\xBF", 2), -1);  // ... below its smallest value
    // (0xD << 12) + (0x20 << 6) + 0x3D = 0xD83D, so a surrogate value written in three bytes
    // decodes like any other character.
    EXPECT_EQ(zlibc::mbtowc(&wc, "\xED\xA0\xBD", 3), 3);  // an encoded surrogate passes
    EXPECT_EQ(wc, 0xD83D);
    // wc is preset so that the null byte can be seen to store 0.
    wc = 7;
    EXPECT_EQ(zlibc::mbtowc(&wc, "\0x", 2), 0);
    EXPECT_EQ(wc, 0);
    EXPECT_EQ(zlibc::mbtowc(nullptr, "\xE2\x82\xAC", 3), 3);
    // No bound on the input: the largest count reads one sequence like any other.
    EXPECT_EQ(zlibc::mblen("a", static_cast<std::size_t>(-1)), 1);
    EXPECT_EQ(zlibc::mbtowc(&wc, "\xC3\xA9", static_cast<std::size_t>(-1)), 2);
    EXPECT_EQ(wc, 0xE9);

    // With a null destination the count is taken no matter what n is (two bytes for é plus one for
    // A). With a destination, n bounds what is written: at 3 the text just fits and no terminator
    // is stored. At 1, é does not fit, so nothing is written.
    const char16_t ea[] = {0x00E9, 0x0041, 0};
    EXPECT_EQ(zlibc::wcstombs(nullptr, ea, 0), 3u);
    char buf[10];
    std::fill(buf, buf + 10, '\x7f');
    EXPECT_EQ(zlibc::wcstombs(buf, ea, 10), 3u);
    EXPECT_EQ(std::string(buf, 4), std::string("\xC3\xA9\x41\0", 4));
    std::fill(buf, buf + 10, '\x7f');
    EXPECT_EQ(zlibc::wcstombs(buf, ea, 3), 3u);
    EXPECT_EQ(std::string(buf, 4), "\xC3\xA9\x41\x7f");  // no room for the terminator
    std::fill(buf, buf + 10, '\x7f');
    EXPECT_EQ(zlibc::wcstombs(buf, ea, 1), 0u);  // é does not fit: nothing, no terminator
    EXPECT_EQ(buf[0], '\x7f');
    // A high/low surrogate pair becomes one four-byte sequence, while a lone high surrogate is
    // written alone as three bytes.
    const char16_t pair[] = {0xD83D, 0xDE00, 0};
    EXPECT_EQ(zlibc::wcstombs(buf, pair, 10), 4u);
    EXPECT_EQ(std::string(buf), "\xF0\x9F\x98\x80");
    const char16_t lone[] = {0xD83D, 0};
    EXPECT_EQ(zlibc::wcstombs(buf, lone, 10), 3u);
    EXPECT_EQ(std::string(buf), "\xED\xA0\xBD");
    EXPECT_EQ(zlibc::wcstombs(nullptr, nullptr, 0), 0u);

    EXPECT_EQ(zlibc::wctomb(nullptr, 0x20AC), 0);
    EXPECT_EQ(zlibc::wctomb(buf, 0x20AC), 3);
    EXPECT_EQ(std::string(buf, 3), "\xE2\x82\xAC");
    EXPECT_EQ(zlibc::wctomb(buf, 0xDC00), 3);
    EXPECT_EQ(zlibc::wctomb(buf, 0x41), 1);
}

TEST(Multibyte, DecodesValidUtf8LikeIcu) {
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        std::uint8_t text[64];
        int32_t length = 0;
        for (;;) {
            // Half of the values are masked to 0x7FF so that one- and two-byte characters are
            // common. Surrogates are skipped because they are not valid UTF-8, and text stops at
            // 60 bytes so it fits the 64-byte buffer.
            UChar32 c = static_cast<UChar32>(rng() % 0x110000);
            if (rng() % 2) c &= 0x7FF;
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            if (length + U8_LENGTH(c) > 60) break;
            U8_APPEND_UNSAFE(text, length, c);
        }
        int32_t at = 0;
        while (at < length) {
            const int32_t before = at;
            UChar32 want;
            // U8_NEXT moves `at` past one character, so at - before is its byte length. mbtowc
            // gets only the bytes left and must answer that length, or 0 for a null character.
            U8_NEXT(text, at, length, want);
            char16_t got = 0;
            const int n = zlibc::mbtowc(&got, reinterpret_cast<const char*>(text + before),
                                        static_cast<std::size_t>(length - before));
            ASSERT_EQ(n, want == 0 ? 0 : at - before);
            ASSERT_EQ(got, static_cast<char16_t>(want & 0xFFFF));
            // And back: a BMP character's unit encodes to the same bytes.
            if (want < 0x10000) {
                char again[5];
                ASSERT_EQ(zlibc::wctomb(again, static_cast<char16_t>(want)), at - before);
                ASSERT_EQ(std::string(again, at - before), std::string(reinterpret_cast<char*>(text + before), at - before));
            }
        }
    }
}

}  // namespace
