// The anti-aliased scan converter: the Part's shapes, pool sizes, and FreeType's smooth
// rasteriser as the oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "render/or_aa_raster.h"
#include "render_raster_support.h"
#include "render_test_support.h"

using namespace OrvRender;
using OrvBase::TError;
using ztest::AddRect;
using ztest::MapPtr;
using ztest::NewMap;

namespace {

// A span sink that records every span as a tuple in the order it arrives. width and height report
// the given size as the target's bounds.
struct SpanLog : MRenderSpan {
    int w, h;
    std::vector<std::tuple<int, int, int, int>> spans;  // row, x, length, coverage
    SpanLog(int width, int height) : w(width), h(height) {}
    void render(std::int32_t row, std::int32_t count, const TSpan* s) override {
        for (int i = 0; i < count; ++i) spans.emplace_back(row, s[i].x, s[i].length, s[i].coverage);
    }
    std::int32_t width() const override { return w; }
    std::int32_t height() const override { return h; }
};

// Owns a byte pool and a converter built over it. pool is declared first, so its storage exists
// before the converter is created; the destructor deletes the converter.
struct Raster {
    std::vector<std::uint8_t> pool;
    CAntiAliasRaster* handle;
    explicit Raster(int bytes) : pool(static_cast<std::size_t>(bytes)) {
        TError r;
        handle = CreateAntiAliasRaster(r, pool.data(), bytes);
        EXPECT_EQ(r.code(), 0);
    }
    ~Raster() { delete handle; }
    // Renders into map, optionally shifted by offset, and returns the result code (0 on success).
    std::int32_t draw(const OrvBase::MPath& path, TIntensityMap& map, const TPoint* offset = nullptr) {
        TError r;
        handle->renderToMap(r, path, map, offset);
        return r.code();
    }
};

// FreeType's smooth rasteriser into a map of the glyph's box (direct spans).
void freeTypeRender(FT_Library lib, FT_Outline& outline, const ztest::PlacedGlyph& g, TIntensityMap& map) {
    // The map plus the glyph box's left and top, used to place FreeType's spans in the map.
    struct Target {
        TIntensityMap* map;
        int left, top;
    } target{&map, g.left, g.top};
    FT_Raster_Params params{};
    params.source = &outline;
    // With the direct flag, FreeType calls gray_spans instead of writing a bitmap of its own.
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT;
    params.user = &target;
    params.gray_spans = [](int y, int count, const FT_Span* spans, void* user) {
        auto* t = static_cast<Target*>(user);
        // FreeType's y points up. With top 0, y = -1 becomes row 0, the map's first row.
        int row = -y - 1 - t->top;
        for (int i = 0; i < count; ++i)
            for (int k = 0; k < spans[i].len; ++k) {
                int x = spans[i].x + k - t->left;
                // Spans outside the map are dropped rather than written.
                if (row >= 0 && row < t->map->height && x >= 0 && x < t->map->width)
                    t->map->data[row * t->map->stride + x] = spans[i].coverage;
            }
    };
    ASSERT_EQ(FT_Outline_Render(lib, &outline, &params), 0);
}

}  // namespace

