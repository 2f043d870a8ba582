// Intensity maps, the colour functions, the packed form and the pixel iterator.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <tuple>
#include <string>
#include <vector>

#include "render/or_bits.h"
#include "render/or_color.h"
#include "render/or_intensity_map.h"
#include "render/or_map_iterator.h"
#include "render_test_support.h"

using namespace OrvRender;
using OrvBase::TError;

namespace {

struct MapDeleter {
    void operator()(TIntensityMap* m) const { delete m; }
};
using MapPtr = std::unique_ptr<TIntensityMap, MapDeleter>;

MapPtr make(std::uint32_t format, int w, int h, int stride = 0, const std::uint8_t* src = nullptr) {
    TError r;
    MapPtr m(TIntensityMap::create(r, format, w, h, stride, src));
    EXPECT_EQ(r.code(), 0);
    return m;
}

struct Pixel {
    int x, y;
    std::uint32_t v;
    bool operator==(const Pixel&) const = default;
};

std::vector<Pixel> iterate(const TIntensityMap& m, TPoint origin, const TRect* clip) {
    std::vector<Pixel> out;
    TIntensityMapIterator it(m, origin, nullptr, 255, nullptr, clip);
    while (it.next()) out.push_back({it.position().x, it.position().y, it.value()});
    return out;
}

// What the iterator must deliver, read from an unpacked map pixel by pixel.
std::vector<Pixel> expected(const TIntensityMap& m, TPoint origin, const TRect* clip) {
    std::vector<Pixel> out;
    bool colour = (m.format & kMapColour) != 0, subpixel = (m.format & kMapSubpixel) != 0;
    for (int y = 0; y < m.height; ++y)
        for (int x = 0; x < m.width; ++x) {
            int tx = origin.x + x, ty = origin.y + y;
            if (clip && (tx < clip->left || tx >= clip->right || ty < clip->top || ty >= clip->bottom)) continue;
            std::uint32_t v = m.pixel({x, y});
            if (subpixel) v = (m.pixel({x - 1, y}) << 6) | (v << 3) | m.pixel({x + 1, y});
            if (!colour && v == 0) continue;
            out.push_back({tx, ty, v});
        }
    return out;
}

}  // namespace

TEST(ColourFunctions, ProductsBlendsAnd565) {
    EXPECT_EQ(mul255(255, 255), 255);
    EXPECT_EQ(mul255(128, 255), 128);
    EXPECT_EQ(mul255(1, 1), 0);
    EXPECT_EQ(mul255(255, -255), -255);
    EXPECT_EQ(screenBlend(200, 100), 222);
    EXPECT_EQ(blendColor(0x00123456, 0x00ABCDEF, 255, 255), 0x00123456u);
    EXPECT_EQ(blendColor(0x00FF0000, 0x00000000, 255, 128), 0x00800000u);
    EXPECT_EQ(blendColor(0xFF123456, 0x00ABCDEF, 255, 255), 0x00ABCDEFu);
    EXPECT_EQ(blendColor(0x00123456, 0x00ABCDEF, 0, 255), 0x00ABCDEFu);
    // A half-transparent source over an opaque destination: alpha 128, transparency stays 0.
    EXPECT_EQ(blendColor(0x80FF0000, 0x000000FF, 255, 255), 0x007F0080u);
    // Per-channel coverage: full red, no green, half blue.
    EXPECT_EQ(blendSubpixelColor(0x00FFFFFF, 0x00000000, 255, 255, 0, 128), 0x00FF0080u);
    EXPECT_EQ(blendSubpixelColor(0x00FFFFFF, 0x00102030, 0, 255, 255, 255), 0x00102030u);
    EXPECT_EQ(Rgb565ToColor(0xF800), 0x00FF0000u);
    EXPECT_EQ(Rgb565ToColor(0x001F), 0x000000FFu);
    EXPECT_EQ(Rgb565ToColor(0x07E0), 0x0000FF00u);
    EXPECT_EQ(ColorToRgb565(0x00FF0000), 0xF800u);
    for (std::uint32_t v = 0; v < 0x10000; ++v) ASSERT_EQ(ColorToRgb565(Rgb565ToColor(v)), v);
}

