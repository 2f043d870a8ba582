// SFF4 glyphs and pen stroking: the pixel pen's stamps, merges and corners, contour flags and
// stroke bounds; varints, implied on-curve points, the point cap, kerning arrays, cell alignment
// and the rotated-text cache on small files; and DejaVu Sans / DroidSansFallback outlines turned
// into SFF4 through FreeType, against FreeType's own points and rendering; composites hinted part
// by part, the underline of Hangul and CJK faces, the measured reference width, and the faces'
// data reader.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "render/or_bitmap_context.h"
#include "render/or_cbtf.h"
#include "render/or_engine.h"
#include "base/sl_unicode.h"
#include "render/or_sff4.h"
#include "render/or_textapi.h"
#include "cbtf_writer.h"
#include "font_stream.h"
#include "sff4_encoder.h"
#include "sff4_face.h"
#include "sff4_writer.h"

namespace {

using namespace OrvRender;
using OrvBase::TError;
using ztest::Put16;
using ztest::Put8;
using ztest::Range;
using ztest::Sff4;

const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char* kDroid = "/usr/share/fonts/truetype/droid/DroidSansFallbackFull.ttf";

// ---- pixel pen -------------------------------------------------------------------------------

// Records the rectangles a context fills and the pixels they cover.
class TRecordingContext : public CBitmapGraphicsContext {
public:
    explicit TRecordingContext(CRenderingEngine& e) : CBitmapGraphicsContext(e, nullptr) {}
    TError fillRect(TError& result, const TRect& r, bool useTextColor) override {
        rects.push_back(r);
        (void)useTextColor;
        for (std::int32_t y = r.top; y < r.bottom; ++y)
            for (std::int32_t x = r.left; x < r.right; ++x) pixels.insert({x, y});
        return result.set(0), result;
    }
    std::vector<TRect> rects;
    std::set<std::pair<int, int>> pixels;
};

struct PenFixture {
    PenFixture() {
        TError r;
        engine.setUp(r);
        context = new TRecordingContext(engine);
        context->setRenderMode(1);
        context->setPenSize(0x10000, 0x10000);
    }
    ~PenFixture() { delete context; }
    CRenderingEngine engine;
    TRecordingContext* context;
};

TEST(Sff4Pen, HorizontalSegmentFillsItsSpanOnce) {
    PenFixture f;
    ASSERT_TRUE(f.context->pixelPen);
    TOutlinePoint line[2] = {{0, 0, 0}, {10, 0, 0}};
    TError r;
    f.context->strokeContourWithPixelPen(r, line, 2, false);
    EXPECT_EQ(r.code(), 0u);
    TRect total{0, 0, 0, 0};
    for (const TRect& rect : f.context->rects) {
        if (total.isEmpty()) total = rect; else total.unite(rect);
    }
    EXPECT_EQ(total, (TRect{0, 0, 11, 1}));
    EXPECT_EQ(f.context->pixels.size(), 11u);
}

TEST(Sff4Pen, StaircaseCornerIsDroppedAndDiagonalsStayThin) {
    PenFixture f;
    for (TPoint p : {TPoint{0, 0}, TPoint{1, 0}, TPoint{1, 1}}) f.context->addPenPoint(p);
    f.context->flushPen();
    EXPECT_EQ(f.context->pixels.size(), 2u);
    EXPECT_EQ(f.context->pixels.count({1, 0}), 0u);
    EXPECT_EQ(f.context->pixels.count({0, 0}), 1u);
    EXPECT_EQ(f.context->pixels.count({1, 1}), 1u);
    // A 45-degree diagonal: one pixel per row.
    PenFixture g;
    TOutlinePoint diagonal[2] = {{0, 0, 0}, {8, 8, 0}};
    TError r;
    g.context->strokeContourWithPixelPen(r, diagonal, 2, false);
    for (int y = 0; y <= 8; ++y) {
        int inRow = 0;
        for (const auto& p : g.context->pixels) inRow += p.second == y;
        EXPECT_EQ(inRow, 1) << y;
    }
}

TEST(Sff4Pen, ConicCurveIsConnectedAndBiasFollowsTheControlPoint) {
    for (int reverse = 0; reverse < 2; ++reverse) {
        PenFixture f;
        f.context->state.reverseBias = static_cast<std::uint8_t>(reverse);
        // Quarter circle-ish conic from (0, 10) to (10, 0) with control (0, 0), in pixels.
        TOutlinePoint arc[3] = {{0, 10, 0}, {0, 0, 1}, {10, 0, 0}};
        TError r;
        f.context->strokeContourWithPixelPen(r, arc, 3, false);
        const auto& px = f.context->pixels;
        EXPECT_EQ(px.count({0, 10}), 1u);
        EXPECT_EQ(px.count({10, 0}), 1u);
        // 8-connected from end to end.
        for (const auto& p : px) {
            bool neighbour = false;
            for (int dx = -1; dx <= 1; ++dx)
                for (int dy = -1; dy <= 1; ++dy)
                    if ((dx || dy) && px.count({p.first + dx, p.second + dy})) neighbour = true;
            EXPECT_TRUE(neighbour) << p.first << "," << p.second;
        }
        for (const auto& p : px) EXPECT_TRUE(p.first >= 0 && p.first <= 10 && p.second >= 0 && p.second <= 10);
    }
}

TEST(Sff4Pen, ContourFlagsSkipAndFill) {
    PenFixture f;
    COutline outline;
    TOutlinePoint square[5] = {{64, 64, 0}, {640, 64, 0}, {640, 640, 0}, {64, 640, 0}, {64, 64, 0}};
    TError r;
    outline.appendContour(r, square, 5);
    OrvBase::TArray flags(sizeof(std::int32_t));
    std::int32_t skip = 1;
    flags.append(&skip);
    f.context->drawStrokedOutline(r, outline, &flags);
    EXPECT_TRUE(f.context->pixels.empty());
    // Stroked only, into a real 1-bit map: the inside stays clear; filled too, it is set.
    for (std::int32_t flag : {0, 2}) {
        TIntensityMap* map = TIntensityMap::create(r, 0, 16, 16, 0, nullptr);
        ASSERT_NE(map, nullptr);
        std::memset(map->data, 0, static_cast<std::size_t>(map->dataLength()));
        CBitmapGraphicsContext context(f.engine, map);
        context.setRenderMode(1);
        context.setPenSize(0x10000, 0x10000);
        OrvBase::TArray one(sizeof(std::int32_t));
        one.append(&flag);
        context.drawStrokedOutline(r, outline, &one);
        EXPECT_EQ(r.code(), 0u);
        EXPECT_NE(map->pixel({1, 5}), 0u);
        EXPECT_EQ(map->pixel({5, 5}) != 0, flag == 2) << flag;
        EXPECT_EQ(map->pixel({13, 13}), 0u);
        delete map;
    }
}

TEST(Sff4Pen, StrokeBounds) {
    PenFixture f;
    COutline outline;
    TOutlinePoint line[2] = {{64, 100, 0}, {640, 100, 0}};
    TError r;
    outline.appendContour(r, line, 2);
    TRect pen{-1, -1, 1, 1};
    TRect box;
    f.context->setRenderMode(2);
    f.context->strokeBounds(outline, box, &pen);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.right, 11);
    f.context->setRenderMode(1);
    f.context->strokeBounds(outline, box, &pen);
    const TRect exact = outline.boundingBox(nullptr, nullptr);
    EXPECT_EQ(box, (TRect{exact.left - 1, exact.top - 1, exact.right + 1, exact.bottom + 1}));
}

// ---- small files -----------------------------------------------------------------------------

using Loaded = ztest::Sff4Face;

// A face whose glyph 'A' is the given record, with component shapes.
Sff4 OneGlyph(const std::string& record, std::vector<std::string> shapes = {}) {
    Sff4 f;
    f.ranges = {{0x41, 0x43, {0x41}}};
    f.records[0x41] = record;
    f.shapes = std::move(shapes);
    return f;
}

std::string Contour(std::vector<std::array<int, 3>> points) {
    std::string s;
    for (std::size_t i = 0; i < points.size(); ++i) {
        Put8(s, points[i][0] | (i + 1 == points.size() ? 0x80 : 0));
        Put8(s, points[i][1] | (points[i][2] ? 0x80 : 0));
    }
    return s;
}

TEST(Sff4Glyphs, ComponentNumbersAndImpliedPoints) {
    // One component element (a = 1): varint 0xF3 0x02 names component 35.
    std::string record;
    Put16(record, 1 << 13);
    Put8(record, 0xF3);
    Put8(record, 0x02);
    std::vector<std::string> shapes(36, std::string(1, '\0'));
    shapes[35] = std::string(1, '\1') + Contour({{0, 0, 0}, {1, 1, 1}, {3, 3, 1}, {5, 0, 0}});
    Loaded l(OneGlyph(record, shapes).write());
    ASSERT_NE(l.face, nullptr) << std::hex << l.result.code();
    l.size(105);  // one grid unit per pixel
    CSff4Typeface::TWorkRecord rec;
    rec.code = 0x41;
    rec.scriptBit = kCjkScriptBit;  // no snapping
    TError r;
    l.face->loadGlyph(r, rec, false);
    ASSERT_EQ(r.code(), 0u);
    ASSERT_EQ(rec.outline->pointCount(), 5);
    // The inserted on-curve point sits between the two controls.
    const TOutlinePoint* p = rec.outline->point(2);
    const TOutlinePoint* a = rec.outline->point(1);
    const TOutlinePoint* b = rec.outline->point(3);
    EXPECT_EQ(p->tag, 0);
    EXPECT_EQ(a->tag, 1);
    EXPECT_EQ(b->tag, 1);
    EXPECT_NEAR(p->x, (a->x + b->x) / 2, 1);
    EXPECT_NEAR(p->y, (a->y + b->y) / 2, 1);

    // Nine continuation bytes are refused.
    std::string bad;
    Put16(bad, 1 << 13);
    for (int i = 0; i < 9; ++i) Put8(bad, 0xF0);
    Loaded m(OneGlyph(bad, shapes).write());
    ASSERT_NE(m.face, nullptr);
    m.size(16);
    CGlyph* g = m.glyph(0x41);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(m.last, OrvBase::kErrBadTable);
}

