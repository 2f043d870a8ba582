// Graphics contexts: state, decoration lines, outline fills, and every blitter of the bitmap
// context against the pixel iterator's generic path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "desc_rasterizer.h"
#include "render/or_bitmap_context.h"
#include "render/or_blend_rows.h"
#include "render/or_engine.h"
#include "render/or_map_iterator.h"
#include "render_test_support.h"

using namespace OrvRender;
using OrvBase::TError;
using OrvBase::TRect;

namespace {

struct Map {
    Map(std::uint32_t format, int w, int h) {
        TError r;
        map = TIntensityMap::create(r, format, w, h, 0, nullptr);
        EXPECT_NE(map, nullptr);
        if (map) std::memset(map->data, 0, static_cast<std::size_t>(map->dataLength()));
    }
    ~Map() { delete map; }
    TIntensityMap* operator->() { return map; }
    TIntensityMap& operator*() { return *map; }
    TIntensityMap* map;
};

// Records rectangles and updates.
class Recorder : public CBitmapGraphicsContext {
public:
    using CBitmapGraphicsContext::CBitmapGraphicsContext;
    // Records every rectangle before handing it to the real fill, so a test can compare the
    // rectangles a drawing call breaks into.
    TError fillRect(TError& result, const TRect& rect, bool useTextColor) override {
        rects.push_back(rect);
        return CBitmapGraphicsContext::fillRect(result, rect, useTextColor);
    }
    // Collects each area the context reports as changed instead of acting on it.
    void areaUpdated(const TRect& r) override { updates.push_back(r); }
    // An empty cache vector means no colour cache, so the context gets null unless a test fills
    // the vector.
    std::uint32_t* colorCache() override { return cache.empty() ? nullptr : cache.data(); }
    TIntensityMap* alphaCompanion() override { return companionMap; }
    std::vector<TRect> rects, updates;
    std::vector<std::uint32_t> cache;
    TIntensityMap* companionMap = nullptr;
};

TEST(GraphicsContext, DecorationLines) {
    ztest::FontEngine e;
    Map target(7, 64, 64);
    struct Case {
        int style;
        std::int32_t penHeight;
        OrvBase::TPoint from, to;
        std::vector<TRect> want;
    } cases[] = {
        {0, 0x6666, {2, 10}, {20, 10}, {{2, 10, 20, 11}}},
        {0, 3 << 16, {10, 20}, {2, 20}, {{2, 19, 10, 22}}},
        {2, 2 << 16, {5, 30}, {20, 30}, {{5, 29, 6, 31}, {8, 29, 10, 31}, {12, 29, 14, 31}, {16, 29, 18, 31}}},
        {1, 2 << 16, {-7, 40}, {9, 40}, {{-6, 39, -2, 41}, {0, 39, 4, 41}, {6, 39, 9, 41}}},
    };
    // Worked cases: pen height 0x6666 is below one pixel in 16.16, yet it still yields the single
    // row 10..11. A three-pixel pen on row 20 spans rows 19..22, and the reversed endpoints come
    // out ordered as 2..10. Style 2 gives two-pixel dashes from x 8, after a one-pixel piece at 5.
    // Style 1 gives four-pixel dashes with two-pixel gaps, the last cut at the end point 9.
    for (const Case& c : cases) {
        Recorder ctx(e.engine, target.map);
        ctx.setPenSize(0x10000, c.penHeight);
        ctx.penHeight = c.penHeight;  // the line thickness as the decorations set it
        TError r;
        ctx.drawLine(r, c.style, c.from, c.to);
        EXPECT_EQ(r.code(), 0);
        EXPECT_EQ(ctx.rects, c.want) << c.style;
    }
    // A dashed diagonal line is drawn solid, as a stroke; a wavy line draws.
    for (int style : {1, 3}) {
        // Cleared between styles so the ink count sees only this line.
        std::memset(target->data, 0, static_cast<std::size_t>(target->dataLength()));
        Recorder ctx(e.engine, target.map);
        TError r;
        ctx.setPenSize(0x20000, 0x20000);
        ctx.drawLine(r, style, {4, 4}, {40, style == 1 ? 30 : 4});
        EXPECT_EQ(r.code(), 0);
        // Neither line reaches fillRect, so the drawn pixels come from another path, and the test
        // counts non-zero pixels instead.
        EXPECT_TRUE(ctx.rects.empty());
        int inked = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) inked += target->pixel({x, y}) != 0;
        EXPECT_GT(inked, 40) << style;
    }
}