TEST(AntiAliasRaster, PartShapes) {
    // A 4096-byte pool, the same size the engine uses.
    Raster raster(4096);
    // Renders to spans on a w x h target and returns what the sink recorded.
    auto draw = [&](const COutline& o, int w = 4, int h = 4) {
        SpanLog log(w, h);
        TError r;
        raster.handle->renderToSpans(r, o, log, nullptr);
        EXPECT_EQ(r.code(), 0);
        return log.spans;
    };
    using Spans = std::vector<std::tuple<int, int, int, int>>;
    COutline pixel;
    // In 26.6 units, 64 to 128 covers exactly pixel (1,1).
    AddRect(pixel, 64, 64, 128, 128);
    EXPECT_EQ(draw(pixel), (Spans{{1, 1, 1, 255}}));
    COutline half;
    // x runs from 1.5 to 2 pixels across row 0, covering half of pixel 1, hence coverage 128.
    AddRect(half, 96, 0, 128, 64);
    EXPECT_EQ(draw(half), (Spans{{0, 1, 1, 128}}));
    // Each square lies 10 pixels outside the 4x4 target, so no spans are produced.
    for (auto [x0, y0] : std::vector<std::pair<int, int>>{{-640, 0}, {640, 0}, {0, -640}, {0, 640}}) {
        COutline away;
        AddRect(away, x0, y0, x0 + 128, y0 + 128);
        EXPECT_TRUE(draw(away).empty());
    }
    COutline same, opposite;
    AddRect(same, 0, 0, 128, 64);
    // The two same-direction rectangles cover pixels 0 to 2 between them. The overlap still counts
    // only once, giving one span of length 3 at 255.
    AddRect(same, 64, 0, 192, 64);
    EXPECT_EQ(draw(same), (Spans{{0, 0, 3, 255}}));
    AddRect(opposite, 0, 0, 128, 64);
    // false reverses the second rectangle, so the overlap at pixel 1 cancels to 0 and leaves
    // pixels 0 and 2.
    AddRect(opposite, 64, 0, 192, 64, false);
    EXPECT_EQ(draw(opposite), (Spans{{0, 0, 1, 255}, {0, 2, 1, 255}}));
    // Coverage left of the target is gathered at its edge and still fills the row.
    COutline wide;
    // The rectangle runs from -4.6875 to 2.5 pixels: pixels 0 and 1 are full and pixel 2 is half
    // covered.
    AddRect(wide, -300, 0, 160, 64);
    EXPECT_EQ(draw(wide), (Spans{{0, 0, 2, 255}, {0, 2, 1, 128}}));
    // A run as long as the previous one with the same coverage merges into it.
    COutline bar;
    AddRect(bar, 0, 0, 32, 64);
    // The rectangles from 0 to 0.5 and from 0.5 to 4 pixels come out as a single run of length 4.
    AddRect(bar, 32, 0, 64 * 4, 64);
    EXPECT_EQ(draw(bar), (Spans{{0, 0, 4, 255}}));

    // A format-3 map is refused with 0x5245000C.
    auto four = NewMap(3, 4, 4);
    TError r;
    raster.handle->renderToMap(r, pixel, *four, nullptr);
    EXPECT_EQ(r.code(), 0x5245000C);
    auto map = NewMap(7, 4, 4);
    // An offset of 64 units is one pixel, so pixel (1,1) lands at (2,1).
    TPoint offset{64, 0};
    raster.handle->renderToMap(r, pixel, *map, &offset);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(map->pixel({2, 1}), 255u);
    EXPECT_EQ(map->pixel({1, 1}), 0u);
}

TEST(AntiAliasRaster, BandsSplitUntilTheyFitOrFail) {
    // 256 cells: a grid of small squares needs more than 256 cells per band and is halved.
    COutline grid;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 20; ++x) AddRect(grid, x * 128 + 16, y * 64 + 16, x * 128 + 48, y * 64 + 48);
    Raster small(4096), large(1 << 20);
    auto a = NewMap(7, 40, 40), b = NewMap(7, 40, 40);
    EXPECT_EQ(small.draw(grid, *a), 0);
    EXPECT_EQ(large.draw(grid, *b), 0);
    // The small pool and the large pool must produce identical bytes.
    EXPECT_EQ(std::memcmp(a->data, b->data, 40 * 40), 0);
    EXPECT_EQ(a->pixel({0, 0}), 64u);
    // One row that needs more than 256 cells cannot be split.
    COutline row;
    // Each square spans x*2+0.75 to x*2+1.25 pixels, straddling two pixels. That makes 400 cells
    // in a single row.
    for (int x = 0; x < 200; ++x) AddRect(row, x * 128 + 48, 16, x * 128 + 80, 48);  // two cells each
    auto c = NewMap(7, 400, 1);
    // The small pool fails with 0x5245000E because the row cannot be split; the 1 MB pool draws
    // it.
    EXPECT_EQ(small.draw(row, *c), 0x5245000E);
    EXPECT_EQ(large.draw(row, *c), 0);
}

