// Turns a FreeType face's outlines into an SFF4 file for tests and fuzz seeds: points on the
// 128-unit grid (em 105, baseline at the descent, 23), each contour closed by repeating its first
// point so that the pen draws it round, each counter joined to the contour around it (the engine
// fills contours one by one); FreeType's kerning as table 6; tables 7, 8 (a size-switch window),
// 9 and 11. A glyph that reaches past the grid or has more than 31 contours becomes one component
// moved onto the grid and placed back by its offsets (scaled back when it is larger than the
// grid). Glyphs with cubic segments, more than four grids large, or once the component shapes
// fill their 64 KiB, are counted and skipped.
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
    int number;     // component shape
    int dx, dy;     // grid units
    int scale = 1;  // both axes (the face's scale unit is 1)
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
    bool joinCounters = true;  // false stores counters as contours of their own (the pen fills them)
    bool separateParts = false;  // table 7 over every component: composites are hinted part by part
    struct HintClass {
        int first, end;  // end exclusive
        std::uint32_t value;
    };
    std::vector<HintClass> hintClasses;  // table 11
    std::map<int, int> borrowed;  // code point -> the face's code point whose glyph it is given
};

inline int ToGrid(long v, long unitsPerEm) { return static_cast<int>(std::lround(static_cast<double>(v) * 105 / unitsPerEm)); }

// Points of a contour including the on-curve points the decoder inserts between two off-curve
// points.
inline std::size_t DecodedPoints(const GridContour& contour) {
    std::size_t n = contour.size();
    for (std::size_t i = 2; i < contour.size(); ++i) n += contour[i].off && contour[i - 1].off;
    return n;
}

namespace detail {

inline long long Cross(GridPoint o, GridPoint a, GridPoint b) {
    return static_cast<long long>(a.x - o.x) * (b.y - o.y) - static_cast<long long>(a.y - o.y) * (b.x - o.x);
}

// Whether segments ab and cd meet (touching counts).
inline bool Meet(GridPoint a, GridPoint b, GridPoint c, GridPoint d) {
    auto sign = [](long long v) { return v > 0 ? 1 : v < 0 ? -1 : 0; };
    auto within = [](GridPoint p, GridPoint q, GridPoint r) {  // r on the line pq lies between them
        return std::min(p.x, q.x) <= r.x && r.x <= std::max(p.x, q.x) && std::min(p.y, q.y) <= r.y &&
               r.y <= std::max(p.y, q.y);
    };
    const int d1 = sign(Cross(c, d, a)), d2 = sign(Cross(c, d, b)), d3 = sign(Cross(a, b, c)), d4 = sign(Cross(a, b, d));
    if (d1 * d2 < 0 && d3 * d4 < 0) return true;
    return (d1 == 0 && within(c, d, a)) || (d2 == 0 && within(c, d, b)) || (d3 == 0 && within(a, b, c)) ||
           (d4 == 0 && within(a, b, d));
}

// Whether p lies inside the closed control polygon of a contour (crossing count).
inline bool Inside(GridPoint p, const GridContour& c) {
    bool in = false;
    for (std::size_t i = 0, j = c.size() - 1; i < c.size(); j = i++) {
        const GridPoint a = c[i], b = c[j];
        if ((a.y > p.y) != (b.y > p.y) &&
            p.x < static_cast<double>(b.x - a.x) * (p.y - a.y) / static_cast<double>(b.y - a.y) + a.x)
            in = !in;
    }
    return in;
}

// Twice the signed area of the control polygon (its sign is the contour's direction).
inline double SignedArea(const GridContour& c) {
    double a = 0;
    for (std::size_t i = 0, j = c.size() - 1; i < c.size(); j = i++) a += static_cast<double>(c[j].x) * c[i].y - static_cast<double>(c[i].x) * c[j].y;
    return a;
}

}  // namespace detail

