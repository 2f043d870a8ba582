/*
 * Reads and rebuilds SFNT font files for tests. readDirectory checks the 12-byte header and the
 * 16-byte directory records and turns them into tag, offset and length entries. DropSfntTables and
 * ReplaceSfntTables copy the chosen tables' bytes out of the input and pass them to writeSfnt.
 * writeSfnt sorts the tables by tag, writes a fresh directory, pads each table to four bytes, and
 * fills in the table checksums and the 'head' adjustment. SfntNameTable and SfntCmapTable build
 * table bytes that ReplaceSfntTables can put in.
 */
#include "sfnt_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace ztest {

namespace {

// Big-endian read; the caller must make sure that bytes at through at+3 exist.
std::uint32_t read32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint16_t read16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
std::uint32_t checksum(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t length) {
    std::uint32_t sum = 0;
    // The loop runs over length rounded up to whole words, and bytes past length count as zero;
    // e.g. length 5 sums two words, the second being the fifth byte followed by three zeros.
    for (std::size_t i = 0; i < (length + 3) / 4 * 4; i += 4) {
        std::uint32_t word = 0;
        for (std::size_t k = 0; k < 4; ++k) word = (word << 8) | (i + k < length ? b[at + i + k] : 0);
        sum += word;
    }
    return sum;
}

struct TableEntry {
    std::string tag;
    std::uint32_t offset;
    std::uint32_t length;
};

bool readDirectory(const std::vector<std::uint8_t>& font, std::vector<TableEntry>& tables) {
    if (font.size() < 12) return false;
    std::uint32_t version = read32(font, 0);
    // Only these three version values are accepted; any other header is refused.
    if (version != 0x00010000 && version != 0x4F54544F && version != 0x74727565) return false;
    std::size_t count = read16(font, 4);
    // count comes from 16 bits, so the directory size cannot overflow and must fit inside the
    // file.
    if (font.size() < 12 + 16 * count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t e = 12 + 16 * i;
        TableEntry t{std::string(reinterpret_cast<const char*>(&font[e]), 4), read32(font, e + 8), read32(font, e + 12)};
        // The sum is widened to 64 bits so a huge offset plus length cannot wrap past the check.
        if (std::uint64_t{t.offset} + t.length > font.size()) return false;
        tables.push_back(t);
    }
    return true;
}

}  // namespace

// An unopenable file and an empty file both give an empty vector.
std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> SfntTableTags(const std::vector<std::uint8_t>& font) {
    std::vector<TableEntry> tables;
    std::vector<std::string> tags;
    // A malformed font and a font with no tables both yield no tags.
    if (readDirectory(font, tables))
        for (const auto& t : tables) tags.push_back(t.tag);
    return tags;
}

namespace {

// Writes the tables (tag, bytes) as a new file with its directory, padding and checksums.
std::vector<std::uint8_t> writeSfnt(std::uint32_t version, std::vector<std::pair<std::string, std::vector<std::uint8_t>>> tables) {
    // The directory is written in ascending byte order of tag. std::sort is not stable, so
    // duplicate tags come out in no set order.
    std::sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t n = tables.size();
    std::vector<std::uint8_t> out(12 + 16 * n, 0);
    put32(out, 0, version);
    put16(out, 4, static_cast<std::uint16_t>(n));
    // power is the largest power of two not above n; e.g. n = 10 gives power 8 and log2 3, so
    // searchRange is 128 and rangeShift is 160 - 128 = 32.
    std::uint16_t power = 1, log2 = 0;
    while (power * 2u <= n) {
        power = static_cast<std::uint16_t>(power * 2);
        ++log2;
    }
    put16(out, 6, static_cast<std::uint16_t>(power * 16));
    put16(out, 8, log2);
    put16(out, 10, static_cast<std::uint16_t>(n * 16 - power * 16));
    std::size_t headAt = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [tag, bytes] = tables[i];
        std::size_t at = out.size();
        out.insert(out.end(), bytes.begin(), bytes.end());
        // Zero padding keeps the next table's offset four-byte aligned and matches the zeros that
        // checksum assumes past the length.
        out.resize((out.size() + 3) / 4 * 4, 0);
        // In 'head', offset 8 holds the whole-file adjustment, which must be zero when the table's
        // own checksum is taken.
        if (tag == "head" && bytes.size() >= 12) {
            headAt = at;
            put32(out, at + 8, 0);
        }
        std::size_t e = 12 + 16 * i;
        std::memcpy(&out[e], tag.data(), 4);
        // The checksum covers the table's real length, not the padding.
        put32(out, e + 4, checksum(out, at, bytes.size()));
        put32(out, e + 8, static_cast<std::uint32_t>(at));
        put32(out, e + 12, static_cast<std::uint32_t>(bytes.size()));
    }
    // headAt stays 0 only without a usable 'head', since every table lies after the header. The
    // whole-file sum is taken once all directory entries are written.
    if (headAt) put32(out, headAt + 8, 0xB1B0AFBAu - checksum(out, 0, out.size()));
    return out;
}

