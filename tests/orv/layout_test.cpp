// Text layout: clusters, limits, directions, the pen, positioning (tabs, spacing, kerning, edges)
// and decorations, over a table face whose glyphs are boxes of known size and a recording
// context; DejaVu Sans advances against FreeType's own advances and kerning, also with the
// coverage word of its 'kern' subtable edited.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "desc_rasterizer.h"
#include "render/or_bitmap_context.h"
#include "render/or_engine.h"
#include "render/or_freetype.h"
#include "render/or_layout.h"
#include "ft_rasterizer.h"
#include "render_freetype.h"

using namespace OrvRender;
using OrvBase::TError;
using OrvBase::TPoint;
using OrvBase::TRect;

namespace {

// Glyph shapes of the table face: a box `width` x 10 on the baseline, advancing width + 1,
// unless the test gives a shape of its own.
struct Shape {
    std::int32_t left, top, width, height, advance;
};
Shape DefaultShape(std::int32_t code) {
    std::int32_t w = code % 5 + 2;
    return {0, -10, w, 10, (w + 1) * 65536};
}

class KerningGlyph : public CBitmapGlyph {
public:
    using CBitmapGlyph::CBitmapGlyph;
    std::int32_t kerning(const CGlyph* previous) const override {
        auto it = pairs ? pairs->find({static_cast<std::int32_t>(previous->glyphKey.code),
                                       static_cast<std::int32_t>(glyphKey.code)})
                        : std::map<std::pair<int, int>, int>::const_iterator();
        return pairs && it != pairs->end() ? it->second : 0;
    }
    const std::map<std::pair<int, int>, int>* pairs = nullptr;
};

struct TableConfig {
    std::vector<std::pair<int, int>> phases;  // of every glyph made
    std::map<int, Shape> shapes;
    std::map<std::pair<int, int>, int> kerning;  // 16.16
};
TableConfig gTable;

class TableFace : public ztest::DescTypeface {
public:
    using DescTypeface::DescTypeface;
    CGlyph* createGlyph(TError& result, CRenderingEngine&, std::int32_t code, int hPhase, int vPhase,
                        std::uint32_t&) override {
        result.set(0);
        gTable.phases.emplace_back(hPhase, vPhase);
        if (!hasGlyph(code)) return result.set(OrvBase::kErrNotFound), nullptr;
        auto s = gTable.shapes.count(code) ? gTable.shapes[code] : DefaultShape(code);
        TIntensityMap* map = TIntensityMap::create(result, 7, s.width > 0 ? s.width : 1, s.height, 0, nullptr);
        if (!map) return nullptr;
        map->fill(result, 255);
        TGlyphMetrics m{s.left, s.top, s.advance, s.width, s.height};
        auto* g = new KerningGlyph(this, map, m, nullptr);
        g->pairs = &gTable.kerning;
        g->glyphFlags |= CGlyph::kOwnKerning;
        return g;
    }
};

class TableRasterizer : public CRasterizer {
public:
    CFontResource* createFontResource(TError& result, CRenderingEngine& engine, OrvBase::MData* data) override {
        const OrvBase::MData::TMemoryBlock* block = data->blockAt(result, 0);
        if (result.code() || !block) return nullptr;
        std::string text(reinterpret_cast<const char*>(block->data), static_cast<std::size_t>(block->size));
        data->releaseBlock(block);
        std::vector<ztest::DescFace> faces;
        if (text.rfind("TABLE\n", 0) != 0 || !ztest::ParseDescription("DESC\n" + text.substr(6), faces))
            return result.set(OrvBase::kErrNotThisFormat), nullptr;
        auto* res = new CFontResource;
        for (const auto& f : faces) res->addTypeface(result, new TableFace(engine, f));
        return res;
    }
};

// Records what the layout draws; fails the n-th glyph drawing when asked.
class Recorder : public CBitmapGraphicsContext {
public:
    struct Draw {
        int x, y, width;
        bool operator==(const Draw&) const = default;
    };
    struct Line {
        int style;
        TPoint from, to;
        std::int32_t penHeight;
        bool operator==(const Line&) const = default;
    };
    using CBitmapGraphicsContext::CBitmapGraphicsContext;
    TError drawBitmap(TError& result, const TIntensityMap& map, TPoint position) override {
        if (failAt >= 0 && static_cast<int>(draws.size()) == failAt) return result.set(OrvBase::kErrNoMemory), result;
        draws.push_back({position.x, position.y, map.width});
        return CBitmapGraphicsContext::drawBitmap(result, map, position);
    }
    TError fillRect(TError& result, const TRect& rect, bool useTextColor) override {
        rects.push_back(rect);
        return CBitmapGraphicsContext::fillRect(result, rect, useTextColor);
    }
    TError drawLine(TError& result, int style, TPoint from, TPoint to) override {
        lines.push_back({style, from, to, penHeight});
        return result.set(0), result;
    }
    TError beginDraw(TError& result) override { return ++begun, result.set(0), result; }
    TError endDraw(TError& result) override { return ++ended, result.set(0), result; }
    std::vector<int> xs() const {
        std::vector<int> v;
        for (const Draw& d : draws) v.push_back(d.x);
        return v;
    }
    std::vector<int> widths() const {
        std::vector<int> v;
        for (const Draw& d : draws) v.push_back(d.width);
        return v;
    }
    std::vector<Draw> draws;
    std::vector<TRect> rects;
    std::vector<Line> lines;
    int begun = 0, ended = 0, failAt = -1;
};

std::vector<std::uint16_t> U(const std::u16string& s) { return {s.begin(), s.end()}; }

// An engine with the table face "Table" (and whatever faces the description adds), a 256 x 64
// 32-bit target and a recorder over it.
struct Fixture {
    explicit Fixture(const std::string& description = "face Table\nranges 20-7e 2d-2d\n") {
        gTable = {};
        TError r;
        engine.collection->addRasterizer(r, new TableRasterizer);
        EXPECT_EQ(ztest::LoadDescription(engine, "TABLE\n" + description).code(), 0);
        target = TIntensityMap::create(r, 63, 256, 64, 0, nullptr);
        std::memset(target->data, 0, static_cast<std::size_t>(target->dataLength()));
        recorder = new Recorder(engine, target);
        TFontSpec spec;
        spec.setFamilyLatin1("Table");
        spec.style = 64;
        spec.request.size = 16;
        font.init(&engine, spec);
    }
    ~Fixture() {
        delete recorder;
        delete target;
    }
    std::int32_t lay(const std::u16string& s, const TLayoutRequest* request, TLayoutResult* out, bool draw = true,
                     std::int32_t decorations = 0, TPoint start = {10, 40}) {
        TError r;
        auto units = U(s);
        std::int32_t advance = engine.layoutText(r, draw ? recorder : nullptr, font, units.data(),
                                                 static_cast<std::int32_t>(units.size()), start, request, out,
                                                 decorations);
        EXPECT_EQ(r.code(), 0);
        return advance;
    }
    ztest::FontEngine e;
    CRenderingEngine& engine = e.engine;
    TIntensityMap* target = nullptr;
    Recorder* recorder = nullptr;
    TFont font;
};

// Widths of the default shapes: 'a' 4, 'b' 5, 'c' 6 (advances 5, 6, 7).
TEST(Layout, ClustersLimitsAndResult) {
    struct Case {
        const char16_t* text;
        std::int32_t xLimit, rangeEnd;
        std::int32_t advance, consumed, stopOffset, stopX, endX;
        std::vector<int> drawn;
    } cases[] = {
        {u"abc", TLayoutRequest::kNone, TLayoutRequest::kNone, 18, 3, 3, 18, 18, {10, 15, 21}},
        {u"abc", 0, TLayoutRequest::kNone, 0, 1, 0, 0, 5, {}},                    // stops at the first
        {u"abc", 10, TLayoutRequest::kNone, 5, 2, 1, 5, 11, {10}},                  // "ab" takes 11
        {u"abc", 11, TLayoutRequest::kNone, 11, 3, 2, 11, 18, {10, 15}},
        {u"abcabcabca", TLayoutRequest::kNone, 3, 18, 4, 3, 18, 23, {10, 15, 21}},  // range end 3
        {u"abc", TLayoutRequest::kNone, 0, 0, 1, 0, 0, 5, {}},                      // offset 0: x 0
        {u"abc", TLayoutRequest::kNone, 3, 18, 3, 3, 18, 18, {10, 15, 21}},         // offset = length
        {u"a\u00ADb", TLayoutRequest::kNone, TLayoutRequest::kNone, 11, 3, 3, 11, 11, {10, 15}},
    };
    for (const Case& c : cases) {
        Fixture f;
        TLayoutRequest request;
        request.xLimit = c.xLimit;
        request.rangeEnd = c.rangeEnd;
        TLayoutResult out;
        EXPECT_EQ(f.lay(c.text, &request, &out), c.advance) << c.xLimit << " " << c.rangeEnd;
        EXPECT_EQ(out.consumed, c.consumed);
        EXPECT_EQ(out.stopOffset, c.stopOffset);
        EXPECT_EQ(out.stopPosition.x, c.stopX);
        EXPECT_EQ(out.endPosition.x, c.endX);
        EXPECT_EQ(f.recorder->xs(), c.drawn);
        EXPECT_EQ(out.advance, c.advance);
        EXPECT_EQ(f.recorder->begun, 1);
        EXPECT_EQ(f.recorder->ended, 1);
        EXPECT_EQ(f.engine.glyphCache->activeLayouts, 0);
    }
    // Ink bounds, extents and the absolute end of a full layout.
    Fixture f;
    TLayoutResult out;
    f.lay(u"abc", nullptr, &out);
    EXPECT_EQ(out.bounds, (TRect{10, 30, 27, 40}));
    EXPECT_EQ(out.absoluteEnd, (TPoint{28, 40}));
    EXPECT_EQ(out.flags, 0u);
    EXPECT_GT(out.ascent, 0);
}

TEST(Layout, EmptyTextAndSoftHyphen) {
    Fixture f;
    TLayoutResult out;
    out.consumed = 99;
    TError r;
    EXPECT_EQ(f.engine.layoutText(r, f.recorder, f.font, nullptr, 0, {0, 0}, nullptr, &out, 0), 0);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(out.consumed, 0);
    EXPECT_EQ(f.recorder->begun, 0);
    EXPECT_EQ(f.lay(u"\u00AD", nullptr, &out), 0);
    EXPECT_EQ(out.consumed, 1);
    EXPECT_TRUE(f.recorder->draws.empty() && f.recorder->rects.empty());
    EXPECT_TRUE(out.bounds.isEmpty());
}

TEST(Layout, DirectionOneReadsBackwardsWithMirroredBrackets) {
    // '(' 0x28: width 2, ')' 0x29: width 3; 'a' 4, 'b' 5.
    Fixture f;
    TLayoutRequest request;
    request.direction = 1;
    TLayoutResult out;
    EXPECT_EQ(f.lay(u"(ab", &request, &out), 6 + 5 + 4);
    EXPECT_EQ(f.recorder->widths(), (std::vector<int>{5, 4, 3}));
    EXPECT_EQ(f.recorder->xs(), (std::vector<int>{10, 16, 21}));
    // Hit testing from the right: "b" fits in 6, "a" does not in 10.
    Fixture g;
    request.xLimit = 10;
    g.lay(u"(ab", &request, &out);
    EXPECT_EQ(out.stopOffset, 1);
    EXPECT_EQ(out.consumed, 2);
}

TEST(Layout, ComplexRunsGoThroughTheShaperSet) {
    // With a layout option (upper case) even "abc" is shaped: the upper-case glyphs are drawn.
    Fixture f;
    TLayoutExtras extras;
    extras.layoutOption = 3;
    TLayoutRequest request;
    request.extras = &extras;
    TLayoutResult out;
    f.lay(u"abc", &request, &out);
    EXPECT_EQ(f.recorder->widths(), (std::vector<int>{2, 3, 4}));  // 'A' 65, 'B' 66, 'C' 67
    EXPECT_EQ(out.consumed, 3);

    // A case mapping that changes the text's length: the clusters still cover the run's units
    // (the shaper set counts the mapped units), also backwards.
    for (std::int32_t direction : {0, 1}) {
        Fixture m("face Table\nranges 20-7e 300-36f e01-e5b\n");
        request.direction = direction;
        const std::u16string text = u"\u0E35\u0E48\u0E0D\u0E38\u0005\u00DF";
        m.lay(text, &request, &out);
        EXPECT_EQ(out.consumed, static_cast<std::int32_t>(text.size())) << direction;
    }
    request.direction = 3;

    // Right-to-left characters in a cluster set the result's flag.
    Fixture rtl("face Table\nranges 20-7e 5d0-5ea\n");
    rtl.lay(u"ab", nullptr, &out);
    EXPECT_EQ(out.flags, 0u);
    rtl.lay(u"a\u05D0b", nullptr, &out);
    EXPECT_EQ(out.flags, TLayoutResult::kRightToLeft);
    EXPECT_EQ(out.consumed, 3);

    // "e" with a combining acute is one cluster: position for offset 1 stops before the "e".
    Fixture g("face Table\nranges 20-7e 301-301\n");
    TLayoutRequest at1;
    at1.rangeEnd = 1;
    g.lay(u"xe\u0301y", &at1, &out);
    EXPECT_EQ(out.stopOffset, 1);
    EXPECT_EQ(out.consumed, 3);
    // Without the precomposed letter in any face, the pair is drawn: base and mark.
    Fixture h("face Table\nranges 20-7e 301-301\n");
    h.lay(u"e\u0301", nullptr, &out);
    EXPECT_EQ(h.recorder->draws.size(), 2u);
    EXPECT_EQ(out.consumed, 2);
    // A mark that no face has: the cluster is cut down to the missing glyph's box alone.
    Fixture k;
    k.lay(u"e\u0301", nullptr, &out);
    EXPECT_TRUE(k.recorder->draws.empty());
    ASSERT_EQ(k.recorder->rects.size(), 1u);
    EXPECT_EQ(k.recorder->rects[0].left, 10);
}

TEST(Layout, TabsSpacingKerningAndEdges) {
    // Tab stops every 24 pixels: from 30 to 48, from 48 to 72.
    for (auto [width, want] : {std::pair{30, 48}, std::pair{48, 72}}) {
        Fixture f;
        gTable.shapes['W'] = {0, -10, 4, 10, width * 65536};
        f.lay(u"W\tb", nullptr, nullptr);
        EXPECT_EQ(f.recorder->xs(), (std::vector<int>{10, 10 + want})) << width;
    }
    // Spacing kind 1, value 4, extra advance 1: a space advances exactly 5, "a" 5 + 1.
    {
        Fixture f;
        gTable.shapes[' '] = {0, 0, 0, 0, 9 * 65536};
        TLayoutExtras extras;
        extras.spacingKind = 1;
        extras.spacing = 4 * 65536;
        TLayoutRequest request;
        request.extras = &extras;
        request.extraAdvance = 65536;
        EXPECT_EQ(f.lay(u"a a", &request, nullptr), 6 + 5 + 6);
        // Kind 2 adds the font's space advance (16 / 3 = 5), kind 3 multiplies by it.
        extras.spacingKind = 2;
        EXPECT_EQ(f.lay(u" ", &request, nullptr), 1 + 4 + 5);
        extras.spacingKind = 3;
        EXPECT_EQ(f.lay(u" ", &request, nullptr), 1 + 4 * 5);
    }
    // Advance 0 with a box from 0 to 5 advances 5.
    {
        Fixture f;
        gTable.shapes['Z'] = {0, -10, 5, 10, 0};
        EXPECT_EQ(f.lay(u"Zb", nullptr, nullptr), 5 + 6);
        EXPECT_EQ(f.recorder->xs(), (std::vector<int>{10, 15}));
    }
    // A first glyph whose box starts at -2 moves 2 right and advances 2 more; later it doesn't.
    {
        Fixture f;
        gTable.shapes['L'] = {-2, -10, 6, 10, 5 * 65536};
        TLayoutResult out;
        EXPECT_EQ(f.lay(u"LL", nullptr, &out), 7 + 5);
        EXPECT_EQ(f.recorder->xs(), (std::vector<int>{10, 15}));
        EXPECT_EQ(out.bounds.left, 10);
    }
    // "AV" with a pair kerning of -2: "V" is drawn 2 pixels to the left, its box with it.
    {
        Fixture f;
        TLayoutResult plain, kerned;
        const std::int32_t unkerned = f.lay(u"AV", nullptr, &plain);
        Fixture g;
        gTable.kerning[{'A', 'V'}] = -2 * 65536;
        EXPECT_EQ(g.lay(u"AV", nullptr, &kerned), unkerned - 2);
        EXPECT_EQ(g.recorder->draws[1].x, f.recorder->draws[1].x - 2);
        EXPECT_EQ(kerned.bounds.right, plain.bounds.right - 2);
        // Hit testing inside "V" stops at it: its start includes the kerning.
        TLayoutRequest request;
        request.xLimit = 3;
        g.lay(u"AV", &request, &kerned, false);
        EXPECT_EQ(kerned.stopOffset, 1);
        EXPECT_EQ(kerned.absoluteEnd.x, 10 + 3 - 2);
    }
}

TEST(Layout, NullTypefaceAndErrors) {
    // No face at all: missing-glyph boxes of half the size, nothing else.
    {
        ztest::FontEngine e;
        TFontSpec spec;
        spec.request.size = 16;
        TFont font;
        font.init(&e.engine, spec);
        auto text = U(u"ab");
        TError r;
        TLayoutResult out;
        EXPECT_EQ(e.engine.layoutText(r, nullptr, font, text.data(), 2, {0, 0}, nullptr, &out, 0), 16);
        EXPECT_EQ(r.code(), 0);
        EXPECT_EQ(out.bounds, (TRect{0, -8, 15, 0}));
    }
    // A drawing error ends the layout with it; drawing, the run and the caches are released and
    // no decoration is drawn.
    Fixture f;
    f.recorder->failAt = 1;
    auto text = U(u"abc");
    TError r;
    TLayoutResult out;
    f.engine.layoutText(r, f.recorder, f.font, text.data(), 3, {0, 20}, nullptr, &out, 0x1);
    EXPECT_EQ(r.code(), OrvBase::kErrNoMemory);
    EXPECT_EQ(f.recorder->ended, 1);
    EXPECT_EQ(f.engine.glyphCache->activeLayouts, 0);
    EXPECT_TRUE(f.recorder->lines.empty());
    EXPECT_EQ(out.consumed, 2);
    // A null text with a length is refused.
    f.engine.layoutText(r, nullptr, f.font, nullptr, 3, {0, 0}, nullptr, &out, 0);
    EXPECT_EQ(r.code(), OrvBase::kErrNullArgument);
}

TEST(Layout, ResidualScalesTheLimitAndRotationIgnoresIt) {
    // A face drawn at twice its width: the x limit and the extra advance scale by 2.
    struct Case {
        std::int32_t scale, xLimit, stopOffset;
    } cases[] = {{1, 6, 1}, {2, 6, 2}, {4, 0x40000000, 3}, {-1, 6, 0}};
    for (const Case& c : cases) {
        Fixture f;
        CTypeface* face = f.font.typeface();
        ASSERT_NE(face, nullptr);
        face->residual.set(OrvBase::TFixed::fromInt(c.scale), OrvBase::TFixed(), OrvBase::TFixed(), OrvBase::kFixedOne,
                           OrvBase::TFixed(), OrvBase::TFixed());
        TLayoutRequest request;
        request.xLimit = c.xLimit;
        TLayoutResult out;
        f.lay(u"abc", &request, &out);
        EXPECT_EQ(out.stopOffset, c.stopOffset) << c.scale;
    }
    Fixture f;
    CTypeface* face = f.font.typeface();
    face->residual.set(OrvBase::TFixed::fromInt(2), OrvBase::TFixed(), OrvBase::TFixed(), OrvBase::kFixedOne,
                       OrvBase::TFixed(), OrvBase::TFixed());
    TLayoutRequest request;
    request.extraAdvance = 65536;
    EXPECT_EQ(f.lay(u"abc", &request, nullptr), 18 + 3 * 2);
    // Rotated text (the pen runs down): an x limit of 0 stops nothing.
    face->residual = OrvBase::TTransform();
    face->orientation = 1;
    request = TLayoutRequest();
    request.xLimit = 0;
    TLayoutResult out;
    f.lay(u"abc", &request, &out);
    EXPECT_EQ(out.consumed, 3);
    EXPECT_EQ(out.stopOffset, 3);
    EXPECT_EQ(out.endPosition, (TPoint{0, 18}));
    // Rotated, the glyphs are looked up at the pen's sub-pixel phase: "M" advances 1.5 pixels.
    gTable.shapes['M'] = {0, -10, 2, 10, 0x18000};
    gTable.phases.clear();
    face->orientation = 1;
    f.lay(u"MM", &request, &out);
    EXPECT_EQ(gTable.phases, (std::vector<std::pair<int, int>>{{0, 0}, {0, -32}}));
    EXPECT_EQ(out.endPosition, (TPoint{0, 3}));
    face->orientation = 0;
}

TEST(LayoutPen, OrientationClassesAndRebasing) {
    OrvBase::TTransform rotation;
    rotation.set(OrvBase::TFixed(), OrvBase::kFixedOne, -OrvBase::kFixedOne, OrvBase::TFixed(), OrvBase::TFixed(),
                 OrvBase::TFixed());
    struct Case {
        int orientation;
        TPoint end;
    } cases[] = {{0, {13, 7}}, {1, {10, 10}}, {2, {7, 7}}, {3, {10, 4}}, {4, {10, 10}}};
    for (const Case& c : cases) {
        TLayoutPen pen({10, 7}, c.orientation, rotation);
        TError r;
        pen.advance(r, 0x18000);  // 1.5
        pen.advance(r, 0x18000);
        EXPECT_EQ(pen.clusterEnd(), c.end) << c.orientation;
        EXPECT_EQ(pen.total, 0x30000);
    }
    // Beyond 32767 pixels 16384-pixel blocks move to the offset; total + offset stay exact and
    // the positions keep their place.
    TLayoutPen pen({5, 0}, 0, rotation);
    TError r;
    std::int64_t sum = 0;
    for (std::int32_t d : {0x7FFF0000, 0x7FFF0000, 0x12345, -0x7FFF0000, 0x7FFFFFFF, 0x7FFFFFFF}) {
        pen.advance(r, d);
        sum += d;
        EXPECT_EQ(std::int64_t{pen.total} + std::int64_t{pen.pixelOffset} * 65536, sum);
        EXPECT_EQ(pen.clusterEnd().x, 5 + ((sum + 0x8000) >> 16));
    }
}

TEST(Decorations, LinesAndBands) {
    // size 16, ascent 11, underline offset 2 (also from the face), thickness 1 or 2.
    for (int thickness : {1, 2}) {
        Fixture f("face Table\nranges 20-7e\nmetrics 16 11 11 4 4 2 " + std::to_string(thickness) +
                  " 0 0 5 8 6\n");
        CTypeface* face = f.font.typeface();
        ASSERT_NE(face, nullptr);
        struct Case {
            std::int32_t word;
            std::vector<Recorder::Line> lines;
            TRect band;
        };
        const int t = thickness;
        std::vector<Case> cases = {
            {0x000001, {{0, {10, 20 + 2 + (t - 1)}, {50, 20 + 2 + (t - 1)}, t << 16}}, {10, 22, 50, 22 + t}},
            {0x000200, {{1, {10, 20 - 5 + (t - 1)}, {50, 20 - 5 + (t - 1)}, t << 16}}, {10, 15, 50, 15 + t}},
            // Wavy bands 3t high, lines through their centres (halves round up).
            {0x040000, {{3, {10, t == 1 ? 7 : 6}, {50, t == 1 ? 7 : 6}, t << 16}}, {10, 20 - 13 - 2 * t, 50, 20 - 13 + t}},
            {0x000004, {{3, {10, t == 1 ? 24 : 25}, {50, t == 1 ? 24 : 25}, t << 16}}, {10, 22, 50, 22 + 3 * t}},
        };
        for (const Case& c : cases) {
            f.recorder->lines.clear();
            TRect bounds;
            drawDecorations(f.engine, f.recorder, *face, c.word, {10, 20}, {50, 20}, bounds, 2);
            EXPECT_EQ(f.recorder->lines, c.lines) << std::hex << c.word << " t " << t;
            EXPECT_EQ(bounds, c.band) << std::hex << c.word << " t " << t;
        }
        // All three, underline first; nothing between equal points.
        f.recorder->lines.clear();
        TRect bounds;
        drawDecorations(f.engine, f.recorder, *face, 0x010101, {10, 20}, {50, 20}, bounds, 2);
        ASSERT_EQ(f.recorder->lines.size(), 3u);
        EXPECT_LT(f.recorder->lines[1].from.y, f.recorder->lines[0].from.y);
        EXPECT_LT(f.recorder->lines[2].from.y, f.recorder->lines[1].from.y);
        f.recorder->lines.clear();
        drawDecorations(f.engine, f.recorder, *face, 0x010101, {10, 20}, {10, 20}, bounds, 2);
        EXPECT_TRUE(f.recorder->lines.empty());
    }
    // Through the layout: measuring widens the ink by the underline band; spaces only draw none.
    Fixture f("face Table\nranges 20-7e\nmetrics 16 11 11 4 4 2 1 0 0 5 8 6\n");
    TLayoutResult plain, underlined;
    f.lay(u"abc", nullptr, &plain, false);
    f.lay(u"abc", nullptr, &underlined, false, 0x4);
    EXPECT_EQ(plain.bounds.bottom, 40);
    EXPECT_EQ(underlined.bounds.bottom, 40 + 2 + 3);
    EXPECT_EQ(underlined.bounds.left, plain.bounds.left);
    f.lay(u"ab", nullptr, &underlined, true, 0x1);
    ASSERT_EQ(f.recorder->lines.size(), 1u);
    EXPECT_EQ(f.recorder->lines[0].from, (TPoint{10, 42}));
    EXPECT_EQ(f.recorder->lines[0].to, (TPoint{20, 42}));
    gTable.shapes[' '] = {0, 0, 0, 0, 5 * 65536};
    f.recorder->lines.clear();
    f.lay(u"   ", nullptr, &underlined, true, 0x1);
    EXPECT_TRUE(f.recorder->lines.empty());
    EXPECT_TRUE(underlined.bounds.isEmpty());
}

// DejaVu Sans from `bytes` through the engine's FreeType faces at 16 px: each string's advance is
// the sum of FreeType's advances (same load flags, rounded per glyph) and its kerning pairs, from
// FreeType on the same bytes. Returns how many pairs FreeType kerned.
int LayoutAgainstFreeType(const std::vector<std::uint8_t>& bytes, const std::vector<std::u16string>& strings) {
    CRenderingEngine engine;
    TError r;
    engine.setUp(r);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(ztest::LoadFontBytes(engine, bytes.data(), bytes.size()).code(), 0);
    TFontSpec spec;
    spec.setFamilyLatin1("DejaVu Sans");
    spec.style = 64;
    spec.request.size = 16;
    TFont font;
    font.init(&engine, spec);
    auto* face = static_cast<CFreeTypeTypeface*>(font.typeface());
    if (face == nullptr) return ADD_FAILURE() << "no face", 0;

    FT_Library library;
    FT_Face oracle;
    EXPECT_EQ(FT_Init_FreeType(&library), 0);
    EXPECT_EQ(FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &oracle), 0);
    FT_Set_Char_Size(oracle, face->horizontalSize >> 10, face->verticalSize >> 10, 72, 72);
    EXPECT_EQ(oracle->size->metrics.x_scale, face->face->size->metrics.x_scale);
    int kerned = 0;
    auto expected = [&](const std::u16string& s) {
        std::int64_t total = 0;
        FT_UInt previous = 0;
        for (char16_t c : s) {
            FT_UInt index = FT_Get_Char_Index(oracle, c);
            EXPECT_EQ(FT_Load_Glyph(oracle, index, face->loadFlags), 0);
            total += (oracle->glyph->advance.x + 32) >> 6;
            FT_Vector k{0, 0};
            if (previous && index) FT_Get_Kerning(oracle, previous, index, FT_KERNING_DEFAULT, &k);
            total += k.x >> 6;
            kerned += k.x != 0;
            previous = index;
        }
        return total;
    };
    for (const auto& s : strings) {
        auto units = U(s);
        TLayoutResult out;
        std::int32_t advance = engine.layoutText(r, nullptr, font, units.data(), static_cast<std::int32_t>(units.size()),
                                                 {0, 0}, nullptr, &out, 0);
        EXPECT_EQ(r.code(), 0);
        // The first glyph's left edge allowance: a negative left bearing widens the first cluster.
        CGlyph* first = font.glyph(r, s[0], true, 0, 0, true);
        EXPECT_NE(first, nullptr);
        const std::int64_t allowance = first && first->metrics.left < 0 ? -first->metrics.left : 0;
        EXPECT_EQ(advance, expected(s) + allowance) << std::string(s.begin(), s.end());
    }
    FT_Done_Face(oracle);
    FT_Done_FreeType(library);
    return kerned;
}

