// Turns a FreeType face's outlines into an SFF4 file for tests and fuzz seeds: points on the
// 128-unit grid (em 105, baseline at the descent, 23), each contour closed by repeating its first
// point so that the pen draws it round; FreeType's kerning as table 6; tables 7, 8 (a size-switch
// window), 9 and 11. Glyphs with a point off the grid, cubic segments or more than 31 contours
// are counted and skipped.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "sff4_writer.h"

namespace ztest {

struct GridPoint {
    int x, y;
    bool off;
};
using GridContour = std::vector<GridPoint>;

struct Sff4Component {
    int number;  // component shape
    int dx, dy;  // grid units
};

struct Sff4Encoded {
    std::string bytes;
    int skipped = 0;
    std::map<int, std::vector<GridContour>> glyphs;  // own contours as stored, by code point
    std::map<int, std::vector<Sff4Component>> components;  // elements, by code point
    std::vector<std::vector<GridContour>> shapes;            // component shapes by number
};

struct Sff4EncodeOptions {
    bool sizeWindow = true;  // table 8: contours decoded inside its window are also filled
    int windowSmallest = 1;
    int windowLargest = 0;  // 0: no limit
    bool kerning = true;
    bool components = true;  // composites whose parts are only moved become component elements
    bool separateParts = false;  // table 7 over every component: composites are hinted part by part
    struct HintClass {
        int first, end;  // end exclusive
        std::uint32_t value;
    };
    std::vector<HintClass> hintClasses;  // table 11
    std::map<int, int> borrowed;  // code point -> the face's code point whose glyph it is given
};

inline int ToGrid(long v, long unitsPerEm) { return static_cast<int>(std::lround(static_cast<double>(v) * 105 / unitsPerEm)); }

// The outline of one glyph on the grid, or false when it cannot be stored. With shift, an outline
// that lies off the grid but spans no more than it is moved onto it, by the shift given back.
inline bool GridOutlineOf(FT_Face face, FT_UInt index, std::vector<GridContour>& out, GridPoint* shift = nullptr) {
    if (!index || FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) return false;
    const FT_Outline& o = face->glyph->outline;
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || o.n_contours > 31) return false;
    int sx = 0, sy = 0;
    if (shift && o.n_points > 0) {
        int x0 = 1 << 30, y0 = 1 << 30, x1 = -(1 << 30), y1 = -(1 << 30);
        for (int i = 0; i < o.n_points; ++i) {
            const int x = ToGrid(o.points[i].x, face->units_per_EM), y = ToGrid(o.points[i].y, face->units_per_EM) + 23;
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
        sx = x0 < 0 ? -x0 : x1 > 127 ? 127 - x1 : 0;
        sy = y0 < 0 ? -y0 : y1 > 127 ? 127 - y1 : 0;
        *shift = {sx, sy, false};
    }
    int start = 0;
    for (int c = 0; c < o.n_contours; ++c) {
        const int end = o.contours[c];
        GridContour raw;
        for (int i = start; i <= end; ++i) {
            const int tag = FT_CURVE_TAG(o.tags[i]);
            if (tag == FT_CURVE_TAG_CUBIC) return false;
            GridPoint p{ToGrid(o.points[i].x, face->units_per_EM) + sx,
                        ToGrid(o.points[i].y, face->units_per_EM) + 23 + sy, tag != FT_CURVE_TAG_ON};
            if (p.x < 0 || p.x > 127 || p.y < 0 || p.y > 127) return false;
            raw.push_back(p);
        }
        start = end + 1;
        // Start at an on-curve point and come back to it.
        std::size_t first = 0;
        while (first < raw.size() && raw[first].off) ++first;
        if (first == raw.size()) return false;
        GridContour contour(raw.begin() + static_cast<long>(first), raw.end());
        contour.insert(contour.end(), raw.begin(), raw.begin() + static_cast<long>(first));
        contour.push_back(contour.front());
        if (contour.size() > 500) return false;
        out.push_back(contour);
    }
    return true;
}

inline bool GridOutline(FT_Face face, FT_ULong code, std::vector<GridContour>& out) {
    return GridOutlineOf(face, FT_Get_Char_Index(face, code), out);
}

// A composite whose parts are only moved (by x and y values): its parts' glyph indices and
// offsets in grid units; false for anything else.
inline bool MovedParts(FT_Face face, FT_ULong code, std::vector<std::pair<FT_UInt, std::pair<int, int>>>& parts) {
    const FT_UInt index = FT_Get_Char_Index(face, code);
    if (!index || FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_RECURSE | FT_LOAD_NO_BITMAP)) return false;
    if (face->glyph->format != FT_GLYPH_FORMAT_COMPOSITE || face->glyph->num_subglyphs == 0) return false;
    for (FT_UInt i = 0; i < face->glyph->num_subglyphs; ++i) {
        FT_Int part = 0, arg1 = 0, arg2 = 0;
        FT_UInt flags = 0;
        FT_Matrix m;
        if (FT_Get_SubGlyph_Info(face->glyph, i, &part, &flags, &arg1, &arg2, &m)) return false;
        if (!(flags & FT_SUBGLYPH_FLAG_ARGS_ARE_XY_VALUES) ||
            (flags & (FT_SUBGLYPH_FLAG_SCALE | FT_SUBGLYPH_FLAG_XY_SCALE | FT_SUBGLYPH_FLAG_2X2)))
            return false;
        const int dx = ToGrid(arg1, face->units_per_EM), dy = ToGrid(arg2, face->units_per_EM);
        if (dx < -128 || dx > 127 || dy < -128 || dy > 127) return false;
        parts.push_back({static_cast<FT_UInt>(part), {dx, dy}});
    }
    return parts.size() <= 7;
}

