// Code-table files: hand-made tables for each rule of the format and the table-driven converter,
// every generated table against glibc's iconv, ISO-2022-JP, and the text codecs over all tables.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <filesystem>

#include "platform/Platform.h"
#include "quemo/timer.h"
#include "sandbox.h"
#include "simhost/host.h"
#include "services/CodeTable.h"
#include "services/TextCodec.h"
#include "services/TranscoderRegistry.h"

namespace {

using namespace Zephrin::Platform;
using Bytes = std::vector<std::uint8_t>;
using Units = std::vector<std::uint16_t>;

// A code-table file written from its parts.
struct Micro {
    // The table's name, written into the header right after its first 24 bytes; its length goes in
    // a single header byte, and a 16-character name is refused by the registry.
    std::string name = "MICRO";
    std::uint16_t id = 100;
    // Value of entry 0; entry 1 starts at base + 1, so in doubleByte 0x7F + 1 + 0x80C0 (the
    // gaps[1] value) = 0x8140.
    std::uint16_t base = 0x7F;
    bool byteKeyed = false;
    // Longest byte sequence a code may have; 0 makes the table rejected, and 3 with byteKeyed set
    // aborts the decoder.
    std::uint8_t maxBytes = 2;
    // trails[i] is the low byte of entry i's unit, the lead of the range holding i its high byte:
    // in doubleByte entry 2 gives 0x4E << 8 | 0x01.
    std::vector<std::uint8_t> trails;
    // A range covers entries first to first + length, so {1, 2, 0x4E} spans entries 1, 2 and 3.
    std::vector<std::tuple<std::uint16_t, std::uint8_t, std::uint8_t>> ranges;  // first, length, lead
    // Per width (8, 16, 32 bits), pairs of (entry position p, amount v): v is added to the values
    // of every entry after p.
    std::vector<std::pair<std::uint16_t, std::uint32_t>> gaps[3];
    // Filler bytes (0x55) between the positions and the values of the 32-bit gap section; the
    // reader must skip them whatever their count.
    std::uint16_t pad = 3;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> extraEntries;  // (number, offset)
    // Added to the three gap counts in section 0 only, so they no longer match the gap sections'
    // own counts.
    int gapCountSkew = 0;

