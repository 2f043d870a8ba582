// The font model's hot paths against their anchors: warm-cache glyph look-ups against a hash map
// of the same keys, the LRU cache's hits against a hash map with an LRU list, and 8-bit glyph
// coverage drawn onto 32-bit and RGB565 targets against pixman's OVER with an a8 mask.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <array>
#include <cstring>
#include <list>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "../ratio_reporter.h"
#include "render/or_bitmap_context.h"
#include "render/or_blend_rows.h"
#include "render/or_engine.h"

using namespace OrvRender;
using OrvBase::TError;

namespace {

// A face whose glyphs are small boxes: enough for the look-up path.
class BoxFace : public CTypeface {
public:
    // The family "Box" and style 64 are the same values LookUp's spec asks for when it builds its
    // font.
    explicit BoxFace(CRenderingEngine& e) : CTypeface(e) { spec.setFamilyLatin1("Box"); spec.style = 64; }
    // Only the ascent is filled in; 12 matches the 12 rows of every box glyph.
    void prepare(CRenderingEngine&) override { metrics.v[TFontMetrics::kAscent] = 12; }
    // Printable ASCII, 0x20 to 0x7E: the 95 codes that LookUp warms and that both look-up
    // benchmarks ask for.
    bool hasGlyph(std::int32_t c) override { return c >= 0x20 && c < 0x7F; }
    OrvBase::TDataReader* dataReader() override { return nullptr; }
    // Every code gets the same 8 x 12 intensity map, so creation costs the same for each glyph and
    // only the look-up path differs between codes.
    CGlyph* createGlyph(TError& r, CRenderingEngine&, std::int32_t, int, int, std::uint32_t&) override {
        TIntensityMap* map = TIntensityMap::create(r, 7, 8, 12, 0, nullptr);
        return new CBitmapGlyph(this, map, TGlyphMetrics{0, -12, 9 << 16, 8, 12}, nullptr);
    }
};

// Whatever the source data, each resource it creates holds one BoxFace; createFontResource does
// not look at the data.
class BoxRasterizer : public CRasterizer {
public:
    CFontResource* createFontResource(TError& r, CRenderingEngine& e, OrvBase::MData*) override {
        auto* res = new CFontResource;
        res->addTypeface(r, new BoxFace(e));
        return res;
    }
};

// Loads a memory font through BoxRasterizer, builds a 16-pixel TFont on it and asks once for each
// of the 95 glyphs, so every timed look-up finds a glyph already made; the map stores those same
// glyph pointers under a key made from the instance pointer and the code.
struct LookUp {
    LookUp() {
        TError r;
        engine.setUp(r);
        engine.collection->addRasterizer(r, new BoxRasterizer);
        // Three bytes so that the source is not empty; the rasterizer registered above never reads
        // them.
        static const char bytes[] = "box";
        OrvBase::TFontSource src{};
        src.kind = OrvBase::TFontSource::kMemory;
        src.memory = bytes;
        src.length = 3;
        src.copy = true;
        CFontResource* res = nullptr;
        engine.loadFont(r, src, res, nullptr, false, 0, 0, 0);
        TFontSpec spec;
        spec.setFamilyLatin1("Box");
        spec.style = 64;
        spec.request.size = 16;
        font.init(&engine, spec);
        for (int c = 0x20; c < 0x7F; ++c) {
            CGlyph* g = font.glyph(r, c, true, 0, 0, true);
            // The instance pointer moves up 8 bits and the code fills the low byte, so codes below
            // 0x100 give distinct keys for one instance; for 'A' the key is (instance << 8) ^
            // 0x41.
            map[(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(font.instance)) << 8) ^ static_cast<std::uint64_t>(c)] = g;
        }
    }
    CRenderingEngine engine;
    TFont font;
    std::unordered_map<std::uint64_t, CGlyph*> map;
};

// Built on the first call, outside any timed loop, and shared by GlyphLookUp and HashMapLookUp.
LookUp& Fonts() {
    static LookUp l;
    return l;
}

