// A small SFF4 file writer for tests and fuzz seeds: header, directory, name, face header, code
// map with segments, placeholder glyph and component tables, and optional tables given as bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ztest {

// Big-endian writers.
inline void Put8(std::string& s, int v) { s.push_back(static_cast<char>(v & 0xFF)); }
inline void Put16(std::string& s, int v) {
    Put8(s, v >> 8);
    Put8(s, v);
}
inline void Put32(std::string& s, std::uint32_t v) {
    Put16(s, static_cast<int>(v >> 16));
    Put16(s, static_cast<int>(v & 0xFFFF));
}

struct Range {
    int first, end;
    std::vector<int> codes;  // covered, each gets the offset 10 * its index
    int count = -1;          // the stored glyph count (-1: the number of codes)
};

struct Sff4 {
    // Writes with the helpers below.

    std::uint32_t version = 0x10000;
    int headerLength = 14;
    std::uint32_t style = 0x40;
    std::string faceHeader;  // table 1
    std::vector<int> thresholds;
    std::vector<Range> ranges;
    std::string t6, t7, t8, t9, t11;
    std::vector<int> omit;
    // Real glyph records by code point (the ranges then give only the coverage; every covered
    // code needs a record) and component shapes by number. Empty: placeholders.
    std::map<int, std::string> records;
    std::vector<std::string> shapes;

    Sff4() {
        // em 2048 units, scale unit 16, ascent 1600, descent 448, design 1700 / 500, fixed 0,
        // space above 30, x-height 1000, em box top/bottom/left/right, ref width, threshold,
        // stroke per pixel, widest code.
        for (int v : {2048, 16, 1600, 448, 1700, 500}) Put16(faceHeader, v);
        Put8(faceHeader, 0);
        for (int v : {30, 1000, 110, 20, 10, 120, 900}) Put16(faceHeader, v);
        Put8(faceHeader, 30);
        Put16(faceHeader, 4096);
        Put16(faceHeader, 0x4E00);
    }
    std::string write() const {
        std::string t0, t2, t3, t4, t5;
        std::map<int, int> at3;  // offset inside the code's segment
        std::vector<int> segments = thresholds;
        if (records.empty()) {
            t3.assign(300000, '\0');
        } else {
            // Records in code order; a record that would end past its segment's 64 KiB starts a
            // new segment at its code (the thresholds are then the writer's own).
            for (const auto& [c, rec] : records) {
                const std::size_t base = 65536 * segments.size();
                if (t3.size() + rec.size() > base + 65535 && t3.size() > base) {
                    segments.push_back(c);
                    t3.resize(65536 * segments.size(), '\0');
                }
                at3[c] = static_cast<int>(t3.size() - 65536 * segments.size());
                t3 += rec;
            }
        }
        if (shapes.empty()) {
            t4.assign(4, '\0');
            t5.assign(4, '\0');
        } else {
            for (const std::string& shape : shapes) {
                Put16(t5, static_cast<int>(t4.size()));
                t4 += shape;
            }
        }
        Put16(t0, 1);
        Put16(t0, 1);
        Put16(t0, 4);
        Put16(t0, 8);
        for (char c : std::string("Tsff")) Put16(t0, c);
        Put8(t2, static_cast<int>(ranges.size()));
        Put8(t2, static_cast<int>(segments.size()));
        for (int t : segments) Put16(t2, t);
        int index = 0;
        std::string offsets;
        for (const Range& r : ranges) {
            Put16(t2, r.first);
            Put16(t2, r.end);
            Put16(t2, r.count >= 0 ? r.count : static_cast<int>(r.codes.size()));
            std::string bits(static_cast<std::size_t>(std::max(0, (r.end - r.first + 7) / 8)), '\0');
            for (int c : r.codes) {
                bits[static_cast<std::size_t>((c - r.first) / 8)] |= static_cast<char>(0x80 >> ((c - r.first) % 8));
                Put16(offsets, records.empty() ? 10 * index : at3.at(c));
                ++index;
            }
            t2 += bits;
        }
        t2 += offsets;
        std::vector<std::pair<int, const std::string*>> tables = {{0, &t0}, {1, &faceHeader}, {2, &t2}, {4, &t4},
                                                                  {5, &t5}};
        for (auto [id, t] : {std::pair{6, &t6}, {7, &t7}, {8, &t8}, {9, &t9}, {11, &t11}})
            if (!t->empty()) tables.push_back({id, t});
        tables.push_back({3, &t3});
        std::string out;
        Put32(out, 0x73666634);
        Put16(out, headerLength);
        Put32(out, version);
        if (headerLength >= 14) Put32(out, style);
        while (static_cast<int>(out.size()) < headerLength) Put8(out, 0);
        Put16(out, static_cast<int>(tables.size()));
        std::size_t at = out.size() + 6 * tables.size();
        for (auto [id, t] : tables) {
            const bool omitted = std::find(omit.begin(), omit.end(), id) != omit.end();
            Put16(out, id);
            Put32(out, omitted ? 0 : static_cast<std::uint32_t>(at));
            at += t->size();
        }
        for (auto [id, t] : tables) out += *t;
        return out;
    }
};

}  // namespace ztest
