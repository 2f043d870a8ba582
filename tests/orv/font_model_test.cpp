// The font model: records, loading and face rings, matching, family mappings, typeface
// configuration, blank glyphs and the fallback chain, over the description rasterizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desc_rasterizer.h"
#include "render/or_engine.h"
#include "render_test_support.h"

using namespace OrvRender;
using OrvBase::TError;
using ztest::DescTypeface;
using ztest::LoadDescription;

namespace {

// An engine with the description rasterizer.
struct Engine : ztest::FontEngine {
    // Loads description text into the engine, optionally renamed to family and marked
    // fallback-only, and expects success. It returns the resource's first typeface as a
    // DescTypeface, or null when no resource came back.
    DescTypeface* load(const std::string& text, const char* family = nullptr, bool fallbackOnly = false) {
        CFontResource* res = nullptr;
        TError r = LoadDescription(engine, text, &res, family, fallbackOnly);
        EXPECT_EQ(r.code(), 0) << text;
        return res ? static_cast<DescTypeface*>(res->typeface(0)) : nullptr;
    }
    // Builds a TFontSpec from a Latin-1 family, style word, script bits and pixel size, then asks
    // the engine to match it. fallbackOnly defaults to true; the matching table shows that only
    // then are fallback-only faces found.
    CTypeface* find(const char* family, std::uint32_t style = 0, std::int32_t code = 0, bool fallbackOnly = true,
                    std::uint32_t scripts = 0, int size = 16) {
        TFontSpec spec;
        spec.setFamilyLatin1(family);
        spec.style = style;
        spec.scripts = scripts;
        spec.request.size = size;
        return engine.findTypeface(spec, code, fallbackOnly);
    }
    // Converts the Latin-1 text and hands it to setFamilyMapping as one mapping line, expecting no
    // error.
    void map(const char* text) {
        TError r;
        OrvBase::CString s;
        s.assignLatin1(r, text);
        engine.collection->setFamilyMapping(r, s);
        EXPECT_EQ(r.code(), 0);
    }
    // The collection's lastScore holds the score of the most recent match, so each test reads it
    // right after the find it checks.
    std::uint32_t score() const { return engine.collection->lastScore; }
};

// Builds a minimal description: the DESC header, a face line naming the family, then the extra
// lines verbatim, each ending in its own newline.
std::string Face(const char* family, const char* extra = "") {
    return std::string("DESC\nface ") + family + "\n" + extra;
}

// maximize keeps the larger value per slot. Odd slots hold 10 against i, giving max(10, i); even
// slots hold -5 against i, giving i. clear then zeroes every slot.
TEST(FontRecords, MetricsAndWeight) {
    TFontMetrics a, b;
    for (int i = 0; i < TFontMetrics::kCount; ++i) {
        a.v[i] = i % 2 ? 10 : -5;
        b.v[i] = i;
    }
    a.maximize(b);
    for (int i = 0; i < TFontMetrics::kCount; ++i) EXPECT_EQ(a.v[i], i % 2 ? std::max(10, i) : i);
    a.clear();
    for (int v : a.v) EXPECT_EQ(v, 0);

    // setWeight replaces only the low byte of the style word 0x1140: 0 gives 0x1100 and 128 gives
    // 0x1180. The out-of-range values 256 and -1 leave 0x1140 as it was.
    struct { int value; std::uint32_t want; } cases[] = {{0, 0x1100}, {255, 0x11FF}, {128, 0x1180}, {256, 0x1140}, {-1, 0x1140}};
    for (auto c : cases) {
        TFontSpec s;
        s.style = 0x1140;
        s.setWeight(c.value);
        EXPECT_EQ(s.style, c.want) << c.value;
    }
}

TEST(FontRecords, StyleCloseness) {
    // Identical style words reach the full closeness of 0xFF.
    EXPECT_EQ(StyleCloseness(0x140, 0x140), 0xFFu);
    // Everything equal but the weight: 128 + 64 + (256 - 64) / 8 + 16 + 12.
    EXPECT_EQ(StyleCloseness(0x80, 0x40), 128u + 64 + 24 + 16 + 12);
    // Weight 0 counts as 64.
    EXPECT_EQ(StyleCloseness(0x100, 0x140), 128u + 64 + 32 + 16 + 12);
    // A generic serif request scores the same generic bits.
    EXPECT_EQ(StyleCloseness(0x18040, 0x18000), 128u + 64 + 32 + 16 + 12 + 3);
    // With bit 0x10000 dropped from the first word, the 3 points for matching generic bits are
    // lost and the sum falls back to the plain total.
    EXPECT_EQ(StyleCloseness(0x08040, 0x18000), 128u + 64 + 32 + 16 + 12);
}

// Text that no rasterizer accepts yields kErrNotFound, leaves the out pointer null, adds no
// resource and leaves the collection generation unchanged.
TEST(FontCollection, RejectedEverywhereGivesThreeAndChangesNothing) {
    Engine e;
    std::int32_t g = e.engine.collectionGeneration();
    CFontResource* res = nullptr;
    EXPECT_EQ(LoadDescription(e.engine, "not a font", &res).code(), OrvBase::kErrNotFound);
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(e.engine.collection->resourceCount(), 0);
    EXPECT_EQ(e.engine.collectionGeneration(), g);
}

// Faces with the same family and style word are linked into a circular list through next. A face
// with another style forms a ring of one. Serials are consecutive, and each successful load raises
// the generation, so three loads give 3.
TEST(FontCollection, LoadOptionsRingsAndUnload) {
    Engine e;
    DescTypeface* a = e.load(Face("Sans", "style 0x40\n"));
    DescTypeface* b = e.load(Face("Other", "style 0x40\n"), "Sans");  // renamed into the ring
    DescTypeface* c = e.load(Face("Sans", "style 0x80\n"));           // another style: alone
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(c->next, c);
    EXPECT_EQ(a->serial + 1, b->serial);
    EXPECT_EQ(e.engine.collectionGeneration(), 3);

    // The ring serves glyphs the first face lacks.
    b->desc.ranges = {{0x4E00, 0x4E00}};
    TFontSpec spec = a->spec;
    std::uint32_t handled = 0;
    TError r;
    // Each makeGlyph call takes a fresh spec id from nextSpecId. The returned glyph is owned by
    // the caller and is deleted below.
    CGlyph* g = a->makeGlyph(r, e.engine, 0x4E00, 0, 0, handled, spec, e.engine.nextSpecId());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->typeface, b);
    delete g;