TEST(Sff4Glyphs, PointCapAndContourCap) {
    // A 255-contour, 1000-point component placed 31 times goes past 65,536 points.
    std::string shape(1, static_cast<char>(255));
    std::vector<std::array<int, 3>> many(1000, {1, 1, 0});
    const std::string contour = Contour(many);
    for (int i = 0; i < 255; ++i) shape += contour;
    std::string record;
    Put16(record, 31 << 5);  // c = 31 scaled elements
    for (int i = 0; i < 31; ++i) {
        Put8(record, 0);
        for (int v : {0, 0, 1, 1}) Put8(record, v);
    }
    Loaded l(OneGlyph(record, {shape}).write());
    ASSERT_NE(l.face, nullptr);
    l.size(12);
    EXPECT_EQ(l.glyph(0x41), nullptr);
    EXPECT_EQ(l.last, OrvBase::kErrBadTable);
    // A contour of 1001 points.
    std::string own;
    Put16(own, 1);
    std::vector<std::array<int, 3>> tooMany(1001, {1, 1, 0});
    own += Contour(tooMany);
    Loaded m(OneGlyph(own).write());
    ASSERT_NE(m.face, nullptr);
    m.size(12);
    EXPECT_EQ(m.glyph(0x41), nullptr);
    EXPECT_EQ(m.last, OrvBase::kErrBadTable);
}