// The pen fills every contour on its own, so a counter stored as a contour of its own would be
// filled over. Each counter (a contour inside an odd number of others, running against the one
// around it) is joined instead to that contour by a cut between two on-curve points that crosses
// no edge: the cut runs through ink, in and back out, and the joined contour's fill leaves the
// counter open. Contours are closed (last point = first) and start on the curve.
inline void JoinCounters(std::vector<GridContour>& contours) {
    const std::size_t n = contours.size();
    if (n < 2) return;
    std::vector<int> depth(n, 0), parent(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
        double smallest = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (k == i || !detail::Inside(contours[i][0], contours[k])) continue;
            ++depth[i];
            const double area = std::fabs(detail::SignedArea(contours[k]));
            if (parent[i] < 0 || area < smallest) parent[i] = static_cast<int>(k), smallest = area;
        }
    }
    std::vector<int> into(n);  // the contour each original now lives in
    for (std::size_t i = 0; i < n; ++i) into[i] = static_cast<int>(i);
    std::vector<bool> gone(n, false);
    for (std::size_t h = 0; h < n; ++h) {
        // A counter runs against the contour around it; one that runs with it overlaps it (ink).
        if (depth[h] % 2 == 0 || parent[h] < 0 ||
            (detail::SignedArea(contours[h]) > 0) == (detail::SignedArea(contours[static_cast<std::size_t>(parent[h])]) > 0))
            continue;
        int p = parent[h];
        while (into[static_cast<std::size_t>(p)] != p) p = into[static_cast<std::size_t>(p)];
        GridContour& outer = contours[static_cast<std::size_t>(p)];
        const GridContour& hole = contours[h];
        if (DecodedPoints(outer) + DecodedPoints(hole) + 2 > 1000) continue;
        // The nearest pair of on-curve points whose cut meets no edge but at its own two ends.
        struct Pair {
            long long d2;
            std::size_t i, j;
        };
        std::vector<Pair> pairs;
        for (std::size_t i = 0; i + 1 < outer.size(); ++i)
            for (std::size_t j = 0; j + 1 < hole.size(); ++j)
                if (!outer[i].off && !hole[j].off) {
                    const long long dx = outer[i].x - hole[j].x, dy = outer[i].y - hole[j].y;
                    pairs.push_back({dx * dx + dy * dy, i, j});
                }
        std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.d2 < b.d2; });
        const Pair* chosen = nullptr;
        for (const Pair& pair : pairs) {
            const GridPoint a = outer[pair.i], b = hole[pair.j];
            bool clear = true;
            for (std::size_t k = 0; k < n && clear; ++k) {
                if (gone[k]) continue;
                const GridContour& c = contours[k];
                for (std::size_t e = 0; e + 1 < c.size() && clear; ++e) {
                    const GridPoint u = c[e], v = c[e + 1];
                    auto same = [](GridPoint q, GridPoint r) { return q.x == r.x && q.y == r.y; };
                    if (same(u, a) || same(v, a) || same(u, b) || same(v, b)) continue;
                    if (detail::Meet(a, b, u, v)) clear = false;
                }
            }
            if (clear) {
                chosen = &pair;
                break;
            }
        }
        if (!chosen) continue;
        GridContour joined(outer.begin(), outer.begin() + static_cast<long>(chosen->i) + 1);
        joined.insert(joined.end(), hole.begin() + static_cast<long>(chosen->j), hole.end() - 1);
        joined.insert(joined.end(), hole.begin(), hole.begin() + static_cast<long>(chosen->j) + 1);
        joined.insert(joined.end(), outer.begin() + static_cast<long>(chosen->i), outer.end());
        outer = std::move(joined);
        gone[h] = true;
        into[h] = p;
    }
    std::vector<GridContour> kept;
    for (std::size_t i = 0; i < n; ++i)
        if (!gone[i]) kept.push_back(std::move(contours[i]));
    contours = std::move(kept);
}