    // Style bits under a mask, fallback-only, and the serial look-up cache.
    CFontResource* res = nullptr;
    // The text must stay alive while loadFont reads the memory source; copy is set so the engine
    // keeps its own bytes.
    std::string text = Face("Masked", "style 0x1140\n");
    OrvBase::TFontSource src{};
    src.kind = OrvBase::TFontSource::kMemory;
    src.memory = text.data();
    src.length = static_cast<std::int32_t>(text.size());
    src.copy = true;
    // The call passes no family, marks the face fallback-only, and gives style bits 0x80 under
    // mask 0xFF and default hinting 7. The style becomes (0x1140 & ~0xFF) | 0x80 = 0x1180.
    e.engine.loadFont(r, src, res, nullptr, true, 0x80, 0xFF, 7);
    ASSERT_EQ(r.code(), 0);
    CTypeface* m = res->typeface(0);
    EXPECT_EQ(m->spec.style, 0x1180u);
    EXPECT_TRUE(m->flags & CTypeface::kFallbackOnly);
    EXPECT_EQ(m->defaultHinting, 7);
    // The serial look-up returns the same typeface object that the resource holds.
    EXPECT_EQ(e.engine.collection->typefaceBySerial(m->serial), m);

    // Finds b's resource by scanning every resource for the one whose first typeface is b.
    CFontResource* bres = nullptr;
    for (int i = 0; i < e.engine.collection->resourceCount(); ++i)
        if (e.engine.collection->resource(i)->typeface(0) == b) bres = e.engine.collection->resource(i);
    // Unloading b takes it out of the ring, so a links to itself again, and findResource no longer
    // knows the resource. An unrelated face stays reachable by serial. A second unload of the same
    // pointer reports kErrNotFound.
    e.engine.unloadFont(r, bres);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(a->next, a);
    EXPECT_EQ(e.engine.findResource(bres), nullptr);
    EXPECT_EQ(e.engine.collection->typefaceBySerial(m->serial), m);
    e.engine.unloadFont(r, bres);
    EXPECT_EQ(r.code(), OrvBase::kErrNotFound);
}