// A glyph far past any real font's (DejaVu Sans and Droid Sans Fallback reach 2 ems a side and
// 29 ems of contour) is refused as a bad glyph before its image is made or stroked: more than
// 16 ems a side, or more than 1,024 ems of contour (a few pixels more at small sizes).
TEST(Sff4Glyphs, GlyphsFarPastARealFontsAreRefused) {
    // A 127-unit square scaled by k / 8: 12 ems at k = 80, 39 at 255.
    const std::string square = std::string(1, '\1') + Contour({{0, 0, 0}, {127, 0, 0}, {127, 127, 0}, {0, 127, 0}});
    // Contours zig-zagging across 127 units: 1,000 points make 1,200 ems.
    auto zigzag = [](int points) {
        std::vector<std::array<int, 3>> z;
        for (int i = 0; i < points; ++i) z.push_back({i % 2 ? 127 : 0, i * 127 / points, 0});
        return Contour(z);
    };
    struct Case {
        const char* what;
        int scale, contours, points;
        bool made;
    } cases[] = {{"12 ems a side", 80, 0, 0, true},
                 {"39 ems a side", 255, 0, 0, false},
                 {"600 ems of contour", 0, 1, 500, true},
                 {"2,400 ems of contour", 0, 2, 1000, false}};
    for (const Case& c : cases) {
        std::string record;
        if (c.scale) {
            Put16(record, 1 << 5);  // one scaled element: component 0, offset 0, 0
            for (int v : {0, 0, 0, c.scale, c.scale}) Put8(record, v);
        } else {
            Put16(record, c.contours);
            for (int i = 0; i < c.contours; ++i) record += zigzag(c.points);
        }
        Sff4 file = OneGlyph(record, {square});
        // 105 units an em, as orvfont writes (127 units are 1.2 ems); a scale unit of 8.
        std::string header;
        for (int v : {105, 8, 82, 23, 82, 23}) Put16(header, v);
        file.faceHeader.replace(0, header.size(), header);
        Loaded l(file.write());
        ASSERT_NE(l.face, nullptr);
        for (int size : {11, 40}) {
            l.size(size, 2);
            CGlyph* g = l.glyph(0x41);
            EXPECT_EQ(g != nullptr, c.made) << c.what << " at " << size;
            EXPECT_EQ(l.last, c.made ? 0u : std::uint32_t{OrvBase::kErrBadTable}) << c.what << " at " << size;
            delete g;
        }
    }
    // A file found by fuzzing: 'I' (4,906 points, 150 ems a side: a 1728 x 1725 image at 11
    // pixels) and 'P' are refused at every size; its other glyphs are made.
    std::ifstream in(ZEPHRIN_FUZZ_FIXTURES "/font_sff4_fuzz/sff4-slow-glyph.bin", std::ios::binary);
    ASSERT_TRUE(in);
    Loaded f(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    ASSERT_NE(f.face, nullptr);
    for (int size : {4, 11, 32}) {
        f.size(size, 1, 0x80000 | 200);
        for (int code : {'I', 'P'}) {
            EXPECT_EQ(f.glyph(code), nullptr) << static_cast<char>(code) << " at " << size;
            EXPECT_EQ(f.last, OrvBase::kErrBadTable);
        }
        CGlyph* a = f.glyph('A');
        ASSERT_NE(a, nullptr);
        EXPECT_LE(a->metrics.width, size);
        delete a;
    }
}

TEST(Sff4Glyphs, KerningArrayRoundsAndDropsZeroGroups) {
    std::string record;
    Put16(record, 1);
    record += Contour({{10, 30, 0}, {40, 30, 0}, {40, 90, 0}, {10, 30, 0}});
    Sff4 f = OneGlyph(record);
    // Table 6: one one-point range (0x41) whose value 0 selects the kerning record.
    Put16(f.t6, 4);
    Put16(f.t6, 2);
    Put8(f.t6, 1);
    Put16(f.t6, 0x41);
    Put16(f.t6, 0x42);
    Put16(f.t6, 0);
    // Record: group 1: range 0x30-0x3A, v 64; group 2: code 0x56, v 0.
    Put8(f.t6, 2);
    Put8(f.t6, 1);
    Put8(f.t6, 0);
    Put16(f.t6, 0x30);
    Put16(f.t6, 0x3A);
    Put8(f.t6, 64);
    Put8(f.t6, 0);
    Put8(f.t6, 1);
    Put16(f.t6, 0x56);
    Put8(f.t6, 0);
    Loaded l(f.write());
    ASSERT_NE(l.face, nullptr) << std::hex << l.result.code();
    for (auto [size, expected] : {std::pair{20, 10}, {1, 1}}) {
        l.size(size);
        CGlyph* g = l.glyph(0x41);
        ASSERT_NE(g, nullptr) << size;
        CGlyph other(l.face, TGlyphMetrics{}, nullptr);
        other.glyphKey.code = 0x35;
        EXPECT_EQ(g->kerning(&other), expected * 65536) << size;
        other.glyphKey.code = 0x3A;
        EXPECT_EQ(g->kerning(&other), 0);
        other.glyphKey.code = 0x56;
        EXPECT_EQ(g->kerning(&other), 0);
        EXPECT_TRUE(g->glyphFlags & CGlyph::kOwnKerning);
        delete g;
    }
}

TEST(Sff4Glyphs, FullWidthCellsAlignPunctuation) {
    std::string record;
    Put16(record, 1);
    record += Contour({{40, 40, 0}, {50, 40, 0}, {50, 50, 0}, {40, 40, 0}});
    Sff4 f;
    f.ranges = {{0x3008, 0x301D, {0x3008, 0x3009, 0x301C}}, {0xFF61, 0xFF72, {0xFF61, 0xFF71}}};
    for (int c : {0x3008, 0x3009, 0x301C, 0xFF61, 0xFF71}) f.records[c] = record;
    Loaded l(f.write());
    ASSERT_NE(l.face, nullptr) << std::hex << l.result.code();
    l.size(40, 1, kRequestCjk);
    CGlyph* right = l.glyph(0x3008);
    CGlyph* left = l.glyph(0x3009);
    CGlyph* centre = l.glyph(0x301C);
    ASSERT_TRUE(right && left && centre);
    const int advance = right->metrics.advance >> 16;
    EXPECT_EQ(advance, 40);
    EXPECT_EQ(right->metrics.left, advance - right->metrics.width);
    EXPECT_EQ(left->metrics.left, l.face->cellMargin);
    EXPECT_EQ(centre->metrics.left, (advance - l.face->cellMargin - centre->metrics.width) / 2 + l.face->cellMargin);
    CGlyph* half = l.glyph(0xFF71);
    CGlyph* own = l.glyph(0xFF61);
    ASSERT_TRUE(half && own);
    EXPECT_EQ(half->metrics.advance >> 16, 20);
    const int m2 = l.face->cellMargin / 2;
    EXPECT_EQ(half->metrics.left, (20 - m2 - half->metrics.width) / 2 + m2);
    EXPECT_NE(own->metrics.left, half->metrics.left);
    for (CGlyph* g : {right, left, centre, half, own}) delete g;
}

// A text set in a face given as bytes through the engine's facade, the description's transform
// stretched by a: the result of making the font, and of measuring the text and of drawing it into
// a bitmap context, each with the width it reached (its layout synthesises the blanks the face
// lacks from the face's space advance).
struct Set {
    int made = -1, measured = -1, drawn = -1;
    double measuredWidth = -1, drawnWidth = -1;
};
Set SetText(const std::string& bytes, int size, bool fixedPitch, double a, const char16_t* text, double dScale = 1) {
    Set out;
    int result = -1;
    TextAPI::Engine* engine = TextAPI::createEngine(result, 0, 0);
    if (!engine) return out;
    engine->setDefaultFontFlag(0);
    TextAPI::FontStream stream = ztest::MemoryFontStream(bytes);
    TextAPI::FontFileHandle handle = nullptr;
    if (engine->loadFont(handle, &stream, u"Cells", nullptr) == 0) {
        TextAPI::FontDescription d{};
        std::memcpy(d.family, u"Cells", 5 * sizeof(char16_t));
        d.size = size;
        d.a = a;
        d.d = dScale;
        d.fixedPitch = fixedPitch;
        TextAPI::Font* font = engine->createFont(result, d);
        out.made = result;
        TextAPI::GraphicsContext* context = engine->createGraphicsContext(result, 0, nullptr);
        if (font && context) {
            TextAPI::TextMetrics m{};
            out.measured = engine->drawText(nullptr, font, text, -1, 0, 0, 0, nullptr, &m);
            out.measuredWidth = m.value;
            m = TextAPI::TextMetrics{};
            out.drawn = engine->drawText(context, font, text, -1, 0, 20, 0, nullptr, &m);
            out.drawnWidth = m.value;
        }
        delete context;
        delete font;
        engine->unloadFont(handle);
    }
    delete engine;
    return out;
}

// Fixed pitch, from the face (its style bit 0x200, which a non-zero fixed advance sets too) or
// from the request (flag 0x10000): the cell is the face header's fixed advance, an advance of 0
// meaning the em. Every glyph and every blank takes the cell as the glyphs round it to pixels,
// up to 32,767 pixels (under the description's transform too). Past that 16.16 cannot hold it:
// a size whose pixel sizes pass it is refused when the font is made (result 38, no font), and a
// face whose cell alone passes it refuses its glyphs and blanks at that size (the same result),
// its space metric and space advance kept exact.
TEST(Sff4Glyphs, FixedPitchCellIsTheFixedAdvanceOrTheEm) {
    std::string record;
    Put16(record, 1);
    record += Contour({{10, 30, 0}, {40, 30, 0}, {40, 90, 0}, {10, 30, 0}});
    // A blank glyph where ink would lie past the largest glyph image: in a tiny em, whose design
    // units are ems, or stretched.
    std::string blank;
    Put16(blank, 0);
    enum Outcome { kHeld, kFaceRefuses, kFontRefused };
    struct Case {
        int em, fixed;
        std::uint32_t style;
        bool requested;
        int size, cell;
        double a = 1;
        Outcome outcome = kHeld;
    };
    const Case cases[] = {
        {2048, 0, 0, true, 20, 20},     {2048, 0, 0, true, 40, 40},       {100, 50, 0, true, 20, 10},
        {100, 25, 0, true, 40, 10},     {2048, 0, 0x200, false, 20, 20},  {2048, 0, 0x200, true, 20, 20},
        {105, 0, 0x200, false, 20, 20}, {105, 50, 0, false, 20, 10},      {105, 50, 0, true, 20, 10},
        {105, 50, 0x200, false, 20, 10}, {105, 50, 0x200, true, 13, 6},
        // Cells up to 32,767 pixels, from a tiny em or under a transform, are exact.
        {1, 151, 0, false, 217, 32767}, {2048, 0, 0x200, false, 400, 32000, 80},
        // A cell of 100,000 and of 32,768 pixels: the face refuses the size.
        {1, 200, 0, false, 500, 100000, 1, kFaceRefuses}, {1, 128, 0, false, 256, 32768, 1, kFaceRefuses},
        // 400 pixels stretched 100 times, and 511 stretched 80 times (the em's cell 40,880
        // pixels): no font.
        {2048, 0, 0x200, false, 400, 40000, 100, kFontRefused}, {2048, 0, 0, true, 400, 40000, 100, kFontRefused},
        {1000, 0, 0x200, false, 511, 40880, 80, kFontRefused},
    };
    for (const Case& c : cases) {
        const std::string label = "em " + std::to_string(c.em) + " fixed " + std::to_string(c.fixed) + " style " +
                                  std::to_string(c.style) + " requested " + std::to_string(c.requested) + " size " +
                                  std::to_string(c.size) + " a " + std::to_string(c.a);
        Sff4 f = OneGlyph(c.em < 100 || c.a != 1 ? blank : record);
        f.style |= c.style;
        f.faceHeader[0] = static_cast<char>(c.em >> 8);
        f.faceHeader[1] = static_cast<char>(c.em);
        f.faceHeader[12] = static_cast<char>(c.fixed);
        const std::string bytes = f.write();
        Loaded l(bytes);
        ASSERT_NE(l.face, nullptr) << std::hex << l.result.code();
        const TTransform stretch(TFixed::fromDouble(c.a), TFixed(), TFixed(), OrvBase::kFixedOne, TFixed(), TFixed());
        l.size(c.size, 1, c.requested ? std::uint32_t{kRequestFixedPitch} : 0u, &stretch);
        std::uint32_t handled = 0;
        TError r;
        CGlyph* g = l.face->createGlyph(r, l.engine, 0x41, 0, 0, handled);
        const Set text = SetText(bytes, c.size, c.requested, c.a, u"AA A");
        const Set spaces = SetText(bytes, c.size, c.requested, c.a, u"   ");
        if (c.outcome == kHeld) {
            ASSERT_NE(g, nullptr) << label << " " << std::hex << r.code();
            EXPECT_EQ(g->metrics.advance, c.cell * 65536) << label;
            EXPECT_TRUE(handled & kRequestFixedPitch) << label;
            EXPECT_EQ(l.face->metrics.v[TFontMetrics::kSpaceAdvance], c.cell) << label;
            std::int64_t em = 0, space = 0;
            l.face->getSpaceAdvances(em, space);
            EXPECT_EQ(space, c.cell * 65536ll) << label;
            // Three glyphs and a synthesised space: four cells, measured and drawn alike; three
            // spaces, three cells.
            for (const Set& s : {text, spaces}) {
                EXPECT_EQ(s.made, 0) << label;
                EXPECT_EQ(s.measured, 0) << label;
                EXPECT_EQ(s.drawn, 0) << label;
            }
            EXPECT_EQ(text.measuredWidth, 4.0 * c.cell) << label;
            EXPECT_EQ(text.drawnWidth, 4.0 * c.cell) << label;
            EXPECT_EQ(spaces.measuredWidth, 3.0 * c.cell) << label;
            EXPECT_EQ(spaces.drawnWidth, 3.0 * c.cell) << label;
        } else {
            EXPECT_EQ(g, nullptr) << label;
            EXPECT_EQ(r.code(), OrvBase::kErrTransformElement) << label;
            if (c.outcome == kFaceRefuses) {
                // The cell exact where its type holds it.
                EXPECT_EQ(l.face->metrics.v[TFontMetrics::kSpaceAdvance], c.cell) << label;
                std::int64_t em = 0, space = 0;
                l.face->getSpaceAdvances(em, space);
                EXPECT_EQ(space, c.cell * 65536ll) << label;
            } else {
                EXPECT_EQ(l.face->sizeError, OrvBase::kErrTransformElement) << label;
            }
            for (const Set& s : {text, spaces}) {
                if (c.outcome == kFontRefused) {
                    EXPECT_EQ(s.made, OrvBase::kErrTransformElement) << label;
                    EXPECT_EQ(s.measured, -1) << label;  // no font to set the text in
                } else {
                    EXPECT_EQ(s.made, 0) << label;
                    EXPECT_EQ(s.measured, OrvBase::kErrTransformElement) << label;
                    EXPECT_EQ(s.drawn, OrvBase::kErrTransformElement) << label;
                }
            }
        }
        delete g;
    }
}

// The metrics of a size are whole pixels in 32 bits: a face whose ascent (with the space above
// it) reaches past them at a size is refused at that size, its glyphs and blanks with result 38,
// as a font that is made; below that they are exact. An em of one design unit, 98,302 units of
// ascent and space above, 511 pixels stretched 50 and 40 times upright.
TEST(Sff4Glyphs, MetricsPast32BitsRefuseTheSize) {
    std::string blank;
    Put16(blank, 0);
    Sff4 f = OneGlyph(blank);
    f.faceHeader[0] = 0;
    f.faceHeader[1] = 1;
    for (int at : {4, 8}) f.faceHeader[at] = 0x7F, f.faceHeader[at + 1] = static_cast<char>(0xFF);
    f.faceHeader[13] = f.faceHeader[14] = static_cast<char>(0xFF);
    const std::string bytes = f.write();
    for (int tall : {50, 40}) {
        Loaded l(bytes);
        ASSERT_NE(l.face, nullptr);
        const TTransform t(OrvBase::kFixedOne, TFixed(), TFixed(), TFixed::fromInt(tall), TFixed(), TFixed());
        l.size(511, 1, 0, &t);
        const std::int64_t ascent = 98302ll * 511 * tall;
        const Set text = SetText(bytes, 511, false, 1, u"AA A", tall);
        EXPECT_EQ(text.made, 0);
        if (ascent > INT32_MAX) {
            EXPECT_EQ(l.face->sizeError, OrvBase::kErrTransformElement) << tall;
            EXPECT_EQ(text.measured, OrvBase::kErrTransformElement) << tall;
            EXPECT_EQ(text.drawn, OrvBase::kErrTransformElement) << tall;
        } else {
            EXPECT_EQ(l.face->sizeError, 0) << tall;
            EXPECT_EQ(l.face->metrics.v[TFontMetrics::kAscent], ascent) << tall;
            EXPECT_EQ(text.measured, 0) << tall;
            EXPECT_EQ(text.drawn, 0) << tall;
        }
    }
}

// A glyph's own advance past what 16.16 holds refuses that glyph with result 38; as the face's
// widest glyph it leaves the largest advance metric at the em. At 511 pixels stretched 40 times
// (an em of 20,440 pixels), 127 units of an em of 80 reach 32,448 pixels, and a pen as wide as
// the size (a stroke width of one pixel per pixel) takes the advance past 32,767.
TEST(Sff4Glyphs, GlyphAdvancePast16Dot16IsRefused) {
    std::string record;
    Put16(record, 1);
    record += Contour({{0, 0, 0}, {127, 0, 0}, {127, 60, 0}, {0, 0, 0}});
    Sff4 f = OneGlyph(record);
    f.faceHeader[0] = 0;
    f.faceHeader[1] = 80;
    f.faceHeader[28] = f.faceHeader[29] = static_cast<char>(0xFF);
    f.faceHeader[30] = 0;
    f.faceHeader[31] = 0x41;
    const std::string bytes = f.write();
    Loaded l(bytes);
    ASSERT_NE(l.face, nullptr);
    const TTransform stretch(TFixed::fromInt(40), TFixed(), TFixed(), OrvBase::kFixedOne, TFixed(), TFixed());
    l.size(511, 1, 0, &stretch);
    EXPECT_EQ(l.face->sizeError, 0);
    EXPECT_EQ(l.face->metrics.v[TFontMetrics::kMaxAdvance], 20440);
    EXPECT_EQ(l.glyph(0x41), nullptr);
    EXPECT_EQ(l.last, OrvBase::kErrTransformElement);
    const Set text = SetText(bytes, 511, false, 40, u"A");
    EXPECT_EQ(text.made, 0);
    EXPECT_EQ(text.measured, OrvBase::kErrTransformElement);
}

// ---- through FreeType ------------------------------------------------------------------------

struct Oracle {
    explicit Oracle(const char* path) {
        FT_Init_FreeType(&library);
        if (FT_New_Face(library, path, 0, &face)) face = nullptr;
    }
    ~Oracle() {
        if (face) FT_Done_Face(face);
        FT_Done_FreeType(library);
    }
    FT_Library library = nullptr;
    FT_Face face = nullptr;
};

std::vector<int> Latin1() {
    std::vector<int> codes;
    for (int c = 0x21; c <= 0xFF; ++c)
        if (c < 0x7F || c > 0xA0) codes.push_back(c);
    return codes;
}

TEST(Sff4FreeType, UnhintedOutlineIsTheEncodedPointsTransformed) {
    // Composites (accented letters) are stored as components; their outlines must equal the
    // flattened glyph.
    Oracle o(kSans);
    ASSERT_NE(o.face, nullptr);
    // And a glyph wider than the grid (U+2030), one of over 31 contours (U+2592) and one with a
    // ring of control points only (U+0652).
    std::vector<int> codes = Latin1();
    codes.insert(codes.end(), {0x0652, 0x2030, 0x2592});
    const ztest::Sff4Encoded encoded = ztest::EncodeSff4(o.face, codes);
    // Every one: glyphs reaching past the grid (j, the descenders of _ and |) are components
    // moved onto it, the wide one scaled back from half its size.
    EXPECT_EQ(encoded.skipped, 0);
    EXPECT_EQ(encoded.glyphs.size(), codes.size());
    EXPECT_TRUE(encoded.components.count('j'));
    ASSERT_TRUE(encoded.components.count(0x2030));
    EXPECT_EQ(encoded.components.at(0x2030)[0].scale, 2);
    Loaded l(encoded.bytes);
    ASSERT_NE(l.face, nullptr) << std::hex << l.result.code();
    int composites = 0;
    for (int size : {8, 16, 33}) {
        l.size(size);
        for (const auto& [code, contours] : encoded.glyphs) {
            CSff4Typeface::TWorkRecord rec;
            rec.code = code;
            rec.scriptBit = kCjkScriptBit;
            TError r;
            l.face->loadGlyph(r, rec, false);
            ASSERT_EQ(r.code(), 0u) << code;
            // Components are their shapes moved by the element's offset: the flattened glyph
            // (implied points are taken between the stored coordinates, then moved).
            std::vector<std::pair<ztest::GridContour, ztest::Sff4Component>> flat;
            for (const auto& contour : contours) flat.push_back({contour, {0, 0, 0, 1}});
            const auto parts = encoded.components.find(code);
            if (parts != encoded.components.end()) {
                ++composites;
                for (const ztest::Sff4Component& part : parts->second)
                    for (const ztest::GridContour& contour : encoded.shapes[static_cast<std::size_t>(part.number)])
                        flat.push_back({contour, part});
            }
            std::vector<TOutlinePoint> expected;
            for (const auto& [contour, e] : flat) {
                for (std::size_t i = 0; i < contour.size(); ++i) {
                    if (i >= 2 && contour[i].off && contour[i - 1].off)
                        expected.push_back({(contour[i - 1].x + contour[i].x) / 2 * e.scale + e.dx,
                                            (contour[i - 1].y + contour[i].y) / 2 * e.scale + e.dy, 0});
                    expected.push_back({contour[i].x * e.scale + e.dx, contour[i].y * e.scale + e.dy, contour[i].off ? 1 : 0});
                }
            }
            ASSERT_EQ(rec.outline->pointCount(), static_cast<int>(expected.size())) << code;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                TPoint p{expected[i].x << 16, expected[i].y << 16};
                l.face->hint.transform.apply(p);
                const std::int32_t x = static_cast<std::int32_t>((std::int64_t{p.x} + 512) >> 10) +
                                       l.face->cellOffset * 64 + l.face->strokeOffset;
                const std::int32_t y = static_cast<std::int32_t>((std::int64_t{p.y} + 512) >> 10) + l.face->strokeOffset;
                const TOutlinePoint* got = rec.outline->point(static_cast<int>(i));
                ASSERT_EQ(got->x, x) << code << " " << i;
                ASSERT_EQ(got->y, y) << code << " " << i;
                ASSERT_EQ(got->tag, expected[i].tag);
            }
        }
    }
    EXPECT_GT(composites, 0);
}