    // Little-endian; anything above 16 bits is dropped.
    static void put16(std::string& s, std::uint32_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    }
    // Layout: 24-byte header, name, directory (count, then number and body offset per entry), then
    // the sections' bodies back to back.
    std::string build() const {
        std::vector<std::string> sections;
        std::vector<int> numbers;
        std::string s0;
        // Section 0: base, byteKeyed, maxBytes, a zero word, then one count per gap width.
        put16(s0, base);
        s0 += static_cast<char>(byteKeyed);
        s0 += static_cast<char>(maxBytes);
        put16(s0, 0);
        for (const auto& g : gaps) put16(s0, static_cast<std::uint32_t>(g.size() + gapCountSkew));
        sections.push_back(s0), numbers.push_back(0);
        // Section 1: zero word, count, then one byte per entry.
        std::string s1;
        put16(s1, 0);
        put16(s1, static_cast<std::uint32_t>(trails.size()));
        s1.append(trails.begin(), trails.end());
        sections.push_back(s1), numbers.push_back(1);
        // Section 2: zero word, count, four zero bytes, then the ranges' firsts, lengths and leads
        // as three separate arrays.
        std::string s2;
        put16(s2, 0);
        put16(s2, static_cast<std::uint32_t>(ranges.size()));
        s2 += std::string(4, '\0');
        for (const auto& r : ranges) put16(s2, std::get<0>(r));
        for (const auto& r : ranges) s2 += static_cast<char>(std::get<1>(r));
        for (const auto& r : ranges) s2 += static_cast<char>(std::get<2>(r));
        sections.push_back(s2), numbers.push_back(2);
        for (int k = 0; k < 3; ++k) {
            // An empty width gets no section at all, while section 0 still records its count of 0.
            if (gaps[k].empty()) continue;
            std::string g;
            put16(g, 0);
            put16(g, static_cast<std::uint32_t>(gaps[k].size()));
            put16(g, 0);
            // Only the 32-bit section carries a pad count, read before the positions.
            if (k == 2) put16(g, pad);
            for (const auto& [p, v] : gaps[k]) put16(g, p);
            if (k == 2) g += std::string(pad, '\x55');
            for (const auto& [p, v] : gaps[k])
                for (int b = 0; b < (k == 0 ? 1 : k == 1 ? 2 : 4); ++b) g += static_cast<char>((v >> (8 * b)) & 0xFF);
            sections.push_back(g), numbers.push_back(3 + k);
        }
        std::string file(24, '\0');
        file += name;
        const std::size_t directory = file.size();
        // Byte 12 holds where the directory starts, counted from byte 12; a single byte, so name
        // lengths past 243 would wrap.
        file[12] = static_cast<char>(directory - 12);
        file[16] = static_cast<char>(id & 0xFF);
        file[17] = static_cast<char>(id >> 8);
        file[23] = static_cast<char>(name.size());
        const std::size_t n = sections.size() + extraEntries.size();
        put16(file, static_cast<std::uint32_t>(n));
        std::string body;
        for (std::size_t k = 0; k < sections.size(); ++k) {
            put16(file, static_cast<std::uint32_t>(numbers[k]));
            // Offsets count from the start of the bodies, not of the file.
            put16(file, static_cast<std::uint32_t>(body.size()));
            body += sections[k];
        }
        // Extra entries come after the real ones, so for a repeated number they are the later
        // entry; their offsets point anywhere the caller chooses.
        for (const auto& [number, offset] : extraEntries) put16(file, number), put16(file, offset);
        return file + body;
    }
};

// A double-byte value-keyed table: 8140-8142 -> U+4E00-4E02, a gap, 8153-8154 -> U+4F10-4F11.
Micro doubleByte() {
    Micro m;
    m.trails = {0x00, 0x00, 0x01, 0x02, 0x10, 0x11};
    m.ranges = {{1, 2, 0x4E}, {4, 1, 0x4F}};
    // Gap of 0x10 after entry 3: entry 4 becomes 0x8140 + 3 + 0x10 = 0x8153, so codes 0x8143 to
    // 0x8152 have no entry.
    m.gaps[0] = {{3, 0x10}};
    m.gaps[1] = {{0, 0x8140 - 0x80}};
    return m;
}

// result as the converter returns it: 0 when all input was converted, 1 when it stopped early, 3
// when the table was rejected.
struct Outcome {
    int result, consumed, produced;
    Units units;
    Bytes bytes;
};

// Gives the converter `room` units of output and keeps only the first `produced` of them (none if
// it is negative).
Outcome decodeWith(const char* name, const Bytes& in, int room = 16) {
    Outcome r{};
    r.units.assign(static_cast<std::size_t>(room), 0);
    r.result = TranscoderRegistry::getInstance()->decode(name, in.data(), 0, static_cast<int>(in.size()), r.units.data(),
                                                         0, room, &r.consumed, &r.produced);
    r.units.resize(static_cast<std::size_t>(r.produced > 0 ? r.produced : 0));
    return r;
}

Outcome encodeWith(const char* name, const Units& in, int room = 16) {
    Outcome r{};
    r.bytes.assign(static_cast<std::size_t>(room), 0);
    r.result = TranscoderRegistry::getInstance()->encode(name, in.data(), 0, static_cast<int>(in.size()), r.bytes.data(),
                                                         0, room, &r.consumed, &r.produced);
    r.bytes.resize(static_cast<std::size_t>(r.produced > 0 ? r.produced : 0));
    return r;
}

// Goes under /sys with the .enc suffix, where the registry finds a table by its file name.
void install(const Micro& m, const std::string& file = "micro") { ztest::writeFile("/sys/" + file + ".enc", m.build()); }

TEST(CodeTableFormat, LookupsOverGapsAndRanges) {
    const std::string bytes = doubleByte().build();
    // The loader takes a raw block, so the built string is copied into one the test frees itself.
    auto* block = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(block, bytes.data(), bytes.size());
    // The test owns a glibc block here; the table is not freed through the main heap.
    LoadedCodeTable loaded{block, bytes.size(), nullptr, true};
    CodeTableSections sections;
    readSections(&loaded, sections);
    CodeTable t;
    ASSERT_EQ(CodeTable::parse(&sections, t), 0);
    EXPECT_EQ(t.indexToValue(1), 0x8140u);
    EXPECT_EQ(t.indexToValue(4), 0x8153u);
    EXPECT_EQ(t.valueToIndex(0x8142), 3u);
    EXPECT_EQ(t.valueToIndex(0x8154), 5u);
    // 0x8143 lies after entry 3 (0x8142) and before entry 4 (0x8153), in the 0x10 gap.
    EXPECT_EQ(t.valueToIndex(0x8143), 0u);  // inside the gap
    EXPECT_EQ(t.valueToIndex(0x8155), 0u);  // past the last entry
    EXPECT_EQ(t.valueToIndex(0x7F), 0u);    // entry 0 is never found
    EXPECT_EQ(t.pairToIndex(0x4E01), 2u);
    EXPECT_EQ(t.pairToIndex(0x4F11), 5u);
    // 0xFFFF, not 0, signals a unit with no entry.
    EXPECT_EQ(t.pairToIndex(0x3000), 0xFFFFu);  // lead below the first range
    EXPECT_EQ(t.pairToIndex(0x4E05), 0xFFFFu);
    EXPECT_EQ(t.indexToLead(4), 0x4F);
    EXPECT_EQ(t.indexToLead(0), 0);  // in no range
    // Byte count of a value: 0xFF fits in one, each further byte starts at the next power of 256.
    EXPECT_EQ(CodeTable::bytesFor(0xFF), 1);
    EXPECT_EQ(CodeTable::bytesFor(0x100), 2);
    EXPECT_EQ(CodeTable::bytesFor(0x10000), 3);
    EXPECT_EQ(CodeTable::bytesFor(0x1000000), 4);
    std::free(block);
}

TEST(CodeTableFormat, ValueKeyedConversion) {
    install(doubleByte());
    // 'A' and 'B' are at or below the base 0x7F and pass through unchanged; each 0x81 pair is one
    // table code.
    Outcome r = decodeWith("micro", {'A', 0x81, 0x40, 0x81, 0x53, 'B'});
    EXPECT_EQ(r.units, (Units{'A', 0x4E00, 0x4F10, 'B'}));
    EXPECT_EQ(r.result, 0);
    r = decodeWith("micro", {0x81, 0x50, 'C'});  // a code inside the gap: "?" for two bytes
    EXPECT_EQ(r.units, (Units{'?', 'C'}));
    // 0x81 is above the base, so it starts a two-byte code; with its second byte missing the
    // converter consumes only 'C' and returns 1.
    r = decodeWith("micro", {'C', 0x81});  // one byte left: stops
    EXPECT_EQ(r.units, (Units{'C'}));
    EXPECT_EQ(r.consumed, 1);
    EXPECT_EQ(r.result, 1);

    // 0x5000 has no entry (pairToIndex gives 0xFFFF), so it becomes one '?' while the conversion
    // goes on.
    r = encodeWith("micro", {'x', 0x4E01, 0x5000, 0x4F11});
    EXPECT_EQ(r.bytes, (Bytes{'x', 0x81, 0x41, '?', 0x81, 0x54}));
    r = encodeWith("micro", {'x', 0x4E01}, 2);  // two bytes needed, one left
    EXPECT_EQ(r.bytes, (Bytes{'x'}));
    EXPECT_EQ(r.consumed, 1);
    EXPECT_EQ(r.result, 1);
    // A "?" for the last unit needs half a character of input left per byte of the maximum.
    Micro wide = doubleByte();
    wide.maxBytes = 3;
    install(wide);
    r = encodeWith("micro", {0x5000});
    EXPECT_EQ(r.produced, 0);
    EXPECT_EQ(r.result, 1);
}

TEST(CodeTableFormat, ByteKeyedDoubleByteAndBase) {
    Micro m;
    m.byteKeyed = true;
    m.trails = {0x00, 0x41, 0xE0};
    m.ranges = {{1, 0, 0x81}, {2, 0, 0x00}};
    m.ranges = {{2, 0, 0x00}, {1, 0, 0x81}};
    m.gaps[1] = {{0, 0x3000 - 0x80}};  // entry 1 = U+3000 (81 41), entry 2 = U+3001 (E0)
    install(m);
    // 0x81 starts a two-byte code while 0xE0 is a whole code by itself, as byte-keyed entries are
    // looked up by their bytes.
    Outcome r = decodeWith("micro", {0x81, 0x41, 'A', 0xE0, 0x7F});
    EXPECT_EQ(r.units, (Units{0x3000, 'A', 0x3001, 0x7F}));
    EXPECT_EQ(r.consumed, 5);
    r = encodeWith("micro", {0x3000, 'A', 0x3001});
    EXPECT_EQ(r.bytes, (Bytes{0x81, 0x41, 'A', 0xE0}));
    // Two bytes do not fit in one byte of room: nothing is written and the result is 1.
    r = encodeWith("micro", {0x3000}, 1);
    EXPECT_EQ(r.produced, 0);
    EXPECT_EQ(r.result, 1);
}

TEST(CodeTableFormat, ThirtyTwoBitGapsBehindTheirPad) {
    Micro m;
    m.maxBytes = 3;
    m.trails = {0x00, 0x34, 0x35};
    m.ranges = {{1, 1, 0x12}};
    // Entry 1 = 0x7F + 1 + 0x8FA121 = 0x8FA1A1, entry 2 = 0x8FA1A2, both three bytes; the units
    // are 0x1234 and 0x1235.
    m.gaps[2] = {{0, 0x8FA1A1 - 0x80}};
    // Pad 0 and pad 3 must give the same results, showing the values are found past the filler.
    for (std::uint16_t pad : {0, 3}) {
        m.pad = pad;
        install(m);
        const Outcome r = decodeWith("micro", {0x8F, 0xA1, 0xA2, 'z'});
        EXPECT_EQ(r.units, (Units{0x1235, 'z'})) << pad;
        EXPECT_EQ(encodeWith("micro", {0x1234}).bytes, (Bytes{0x8F, 0xA1, 0xA1})) << pad;
    }
}

TEST(CodeTableFormat, RejectedTablesFailConversions) {
    Micro section6 = doubleByte();
    section6.extraEntries = {{6, 0}};
    Micro eight = doubleByte();
    // Eight directory entries in all, four from the real sections.
    eight.extraEntries = {{7, 0}, {7, 0}, {7, 0}, {8, 0}};  // 4 + 4 entries
    Micro outside = doubleByte();
    // 0xF000 lies past the end of the file.
    outside.extraEntries = {{2, 0xF000}};  // a later entry replaces the first
    Micro skewed = doubleByte();
    skewed.gapCountSkew = 1;
    Micro longName = doubleByte();
    longName.name = "ABCDEFGHIJKLMNOP";
    Micro noBytes = doubleByte();
    noBytes.maxBytes = 0;
    int k = 0;
    // Each of these tables is loaded but rejected, so both directions return 3 with no output;
    // longName is tested apart because it is never supported at all.
    for (const Micro* m : {&section6, &eight, &outside, &skewed, &noBytes}) {
        install(*m);
        EXPECT_EQ(decodeWith("micro", {0x81, 0x40}).result, 3) << k;
        EXPECT_EQ(encodeWith("micro", {0x4E00}).result, 3) << k;
        ++k;
    }
    Micro ignored = doubleByte();
    ignored.extraEntries = {{9, 0xFFFF}};  // numbers 7 and above are ignored
    install(ignored);
    EXPECT_EQ(decodeWith("micro", {0x81, 0x40}).units, (Units{0x4E00}));
    install(longName);
    EXPECT_FALSE(TranscoderRegistry::getInstance()->isSupported("micro"));
    // Too short to hold the 24-byte header.
    ztest::writeFile("/sys/micro.enc", "short");
    EXPECT_FALSE(TranscoderRegistry::getInstance()->isSupported("micro"));
}

TEST(CodeTableFormatDeathTest, ByteKeyedSequencesOverTwoBytesHaveNoLookup) {
    Micro m;
    m.byteKeyed = true;
    m.maxBytes = 3;
    m.trails = {0x00, 0x41};
    m.ranges = {{1, 0, 0x81}};
    install(m);
    // A byte-keyed table with maxBytes 3 meets a three-byte sequence; the run is expected to end
    // the process.
    EXPECT_DEATH(decodeWith("micro", {0x90, 0x90, 0x90}), "");
}

// ---- Generated tables ----------------------------------------------------------------------

class GeneratedTables : public ::testing::Test {
protected:
    // Copies the generated tables into /sys so the registry finds them by name.
    void SetUp() override { ztest::installFiles(ZEPHRIN_CODE_TABLES_DIR, "/sys"); }
};

// iconv's single unit for a byte sequence, or -1.
int iconvDecode(iconv_t cd, const Bytes& in) {
    // Resets the converter's shift state so no earlier call affects this one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
    std::size_t left = in.size();
    std::uint16_t out[4];
    char* dst = reinterpret_cast<char*>(out);
    std::size_t room = sizeof out;
    // Fails unless iconv took the whole sequence; a prefix that converts alone does not count.
    if (iconv(cd, &src, &left, &dst, &room) == static_cast<std::size_t>(-1) || left != 0) return -1;
    // Flushing with no input writes any output still held in the converter's state.
    if (iconv(cd, nullptr, nullptr, &dst, &room) == static_cast<std::size_t>(-1)) return -1;
    // Exactly one UCS-2 unit (two bytes) must have been written; none or two give -1.
    return room == sizeof out - 2 ? out[0] : -1;
}

struct TableCase {
    const char* name;  // ours
    const char* iconvName;
    int maxBytes;
    // Pinned counts: the test fails if a table's agreement with iconv moves in either direction.
    int decodeDifferences;  // codes that one side maps and the other does not, or maps elsewhere
    int encodeDifferences;  // units both encode, to different bytes, or only one side encodes
};

// The differences between Python's codecs (the tables' source) and glibc, pinned per table.
const TableCase kTables[] = {
    {"ISO8859-2", "ISO-8859-2", 1, 0, 0},     {"ISO8859-3", "ISO-8859-3", 1, 0, 0},
    {"ISO8859-4", "ISO-8859-4", 1, 0, 0},     {"ISO8859-5", "ISO-8859-5", 1, 0, 0},
    {"ISO8859-6", "ISO-8859-6", 1, 0, 0},     {"ISO8859-7", "ISO-8859-7", 1, 0, 0},
    {"ISO8859-8", "ISO-8859-8", 1, 0, 0},     {"ISO8859-9", "ISO-8859-9", 1, 0, 0},
    {"ISO8859-10", "ISO-8859-10", 1, 0, 0},   {"ISO8859-11", "ISO-8859-11", 1, 0, 0},
    {"ISO8859-13", "ISO-8859-13", 1, 0, 0},   {"ISO8859-14", "ISO-8859-14", 1, 0, 0},
    {"ISO8859-15", "ISO-8859-15", 1, 0, 0},   {"ISO8859-16", "ISO-8859-16", 1, 0, 0},
    {"windows-1250", "CP1250", 1, 0, 0},      {"windows-1251", "CP1251", 1, 0, 0},
    {"windows-1253", "CP1253", 1, 0, 0},      {"windows-1254", "CP1254", 1, 0, 0},
    {"windows-1255", "CP1255", 1, 0, 34},      {"windows-1256", "CP1256", 1, 0, 0},
    {"windows-1257", "CP1257", 1, 0, 0},      {"windows-1258", "CP1258", 1, 0, 183},
    {"windows-874", "CP874", 1, 0, 0},        {"TIS620", "TIS-620", 1, 32, 32},
    {"KOI8_R", "KOI8-R", 1, 0, 0},            {"KOI8_U", "KOI8-U", 1, 0, 0},
    {"cp864", "CP864", 1, 0, 0},              {"ISO-8859-8-I", "ISO-8859-8", 1, 0, 0},
    {"Big5", "BIG5", 2, 462, 714},                {"Big5_HKSCS", "BIG5-HKSCS", 2, 56, 52},
    {"EUC_JP", "EUC-JP", 3, 31, 33},            {"EUC_KR", "EUC-KR", 2, 34, 35},
    {"GB2312", "EUC-CN", 2, 0, 0},            {"GBK", "GBK", 2, 1, 1},
    {"JOHAB", "JOHAB", 2, 19, 3},              {"KSC5601", "EUC-KR", 2, 34, 35},
    {"Shift_JIS", "SHIFT_JIS", 2, 2, 5},      {"windows-949", "CP949", 2, 0, 0},
};

TEST_F(GeneratedTables, EveryMappingBothWaysAgainstIconv) {
    auto* registry = TranscoderRegistry::getInstance();
    for (const TableCase& c : kTables) {
        TranscoderRegistry::ConverterState state;
        // state is filled here and passed to every decode and encode below, so the looked-up
        // converter is reused for each code.
        ASSERT_TRUE(registry->isSupported(c.name, &state)) << c.name;
        EXPECT_STREQ(state.name, c.name);
        iconv_t toUnit = iconv_open("UCS-2LE", c.iconvName);
        iconv_t fromUnit = iconv_open(c.iconvName, "UCS-2LE");
        ASSERT_NE(toUnit, reinterpret_cast<iconv_t>(-1)) << c.iconvName;
        // Codes of one to maxBytes bytes (three-byte codes: EUC-JP's 8F plane).
        std::vector<Bytes> codes;
        // 256 single bytes; two-byte tables add 128 leads × 223 trails (0x21 to 0xFF), 28544
        // codes; EUC-JP adds 94 × 94 = 8836 codes after 0x8F.
        for (int b = 0; b < 256; ++b) codes.push_back({static_cast<std::uint8_t>(b)});
        if (c.maxBytes >= 2)
            for (int b = 0x80; b < 256; ++b)
                for (int t = 0x21; t < 256; ++t) codes.push_back({static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(t)});
        if (c.maxBytes == 3)
            for (int t = 0xA1; t < 0xFF; ++t)
                for (int t2 = 0xA1; t2 < 0xFF; ++t2)
                    codes.push_back({0x8F, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t2)});
        int decodeDiffs = 0;
        std::map<std::uint16_t, Bytes> ours;  // unit -> the code we decode to it (all of them)
        for (const Bytes& code : codes) {
            std::uint16_t unit = 0;
            int consumed = 0, produced = 0;
            registry->decode(c.name, code.data(), 0, static_cast<int>(code.size()), &unit, 0, 1, &consumed, &produced,
                             &state);
            // A '?' from any code but '?' itself is the converter's substitute and counts as
            // unmapped.
            const bool mapped = consumed == static_cast<int>(code.size()) && produced == 1 &&
                                !(unit == '?' && code != Bytes{'?'});
            const int theirs = iconvDecode(toUnit, code);
            if (mapped != (theirs >= 0) || (mapped && unit != theirs)) ++decodeDiffs;
            // emplace keeps the first code met for a unit; only whether the unit is present is
            // checked later.
            if (mapped) ours.emplace(unit, code);
        }
        int encodeDiffs = 0;
        for (std::uint32_t u = 1; u < 0x10000; ++u) {
            // Surrogates are skipped: a lone one is not a character on either side.
            if (u >= 0xD800 && u <= 0xDFFF) continue;
            const std::uint16_t unit = static_cast<std::uint16_t>(u);
            std::uint8_t out[8];
            int consumed = 0, produced = 0;
            registry->encode(c.name, &unit, 0, 1, out, 0, sizeof out, &consumed, &produced, &state);
            const Bytes mine(out, out + produced);
            // As in decoding, a '?' output counts as mapped only for '?' itself.
            const bool mapped = consumed == 1 && produced > 0 && (mine != Bytes{'?'} || u == '?');
            if (mapped) {
                // Encoding gives back a code that decodes to the unit.
                const auto it = ours.find(unit);
                EXPECT_TRUE(it != ours.end()) << c.name << " U+" << std::hex << u;
            }
            // Reset, convert and flush as in iconvDecode; the bytes between buffer and dst are
            // iconv's code.
            iconv(fromUnit, nullptr, nullptr, nullptr, nullptr);
            char* src = reinterpret_cast<char*>(const_cast<std::uint16_t*>(&unit));
            std::size_t left = 2;
            char buffer[8];
            char* dst = buffer;
            std::size_t room = sizeof buffer;
            const bool theirs = iconv(fromUnit, &src, &left, &dst, &room) != static_cast<std::size_t>(-1);
            iconv(fromUnit, nullptr, nullptr, &dst, &room);
            const Bytes their(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(dst));
            if (mapped != theirs || (mapped && mine != their)) ++encodeDiffs;
        }
        EXPECT_EQ(decodeDiffs, c.decodeDifferences) << c.name;
        EXPECT_EQ(encodeDiffs, c.encodeDifferences) << c.name;
        iconv_close(toUnit);
        iconv_close(fromUnit);
    }
}

