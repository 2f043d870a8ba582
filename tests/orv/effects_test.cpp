// Glyph effects: outline, halo, soft shadow, emboldening, joined sides and the glow kernel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "desc_rasterizer.h"
#include "render/or_engine.h"
#include "render_test_support.h"

using namespace OrvRender;
using OrvBase::TError;

namespace {

struct Fixture : ztest::FontEngine {
    Fixture() {
        CFontResource* res = nullptr;
        ztest::LoadDescription(engine, "DESC\nface Sans\nstyle 0x40\nranges 20-7e fe92-fe92\n", &res);
        face = res ? res->typeface(0) : nullptr;
    }
    // A bitmap glyph over a copy of an 8-bit image.
    CBitmapGlyph* glyph(int w, int h, const std::uint8_t* pixels, std::int32_t code = 'A') {
        TError r;
        TIntensityMap* map = TIntensityMap::create(r, 7, w, h, 0, nullptr);
        for (int y = 0; y < h; ++y) std::memcpy(map->data + y * map->stride, pixels + y * w, static_cast<std::size_t>(w));
        TGlyphMetrics m{1, -h, (w + 1) << 16, w, h};
        auto* g = new CBitmapGlyph(face, map, m, nullptr);
        g->glyphKey.code = code;
        return g;
    }
    std::uint32_t apply(CGlyph& g, std::int32_t size, std::uint32_t flags, std::uint32_t k2 = kNoColor,
                        std::uint32_t k1 = kNoColor) {
        face->spec.request.secondaryColor = k2;
        face->spec.request.primaryColor = k1;
        TError r;
        std::uint32_t handled = 0;
        engine.applyGlyphEffects(r, g, size << 16, flags, handled);
        EXPECT_EQ(r.code(), 0);
        return handled;
    }
    CTypeface* face = nullptr;
};

const std::uint8_t kBox[16] = {255, 255, 255, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 255, 255, 255};

TEST(Effects, WhatIsLeftAlone) {
    Fixture f;
    COutlineGlyph outline(f.face, nullptr, TGlyphMetrics{}, nullptr);
    EXPECT_EQ(f.apply(outline, 22, 0x100 | 0x80), 0u);
    TError r;
    auto* colour = new CBitmapGlyph(f.face, TIntensityMap::create(r, 63, 3, 3, 0, nullptr), TGlyphMetrics{0, 0, 0, 3, 3}, nullptr);
    EXPECT_EQ(f.apply(*colour, 22, 0x300, 0x00FF0000), 0u);
    EXPECT_EQ(colour->image->width, 3);
    delete colour;
    // Codes other than 1, 3 and 18-25 are neither applied nor handled.
    CBitmapGlyph* g = f.glyph(4, 4, kBox);
    EXPECT_EQ(f.apply(*g, 22, 0x200), 0u);
    EXPECT_EQ(g->image->width, 4);
    delete g;
}

TEST(Effects, OutlineAndHaloGeometryAndColours) {
    Fixture f;
    // Outline at 22 px: r = 1, two pixels more each way, offsets moved by 1; without a
    // secondary colour (coverage work image) it must not abort.
    for (std::uint32_t k2 : {kNoColor, 0x80FF0000u, 0x000000FFu}) {
        CBitmapGlyph* g = f.glyph(4, 4, kBox);
        EXPECT_EQ(f.apply(*g, 22, 0x100, k2), 0x100u);
        EXPECT_EQ(g->image->width, 6);
        EXPECT_EQ(g->image->height, 6);
        EXPECT_EQ(g->metrics.left, 0);
        EXPECT_EQ(g->metrics.top, -5);
        EXPECT_EQ(g->metrics.advance, 5 << 16);  // no growth for effects alone
        // The glyph's own ink is cut out: a ring remains.
        EXPECT_EQ(g->image->pixel({1, 1}), 0u);
        EXPECT_EQ(g->image->pixel({0, 1}), 255u);
        EXPECT_EQ(g->image->pixel({2, 2}), 255u);  // the counter is ringed from inside
        delete g;
    }
    // A halo in a translucent colour: a colour work image whose ring carries that colour.
    CBitmapGlyph* g = f.glyph(4, 4, kBox);
    EXPECT_EQ(f.apply(*g, 22, 0x300, 0x80FF0000, 0x000000FF), 0x300u);
    EXPECT_EQ(g->image->format, 63u);
    std::uint32_t ring = g->image->pixel({0, 1});  // the translucent colour over the clear work image
    EXPECT_LT(ring >> 24, 255u);
    EXPECT_EQ((ring >> 16) & 0xFF, 0xFFu);
    EXPECT_EQ(g->image->pixel({1, 1}), 0x000000FFu);
    EXPECT_EQ(g->image->pixel({0, 0}), 0xFFFFFFFFu);  // outside the disc of radius 1
    delete g;
}

// A subpixel glyph is ringed in its 1-bit view, three subpixels a pixel: the outline of a
// 4 x 2 pixel block (12 x 2 subpixels) at r = 1 is a subpixel map of 6 x 4 pixels whose view has
// the block cut out of its dilation.
TEST(Effects, OutlineOfASubpixelGlyph) {
    Fixture f;
    TError r;
    TIntensityMap* map = TIntensityMap::create(r, 0, 12, 2, 0, nullptr);
    ASSERT_NE(map, nullptr);
    std::memset(map->data, 0xFF, static_cast<std::size_t>(map->dataLength()));
    ASSERT_EQ(map->toSubpixel(r).code(), 0);
    CBitmapGlyph g(f.face, map, TGlyphMetrics{0, -2, 5 << 16, 4, 2}, nullptr);
    g.glyphKey.code = 'A';
    EXPECT_EQ(f.apply(g, 22, 0x100), 0x100u);
    ASSERT_EQ(g.image->format, 66u);
    ASSERT_EQ(g.image->width, 6);
    ASSERT_EQ(g.image->height, 4);
    ASSERT_EQ(g.image->fromSubpixel(r).code(), 0);
    const char* want[4] = {"...############...", "###............###", "###............###", "...############..."};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 18; ++x) EXPECT_EQ(g.image->pixel({x, y}), want[y][x] == '#' ? 1u : 0u) << x << "," << y;
}