// FreeType's smooth rendering of an outline (26.6, y down) over a pixel box: coverage by pixel.
struct Coverage {
    TRect box;
    std::vector<unsigned char> v;
    int at(int x, int y) const {
        if (x < box.left || y < box.top || x >= box.right || y >= box.bottom) return 0;
        return v[static_cast<std::size_t>((y - box.top) * box.width() + (x - box.left))];
    }
};

Coverage RenderWithFreeType(FT_Library library, const COutline& outline, TRect box) {
    Coverage c{box, std::vector<unsigned char>(static_cast<std::size_t>(box.width() * box.height()))};
    std::vector<FT_Vector> points;
    std::vector<char> tags;
    std::vector<short> ends;
    for (int i = 0; i < outline.contourCount(); ++i) {
        const TOutlinePoint *first, *end;
        outline.contour(i, first, end);
        if (first == end) continue;
        for (const TOutlinePoint* p = first; p < end; ++p) {
            points.push_back({p->x - box.left * 64, box.bottom * 64 - p->y});
            tags.push_back(p->tag == 0 ? FT_CURVE_TAG_ON : p->tag == 1 ? FT_CURVE_TAG_CONIC : FT_CURVE_TAG_CUBIC);
        }
        ends.push_back(static_cast<short>(points.size() - 1));
    }
    FT_Outline o{};
    o.n_points = static_cast<short>(points.size());
    o.n_contours = static_cast<short>(ends.size());
    o.points = points.data();
    o.tags = tags.data();
    o.contours = ends.data();
    FT_Bitmap bitmap{};
    bitmap.rows = static_cast<unsigned>(box.height());
    bitmap.width = static_cast<unsigned>(box.width());
    bitmap.pitch = box.width();
    bitmap.buffer = c.v.data();
    bitmap.num_grays = 256;
    bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
    if (!points.empty()) FT_Outline_Get_Bitmap(library, &o, &bitmap);
    return c;
}

// A glyph's final outline (grid-fitted and snapped, before the pen's offset) as glyph creation
// builds it.
COutline* FinalOutline(Loaded& l, int code) {
    CSff4Typeface::TWorkRecord rec;
    rec.code = code;
    rec.scriptBit = OrvBase::TChar(static_cast<std::uint32_t>(code)).scriptBit();
    rec.widthClass = l.face->widthClass(code, rec.scriptBit);
    TError r;
    if (l.face->loadGlyph(r, rec, true).code()) return nullptr;
    rec.outline->translate({-l.face->strokeOffset, -l.face->strokeOffset});
    COutline* out = rec.outline;
    rec.outline = nullptr;
    return out;
}

struct InkCheck {
    int missed = 0;       // pixels FreeType half covers that the glyph leaves blank
    int halfCovered = 0;  // pixels FreeType half covers
    int outside = 0;      // ink outside the stroke bounds
};

// The pixel box a glyph's image was made over: the stroke bounds of its outline (the glyph's
// left may have moved since, to align it in its cell).
TRect ImageBox(Loaded& l, const COutline& outline) {
    COutline shifted;
    TError r;
    shifted.copyFrom(r, outline);
    shifted.translate({l.face->strokeOffset, l.face->strokeOffset});
    TRect bounds;
    l.face->context->strokeBounds(shifted, bounds, nullptr);
    return bounds;
}