TEST(IntensityMap, CreateGeometryAndInitialValues) {
    struct Case {
        std::uint32_t format;
        int w, h, stride;
        std::int32_t result, stride_out;
    } cases[] = {
        {7, 5, 2, 0, 0, 8},      {0, 5, 2, 0, 0, 1},       {7, 5, 2, 3, 0x52450003, 0}, {23, 3, 1, 0, 0, 12},
        {3, 5, 1, 0, 0, 3},      {31, 2, 2, 0, 0, 8},      {7, 5, 2, 6, 0, 6},          {7, -1, 2, 0, 0x52450003, 0},
        {0x80, 9, 9, 7, 0, 7},   {7, 1, 2, -1, 0x52450003, 0},
        // A data length above 2^31 - 1 bytes is refused rather than overflowing.
        {31, 0x10000, 0x10000, 0, 0x52450003, 0},
    };
    for (const auto& c : cases) {
        TError r;
        MapPtr m(TIntensityMap::create(r, c.format, c.w, c.h, c.stride, nullptr));
        EXPECT_EQ(r.code(), c.result) << c.format << " " << c.w;
        if (c.result == 0) {
            ASSERT_TRUE(m);
            EXPECT_EQ(m->stride, c.stride_out);
        } else {
            EXPECT_FALSE(m);
        }
    }
    auto colour = make(0x2F, 3, 2);
    auto cover = make(7, 3, 2);
    EXPECT_EQ(colour->pixel({1, 1}), 0xFFFFu);
    EXPECT_EQ(cover->pixel({1, 1}), 0u);
    ztest::FailingAllocator none(0), one(1);
    for (auto* a : {&none, &one}) {
        ztest::ScopedAllocator scope(a);
        TError r;
        EXPECT_EQ(TIntensityMap::create(r, 7, 4, 4, 0, nullptr), nullptr);
        EXPECT_EQ(r.code(), 1);
        EXPECT_EQ(a->live, 0);
    }
}

TEST(IntensityMap, PixelsByDepthAndMode) {
    auto m4 = make(3, 4, 1);
    m4->setPixel({0, 0}, 8, 0);
    m4->setPixel({1, 0}, 8, 0);
    m4->setPixel({0, 0}, 8, 2);
    m4->setPixel({1, 0}, 8, 2);
    EXPECT_EQ(m4->pixel({0, 0}), 12u);  // even: the high nibble blends with its position weight
    EXPECT_EQ(m4->pixel({1, 0}), 11u);
    m4->setPixel({2, 0}, 5, 1);
    m4->setPixel({2, 0}, 3, 1);
    EXPECT_EQ(m4->pixel({2, 0}), 5u);

    auto m8 = make(7, 2, 1);
    m8->setPixel({0, 0}, 200, 0);
    m8->setPixel({0, 0}, 100, 1);
    EXPECT_EQ(m8->pixel({0, 0}), 200u);
    m8->setPixel({0, 0}, 100, 2);
    EXPECT_EQ(m8->pixel({0, 0}), 222u);
    m8->setPixel({0, 0}, 0, 2);
    EXPECT_EQ(m8->pixel({0, 0}), 222u);

    auto m1 = make(0, 9, 1);
    m1->setPixel({8, 0}, 1, 1);
    EXPECT_EQ(m1->data[1], 0x80);
    m1->setPixel({8, 0}, 0, 1);
    EXPECT_EQ(m1->pixel({8, 0}), 1u);
    m1->setPixel({8, 0}, 0, 2);  // blending nothing changes nothing
    EXPECT_EQ(m1->pixel({8, 0}), 1u);
    m1->setPixel({8, 0}, 0, 0);
    EXPECT_EQ(m1->pixel({8, 0}), 0u);

    auto m32 = make(0x3F, 2, 1);
    m32->setPixel({1, 0}, 0x11223344, 1);
    EXPECT_EQ(m32->data[4], 0x11);
    EXPECT_EQ(m32->data[7], 0x44);
    EXPECT_EQ(m32->pixel({1, 0}), 0x11223344u);

    auto m3 = make(2, 5, 1);  // 3 bits: f = 36
    m3->setPixel({4, 0}, 5, 0);
    EXPECT_EQ(m3->pixel({4, 0}), 5u);
    m3->setPixel({4, 0}, 2, 2);
    EXPECT_EQ(m3->pixel({4, 0}), static_cast<std::uint32_t>(screenBlend(180, 72) / 36));

    // Outside the map and on packed maps nothing changes and reads give 0.
    m8->setPixel({2, 0}, 9, 0);
    m8->setPixel({-1, 0}, 9, 0);
    EXPECT_EQ(m8->pixel({2, 0}), 0u);
    EXPECT_EQ(m8->pixel({0, -1}), 0u);
    std::uint8_t packed[4] = {0x80, 0, 0, 0};
    auto p = make(0x80, 8, 1, 1, packed);
    p->setPixel({0, 0}, 1, 0);
    EXPECT_EQ(p->data[0], 0x80);
    EXPECT_EQ(p->pixel({0, 0}), 0u);
}