// The outline of one glyph on the grid (counters joined to their contours unless kept apart),
// or false when it cannot be read. Points may lie off the grid: FitsGrid says.
inline bool GridOutlineOf(FT_Face face, FT_UInt index, std::vector<GridContour>& out, bool keepCounters = false) {
    if (!index || FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) return false;
    const FT_Outline& o = face->glyph->outline;
    if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE || o.n_contours > 255) return false;
    int start = 0;
    for (int c = 0; c < o.n_contours; ++c) {
        const int end = o.contours[c];
        GridContour raw;
        for (int i = start; i <= end; ++i) {
            const int tag = FT_CURVE_TAG(o.tags[i]);
            if (tag == FT_CURVE_TAG_CUBIC) return false;
            raw.push_back({ToGrid(o.points[i].x, face->units_per_EM), ToGrid(o.points[i].y, face->units_per_EM) + 23,
                           tag != FT_CURVE_TAG_ON});
        }
        start = end + 1;
        // Start at an on-curve point and come back to it. A contour of control points only (a
        // ring) starts at the on-curve point the decoder would put between its last two.
        std::size_t first = 0;
        while (first < raw.size() && raw[first].off) ++first;
        if (first == raw.size()) {
            if (raw.size() < 2) return false;
            raw.insert(raw.begin(), {(raw.back().x + raw.front().x) / 2, (raw.back().y + raw.front().y) / 2, false});
            first = 0;
        }
        GridContour contour(raw.begin() + static_cast<long>(first), raw.end());
        contour.insert(contour.end(), raw.begin(), raw.begin() + static_cast<long>(first));
        contour.push_back(contour.front());
        if (contour.size() > 500) return false;
        out.push_back(contour);
    }
    if (!keepCounters) JoinCounters(out);
    return true;
}

// The bounds of contours on the grid; false when there are no points.
inline bool GridBounds(const std::vector<GridContour>& contours, int& x0, int& y0, int& x1, int& y1) {
    bool any = false;
    for (const GridContour& contour : contours)
        for (const GridPoint& p : contour) {
            if (!any) x0 = x1 = p.x, y0 = y1 = p.y;
            x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
            any = true;
        }
    return any;
}

inline bool FitsGrid(const std::vector<GridContour>& contours) {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    return !GridBounds(contours, x0, y0, x1, y1) || (x0 >= 0 && y0 >= 0 && x1 <= 127 && y1 <= 127);
}

// Moves contours that lie off the grid but span no more than it onto it; shift says by how much.
// False when they span more than the grid.
inline bool MoveOntoGrid(std::vector<GridContour>& contours, GridPoint& shift) {
    shift = {0, 0, false};
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!GridBounds(contours, x0, y0, x1, y1)) return true;
    if (x1 - x0 > 127 || y1 - y0 > 127) return false;
    shift.x = x0 < 0 ? -x0 : x1 > 127 ? 127 - x1 : 0;
    shift.y = y0 < 0 ? -y0 : y1 > 127 ? 127 - y1 : 0;
    for (GridContour& contour : contours)
        for (GridPoint& p : contour) p.x += shift.x, p.y += shift.y;
    return true;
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

// Whether the engine draws a code's glyph as strokes only (no contour is filled).
inline bool StrokesOnly(int code) { return code >= 0xAC00 && code <= 0xD7AF; }

inline void PutVarint(std::string& s, int n) {
    // Low nibbles in bytes 0xF0-0xFF, the rest in a byte below 240.
    while (n >= 240) {
        Put8(s, 0xF0 | (n & 0xF));
        n >>= 4;
    }
    Put8(s, n);
}