InkCheck CheckInk(FT_Library library, Loaded& l, int code) {
    InkCheck k;
    CGlyph* g = l.glyph(code);
    COutline* outline = FinalOutline(l, code);
    if (!g || !outline) {
        k.missed = -1;
        delete g;
        delete outline;
        return k;
    }
    const TIntensityMap* map = g->asBitmapGlyph()->image;
    const TRect bounds = ImageBox(l, *outline);
    TRect around = outline->boundingBox(nullptr, nullptr);
    around = {around.left - 2, around.top - 2, around.right + 2, around.bottom + 2};
    const Coverage c = RenderWithFreeType(library, *outline, around);
    auto inked = [&](int x, int y) {
        const int gx = x - bounds.left, gy = y - bounds.top;
        return map && gx >= 0 && gy >= 0 && gx < map->width && gy < map->height && map->pixel({gx, gy}) != 0;
    };
    for (int y = around.top; y < around.bottom; ++y)
        for (int x = around.left; x < around.right; ++x)
            if (c.at(x, y) >= 128) {
                ++k.halfCovered;
                if (!inked(x, y)) ++k.missed;
            }
    // The image is the stroke bounds' size: nothing is cut off or lies outside.
    if (map && (map->width != bounds.width() || map->height != bounds.height())) k.outside = -1;
    delete outline;
    delete g;
    return k;
}

TEST(Sff4FreeType, BitmapGlyphsInkWhatFreeTypeCovers) {
    Oracle o(kSans);
    ASSERT_NE(o.face, nullptr);
    const ztest::Sff4Encoded encoded = ztest::EncodeSff4(o.face, Latin1());
    Loaded l(encoded.bytes);
    ASSERT_NE(l.face, nullptr);
    for (int mode : {1, 2}) {
        for (int size = 8; size <= 48; size += size < 20 ? 1 : 7) {
            l.size(size, mode);
            int missed = 0, covered = 0, outside = 0;
            for (const auto& [code, contours] : encoded.glyphs) {
                const InkCheck k = CheckInk(o.library, l, code);
                ASSERT_GE(k.missed, 0) << code;
                missed += k.missed;
                covered += k.halfCovered;
                outside += k.outside;
                // Grey strokes and fills cover every such pixel; the pixel pen drops staircase
                // corners, which may be pixels FreeType half covers (measured: at most 17 a glyph, ½ at 41 px).
                if (mode == 2) {
                    EXPECT_EQ(k.missed, 0) << "size " << size << " code " << code;
                } else {
                    EXPECT_LE(k.missed * 10, k.halfCovered + 80) << "size " << size << " code " << code;
                }
            }
            EXPECT_EQ(outside, 0) << mode << " " << size;
            if (mode == 1) {
                // Measured: 1.5 % (48 px) to 5.0 % (12 px); open counters have edges of their own
                // for the pen to miss (filled over, 1.2 % to 4.3 %).
                EXPECT_LT(missed * 15, covered) << size;
            }
            if (size % 8 == 0 || size > 20) std::printf("mode %d, %d px: %d of %d half-covered pixels missed\n", mode, size, missed, covered);
        }
    }
}

// Outline glyphs (effect 0x1A) filled by FreeType's smooth rasteriser, against FreeType's own
// unhinted rendering of the TrueType glyph: the coverage that differs, as a share of the ink.
TEST(Sff4FreeType, OutlineGlyphsFillLikeTheFace) {
    Oracle o(kSans);
    ASSERT_NE(o.face, nullptr);
    const ztest::Sff4Encoded encoded = ztest::EncodeSff4(o.face, Latin1());
    Loaded l(encoded.bytes);
    ASSERT_NE(l.face, nullptr);
    // Measured (12, 16, 32, 48 px): 0.57, 0.49, 0.26, 0.17 on average; a grid unit is 1/105 em
    // (0.46 px at 48 px), and fitting and snapping move edges to whole pixels.
    for (auto [size, bound] : {std::pair{12, 0.65}, {16, 0.56}, {32, 0.32}, {48, 0.22}}) {
        l.size(size, 2, 0x1A00);
        FT_Set_Pixel_Sizes(o.face, 0, static_cast<FT_UInt>(size));
        double total = 0, worst = 0;
        int n = 0;
        for (const auto& [code, contours] : encoded.glyphs) {
            std::uint32_t handled = 0;
            TError r;
            CGlyph* g = l.face->createGlyph(r, l.engine, code, 0, 0, handled);
            ASSERT_NE(g, nullptr) << code;
            EXPECT_EQ(handled & 0x7F00, 0x1A00u);
            auto* glyph = dynamic_cast<COutlineGlyph*>(g);
            ASSERT_NE(glyph, nullptr);
            // The outline carries the pen's offset, which a fill does not want.
            glyph->outline->translate({-l.face->strokeOffset, -l.face->strokeOffset});
            FT_Load_Char(o.face, static_cast<FT_ULong>(code), FT_LOAD_NO_HINTING | FT_LOAD_RENDER);
            const FT_Bitmap& b = o.face->glyph->bitmap;
            TRect box = glyph->outline->boundingBox(nullptr, nullptr);
            box.unite({o.face->glyph->bitmap_left, -o.face->glyph->bitmap_top,
                       o.face->glyph->bitmap_left + static_cast<int>(b.width),
                       -o.face->glyph->bitmap_top + static_cast<int>(b.rows)});
            const Coverage ours = RenderWithFreeType(o.library, *glyph->outline, box);
            double diff = 0, ink = 0;
            for (int y = box.top; y < box.bottom; ++y)
                for (int x = box.left; x < box.right; ++x) {
                    const int bx = x - o.face->glyph->bitmap_left, by = y + o.face->glyph->bitmap_top;
                    const int theirs = bx >= 0 && by >= 0 && bx < static_cast<int>(b.width) && by < static_cast<int>(b.rows)
                                           ? b.buffer[by * b.pitch + bx] : 0;
                    diff += std::abs(ours.at(x, y) - theirs);
                    ink += theirs;
                }
            const double share = ink > 0 ? diff / ink : 0;
            total += share;
            worst = std::max(worst, share);
            ++n;
            delete g;
        }
        std::printf("outline glyphs, %d px: differing coverage %.3f of the ink on average, %.3f at worst\n", size,
                    total / n, worst);
        EXPECT_LT(total / n, bound) << size;
    }
}

// Glyphs with counters drawn by the engine (pen strokes and fills into an image) against
// FreeType's own rendering of the source glyph: the pixels FreeType leaves blank inside the
// glyph (its counters) stay mostly blank. The pen fills each contour on its own, so a counter
// stored as a contour of its own is inked over; the encoder's file with counters kept apart
// must fail the same bound.
struct CounterInk {
    int counter = 0;  // pixels FreeType leaves blank that no blank path joins to the outside
    int inked = 0;    // of those, pixels the glyph inks at least half
};

CounterInk CountersInked(FT_Face face, Loaded& l, int code, int size) {
    CounterInk k;
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
    if (FT_Load_Char(face, static_cast<FT_ULong>(code), FT_LOAD_NO_HINTING | FT_LOAD_RENDER)) return k;
    const FT_Bitmap& b = face->glyph->bitmap;
    const int w = static_cast<int>(b.width) + 2, h = static_cast<int>(b.rows) + 2;  // a blank border
    auto theirs = [&](int x, int y) {
        return x >= 1 && y >= 1 && x <= static_cast<int>(b.width) && y <= static_cast<int>(b.rows)
                   ? b.buffer[(y - 1) * b.pitch + (x - 1)] : 0;
    };
    std::vector<char> outside(static_cast<std::size_t>(w * h), 0);
    std::vector<std::pair<int, int>> todo{{0, 0}};
    outside[0] = 1;
    while (!todo.empty()) {
        const auto [x, y] = todo.back();
        todo.pop_back();
        for (auto [nx, ny] : {std::pair{x + 1, y}, {x - 1, y}, {x, y + 1}, {x, y - 1}}) {
            if (nx < 0 || ny < 0 || nx >= w || ny >= h || theirs(nx, ny) != 0) continue;
            char& seen = outside[static_cast<std::size_t>(ny * w + nx)];
            if (!seen) seen = 1, todo.push_back({nx, ny});
        }
    }
    CGlyph* g = l.glyph(code);
    if (!g) return k;
    const TIntensityMap* map = g->asBitmapGlyph()->image;
    // Our image over FreeType's (bordered) bitmap, at the offset where they differ least: grid
    // fitting may move an edge by a pixel.
    const int full = map ? (1 << map->bitsPerPixel()) - 1 : 1;
    auto ours = [&](int x, int y, int dx, int dy) {  // coverage 0..255
        const int gx = x - 1 + face->glyph->bitmap_left - g->metrics.left + dx;
        const int gy = y - 1 - face->glyph->bitmap_top - g->metrics.top + dy;
        const bool in = map && gx >= 0 && gy >= 0 && gx < map->width && gy < map->height;
        return in ? static_cast<int>(map->pixel({gx, gy})) * 255 / full : 0;
    };
    long best = -1;
    int bx = 0, by = 0;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            long diff = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) diff += std::abs(ours(x, y, dx, dy) - theirs(x, y));
            if (best < 0 || diff < best) best = diff, bx = dx, by = dy;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (theirs(x, y) == 0 && !outside[static_cast<std::size_t>(y * w + x)]) {
                ++k.counter;
                k.inked += ours(x, y, bx, by) >= 128;
            }
    delete g;
    return k;
}