TEST(FontCollection, MatchingTable) {
    Engine e;
    CTypeface* arial = e.load(Face("Arial", "style 0x40\nscripts 0x3\n"));
    CTypeface* arialBold = e.load(Face("Arial", "style 0x80\nscripts 0x3\n"));
    CTypeface* black = e.load(Face("Arial", "style 0xC0\nstylename Black\n"));
    CTypeface* fern = e.load(Face("FernAlpha Sans", "style 0x40\n"));
    CTypeface* fixed = e.load(Face("Pixel", "style 0x40\nsizes 12 20\n"));
    CTypeface* hidden = e.load(Face("Hidden", "style 0x40\n"), nullptr, true);
    // Maps the requested family Candara to the loaded FernAlpha Sans face, with a height factor of
    // 0.93.
    e.map("Candara,FernAlpha Sans{h=0.93}");

    // One row of the matching table. A score of 0 skips the score check, and a null want only
    // checks that the hidden face is not returned.
    struct Case {
        const char* family;
        std::uint32_t style;
        CTypeface* want;
        std::uint32_t score;  // 0: not checked
        bool fallbackOnly = true;
        int size = 16;
    } cases[] = {
        {"arial", 0x40, arial, 0x1FF1FFFF},
        {"Arial", 0x80, arialBold, 0x1FF1FFFF},
        {"Arial", 0x70, arialBold, 0},  // closer weight
        {"Arial Black", 0, black, 0x1FF1FF00 | StyleCloseness(0xC0, 0)},
        {"Candara", 0x40, fern, 0x1FD1FFFF},
        {"Pixel", 0x40, fixed, 0x1FF0FDFF, true, 14},  // 12 is 2 away
        {"Pixel", 0x40, fixed, 0x1FF0FFFF, true, 12},
        {"Hidden", 0x40, hidden, 0x1FF1FFFF},
        {"Hidden", 0x40, nullptr, 0, false},  // fallback-only faces left out
    };
    // Family names match case-insensitively ("arial" finds Arial). Weight 0x70 lands on the 0x80
    // face as the closer weight. A mapped family scores 0x1FD1FFFF against 0x1FF1FFFF for a direct
    // match. The fixed-size face scores 0x1FF0FFFF at its size 12 and 0x1FF0FDFF at 14, the byte
    // falling by the distance of 2.
    for (const Case& c : cases) {
        CTypeface* got = e.find(c.family, c.style, 0, c.fallbackOnly, 0, c.size);
        if (c.want) EXPECT_EQ(got, c.want) << c.family;
        else EXPECT_TRUE(got == nullptr || got != hidden) << c.family;
        if (c.score) {
            EXPECT_EQ(e.score(), c.score) << c.family << std::hex << " got " << e.score();
        }
    }
    // Script coverage: bit 28 only when every requested script is covered.
    e.find("Arial", 0x40, 0, true, 0x2);
    EXPECT_TRUE(e.score() & kScoreScripts);
    e.find("Arial", 0x40, 0, true, 0x4);
    EXPECT_FALSE(e.score() & kScoreScripts);
    // With a code point, a face without the glyph is never chosen.
    arial = e.find("Arial", 0x40, 0x20);
    EXPECT_NE(arial, nullptr);
    EXPECT_EQ(e.find("Arial", 0x40, 0x4E00), nullptr);
    // A one-name mapping removes the mapping.
    e.map("Candara");
    EXPECT_EQ(e.engine.collection->mappingCount(), 0);
    e.find("Candara", 0x40);
    EXPECT_FALSE(e.score() & kScoreFamilyMask);
}

// Both load orders are run. An unknown family scores Alpha and Beta equally, and Alpha is chosen
// either way, never simply the face loaded first.
TEST(FontCollection, TieGoesToTheFamilyThatSortsFirst) {
    for (bool reversed : {false, true}) {
        Engine e;
        CTypeface* first = nullptr;
        for (const char* fam : reversed ? std::vector<const char*>{"Beta", "Alpha"} : std::vector<const char*>{"Alpha", "Beta"}) {
            CTypeface* f = e.load(Face(fam, "style 0x40\n"));
            if (std::string(fam) == "Alpha") first = f;
        }
        EXPECT_EQ(e.find("Gamma", 0x40), first);
    }
}