// Counts allocations while drawing.
TEST(GraphicsContext, SmallFillAllocationCounts) {
    ztest::FontEngine e;
    Map target(63, 64, 64);
    // fillOutline on a 16-pixel-wide square must allocate nothing, and one extra column must
    // allocate exactly once. Outline coordinates are in 1/64 pixel, hence the factor 64.
    for (int width : {16, 17}) {
        CBitmapGraphicsContext ctx(e.engine, target.map);
        TOutlinePoint square[] = {{0, 0, 0}, {width * 64, 0, 0}, {width * 64, 16 * 64, 0}, {0, 16 * 64, 0}};
        TSimplePath path(square, 4);
        // Counts each allocation routed through the allocator installed by ScopedAllocator, which
        // is active only around the fillOutline call in the inner scope.
        struct Counting : OrvBase::MAllocator {
            void* alloc(int size) override {
                ++count;
                return std::malloc(static_cast<std::size_t>(size));
            }
            void free(void* b) override { std::free(b); }
            int count = 0;
        } counting;
        TError r;
        {
            ztest::ScopedAllocator scope(&counting);
            ctx.fillOutline(r, path, 6, true, false, nullptr);
        }
        EXPECT_EQ(r.code(), 0);
        EXPECT_EQ(counting.count, width == 16 ? 0 : 1) << width;
    }
}

TEST(GraphicsContext, PenAndParentState) {
    ztest::FontEngine e;
    Map target(7, 8, 8);
    CBitmapGraphicsContext parent(e.engine, target.map);
    parent.setRenderMode(1);
    EXPECT_EQ(parent.pixelPen, 1);
    // A transform scaling x by 4 and y by 2 gives a pen of 4 by 2 pixels in 16.16. The pen
    // rectangle is centred on the origin, -2..2 by -1..1.
    OrvBase::TTransform wide(TFixed::fromInt(4), TFixed(), TFixed(), TFixed::fromInt(2), TFixed(), TFixed());
    parent.setPenTransform(wide);
    EXPECT_EQ(parent.penWidth, 4 << 16);
    EXPECT_EQ(parent.penHeight, 2 << 16);
    EXPECT_EQ(parent.penRect, (TRect{-2, -1, 2, 1}));
    EXPECT_EQ(parent.pixelPen, 1);  // upright, 8 pixels
    // Once validate has cleared the change flags, setting an equal transform must leave changes at
    // 0.
    parent.validate();
    parent.setPenTransform(wide);  // equal: no flag
    EXPECT_EQ(parent.changes, 0);
    parent.setTextColor(0x123456);
    parent.state.opacity = 77;
    static const std::uint8_t table[256] = {};
    parent.setCoverageTable(table);

    // A child built with a parent takes the parent's text colour, opacity and coverage table, but
    // keeps its own target map.
    Map other(63, 4, 4);
    CBitmapGraphicsContext child(e.engine, other.map, &parent);
    EXPECT_EQ(child.state.textColor, 0x123456u);
    EXPECT_EQ(child.state.opacity, 77);
    EXPECT_EQ(child.state.target, other.map);
    EXPECT_EQ(child.coverageTable(), table);
    EXPECT_EQ(child.target(), other.map);
}