TEST(Sff4FreeType, CountersStayOpenAgainstFreeType) {
    Oracle o(kSans);
    ASSERT_NE(o.face, nullptr);
    const std::vector<int> codes = {'A', 'a', 'B', 'b', '&', 'Q', 'e', 'g', 'o', '0', '8', '@', 0xC5, 0xE6};
    ztest::Sff4EncodeOptions apart;
    apart.joinCounters = false;
    const ztest::Sff4Encoded joined = ztest::EncodeSff4(o.face, codes), kept = ztest::EncodeSff4(o.face, codes, apart);
    ASSERT_EQ(joined.skipped, 0);
    Loaded good(joined.bytes), bad(kept.bytes);
    ASSERT_TRUE(good.face && bad.face);
    // Measured (mode 1 / mode 2): 0.20 / 0.25 of the counter pixels inked at 12 px, 0.12 / 0.14 at
    // 16, 0.03 / 0.07 at 24, 0.03 / 0.06 at 32 (the pen's half width eats into small counters);
    // counters kept apart: 0.91 and more.
    for (int mode : {1, 2}) {
        for (auto [size, bound] : {std::pair{12, 0.4}, {16, 0.3}, {24, 0.2}, {32, 0.15}}) {
            good.size(size, mode);
            bad.size(size, mode);
            CounterInk sumGood, sumBad;
            for (int code : codes) {
                const CounterInk k = CountersInked(o.face, good, code, size), f = CountersInked(o.face, bad, code, size);
                sumGood.counter += k.counter, sumGood.inked += k.inked;
                sumBad.counter += f.counter, sumBad.inked += f.inked;
            }
            ASSERT_GT(sumGood.counter, 20) << size;
            const double share = static_cast<double>(sumGood.inked) / sumGood.counter;
            const double filled = static_cast<double>(sumBad.inked) / sumBad.counter;
            std::printf("mode %d, %d px: %.2f of %d counter pixels inked (%.2f with counters apart)\n", mode, size,
                        share, sumGood.counter, filled);
            EXPECT_LT(share, bound) << "mode " << mode << ", " << size << " px";
            EXPECT_GT(filled, bound) << "mode " << mode << ", " << size << " px";
        }
    }
}

TEST(Sff4FreeType, DroidSansFallbackHangulAndHan) {
    Oracle o(kDroid);
    if (!o.face) GTEST_SKIP() << kDroid;
    std::vector<int> codes;
    // The syllables the face has (Debian's build has few), and a spread of Han.
    for (int c = 0xAC00; c <= 0xD7A3 && codes.size() < 40; ++c)
        if (FT_Get_Char_Index(o.face, static_cast<FT_ULong>(c))) codes.push_back(c);
    for (int c = 0x4E00; c < 0x9FA5; c += 701) codes.push_back(c);
    const ztest::Sff4Encoded encoded = ztest::EncodeSff4(o.face, codes);
    std::printf("DroidSansFallback: %zu encoded, %d skipped\n", encoded.glyphs.size(), encoded.skipped);
    ASSERT_GT(encoded.glyphs.size(), 10u);
    Loaded l(encoded.bytes);
    ASSERT_NE(l.face, nullptr) << std::hex << l.result.code();
    EXPECT_TRUE(l.face->spec.scripts & 0x800000);
    int hangul = 0, han = 0;
    ASSERT_FALSE(codes.empty());
    for (int size : {12, 16, 24, 32}) {
        l.size(size, 1, kRequestCjk);
        int missed = 0, covered = 0;
        for (const auto& [code, contours] : encoded.glyphs) {
            CGlyph* g = l.glyph(code);
            ASSERT_NE(g, nullptr) << std::hex << code;
            EXPECT_EQ(g->metrics.advance >> 16, size) << std::hex << code;  // full width
            if (code >= 0xAC00) {
                // Hangul syllables are drawn as strokes only (no contour flags): the pen passes
                // every on-curve point and stays inside the stroke bounds.
                ++hangul;
                COutline* outline = FinalOutline(l, code);
                ASSERT_NE(outline, nullptr);
                const TIntensityMap* map = g->asBitmapGlyph()->image;
                ASSERT_NE(map, nullptr);
                for (int i = 0; i < outline->pointCount(); ++i) {
                    const TOutlinePoint* p = outline->point(i);
                    if (p->tag) continue;
                    const TRect box = ImageBox(l, *outline);
                    const int x = ((p->x + l.face->strokeOffset + 32) >> 6) - box.left;
                    const int y = ((p->y + l.face->strokeOffset + 32) >> 6) - box.top;
                    ASSERT_TRUE(x >= 0 && y >= 0 && x < map->width && y < map->height) << std::hex << code;
                    // At the point or next to it: the pen drops staircase corners.
                    bool near = false;
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int nx = x + dx, ny = y + dy;
                            if (nx >= 0 && ny >= 0 && nx < map->width && ny < map->height && map->pixel({nx, ny}))
                                near = true;
                        }
                    EXPECT_TRUE(near) << std::hex << code << " " << std::dec << size << " " << i;
                }
                delete outline;
            } else {
                ++han;
            }
            delete g;
            const InkCheck k = CheckInk(o.library, l, code);
            EXPECT_EQ(k.outside, 0) << std::hex << code << " " << std::dec << size;
            if (code < 0xAC00) {
                missed += k.missed;
                covered += k.halfCovered;
            }
        }
        std::printf("Han, %d px: %d of %d half-covered pixels missed\n", size, missed, covered);
        EXPECT_LT(missed * 20, covered) << size;
    }
    EXPECT_GT(hangul, 0);
    EXPECT_GT(han, 0);
}

TEST(Sff4FreeType, CacheServesOnlyRotatedFaces) {
    Oracle o(kSans);
    ASSERT_NE(o.face, nullptr);
    // With x and n, whose outlines the size set-up measures unhinted.
    const ztest::Sff4Encoded encoded = ztest::EncodeSff4(o.face, {0x41, 0x42, 0x6E, 0x78});
    Loaded l(encoded.bytes);
    ASSERT_NE(l.face, nullptr);
    l.size(16);
    delete l.glyph(0x41);
    EXPECT_EQ(l.face->cache, nullptr);
    TTransform quarter(TFixed(), OrvBase::kFixedOne, -OrvBase::kFixedOne, TFixed(), TFixed(), TFixed());
    l.size(16, 1, 0, &quarter);
    // Measuring loads leave the cache alone: it holds only glyphs as they are drawn.
    EXPECT_EQ(l.face->cache, nullptr);
    CGlyph* first = l.glyph(0x41);
    ASSERT_NE(l.face->cache, nullptr);
    EXPECT_EQ(l.face->cache[0x41].code, 0x41);
    // A hit copies the cached record: the same image again.
    CGlyph* second = l.glyph(0x41);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->metrics.width, second->metrics.width);
    EXPECT_EQ(first->metrics.advance, second->metrics.advance);
    delete first;
    delete second;
    l.face->releaseSize();
    EXPECT_EQ(l.face->cache, nullptr);
}

TEST(Sff4FreeType, LoadsThroughTheEngine) {
    Oracle o(kSans);
    ASSERT_NE(o.face, nullptr);
    const ztest::Sff4Encoded encoded = ztest::EncodeSff4(o.face, Latin1());
    CRenderingEngine engine;
    TError r;
    engine.setUp(r);
    OrvBase::MData* data = OrvBase::CreateMemoryData(r, encoded.bytes.data(), static_cast<std::int32_t>(encoded.bytes.size()), true);
    CFontResource* resource = nullptr;
    const TRasterizerFactories& table = RasterizerFactoryTable();
    ASSERT_NE(table.sff4, nullptr);
    CRasterizer* rasterizer = table.sff4(r);
    ASSERT_NE(rasterizer, nullptr);
    resource = rasterizer->createFontResource(r, engine, data);
    ASSERT_NE(resource, nullptr) << std::hex << r.code();
    resource->data = data;
    delete resource;
    delete rasterizer;
}

}  // namespace

