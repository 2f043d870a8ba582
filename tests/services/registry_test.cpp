// The transcoder registry's built-in converters and the text codecs' map, with no code table in
// "/sys/" (except where a test writes one).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sandbox.h"
#include "services/TextCodec.h"
#include "services/TranscoderRegistry.h"

namespace {

using namespace Zephrin::Platform;
using Bytes = std::vector<std::uint8_t>;
using Units = std::vector<std::uint16_t>;

// The result code, consumed and produced counts, and output units of one decode call.
struct Decoded {
    int result, consumed, produced;
    Units units;
};

// Allocates room units, decodes with a fresh converter state starting at offset 0 of both arrays,
// then trims the output.
Decoded decode(const char* name, const Bytes& in, int room) {
    Decoded d{};
    d.units.assign(static_cast<std::size_t>(room), 0);
    TranscoderRegistry::ConverterState state;
    d.result = TranscoderRegistry::getInstance()->decode(name, in.data(), 0, static_cast<int>(in.size()), d.units.data(),
                                                         0, room, &d.consumed, &d.produced, &state);
    // The output is cut to the produced count, and a negative count is treated as zero.
    d.units.resize(static_cast<std::size_t>(d.produced > 0 ? d.produced : 0));
    return d;
}

struct Encoded {
    int result, consumed, produced;
    Bytes bytes;
};

Encoded encode(const char* name, const Units& in, int room) {
    Encoded e{};
    e.bytes.assign(static_cast<std::size_t>(room), 0);
    TranscoderRegistry::ConverterState state;
    e.result = TranscoderRegistry::getInstance()->encode(name, in.data(), 0, static_cast<int>(in.size()), e.bytes.data(),
                                                         0, room, &e.consumed, &e.produced, &state);
    e.bytes.resize(static_cast<std::size_t>(e.produced > 0 ? e.produced : 0));
    return e;
}

// Returns the converter id that isSupported wrote into the state, or -1 when the name is
// unsupported.
int resolvedId(const char* name) {
    TranscoderRegistry::ConverterState state;
    return TranscoderRegistry::getInstance()->isSupported(name, &state) ? state.id : -1;
}

// Case, dots and spaces do not matter, so "U.T.F 8" resolves to the UTF-8 converter (27). UTF-16,
// UTF16BE and UCS-2 share converter 28, whose state name is "UCS2". "Latin1", null and empty
// resolve to nothing.
TEST(TranscoderRegistry, NamesResolveAfterNormalising) {
    const std::pair<const char*, int> cases[] = {
        {"utf-16", 28}, {"UTF16BE", 28}, {"ucs-2", 28}, {"UTF-16LE", 39}, {"U.T.F 8", 27}, {"us-ascii", 0},
        {"ISO-8859-1", 1}, {"Windows_1252", 18}, {"Latin1", -1}, {nullptr, -1}, {"", -1},
        // Over 15 characters once normalised: not cut (that could alias another table).
        {"utf8utf8utf8utf8", -1},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(resolvedId(name), id) << (name ? name : "null");
    TranscoderRegistry::ConverterState state;
    ASSERT_TRUE(TranscoderRegistry::getInstance()->isSupported("utf-16", &state));
    EXPECT_STREQ(state.name, "UCS2");
}

// In each case, consumed counts the input bytes taken before decoding stopped, and result 1 marks
// a stop without reaching the end of the input. The four-byte sequence makes a surrogate pair of
// two units, so with room for one it stops having consumed nothing.
TEST(TranscoderRegistry, Utf8DecodingFollowsItsRules) {
    struct Case {
        Bytes in;
        int room, result, consumed;
        Units out;
    } cases[] = {
        {{0xE2, 0x82, 0xAC}, 1, 0, 3, {0x20AC}},
        {{0xF0, 0x9F, 0x98, 0x80}, 2, 0, 4, {0xD83D, 0xDE00}},
        {{0xF0, 0x9F, 0x98, 0x80}, 1, 1, 0, {}},  // the pair does not fit
        {{0xE2, 0x82}, 4, 1, 0, {}},              // input ends inside the sequence
        {{0x41, 0xE2, 0x28, 0xA1}, 4, 1, 1, {0x41}},  // wrong following byte
        {{0xED, 0xA0, 0x80}, 4, 0, 3, {0xD800}},      // an encoded surrogate is taken
        {{0xC0, 0x80}, 4, 1, 0, {}},                  // overlong
        {{0xF4, 0x90, 0x80, 0x80}, 4, 1, 0, {}},      // above U+10FFFF
        {{0xF8, 0x80}, 4, 1, 0, {}},
        // Continuation bytes in lead position lead 2-byte sequences with their low 5 bits: 0x80,
        // 0x81, 0xA0 and 0xA1 fall below the minimum 0x80, the others decode.
        {{0x80, 0x80}, 4, 1, 0, {}},
        {{0xA1, 0xBF}, 4, 1, 0, {}},
        {{0x82, 0x80}, 4, 0, 2, {0x80}},
        {{0xBF, 0xBF}, 4, 0, 2, {0x7FF}},
    };
    // Each failure is labelled with its input bytes.
    for (const Case& c : cases) {
        const Decoded d = decode("UTF-8", c.in, c.room);
        EXPECT_EQ(d.result, c.result) << ::testing::PrintToString(c.in);
        EXPECT_EQ(d.consumed, c.consumed) << ::testing::PrintToString(c.in);
        EXPECT_EQ(d.units, c.out) << ::testing::PrintToString(c.in);
    }
}

TEST(TranscoderRegistry, SingleByteAndUtf16Converters) {
    // windows-1252 maps 0x80 and 0x9F to other code points but passes 0x81 through. ISO8859-1 and
    // ASCII decode each byte to its own value, 0xC8 included.
    EXPECT_EQ(decode("windows-1252", {0x80, 0x81, 0x9F, 0xE9}, 4).units, (Units{0x20AC, 0x81, 0x178, 0xE9}));
    EXPECT_EQ(decode("ISO8859-1", {0x80, 0xFF}, 4).units, (Units{0x80, 0xFF}));
    EXPECT_EQ(decode("ASCII", {0x41, 0xC8}, 4).units, (Units{0x41, 0xC8}));
    // Three bytes into room for two units give result 2, with two bytes consumed.
    const Decoded room = decode("ISO8859-1", {1, 2, 3}, 2);
    EXPECT_EQ(room.result, 2);
    EXPECT_EQ(room.consumed, 2);

    // The odd trailing byte is not consumed: two bytes give one unit and result 1.
    const Decoded odd = decode("UTF-16LE", {0x41, 0x00, 0x42}, 4);
    EXPECT_EQ(odd.result, 1);
    EXPECT_EQ(odd.consumed, 2);
    EXPECT_EQ(odd.units, (Units{0x41}));
    EXPECT_EQ(decode("UTF-16BE", {0x30, 0x42}, 4).units, (Units{0x3042}));

    // windows-1252 encoding drops U+0100, which it cannot hold, and goes on. The result is 0, all
    // four units are consumed and three bytes are produced.
    const Encoded euro = encode("windows-1252", {0x20AC, 0x100, 0x81, 0x80}, 8);
    EXPECT_EQ(euro.result, 0);
    EXPECT_EQ(euro.consumed, 4);
    EXPECT_EQ(euro.bytes, (Bytes{0x80, 0x81, 0x80}));  // U+0100 dropped
    const Encoded latin1 = encode("ISO8859-1", {0x100}, 4);
    EXPECT_EQ(latin1.result, 0);
    EXPECT_EQ(latin1.consumed, 1);
    EXPECT_EQ(latin1.produced, 0);
    // ASCII encoding answers 3, the same code an unknown name gets below.
    EXPECT_EQ(encode("ASCII", {0x41}, 4).result, 3);
    // UCS2 writes big-endian and only whole units, so room for 3 bytes takes just the first unit.
    EXPECT_EQ(encode("UCS2", {0x3042, 0x41}, 3).bytes, (Bytes{0x30, 0x42}));
    EXPECT_EQ(encode("UTF-16LE", {0x3042}, 2).bytes, (Bytes{0x42, 0x30}));
    EXPECT_EQ(encode("nothing", {0x41}, 4).result, 3);
    EXPECT_EQ(decode("nothing", {0x41}, 4).result, 3);
}

TEST(TranscoderRegistry, Utf8Encoding) {
    // U+00E9 needs two bytes, so with room for one nothing is consumed or written and the result
    // is 1.
    const Encoded tight = encode("UTF-8", {0xE9}, 1);
    EXPECT_EQ(tight.result, 1);
    EXPECT_EQ(tight.consumed, 0);
    EXPECT_EQ(tight.produced, 0);
    // A valid surrogate pair becomes one 4-byte sequence, while the lone 0xDC00 is written as its
    // own 3-byte sequence.
    EXPECT_EQ(encode("UTF-8", {0xD83D, 0xDE00, 0xDC00, 0x41}, 16).bytes,
              (Bytes{0xF0, 0x9F, 0x98, 0x80, 0xED, 0xB0, 0x80, 0x41}));
    // 0x7FF is the largest value with a 2-byte form and 0x800 the smallest with a 3-byte form.
    EXPECT_EQ(encode("UTF-8", {0x7FF, 0x800}, 16).bytes, (Bytes{0xDF, 0xBF, 0xE0, 0xA0, 0x80}));
}

TEST(TranscoderRegistry, LengthQueriesAndListing) {
    auto* r = TranscoderRegistry::getInstance();
    const Bytes utf8{0xF0, 0x9F, 0x98, 0x80, 0x41};
    // decodedLength counts output units: the 4-byte sequence gives a pair, and 'A' adds one,
    // making 3.
    EXPECT_EQ(r->decodedLength("UTF-8", utf8.data(), 0, 5), 3);
    const Units units{0xD83D, 0xDE00, 0xE9};
    // encodedLength counts bytes: 4 for the pair and 2 for U+00E9 make 6 in UTF-8, and 3 units of
    // 2 bytes make 6 in UTF-16LE.
    EXPECT_EQ(r->encodedLength("UTF-8", units.data(), 0, 3), 6);
    EXPECT_EQ(r->encodedLength("UTF-16LE", units.data(), 0, 3), 6);
    EXPECT_EQ(r->encodedLength("nothing", units.data(), 0, 3), 0);

    int total = -1;
    // With no array, listEncodings reports only the total.
    r->listEncodings(&total, nullptr, 0);
    EXPECT_EQ(total, 8);
    const char* names[3] = {};
    // Fills at most 3 names but still reports the full total of 8.
    r->listEncodings(&total, names, 3);
    EXPECT_EQ(total, 8);
    EXPECT_STREQ(names[0], "ASCII");
    EXPECT_STREQ(names[1], "US-ASCII");
    EXPECT_STREQ(names[2], "UTF-16LE");
}

// A FIFO at a table's path, or a link to one, is no table: looking it up answers at once (an open
// that waited for a writer would hold up every conversion, UTF-8 included).
TEST(TranscoderRegistry, FifosAtTablePathsAreNoTables) {
    std::filesystem::create_directories(ztest::hostPath("/sys"));
    ASSERT_EQ(::mkfifo(ztest::hostPath("/sys/gbk.enc").c_str(), 0644), 0);
    std::filesystem::create_symlink("/sys/gbk.enc", ztest::hostPath("/sys/big5.enc"));
    // Both lookups must return false without waiting on the FIFO.
    EXPECT_FALSE(TranscoderRegistry::getInstance()->isSupported("GBK"));
    EXPECT_FALSE(TranscoderRegistry::getInstance()->isSupported("Big5"));
    // The UTF-8 decode still answers after the FIFO lookups.
    EXPECT_EQ(decode("UTF-8", {0x61, 0xC3, 0xA9}, 4).units, (Units{0x61, 0xE9}));
    std::filesystem::remove(ztest::hostPath("/sys/big5.enc"));
    std::filesystem::remove(ztest::hostPath("/sys/gbk.enc"));
}

TEST(TextCodec, MapOfTheBuiltInConverters) {
    using namespace Zephrin::Platform::TextCodec;
    // With a null array, the call returns the count of 5 records.
    EXPECT_EQ(getSupportedEncodings(nullptr, 0), 5u);
    std::vector<Encoding> records(5);
    getSupportedEncodings(records.data(), 5);
    std::vector<std::string> names;
    for (const Encoding& e : records) {
        EXPECT_NE(e.id, 0u);
        names.push_back(e.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"ISO8859-1", "UCS2", "UTF-16LE", "UTF-8", "windows-1252"}));

    // "Iso-8859-1" spelled this way resolves to windows-1252, while "iso8859-1" resolves to
    // ISO8859-1. w1252 keeps the first id for the alias query.
    const unsigned w1252 = findEncoding("Iso-8859-1");
    Encoding e{};
    ASSERT_TRUE(getEncoding("Iso-8859-1", e));
    EXPECT_STREQ(e.name, "windows-1252");
    ASSERT_TRUE(getEncoding("iso8859-1", e));
    EXPECT_STREQ(e.name, "ISO8859-1");
    EXPECT_EQ(findEncoding("x-gbk"), 0u);
    EXPECT_EQ(findEncoding(nullptr), 0u);

    const char* aliases[2] = {};
    // Fills at most 2 aliases but returns the full count of 5.
    EXPECT_EQ(getAliases(w1252, aliases, 2), 5u);
    EXPECT_STREQ(aliases[0], "windows-1252");
    EXPECT_STREQ(aliases[1], "WINDOWS-1252");
    const char* utf8[5] = {};
    EXPECT_EQ(getAliases(findEncoding("utf8"), utf8, 5), 5u);
    EXPECT_STREQ(utf8[4], "utf8");
    // An id that matches no encoding has no aliases.
    EXPECT_EQ(getAliases(12345, aliases, 2), 0u);
}

// decode and encode move the source and destination pointers past what they handled, and return
// OutputFull when the destination fills first.
TEST(TextCodec, ConversionMovesThePointers) {
    using namespace Zephrin::Platform::TextCodec;
    const unsigned utf8 = findEncoding("UTF-8");
    const char text[] = "abc";
    const char* source = text;
    unsigned short out[2];
    unsigned short* o = out;
    // Two output units hold only "ab", so source stops at text + 2 and o at the end of out.
    EXPECT_EQ(TextCodec::decode(utf8, source, text + 3, o, out + 2), OutputFull);
    EXPECT_EQ(source, text + 2);
    EXPECT_EQ(o, out + 2);

    const unsigned short units[1] = {0x41};
    const unsigned short* s = units;
    char bytes[4];
    char* b = bytes;
    // Source begin equals end, so neither pointer moves and the result is Ok.
    EXPECT_EQ(TextCodec::encode(utf8, s, units, b, bytes + 4), Ok);  // an empty range
    EXPECT_EQ(s, units);
    EXPECT_EQ(b, bytes);
    EXPECT_EQ(TextCodec::encode(findEncoding("ASCII"), s, units + 1, b, bytes + 4), Ok);  // ASCII is windows-1252 here
    EXPECT_EQ(bytes[0], 'A');
    // Id 0, which findEncoding returns for unknown names, gives Error.
    EXPECT_EQ(TextCodec::encode(0, s, units + 1, b, bytes + 4), Error);
}

}  // namespace