// Every DejaVu Sans glyph at 8 to 96 pixels against FreeType's smooth rasteriser; also the
// engine's 4 KB pool against a 1 MB one.
TEST(AntiAliasRaster, MatchesFreeTypeOnDejaVu) {
    ztest::FreeTypeFace ft;
    ASSERT_TRUE(ft.face);
    Raster small(4096), large(1 << 20);
    int worst = 0, glyphs = 0;
    long differing = 0, pixels = 0;
    for (int size : {8, 13, 24, 48, 96}) {
        // At 96 pixels only every seventh glyph is checked.
        for (unsigned g = 0; g < static_cast<unsigned>(ft.face->num_glyphs); g += (size == 96 ? 7 : 1)) {
            ztest::PlacedGlyph glyph;
            ztest::PlaceGlyph(ft, g, size, glyph);
            if (!glyph.ok) continue;
            ++glyphs;
            auto ours = NewMap(7, glyph.width, glyph.height), theirs = NewMap(7, glyph.width, glyph.height),
                 big = NewMap(7, glyph.width, glyph.height);
            // The offset is in 26.6 units and moves the glyph box's corner to the map's origin.
            TPoint offset{-glyph.left * 64, -glyph.top * 64};
            ASSERT_EQ(small.draw(glyph.outline, *ours, &offset), 0) << g;
            ASSERT_EQ(large.draw(glyph.outline, *big, &offset), 0) << g;
            // The pool size must not change a single byte.
            ASSERT_EQ(std::memcmp(ours->data, big->data, static_cast<std::size_t>(ours->stride * ours->height)), 0) << g;
            freeTypeRender(ft.library, ft.face->glyph->outline, glyph, *theirs);
            for (int y = 0; y < glyph.height; ++y)
                for (int x = 0; x < glyph.width; ++x) {
                    int d = std::abs(static_cast<int>(ours->pixel({x, y})) - static_cast<int>(theirs->pixel({x, y})));
                    worst = std::max(worst, d);
                    // Counts the pixels that are off by more than one unit.
                    differing += d > 1;
                    ++pixels;
                }
        }
    }
    RecordProperty("worst", worst);
    std::printf("glyphs %d, worst difference %d, pixels off by more than 1: %ld of %ld\n", glyphs, worst, differing,
                pixels);
    // Measured with FreeType 2.12: curves are flattened differently (coarser at small sizes here),
    // worst 35, under 4% of pixels off by more than 1.
    EXPECT_LE(worst, 40);
    EXPECT_LT(differing * 100, pixels * 5);
}

// Polygons (no curves): FreeType 2.12 steps its edges with its own rounding and turns negative
// coverage one unit down, so pixels differ by a few units (the exact areas below are the
// stricter check).
TEST(AntiAliasRaster, PolygonsMatchFreeType) {
    ztest::FreeTypeFace ft;
    // A fixed seed makes every run draw the same polygons.
    std::mt19937 rng(3);
    Raster raster(4096);
    int worst = 0;
    long overOne = 0, partial = 0;
    for (int round = 0; round < 1000; ++round) {
        COutline o;
        TError r;
        std::vector<OrvBase::TOutlinePoint> pts;
        // Each contour has 3 to 8 points within 0 to 2047 units, that is 0 to 32 pixels, matching
        // the 32x32 map.
        for (int i = 0, n = 3 + static_cast<int>(rng() % 6); i < n; ++i)
            pts.push_back({static_cast<int>(rng() % 2048), static_cast<int>(rng() % 2048), 0});
        o.appendContour(r, pts.data(), static_cast<int>(pts.size()));
        // The same contour built as a FreeType outline.
        ztest::FtOutline fto(o);
        ztest::PlacedGlyph g;
        g.width = 32;
        g.height = 32;
        auto ours = NewMap(7, 32, 32), theirs = NewMap(7, 32, 32);
        ASSERT_EQ(raster.draw(o, *ours), 0);
        freeTypeRender(ft.library, fto.outline, g, *theirs);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                int a = static_cast<int>(ours->pixel({x, y})), b = static_cast<int>(theirs->pixel({x, y}));
                // partial counts the pixels covered by either rasteriser.
                if (a || b) ++partial;
                worst = std::max(worst, std::abs(a - b));
                overOne += std::abs(a - b) > 1;
            }
    }
    std::printf("polygons: worst difference %d, pixels off by more than 1: %ld of %ld covered\n", worst,
                overOne, partial);
    // Measured with FreeType 2.12: at most 4, about 4% of covered pixels off by more than 1.
    EXPECT_LE(worst, 4);
    EXPECT_LT(overOne * 100, partial * 6);
}