TEST(IntensityMap, FillByDepth) {
    struct Case {
        std::uint32_t format;
        std::uint32_t value;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {0, 3, {0xFF, 0xFF}},          {1, 2, {0xAA, 0xAA}},          {3, 0x1A, {0xAA, 0xAA}},
        {7, 0x1234, {0x34, 0x34}},     {15, 0x1234, {0x12, 0x34}},    {0x3F, 0x01020304, {1, 2, 3, 4}},
        {0x3F, 0xFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}}, {23, 0x050505, {5, 5, 5}}, {2, 5, {0xB6, 0xDA}},
    };
    for (const auto& c : cases) {
        int bytes = static_cast<int>(c.bytes.size());
        auto m = make(c.format, bytes * 8 / static_cast<int>((c.format & 31) + 1), 1, bytes);
        TError r;
        m->fill(r, c.value);
        EXPECT_EQ(r.code(), 0);
        EXPECT_EQ(std::vector<std::uint8_t>(m->data, m->data + c.bytes.size()), c.bytes) << c.format;
    }
    std::uint8_t packed[2] = {0x80, 0};
    auto p = make(0x80, 8, 1, 2, packed);
    TError r;
    EXPECT_EQ(p->fill(r, 0).code(), 0x52450007);
}

TEST(IntensityMap, PackWholeRowCodesAndFlags) {
    TError r;
    auto tiny = make(0, 1, 1);
    EXPECT_EQ(tiny->pack(r).code(), 0x52450008);

    auto clear = make(0, 8, 8);
    EXPECT_EQ(clear->pack(r).code(), 0);
    EXPECT_EQ(clear->stride, 4);
    EXPECT_EQ(clear->format, 0x80u);
    // 1000, then 101 seven times: 1000 1011 0110 1101 1011 0110 1000 0000
    std::uint8_t want[4] = {0x8B, 0x6D, 0xB6, 0x80};
    EXPECT_EQ(std::memcmp(clear->data, want, 4), 0);
    EXPECT_EQ(clear->pack(r).code(), 0x52450007);

    auto sub = make(0, 24, 4);
    sub->setPixel({3, 1}, 1, 0);
    sub->toSubpixel(r);
    EXPECT_EQ(sub->format, 66u);
    EXPECT_EQ(sub->width, 8);
    EXPECT_EQ(sub->pack(r).code(), 0);
    EXPECT_EQ(sub->format, 66u | 0x80u);
    EXPECT_EQ(sub->toSubpixel(r).code(), 0x52450007);

    // A random row that cannot shrink fails and leaves the map as it was, subpixel flag included.
    std::mt19937 rng(7);
    auto noisy = make(7, 8, 1);
    for (int x = 0; x < 8; ++x) noisy->setPixel({x, 0}, 1 + rng() % 255, 0);
    std::vector<std::uint8_t> before(noisy->data, noisy->data + 8);
    EXPECT_EQ(noisy->pack(r).code(), 0x52450008);
    EXPECT_EQ(std::vector<std::uint8_t>(noisy->data, noisy->data + 8), before);
    EXPECT_EQ(noisy->format, 7u);

    auto pal = make(0x127, 16, 16);
    pal->fill(r, 0);
    pal->setTrailer(r, 0x01020304);
    EXPECT_EQ(pal->pack(r).code(), 0);
    EXPECT_EQ(pal->trailer(), 0x01020304u);
    auto plain = make(7, 2, 2);
    EXPECT_EQ(plain->setTrailer(r, 5).code(), 0x52450011);
    EXPECT_EQ(plain->trailer(), 0u);

    // Allocation failures leave the map unpacked.
    for (int allowed : {0, 1, 2}) {
        auto m = make(0, 8, 8);
        ztest::FailingAllocator fail(allowed);
        {
            ztest::ScopedAllocator scope(&fail);
            EXPECT_EQ(m->pack(r).code(), 1);
        }
        EXPECT_EQ(m->format, 0u);
        EXPECT_EQ(fail.live, 0);
    }
}