TEST(FontCollection, MappingParserAndApply) {
    Engine e;
    // The parser skips empty items and surrounding spaces, reads {h=} and {w=} per entry, and
    // passes over {x} without losing the h that follows it. The result is one mapping of three
    // entries.
    e.map(" , Calibri ,Arial {h=0.5}{w=2} , FernAlpha Sans{x}{h=0.93} ,,");
    ASSERT_EQ(e.engine.collection->mappingCount(), 1);
    TFamilyMapping* m = e.engine.collection->mapping(0);
    ASSERT_EQ(m->count(), 3);
    EXPECT_EQ(m->entry(0)->family.compareUtf8("Calibri", false), 0);
    EXPECT_EQ(m->entry(1)->family.compareUtf8("Arial", false), 0);
    EXPECT_DOUBLE_EQ(m->entry(1)->h, 0.5);
    EXPECT_DOUBLE_EQ(m->entry(1)->w, 2.0);
    EXPECT_EQ(m->entry(2)->family.compareUtf8("FernAlpha Sans", false), 0);
    EXPECT_DOUBLE_EQ(m->entry(2)->h, 0.93);

    // Replacing by entry 0, case-insensitively.
    e.map("calibri,Verdana");
    ASSERT_EQ(e.engine.collection->mappingCount(), 1);
    EXPECT_EQ(e.engine.collection->mapping(0)->entry(1)->family.compareUtf8("Verdana", false), 0);

    e.map("Candara,FernAlpha Sans{h=0.93}{w=0.5}");
    TInstanceRequest req;
    OrvBase::CString requested, face;
    TError r;
    requested.assignLatin1(r, "CANDARA");
    face.assignLatin1(r, "FernAlpha Sans");
    // The requested "CANDARA" matches entry 0 ignoring case, and the face family matches the
    // FernAlpha entry. h = 0.93 scales both diagonal transform terms, and w = 0.5 becomes the
    // 16.16 width factor 0x8000.
    e.engine.collection->applyMapping(req, requested, face);
    EXPECT_EQ(req.transform.a.raw(), OrvBase::DoubleToRaw(0.93));
    EXPECT_EQ(req.transform.d.raw(), OrvBase::DoubleToRaw(0.93));
    EXPECT_EQ(req.widthFactor, 0x8000);
    TInstanceRequest untouched;
    face.assignLatin1(r, "fernalpha sans");  // the face family compares case-sensitively
    e.engine.collection->applyMapping(untouched, requested, face);
    EXPECT_TRUE(untouched.transform.isIdentity());
}

// A delegate that loads a face when asked, counting its requests.
struct LoadingDelegate : MFontLoaderDelegate {
    Engine* e = nullptr;
    std::string text;
    int asked = 0;
    // Counts every request and always reports success. It loads the stored description only when
    // text is non-empty, which lets a test turn loading off by clearing it.
    TError requestFamily(TError& result, CRenderingEngine&, const TFontSpec&) override {
        ++asked;
        result.set(0);
        if (!text.empty()) e->load(text);
        return result;
    }
};

// The first Serif find asks the delegate once, and the face it loads is then matched exactly. Mono
// asks again, but nothing is loaded. Sans already matches at family grade, so the delegate is not
// asked.
TEST(FontCollection, DelegateLoadsOncePerMatch) {
    Engine e;
    e.load(Face("Sans", "style 0x40\n"));
    LoadingDelegate d;
    d.e = &e;
    d.text = Face("Serif", "style 0x40\n");
    e.engine.setFontLoaderDelegate(&d);
    CTypeface* got = e.find("Serif", 0x40);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(d.asked, 1);
    EXPECT_EQ(e.score(), 0x1FF1FFFFu);  // no variant bits asked
    d.text.clear();
    e.find("Mono", 0x40);
    EXPECT_EQ(d.asked, 2);
    e.find("Sans", 0x40);  // a family grade: nothing asked
    EXPECT_EQ(d.asked, 2);
}