std::vector<std::uint8_t> ReadFont(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(bytes.empty()) << path;
    return bytes;
}

TEST(Layout, DejaVuAdvancesAreFreeTypesAdvancesAndKerning) {
    std::vector<std::u16string> strings = {u"AV", u"To", u"Wave", u"LT", u"Yo, P.A.", u"The quick brown fox."};
    std::u16string printable;
    for (char16_t c = 0x21; c < 0x7F; ++c) printable += c;
    strings.push_back(printable);
    std::u16string latin1;
    for (char16_t c = 0xA1; c <= 0xFF; ++c)
        if (c != 0xAD) latin1 += c;
    strings.push_back(latin1);
    for (char16_t a : std::u16string(u"A\u00C0\u00C5\u00DDTVW\u00E6"))
        for (char16_t b : std::u16string(u"\u00C0\u00E0\u00F6\u00FDVo")) strings.push_back(std::u16string{a, b});
    for (char16_t a = 0x41; a <= 0x5A; ++a)
        for (char16_t b : std::u16string(u"AVTWYaeoy.,")) strings.push_back(std::u16string{a, b});
    EXPECT_GT(LayoutAgainstFreeType(ReadFont(ztest::kDejaVuSans), strings), 20);  // the pairs do kern
}

// The 'kern' subtable's coverage word as FreeType reads it: low bits 01 kern whatever the other
// bits say (0x0005 cross-stream, 0x0011 a reserved bit), 01 with the minimum bit does not; the
// layout kerns exactly where FreeType does.
TEST(Layout, DejaVuKernCoverageAsFreeType) {
    const std::vector<std::uint8_t> sans = ReadFont(ztest::kDejaVuSans);
    std::size_t kern = 0;
    for (int i = 0; i < (sans[4] << 8 | sans[5]); ++i) {
        const std::uint8_t* rec = &sans[12 + 16 * static_cast<std::size_t>(i)];
        if (std::memcmp(rec, "kern", 4) == 0) kern = static_cast<std::size_t>(rec[8]) << 24 | rec[9] << 16 | rec[10] << 8 | rec[11];
    }
    ASSERT_NE(kern, 0u);
    const std::vector<std::u16string> strings = {u"AV", u"To", u"Wave", u"LT", u"Yo, P.A.", u"VA", u"Ty", u"AVAT"};
    for (auto [coverage, kerns] : {std::pair{0x0001, true}, {0x0005, true}, {0x0011, true}, {0x0003, false}}) {
        std::vector<std::uint8_t> f = sans;
        f[kern + 8] = static_cast<std::uint8_t>(coverage >> 8);
        f[kern + 9] = static_cast<std::uint8_t>(coverage);
        SCOPED_TRACE(coverage);
        EXPECT_EQ(LayoutAgainstFreeType(f, strings) > 0, kerns);
    }
}

}  // namespace