void GlyphLookUp(benchmark::State& state) {
    LookUp& l = Fonts();
    TError r;
    // 95 look-ups per iteration, each with the same arguments the constructor used to warm the
    // font.
    for (auto _ : state)
        for (int c = 0x20; c < 0x7F; ++c) benchmark::DoNotOptimize(l.font.glyph(r, c, true, 0, 0, true));
}
BENCHMARK(GlyphLookUp);

void HashMapLookUp(benchmark::State& state) {
    LookUp& l = Fonts();
    // The instance part of the key is worked out once; find always succeeds because the
    // constructor inserted every code, so ->second is taken unchecked.
    std::uint64_t instance = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(l.font.instance)) << 8;
    for (auto _ : state)
        for (int c = 0x20; c < 0x7F; ++c) benchmark::DoNotOptimize(l.map.find(instance ^ static_cast<std::uint64_t>(c))->second);
}
BENCHMARK(HashMapLookUp);

// The glyph cache's shape: an index for 3,167 entries keyed by two pointer words, 1,000 entries
// cached, every look-up a hit, in a fixed random order.
struct CacheEntry : OrvBase::MCachedObject {
    // The second key word is the same constant for every entry, so keys differ only in the code
    // word.
    explicit CacheEntry(std::uintptr_t code) : words{code, 0x7F0000001000u} {}
    const void* key() const override { return words; }
    // Both words together: 16 bytes where uintptr_t is 8 bytes.
    int keyLength() const override { return sizeof words; }
    int cost() const override { return 1; }
    int useCount() const override { return 0; }
    std::uintptr_t words[2];
};

// Fills the TCache and the anchor's list and map with the same 1,000 entries, and records each
// entry's key for the timed loops.
struct Hits {
    Hits() {
        CacheEntry probe(0);
        // The byte offset of words inside the object as reached through its MCachedObject base,
        // measured on a probe rather than assumed from the layout; TCache receives it at
        // construction.
        const int offset = static_cast<int>(reinterpret_cast<const char*>(probe.words) -
                                            reinterpret_cast<const char*>(static_cast<OrvBase::MCachedObject*>(&probe)));
        cache = std::make_unique<OrvBase::TCache>(0x7FFFFFFF, 48, offset);
        // An index sized for 3,167 entries while only 1,000 are inserted.
        cache->createIndex(3167, nullptr);
        for (std::uintptr_t c = 0; c < 1000; ++c) {
            // Codes 0x20 + 7c run from 0x20 up to 0x1B71 at c = 999, all distinct.
            auto* e = new CacheEntry(0x20 + c * 7);
            cache->insert(e);
            // push_front leaves the newest entry at lru.begin(), the iterator the map keeps; list
            // iterators stay valid through the later splices.
            lru.push_front(e);
            map[e->words[0]] = lru.begin();
            keys.push_back({e->words[0], e->words[1]});
        }
        // A fixed seed gives the same shuffled order in every run, and both hit benchmarks walk
        // that one order.
        std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    }
    std::unique_ptr<OrvBase::TCache> cache;
    std::list<CacheEntry*> lru;
    std::unordered_map<std::uintptr_t, std::list<CacheEntry*>::iterator> map;
    std::vector<std::array<std::uintptr_t, 2>> keys;
};

Hits& CacheHits() {
    static Hits h;
    return h;
}

void CacheAllHits(benchmark::State& state) {
    Hits& h = CacheHits();
    // 1,000 finds per iteration, every key present.
    for (auto _ : state)
        for (const auto& k : h.keys) benchmark::DoNotOptimize(h.cache->find(k.data()));
}
BENCHMARK(CacheAllHits);

void MapLruAllHits(benchmark::State& state) {
    Hits& h = CacheHits();
    for (auto _ : state)
        for (const auto& k : h.keys) {
            auto it = h.map.find(k[0]);
            // A hit moves its entry to the front, as an LRU list needs; splice within one list
            // invalidates no iterator, so the map's iterators stay correct.
            if (it->second != h.lru.begin()) h.lru.splice(h.lru.begin(), h.lru, it->second);
            benchmark::DoNotOptimize(*it->second);
        }
}
BENCHMARK(MapLruAllHits);