TEST_F(GeneratedTables, DuplicatesEncodeAsPythonDoesAndLengthsCountRealBytes) {
    // Big5 A2CC and A451 both decode to U+5341; Python's encoder gives A451.
    const Outcome r = encodeWith("Big5", {0x5341});
    EXPECT_EQ(r.bytes, (Bytes{0xA4, 0x51}));
    const Units jis{0x4E02};  // a JIS X 0212 character: three bytes in EUC-JP
    EXPECT_EQ(encodeWith("EUC_JP", jis).bytes.size(), 3u);
    EXPECT_EQ(TranscoderRegistry::getInstance()->encodedLength("EUC_JP", jis.data(), 0, 1), 3);
}

// ISO-2022-JP against glibc's converter, and its own rules.
TEST_F(GeneratedTables, Iso2022Jp) {
    // Mixes ASCII, kanji, katakana and a backslash, so the encoder has to switch between character
    // sets.
    const char16_t text[] = u"a漢b 日本語テキスト\\ abc";
    // sizeof counts the terminating zero; dividing by 2 gives code units and the -1 leaves the
    // terminator out.
    const Units units(text, text + sizeof text / 2 - 1);
    const Outcome mine = encodeWith("ISO-2022-JP", units, 128);
    EXPECT_EQ(mine.result, 0);
    iconv_t cd = iconv_open("ISO-2022-JP", "UCS-2LE");
    char* src = reinterpret_cast<char*>(const_cast<std::uint16_t*>(units.data()));
    std::size_t left = units.size() * 2;
    char buffer[256];
    char* dst = buffer;
    std::size_t room = sizeof buffer;
    ASSERT_NE(iconv(cd, &src, &left, &dst, &room), static_cast<std::size_t>(-1));
    iconv(cd, nullptr, nullptr, &dst, &room);
    iconv_close(cd);
    const Bytes theirs(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(dst));
    EXPECT_EQ(mine.bytes, theirs);
    // Decoding glibc's bytes must give back the original units.
    EXPECT_EQ(decodeWith("ISO-2022-JP", theirs, 64).units, units);

    // a, one kanji, b.
    EXPECT_EQ(encodeWith("ISO-2022-JP", {'a', 0x6F22, 'b'}).bytes,
              (Bytes{'a', 0x1B, '$', 'B', 0x34, 0x41, 0x1B, '(', 'B', 'b'}));
    // Two pairs between the escapes.
    EXPECT_EQ(decodeWith("ISO-2022-JP", {0x1B, '$', 'B', 0x34, 0x41, 0x46, 0x7C, 0x1B, '(', 'B'}).units, (Units{0x6F22, 0x65E5}));
    // JIS-Roman: yen, overline as U+0305, half-width katakana.
    EXPECT_EQ(decodeWith("ISO-2022-JP", {0x1B, '(', 'J', 0x5C, 0x7E, 0xB1}).units, (Units{0xA5, 0x305, 0xFF71}));
    // One byte left in a two-byte run stops before it; an unknown escape gives "?".
    const Outcome half = decodeWith("ISO-2022-JP", {0x1B, '$', 'B', 0x34, 0x41, 0x34});
    // The escape and the first pair (five bytes) are consumed; the lone 0x34 is left and the
    // result is 1.
    EXPECT_EQ(half.units, (Units{0x6F22}));
    EXPECT_EQ(half.consumed, 5);
    EXPECT_EQ(half.result, 1);
    // The escape is consumed and each of 'x' and 'y' becomes '?'.
    EXPECT_EQ(decodeWith("ISO-2022-JP", {0x1B, '(', 'I', 'x', 'y'}).units, (Units{'?', '?'}));
    // The output end bounds the encoder, which always ends in ASCII.
    for (int space = 0; space < 12; ++space) {
        const Outcome r = encodeWith("ISO-2022-JP", {0x6F22, 0x65E5, 'z'}, space);
        ASSERT_LE(r.produced, space);
        const auto escape = std::find(r.bytes.rbegin(), r.bytes.rend(), 0x1B);
        if (escape != r.bytes.rend()) {
            // Converts the reverse iterator to the escape's forward index in bytes.
            const auto at = r.bytes.rend() - escape - 1;
            // The whole three-byte escape back to ASCII must fit inside what was produced.
            ASSERT_LE(at + 3, r.produced);
            EXPECT_EQ(r.bytes[at + 1], '(') << space;
            EXPECT_EQ(r.bytes[at + 2], 'B') << space;
        }
    }
}