// The four quarter-turn matrices give orientations 0 to 3 at an unchanged 16 px size. Diagonal
// terms within 1/256 of 1 snap to 1.0, and an off-diagonal term of 40/65536 snaps to 0. Scales of
// 2 and 0.5 give sizes of 16 × 0x20000 and 16 × 0x8000.
TEST(Typeface, ConfigureOrientationAndSnapping) {
    Engine e;
    DescTypeface* f = e.load(Face("Sans", "style 0x40\n"));
    struct Case {
        double a, b, c, d;
        int orientation;
        std::int32_t hscale, vscale, offB;
    } cases[] = {
        {1, 0, 0, 1, 0, 0x10000, 0x10000, 0},
        {0, 1, -1, 0, 1, 0x10000, 0x10000, 0},
        {-1, 0, 0, -1, 2, 0x10000, 0x10000, 0},
        {0, -1, 1, 0, 3, 0x10000, 0x10000, 0},
        {255.5 / 256, 0, 40 / 65536.0, 1.00390625, 0, 0x10000, 0x10000, 0},  // within 1/256: 1.0; off-diagonal 40: 0
        {2, 0, 0, 0.5, 0, 0x20000, 0x8000, 0},
    };
    // Each case configures under a new spec id so that none of them is skipped as already
    // configured.
    int id = 100;
    for (const Case& c : cases) {
        TFontSpec spec = f->spec;
        spec.request.transform.set(TFixed::fromDouble(c.a), TFixed::fromDouble(c.b), TFixed::fromDouble(c.c),
                                   TFixed::fromDouble(c.d), TFixed(), TFixed());
        f->configure(e.engine, spec, ++id);
        EXPECT_EQ(f->orientation, c.orientation) << c.a << "," << c.b;
        EXPECT_EQ(f->horizontalSize, 16 * c.hscale);
        EXPECT_EQ(f->verticalSize, 16 * c.vscale);
        EXPECT_EQ(f->residual.c.raw(), 0);
        EXPECT_EQ(f->configuredSpecId, id);
    }
    // The same spec id does nothing; a new id with an equal request keeps the old id.
    int prepared = f->prepared;
    TFontSpec spec = f->spec;
    f->configure(e.engine, spec, id);
    f->configure(e.engine, spec, id + 1);
    EXPECT_EQ(f->prepared, prepared);
    EXPECT_EQ(f->configuredSpecId, id);

    // Synthetic styles when the style words differ; a huge transform saturates.
    spec.style = 0x80 | kStyleItalic | kStyleFixedPitch | 0x0C00 | kStyleSmallCaps;
    spec.scripts = kCjkScriptBit;
    // 16 px × 30000 × 65536 overflows 32 bits, so the vertical size saturates at INT32_MAX.
    spec.request.transform.set(TFixed::fromInt(30000), TFixed(), TFixed(), TFixed::fromInt(30000), TFixed(), TFixed());
    f->configure(e.engine, spec, id + 2);
    EXPECT_EQ(f->spec.request.syntheticItalic, 1);
    EXPECT_EQ(f->spec.request.flags, 0x80u | kRequestFixedPitch | kRequestCjk | 0x300000);
    EXPECT_EQ(f->syntheticSmallCaps, 1);
    EXPECT_EQ(f->verticalSize, INT32_MAX);
}

TEST(Typeface, MapSizeRemainderAndUnderlineFix) {
    Engine e;
    // The face has fixed sizes 12 and 20, and its metrics put the underline below the descent.
    DescTypeface* f = e.load(Face("Pixel", "style 0x40\nsizes 12 20\nmetrics 12 9 9 3 3 4 2 0 0 4 6 6\n"));
    TFontSpec spec = f->spec;
    spec.request.size = 15;
    spec.request.flags = kRequestMapSize;
    // A 15 px request with kRequestMapSize maps down to 12. The remainder of 3 is stored as 4 from
    // bit 24.
    f->configure(e.engine, spec, 50);
    EXPECT_EQ(f->spec.request.size, 12);
    EXPECT_EQ(f->spec.request.flags, 4u << 24);  // remainder 3, stored + 1
    // Underline 4 + 2 below a descent of 3: the space below grows by 3.
    EXPECT_EQ(f->metrics.v[TFontMetrics::kSpaceBelow], 3);
}

