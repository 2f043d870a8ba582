// The monochrome scan converter: the Part's shapes, sub-bands, and FreeType's monochrome
// rasteriser as the oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "render/or_mono_raster.h"
#include "render_raster_support.h"

using namespace OrvRender;
using OrvBase::TError;
using ztest::AddRect;
using ztest::MapPtr;
using ztest::NewMap;

namespace {

struct Mono {
    std::vector<std::uint8_t> pool;
    CMonoRaster* handle;
    explicit Mono(int bytes) : pool(static_cast<std::size_t>(bytes)) {
        TError r;
        handle = CreateMonoRaster(r, pool.data(), bytes);
        EXPECT_EQ(r.code(), 0);
    }
    ~Mono() { delete handle; }
    std::int32_t draw(const OrvBase::MPath& path, TIntensityMap& map, const TPoint* offset = nullptr) {
        TError r;
        handle->renderToMonoMap(r, path, map, offset);
        return r.code();
    }
};

std::string picture(const TIntensityMap& m) {
    std::string s;
    for (int y = 0; y < m.height; ++y) {
        for (int x = 0; x < m.width; ++x) s += m.pixel({x, y}) ? '#' : '.';
        s += '\n';
    }
    return s;
}

std::string draw(const COutline& o, int w, int h, int pool = 4096) {
    Mono mono(pool);
    auto map = NewMap(0, w, h);
    EXPECT_EQ(mono.draw(o, *map), 0);
    return picture(*map);
}

}  // namespace

TEST(MonoRaster, PartShapes) {
    COutline square, centred;
    AddRect(square, 0, 0, 128, 128);
    EXPECT_EQ(draw(square, 4, 4), "##..\n##..\n....\n....\n");
    AddRect(centred, 32, 32, 160, 160);
    EXPECT_EQ(draw(centred, 4, 4), "###.\n###.\n###.\n....\n");
    // A horizontal bar thinner than a pixel between the rows of centres 1 and 2: the second pass
    // keeps it visible in the upper row; the stub rules may leave its end columns empty.
    COutline bar;
    AddRect(bar, 64, 100, 384, 120);
    std::string b = draw(bar, 8, 4);
    EXPECT_EQ(b.substr(9, 9).substr(2, 3), "###") << b;
    EXPECT_EQ(b.substr(18), "........\n........\n") << b;
    // A vertical stroke between the columns of centres 1 and 2 stays visible in the left column.
    COutline stroke;
    AddRect(stroke, 100, 64, 120, 384);
    std::string s = draw(stroke, 4, 8);
    for (int y = 2; y <= 4; ++y) EXPECT_EQ(s.substr(static_cast<std::size_t>(y) * 5, 4), ".#..") << s;
    // Both orientations fill the same pixels.
    COutline reversed;
    AddRect(reversed, 32, 32, 160, 160, false);
    EXPECT_EQ(draw(reversed, 4, 4), draw(centred, 4, 4));

    Mono mono(4096);
    COutline empty;
    auto map = NewMap(0, 4, 4);
    map->data[0] = 0x50;
    EXPECT_EQ(mono.draw(empty, *map), 0);
    EXPECT_EQ(map->data[0], 0x50);
    auto eight = NewMap(7, 4, 4);
    EXPECT_EQ(mono.draw(square, *eight), 0x5245000C);
    COutline bad;
    TError r;
    OrvBase::TOutlinePoint cubicFirst[2] = {{0, 0, 2}, {64, 64, 0}};
    bad.appendContour(r, cubicFirst, 2);
    EXPECT_EQ(mono.draw(bad, *map), 0x5245000B);
}

TEST(MonoRaster, SubBandsGiveTheSameResult) {
    COutline grid;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 6; ++x) AddRect(grid, x * 320 + 40, y * 160 + 40, x * 320 + 200, y * 160 + 130);
    std::string whole = draw(grid, 30, 30, 1 << 16);
    EXPECT_EQ(draw(grid, 30, 30, 2048), whole);
    EXPECT_EQ(draw(grid, 30, 30, 1024), whole);
    // A pool that cannot hold even a one-row band: more than seven splits fail.
    Mono tiny(256);
    auto map = NewMap(0, 30, 30);
    EXPECT_EQ(tiny.draw(grid, *map), 0x5245000B);
}

// DejaVu Sans glyphs at several sizes against FreeType's monochrome rasteriser (simple drop-out
// control without stubs, as here): a bounded number of differing pixels per glyph.
TEST(MonoRaster, MatchesFreeTypeOnDejaVu) {
    ztest::FreeTypeFace ft;
    ASSERT_TRUE(ft.face);
    Mono engine(4096), small(1024);
    int worst = 0, glyphs = 0, bandDiffers = 0;
    long differing = 0, ink = 0;
    for (int size : {9, 12, 16, 24, 48}) {
        for (unsigned g = 0; g < static_cast<unsigned>(ft.face->num_glyphs); g += (size == 48 ? 5 : 1)) {
            ztest::PlacedGlyph glyph;
            ztest::PlaceGlyph(ft, g, size, glyph);
            if (!glyph.ok) continue;
            ++glyphs;
            auto ours = NewMap(0, glyph.width, glyph.height), banded = NewMap(0, glyph.width, glyph.height);
            TPoint offset{-glyph.left * 64, -glyph.top * 64};
            ASSERT_EQ(engine.draw(glyph.outline, *ours, &offset), 0) << g;
            // In sub-bands a profile cut at a band edge starts there, so the stub rules may decide
            // differently on that row: counted, not required equal.
            if (small.draw(glyph.outline, *banded, &offset) == 0 && picture(*ours) != picture(*banded)) ++bandDiffers;
            FT_Outline* o = &ft.face->glyph->outline;
            FT_Outline_Translate(o, -glyph.left * 64, (glyph.top + glyph.height) * 64);
            std::vector<std::uint8_t> bits(static_cast<std::size_t>(ours->stride * glyph.height), 0);
            FT_Bitmap bitmap{};
            bitmap.rows = static_cast<unsigned>(glyph.height);
            bitmap.width = static_cast<unsigned>(glyph.width);
            bitmap.pitch = ours->stride;
            bitmap.buffer = bits.data();
            bitmap.pixel_mode = FT_PIXEL_MODE_MONO;
            ASSERT_EQ(FT_Outline_Get_Bitmap(ft.library, o, &bitmap), 0);
            int diff = 0;
            for (int y = 0; y < glyph.height; ++y)
                for (int x = 0; x < glyph.width; ++x) {
                    bool a = ours->pixel({x, y}) != 0;
                    bool b = (bits[static_cast<std::size_t>(y * ours->stride + (x >> 3))] >> (7 - (x & 7))) & 1;
                    diff += a != b;
                    ink += a;
                }
            differing += diff;
            worst = std::max(worst, diff);
        }
    }
    std::printf("glyphs %d, worst glyph %d differing pixels, %ld differing of %ld ink pixels, %d differ in sub-bands\n",
                glyphs, worst, differing, ink, bandDiffers);
    // Measured with FreeType 2.12: worst glyph 51 pixels, under 2% of ink pixels. Most of it is
    // orientation: a stroke thinner than a pixel between two rows of centres gets its upper row
    // here (rows grow downwards) and the lower one in FreeType (rows grow upwards).
    EXPECT_LE(worst, 60);
    EXPECT_LT(differing * 100, ink * 5 / 2);
}
