// Fonts, font instances and the glyph caches: resolution, pins, versions, the shared budget,
// purges and the out-of-memory loop, over the description rasterizer.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/sl_globals.h"
#include "desc_rasterizer.h"
#include "render/or_engine.h"
#include "render_test_support.h"

using namespace OrvRender;
using OrvBase::TError;
using ztest::DescTypeface;
using ztest::LoadDescription;

namespace {

struct Engine : ztest::FontEngine {
    DescTypeface* load(const std::string& body, const char* family = "Sans") {
        CFontResource* res = nullptr;
        EXPECT_EQ(LoadDescription(engine, std::string("DESC\nface ") + family + "\n" + body, &res).code(), 0);
        return res ? static_cast<DescTypeface*>(res->typeface(0)) : nullptr;
    }
    TFontSpec spec(const char* family = "Sans", int size = 16, std::uint32_t style = 0x40) {
        TFontSpec s;
        s.setFamilyLatin1(family);
        s.style = style;
        s.request.size = size;
        return s;
    }
    TGlyphCache& cache() { return *engine.glyphCache; }
};

TEST(Font, SizesSpecsAndResolution) {
    Engine e;
    DescTypeface* sans = e.load("style 0x40\n");
    TFont font;
    font.init(&e.engine, e.spec());
    EXPECT_EQ(font.typeface(), sans);
    std::int32_t id = font.specId;
    struct { int set, want; } sizes[] = {{0, 1}, {600, 511}, {16, 16}};
    for (auto c : sizes) {
        font.setSize(c.set);
        EXPECT_EQ(font.spec.request.size, c.want);
    }
    id = font.specId;
    font.setSize(16);  // unchanged: same id
    EXPECT_EQ(font.specId, id);
    EXPECT_EQ(font.face, sans);  // scalable: kept

    TError r;
    ASSERT_NE(font.glyph(r, 'A', true, 0, 0, true), nullptr);
    TFontInstance* instance = font.instance;
    font.setSpec(font.spec);  // equal: nothing changes
    EXPECT_EQ(font.specId, id);
    EXPECT_EQ(font.instance, instance);

    // Specs that differ only in the script mask share one instance.
    TFont other;
    TFontSpec s = e.spec();
    s.scripts = 0x6;
    other.init(&e.engine, s);
    ASSERT_NE(other.glyph(r, 'A', true, 0, 0, true), nullptr);
    EXPECT_EQ(other.instance, instance);

    // A font whose collection gains fonts resolves again.
    DescTypeface* better = e.load("style 0x40\n", "Sans");
    EXPECT_NE(better, nullptr);
    std::int32_t g = font.generation;
    font.typeface();
    EXPECT_NE(font.generation, g);

    // A fixed-size face is resolved again on resizing.
    DescTypeface* pixel = e.load("style 0x40\nsizes 12\n", "Pixel");
    TFont fixed;
    fixed.init(&e.engine, e.spec("Pixel", 12));
    EXPECT_EQ(fixed.typeface(), pixel);
    fixed.setSize(13);
    EXPECT_EQ(fixed.face, nullptr);

    // No engine, no typeface.
    TFont loose;
    EXPECT_EQ(loose.glyph(r, 'A', true, 0, 0, true), nullptr);
    EXPECT_EQ(r.code(), OrvBase::kErrNotAttached);
    TFont none;
    none.init(&e.engine, e.spec());
    r = TError();
    EXPECT_EQ(none.glyph(r, 'A', true, 0, 0, false), nullptr);
    EXPECT_EQ(r.code(), OrvBase::kErrNoTypeface);
}

TEST(GlyphCache, KeysPhasesSerialsAndFallbackGlyphs) {
    Engine e;
    DescTypeface* sans = e.load("style 0x40\n");
    e.load("style 0x40\nscripts 0x40000000\nranges ff01-ff60\n", "Han");
    TFont font;
    font.init(&e.engine, e.spec());
    TError r;
    CGlyph* a = font.glyph(r, 'A', true, 0, 0, true);
    EXPECT_EQ(font.glyph(r, 'A', true, 0, 0, true), a);
    CGlyph* p5 = font.glyph(r, 'A', true, 5, -3, true);
    CGlyph* p7 = font.glyph(r, 'A', true, 7, -3, true);
    ASSERT_TRUE(a && p5 && p7);
    EXPECT_NE(p5, a);
    EXPECT_NE(p5, p7);
    EXPECT_EQ(font.glyph(r, 'A', true, 5, -3, true), p5);
    EXPECT_EQ(e.cache().plain.count(), 1);
    EXPECT_EQ(e.cache().transformed.count(), 2);
    EXPECT_EQ(font.instance->pins, 3);
    EXPECT_EQ(e.engine.stats.glyphsCreated, 3);
    EXPECT_EQ(e.engine.glyphCount(), 1);

    // Glyphs named by number: a known serial, then an unknown one.
    std::int32_t byNumber = static_cast<std::int32_t>(0x80000000u | (static_cast<std::uint32_t>(sans->serial) << 16) | 'B');
    EXPECT_NE(font.glyph(r, byNumber, true, 0, 0, true), nullptr);
    EXPECT_EQ(font.glyph(r, static_cast<std::int32_t>(0x80000000u | (0x7FFFu << 16) | 'B'), true, 0, 0, true), nullptr);
    EXPECT_EQ(r.code(), OrvBase::kErrNotFound);

    // A cached fallback glyph is refused without fallback.
    r = TError();
    CGlyph* han = font.glyph(r, 0xFF21, true, 0, 0, true);
    ASSERT_NE(han, nullptr);
    EXPECT_EQ(han->glyphFlags, CGlyph::kFallbackGlyph);
    EXPECT_EQ(font.glyph(r, 0xFF21, false, 0, 0, true), nullptr);
    EXPECT_EQ(r.code(), OrvBase::kErrNotFound);
    r = TError();
    EXPECT_EQ(font.glyph(r, 0xFF21, true, 0, 0, true), han);
}

TEST(GlyphCache, SharedBudgetTrimsTheOtherCache) {
    Engine e;
    e.load("style 0x40\nranges 20-2000\n");
    TFont font;
    font.init(&e.engine, e.spec("Sans", 64));
    TError r;
    for (int c = 0x100; c < 0x300; ++c) ASSERT_NE(font.glyph(r, c, true, 0, 0, true), nullptr);
    int plainBefore = e.cache().plain.count();
    EXPECT_LE(e.cache().plain.totalCost(), TGlyphCache::kGlyphBudget);
    for (int c = 0x100; c < 0x110; ++c) ASSERT_NE(font.glyph(r, c, true, 3, 0, true), nullptr);
    EXPECT_LT(e.cache().plain.count(), plainBefore);
    EXPECT_LE(e.cache().plain.totalCost() + e.cache().transformed.totalCost(), TGlyphCache::kGlyphBudget);
    EXPECT_EQ(e.cache().transformed.count(), 16);
}

// Glyphs remembered by the instance (one table for printable ASCII, a direct-mapped one for other
// codes, which the codes looked up between share slots of) are answered as the cache would: such
// a hit keeps its glyph recently used as a cache look-up does, and an evicted or purged glyph is
// made again.
TEST(GlyphCache, RememberedGlyphsAnswerAsTheCacheWould) {
    for (auto [kept, untouched] : {std::pair{0x41, 0x42}, std::pair{0xE01, 0xE02}}) {
        Engine e;
        e.load("style 0x40\nranges 20-2000\n");
        TFont font;
        font.init(&e.engine, e.spec("Sans", 64));
        TError r;
        CGlyph* a = font.glyph(r, kept, true, 0, 0, true);
        ASSERT_NE(font.glyph(r, untouched, true, 0, 0, true), nullptr);
        ASSERT_NE(a, nullptr);
        const int made = e.engine.stats.glyphsCreated;
        // Enough other glyphs to evict many times over; the kept code is looked up between them,
        // the untouched one is not.
        for (int c = 0x100; c < 0x400; ++c) {
            ASSERT_NE(font.glyph(r, c, true, 0, 0, true), nullptr);
            ASSERT_EQ(font.glyph(r, kept, true, 0, 0, true), a);
        }
        EXPECT_EQ(e.engine.stats.glyphsCreated, made + 0x300);
        ASSERT_NE(font.glyph(r, untouched, true, 0, 0, true), nullptr);
        EXPECT_EQ(e.engine.stats.glyphsCreated, made + 0x301);  // evicted and made again
        e.cache().purge(r);
        ASSERT_EQ(r.code(), 0);
        ASSERT_NE(font.glyph(r, kept, true, 0, 0, true), nullptr);
        EXPECT_EQ(e.engine.stats.glyphsCreated, made + 0x302);
        EXPECT_EQ(e.cache().plain.count(), 1);
    }
}

TEST(GlyphCache, PinnedInstancesSurviveAndVersionsRise) {
    Engine e;
    e.load("style 0x40\n");
    TFont font;
    font.init(&e.engine, e.spec());
    TError r;
    ASSERT_NE(font.glyph(r, 'A', true, 0, 0, true), nullptr);
    TFontInstance* pinned = font.instance;
    std::int32_t version = e.cache().version;
    for (int size = 17; size < 17 + 300; ++size) {
        TFontSpec s = font.face->spec;
        s.request.size = size;
        ASSERT_NE(e.cache().findInstance(r, s), nullptr);
    }
    EXPECT_GT(e.cache().version, version);  // unpinned instances were evicted
    EXPECT_LE(e.cache().instances.count(), 199);
    EXPECT_EQ(e.cache().findInstance(r, font.face->spec), pinned);
    // release: unpinned instances go, the version rises.
    version = e.cache().version;
    e.cache().release(512);
    EXPECT_EQ(e.cache().instances.count(), 1);
    EXPECT_EQ(e.cache().version, version + 1);
}

TEST(GlyphCache, PurgeRefusedDuringLayout) {
    Engine e;
    DescTypeface* sans = e.load("style 0x40\n");
    TFont font;
    font.init(&e.engine, e.spec());
    TError r;
    ASSERT_NE(font.glyph(r, 'A', true, 0, 0, true), nullptr);
    ASSERT_NE(font.glyph(r, 'A', true, 1, 0, true), nullptr);
    CFontResource* res = e.engine.collection->resource(0);

    e.cache().beginLayout();
    EXPECT_EQ(e.cache().purge(r).code(), OrvBase::kErrCachesInUse);
    r = TError();
    EXPECT_EQ(e.engine.purgeCaches(r).code(), 0);
    EXPECT_EQ(sans->released, 1);
    TGlyphContext zero;
    EXPECT_EQ(e.engine.setGlyphContext(r, zero).code(), 0);
    EXPECT_EQ(e.cache().plain.count(), 1);
    EXPECT_EQ(e.cache().transformed.count(), 1);
    EXPECT_EQ(e.cache().instances.count(), 1);
    // Unloading would leave cached glyphs without their face: refused.
    EXPECT_EQ(e.engine.unloadFont(r, res).code(), OrvBase::kErrCachesInUse);
    e.cache().endLayout();

    r = TError();
    std::int32_t purges = e.engine.stats.purges;
    EXPECT_EQ(e.engine.purgeCaches(r).code(), 0);
    EXPECT_EQ(e.cache().plain.count() + e.cache().transformed.count() + e.cache().instances.count(), 0);
    EXPECT_EQ(e.engine.stats.purges, purges + 1);
    EXPECT_EQ(e.engine.unloadFont(r, res).code(), 0);
}

TEST(GlyphCache, EndLayoutBelowZeroIsFatal) {
    EXPECT_DEATH(
        {
            Engine e;
            e.cache().endLayout();
        },
        "");
}

TEST(GlyphCache, OutOfMemoryPurgesOrReleasesAndRetries) {
    for (bool inLayout : {false, true}) {
        OrvBase::THeap heap(0, 64 << 20);
        ztest::ScopedAllocator scope(&heap);
        {
            Engine e;
            e.load("style 0x40\nranges 20-2000\n");
            TFont font;
            font.init(&e.engine, e.spec("Sans", 32));
            TError r;
            for (int c = 0x100; c < 0x180; ++c) ASSERT_NE(font.glyph(r, c, true, 0, 0, true), nullptr);
            // Leave room for less than one more glyph.
            heap.limit = heap.used + 200;
            if (inLayout) e.cache().beginLayout();
            std::int32_t purges = e.engine.stats.purges;
            CGlyph* g = font.glyph(r, 0x200, true, 0, 0, true);
            EXPECT_NE(g, nullptr) << inLayout;
            EXPECT_EQ(r.code(), 0);
            if (inLayout) {
                EXPECT_EQ(e.engine.stats.purges, purges);
                EXPECT_GT(e.cache().plain.count(), TGlyphCache::kMinimumGlyphs - 1);
            } else {
                EXPECT_EQ(e.engine.stats.purges, purges + 1);
                EXPECT_EQ(e.cache().plain.count(), 1);
            }
            // With nothing left to free the look-up gives up with 1.
            heap.limit = 0;
            EXPECT_EQ(font.glyph(r, 0x201, true, 0, 0, true), nullptr);
            EXPECT_EQ(r.code(), OrvBase::kErrNoMemory);
            if (inLayout) e.cache().endLayout();
            heap.limit = 64 << 20;
        }
        EXPECT_EQ(heap.used, 0);
    }
}

TEST(GlyphCache, LookUpForLayout) {
    Engine e;
    e.load("style 0x40\n");
    TFont font;
    font.init(&e.engine, e.spec());
    font.typeface();
    TError r;
    CGlyph* g = nullptr;
    std::int32_t advance = 0;
    OrvBase::TRect box;
    // A code that no face has: result 3, and still the missing-glyph advance and box of the
    // 16-pixel font (8 pixels, (0, -8) to (7, 0)) for the caller to lay out.
    LookUpGlyph(r, font, 0x4E00, g, advance, box, 0, 0, false);
    EXPECT_EQ(r.code(), OrvBase::kErrNotFound);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(advance, 8 << 16);
    EXPECT_EQ(box, (OrvBase::TRect{0, -8, 7, 0}));
    r = TError();
    advance = 0;
    box = {};
    // No typeface at all: the same box, result 0.
    TFont unresolved;
    unresolved.init(&e.engine, e.spec("Nothing"));
    LookUpGlyph(r, unresolved, 'A', g, advance, box, 0, 0, true);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(advance, 8 << 16);
    EXPECT_EQ(box, (OrvBase::TRect{0, -8, 7, 0}));
    LookUpGlyph(r, font, 'A', g, advance, box, 0, 0, true);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(advance, g->metrics.advance);
    EXPECT_EQ(box, (OrvBase::TRect{0, -12, 8, 0}));
}

}  // namespace