// Blank glyphs on a 16 px face, with advances in 16.16: space and no-break space take the face's 5
// px. U+3000, U+2003 and U+2001 take the full 16 px em; U+2004 takes a third, U+2005 4 px and
// U+2009 a sixth. U+2007, U+202F and U+1680 take 8 px, and U+200B takes zero. On the 0x240 face
// the em space takes the 5 px space advance. None of these glyphs carries an image.
TEST(Typeface, BlankGlyphs) {
    Engine e;
    DescTypeface* f = e.load(Face("Sans", "style 0x40\nflags 2\n"));
    DescTypeface* mono = e.load(Face("Mono", "style 0x240\n"));
    struct Case {
        DescTypeface* face;
        std::int32_t code;
        std::int32_t advance;
    } cases[] = {
        {f, 0x20, 5 << 16},   {f, 0xA0, 5 << 16},      {f, 0x3000, 16 << 16},   {f, 0x2003, 16 << 16},
        {f, 0x2001, 16 << 16}, {f, 0x2004, (16 << 16) / 3}, {f, 0x2005, 4 << 16}, {f, 0x2009, (16 << 16) / 6},
        {f, 0x2007, 8 << 16},  {f, 0x200B, 0},          {f, 0x202F, 8 << 16},    {f, 0x1680, 8 << 16},
        {mono, 0x2003, 5 << 16},
    };
    for (const Case& c : cases) {
        TError r;
        std::uint32_t handled = 0;
        int created = c.face->created;
        CGlyph* g = c.face->makeGlyph(r, e.engine, c.code, 0, 0, handled, c.face->spec, 77);
        ASSERT_NE(g, nullptr) << std::hex << c.code;
        EXPECT_EQ(g->metrics.advance, c.advance) << std::hex << c.code;
        EXPECT_EQ(g->asBitmapGlyph()->image, nullptr);
        // The plain space is synthesised without going through the face's counted glyph creation.
        if (c.code == 0x20 && c.face == f) {
            EXPECT_EQ(c.face->created, created);  // synthesised directly
        }
        delete g;
    }
    TError r;
    std::uint32_t handled = 0;
    // A code point outside the face's coverage yields no glyph and kErrNotFound.
    EXPECT_EQ(f->makeGlyph(r, e.engine, 0x4E00, 0, 0, handled, f->spec, 77), nullptr);
    EXPECT_EQ(r.code(), OrvBase::kErrNotFound);
}

TEST(Typeface, LineExtentsClampExtremeMetrics) {
    Engine e;
    // Metric values far outside 16 bits, both positive and negative.
    DescTypeface* f = e.load(Face("Huge", "ranges 41-5a\nmetrics 9 2000000000 0 2000000000 0 -70000 0 2000000000 0 4 6 6\n"));
    TError r;
    std::uint32_t handled = 0;
    CGlyph* g = f->makeGlyph(r, e.engine, 0x20, 0, 0, handled, f->spec, 5);
    ASSERT_NE(g, nullptr);
    // Line extents clamp to the int16 range: 2,000,000,000 becomes 32767 and -70000 becomes
    // -32768.
    EXPECT_EQ(g->lineAscent, 32767);
    EXPECT_EQ(g->lineDescent, 32767);
    EXPECT_EQ(g->underline, -32768);
    delete g;
}

TEST(Typeface, FallbackChain) {
    Engine e;
    DescTypeface* latin = e.load(Face("Sans", "style 0x40\n"));
    DescTypeface* cjk = e.load(Face("Han", "style 0x40\nscripts 0x40000000\nranges 4e00-4e0f ff01-ff60\n"));
    TError r;
    std::uint32_t handled = 0;
    // The Latin face lacks U+FF21, so with fallback allowed the glyph comes from the Han face and
    // is flagged kFallbackGlyph. The latin face records one fallback entry, tagged with the CJK
    // script bit.
    CGlyph* g = latin->findGlyph(r, e.engine, 0xFF21, 0, 0, handled, latin->spec, 9, true);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->typeface, cjk);
    EXPECT_EQ(g->glyphFlags, CGlyph::kFallbackGlyph);
    ASSERT_EQ(latin->fallbacks.count(), 1);
    EXPECT_EQ(static_cast<TFallbackEntry*>(latin->fallbacks.at(0))->scripts, kCjkScriptBit);
    delete g;
    // Without fallback: no glyph; with a code nobody has: none either.
    EXPECT_EQ(latin->findGlyph(r, e.engine, 0xFF21, 0, 0, handled, latin->spec, 9, false), nullptr);
    EXPECT_EQ(latin->findGlyph(r, e.engine, 0x0E01, 0, 0, handled, latin->spec, 9, true), nullptr);
    // The failed search for U+0E01 leaves kErrNotFound in r.
    EXPECT_EQ(r.code(), OrvBase::kErrNotFound);
    // The script of the code picks the face through the last-resort search when the entry
    // face lacks it.
    g = latin->findGlyph(r, e.engine, 0x4E05, 0, 0, handled, latin->spec, 9, true);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->typeface, cjk);
    delete g;
}