TEST(Effects, ShadowAndJoinedSides) {
    Fixture f;
    CBitmapGlyph* g = f.glyph(4, 4, kBox);
    // Level 8 at 32 px: R = 8, offset 2; the image grows by 2R + 2 both ways.
    EXPECT_EQ(f.apply(*g, 32, 0x1900, 0x00000000), 0x1900u);
    EXPECT_EQ(g->image->width, 4 + 18);
    EXPECT_EQ(g->image->height, 4 + 18);
    // The shadow lies below right of the glyph: more ink there than above left.
    EXPECT_GT(g->image->pixel({14, 14}) >> 24 == 255 ? 0 : 255 - (g->image->pixel({14, 14}) >> 24),
              g->image->pixel({2, 2}) >> 24 == 255 ? 0 : 255 - (g->image->pixel({2, 2}) >> 24));
    delete g;

    // A medial form joins on both sides: no margin there.
    CBitmapGlyph* medial = f.glyph(4, 4, kBox, 0xFE92);
    EXPECT_EQ(f.apply(*medial, 22, 0x100), 0x100u);
    EXPECT_EQ(medial->image->width, 4);
    EXPECT_EQ(medial->image->height, 6);
    delete medial;
}

TEST(Effects, EmboldeningSparesNarrowCounters) {
    Fixture f;
    const std::uint8_t row[3] = {255, 0, 255};
    CBitmapGlyph* g = f.glyph(3, 1, row);
    EXPECT_EQ(f.apply(*g, 16, 0x80), 0x80u);
    ASSERT_EQ(g->image->width, 4);
    EXPECT_EQ(g->metrics.advance, 5 << 16);
    const std::uint32_t want[4] = {255, 255, 0, 255};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(g->image->pixel({x, 0}), want[x]) << x;
    delete g;
}

TEST(Effects, GlowKernel) {
    Fixture f;
    TError r;
    TGlowKernel* k = f.engine.glowKernel(r, 5, 255);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(f.engine.glowKernel(r, 5, 255), k);
    const TIntensityMap& m = *k->image;
    ASSERT_EQ(m.width, 11);
    EXPECT_EQ(m.pixel({5, 5}), 255u);
    EXPECT_EQ(m.pixel({0, 0}), 0u);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 11; ++x) {
            std::uint32_t v = m.pixel({x, y});
            EXPECT_EQ(v, m.pixel({10 - x, y}));
            EXPECT_EQ(v, m.pixel({x, 10 - y}));
            EXPECT_EQ(v, m.pixel({y, x}));
        }
    EXPECT_GT(m.pixel({5, 4}), m.pixel({5, 2}));
    TGlowKernel* weaker = f.engine.glowKernel(r, 5, 128);
    ASSERT_NE(weaker, nullptr);
    EXPECT_EQ(weaker->strength, 128);
    EXPECT_LT(weaker->image->pixel({5, 4}), 200u);
}

TEST(Effects, ThroughTheGlyphCache) {
    Fixture f;
    TFont font;
    TFontSpec spec;
    spec.setFamilyLatin1("Sans");
    spec.style = 0x80;  // bold asked of a regular face: synthetic emboldening
    font.init(&f.engine, spec);
    TError r;
    CGlyph* space = font.glyph(r, 0x20, true, 0, 0, true);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(space->metrics.width, 8);  // no effect on blanks
    CGlyph* a = font.glyph(r, 'A', true, 0, 0, true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->metrics.width, 8 + 1);
    EXPECT_EQ(a->metrics.advance, (9 + 1) << 16);
}

TEST(Effects, AllocationFailuresLeakNothing) {
    bool done = false;
    for (int allowed = 0; allowed < 400 && !done; ++allowed) {
        ztest::FailingAllocator failing(allowed);
        {
            ztest::ScopedAllocator scope(&failing);
            auto* f = new Fixture;
            if (f->face) {
                TFont font;
                TFontSpec spec = f->face->spec;
                spec.style = 0x80;
                spec.request.flags = 0x1900;
                spec.request.secondaryColor = 0x20000000;
                font.init(&f->engine, spec);
                TError r;
                CGlyph* g = font.glyph(r, 'A', true, 0, 0, true);
                if (g) {
                    EXPECT_GT(g->metrics.width, 8);
                    done = true;
                } else {
                    EXPECT_NE(r.code(), 0) << allowed;
                }
            }
            delete f;
        }
        EXPECT_EQ(failing.live, 0) << allowed;
    }
    EXPECT_TRUE(done);
}

}  // namespace