// The generic path: what the iterator yields, blended over each target pixel.
void ReferenceBlit(TIntensityMap& t, const TIntensityMap& s, OrvBase::TPoint pos, const TRect& clip,
                   std::uint32_t colour, int opacity, const std::uint8_t* table) {
    // Restricts the blit to the part of the clip inside the target, so the iterator yields only
    // writable positions.
    TRect r{0, 0, t.width, t.height};
    r.intersect(clip);
    // Sources whose format has the 0x40 bit set are iterated without the coverage table.
    TIntensityMapIterator it(s, pos, &colour, opacity, (s.format & 0x40) ? nullptr : table, &r);
    while (it.next()) {
        OrvBase::TPoint p = it.position();
        // Format 47 pixels are little-endian 16-bit 565 words: each is unpacked to a colour,
        // blended, and repacked low byte first. Every other format goes through pixel and
        // setPixel.
        if (t.format == 47) {
            std::uint8_t* w = t.data + p.y * t.stride + p.x * 2;
            std::uint32_t c = ColorToRgb565(it.blendOver(Rgb565ToColor(static_cast<std::uint32_t>(w[0] | w[1] << 8))));
            w[0] = static_cast<std::uint8_t>(c);
            w[1] = static_cast<std::uint8_t>(c >> 8);
        } else {
            t.setPixel(p, it.blendOver(t.pixel(p)), 0);
        }
    }
}

// Each target/source format pair runs 40 random rounds varying size, position, clip, colour,
// opacity, table and cache. drawBitmap must leave, byte for byte, what ReferenceBlit leaves on an
// identical copy.
TEST(BitmapContext, DedicatedBlittersEqualTheGenericPath) {
    ztest::FontEngine e;
    std::mt19937 rng(7);
    std::uint8_t table[256];
    // Coverage curve 255 - (255-i)^2/255 with integer division: i = 128 gives 255 - 16129/255 =
    // 255 - 63 = 192, while 0 stays 0 and 255 stays 255.
    for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(255 - (255 - i) * (255 - i) / 255);
    std::uint32_t paletteColours[5] = {0x00FF0000, 0xFF000000, 0x8000FF00, 0x000000FF, 0x40FFFFFF};
    TPalette palette{5, paletteColours};
    TError r;
    // Registers the five-colour palette; the handle is attached to the palette sources and
    // released after all pairs.
    std::uint32_t handle = RegisterPalette(r, &palette);
    struct Pair {
        std::uint32_t target, source;
    } pairs[] = {{63, 7}, {63, 3}, {63, 0}, {47, 0}, {47, 7}, {47, 3}, {47, 63}, {47, 295}, {47, 66}};
    for (const Pair& pair : pairs) {
        for (int round = 0; round < 40; ++round) {
            int sw = 1 + static_cast<int>(rng() % 20), sh = 1 + static_cast<int>(rng() % 20);
            Map source(pair.source, sw, sh);
            for (std::int64_t i = 0; i < source->dataLength(); ++i) source->data[i] = static_cast<std::uint8_t>(rng());
            if (pair.source == 295) {
                // Values 0..5 against five palette entries, so value 5 has no entry.
                for (std::int64_t i = 0; i < source->dataLength(); ++i) source->data[i] %= 6;  // 5 is outside
                source->setTrailer(r, handle);
            }
            Map a(pair.target, 24, 24), b(pair.target, 24, 24);
            for (std::int64_t i = 0; i < a->dataLength(); ++i) a->data[i] = b->data[i] = static_cast<std::uint8_t>(rng());
            // Positions from -8 to 21 put sources partly outside the 24x24 target on every side,
            // and the clip trims 0..5 from the left, top and right.
            OrvBase::TPoint pos{static_cast<int>(rng() % 30) - 8, static_cast<int>(rng() % 30) - 8};
            TRect clip{static_cast<int>(rng() % 6), static_cast<int>(rng() % 6), 24 - static_cast<int>(rng() % 6), 24};
            // One colour in three gets random top-byte bits. A top byte of 255 is then cleared, so
            // the invisible colour is never picked here.
            std::uint32_t colour = (rng() % 3 == 0 ? (rng() & 0xFF000000u) : 0) | (rng() & 0xFFFFFF);
            if ((colour >> 24) == 255) colour &= 0x00FFFFFF;
            // Half the rounds use full opacity; the rest use any value 0..255.
            int opacity = rng() % 2 ? 255 : static_cast<int>(rng() % 256);
            bool withTable = rng() % 2;
            bool withCache = rng() % 2;

            Recorder ctx(e.engine, a.map);
            ctx.state.clip = clip;
            ctx.state.opacity = static_cast<std::uint8_t>(opacity);
            ctx.setTextColor(colour);
            if (withTable) ctx.setCoverageTable(table);
            if (withCache) {
                // Entries that remember nothing a real target word could match... except one:
                // a remembered word must give what the blend gives, so seed with real blends.
                ctx.cache.assign(CBitmapGraphicsContext::kColorCacheEntries, 0);
                // Entry c holds two halves. The high half is the 565 result of blending the colour
                // over target word 0x1234 at coverage c, through the table when one is set, and 0
                // for c = 0. The low half is that target word.
                for (int c = 0; c < 256; ++c) {
                    std::uint32_t d = 0x1234;
                    std::uint32_t k = static_cast<std::uint32_t>(withTable ? table[c] : c);
                    std::uint32_t res = ColorToRgb565(blendColor(colour, Rgb565ToColor(d), opacity, c ? static_cast<std::int32_t>(k) : 0));
                    ctx.cache[static_cast<std::size_t>(c)] = (res << 16) | d;
                }
            }
            TError res;
            ctx.drawBitmap(res, *source, pos);
            EXPECT_EQ(res.code(), 0);
            ReferenceBlit(*b, *source, pos, clip, colour, opacity, withTable ? table : nullptr);
            // ASSERT stops at the first mismatch, and the message carries the pair and round
            // settings needed to reproduce it.
            ASSERT_EQ(std::memcmp(a->data, b->data, static_cast<std::size_t>(a->dataLength())), 0)
                << pair.target << " <- " << pair.source << " round " << round << " opacity " << opacity
                << " table " << withTable << " cache " << withCache;
        }
    }
    UnregisterPalette(handle);
}