// DejaVu Sans coverage at 16, 32 and 48 pixels, drawn over a 512 x 512 target.
struct Coverage {
    // Rasterizes each non-blank character of "The quick brown fox" at 16, 32 and 48 pixels with
    // the engine; if the font file cannot be opened the maps stay empty and the drawing benchmarks
    // draw nothing.
    Coverage() {
        TError r;
        engine.setUp(r);
        FT_Library library;
        FT_Face face;
        FT_Init_FreeType(&library);
        if (FT_New_Face(library, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &face)) return;
        for (int size : {16, 32, 48}) {
            FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size));
            for (char c : std::string("The quick brown fox")) {
                // Unhinted outlines and no embedded bitmaps, so every glyph goes through the
                // outline path.
                if (FT_Load_Char(face, static_cast<FT_ULong>(c), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) continue;
                FT_Outline& o = face->glyph->outline;
                // Spaces have no points; the 16 other characters give 48 maps when every load
                // succeeds.
                if (!o.n_points) continue;
                COutline outline;
                int first = 0;
                for (int k = 0; k < o.n_contours; ++k) {
                    std::vector<OrvBase::TOutlinePoint> pts;
                    // contours[k] is the index of the contour's last point, inclusive; first then
                    // moves one past it.
                    for (int i = first; i <= o.contours[k]; ++i) {
                        int tag = FT_CURVE_TAG(o.tags[i]);
                        // FreeType's y axis points up, so y is negated; the tags map on-curve to
                        // 0, conic to 1 and cubic to 2.
                        pts.push_back({static_cast<std::int32_t>(o.points[i].x), static_cast<std::int32_t>(-o.points[i].y),
                                       tag == FT_CURVE_TAG_ON ? 0 : tag == FT_CURVE_TAG_CONIC ? 1 : 2});
                    }
                    outline.appendContour(r, pts.data(), static_cast<int>(pts.size()));
                    first = o.contours[k] + 1;
                }
                OrvBase::TRect box = outline.controlBox(nullptr);
                TIntensityMap* map = TIntensityMap::create(r, 7, box.width(), box.height(), 0, nullptr);
                // The control box's corner scaled by 64, the scale of the 26.6 point coordinates,
                // shifts the outline so its box starts at the map's corner.
                OrvBase::TPoint origin{-box.left * 64, -box.top * 64};
                engine.rasterize(r, outline, *map, 0, &origin);
                maps.emplace_back(map);
            }
        }
        FT_Done_Face(face);
        FT_Done_FreeType(library);
    }
    CRenderingEngine engine;
    std::vector<std::unique_ptr<TIntensityMap>> maps;
};

Coverage& Glyphs() {
    static Coverage c;
    return c;
}

constexpr int kTarget = 512;

// Creates a kTarget-square target of the given format outside the timed loop and draws every map
// onto it each iteration, at the points of the walk DrawPixman also follows; items are the
// coverage pixels drawn.
void DrawOurs(benchmark::State& state, std::uint32_t format) {
    Coverage& g = Glyphs();
    TError r;
    TIntensityMap* target = TIntensityMap::create(r, format, kTarget, kTarget, 0, nullptr);
    CBitmapGraphicsContext context(g.engine, target);
    context.setTextColor(0x00204080);
    std::int64_t pixels = 0;
    for (auto _ : state) {
        int x = 0, y = 0;
        for (auto& m : g.maps) {
            context.drawBitmap(r, *m, {x, y});
            pixels += std::int64_t{m->width} * m->height;
            x += 37;
            // kTarget - 48 is 464: after 13 steps x is 481 and wraps to 0 while y moves by 53
            // modulo 464, so rows go 0, 53, ..., 424, then 13.
            if (x > kTarget - 48) x = 0, y = (y + 53) % (kTarget - 48);
        }
    }
    state.SetItemsProcessed(pixels);
    delete target;
}