TEST(Typeface, DelegateLoadingDuringTheFallbackChain) {
    Engine e;
    DescTypeface* latin = e.load(Face("Sans", "style 0x40\n"));
    LoadingDelegate d;
    d.e = &e;
    d.text = Face("Thai", "style 0x40\nscripts 0xFFFFFFFF\nranges e01-e3a\n");
    e.engine.setFontLoaderDelegate(&d);
    TFontSpec spec = latin->spec;
    // An unknown family forces the chain to the delegate, which loads a face that claims every
    // script and covers U+0E01.
    spec.setFamilyLatin1("Nothing");
    TError r;
    std::uint32_t handled = 0;
    CGlyph* g = latin->findGlyph(r, e.engine, 0x0E01, 0, 0, handled, spec, 9, true);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(static_cast<DescTypeface*>(g->typeface)->desc.family, "Thai");
    EXPECT_GE(d.asked, 1);
    delete g;
}

TEST(TypefaceUtilities, ProbeRanksAndRemainders) {
    Engine e;
    DescTypeface* f = e.load(Face("Two", "ranges 41-41 4e00-4e00\n"));
    // Ranges holding U+0041 and U+4E00 set the script word to 0x40000001.
    f->probeScriptCoverage();
    EXPECT_EQ(f->spec.scripts, 0x40000001u);

    // Bits are read most significant first: 0xA0 sets bits 0 and 2, and 0x80 sets bit 8.
    // BitmapRank gives a set bit's index among the set bits (0, 1, 2) and -1 for a clear bit or
    // one past the data, as at 16. Three bits are set in all.
    const std::uint8_t bits[2] = {0xA0, 0x80};
    TError r;
    OrvBase::CMemoryData* data = OrvBase::CreateMemoryData(r, bits, 2, true);
    ASSERT_NE(data, nullptr);
    {
        OrvBase::TDataReader reader(data);
        struct { int k, rank; } ranks[] = {{0, 0}, {1, -1}, {2, 1}, {8, 2}, {9, -1}, {16, -1}};
        for (auto c : ranks) EXPECT_EQ(BitmapRank(reader, c.k), c.rank) << c.k;
        EXPECT_EQ(CountSetBits(reader, 2), 3);
    }
    delete data;

    // Each case gives the remainder field from bit 24, whether the remainder is split, the spaces
    // above and below expected afterwards, and whether the field ends up cleared.
    struct { std::uint32_t remainderBits; bool split; std::int32_t above, below; bool cleared; } cases[] = {
        {0, true, 5, 6, true}, {4, true, 2, 1, false}, {4, false, 3, 0, false}, {4, false, 3, 0, true},
    };
    for (auto c : cases) {
        f->metrics.v[TFontMetrics::kDescent] = 3;
        f->metrics.v[TFontMetrics::kDesignDescent] = 4;
        f->spec.request.flags = c.remainderBits << 24;
        // A case that expects the field cleared while a remainder is set passes 3 and 0 as the
        // given spaces instead of 5 and 6.
        std::int32_t givenAbove = c.cleared && c.remainderBits ? 3 : 5, givenBelow = c.cleared && c.remainderBits ? 0 : 6;
        f->applySizeRemainder(givenAbove, givenBelow, c.split);
        EXPECT_EQ(f->metrics.v[TFontMetrics::kSpaceAbove], c.above);
        EXPECT_EQ(f->metrics.v[TFontMetrics::kSpaceBelow], c.below);
        EXPECT_EQ((f->spec.request.flags >> 24) == 0, c.cleared);
    }

    // Ring metrics: the larger of each value.
    DescTypeface* a = e.load(Face("Ring", "metrics 10 8 8 2 2 1 1 0 0 3 5 4\n"));
    // The same family with no style line joins a's ring, which combinedMetrics walks.
    DescTypeface* b = e.load(Face("Ring", "metrics 10 9 7 3 1 1 1 0 0 3 6 4\n"));
    ASSERT_EQ(a->next, b);
    // a is configured before its ring metrics are combined.
    a->configure(e.engine, a->spec, 900);
    TFontMetrics m;
    a->combinedMetrics(e.engine, m);
    EXPECT_EQ(m.v[TFontMetrics::kAscent], 9);
    EXPECT_EQ(m.v[TFontMetrics::kDesignAscent], 8);
    EXPECT_EQ(m.v[TFontMetrics::kMaxAdvance], 6);
}

