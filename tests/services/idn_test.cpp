// Host names to ASCII: the labels against Python's punycode codec (a golden table written at
// build time), RFC 3492's samples, whole names against ICU's UTS #46 nameToASCII, and every
// output capacity (the output is a prefix of the full one and nothing past the capacity is
// touched).
#include <gtest/gtest.h>
#include <unicode/uidna.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_names.h"
#include "services/Idn.h"

using namespace Zephrin::Platform;

namespace {

// Calls idnToAscii on a UTF-16 name. The buffer is pre-filled with 0x7f so that untouched bytes
// stand out, then cut to the returned length, which must not pass the capacity.
std::string toAscii(const std::u16string& name, unsigned capacity = 256) {
    std::string out(capacity, '\x7f');
    const unsigned n = idnToAscii(reinterpret_cast<const std::uint16_t*>(name.data()),
                                  static_cast<unsigned>(name.size()), out.data(), capacity);
    EXPECT_LE(n, capacity);
    out.resize(n);
    return out;
}

// Encodes the code points as one punycode label at the given capacity, by default the label limit.
// A negative result marks failure and leaves out empty.
int encode(const std::vector<std::uint32_t>& points, std::string& out, unsigned capacity = kPunycodeLabelLimit) {
    out.assign(capacity, '\0');
    const int n = punycodeEncode(points.data(), static_cast<unsigned>(points.size()), out.data(), capacity);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return n;
}

// Each table row holds hex code points, a tab and the expected encoding. A row whose encoding is
// longer than the label limit must fail with -1 instead.
TEST(Idn, LabelsMatchPythonsPunycodeCodec) {
    std::ifstream table(ZEPHRIN_PUNYCODE_TABLE);
    ASSERT_TRUE(table.is_open());
    std::string line;
    int rows = 0, tooLong = 0;
    while (std::getline(table, line)) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos);
        std::istringstream hex(line.substr(0, tab));
        std::vector<std::uint32_t> points;
        // std::hex stays set on the stream, so each space-separated field is read as hex until the
        // fields run out.
        for (std::uint32_t c; hex >> std::hex >> c;) points.push_back(c);
        const std::string expected = line.substr(tab + 1);
        std::string got;
        const int n = encode(points, got);
        if (expected.size() > kPunycodeLabelLimit) {
            EXPECT_EQ(n, -1) << line;
            ++tooLong;
        } else {
            EXPECT_EQ(got, expected) << line;
        }
        ++rows;
    }
    // These bounds keep an empty or truncated table from passing and prove that the failure branch
    // ran.
    EXPECT_GT(rows, 2000);
    EXPECT_GT(tooLong, 0) << "the table reaches past the label limit";
}

