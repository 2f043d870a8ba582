// The scan converters against FreeType's rasterisers on the same DejaVu Sans outlines, drawn
// into the same buffers: the engine's 4 KB pool for both of its converters. Sizes 12, 24 and 48
// px over the Latin set, and 400 px over every eighth of its glyphs.
#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cstring>
#include <memory>
#include <vector>

#include "ratio_reporter.h"
#include "render/or_aa_raster.h"
#include "render/or_mono_raster.h"
#include "render/or_outline.h"

using namespace OrvRender;

namespace {

struct Glyph {
    std::unique_ptr<COutline> outline;  // engine form, y down, box at the origin
    FT_Outline ft{};                    // FreeType form, y up, box at the origin
    int width = 0, height = 0;
};

struct Face {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::vector<Glyph> glyphs[4];
    int maxWidth = 0, maxHeight = 0;

    Face() {
        FT_Init_FreeType(&library);
        // If the font file cannot be opened, the constructor returns with every glyph list empty,
        // and the benchmarks then loop over no glyphs.
        if (FT_New_Face(library, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &face)) return;
        const int sizes[4] = {12, 24, 48, 400};
        for (int s = 0; s < 4; ++s) {
            FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(sizes[s]));
            // Covers the code points from 0x21 up to 0x17E. At 400 px it takes only every eighth
            // one (0x21, 0x29, ...), which gives 44 code points, since 350 / 8 rounds up to 44.
            for (FT_ULong c = 0x21; c < 0x17F; c += sizes[s] == 400 ? 8 : 1) {
                FT_UInt index = FT_Get_Char_Index(face, c);
                // Skips code points that have no glyph and glyphs that fail to load. With no
                // hinting and no embedded bitmaps, the outline is the plain scaled outline in 26.6
                // units.
                if (!index || FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) continue;
                FT_Outline& o = face->glyph->outline;
                // Outlines without points are left out, since they would give an empty box.
                if (o.n_points == 0) continue;
                FT_BBox box;
                FT_Outline_Get_CBox(&o, &box);
                // Rounds the 26.6 control box outward to whole pixels: down for the minimum, up
                // for the maximum by adding 63. Example: xMin -70 >> 6 = -2 and xMax 650 → 713 >>
                // 6 = 11.
                long left = box.xMin >> 6, bottom = box.yMin >> 6, right = (box.xMax + 63) >> 6, top = (box.yMax + 63) >> 6;
                Glyph g;
                g.width = static_cast<int>(right - left);
                g.height = static_cast<int>(top - bottom);
                // The copy gets its own arrays, so it survives the next FT_Load_Glyph, which
                // overwrites face->glyph.
                FT_Outline_New(library, static_cast<FT_UInt>(o.n_points), o.n_contours, &g.ft);
                FT_Outline_Copy(&o, &g.ft);
                // Moves the box's lower-left corner to (0, 0) so both rasterisers draw into a
                // bitmap of exactly width x height. The shift is in 26.6 units, hence the factor
                // of 64.
                FT_Outline_Translate(&g.ft, -left * 64, -bottom * 64);
                g.outline = std::make_unique<COutline>();
                OrvBase::TError r;
                int first = 0;
                // FreeType's contours[c] holds the index of the last point of contour c, so first
                // starts one past the end of the previous contour.
                for (int c2 = 0; c2 < g.ft.n_contours; ++c2) {
                    std::vector<OrvBase::TOutlinePoint> pts;
                    for (int i = first; i <= g.ft.contours[c2]; ++i) {
                        int tag = FT_CURVE_TAG(g.ft.tags[i]);
                        // Flips y as height * 64 - y into the engine's y-down box, so the box
                        // bottom y = 0 at height 10 becomes 640. Tags map as on-curve 0, conic 1
                        // and cubic 2.
                        pts.push_back({static_cast<std::int32_t>(g.ft.points[i].x),
                                       static_cast<std::int32_t>(g.height * 64 - g.ft.points[i].y),
                                       tag == FT_CURVE_TAG_ON ? 0 : tag == FT_CURVE_TAG_CONIC ? 1 : 2});
                    }
                    g.outline->appendContour(r, pts.data(), static_cast<int>(pts.size()));
                    first = g.ft.contours[c2] + 1;
                }
                // Tracked across all four sizes, so one buffer per benchmark fits every glyph it
                // draws.
                maxWidth = std::max(maxWidth, g.width);
                maxHeight = std::max(maxHeight, g.height);
                glyphs[s].push_back(std::move(g));
            }
        }
    }
};

// Builds the face and every outline on first call. The benchmarks call this before their timed
// loops, so loading is not timed.
Face& face() {
    static Face f;
    return f;
}

// Any argument other than 12, 24 or 48 selects the 400 px set.
int sizeIndex(int px) { return px == 12 ? 0 : px == 24 ? 1 : px == 48 ? 2 : 3; }