// A glyph record of component elements with offsets (b of them, no scale) and no contours of its own.
// Elements of scale 1 come first (b of them), then scaled ones (c, with scale bytes).
inline std::string ComponentRecord(const std::vector<Sff4Component>& elements) {
    std::string record;
    int moved = 0;
    while (moved < static_cast<int>(elements.size()) && elements[static_cast<std::size_t>(moved)].scale == 1) ++moved;
    Put16(record, moved << 10 | (static_cast<int>(elements.size()) - moved) << 5);
    for (const Sff4Component& e : elements) {
        PutVarint(record, e.number);
        Put8(record, e.dx & 0xFF);
        Put8(record, e.dy & 0xFF);
        if (e.scale != 1) Put8(record, e.scale), Put8(record, e.scale);
    }
    return record;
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
    // glyph index, strokes only -> component number, shift onto the grid
    std::map<std::pair<FT_UInt, bool>, std::pair<int, GridPoint>> shapeOf;
    std::size_t shapeBytes = 0;
    // A new shape, while shapes stay addressable by 16-bit offsets; -1 when they would not.
    auto addShape = [&](const std::vector<GridContour>& shape) {
        std::size_t bytes = 1;
        for (const GridContour& contour : shape) bytes += 2 * contour.size();
        if (shape.empty() || shape.size() > 255 || shapeBytes + bytes > 65535) return -1;
        shapeBytes += bytes;
        result.shapes.push_back(shape);
        return static_cast<int>(result.shapes.size()) - 1;
    };
    // A glyph as one component of the given scale (0: as large as the glyph needs) whose shape
    // is its outline moved onto the grid: stored, or counted as skipped.
    auto storeMoved = [&](int c, std::vector<GridContour>& contours, int scale) {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        GridBounds(contours, x0, y0, x1, y1);
        if (!scale) scale = (std::max(x1 - x0, y1 - y0) + 126) / 127;
        int dx = x0 < 0 ? x0 : x1 > 127 ? x1 - 127 : 0, dy = y0 < 0 ? y0 : y1 > 127 ? y1 - 127 : 0;
        if (scale > 1) dx = x0, dy = y0;  // stored at 1 / scale of its size, on a coarser grid
        int number = -1;
        if (scale <= 4 && dx >= -128 && dx <= 127 && dy >= -128 && dy <= 127) {
            for (GridContour& contour : contours)
                for (GridPoint& p : contour) {
                    p.x = static_cast<int>(std::lround(static_cast<double>(p.x - dx) / scale));
                    p.y = static_cast<int>(std::lround(static_cast<double>(p.y - dy) / scale));
                }
            number = addShape(contours);
        }
        if (number < 0) {
            ++result.skipped;
            return;
        }
        result.components[c] = {{number, dx, dy, scale}};
        f.records[c] = ComponentRecord(result.components[c]);
        kept[c] = {};
    };
    std::vector<std::pair<int, std::vector<GridContour>>> large;
    for (int c : codes) {
        // Glyphs drawn as strokes only keep their counters apart: a cut would be drawn.
        const bool keepCounters = StrokesOnly(c) || !options.joinCounters;
        const auto lent = options.borrowed.find(c);
        const FT_ULong source = static_cast<FT_ULong>(lent == options.borrowed.end() ? c : lent->second);
        std::vector<std::pair<FT_UInt, std::pair<int, int>>> parts;
        if (options.components && MovedParts(face, source, parts)) {
            std::vector<Sff4Component> elements;
            bool fits = true;
            for (const auto& [part, offset] : parts) {
                auto found = shapeOf.find({part, keepCounters});
                if (found == shapeOf.end()) {
                    std::vector<GridContour> shape;
                    GridPoint shift{0, 0, false};
                    const int number = GridOutlineOf(face, part, shape, keepCounters) && MoveOntoGrid(shape, shift)
                                           ? addShape(shape)
                                           : -1;
                    if (number < 0) {
                        fits = false;
                        break;
                    }
                    found = shapeOf.emplace(std::pair{part, keepCounters}, std::pair{number, shift}).first;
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
                f.records[c] = ComponentRecord(elements);
                kept[c] = {};
                result.components[c] = elements;
                continue;
            }
        }
        std::vector<GridContour> contours;
        if (!GridOutlineOf(face, FT_Get_Char_Index(face, source), contours, keepCounters)) {
            ++result.skipped;
            continue;
        }
        if (FitsGrid(contours) && contours.size() <= 31) {
            std::string record;
            Put16(record, static_cast<int>(contours.size()));
            for (const GridContour& contour : contours) record += ContourBytes(contour);
            f.records[c] = record;
            kept[c] = contours;
            continue;
        }
        // A glyph that reaches past the grid (a descender or a hook left of its origin) or has
        // more contours than a record holds: one component, its shape moved onto the grid and
        // placed back by the element's offsets. One wider or taller than the grid waits for the
        // shape space left at the end.
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        GridBounds(contours, x0, y0, x1, y1);
        if (std::max(x1 - x0, y1 - y0) > 127)
            large.push_back({c, std::move(contours)});
        else
            storeMoved(c, contours, 1);
    }
    for (auto& [c, contours] : large) storeMoved(c, contours, 0);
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