// The overstrike filters against a direct reading of their conditions, over every key.
TEST(IntensityMap, OverstrikeFiltersOverAllKeys) {
    auto at = [](std::uint32_t key, int row, int col) {  // row, col in -2..2
        return ((key >> (24 - 5 * (row + 2) - (col + 2))) & 1u) != 0;
    };
    TVerticalOverstrikeFilter vertical;
    THorizontalOverstrikeFilter horizontal;
    for (std::uint32_t key = 0; key < (1u << 25); ++key) {
        bool self = at(key, 0, 0);
        bool gap = at(key, -1, -1) && at(key, -1, 0) && at(key, -1, 1) && !at(key, 0, -1) && !at(key, 0, 0) &&
                   !at(key, 0, 1) && at(key, 1, -1) && at(key, 1, 0) && at(key, 1, 1);
        bool v = self || (at(key, -1, 0) && !gap);
        ASSERT_EQ(vertical.test(key), v) << key;
        auto notch = [&](int row) { return at(key, row, -1) && !at(key, row, 0) && at(key, row, 1); };
        bool stems = (notch(-2) && notch(-1) && notch(0)) || (notch(-1) && notch(0) && notch(1)) ||
                     (notch(0) && notch(1) && notch(2));
        bool upper = at(key, -1, 0) && at(key, 0, 1) && !at(key, 1, -1) && !at(key, 1, 0) && !at(key, 1, 1);
        bool lower = !at(key, -1, -1) && !at(key, -1, 0) && !at(key, -1, 1) && at(key, 0, 1) && at(key, 1, 0);
        bool h = self || (at(key, 0, -1) && !stems && !upper && !lower);
        ASSERT_EQ(horizontal.test(key), h) << key;
    }
}

TEST(IntensityMap, Embolden) {
    TError r;
    auto dot = [] {
        auto m = make(0, 8, 8);
        m->setPixel({2, 2}, 1, 0);
        return m;
    };
    auto h = dot();
    EXPECT_EQ(h->embolden(r, 1, 0).code(), 0);
    EXPECT_EQ(h->pixel({2, 2}), 1u);
    EXPECT_EQ(h->pixel({3, 2}), 1u);
    EXPECT_EQ(h->pixel({2, 3}), 0u);
    auto v = dot();
    EXPECT_EQ(v->embolden(r, 0, 1).code(), 0);
    EXPECT_EQ(v->pixel({2, 2}), 1u);
    EXPECT_EQ(v->pixel({2, 3}), 1u);
    EXPECT_EQ(v->pixel({3, 2}), 0u);
    EXPECT_EQ(v->stride, 1);  // the buffer holds one more row than the recorded height

    auto stems = make(0, 8, 8);
    for (int y = 0; y <= 5; ++y) {
        stems->setPixel({2, y}, 1, 0);
        stems->setPixel({4, y}, 1, 0);
    }
    stems->embolden(r, 1, 0);
    for (int y = 0; y <= 5; ++y) EXPECT_EQ(stems->pixel({3, y}), 0u) << y;
    for (int y = 0; y <= 5; ++y) EXPECT_EQ(stems->pixel({5, y}), 1u) << y;

    auto four = make(3, 8, 8);
    EXPECT_EQ(four->embolden(r, 1, 0).code(), 4);
    EXPECT_EQ(four->applyFilter(r, THorizontalOverstrikeFilter()), nullptr);
    EXPECT_EQ(r.code(), 4);

    auto packed = make(0, 16, 8);
    for (int x = 2; x < 10; ++x) packed->setPixel({x, 3}, 1, 0);
    ASSERT_EQ(packed->pack(r).code(), 0);
    EXPECT_EQ(packed->embolden(r, 1, 1).code(), 0);
    EXPECT_TRUE(packed->isPacked());
    auto px = iterate(*packed, {0, 0}, nullptr);
    std::vector<Pixel> want;
    for (int y = 3; y <= 4; ++y)
        for (int x = 2; x <= 10; ++x) want.push_back({x, y, 1});
    EXPECT_EQ(px, want);
}