TEST(FontCollection, AllocationFailuresLeakNothing) {
    // Allows one more allocation on each pass until a full run succeeds, within 200 passes. Every
    // failing pass must report an error and leave no live block once the engine is deleted.
    for (int allowed = 0; allowed < 200; ++allowed) {
        ztest::FailingAllocator failing(allowed);
        bool done = false;
        {
            ztest::ScopedAllocator scope(&failing);
            auto* engine = new CRenderingEngine;
            if (engine) {
                TError r;
                engine->setUp(r);
                // The rasterizer is only made after a clean set-up. A null rasterizer with no
                // error recorded is turned into kErrNoMemory.
                auto* ras = r.code() ? nullptr : new ztest::DescRasterizer;
                if (!ras && !r.code()) r.set(OrvBase::kErrNoMemory);
                // The test deletes the rasterizer itself only when addRasterizer fails. After a
                // successful add, the live count still reaching 0 once the engine is deleted shows
                // the engine releases it.
                if (ras && engine->collection->addRasterizer(r, ras).code()) delete ras;
                if (ras && !r.code()) r = LoadDescription(*engine, Face("Sans", "style 0x40\n"));
                if (ras && !r.code()) {
                    OrvBase::CString s;
                    s.assignLatin1(r, "Candara,Sans{h=0.5},Serif");
                    if (!r.code()) engine->collection->setFamilyMapping(r, s);
                }
                if (ras && !r.code()) {
                    CTypeface* f = engine->collection->resource(0)->typeface(0);
                    std::uint32_t handled = 0;
                    // A glyph lookup with fallback allowed runs the allocation paths of glyph
                    // making and the fallback chain.
                    CGlyph* g = f->findGlyph(r, *engine, 'A', 0, 0, handled, f->spec, 3, true);
                    delete g;
                    if (!r.code()) done = true;
                }
                if (!done) {
                    EXPECT_NE(r.code(), 0) << allowed;
                }
                delete engine;
            }
        }
        EXPECT_EQ(failing.live, 0) << allowed;
        if (done) break;
    }
}

TEST(RenderingEngine, SetUpOrderAndCounters) {
    // Static, so that the capture-less factory lambdas can count into it. The table is saved and
    // restored after the engine's scope ends.
    static int made[3];
    auto& table = RasterizerFactoryTable();
    TRasterizerFactories saved = table;
    table.sff4 = [](TError&) -> CRasterizer* { ++made[0]; return new ztest::DescRasterizer; };
    // A factory that returns null while reporting success makes no rasterizer, so three factories
    // give two rasterizers.
    table.freetype = [](TError& r) -> CRasterizer* { ++made[1]; r.set(0); return nullptr; };
    table.cbtf = [](TError&) -> CRasterizer* { ++made[2]; return new ztest::DescRasterizer; };
    {
        CRenderingEngine engine;
        TError r;
        engine.setUp(r);
        EXPECT_EQ(r.code(), 0);
        EXPECT_EQ(engine.collection->rasterizerCount(), 2);
        EXPECT_EQ(made[0] + made[1] + made[2], 3);
        // The one-shot font cache's font took id 1.
        EXPECT_EQ(engine.oneShotCache->font.specId, 1);
        EXPECT_EQ(engine.nextSpecId(), 2);
        EXPECT_EQ(engine.nextSpecId(), 3);
        // Set-up builds an 8-point dot template, whose point 1 has x 32 and tag 1, and an 8-point
        // spare outline.
        ASSERT_EQ(engine.dotTemplate->pointCount(), 8);
        EXPECT_EQ(engine.dotTemplate->point(1)->x, 32);
        EXPECT_EQ(engine.dotTemplate->point(1)->tag, 1);
        EXPECT_EQ(engine.spareOutline->pointCount(), 8);
    }
    table = saved;
}

}  // namespace