void DrawPixman(benchmark::State& state, pixman_format_code_t format) {
    Coverage& g = Glyphs();
    int bpp = PIXMAN_FORMAT_BPP(format) / 8;
    // Enough 32-bit words for the target's bytes plus one: for r5g6b5 bpp is 2, so 512 * 512 * 2 /
    // 4 + 1 = 131,073 words, every byte 0xFF.
    std::vector<std::uint32_t> pixels(kTarget * kTarget * bpp / 4 + 1, 0xFFFFFFFF);
    pixman_image_t* dst = pixman_image_create_bits(format, kTarget, kTarget, pixels.data(), kTarget * bpp);
    // pixman colours take 16 bits a channel; alpha 0xFFFF is opaque.
    pixman_color_t colour{0x2020, 0x4040, 0x8080, 0xFFFF};
    pixman_image_t* src = pixman_image_create_solid_fill(&colour);
    std::vector<pixman_image_t*> masks;
    for (auto& m : g.maps)
        masks.push_back(pixman_image_create_bits(PIXMAN_a8, m->width, m->height, reinterpret_cast<std::uint32_t*>(m->data), m->stride));
    std::int64_t count = 0;
    for (auto _ : state) {
        int x = 0, y = 0;
        for (std::size_t i = 0; i < masks.size(); ++i) {
            // Same sequence of maps, sizes and placements as DrawOurs, so both sides draw the same
            // pixels at the same points.
            pixman_image_composite32(PIXMAN_OP_OVER, src, masks[i], dst, 0, 0, 0, 0, x, y, g.maps[i]->width, g.maps[i]->height);
            count += std::int64_t{g.maps[i]->width} * g.maps[i]->height;
            x += 37;
            if (x > kTarget - 48) x = 0, y = (y + 53) % (kTarget - 48);
        }
    }
    state.SetItemsProcessed(count);
    for (auto* m : masks) pixman_image_unref(m);
    pixman_image_unref(src);
    pixman_image_unref(dst);
}

// The loops of one level (the processor's best when it has not that one), the best level after.
void DrawAtLevel(benchmark::State& state, std::uint32_t format, BlendLevel level) {
    // The level returned for the kAvx2 request is kept and set again after the run, so the
    // benchmarks that follow do not stay at the level asked for here.
    const BlendLevel best = SetBlendRowsLevel(BlendLevel::kAvx2);
    SetBlendRowsLevel(level);
    DrawOurs(state, format);
    SetBlendRowsLevel(best);
}

void Coverage8To32(benchmark::State& s) { DrawOurs(s, 63); }
void Coverage8To32Sse2(benchmark::State& s) { DrawAtLevel(s, 63, BlendLevel::kSse2); }
void PixmanOverA8To32(benchmark::State& s) { DrawPixman(s, PIXMAN_a8r8g8b8); }
void Coverage8To565(benchmark::State& s) { DrawOurs(s, 47); }
void Coverage8To565Sse2(benchmark::State& s) { DrawAtLevel(s, 47, BlendLevel::kSse2); }
void PixmanOverA8To565(benchmark::State& s) { DrawPixman(s, PIXMAN_r5g6b5); }
BENCHMARK(Coverage8To32);
BENCHMARK(Coverage8To32Sse2);
BENCHMARK(PixmanOverA8To32);
BENCHMARK(Coverage8To565);
BENCHMARK(Coverage8To565Sse2);
BENCHMARK(PixmanOverA8To565);

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Time ratios, ours over the anchor's (goal: at most 1.0).
    reporter.printRatio("GlyphLookUp / HashMapLookUp time ratio", "GlyphLookUp", "HashMapLookUp");
    reporter.printRatio("CacheAllHits / MapLruAllHits time ratio", "CacheAllHits", "MapLruAllHits");
    reporter.printRatio("Coverage8To32 / PixmanOverA8To32 time ratio", "Coverage8To32", "PixmanOverA8To32");
    reporter.printRatio("Coverage8To565 / PixmanOverA8To565 time ratio", "Coverage8To565", "PixmanOverA8To565");
    // The SSE2 runs are compared with the same pixman anchors as the default level.
    reporter.printRatio("Coverage8To32Sse2 / PixmanOverA8To32 time ratio", "Coverage8To32Sse2", "PixmanOverA8To32");
    reporter.printRatio("Coverage8To565Sse2 / PixmanOverA8To565 time ratio", "Coverage8To565Sse2", "PixmanOverA8To565");
    benchmark::Shutdown();
    return 0;
}