// Triangles against their exact pixel areas (clipped polygon areas): each pixel within 2 units.
TEST(AntiAliasRaster, TrianglesMatchExactAreas) {
    std::mt19937 rng(11);
    Raster raster(4096);
    // Gives the triangle's area inside the unit pixel at (x0, y0). The polygon is clipped against
    // each of the pixel's four sides in turn, then the shoelace sum gives the area.
    auto clippedArea = [](std::vector<std::pair<double, double>> poly, double x0, double y0) {
        auto clip = [&](auto inside, auto cross) {
            std::vector<std::pair<double, double>> out;
            for (std::size_t i = 0; i < poly.size(); ++i) {
                auto a = poly[i], b = poly[(i + 1) % poly.size()];
                // For each edge a to b, a is kept if it is inside, and the crossing point is added
                // where the edge crosses the line.
                bool ia = inside(a), ib = inside(b);
                if (ia) out.push_back(a);
                if (ia != ib) out.push_back(cross(a, b));
            }
            poly = out;
        };
        auto atX = [](double x) {
            return [x](std::pair<double, double> a, std::pair<double, double> b) {
                double t = (x - a.first) / (b.first - a.first);
                return std::make_pair(x, a.second + t * (b.second - a.second));
            };
        };
        auto atY = [](double y) {
            return [y](std::pair<double, double> a, std::pair<double, double> b) {
                double t = (y - a.second) / (b.second - a.second);
                return std::make_pair(a.first + t * (b.first - a.first), y);
            };
        };
        clip([&](auto p) { return p.first >= x0; }, atX(x0));
        clip([&](auto p) { return p.first <= x0 + 1; }, atX(x0 + 1));
        clip([&](auto p) { return p.second >= y0; }, atY(y0));
        clip([&](auto p) { return p.second <= y0 + 1; }, atY(y0 + 1));
        double a = 0;
        for (std::size_t i = 0; i < poly.size(); ++i) {
            auto p = poly[i], q = poly[(i + 1) % poly.size()];
            a += p.first * q.second - q.first * p.second;
        }
        return std::abs(a) / 2;
    };
    int worst = 0;
    for (int round = 0; round < 300; ++round) {
        COutline o;
        TError r;
        std::vector<OrvBase::TOutlinePoint> pts;
        std::vector<std::pair<double, double>> poly;
        for (int i = 0; i < 3; ++i) {
            // Coordinates from 0 to 1023 units, that is 0 to 16 pixels, matching the 16x16 map.
            pts.push_back({static_cast<int>(rng() % 1024), static_cast<int>(rng() % 1024), 0});
            poly.emplace_back(pts.back().x / 64.0, pts.back().y / 64.0);
        }
        o.appendContour(r, pts.data(), 3);
        auto ours = NewMap(7, 16, 16);
        ASSERT_EQ(raster.draw(o, *ours), 0);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // The exact area, from 0 to 1, is scaled by 256 and truncated, then capped at 255.
                // A full pixel gives 256 and becomes 255.
                double exact = clippedArea(poly, x, y) * 256;
                int want = std::min(255, static_cast<int>(exact));
                worst = std::max(worst, std::abs(static_cast<int>(ours->pixel({x, y})) - want));
            }
    }
    std::printf("triangles: worst difference from the exact area %d\n", worst);
    EXPECT_LE(worst, 2);
}

// Creation: result 1 and nothing left allocated when the converter or its handle cannot be made.
TEST(AntiAliasRaster, CreationFailures) {
    std::vector<std::uint8_t> pool(4096);
    // With 0 allowed, the first allocation fails; with 1 allowed, the second does.
    for (int allowed : {0, 1}) {
        ztest::FailingAllocator fail(allowed);
        {
            ztest::ScopedAllocator scope(&fail);
            TError r;
            EXPECT_EQ(CreateAntiAliasRaster(r, pool.data(), 4096), nullptr);
            EXPECT_EQ(r.code(), 1);
        }
        // Once the scope ends, nothing taken from the failing allocator is still live.
        EXPECT_EQ(fail.live, 0);
    }
}