void engineAntiAlias(benchmark::State& state) {
    Face& f = face();
    // The converter works in this 4 KB pool. Declared before raster, it is destroyed after it.
    std::vector<std::uint8_t> pool(4096);
    OrvBase::TError r;
    std::unique_ptr<CAntiAliasRaster> raster(CreateAntiAliasRaster(r, pool.data(), 4096));
    TIntensityMap map;
    // One byte per pixel, sized for the largest box, so stride = width fits every glyph.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(f.maxWidth * f.maxHeight));
    map.format = 7;
    map.data = buffer.data();
    for (auto _ : state) {
        for (Glyph& g : f.glyphs[sizeIndex(static_cast<int>(state.range(0)))]) {
            map.width = g.width;
            map.height = g.height;
            map.stride = g.width;
            // Clears only the bytes this glyph covers, the same amount the FreeType side clears.
            std::memset(buffer.data(), 0, static_cast<std::size_t>(g.width * g.height));
            raster->renderToMap(r, *g.outline, map, nullptr);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    // Leaves map without a pointer into buffer, which the vector owns.
    map.data = nullptr;
}

void freeTypeAntiAlias(benchmark::State& state) {
    Face& f = face();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(f.maxWidth * f.maxHeight));
    for (auto _ : state) {
        for (Glyph& g : f.glyphs[sizeIndex(static_cast<int>(state.range(0)))]) {
            std::memset(buffer.data(), 0, static_cast<std::size_t>(g.width * g.height));
            FT_Bitmap bitmap{};
            bitmap.rows = static_cast<unsigned>(g.height);
            bitmap.width = static_cast<unsigned>(g.width);
            // The pitch equals the width, so rows are packed like the engine map's stride. A
            // positive pitch puts the top row first, and FreeType flips its y-up outline to fit
            // that.
            bitmap.pitch = g.width;
            bitmap.buffer = buffer.data();
            bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
            // Gray mode with 256 levels selects FreeType's anti-aliasing rasteriser, which renders
            // into the caller's buffer.
            bitmap.num_grays = 256;
            FT_Outline_Get_Bitmap(f.library, &g.ft, &bitmap);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}

void engineMono(benchmark::State& state) {
    Face& f = face();
    std::vector<std::uint8_t> pool(4096);
    OrvBase::TError r;
    std::unique_ptr<CMonoRaster> raster(CreateMonoRaster(r, pool.data(), 4096));
    TIntensityMap map;
    // One bit per pixel with rows rounded up to whole bytes: width 13 needs (13 + 7) / 8 = 2 bytes
    // per row.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>((f.maxWidth + 7) / 8 * f.maxHeight));
    map.format = 0;
    map.data = buffer.data();
    for (auto _ : state) {
        for (Glyph& g : f.glyphs[sizeIndex(static_cast<int>(state.range(0)))]) {
            map.width = g.width;
            map.height = g.height;
            map.stride = (g.width + 7) / 8;
            std::memset(buffer.data(), 0, static_cast<std::size_t>(map.stride * g.height));
            raster->renderToMonoMap(r, *g.outline, map, nullptr);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    map.data = nullptr;
}

void freeTypeMono(benchmark::State& state) {
    Face& f = face();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>((f.maxWidth + 7) / 8 * f.maxHeight));
    for (auto _ : state) {
        for (Glyph& g : f.glyphs[sizeIndex(static_cast<int>(state.range(0)))]) {
            int pitch = (g.width + 7) / 8;
            std::memset(buffer.data(), 0, static_cast<std::size_t>(pitch * g.height));
            FT_Bitmap bitmap{};
            bitmap.rows = static_cast<unsigned>(g.height);
            bitmap.width = static_cast<unsigned>(g.width);
            bitmap.pitch = pitch;
            bitmap.buffer = buffer.data();
            // Mono mode selects FreeType's monochrome rasteriser, drawing into rows of the same
            // pitch as the engine's map.
            bitmap.pixel_mode = FT_PIXEL_MODE_MONO;
            FT_Outline_Get_Bitmap(f.library, &g.ft, &bitmap);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
}

}  // namespace

// The argument is the pixel size, which sizeIndex maps to a glyph set.
BENCHMARK(engineAntiAlias)->Arg(12)->Arg(24)->Arg(48)->Arg(400);
BENCHMARK(freeTypeAntiAlias)->Arg(12)->Arg(24)->Arg(48)->Arg(400);
BENCHMARK(engineMono)->Arg(12)->Arg(24)->Arg(48)->Arg(400);
BENCHMARK(freeTypeMono)->Arg(12)->Arg(24)->Arg(48)->Arg(400);

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Time ratios, ours over FreeType's (goal: at most 1.0).
    for (const char* size : {"12", "24", "48", "400"}) {
        const std::string s = size;
        // Run names are the function name plus "/" and the argument, so these strings must match
        // the registrations above.
        reporter.printRatio("anti-aliased " + s + " px / FreeType smooth time ratio", "engineAntiAlias/" + s,
                            "freeTypeAntiAlias/" + s);
        reporter.printRatio("monochrome " + s + " px / FreeType mono time ratio", "engineMono/" + s, "freeTypeMono/" + s);
    }
    benchmark::Shutdown();
    return 0;
}