// Small maps through one step, read from the buffer (one more column or row than the recorded
// size). A clear pixel with ink on its left stays clear in the horizontal step's notch cases: the
// first row of 101 over 010 keeps its gap (row above clear, ink right and below) and its new ink
// lies in the fourth column, outside the recorded width, so pixel() reads it back as 101.
TEST(IntensityMap, EmboldenSmallMaps) {
    struct Case {
        std::vector<std::string> rows;
        int h, v;
        std::vector<std::string> want;
    } cases[] = {
        {{"101", "010"}, 1, 0, {"1011", "0110"}},
        {{"100", "000"}, 1, 0, {"1100", "0000"}},
        {{"101", "000"}, 1, 0, {"1111", "0000"}},
        {{"010", "000", "000"}, 0, 1, {"010", "010", "000", "000"}},
        {{"101", "010"}, 0, 1, {"101", "111", "010"}},
    };
    for (const Case& c : cases) {
        const int w = static_cast<int>(c.rows[0].size()), hgt = static_cast<int>(c.rows.size());
        auto m = make(0, w, hgt);
        for (int y = 0; y < hgt; ++y)
            for (int x = 0; x < w; ++x) m->setPixel({x, y}, c.rows[y][x] == '1', 0);
        TError r;
        ASSERT_EQ(m->embolden(r, c.h, c.v).code(), 0);
        std::vector<std::string> got;
        for (std::size_t y = 0; y < c.want.size(); ++y) {
            std::string row;
            for (std::size_t x = 0; x < c.want[0].size(); ++x)
                row += (m->data[y * m->stride + x / 8] >> (7 - x % 8)) & 1 ? '1' : '0';
            got.push_back(row);
        }
        EXPECT_EQ(got, c.want) << c.rows[0] << "/" << c.rows[1] << " h " << c.h << " v " << c.v;
        EXPECT_EQ(m->width, w);
    }
}

TEST(IntensityMap, CleanUpClosesSlitsBetweenStems) {
    // A closed one-pixel slit three rows high survives the horizontal step (its exceptions keep
    // gaps between stems open); the first clean-up pass then fills it, two or three of its
    // corners being ink.
    auto m = make(0, 8, 8);
    for (int x = 1; x <= 3; ++x) m->setPixel({x, 1}, 1, 0);
    for (int y = 2; y <= 4; ++y) {
        m->setPixel({1, y}, 1, 0);
        m->setPixel({3, y}, 1, 0);
    }
    m->setPixel({2, 5}, 1, 0);
    TError r;
    m->embolden(r, 1, 0);
    EXPECT_EQ(r.code(), 0);
    for (int y = 2; y <= 4; ++y) EXPECT_EQ(m->pixel({2, y}), 1u) << y;
    // Without the clean-up the step alone leaves the slit open.
    auto plain = make(0, 8, 8);
    for (int x = 1; x <= 3; ++x) plain->setPixel({x, 1}, 1, 0);
    for (int y = 2; y <= 4; ++y) {
        plain->setPixel({1, y}, 1, 0);
        plain->setPixel({3, y}, 1, 0);
    }
    plain->setPixel({2, 5}, 1, 0);
    plain->overstrikeHorizontally(r);
    EXPECT_EQ(plain->pixel({2, 3}), 0u);
}