// 4-bit and 1-bit glyphs onto 32-bit colour take the row loops: every coverage value at both
// nibble positions (and every bit position), placed at every phase against the target and the clip,
// under opaque and translucent colours, full and partial opacity, with and without a coverage
// table, at each vector level: the bytes the pixel iterator's generic blit leaves.
TEST(BitmapContext, FourAndOneBitGlyphsOnColourEqualTheGenericPath) {
    ztest::FontEngine e;
    std::uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(255 - (255 - i) * (255 - i) / 255);
    // Only the levels the setter accepts are tested, since SetBlendRowsLevel returns the level it
    // actually took.
    std::vector<BlendLevel> levels;
    for (BlendLevel level : {BlendLevel::kScalar, BlendLevel::kSse2, BlendLevel::kAvx2})
        if (SetBlendRowsLevel(level) == level) levels.push_back(level);
    std::mt19937 rng(53);
    for (const std::uint32_t format : {3u, 0u}) {
        const int bits = format == 3 ? 4 : 1, values = 1 << bits;
        // Each row holds every value at every position within a byte; rows repeat with a shift.
        const int w = 8 * values + 3, h = 2 * values;
        Map source(format, w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) source->setPixel({x, y}, static_cast<std::uint32_t>((x + y) % values), 0);
        for (const BlendLevel level : levels) {
            SetBlendRowsLevel(level);
            // The round number alone picks the colour (cycling through five), opacity 173 every
            // third round, and the table in alternate groups of three. It also sets the position
            // (x -4..4, y -2..2) and a clip trimming 0..6 left, 0..2 top and 0..3 right.
            for (int round = 0; round < 48; ++round) {
                const std::uint32_t colours[] = {0x00102030, 0x00FFFFFF, 0x00000000, 0x60A0B0C0, 0xFF123456};
                const std::uint32_t colour = colours[round % 5];
                const int opacity = round % 3 == 0 ? 173 : 255;
                const bool withTable = (round / 3) % 2 == 1;
                const int side = w + 24;
                // The target is 24 columns and 8 rows larger than the source. Every fourth byte is
                // zero half the time; the rest are random.
                Map a(63, side, h + 8), b(63, side, h + 8);
                for (std::int64_t i = 0; i < a->dataLength(); ++i)
                    a->data[i] = b->data[i] = static_cast<std::uint8_t>(i % 4 == 0 && rng() % 2 ? 0 : rng());
                const OrvBase::TPoint pos{static_cast<int>(round % 9) - 4, static_cast<int>(round % 5) - 2};
                const TRect clip{static_cast<int>(round % 7), static_cast<int>(round % 3), side - (round % 4), h + 8};
                Recorder ctx(e.engine, a.map);
                ctx.state.clip = clip;
                ctx.state.opacity = static_cast<std::uint8_t>(opacity);
                ctx.setTextColor(colour);
                if (withTable) ctx.setCoverageTable(table);
                TError res;
                ctx.drawBitmap(res, *source, pos);
                ReferenceBlit(*b, *source, pos, clip, colour, opacity, withTable ? table : nullptr);
                ASSERT_EQ(std::memcmp(a->data, b->data, static_cast<std::size_t>(a->dataLength())), 0)
                    << bits << "-bit, level " << static_cast<int>(level) << " round " << round;
            }
        }
    }
    // Requests the widest level again for later tests, since the loop leaves the last accepted
    // level in force.
    SetBlendRowsLevel(BlendLevel::kAvx2);
}

