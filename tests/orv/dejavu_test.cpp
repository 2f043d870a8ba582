// DejaVu end to end: FreeType outlines through the test rasterizer, the glyph caches, effects
// and a 32-bit bitmap context, against the scan converter's own coverage blended by hand.
#include <gtest/gtest.h>

#include <cstring>

#include "desc_rasterizer.h"
#include "ft_rasterizer.h"
#include "render/or_bitmap_context.h"
#include "render/or_engine.h"
#include "render_freetype.h"

using namespace OrvRender;
using OrvBase::TError;

namespace {

// Sets up the engine with the built-in font formats turned off, adds the FreeType-based test
// rasterizer, and loads four DejaVu files from the system font directory. Any file that fails to
// load fails the test.
struct DejaVu {
    DejaVu() {
        TError r;
        {
            ztest::WithoutFontFormats without;
            engine.setUp(r);
        }
        engine.collection->addRasterizer(r, new ztest::FtRasterizer);
        for (const char* file : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf", "DejaVuSerif.ttf"}) {
            std::string path = std::string("/usr/share/fonts/truetype/dejavu/") + file;
            EXPECT_EQ(ztest::LoadFontFile(engine, path.c_str()).code(), 0) << path;
        }
    }
    // Builds a request for the family at the given size; the style defaults to 64.
    TFontSpec spec(const char* family, int size, std::uint32_t style = 64) {
        TFontSpec s;
        s.setFamilyLatin1(family);
        s.style = style;
        s.request.size = size;
        return s;
    }
    CRenderingEngine engine;
};

TEST(DejaVu, MatchingFaces) {
    DejaVu d;
    struct { const char* family; std::uint32_t style; const char* want; std::uint32_t wantStyle; } cases[] = {
        {"DejaVu Sans", 64, "DejaVu Sans", 64},
        {"dejavu sans", 128, "DejaVu Sans", 128},
        {"DejaVu Sans Mono", 64, "DejaVu Sans Mono", 64 | kStyleFixedPitch},
        {"DejaVu Serif", 0, "DejaVu Serif", 64},
    };
    for (auto c : cases) {
        // Matching ignores case and resolves style 0 to 64. For the mono face it reports the
        // fixed-pitch bit in addition to the style.
        CTypeface* face = d.engine.findTypeface(d.spec(c.family, 16, c.style), 0, true);
        ASSERT_NE(face, nullptr) << c.family;
        EXPECT_EQ(face->spec.family.compareUtf8(c.want, false), 0) << c.family;
        EXPECT_EQ(face->spec.style, c.wantStyle) << c.family;
        EXPECT_TRUE(face->spec.scripts & 0x7);  // Latin, Greek, Cyrillic
    }
}

// Each character is drawn through the font's glyph cache onto a 32-bit target. The result is
// checked pixel by pixel against the oracle's coverage blended over white.
TEST(DejaVu, GlyphsThroughCachesAndContextEqualTheBlendedCoverage) {
    DejaVu d;
    ztest::FreeTypeFace oracle;
    ASSERT_NE(oracle.face, nullptr);
    TFont font;
    font.init(&d.engine, d.spec("DejaVu Sans", 16));
    TError r;
    TIntensityMap* target = TIntensityMap::create(r, 63, 96, 32, 0, nullptr);
    ASSERT_NE(target, nullptr);
    CBitmapGraphicsContext context(d.engine, target);
    const std::uint32_t colour = 0x00336699;
    context.setTextColor(colour);
    int penX = 4;
    const int baseline = 22;
    for (char c : std::string("Ag@j")) {
        CGlyph* glyph = font.glyph(r, c, true, 0, 0, true);
        ASSERT_NE(glyph, nullptr) << c;
        // Asking again must return the same pointer, so the second lookup is a cache hit.
        EXPECT_EQ(font.glyph(r, c, true, 0, 0, true), glyph);  // cached
        // Refilled with 0xFF before each glyph so every expected value is a blend over white.
        std::memset(target->data, 0xFF, static_cast<std::size_t>(target->dataLength()));
        glyph->draw(r, context, penX, baseline);
        ASSERT_EQ(r.code(), 0);

        // The oracle: the same outline scan-converted directly, blended by hand.
        FT_Outline* o = oracle.load(FT_Get_Char_Index(oracle.face, static_cast<FT_ULong>(c)), 16);
        ASSERT_NE(o, nullptr);
        COutline outline;
        ztest::ToOutline(*o, outline);
        // The converter's coverage over the glyph's own box, placed at the pen.
        OrvBase::TRect box = outline.controlBox(nullptr);
        TIntensityMap* coverage = TIntensityMap::create(r, 7, box.width(), box.height(), 0, nullptr);
        // Outline coordinates are in 1/64 pixel, so the offset that moves the box's top-left
        // corner to (0, 0) is that corner times 64.
        OrvBase::TPoint origin{-box.left * 64, -box.top * 64};
        d.engine.rasterize(r, outline, *coverage, 0, &origin);
        int inked = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 96; ++x) {
                // Target (x, y) maps to coverage at (x - penX - box.left, y - baseline - box.top),
                // undoing both the pen placement and the box offset.
                std::uint32_t k = coverage->pixel({x - penX - box.left, y - baseline - box.top});
                std::uint32_t want = blendColor(colour, 0xFFFFFFFF, 255, static_cast<std::int32_t>(k));
                ASSERT_EQ(target->pixel({x, y}), want) << c << " at " << x << "," << y;
                inked += k != 0;
            }
        EXPECT_GT(inked, 10) << c;
        // FreeType's advance is in 26.6; shifting left by 10 gives the 16.16 form the glyph
        // metrics use.
        EXPECT_EQ(glyph->metrics.advance, static_cast<std::int32_t>(oracle.face->glyph->advance.x << 10));
        delete coverage;
    }
    // Outline glyphs draw the same pixels through fillOutline.
    TFontSpec outlineSpec = d.spec("DejaVu Sans", 16);
    // Asks for outline glyphs, so the returned 'A' is not a bitmap glyph and draws by filling its
    // outline.
    outlineSpec.request.flags = kRequestOutlineGlyphs;
    TFont outlines;
    outlines.init(&d.engine, outlineSpec);
    CGlyph* a = outlines.glyph(r, 'A', true, 0, 0, true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->asBitmapGlyph(), nullptr);
    std::vector<std::uint8_t> before(target->data, target->data + target->dataLength());
    std::memset(target->data, 0xFF, static_cast<std::size_t>(target->dataLength()));
    CGlyph* bitmapA = font.glyph(r, 'A', true, 0, 0, true);
    bitmapA->draw(r, context, 10, 20);
    std::vector<std::uint8_t> viaBitmap(target->data, target->data + target->dataLength());
    std::memset(target->data, 0xFF, static_cast<std::size_t>(target->dataLength()));
    a->draw(r, context, 10, 20);
    // The outline glyph must produce exactly the bytes of the bitmap glyph drawn at the same
    // place.
    EXPECT_EQ(std::vector<std::uint8_t>(target->data, target->data + target->dataLength()), viaBitmap);
    delete target;
}