TEST(PixelIterator, PartCases) {
    TError r;
    // 8 x 1, one bit, code 111 and R = 3: 3 literal pixels, then 5 background.
    std::uint8_t runs[2] = {0xEA, 0x00};  // 111 010 100
    auto m = make(0x80, 8, 1, 2, runs);
    EXPECT_EQ(iterate(*m, {0, 0}, nullptr), (std::vector<Pixel>{{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}));

    // 4-bit packed: a raw row, a repeat row, then a full row after the 3 repeat bits.
    std::vector<std::uint8_t> bytes(8, 0);
    TBitWriter w(bytes.data(), bytes.size());
    w.write(0, 1);
    for (std::uint32_t v : {1u, 2u, 0u}) w.write(v, 4);
    w.write(5, 3);
    w.write(9, 4);
    auto rep = make(0x83, 3, 3, 8, bytes.data());
    EXPECT_EQ(iterate(*rep, {10, 20}, nullptr),
              (std::vector<Pixel>{{10, 20, 1}, {11, 20, 2}, {10, 21, 1}, {11, 21, 2}, {10, 22, 15}, {11, 22, 15},
                                  {12, 22, 15}}));
    // A clip two columns into raw rows: the pixel at the left edge has x = clip left.
    TRect clip{12, 0, 100, 100};
    EXPECT_EQ(iterate(*rep, {10, 20}, &clip), (std::vector<Pixel>{{12, 22, 15}}));

    // A colour map yields every pixel, the background value included.
    auto colour = make(0x2F, 2, 1);
    EXPECT_EQ(iterate(*colour, {0, 0}, nullptr).size(), 2u);

    // Subpixel full row of width 1 gives the window 63.
    std::uint8_t full[1] = {0x90};
    auto sub = make(0xC2, 1, 1, 1, full);
    EXPECT_EQ(iterate(*sub, {0, 0}, nullptr), (std::vector<Pixel>{{0, 0, 63}}));
}

TEST(PixelIterator, PaletteBlendAndCoverage) {
    TError r;
    const std::uint32_t entries[3] = {0x00112233, 0xFF445566, 0x80FF0000};
    TPalette palette{3, entries};
    std::uint32_t handle = RegisterPalette(r, &palette);
    ASSERT_NE(handle, 0u);
    auto m = make(0x127, 4, 1);
    for (int x = 0; x < 4; ++x) m->setPixel({x, 0}, static_cast<std::uint32_t>(x), 0);
    m->setTrailer(r, handle);
    TIntensityMapIterator it(*m, {0, 0}, nullptr, 255, nullptr, nullptr);
    std::vector<std::tuple<std::uint32_t, std::int32_t>> got;
    while (it.next()) got.emplace_back(it.blendOver(0x00000000), it.coverage());
    // Opaque entry replaces, invisible keeps the destination, an index past the palette is invisible.
    EXPECT_EQ(got, (std::vector<std::tuple<std::uint32_t, std::int32_t>>{
                       {0x00112233, 255}, {0x00000000, 0}, {blendColor(0x80FF0000, 0, 255, 255), 127}, {0, 0}}));
    UnregisterPalette(handle);
    TIntensityMapIterator gone(*m, {0, 0}, nullptr, 255, nullptr, nullptr);
    ASSERT_TRUE(gone.next());
    EXPECT_EQ(gone.blendOver(0x00ABCDEF), 0x00ABCDEFu);
    EXPECT_EQ(gone.coverage(), 0);

    // Coverage by depth with alpha and a lookup table.
    std::uint8_t table[256];
    for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(255 - i);
    auto m4 = make(3, 2, 1);
    m4->setPixel({0, 0}, 15, 0);
    std::uint32_t red = 0x00FF0000;
    TIntensityMapIterator c4(*m4, {0, 0}, &red, 128, table, nullptr);
    ASSERT_TRUE(c4.next());
    EXPECT_EQ(c4.coverage(), 255 - 128);
    EXPECT_EQ(c4.blendOver(0), blendColor(red, 0, 128, 0));
    EXPECT_FALSE(c4.next());
}

// Random maps of every depth and flag, packed and walked with random clips: the packed map
// yields exactly the pixels of the unpacked one.
TEST(PixelIterator, PackedAndUnpackedAgree) {
    std::mt19937 rng(1234);
    int packedCount = 0;
    for (int round = 0; round < 3000; ++round) {
        int depth = 1 + static_cast<int>(rng() % 32);
        bool subpixel = rng() % 6 == 0;
        std::uint32_t format = static_cast<std::uint32_t>(depth - 1);
        if (subpixel) format = 0x42;
        else if (rng() % 3 == 0) format |= kMapColour;
        if (!subpixel && rng() % 4 == 0) format |= kMapTrailer;
        // (A subpixel full row of width 1 reads as the window 63, not as its pixels.)
        int w = (subpixel ? 2 : 1) + static_cast<int>(rng() % 20), h = 1 + static_cast<int>(rng() % 12);
        auto m = make(format, w, h);
        std::uint32_t full = depth == 32 ? 0xFFFFFFFFu : (1u << (subpixel ? 3 : depth)) - 1;
        // Rows of a few shapes: runs, full, empty, copies of the previous row, noise.
        for (int y = 0; y < h; ++y) {
            int kind = static_cast<int>(rng() % 5);
            for (int x = 0; x < w; ++x) {
                std::uint32_t v = 0;
                if (kind == 0) v = ((x / 3) % 2) ? static_cast<std::uint32_t>(rng()) & full : 0;
                else if (kind == 1) v = full;
                else if (kind == 3 && y > 0) v = m->pixel({x, y - 1});
                else if (kind == 4) v = static_cast<std::uint32_t>(rng()) & full;
                m->setPixel({x, y}, v, 0);
            }
        }
        TError r;
        if (m->hasTrailer()) m->setTrailer(r, 0x7F000001);
        auto copy = make(m->format, w, h, m->stride, m->data);
        TPoint origin{static_cast<int>(rng() % 9) - 4, static_cast<int>(rng() % 9) - 4};
        TRect clip{static_cast<int>(rng() % 30) - 8, static_cast<int>(rng() % 20) - 8, 0, 0};
        clip.right = clip.left + static_cast<int>(rng() % 30);
        clip.bottom = clip.top + static_cast<int>(rng() % 20);
        const TRect* c = rng() % 4 ? &clip : nullptr;
        auto want = expected(*copy, origin, c);
        ASSERT_EQ(iterate(*copy, origin, c), want) << round;
        if (m->pack(r).code() == 0) {
            ++packedCount;
            ASSERT_EQ(m->format, copy->format | kMapPacked);
            ASSERT_EQ(m->trailer(), copy->trailer());
            ASSERT_EQ(iterate(*m, origin, c), want) << round;
        } else {
            ASSERT_EQ(r.code(), 0x52450008);
        }
    }
    EXPECT_GT(packedCount, 1000);
}

// A test-side encoder writes every row kind, repeats of each included; the iterator reads back
// what was meant, also through clips.
TEST(PixelIterator, EncodedRowKinds) {
    std::mt19937 rng(99);
    for (int round = 0; round < 2000; ++round) {
        int depth = std::vector<int>{1, 4, 8, 16, 3}[rng() % 5];
        bool subpixel = depth == 3;
        std::uint32_t M = (1u << depth) - 1;
        int w = (subpixel ? 2 : 1) + static_cast<int>(rng() % 13), h = 1 + static_cast<int>(rng() % 8);
        int R = BitLength(static_cast<std::uint32_t>(w - 1));
        std::vector<std::uint8_t> bytes(4096, 0);
        TBitWriter out(bytes.data(), bytes.size());
        std::vector<std::vector<std::uint32_t>> rows;
        std::vector<std::uint32_t> last;
        for (int y = 0; y < h; ++y) {
            int kind = static_cast<int>(rng() % 5);
            if (kind == 4 && y == 0) kind = 0;
            std::vector<std::uint32_t> row(static_cast<std::size_t>(w), 0);
            if (kind == 0) {
                out.write(0, 1);
                for (auto& v : row) out.write(v = rng() & M, depth);
            } else if (kind == 1) {
                bool isFull = rng() % 2;
                out.write(isFull ? 9 : 8, 4);
                if (isFull) row.assign(row.size(), M);
            } else if (kind == 2 || kind == 3) {
                bool literal = kind == 3;
                out.write(literal ? 7 : 6, 3);
                for (int x = 0; x < w;) {
                    int len = 1 + static_cast<int>(rng() % static_cast<unsigned>(w - x));
                    out.write(static_cast<std::uint32_t>(len - 1), R);
                    for (int i = 0; i < len; ++i, ++x) {
                        if (!literal) continue;
                        auto& v = row[static_cast<std::size_t>(x)];
                        v = depth == 1 ? 1 : rng() & M;
                        if (depth > 1) out.write(v, depth);
                    }
                    literal = !literal;
                }
            } else {
                out.write(5, 3);
                row = last;
            }
            rows.push_back(row);
            if (kind != 4) last = row;
        }
        std::uint32_t format = subpixel ? 0xC2u : static_cast<std::uint32_t>(depth - 1) | 0x80u;
        auto m = make(format, w, h, static_cast<int>(out.bytesUsed()), bytes.data());
        TPoint origin{static_cast<int>(rng() % 5) - 2, static_cast<int>(rng() % 5) - 2};
        TRect clip{static_cast<int>(rng() % 10) - 3, static_cast<int>(rng() % 8) - 3, 0, 0};
        clip.right = clip.left + 1 + static_cast<int>(rng() % 14);
        clip.bottom = clip.top + 1 + static_cast<int>(rng() % 9);
        const TRect* c = rng() % 3 ? &clip : nullptr;
        std::vector<Pixel> want;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int tx = origin.x + x, ty = origin.y + y;
                if (c && (tx < c->left || tx >= c->right || ty < c->top || ty >= c->bottom)) continue;
                auto px = [&](int i) { return i < 0 || i >= w ? 0u : rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(i)]; };
                std::uint32_t v = subpixel ? (px(x - 1) << 6) | (px(x) << 3) | px(x + 1) : px(x);
                if (v) want.push_back({tx, ty, v});
            }
        ASSERT_EQ(iterate(*m, origin, c), want) << round;
    }
}

