/*
 * Tests the DataList byte format from both ends. DataListWriter output is compared with hand-built
 * golden bytes, and its growth and buffer hand-over are checked; DataListReader is driven through
 * tables of truncated, malformed and oversized payloads. Readers get their bytes through load,
 * which copies a payload into a zlibc heap block the reader then owns, and every array or string a
 * read returns is released with zlibc::free. Tests that count host log notes call
 * clearDebugLinesAfterStart first, and the random round trips queue one check per written field
 * and replay them in write order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bridge/DataList.h"
#include "memorymanagement/MemoryManager.h"
#include "debug_lines.h"
#include "quemo/log.h"
#include "simhost/host.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using Bytes = std::vector<std::uint8_t>;

// Copies exactly w.size() bytes, so whole outputs compare with one EXPECT_EQ; an empty writer
// whose data() is null still yields an empty vector.
Bytes written(DataListWriter& w) {
    const std::uint8_t* p = w.data();
    return Bytes(p, p + w.size());
}

// A reader that owns a heap copy of the bytes.
void load(DataListReader& r, const Bytes& bytes) {
    // At least one byte is allocated so an empty payload still hands reset a real block, while the
    // size passed stays 0.
    void* copy = zlibc::malloc(bytes.size() == 0 ? 1 : bytes.size());
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    r.reset(copy, bytes.size());
}

// Clears the host log once the main heap has started (its start-up logs at the first allocation).
void clearDebugLinesAfterStart() {
    // The allocation is freed at once; only its side effect on the log matters, so the clear that
    // follows leaves nothing behind.
    zlibc::free(zlibc::malloc(1));
    simhost::clearDebugLines();
}

// Matches substrings, so a note carrying extra detail such as a count still matches its fixed
// prefix.
int linesContaining(const std::string& text) {
    int n = 0;
    for (const auto& l : simhost::debugLines())
        if (l.text.find(text) != std::string::npos) ++n;
    return n;
}

// Copies the int's in-memory bytes, which the expected tables take as little-endian: le32(3) is
// {3,0,0,0} and le32(-1) is four 0xFF.
Bytes le32(std::int32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// Concatenates the parts in the order given, so payloads can be assembled from headers, counts and
// raw bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- Writer: golden bytes -------------------------------------------------------------------------

struct WriterCase {
    // Streamed into each failure message so a failing row can be identified within the shared
    // loop.
    const char* name;
    std::function<void(DataListWriter&)> write;
    Bytes expected;
};

// The rows pin the format: a string is a width byte (1 for 8-bit, 2 for UTF-16, 0 for null) then
// an int32 count and the characters, while arrays are an int32 count (-1 for null, negative counts
// written as given) then the elements.
TEST(DataListWriter, GoldenBytesForEveryOperation) {
    static const char16_t wide[] = u"h\u00e9";
    // Encodes as count 3, then "a" as {2,1,0,0,0,'a',0}, the null element as the single byte 0,
    // and the empty string as {2,0,0,0,0}.
    static const char16_t* wideArray[] = {u"a", nullptr, u""};
    static const std::int32_t ints[] = {1, -2};
    // The passed length governs, not the terminator: writeString(2, "hix") writes only 'h' and
    // 'i'.
    const std::vector<WriterCase> cases = {
        {"uint8", [](auto& w) { w.writeUInt8(0xAB); }, {0xAB}},
        {"uint16", [](auto& w) { w.writeUInt16(0x1234); }, {0x34, 0x12}},
        {"int32", [](auto& w) { w.writeInt32(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"int64", [](auto& w) { w.writeInt64(0x0102030405060708); }, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"float", [](auto& w) { w.writeFloat(1.0f); }, {0, 0, 0x80, 0x3F}},
        {"double", [](auto& w) { w.writeDouble(-2.0); }, {0, 0, 0, 0, 0, 0, 0, 0xC0}},
        {"string", [](auto& w) { w.writeString(2, "hix"); }, {1, 2, 0, 0, 0, 'h', 'i'}},
        {"string null chars", [](auto& w) { w.writeString(3, nullptr); }, {0}},
        {"string negative length", [](auto& w) { w.writeString(-1, "x"); }, {0}},
        {"empty string", [](auto& w) { w.writeString(0, ""); }, {1, 0, 0, 0, 0}},
        {"stringZ", [](auto& w) { w.writeStringZ("ab"); }, {1, 2, 0, 0, 0, 'a', 'b'}},
        {"stringZ null", [](auto& w) { w.writeStringZ(nullptr); }, {0}},
        {"wide string", [](auto& w) { w.writeWideString(2, wide); }, {2, 2, 0, 0, 0, 'h', 0, 0xE9, 0}},
        {"wide string null", [](auto& w) { w.writeWideString(1, nullptr); }, {0}},
        {"wide stringZ", [](auto& w) { w.writeWideStringZ(wide); }, {2, 2, 0, 0, 0, 'h', 0, 0xE9, 0}},
        {"wide stringZ null", [](auto& w) { w.writeWideStringZ(nullptr); }, {0}},
        {"byte array", [](auto& w) { w.writeByteArray(2, "\x01\x02"); }, {2, 0, 0, 0, 1, 2}},
        {"byte array null", [](auto& w) { w.writeByteArray(5, nullptr); }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"byte array empty", [](auto& w) { w.writeByteArray(0, ""); }, {0, 0, 0, 0}},
        {"byte array negative", [](auto& w) { w.writeByteArray(-3, "x"); }, {0xFD, 0xFF, 0xFF, 0xFF}},
        {"int32 array", [](auto& w) { w.writeInt32Array(2, ints); }, {2, 0, 0, 0, 1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}},
        {"int32 array null", [](auto& w) { w.writeInt32Array(2, nullptr); }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"wide string array", [](auto& w) { w.writeWideStringArray(3, wideArray); },
         {3, 0, 0, 0, 2, 1, 0, 0, 0, 'a', 0, 0, 2, 0, 0, 0, 0}},
        {"wide string array null", [](auto& w) { w.writeWideStringArray(1, nullptr); }, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        // A fresh writer per row means the expected bytes are that one call's entire output.
        DataListWriter w;
        c.write(w);
        EXPECT_EQ(written(w), c.expected) << c.name;
    }
}

TEST(DataListWriter, GrowsFrom24ByDoublingAndLogsEachStep) {
    // The reallocation notes are counted below, so the log level is set before clearing.
    hollowreed::quemo::setLogLevel(2);
    clearDebugLinesAfterStart();
    DataListWriter w;
    EXPECT_EQ(w.size(), 0u);
    // A new writer has no buffer until its first write.
    EXPECT_EQ(w.data(), nullptr);
    for (int i = 0; i < 24; ++i) w.writeUInt8(static_cast<std::uint8_t>(i));
    EXPECT_EQ(linesContaining("DataListWriter: reallocating 24 bytes"), 1);
    // The first write allocated 24 bytes at once, enough for all 24 single-byte writes with no
    // further step.
    EXPECT_EQ(linesContaining("DataListWriter: reallocating"), 1);
    w.writeUInt8(24);
    EXPECT_EQ(linesContaining("DataListWriter: reallocating 48 bytes"), 1);
    // 25 bytes are held and the array needs 4 + 100 more, 129 in all; doubling 48 gives 96, still
    // short, so it doubles again to 192 and logs only that final size.
    w.writeByteArray(100, std::string(100, 'x').data());
    EXPECT_EQ(linesContaining("DataListWriter: reallocating 192 bytes"), 1);  // 129 bytes needed
    EXPECT_EQ(linesContaining("DataListWriter: reallocating"), 3);
    ASSERT_EQ(w.size(), 129u);
    // The first 25 bytes survive both reallocations.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(w.data()[i], i);
}

TEST(DataListWriter, DetachHandsTheBufferOver) {
    DataListWriter w;
    w.writeInt32(7);
    // Passing true detaches: the caller gets the buffer and the writer is reset to empty with no
    // buffer.
    std::uint8_t* bytes = w.data(true);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[0], 7);
    EXPECT_EQ(w.size(), 0u);
    EXPECT_EQ(w.data(), nullptr);
    w.writeUInt8(1);  // starts over with a fresh buffer
    EXPECT_EQ(w.size(), 1u);
    DataListReader r(bytes, 4);  // the reader now owns it
    EXPECT_EQ(r.readInt32(), 7);
}

// ---- Reader: the tables of edge cases -------------------------------------------------------------

TEST(DataListReader, InlinePayloadReadsZerosPastTheDataWithoutMessages) {
    // All 16 bytes read lie inside the 24-byte payload, so the zeros come from the data itself and
    // no note is logged.
    clearDebugLinesAfterStart();
    Bytes inl(24, 0);
    inl[0] = 5;
    DataListReader r;
    load(r, inl);
    EXPECT_EQ(r.readInt32(), 5);
    EXPECT_EQ(r.readInt32(), 0);
    EXPECT_EQ(r.readInt64(), 0);
    EXPECT_EQ(simhost::debugLines().size(), 0u);
}

TEST(DataListReader, ReadsPastTheEndYieldZerosAndNotes) {
    clearDebugLinesAfterStart();
    DataListReader r;
    load(r, {1, 2, 3});
    // Little-endian: bytes 1 then 2 read as 0x0201.
    EXPECT_EQ(r.readUInt16(), 0x0201);
    // Starting at position 2 only the byte 3 remains; the missing three read as zero yet the
    // cursor still advances by 4.
    EXPECT_EQ(r.readInt32(), 3);  // one byte left, the rest zero
    EXPECT_EQ(r.position(), 6u);  // the cursor moved past the end
    EXPECT_EQ(linesContaining("DataListReader: end of read is past end"), 1);
    // A read that starts beyond the end returns 0, logs a different note and leaves the cursor
    // where it was.
    EXPECT_EQ(r.readDouble(), 0.0);
    EXPECT_EQ(r.position(), 6u);  // and stays
    EXPECT_EQ(linesContaining("DataListReader: start of read is past end"), 1);
    for (const auto& l : simhost::debugLines()) EXPECT_EQ(l.level, 2);

    // A reader never given data behaves like an empty payload: numbers read 0 and a string read is
    // null with length -1.
    DataListReader empty;
    EXPECT_EQ(empty.readUInt8(), 0);
    int n = 0;
    EXPECT_EQ(empty.readString(&n), nullptr);
    EXPECT_EQ(n, -1);
}

// One row per single string read from a freshly loaded reader.
struct StringCase {
    const char* name;
    Bytes payload;
    std::size_t skip;            // bytes read before the string
    bool wide;                   // read as UTF-16 or as 8-bit
    int length;                  // expected length
    std::u16string chars;        // expected characters (8-bit results compared as bytes)
    std::size_t position;        // cursor afterwards
    const char* note;            // expected note, or null
};

// Traced rows: a narrowed UTF-16 character keeps its low byte, so 0x043B becomes ';'. In the
// truncated rows the header sits at 15..19 and characters start at 20; width 2 with count 10 wants
// 20 bytes but 4 remain, so two characters are copied and the cursor jumps to 40, while the 8-bit
// row keeps two whole characters and stops at 24, leaving the odd 'c' unread.
TEST(DataListReader, StringCases) {
    const Bytes pad15(15, 0);
    const std::vector<StringCase> cases = {
        {"null string consumes one byte", {0, 9}, 0, false, -1, u"", 1, nullptr},
        {"empty string consumes five", {1, 0, 0, 0, 0, 9}, 0, false, 0, u"", 5, nullptr},
        {"8-bit into 8-bit", {1, 2, 0, 0, 0, 'o', 'k'}, 0, false, 2, u"ok", 7, nullptr},
        {"8-bit into UTF-16", {1, 2, 0, 0, 0, 'o', 0xE9}, 0, true, 2, u"o\u00e9", 7, nullptr},
        {"UTF-16 into UTF-16", {2, 1, 0, 0, 0, 0x3B, 0x04}, 0, true, 1, u"\u043b", 7, nullptr},
        {"UTF-16 into 8-bit keeps low bytes", {2, 2, 0, 0, 0, 'a', 0, 0x3B, 0x04}, 0, false, 2, u"a;", 9, nullptr},
        // Nothing tells where the item after it starts: the rest reads as past the end.
        {"width 3: characters stay zero, cursor to the end", {3, 2, 0, 0, 0, 'a', 'b'}, 0, true, 2,
         std::u16string(2, u'\0'), 7, "DataListReader: string width is not 1 or 2"},
        {"width 3 with more characters than remain: null", {3, 3, 0, 0, 0, 'a', 'b'}, 0, true, -1, u"", 7,
         "DataListReader: count 3 exceeds the 2 bytes that remain"},
        // Announced with 10 characters of which 4 bytes remain (in a 24-byte inline payload).
        {"width 2 short into UTF-16: raw copy, cursor past the end",
         cat({pad15, {2, 10, 0, 0, 0, 'a', 0, 'b', 0}}), 15, true, 10, std::u16string(u"ab") + std::u16string(8, u'\0'),
         40, "DataListReader: end of read is past end"},
        {"width 1 short into UTF-16: whole characters, cursor at the end",
         cat({pad15, {1, 10, 0, 0, 0, 'w', 'x', 'y', 'z'}}), 15, true, 10, std::u16string(u"wxyz") + std::u16string(6, u'\0'),
         24, "DataListReader: end of read is past end"},
        {"width 2 short into 8-bit: whole characters only",
         cat({pad15, {2, 4, 0, 0, 0, 'a', 0, 'b', 0, 'c'}}), 15, false, 4, std::u16string(u"ab") + std::u16string(2, u'\0'),
         24, "DataListReader: end of read is past end"},
        {"count read at the end: width taken from before the start", {1}, 0, true, 0, u"", 1,
         "DataListReader: reading string before reading length"},
    };
    for (const auto& c : cases) {
        clearDebugLinesAfterStart();
        DataListReader r;
        load(r, c.payload);
        for (std::size_t i = 0; i < c.skip; ++i) r.readUInt8();
        // Preset to a value no row expects, proving every read overwrites it.
        int length = 7;
        std::u16string got;
        if (c.wide) {
            char16_t* s = r.readWideString(&length);
            if (s != nullptr) {
                // A negative length would make the assign range invalid, so it is clamped to
                // empty.
                got.assign(s, s + (length < 0 ? 0 : length));
                // Every non-null result is zero-terminated just after its last character.
                EXPECT_EQ(s[length], 0) << c.name;
            }
            zlibc::free(s);
        } else {
            char* s = r.readString(&length);
            if (s != nullptr) {
                // Bytes are widened as unsigned so 0xE9 compares as U+00E9 rather than a negative
                // value.
                for (int i = 0; i < length; ++i) got.push_back(static_cast<unsigned char>(s[i]));
                EXPECT_EQ(s[length], 0) << c.name;
            }
            zlibc::free(s);
        }
        EXPECT_EQ(length, c.length) << c.name;
        EXPECT_EQ(got, c.chars) << c.name;
        EXPECT_EQ(r.position(), c.position) << c.name;
        if (c.note != nullptr) {
            // At least one rather than exactly one, since a row may log further notes besides the
            // expected one.
            EXPECT_GE(linesContaining(c.note), 1) << c.name;
        }
    }
}

TEST(DataListReader, ArrayCases) {
    DataListReader r;
    // Payload in read order: a null byte array, three bytes, an empty array, a two-element int32
    // array, then a null int32 array.
    load(r, cat({le32(-1), le32(3), {1, 2, 3}, le32(0), le32(2), le32(7), le32(-8), le32(-1)}));
    int n = 0;
    EXPECT_EQ(r.readByteArray(&n), nullptr);
    EXPECT_EQ(n, -1);
    std::uint8_t* bytes = r.readByteArray(&n);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(Bytes(bytes, bytes + 3), (Bytes{1, 2, 3}));
    zlibc::free(bytes);
    // A count of 0 still returns an allocated block, unlike -1, which returns null.
    bytes = r.readByteArray(&n);  // empty but allocated
    EXPECT_NE(bytes, nullptr);
    EXPECT_EQ(n, 0);
    zlibc::free(bytes);
    std::int32_t* ints = r.readInt32Array(&n);
    ASSERT_NE(ints, nullptr);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(ints[0], 7);
    EXPECT_EQ(ints[1], -8);
    zlibc::free(ints);
    EXPECT_EQ(r.readInt32Array(&n), nullptr);
    EXPECT_EQ(n, -1);
}

TEST(DataListReader, StringArraysAndStyledText) {
    DataListWriter w;
    // A string array is a count followed by ordinary string items, each with its own width byte,
    // so it can be built element by element.
    w.writeInt32(3);
    w.writeStringZ("one");
    w.writeStringZ(nullptr);
    // Narrowed on read to the low bytes 0x34 and 0x32.
    w.writeWideStringZ(u"\u0434\u0432");  // a UTF-16 element read as 8-bit keeps low bytes
    static const char16_t* wide[] = {u"x", u"yz"};
    w.writeWideStringArray(2, wide);
    w.writeInt32(-1);
    // Styled text: present, two runs, text.
    w.writeUInt8(1);
    // Styled text layout: a presence byte, an int32 run count, per run two int32 values and an
    // int64, then an int32 text length and UTF-16 characters.
    w.writeInt32(2);
    for (int i = 0; i < 2; ++i) {
        w.writeInt32(i);
        w.writeInt32(10 + i);
        // The value lies above 32 bits, so a truncated 64-bit read would show; run 1 carries
        // 0x200000000.
        w.writeInt64(0x100000000ll * (i + 1));
    }
    w.writeInt32(3);
    w.writeUInt16(u'a');
    w.writeUInt16(u'b');
    w.writeUInt16(u'c');
    w.writeUInt8(0);  // absent styled text
    // Taken before data(true), which resets the writer's size to 0.
    const unsigned size = w.size();
    DataListReader r(w.data(true), size);

    int n = 0;
    char** strings = r.readStringArray(&n);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(strings[0], "one");
    EXPECT_EQ(strings[1], nullptr);
    EXPECT_STREQ(strings[2], "\x34\x32");
    for (int i = 0; i < n; ++i) zlibc::free(strings[i]);
    zlibc::free(strings);

    char16_t** wides = r.readWideStringArray(&n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::u16string(wides[0]), u"x");
    EXPECT_EQ(std::u16string(wides[1]), u"yz");
    for (int i = 0; i < n; ++i) zlibc::free(wides[i]);
    zlibc::free(wides);
    EXPECT_EQ(r.readStringArray(&n), nullptr);
    EXPECT_EQ(n, -1);

    DataListReader::StyledText* styled = r.readStyledText();
    ASSERT_NE(styled, nullptr);
    ASSERT_EQ(styled->runCount, 2);
    EXPECT_EQ(styled->runs[1].a, 1);
    EXPECT_EQ(styled->runs[1].b, 11);
    EXPECT_EQ(styled->runs[1].c, 0x200000000ll);
    ASSERT_EQ(styled->textLength, 3);
    EXPECT_EQ(std::u16string(styled->text, 3), u"abc");
    // The styled result is released with delete, unlike the zlibc blocks the other reads return.
    delete styled;
    EXPECT_EQ(r.readStyledText(), nullptr);
    // Every written byte, including the absent-text marker, has been consumed.
    EXPECT_EQ(r.position(), size);
}

// ---- Counts from the peer are bounded by the payload --------------------------------------------

TEST(DataListReader, OversizedCountsAreRefusedBeforeAnyAllocation) {
    struct Case {
        const char* name;
        Bytes payload;
        std::function<bool(DataListReader&, int&)> readIsNull;
    };
    // Every row announces far more than its 12- to 17-byte payload could hold; the wide string's
    // 0x40000000 characters at 2 bytes each already exceed the largest int32.
    const Bytes huge = le32(0x7FFFFFFF);
    const std::vector<Case> cases = {
        {"string", cat({{1}, huge}), [](auto& r, int& n) { char* s = r.readString(&n); zlibc::free(s); return s == nullptr; }},
        {"wide string", cat({{2}, le32(0x40000000)}), [](auto& r, int& n) { auto* s = r.readWideString(&n); zlibc::free(s); return s == nullptr; }},
        {"negative string length", cat({{1}, le32(-5)}), [](auto& r, int& n) { char* s = r.readString(&n); zlibc::free(s); return s == nullptr; }},
        {"byte array", huge, [](auto& r, int& n) { auto* a = r.readByteArray(&n); zlibc::free(a); return a == nullptr; }},
        {"int32 array", le32(0x3FFFFFFF), [](auto& r, int& n) { auto* a = r.readInt32Array(&n); zlibc::free(a); return a == nullptr; }},
        {"string array", huge, [](auto& r, int& n) { auto* a = r.readStringArray(&n); zlibc::free(a); return a == nullptr; }},
        {"wide string array", huge, [](auto& r, int& n) { auto* a = r.readWideStringArray(&n); zlibc::free(a); return a == nullptr; }},
        {"styled runs", cat({{1}, le32(0x0FFFFFFF), le32(0)}), [](auto& r, int& n) {
             auto* s = r.readStyledText();
             // A refused run list still yields a styled-text object, marked by null runs and a
             // count of -1; the lambda sets n itself because readStyledText has no count
             // out-parameter.
             const bool refused = s != nullptr && s->runs == nullptr && s->runCount == -1;
             n = -1;
             delete s;
             return refused;
         }},
        {"styled text length", cat({{1}, le32(0), le32(0x7FFFFFFF)}), [](auto& r, int& n) {
             auto* s = r.readStyledText();
             const bool refused = s != nullptr && s->text == nullptr && s->textLength == -1;
             n = -1;
             delete s;
             return refused;
         }},
    };
    for (const auto& c : cases) {
        clearDebugLinesAfterStart();
        DataListReader r;
        Bytes payload = c.payload;
        // Eight filler bytes follow the count, so refusal must come from comparing the count with
        // the payload, not from the data simply running out.
        payload.resize(payload.size() + 8, 0x41);
        load(r, payload);
        int n = 0;
        EXPECT_TRUE(c.readIsNull(r, n)) << c.name;
        EXPECT_EQ(n, -1) << c.name;
        // After a refusal the cursor is moved to the end of the payload, so nothing after the bad
        // count is interpreted.
        EXPECT_EQ(r.position(), payload.size()) << c.name;
        EXPECT_EQ(linesContaining("exceeds payload"), 1) << c.name;
        // The count is refused before any allocation is attempted, so no allocation-failure note
        // appears.
        EXPECT_EQ(linesContaining("cannot allocate"), 0) << c.name;
        EXPECT_EQ(r.readInt32(), 0) << c.name;  // the rest reads as past the end
    }
}

TEST(DataListReader, CountsUpToThePayloadLengthAreStillRead) {
    // A 30-byte payload: 30 announced bytes fit the whole payload (26 follow the count, the rest
    // read as zeros), 31 do not.
    const Bytes payload0 = cat({le32(0), Bytes(26, 9)});
    // The bound is the whole payload length, not the bytes left after the count: 30 passes even
    // though only 26 follow it, and 31 is refused.
    for (int announced : {30, 31}) {
        Bytes payload = payload0;
        std::memcpy(payload.data(), &announced, 4);
        DataListReader r;
        load(r, payload);
        int n = 0;
        std::uint8_t* a = r.readByteArray(&n);
        if (announced == 30) {
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(n, 30);
            // a[25] is the last real byte; a[26..29] lie past the end and read as zero.
            EXPECT_EQ(a[25], 9);
            EXPECT_EQ(a[29], 0);
        } else {
            EXPECT_EQ(a, nullptr);
            EXPECT_EQ(n, -1);
        }
        zlibc::free(a);
    }
}

// ---- Random round trips ---------------------------------------------------------------------------

TEST(DataList, RandomRoundTrips) {
    // A fixed seed keeps every round reproducible.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        DataListWriter w;
        std::vector<std::function<void(DataListReader&)>> checks;
        const int fields = static_cast<int>(rng() % 30);
        for (int f = 0; f < fields; ++f) {
            const unsigned kind = rng() % 9;
            const std::uint32_t v = rng();
            const int len = static_cast<int>(rng() % 40) - 2;  // -2 .. 37, negatives mean null
            switch (kind) {
                case 0: w.writeUInt8(static_cast<std::uint8_t>(v)); checks.push_back([v](auto& r) { EXPECT_EQ(r.readUInt8(), static_cast<std::uint8_t>(v)); }); break;
                case 1: w.writeUInt16(static_cast<std::uint16_t>(v)); checks.push_back([v](auto& r) { EXPECT_EQ(r.readUInt16(), static_cast<std::uint16_t>(v)); }); break;
                case 2: {
                    // High half from v, low half from a fresh draw, so both halves of the 64-bit
                    // value vary.
                    const std::int64_t x = (static_cast<std::int64_t>(v) << 32) ^ rng();
                    w.writeInt64(x);
                    checks.push_back([x](auto& r) { EXPECT_EQ(r.readInt64(), x); });
                    break;
                }
                case 3: {
                    const double d = static_cast<double>(v) / 7.0;
                    w.writeDouble(d);
                    w.writeFloat(static_cast<float>(d));
                    // The check reads the double then the float, matching the write order, because
                    // checks replay sequentially.
                    checks.push_back([d](auto& r) { EXPECT_EQ(r.readDouble(), d); EXPECT_EQ(r.readFloat(), static_cast<float>(d)); });
                    break;
                }
                case 4: case 5: {
                    std::string s;
                    for (int i = 0; i < len; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
                    const bool isNull = len < 0;
                    // Strings and byte arrays share this branch and one check; the captured kind
                    // picks the matching read.
                    if (kind == 4) w.writeString(len, isNull ? nullptr : s.data());
                    else w.writeByteArray(len, isNull ? nullptr : s.data());
                    checks.push_back([s, isNull, kind](auto& r) {
                        int n = 0;
                        char* got = kind == 4 ? r.readString(&n) : reinterpret_cast<char*>(r.readByteArray(&n));
                        if (isNull) {
                            EXPECT_EQ(got, nullptr);
                        } else {
                            ASSERT_NE(got, nullptr);
                            EXPECT_EQ(std::string(got, static_cast<std::size_t>(n)), s);
                        }
                        zlibc::free(got);
                    });
                    break;
                }
                case 6: {
                    std::u16string s;
                    // Code units range over 1..0xD7FF, so none is zero and none falls in the
                    // surrogate range.
                    for (int i = 0; i < len; ++i) s.push_back(static_cast<char16_t>(1 + rng() % 0xD7FF));
                    const bool isNull = len < 0;
                    w.writeWideString(len, isNull ? nullptr : s.data());
                    checks.push_back([s, isNull](auto& r) {
                        int n = 0;
                        char16_t* got = r.readWideString(&n);
                        if (isNull) EXPECT_EQ(got, nullptr);
                        else EXPECT_EQ(std::u16string(got, static_cast<std::size_t>(n)), s);
                        zlibc::free(got);
                    });
                    break;
                }
                case 7: {
                    std::vector<std::int32_t> a;
                    for (int i = 0; i < len; ++i) a.push_back(static_cast<std::int32_t>(rng()));
                    static const std::int32_t none = 0;
                    // An empty vector's data() may be null, which the writer would encode as a
                    // null array (-1), so a dummy pointer is passed to get count 0.
                    w.writeInt32Array(len, len < 0 ? nullptr : len == 0 ? &none : a.data());
                    checks.push_back([a, len](auto& r) {
                        int n = 0;
                        std::int32_t* got = r.readInt32Array(&n);
                        if (len < 0) EXPECT_EQ(got, nullptr);
                        else EXPECT_EQ(std::vector<std::int32_t>(got, got + n), a);
                        zlibc::free(got);
                    });
                    break;
                }
                default: {
                    std::vector<std::u16string> strs;
                    std::vector<const char16_t*> ptrs;
                    for (int i = 0; i < len; ++i) strs.push_back(std::u16string(rng() % 5, u'q'));
                    // Pointers are taken only after strs is complete, so no later push_back can
                    // move the strings out from under them.
                    for (auto& s : strs) ptrs.push_back(s.c_str());
                    static const char16_t* none = nullptr;
                    w.writeWideStringArray(len, len < 0 ? nullptr : len == 0 ? &none : ptrs.data());
                    // The strings are captured by value, because the checks run after this round's
                    // locals are gone.
                    checks.push_back([strs, len](auto& r) {
                        int n = 0;
                        char16_t** got = r.readWideStringArray(&n);
                        if (len < 0) {
                            EXPECT_EQ(got, nullptr);
                            return;
                        }
                        ASSERT_EQ(n, len);
                        for (int i = 0; i < n; ++i) {
                            EXPECT_EQ(std::u16string(got[i]), strs[static_cast<std::size_t>(i)]);
                            zlibc::free(got[i]);
                        }
                        zlibc::free(got);
                    });
                    break;
                }
            }
        }
        const unsigned size = w.size();
        // size was read before detaching, which resets the writer's size.
        DataListReader r(w.data(true), size);
        for (auto& check : checks) check(r);
        // The replayed reads must consume exactly the bytes written, no more and no fewer.
        EXPECT_EQ(r.position(), size);
    }
}

}  // namespace

namespace {

TEST(DataListWriterDeathTest, APayloadBeyondTheLargestInt32EndsTheProcess) {
    // Debug lines are echoed to stderr so EXPECT_DEATH can match the crash message written there.
    ztest::echoDebugLinesToStderr();
    DataListWriter w;
    w.writeInt32(1);
    // 4 bytes held plus a 4-byte count plus 0x7FFFFFFF data bytes exceeds the largest int32, so
    // ensureAvailable ends the process instead of growing.
    EXPECT_DEATH(w.writeByteArray(0x7FFFFFFF, "x"),
                 "QUEMO Crashed @ include/bridge/DataList, 539, hollowreed::bridge::DataListWriter::ensureAvailable");
}

}  // namespace

namespace {

// A string array whose elements each announce as many characters as the whole payload holds,
// with a width that consumes none of them (or a valid width that does): whatever the elements
// claim, what the reader allocates stays a small multiple of the payload.
TEST(DataListReader, StringArrayAllocationStaysLinearInThePayload) {
    // The array count kLength/5 matches the 5-byte element headers, and each element announces
    // kLength/2 characters, within the payload-length bound on its own.
    constexpr std::size_t kLength = 64 * 1024;
    for (const std::uint8_t width : {3, 2, 1}) {
        Bytes payload = le32(static_cast<std::int32_t>(kLength / 5));
        // Headers are appended while a whole one still fits; the remainder is zero-filled up to
        // exactly kLength.
        while (payload.size() + 5 <= kLength) {
            payload.push_back(width);
            const Bytes count = le32(static_cast<std::int32_t>(kLength / 2));
            payload.insert(payload.end(), count.begin(), count.end());
        }
        payload.resize(kLength, 0);
        DataListReader r;
        load(r, payload);
        // Committed heap is sampled around the array read alone, so load's copy is excluded.
        const std::size_t before = Zephrin::Platform::MemoryManager::committedBytes();
        int count = 0;
        char16_t** strings = r.readWideStringArray(&count);
        const std::size_t grown = Zephrin::Platform::MemoryManager::committedBytes() - before;
        // Allocating every element at its announced size would need 13107 × 32768 × 2 bytes, about
        // 859 MB, far above this 2 MiB limit.
        EXPECT_LT(grown, 32 * kLength) << "width " << int{width};
        ASSERT_NE(strings, nullptr);
        for (int i = 0; i < count; ++i) zlibc::free(strings[i]);
        zlibc::free(strings);
    }
}

}  // namespace