TEST(DejaVu, EffectsOnRealGlyphs) {
    DejaVu d;
    TError r;
    // Each effect flag, with a translucent red secondary colour, must widen the glyph while
    // keeping the plain glyph's advance.
    for (std::uint32_t effect : {0x100u, 0x300u, 0x1200u, 0x1900u}) {
        TFontSpec s = d.spec("DejaVu Sans", 24);
        s.request.flags = effect;
        s.request.secondaryColor = 0x40FF0000;
        s.request.primaryColor = 0x00000000;
        TFont font;
        font.init(&d.engine, s);
        TFont plainFont;
        plainFont.init(&d.engine, d.spec("DejaVu Sans", 24));
        CGlyph* g = font.glyph(r, 'B', true, 0, 0, true);
        CGlyph* plain = plainFont.glyph(r, 'B', true, 0, 0, true);
        ASSERT_TRUE(g && plain) << std::hex << effect;
        EXPECT_GT(g->metrics.width, plain->metrics.width) << std::hex << effect;
        EXPECT_EQ(g->metrics.advance, plain->metrics.advance);
    }
    // Bold asked of the regular face alone (the bold file unloaded): emboldened, wider advance.
    CFontResource* bold = nullptr;
    // The bold resource is the one whose first typeface reports style 128. Unloading it leaves
    // only the regular face to answer a bold request.
    for (int i = 0; i < d.engine.collection->resourceCount(); ++i)
        if (d.engine.collection->resource(i)->typeface(0)->spec.style == 128) bold = d.engine.collection->resource(i);
    ASSERT_NE(bold, nullptr);
    EXPECT_EQ(d.engine.unloadFont(r, bold).code(), 0);
    TFont regular, synthetic;
    regular.init(&d.engine, d.spec("DejaVu Sans", 16));
    synthetic.init(&d.engine, d.spec("DejaVu Sans", 16, 128));
    CGlyph* g = synthetic.glyph(r, 'H', true, 0, 0, true);
    CGlyph* p = regular.glyph(r, 'H', true, 0, 0, true);
    ASSERT_TRUE(g && p);
    // Synthetic emboldening adds one pixel of width and one pixel of advance, 0x10000 in 16.16.
    EXPECT_EQ(g->metrics.width, p->metrics.width + 1);
    EXPECT_EQ(g->metrics.advance, p->metrics.advance + 0x10000);
}

TEST(DejaVu, DrawClusterFillsMissingGlyphBoxes) {
    DejaVu d;
    TError r;
    TIntensityMap* target = TIntensityMap::create(r, 7, 20, 20, 0, nullptr);
    CBitmapGraphicsContext context(d.engine, target);
    TPositionedGlyph cluster[2];
    // The first box, relative to its origin (2, 10), covers x 2..8 and y 2..9. So (2, 2) and (8,
    // 9) are filled, while (9, 9) and (2, 10) stay 0.
    cluster[0].origin = {2, 10};
    cluster[0].box = {0, -8, 7, 0};
    cluster[1].origin = {12, 10};
    cluster[1].box = {0, 0, 0, 0};  // empty: nothing
    DrawCluster(r, context, cluster, 2);
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(target->pixel({2, 2}), 255u);
    EXPECT_EQ(target->pixel({8, 9}), 255u);
    EXPECT_EQ(target->pixel({9, 9}), 0u);
    EXPECT_EQ(target->pixel({2, 10}), 0u);
    delete target;
}

}  // namespace