TEST_F(GeneratedTables, TextCodecsFindEveryTableByItsAliases) {
    using namespace Zephrin::Platform::TextCodec;
    // With no buffer the call only counts the supported encodings.
    EXPECT_EQ(getSupportedEncodings(nullptr, 0), 44u);
    Encoding e{};
    const std::pair<const char*, const char*> cases[] = {
        {"x-gbk", "GBK"}, {"jis7", "ISO-2022-JP"}, {"ISO-8859-2", "ISO8859-2"}, {"iso8859-11", "ISO8859-11"}, {"dos-874", "windows-874"},
        {"ISO-8859-11", "ISO8859-11"}, {"korean", "KSC5601"}, {"winbaltic", "windows-1257"}, {"csEUCKR", "EUC_KR"},
    };
    for (const auto& [name, canonical] : cases) {
        ASSERT_TRUE(getEncoding(name, e)) << name;
        EXPECT_STREQ(e.name, canonical) << name;
    }
    // A conversion through an entry reads its table once and keeps it.
    const char gbk[] = "\xd6\xd0\xce\xc4";
    const char* s = gbk;
    unsigned short out[4];
    unsigned short* o = out;
    ASSERT_TRUE(getEncoding("GBK", e));
    // decode advances s and o by what it converted; o - out is the number of units written.
    EXPECT_EQ(decode(e.id, s, gbk + 4, o, out + 4), Ok);
    EXPECT_EQ(o - out, 2);
    EXPECT_EQ(out[0], 0x4E2D);
    EXPECT_EQ(out[1], 0x6587);
}

TEST_F(GeneratedTables, TheWarmUpBuildsTheEncodingMap) {
    using namespace Zephrin::Platform::TextCodec;
    // The warm-up is run by a timer: the test clock is started, the warm-up scheduled, the clock
    // moved 10 ticks and due timers fired.
    simhost::useTestClock(1000);
    installWarmUp();
    Zephrin::Platform::scheduleWarmUp();
    simhost::advanceTicks(10);
    hollowreed::quemo::TimerQueue::instance()->fireExpiredTimers();
    // The map holds the table it read: later look-ups need no file.
    std::filesystem::remove(ztest::hostPath("/sys/gbk.enc"));
    Encoding e{};
    // The alias still resolves after the file is removed, so the map built during warm-up holds
    // the loaded table.
    ASSERT_TRUE(getEncoding("x-gbk", e));
    const char gbk[] = "\xd6\xd0";
    const char* s = gbk;
    unsigned short out[1];
    unsigned short* o = out;
    EXPECT_EQ(decode(e.id, s, gbk + 2, o, out + 1), Ok);
    EXPECT_EQ(out[0], 0x4E2D);
}

}  // namespace