inline std::string ContourBytes(const GridContour& contour) {
    std::string s;
    for (std::size_t i = 0; i < contour.size(); ++i) {
        Put8(s, contour[i].x | (i + 1 == contour.size() ? 0x80 : 0));
        Put8(s, contour[i].y | (contour[i].off ? 0x80 : 0));
    }
    return s;
}

inline Sff4Encoded EncodeSff4(FT_Face face, const std::vector<int>& codes, const Sff4EncodeOptions& options = {}) {
    Sff4Encoded result;
    Sff4 f;
    f.faceHeader.clear();
    // em 105, scale unit 1, ascent 82, descent 23, design 82 / 23, fixed 0, space above 0,
    // x-height 0 (measured), em box top/bottom/left/right, reference width 0, threshold 0,
    // stroke per pixel 0 (defaults), widest 0.
    for (int v : {105, 1, 82, 23, 82, 23}) Put16(f.faceHeader, v);
    Put8(f.faceHeader, 0);
    for (int v : {0, 0, 116, 16, 12, 100, 0}) Put16(f.faceHeader, v);
    Put8(f.faceHeader, 0);
    Put16(f.faceHeader, 0);
    Put16(f.faceHeader, 0);
    std::map<int, std::vector<GridContour>> kept;
    std::map<FT_UInt, std::pair<int, GridPoint>> shapeOf;  // glyph index -> component number, shift onto the grid
    std::size_t shapeBytes = 0;
    for (int c : codes) {
        const auto lent = options.borrowed.find(c);
        const FT_ULong source = static_cast<FT_ULong>(lent == options.borrowed.end() ? c : lent->second);
        std::vector<std::pair<FT_UInt, std::pair<int, int>>> parts;
        if (options.components && MovedParts(face, source, parts)) {
            // Elements with offsets (b of them, no scale), then no contours of its own.
            std::vector<Sff4Component> elements;
            bool fits = true;
            for (const auto& [part, offset] : parts) {
                auto found = shapeOf.find(part);
                if (found == shapeOf.end()) {
                    std::vector<GridContour> shape;
                    std::size_t bytes = 1;
                    GridPoint shift{0, 0, false};
                    if (GridOutlineOf(face, part, shape, &shift))
                        for (const GridContour& contour : shape) bytes += 2 * contour.size();
                    // Shapes are addressed by 16-bit offsets: past 64 KiB the glyph is flattened.
                    if (shape.empty() || shape.size() > 255 || shapeBytes + bytes > 65535) {
                        fits = false;
                        break;
                    }
                    shapeBytes += bytes;
                    found = shapeOf.emplace(part, std::pair{static_cast<int>(result.shapes.size()), shift}).first;
                    result.shapes.push_back(shape);
                }
                const auto& [number, moved] = found->second;
                const int dx = offset.first - moved.x, dy = offset.second - moved.y;
                if (dx < -128 || dx > 127 || dy < -128 || dy > 127) {
                    fits = false;
                    break;
                }
                elements.push_back({number, dx, dy});
            }
            if (fits) {
                std::string record;
                Put16(record, static_cast<int>(elements.size()) << 10);
                for (const Sff4Component& e : elements) {
                    // Varint: low nibbles in bytes 0xF0-0xFF, the rest in a byte below 240.
                    int n = e.number;
                    while (n >= 240) {
                        Put8(record, 0xF0 | (n & 0xF));
                        n >>= 4;
                    }
                    Put8(record, n);
                    Put8(record, e.dx & 0xFF);
                    Put8(record, e.dy & 0xFF);
                }
                f.records[c] = record;
                kept[c] = {};
                result.components[c] = elements;
                continue;
            }
        }
        std::vector<GridContour> contours;
        if (!GridOutline(face, source, contours)) {
            ++result.skipped;
            continue;
        }
        std::string record;
        Put16(record, static_cast<int>(contours.size()));
        for (const GridContour& contour : contours) record += ContourBytes(contour);
        f.records[c] = record;
        kept[c] = contours;
    }
    for (const std::vector<GridContour>& shape : result.shapes) {
        std::string bytes;
        Put8(bytes, static_cast<int>(shape.size()));
        for (const GridContour& contour : shape) bytes += ContourBytes(contour);
        f.shapes.push_back(bytes);
    }
    // A new range after a gap of more than 64 codes, while fewer than 255 ranges are made.
    for (const auto& [code, unused] : kept) {
        if (code > 0xFFFE) break;
        if (f.ranges.empty() || (code - f.ranges.back().end > 64 && f.ranges.size() < 255))
            f.ranges.push_back(Range{code, code, {}});
        f.ranges.back().codes.push_back(code);
        f.ranges.back().end = code + 1;
    }
    if (options.kerning && FT_HAS_KERNING(face)) {
        // One one-point range per left code with kerning; its record holds a group per value.
        std::string ranges, values, records;
        int count = 0;
        for (const auto& [left, ignored] : kept) {
            std::map<int, std::vector<int>> byValue;
            for (const auto& [right, unused] : kept) {
                FT_Vector k;
                if (FT_Get_Kerning(face, FT_Get_Char_Index(face, static_cast<FT_ULong>(left)),
                                   FT_Get_Char_Index(face, static_cast<FT_ULong>(right)), FT_KERNING_UNSCALED, &k))
                    continue;
                const long v = std::lround(static_cast<double>(k.x) * 128 / face->units_per_EM);
                if (v != 0 && v >= -128 && v <= 127) byValue[static_cast<int>(v)].push_back(right);
            }
            if (byValue.empty() || count == 255) continue;
            ++count;
            Put16(ranges, left);
            Put16(ranges, left + 1);
            Put16(values, static_cast<int>(records.size()));
            Put8(records, static_cast<int>(byValue.size()));
            for (const auto& [v, rights] : byValue) {
                Put8(records, 0);
                Put8(records, static_cast<int>(rights.size() > 255 ? 255 : rights.size()));
                for (std::size_t i = 0; i < rights.size() && i < 255; ++i) Put16(records, rights[i]);
                Put8(records, v & 0xFF);
            }
        }
        if (count > 0) {
            Put16(f.t6, static_cast<int>(ranges.size()));
            Put16(f.t6, static_cast<int>(values.size()));
            Put8(f.t6, count);
            f.t6 += ranges + values + records;
        }
    }
    Put16(f.t7, 0);
    Put16(f.t7, options.separateParts ? static_cast<int>(result.shapes.size()) : 0);
    if (options.sizeWindow) {
        Put16(f.t8, 0xFFFF);
        Put8(f.t8, options.windowSmallest);
        Put8(f.t8, options.windowLargest);
    }
    Put16(f.t9, 0);
    Put16(f.t9, 0);
    Put16(f.t11, static_cast<int>(options.hintClasses.size()));
    for (const Sff4EncodeOptions::HintClass& c : options.hintClasses) {
        Put16(f.t11, c.first);
        Put16(f.t11, c.end);
        Put32(f.t11, c.value);
    }
    result.bytes = f.write();
    result.glyphs = kept;
    return result;
}

}  // namespace ztest
