#include "sfnt_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace ztest {

namespace {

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
    if (version != 0x00010000 && version != 0x4F54544F && version != 0x74727565) return false;
    std::size_t count = read16(font, 4);
    if (font.size() < 12 + 16 * count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t e = 12 + 16 * i;
        TableEntry t{std::string(reinterpret_cast<const char*>(&font[e]), 4), read32(font, e + 8), read32(font, e + 12)};
        if (std::uint64_t{t.offset} + t.length > font.size()) return false;
        tables.push_back(t);
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> SfntTableTags(const std::vector<std::uint8_t>& font) {
    std::vector<TableEntry> tables;
    std::vector<std::string> tags;
    if (readDirectory(font, tables))
        for (const auto& t : tables) tags.push_back(t.tag);
    return tags;
}

std::vector<std::uint8_t> DropSfntTables(const std::vector<std::uint8_t>& font,
                                         std::initializer_list<const char*> drop) {
    std::vector<TableEntry> tables;
    if (!readDirectory(font, tables)) return {};
    std::vector<TableEntry> kept;
    for (const auto& t : tables)
        if (std::none_of(drop.begin(), drop.end(), [&](const char* d) { return t.tag == d; })) kept.push_back(t);
    std::sort(kept.begin(), kept.end(), [](const TableEntry& a, const TableEntry& b) { return a.tag < b.tag; });

    std::size_t n = kept.size();
    std::vector<std::uint8_t> out(12 + 16 * n, 0);
    put32(out, 0, read32(font, 0));
    put16(out, 4, static_cast<std::uint16_t>(n));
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
        const TableEntry& t = kept[i];
        std::size_t at = out.size();
        out.insert(out.end(), font.begin() + t.offset, font.begin() + t.offset + t.length);
        out.resize((out.size() + 3) / 4 * 4, 0);
        if (t.tag == "head" && t.length >= 12) {
            headAt = at;
            put32(out, at + 8, 0);
        }
        std::size_t e = 12 + 16 * i;
        std::memcpy(&out[e], t.tag.data(), 4);
        put32(out, e + 4, checksum(out, at, t.length));
        put32(out, e + 8, static_cast<std::uint32_t>(at));
        put32(out, e + 12, t.length);
    }
    if (headAt) put32(out, headAt + 8, 0xB1B0AFBAu - checksum(out, 0, out.size()));
    return out;
}

}  // namespace ztest