// Packed bytes are untrusted: a stream cut short reads as zero bits, never past the buffer, and
// a repeat code on the first row reads as a zero row.
TEST(PixelIterator, UntrustedStreams) {
    std::uint8_t repeatFirst[1] = {0xA0};  // 101, then 0 bits: raw zeros
    auto m = make(0x87, 4, 2, 1, repeatFirst);
    EXPECT_TRUE(iterate(*m, {0, 0}, nullptr).empty());
    std::uint8_t cut[1] = {0x7F};  // raw row of 8-bit pixels, only 7 bits present
    auto c = make(0x87, 3, 3, 1, cut);
    EXPECT_EQ(iterate(*c, {0, 0}, nullptr), (std::vector<Pixel>{{0, 0, 0xFE}}));
    auto empty = make(0x87, 1000, 1000, 0, nullptr);
    EXPECT_TRUE(iterate(*empty, {0, 0}, nullptr).empty());
}

// anyValueFrom judges zero, full and repeated rows and runs without data whole: on random packed
// streams (any depth, colour or not) and unpacked maps it answers as walking every pixel does,
// values taken as signed numbers.
TEST(PixelIterator, AnyValueFromAgreesWithTheWalk) {
    std::mt19937 rng(51);
    for (int round = 0; round < 3000; ++round) {
        const int depths[] = {1, 4, 8, 16, 24, 32};
        const int depth = depths[rng() % 6];
        const bool packed = rng() % 4 != 0;
        const std::uint32_t format = static_cast<std::uint32_t>(depth - 1) | (packed ? kMapPacked : 0u) |
                                     (rng() % 2 ? kMapColour : 0u);
        const int w = 1 + static_cast<int>(rng() % 40), h = 1 + static_cast<int>(rng() % 20);
        const int stride = packed ? 1 + static_cast<int>(rng() % 200) : (w * depth + 7) / 8;
        const int length = packed ? stride : h * stride;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
        // Mostly row codes with few data bits, so that every row kind and run shows.
        const std::uint8_t bias = static_cast<std::uint8_t>(rng() % 2 ? 0x88 : 0x00);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng() % 3 ? rng() : bias);
        auto m = make(format, w, h, stride, bytes.data());
        std::int64_t largest = INT64_MIN;
        for (const Pixel& p : iterate(*m, {0, 0}, nullptr))
            largest = std::max<std::int64_t>(largest, static_cast<std::int32_t>(p.v));
        for (std::int64_t limit : {std::int64_t{1}, std::int64_t{2}, std::int64_t{255}, largest, largest + 1,
                                   std::int64_t{INT32_MAX}}) {
            if (limit < 1 || limit > INT32_MAX) continue;
            TIntensityMapIterator it(*m, {0, 0}, nullptr, 255, nullptr, nullptr);
            EXPECT_EQ(it.anyValueFrom(static_cast<std::int32_t>(limit)), largest >= limit)
                << round << " depth " << depth << " packed " << packed << " " << w << "x" << h << " limit " << limit;
        }
    }
}