void append16(std::vector<std::uint8_t>& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::vector<std::uint8_t> DropSfntTables(const std::vector<std::uint8_t>& font,
                                         std::initializer_list<const char*> drop) {
    std::vector<TableEntry> tables;
    if (!readDirectory(font, tables)) return {};
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> kept;
    for (const auto& t : tables)
        if (std::none_of(drop.begin(), drop.end(), [&](const char* d) { return t.tag == d; }))
            kept.emplace_back(t.tag, std::vector<std::uint8_t>(font.begin() + t.offset, font.begin() + t.offset + t.length));
    // The input's version value is kept.
    return writeSfnt(read32(font, 0), std::move(kept));
}

std::vector<std::uint8_t> ReplaceSfntTables(const std::vector<std::uint8_t>& font,
                                            const std::map<std::string, std::vector<std::uint8_t>>& replaced) {
    std::vector<TableEntry> tables;
    if (!readDirectory(font, tables)) return {};
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
    for (const auto& t : tables)
        if (!replaced.count(t.tag))
            out.emplace_back(t.tag, std::vector<std::uint8_t>(font.begin() + t.offset, font.begin() + t.offset + t.length));
    // Replacement tags that the font lacks are added as new tables.
    for (const auto& [tag, bytes] : replaced) out.emplace_back(tag, bytes);
    return writeSfnt(read32(font, 0), std::move(out));
}

std::vector<std::uint8_t> SfntNameTable(const std::string& family, const std::string& style) {
    const std::string full = family + " " + style;
    // The three records use name IDs 1, 2 and 4. Each string is stored by widening each byte to a
    // 16-bit code unit, so e.g. family "Foo" gets length 6 at storage offset 0.
    const std::pair<int, const std::string*> names[] = {{1, &family}, {2, &style}, {4, &full}};
    std::vector<std::uint8_t> records, strings;
    for (const auto& [id, text] : names) {
        append16(records, 3);       // Windows
        append16(records, 1);       // Unicode BMP
        append16(records, 0x409);   // English (United States)
        append16(records, static_cast<unsigned>(id));
        append16(records, static_cast<unsigned>(2 * text->size()));
        append16(records, static_cast<unsigned>(strings.size()));
        for (unsigned char c : *text) append16(strings, c);
    }
    std::vector<std::uint8_t> table;
    append16(table, 0);
    append16(table, 3);
    // The string storage starts after the 6-byte header and the three 12-byte records, at 42.
    append16(table, static_cast<unsigned>(6 + records.size()));
    table.insert(table.end(), records.begin(), records.end());
    table.insert(table.end(), strings.begin(), strings.end());
    return table;
}

std::vector<std::uint8_t> SfntCmapTable(const std::map<std::uint16_t, std::uint16_t>& map) {
    // Format 4, one segment per code (with its delta), then the closing 0xFFFF segment.
    std::vector<std::pair<unsigned, unsigned>> segments(map.begin(), map.end());
    // The final 0xFFFF segment closes the subtable.
    segments.emplace_back(0xFFFF, 0);
    const auto count = static_cast<unsigned>(segments.size());
    std::vector<std::uint8_t> sub;
    append16(sub, 4);
    // The subtable's 16 fixed bytes plus four arrays of count 16-bit values each, i.e. 8 * count.
    append16(sub, 16 + 8 * count);
    append16(sub, 0);
    unsigned power = 1, log2 = 0;
    while (power * 2 <= count) power *= 2, ++log2;
    append16(sub, 2 * count);
    append16(sub, 2 * power);
    append16(sub, log2);
    append16(sub, 2 * count - 2 * power);
    for (const auto& s : segments) append16(sub, s.first);
    append16(sub, 0);
    for (const auto& s : segments) append16(sub, s.first);
    // The delta is glyph minus code modulo 65536, so each one-code segment maps its code to its
    // glyph. The 0xFFFF segment gets 1, which wraps to glyph 0.
    for (const auto& s : segments) append16(sub, s.first == 0xFFFF ? 1 : (s.second - s.first) & 0xFFFF);
    // All range offsets are zero, so lookups use the deltas directly.
    for (std::size_t i = 0; i < segments.size(); ++i) append16(sub, 0);
    std::vector<std::uint8_t> table;
    append16(table, 0);
    append16(table, 1);
    append16(table, 3);
    append16(table, 1);
    append16(table, 0);
    // The subtable starts after the 4-byte cmap header and the single 8-byte encoding record, at
    // 12.
    append16(table, 12);
    table.insert(table.end(), sub.begin(), sub.end());
    return table;
}

}  // namespace ztest