TEST(Idn, Rfc3492Samples) {
    // Turns an ASCII string into code points, byte by byte.
    auto of = [](const char* s) {
        std::vector<std::uint32_t> v;
        for (; *s != 0; ++s) v.push_back(static_cast<unsigned char>(*s));
        return v;
    };
    auto cat = [](std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        std::vector<std::uint32_t> points;
        const char* encoded;
    } samples[] = {
        {{0x0644, 0x064A, 0x0647, 0x0645, 0x0627, 0x0628, 0x062A, 0x0643, 0x0644, 0x0645, 0x0648, 0x0634, 0x0639,
          0x0631, 0x0628, 0x064A, 0x061F},
         "egbpdaj6bu4bxfgehfvwxn"},
        {{0x4ED6, 0x4EEC, 0x4E3A, 0x4EC0, 0x4E48, 0x4E0D, 0x8BF4, 0x4E2D, 0x6587}, "ihqwcrb4cv8a8dqg056pqjye"},
        {{0x4ED6, 0x5011, 0x7232, 0x4EC0, 0x9EBD, 0x4E0D, 0x8AAA, 0x4E2D, 0x6587}, "ihqwctvzc91f659drss3x8bo0yb"},
        {{0x50, 0x72, 0x6F, 0x10D, 0x70, 0x72, 0x6F, 0x73, 0x74, 0x11B, 0x6E, 0x65, 0x6D, 0x6C, 0x75, 0x76, 0xED,
          0x10D, 0x65, 0x73, 0x6B, 0x79},
         "Proprostnemluvesky-uyb24dma41a"},
        {{0x05DC, 0x05DE, 0x05D4, 0x05D4, 0x05DD, 0x05E4, 0x05E9, 0x05D5, 0x05D8, 0x05DC, 0x05D0, 0x05DE, 0x05D3,
          0x05D1, 0x05E8, 0x05D9, 0x05DD, 0x05E2, 0x05D1, 0x05E8, 0x05D9, 0x05EA},
         "4dbcagdahymbxekheh6e0a7fei0b"},
        {{0x306A, 0x305C, 0x307F, 0x3093, 0x306A, 0x65E5, 0x672C, 0x8A9E, 0x3092, 0x8A71, 0x3057, 0x3066, 0x304F,
          0x308C, 0x306A, 0x3044, 0x306E, 0x304B},
         "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
        {{0x33, 0x5E74, 0x42, 0x7D44, 0x91D1, 0x516B, 0x5148, 0x751F}, "3B-ww4c5e180e575a65lsy2b"},
        {cat({0x5B89, 0x5BA4, 0x5948, 0x7F8E, 0x6075}, of("-with-SUPER-MONKEYS")),
         "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
        {{0x3072, 0x3068, 0x3064, 0x5C4B, 0x6839, 0x306E, 0x4E0B, 0x32}, "2-u9tlzr9756bt3uc0v"},
        {{0x4D, 0x61, 0x6A, 0x69, 0x3067, 0x4B, 0x6F, 0x69, 0x3059, 0x308B, 0x35, 0x79D2, 0x524D},
         "MajiKoi5-783gue6qz075azm5e"},
        {{0x30D1, 0x30D5, 0x30A3, 0x30FC, 0x64, 0x65, 0x30EB, 0x30F3, 0x30D0}, "de-jg4avhby1noc0d"},
        {{0x305D, 0x306E, 0x30B9, 0x30D4, 0x30FC, 0x30C9, 0x3067}, "d9juau41awczczp"},
        {of("-> $1.00 <-"), "-> $1.00 <--"},
    };
    // Each sample must encode to exactly its length and fail at one less: a short capacity fails
    // rather than truncating.
    for (const auto& s : samples) {
        std::string got;
        EXPECT_EQ(encode(s.points, got), static_cast<int>(std::strlen(s.encoded)));
        EXPECT_EQ(got, s.encoded);
        // One character short of the encoding fails it.
        EXPECT_EQ(encode(s.points, got, static_cast<unsigned>(std::strlen(s.encoded)) - 1), -1) << s.encoded;
    }
    // With delta 0, one point and the first-time flag, the adapted bias is 0.
    EXPECT_EQ(punycodeAdapt(0, 1, true), 0u);
}

TEST(Idn, CountersAreThirtyTwoBitsAndOverflowFails) {
    std::string got;
    // Past 16 bits: what 16-bit counters could not encode.
    EXPECT_EQ(encode({0x10FFFD}, got), 5);
    EXPECT_EQ(got, "bn32g");
    // Past 32 bits: the step to the second code point times the count overflows.
    EXPECT_EQ(encode({0x80, 0xFFFFFFFFu}, got), -1);
    EXPECT_GT(encode({0x80, 0x7FFFFFFFu}, got), 0) << "just below the overflow";
}

// ASCII names pass unchanged, case included, and empty labels and a trailing dot are kept. A label
// with a lone surrogate, or one whose encoding passes the limit, leaves only "xn--" in its place.
TEST(Idn, HostNamesCase) {
    const struct {
        std::u16string name;
        std::string ascii;
    } rows[] = {
        {u"example.com", "example.com"},
        {u"bücher", "xn--bcher-kva"},
        {u"tokyo東京", "xn--tokyo-191hq39l"},
        {u"www.bücher.de.", "www.xn--bcher-kva.de."},
        {u".bücher", "xn--.bcher-4ya"},
        {u".com", ".com"},
        {u"a..b", "a..b"},
        {u"..", ".."},
        {u"𠮷野家.jp", "xn--fctt27jo60v.jp"},
        {u"b\xD800x.com", "xn--.com"},
        {u"b\xDC00x.com", "xn--.com"},
        {u"bü\xD842", "xn--"},
        {u"ü" + std::u16string(60, u'a'), "xn--" + std::string(60, 'a') + "-egg"},
        {u"ü" + std::u16string(61, u'a') + u".org", "xn--.org"},
        {u"ü" + std::u16string(70, u'a'), "xn--"},
        {u"Ab-C.x", "Ab-C.x"},
    };
    for (const auto& r : rows) EXPECT_EQ(toAscii(r.name), r.ascii);
    EXPECT_EQ(toAscii(u"example.com", 64), "example.com");
    // Capacity 5 cuts the result to its first five characters, and no terminator is counted.
    EXPECT_EQ(toAscii(u"example.com", 5), "examp");
    EXPECT_EQ(toAscii(u"", 8), "");
    // A null name and a null output with zero length and capacity give 0.
    EXPECT_EQ(idnToAscii(nullptr, 0, nullptr, 0), 0u);
}

// Compares each generated name with ICU's nontransitional UTS #46 nameToASCII. A name that ICU
// reports any error for stops the test, so the generator must yield only valid words.
TEST(Idn, HostNamesMatchIcuUts46) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* icu = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    for (const std::u16string& name : ztest::hostNames(3000, 46)) {
        UChar ascii[512];
        status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int length = uidna_nameToASCII(icu, name.data(), static_cast<int>(name.size()), ascii, 512, &info, &status);
        ASSERT_TRUE(U_SUCCESS(status));
        ASSERT_EQ(info.errors, 0u) << "a test word UTS #46 rejects";
        // ICU's output is ASCII, so narrowing each UTF-16 unit to a char keeps it intact.
        std::string icuAscii(ascii, ascii + length);
        EXPECT_EQ(toAscii(name), icuAscii);
    }
    uidna_close(icu);
}

// For every capacity from 0 to two past the full length, the count is the smaller of capacity and
// full length, the bytes match the full result's prefix, and every byte from the capacity on,
// through 8 guard bytes, still holds 0x7f. With full "xn--bcher-kva" and capacity 5, for example,
// the answer is 5 and "xn--b".
TEST(Idn, EveryCapacityGivesAPrefixAndTouchesNothingPast) {
    for (const std::u16string& name : ztest::hostNames(40, 7)) {
        const std::string full = toAscii(name);
        for (unsigned capacity = 0; capacity <= full.size() + 2; ++capacity) {
            std::vector<char> out(capacity + 8, '\x7f');
            const unsigned n = idnToAscii(reinterpret_cast<const std::uint16_t*>(name.data()),
                                          static_cast<unsigned>(name.size()), out.data(), capacity);
            ASSERT_EQ(n, std::min<unsigned>(capacity, static_cast<unsigned>(full.size())));
            EXPECT_EQ(std::string(out.data(), n), full.substr(0, n));
            for (std::size_t i = capacity; i < out.size(); ++i) ASSERT_EQ(out[i], '\x7f') << "capacity " << capacity;
        }
    }
}

}  // namespace