TEST(BitmapContext, EdgeCases) {
    ztest::FontEngine e;
    {
        // RGB565 onto RGB565 copies the words at full opacity (black included).
        Map target(47, 4, 4), source(47, 2, 2);
        // Source bytes are 0, 37, 74 and so on; the first word is then zeroed so a black pixel is
        // among those copied.
        for (int i = 0; i < 8; ++i) source->data[i] = static_cast<std::uint8_t>(i * 37);
        source->data[0] = source->data[1] = 0;
        Recorder ctx(e.engine, target.map);
        TError r;
        std::memset(target->data, 0x55, static_cast<std::size_t>(target->dataLength()));
        ctx.drawBitmap(r, *source, {1, 1});
        // The source rows land at (1, 1): one target row down and two bytes in.
        EXPECT_EQ(std::memcmp(target->data + target->stride + 2, source->data, 4), 0);
        EXPECT_EQ(std::memcmp(target->data + 2 * target->stride + 2, source->data + source->stride, 4), 0);
    }
    {
        // A glyph fully covered except for coverage 0 at its corner (9, 9), drawn at (-5, -5), so
        // only its bottom-right quarter overlaps the target.
        Map target(63, 512, 512), glyph(7, 10, 10);
        std::memset(glyph->data, 255, static_cast<std::size_t>(glyph->dataLength()));
        glyph->data[glyph->stride * 9 + 9] = 0;
        Recorder ctx(e.engine, target.map);
        ctx.setTextColor(0x00FF0000);
        TError r;
        ctx.drawBitmap(r, *glyph, {-5, -5});
        // The single update is the 5x5 overlap with the target, not the glyph's whole box.
        ASSERT_EQ(ctx.updates.size(), 1u);
        EXPECT_EQ(ctx.updates[0], (TRect{0, 0, 5, 5}));
        EXPECT_EQ(target->pixel({0, 0}), 0x00FF0000u);
        EXPECT_EQ(target->pixel({4, 4}), 0u);  // coverage 0 at the glyph's (9, 9): unchanged
        EXPECT_EQ(target->pixel({5, 0}), 0u);
        ctx.setTextColor(0xFF00FF00);  // invisible
        // Drawing with the invisible colour must leave the pixel at (100, 100) untouched.
        ctx.drawBitmap(r, *glyph, {100, 100});
        EXPECT_EQ(target->pixel({100, 100}), 0u);
    }
    {
        Map target(47, 4, 4);
        Recorder ctx(e.engine, target.map);
        ctx.setTextColor(0x00FF0000);
        TError r;
        // Red 0x00FF0000 fills as the 565 word 0xF800. A one-pixel fill must go through the same
        // conversion, giving green as 0x07E0.
        ctx.fillRect(r, {0, 0, 4, 4}, true);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(target->data[2 * i] | target->data[2 * i + 1] << 8, 0xF800);
        ctx.setTextColor(0x0000FF00);
        ctx.fillRect(r, {1, 1, 2, 2}, true);  // one pixel: the 565 form, not white
        EXPECT_EQ(target->data[2 * 5] | target->data[2 * 5 + 1] << 8, 0x07E0);
    }
    {
        Map target(7, 4, 4), source(7, 1, 1);
        Recorder ctx(e.engine, target.map);
        ctx.setTextColor(0x00FF00FF);
        TError r;
        ctx.fillRect(r, {2, 2, 3, 3}, true);
        EXPECT_EQ(target->pixel({2, 2}), 255u);
        target->data[0] = 200;
        source->data[0] = 100;
        // Combine mode 1 leaves the byte at 200 here, while mode 0 screens it: 200 + 100 -
        // 200*100/255 ≈ 221.6, stored as 222.
        ctx.setCombineMode(1);
        ctx.drawBitmap(r, *source, {0, 0});
        EXPECT_EQ(target->data[0], 200);
        ctx.setCombineMode(0);
        ctx.drawBitmap(r, *source, {0, 0});
        EXPECT_EQ(target->data[0], screenBlend(200, 100));
        EXPECT_EQ(target->data[0], 222);
    }
    {
        TError r;
        // Created as format 0 and relabelled 512 afterwards; its first eight bytes are then set to
        // all ones, one byte per column.
        TIntensityMap* columns = TIntensityMap::create(r, 0, 8, 8, 1, nullptr);
        ASSERT_NE(columns, nullptr);
        columns->format = 512;  // column bytes: one byte per column of 8 rows
        std::memset(columns->data, 0xFF, 8);
        Map glyph(0, 8, 1);
        // 0x81 inks only the glyph's first and last pixels, so drawing at y 3 touches bit 0x08 of
        // columns 0 and 7 alone.
        glyph->data[0] = 0x81;
        Recorder ctx(e.engine, columns);
        ctx.setTextColor(0x00FFFFFF);
        ctx.drawBitmap(r, *glyph, {0, 3});
        // In this format white clears the row bit, and colour 0 sets it, as the second draw on
        // zeroed columns shows.
        EXPECT_EQ(columns->data[0], 0xFF & ~0x08);
        EXPECT_EQ(columns->data[7], 0xFF & ~0x08);
        EXPECT_EQ(columns->data[1], 0xFF);
        ctx.setTextColor(0);
        std::memset(columns->data, 0, 8);
        ctx.drawBitmap(r, *glyph, {0, 3});
        EXPECT_EQ(columns->data[0], 0x08);
        delete columns;
    }
    {
        // The 1-bit fast path: whole-byte ORs with edge masks.
        Map target(0, 32, 2);
        Recorder ctx(e.engine, target.map);
        TError r;
        // Pixels 3..20 of row 0, most significant bit first: byte 0 gets x 3..7 (0x1F), byte 1
        // gets x 8..15 (0xFF), byte 2 gets x 16..20 (0xF8), and byte 3 gets nothing.
        ctx.fillRect(r, {3, 0, 21, 1}, true);
        EXPECT_EQ(target->data[0], 0x1F);
        EXPECT_EQ(target->data[1], 0xFF);
        EXPECT_EQ(target->data[2], 0xF8);
        EXPECT_EQ(target->data[3], 0x00);
    }
}

}  // namespace