namespace {

// ---- hinting a glyph part by part --------------------------------------------------------------

// A composite's outline as the encoder stored it (its components in order, each a part), on the
// face's pixel grid before fitting: the parts' point ends beside it.
COutline* AssembledParts(const Loaded& l, const ztest::Sff4Encoded& encoded, int code, std::vector<std::int32_t>& ends) {
    auto* outline = new COutline;
    TError r;
    for (const ztest::Sff4Component& part : encoded.components.at(code)) {
        for (const ztest::GridContour& contour : encoded.shapes[static_cast<std::size_t>(part.number)]) {
            std::vector<TOutlinePoint> points;
            for (std::size_t i = 0; i < contour.size(); ++i) {
                if (i >= 2 && contour[i].off && contour[i - 1].off)
                    points.push_back({(contour[i - 1].x + contour[i].x) / 2 + part.dx, (contour[i - 1].y + contour[i].y) / 2 + part.dy, 0});
                points.push_back({contour[i].x + part.dx, contour[i].y + part.dy, contour[i].off ? 1 : 0});
            }
            for (TOutlinePoint& p : points) {
                TPoint q{p.x << 16, p.y << 16};
                l.face->hint.transform.apply(q);
                p.x = static_cast<std::int32_t>((std::int64_t{q.x} + 512) >> 10);
                p.y = static_cast<std::int32_t>((std::int64_t{q.y} + 512) >> 10);
            }
            outline->appendContour(r, points.data(), static_cast<int>(points.size()));
        }
        ends.push_back(outline->pointCount());
    }
    return outline;
}

// The glyph's final outline when its whole is fitted with its own flags and part p with parts[p]
// (code and flags), shifted right by shift first.
COutline* FittedByParts(const Loaded& l, const ztest::Sff4Encoded& encoded, int code,
                        const std::vector<CSff4Typeface::TPartHint>& parts, std::int32_t shift = 0) {
    std::vector<std::int32_t> ends;
    COutline* outline = AssembledParts(l, encoded, code, ends);
    outline->translate({shift, 0});
    TRect fitted{0, 0, 0, 0};
    outline->gridFit(l.face->hint, THintRequest(code, l.face->hintFlags(code, false), nullptr), &fitted);
    std::int32_t from = 0;
    for (std::size_t p = 0; p < ends.size(); ++p) {
        COutline part;
        TError r;
        TOutlinePoint* points = part.reservePoints(r, ends[p] - from);
        std::memcpy(points, outline->point(from), sizeof(TOutlinePoint) * static_cast<std::size_t>(ends[p] - from));
        const TRect own = part.boundingBox(nullptr, nullptr);
        TRect reference = fitted;
        reference.left = own.left * 64;
        reference.right = own.right * 64;
        if (parts[p].flags & EHintAboveRef) {
            reference.top = INT32_MAX;
            for (int i = 0; i < outline->pointCount(); ++i)
                if (i < from || i >= ends[p]) reference.top = std::min(reference.top, outline->point(i)->y);
        }
        part.gridFit(l.face->hint, THintRequest(parts[p].code, parts[p].flags, reference, nullptr), nullptr);
        std::memcpy(outline->point(from), part.point(0), sizeof(TOutlinePoint) * static_cast<std::size_t>(ends[p] - from));
        from = ends[p];
    }
    outline->snapToPixels(ends.data(), static_cast<int>(ends.size()));
    outline->translate({l.face->cellOffset * 64 + l.face->strokeOffset, l.face->strokeOffset});
    return outline;
}

bool SamePoints(const COutline& a, const COutline& b) {
    if (a.pointCount() != b.pointCount()) return false;
    for (int i = 0; i < a.pointCount(); ++i)
        if (a.point(i)->x != b.point(i)->x || a.point(i)->y != b.point(i)->y) return false;
    return true;
}

COutline* Hinted(Loaded& l, int code) {
    CSff4Typeface::TWorkRecord rec;
    rec.code = code;
    rec.scriptBit = OrvBase::TChar(static_cast<std::uint32_t>(code)).scriptBit();
    TError r;
    if (l.face->loadGlyph(r, rec, true).code()) return nullptr;
    COutline* out = rec.outline;
    rec.outline = nullptr;
    return out;
}

// The box (26.6) of the points [from, to).
TRect PointBox(const COutline& o, int from, int to) {
    TRect b{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (int i = from; i < to; ++i) {
        b.left = std::min(b.left, o.point(i)->x);
        b.top = std::min(b.top, o.point(i)->y);
        b.right = std::max(b.right, o.point(i)->x);
        b.bottom = std::max(b.bottom, o.point(i)->y);
    }
    return b;
}

struct PartsFace {
    explicit PartsFace(Oracle& o, const std::vector<int>& codes, ztest::Sff4EncodeOptions options = {}) {
        options.separateParts = true;
        encoded = ztest::EncodeSff4(o.face, codes, options);
        face = std::make_unique<Loaded>(encoded.bytes);
    }
    // The parts of a composite in file order, each fitted with the flags of the code it names
    // (less the mask's bits), the whole shifted right first.
    COutline* expected(int code, const std::vector<std::pair<int, std::uint32_t>>& partCodes, std::int32_t shift = 0) {
        std::vector<CSff4Typeface::TPartHint> parts;
        for (auto [c, mask] : partCodes) parts.push_back({c, face->face->hintFlags(c, false) & ~mask});
        return FittedByParts(*face, encoded, code, parts, shift);
    }
    ztest::Sff4Encoded encoded;
    std::unique_ptr<Loaded> face;
};

const std::vector<int> kPartSizes = {9, 12, 16, 24, 33};

// A composite built in as many parts as its decomposition has code points: part i is fitted
// with code point i's flags (from table 11 when the face classes it), not the glyph's.
TEST(Sff4Parts, DecomposedGlyphsFitEachPartAsItsCodePoint) {
    Oracle o(kSans);
    ASSERT_NE(o.face, nullptr);
    struct Case {
        int code;
        std::vector<std::pair<int, std::uint32_t>> parts;  // DejaVu's components in file order
        bool markAbove;                                    // the second part is a mark above the first
    };
    const std::vector<Case> cases = {
        {0xE9, {{0x65, 0}, {0x301, 0}}, true},    // e acute
        {0xF1, {{0x6E, 0}, {0x303, 0}}, true},    // n tilde
        {0xE7, {{0x63, 0}, {0x327, 0}}, false},   // c cedilla: the mark is below
        {0x439, {{0x438, 0}, {0x306, 0}}, true},  // short i (canonical in Cyrillic too)
        {0xC4, {{0x41, 0}, {0x308, 0}}, true},    // A dieresis
    };
    std::vector<int> codes;
    for (const Case& c : cases) codes.push_back(c.code);
    // The second face classes the acute in its table 11.
    ztest::Sff4EncodeOptions classed;
    classed.hintClasses = {{0x301, 0x302, 0x200}};
    PartsFace plain(o, codes), tabled(o, codes, classed);
    ASSERT_NE(plain.face->face, nullptr);
    ASSERT_NE(tabled.face->face, nullptr);
    EXPECT_EQ(tabled.face->face->hintFlags(0x301, false), 0x200u);
    int differing = 0;
    for (PartsFace* f : {&plain, &tabled}) {
        for (const Case& c : cases) {
            ASSERT_EQ(f->encoded.components.count(c.code), 1u) << std::hex << c.code;
            for (int size : kPartSizes) {
                f->face->size(size);
                std::unique_ptr<COutline> got(Hinted(*f->face, c.code));
                std::unique_ptr<COutline> want(f->expected(c.code, c.parts));
                ASSERT_TRUE(got && want);
                EXPECT_TRUE(SamePoints(*got, *want)) << std::hex << c.code << std::dec << " " << size;
                // The fit with the glyph's own flags for every part is another outline.
                std::unique_ptr<COutline> own(f->expected(c.code, {{c.code, 0}, {c.code, 0}}));
                differing += !SamePoints(*got, *own);
                if (c.markAbove && f == &plain) {
                    // A mark above its letter keeps a pixel's gap above it.
                    std::vector<std::int32_t> ends;
                    std::unique_ptr<COutline> raw(AssembledParts(*f->face, f->encoded, c.code, ends));
                    const TRect letter = PointBox(*got, 0, ends[0]), mark = PointBox(*got, ends[0], ends[1]);
                    EXPECT_LE(mark.bottom, letter.top - 64) << std::hex << c.code << std::dec << " " << size;
                }
            }
        }
    }
    EXPECT_GT(differing, 10);
}

// The letters whose marks stand beside or before the letter: the carons of d and t (fitted as an
// apostrophe), the tonos of the Greek capitals (at their left, neither centred nor kept above),
// and iota and upsilon with dialytika and tonos (one mark above, fitted as the dialytika).
TEST(Sff4Parts, SpecialLettersPlaceTheirMarks) {
    Oracle o(kSans);
    ASSERT_NE(o.face, nullptr);
    constexpr std::uint32_t kBeside = EHintAboveRef | EHintCentreOnRef;
    const std::vector<std::pair<int, std::vector<std::pair<int, std::uint32_t>>>> cases = {
        {0x10F, {{0x64, 0}, {0x2019, 0}}},          {0x165, {{0x74, 0}, {0x2019, 0}}},
        {0x386, {{0x301, kBeside}, {0x391, 0}}},    {0x388, {{0x301, kBeside}, {0x395, 0}}},
        {0x389, {{0x301, kBeside}, {0x397, 0}}},    {0x38A, {{0x301, kBeside}, {0x399, 0}}},
        {0x38C, {{0x301, kBeside}, {0x39F, 0}}},    {0x38E, {{0x301, kBeside}, {0x3A5, 0}}},
        {0x38F, {{0x301, kBeside}, {0x3A9, 0}}},    {0x3D3, {{0x301, kBeside}, {0x3D2, 0}}},
        {0x390, {{0x308, 0}, {0x3B9, 0}}},          {0x3B0, {{0x3C5, 0}, {0x308, 0}}},
    };
    std::vector<int> codes;
    for (const auto& c : cases) codes.push_back(c.first);
    PartsFace f(o, codes);
    ASSERT_NE(f.face->face, nullptr);
    Loaded& l = *f.face;
    int shifted = 0;
    for (const auto& [code, parts] : cases) {
        ASSERT_EQ(f.encoded.components.count(code), 1u) << std::hex << code;
        const bool capital = code >= 0x386 && code <= 0x3D3 && code != 0x390 && code != 0x3B0;
        for (int size : {9, 12, 16, 24, 33, 48, 64, 80}) {
            l.size(size);
            // A capital's tonos reaching half a pixel or more left of the pen moves the glyph
            // right by whole pixels.
            std::vector<std::int32_t> ends;
            std::unique_ptr<COutline> raw(AssembledParts(l, f.encoded, code, ends));
            const std::int32_t tonosLeft = PointBox(*raw, 0, ends[0]).left;
            const std::int32_t shift = capital && tonosLeft <= -32 ? (-tonosLeft + 32) & ~63 : 0;
            shifted += shift != 0;
            std::unique_ptr<COutline> got(Hinted(l, code));
            std::unique_ptr<COutline> want(f.expected(code, parts, shift));
            ASSERT_TRUE(got && want);
            EXPECT_TRUE(SamePoints(*got, *want)) << std::hex << code << std::dec << " " << size;
            const std::int32_t pen = l.face->cellOffset * 64 + l.face->strokeOffset;
            if (capital) {
                EXPECT_GE(PointBox(*got, 0, got->pointCount()).left, pen) << std::hex << code << std::dec << " " << size;
            }
            if (code == 0x10F || code == 0x165) {
                // The caron stays beside the stem, within a pixel of where the glyph's own flags
                // leave it, where the generic caron's flags would lift it clear of the letter.
                const TRect stem = PointBox(*got, 0, ends[0]), caron = PointBox(*got, ends[0], ends[1]);
                std::unique_ptr<COutline> own(f.expected(code, {{code, 0}, {code, 0}}));
                EXPECT_LE(std::abs(caron.top - PointBox(*own, ends[0], ends[1]).top), 64) << std::hex << code << std::dec << " " << size;
                std::unique_ptr<COutline> generic(f.expected(code, {parts[0], {0x30C, 0}}));
                EXPECT_LT(PointBox(*generic, ends[0], ends[1]).bottom, stem.top) << std::hex << code << std::dec << " " << size;
            }
        }
    }
    EXPECT_GT(shifted, 0);
}

}  // namespace

namespace {

// ---- size set-up -------------------------------------------------------------------------------

int UnderlineOffset(const Loaded& l) { return l.face->metrics.v[TFontMetrics::kUnderlineOffset]; }

int InkBottom(Loaded& l, int code) {
    std::unique_ptr<CGlyph> g(l.glyph(code));
    return g ? g->metrics.top + g->metrics.height : INT32_MIN;
}

// Hangul faces take the underline below the first syllable from U+AC00 in steps of 1176 that they
// have; CJK faces below their ideographs, which the fitter puts on the em box, and no lower than
// needed; other faces keep (size + 10) / 12.
TEST(Sff4Metrics, UnderlineBelowHangulAndIdeographs) {
    Oracle droid(kDroid);
    if (!droid.face) GTEST_SKIP() << kDroid;
    ASSERT_NE(FT_Get_Char_Index(droid.face, 0xAC00), 0u);
    // U+AC00 missing: its glyph stands at U+B098 (the next step), with syllables off the steps.
    std::vector<int> hangulCodes = {0xB098};
    for (int c = 0xAC01; c <= 0xD7A3 && hangulCodes.size() < 12; ++c)
        if ((c - 0xAC00) % 1176 && FT_Get_Char_Index(droid.face, static_cast<FT_ULong>(c))) hangulCodes.push_back(c);
    ztest::Sff4EncodeOptions borrow;
    borrow.borrowed = {{0xB098, 0xAC00}};
    Loaded hangul(ztest::EncodeSff4(droid.face, hangulCodes, borrow).bytes);
    // Without a syllable on the steps the underline stays where it was.
    hangulCodes.erase(hangulCodes.begin());
    Loaded offSteps(ztest::EncodeSff4(droid.face, hangulCodes).bytes);
    std::vector<int> hanCodes;
    for (int c = 0x4E00; c < 0x9FA5; c += 211) hanCodes.push_back(c);
    const ztest::Sff4Encoded han = ztest::EncodeSff4(droid.face, hanCodes);
    Loaded cjk(han.bytes);
    Oracle sans(kSans);
    Loaded latin(ztest::EncodeSff4(sans.face, Latin1()).bytes);
    for (Loaded* l : {&hangul, &offSteps, &cjk, &latin}) ASSERT_NE(l->face, nullptr);
    EXPECT_TRUE(hangul.face->spec.scripts & 0x800000);
    EXPECT_EQ(cjk.face->spec.scripts & 0x800000, 0u);
    EXPECT_TRUE(cjk.face->spec.scripts & kCjkScriptBit);
    int raised = 0, touching = 0;
    for (int size = 8; size <= 40; size += 2) {
        const int standard = (size + 10) / 12;
        hangul.size(size, 1, kRequestCjk);
        EXPECT_EQ(UnderlineOffset(hangul), std::max(standard, InkBottom(hangul, 0xB098))) << size;
        offSteps.size(size, 1, kRequestCjk);
        EXPECT_EQ(UnderlineOffset(offSteps), standard) << size;
        latin.size(size);
        EXPECT_EQ(UnderlineOffset(latin), standard) << size;
        EXPECT_EQ(latin.face->metrics.v[TFontMetrics::kUnderlineThickness], std::max(1, standard - 1));
        cjk.size(size, 1, kRequestCjk);
        const int u = UnderlineOffset(cjk);
        int lowest = INT32_MIN;
        for (const auto& [code, contours] : han.glyphs) lowest = std::max(lowest, InkBottom(cjk, code));
        EXPECT_GE(u, lowest) << size;
        EXPECT_GE(u, standard) << size;
        raised += u > standard;
        // Moved only as far as the ideographs' ink reaches.
        if (u > standard) {
            EXPECT_EQ(u, lowest) << size;
        }
        touching += lowest > standard;
    }
    EXPECT_GT(raised, 0);
    EXPECT_GT(touching, 0);
}

// The reference width, when the file gives 0, is the largest x of U+006E in design units; a
// file's own value is kept; without U+006E it stays 0.
TEST(Sff4Metrics, ReferenceWidthMeasuredWhenTheFileGivesNone) {
    Oracle o(kSans);
    ASSERT_NE(o.face, nullptr);
    const ztest::Sff4Encoded encoded = ztest::EncodeSff4(o.face, Latin1());
    int right = 0;
    for (const ztest::GridContour& contour : encoded.glyphs.at(0x6E))
        for (const ztest::GridPoint& p : contour) right = std::max(right, p.x);
    Loaded measured(encoded.bytes);
    Loaded without(ztest::EncodeSff4(o.face, {0x6D, 0x6F}).bytes);
    Sff4 given = OneGlyph(std::string(2, '\0'));
    Loaded kept(given.write());
    for (Loaded* l : {&measured, &without, &kept}) ASSERT_NE(l->face, nullptr);
    for (int size : {10, 16, 33, 64}) {
        measured.size(size);
        // Points are snapped to whole pixels: the width is right within a pixel's worth of units.
        EXPECT_NEAR(measured.face->referenceWidth, right, 105.0 / size / 2 + 1) << size;
        without.size(size);
        EXPECT_EQ(without.face->referenceWidth, 0) << size;
        kept.size(size);
        EXPECT_EQ(kept.face->referenceWidth, 900) << size;
    }
}

}  // namespace

namespace {

// ---- the faces' data reader --------------------------------------------------------------------

// Data handed out in blocks of 4096 bytes, counting the blocks handed out and given back.
class TCountingData : public OrvBase::CData {
public:
    explicit TCountingData(std::string b) : bytes(std::move(b)) {}
    std::int32_t size() override { return static_cast<std::int32_t>(bytes.size()); }
    const TMemoryBlock* blockAt(TError& result, std::int32_t offset) override {
        if (offset < 0 || offset >= size()) return result.set(OrvBase::kErrRange), nullptr;
        result.set(0);
        auto* block = new TMemoryBlock;
        block->start = offset & ~4095;
        block->size = std::min(4096, size() - block->start);
        block->data = reinterpret_cast<const std::uint8_t*>(bytes.data()) + block->start;
        ++handed;
        return block;
    }
    void releaseBlock(const TMemoryBlock* block) override {
        ++released;
        delete block;
    }
    std::string bytes;
    int handed = 0, released = 0;
};

// A face's data reader stays where it was read to and gives its block back: the next read fetches
// the block again.
TEST(Sff4Faces, DataReaderKeepsItsPlaceAndGivesItsBlockBack) {
    Oracle o(kSans);
    ASSERT_NE(o.face, nullptr);
    CSff4Rasterizer sff4;
    CCompactBitmapRasterizer cbtf;
    const std::pair<CRasterizer*, std::string> formats[] = {
        {&sff4, ztest::EncodeSff4(o.face, Latin1()).bytes},
        {&cbtf, ztest::WriteCbtf(ztest::CbtfFromFreeType(kSans, {12, 16}, 8, false, false, 0x24F))},
    };
    for (const auto& [rasterizer, bytes] : formats) {
        ASSERT_GT(bytes.size(), 9000u);
        CRenderingEngine engine;
        TError r;
        engine.setUp(r);
        auto* data = new TCountingData(bytes);
        std::unique_ptr<CFontResource> resource(rasterizer->createFontResource(r, engine, data));
        ASSERT_NE(resource, nullptr) << std::hex << r.code();
        resource->data = data;
        OrvBase::TDataReader* reader = resource->typeface(0)->dataReader();
        ASSERT_NE(reader, nullptr);
        reader->seek(r, 5000);
        reader->readU8(r);
        ASSERT_EQ(r.code(), 0u);
        ASSERT_NE(reader->pointerAt(1), nullptr);
        const int handed = data->handed, released = data->released;
        EXPECT_EQ(resource->typeface(0)->dataReader(), reader);
        EXPECT_EQ(reader->position(), 5001);
        EXPECT_EQ(data->released, released + 1);
        EXPECT_EQ(data->handed, handed);
        EXPECT_EQ(reader->pointerAt(1), nullptr);
        EXPECT_EQ(reader->readU8(r), static_cast<std::uint8_t>(bytes[5001]));
        EXPECT_EQ(data->handed, handed + 1);
    }
}

}  // namespace
