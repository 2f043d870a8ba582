// The OpenVG graphics context and the FreeType OpenVG glyphs on a recording call table: the
// drawing rules, batches, guards and EGL switching; path glyphs against FreeType's outlines and
// image glyphs against the bitmap glyphs of the same request.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

#include "base/sl_data.h"
#include "openvg_recorder.h"
#include "render/or_bitmap_context.h"
#include "render/or_engine.h"
#include "render/or_freetype.h"
#include "render/or_openvg.h"
#include "render/or_textapi.h"
#include "render_raster_support.h"

namespace {

using namespace OrvRender;
using OrvBase::TError;
using ztest::VgRecorder;

// Made-up handles for the display, context and surface: they are only compared and logged, so the
// recorder's log and its current-EGL fields show which object each call used.
void* const kDisplay = reinterpret_cast<void*>(0xD1);
void* const kContext = reinterpret_cast<void*>(0xC1);
void* const kSurface = reinterpret_cast<void*>(0x51);

// The fixture sets up the engine, empties the recorder and installs its call table, then builds
// the context over the three handles. TearDown destroys the context before it uninstalls the
// table, so the context never outlives the table it was built on.
class OpenVGContext : public ::testing::Test {
protected:
    void SetUp() override {
        TError r;
        engine.setUp(r);
        ASSERT_EQ(r.code(), 0);
        // Resetting before installing gives each test an empty log and default parameter values.
        VgRecorder::get().reset();
        InstallOpenVGCalls(&ztest::RecorderCalls());
        context = std::make_unique<COpenVGGraphicsContext>(engine, kDisplay, kContext, kSurface);
    }
    void TearDown() override {
        context.reset();
        InstallOpenVGCalls(nullptr);
    }
    VgRecorder& rec() { return VgRecorder::get(); }
    CRenderingEngine engine;
    std::unique_ptr<COpenVGGraphicsContext> context;
};

TEST_F(OpenVGContext, FillOutlineDrawsByColourAndReportsOpenVGErrors) {
    COutline square;
    // The square runs from 64 to 640 in outline units. At shift 6 these are divided by 64, giving
    // 1 to 10, which is where the expected coordinates come from.
    ztest::AddRect(square, 64, 64, 640, 640);
    TError r;
    // Invisible text colour, fill only: a path is made and nothing drawn; the error state is the result.
    context->setTextColor(0xFF000000);
    EXPECT_EQ(context->fillOutline(r, square, 6, true, false, nullptr).code(), 0);
    EXPECT_EQ(rec().lines("vgDrawPath").size(), 0u);
    EXPECT_EQ(rec().lines("vgCreatePath").size(), 1u);
    EXPECT_EQ(rec().lines("eglMakeCurrent").size(), 1u);  // validate made the context current

    // Visible: drawn filled; the path's coordinates are the outline's scaled by 1 / 2^6.
    context->setTextColor(0x00FF0000);
    // The recorder reports this error at the next check. 0x1002 comes back as kErrNoMemory, yet
    // the path has still been drawn and the previous one destroyed.
    rec().error = 0x1002;
    EXPECT_EQ(context->fillOutline(r, square, 6, true, false, nullptr).code(), OrvBase::kErrNoMemory);
    ASSERT_EQ(rec().lines("vgDrawPath").size(), 1u);
    EXPECT_EQ(rec().lines("vgDestroyPath").size(), 1u);  // the previous path went
    // The recorder hands out handles in increasing order, so the newest path is next - 1.
    const VGHandle path = rec().next - 1;
    const std::vector<float> coords = {1, 1, 10, 1, 10, 10, 1, 10, 1, 1};
    EXPECT_EQ(rec().pathCoords[path], coords);
    // There is one segment per coordinate pair: a first code followed by four of another.
    EXPECT_EQ(rec().pathSegments[path], (std::vector<std::uint8_t>{2, 4, 4, 4, 4}));
    rec().error = 0x1001;
    EXPECT_EQ(context->fillOutline(r, square, 6, true, false, nullptr).code(), OrvBase::kErrOpenVG);

    // Stroke: width, round cap and join guarded and put back; mode by the secondary colour.
    rec().log.clear();
    // This 7 is the width already set, and it must be written back after the stroke.
    rec().floats[vg::kStrokeLineWidth] = 7;
    context->setSecondaryColor(0x00000000);
    // 0x30000 read as 16.16 fixed point is 3, the first width written in the expected log.
    context->setPenSize(0x30000, 0x30000);
    EXPECT_EQ(context->fillOutline(r, square, 6, false, true, nullptr).code(), 0);
    // Stroke-only drawing shows as paint mode 1 on the newest path.
    EXPECT_EQ(rec().lines("vgDrawPath").back(), "vgDrawPath " + std::to_string(rec().next - 1) + " 1");
    EXPECT_EQ(rec().lines("vgSetf"), (std::vector<std::string>{"vgSetf 1110 3", "vgSetf 1110 7"}));
    EXPECT_EQ(rec().ints[vg::kStrokeCapStyle], 0);  // written back

    // Shifts of 17 and -1 are both refused with kErrNotSupported before anything is drawn.
    EXPECT_EQ(context->fillOutline(r, square, 17, true, false, nullptr).code(), OrvBase::kErrNotSupported);
    EXPECT_EQ(context->fillOutline(r, square, -1, true, true, nullptr).code(), OrvBase::kErrNotSupported);
    // A failed path creation is reported as kErrOpenVG.
    rec().failCreate = true;
    EXPECT_EQ(context->fillOutline(r, square, 6, true, false, nullptr).code(), OrvBase::kErrOpenVG);
}

TEST_F(OpenVGContext, BatchesOf48FlushOnChangeAndAdjustToPositions) {
    TError r;
    ASSERT_EQ(context->beginDraw(r).code(), 0);
    // The glyphs sit at x = 0, 10, ..., 480. The 49th finds 48 already queued, so it flushes them
    // as one batch first and stays queued alone.
    for (int i = 0; i < 49; ++i) context->queueGlyph(r, 7, static_cast<std::uint32_t>(i), TPoint{i * 10, 5}, true, false, 0, 10);
    ASSERT_EQ(rec().batches.size(), 1u);
    EXPECT_EQ(rec().batches[0].indices.size(), 48u);
    EXPECT_EQ(rec().batches[0].origin[0], 0.0f);
    EXPECT_EQ(context->queuedGlyphs(), 1);
    // Another stroke width flushes first; then x = 10 and 25 with advance 12 adjust the first by 3.
    context->queueGlyph(r, 7, 1, TPoint{10, 40}, true, true, 2.5f, 12);
    ASSERT_EQ(rec().batches.size(), 2u);
    EXPECT_EQ(rec().batches[1].indices.size(), 1u);
    EXPECT_EQ(rec().batches[1].origin[0], 480.0f);
    context->queueGlyph(r, 7, 2, TPoint{25, 41}, true, true, 2.5f, 12);
    // Without stroking the width does not count; the font does.
    ASSERT_EQ(context->endDraw(r).code(), 0);
    ASSERT_EQ(rec().batches.size(), 3u);
    const auto& b = rec().batches[2];
    // 3 is the paint-mode value with both fill and stroke on, the same value the path glyph draw
    // uses.
    EXPECT_EQ(b.modes, 3u);
    // The adjustments are worked out as 25 - 10 - 12 = 3 and 41 - 40 = 1. The last glyph has
    // nothing after it, so its adjustment is 0.
    EXPECT_EQ(b.adjustX, (std::vector<float>{3, 0}));
    EXPECT_EQ(b.adjustY, (std::vector<float>{1, 0}));
    EXPECT_EQ(b.origin[0], 10.0f);
    EXPECT_EQ(b.origin[1], 40.0f);
    // The width is set once for the whole batch, not once per glyph.
    EXPECT_EQ(rec().lines("vgSetf 1110 2.5").size(), 1u);

    // Queued glyphs without paint modes draw nothing; another font flushes.
    ASSERT_EQ(context->beginDraw(r).code(), 0);
    context->queueGlyph(r, 7, 1, TPoint{0, 0}, false, false, 0, 5);
    EXPECT_EQ(context->queuedGlyphs(), 0);
    context->queueGlyph(r, 7, 1, TPoint{0, 0}, true, false, 9, 5);
    // The different font id flushes the font-7 glyph as the fourth batch before this glyph is
    // queued.
    context->queueGlyph(r, 8, 1, TPoint{5, 0}, true, false, 0, 5);
    EXPECT_EQ(rec().batches.size(), 4u);
    ASSERT_EQ(context->endDraw(r).code(), 0);
    // endDraw flushes what is still queued, which here is only the font-8 glyph.
    EXPECT_EQ(rec().batches.back().font, 8u);
}

TEST_F(OpenVGContext, BeginAndEndDrawPairSaveStateAndSwitchEgl) {
    TError r;
    // endDraw without a matching beginDraw is refused.
    EXPECT_EQ(context->endDraw(r).code(), OrvBase::kErrInvalid);
    void* otherContext = reinterpret_cast<void*>(0xC2);
    void* otherSurface = reinterpret_cast<void*>(0x52);
    // Another context and surface are current. beginDraw must therefore switch to kContext, and
    // endDraw must switch back.
    rec().currentContext = otherContext;
    rec().currentDisplay = kDisplay;
    rec().currentDraw = otherSurface;
    rec().currentRead = otherSurface;
    // These non-default values are the ones beginDraw must save and endDraw must restore.
    rec().ints[vg::kStrokeCapStyle] = 0x1700;
    rec().ints[vg::kImageMode] = vg::kDrawImageNormal;
    rec().floats[vg::kStrokeLineWidth] = 1.5f;
    rec().glyphOrigin[0] = 4, rec().glyphOrigin[1] = 6;
    // beginDraw sets round caps and joins and stencil image mode for glyph drawing.
    ASSERT_EQ(context->beginDraw(r).code(), 0);
    EXPECT_EQ(rec().currentContext, kContext);
    EXPECT_EQ(rec().ints[vg::kStrokeCapStyle], vg::kCapRound);
    EXPECT_EQ(rec().ints[vg::kStrokeJoinStyle], vg::kJoinRound);
    EXPECT_EQ(rec().ints[vg::kImageMode], vg::kDrawImageStencil);
    const std::size_t lines = rec().log.size();
    EXPECT_EQ(context->beginDraw(r).code(), OrvBase::kErrInvalid);  // changes nothing
    EXPECT_EQ(rec().log.size(), lines);
    EXPECT_TRUE(context->inDraw());
    context->queueGlyph(r, 7, 1, TPoint{1, 2}, true, false, 0, 5);
    // The origin is changed inside the pair to show that endDraw writes back the saved value
    // rather than leaving the current one.
    rec().glyphOrigin[0] = 99;
    // endDraw flushes the queued glyph. It then restores cap style, image mode, width, glyph
    // origin and the earlier EGL binding.
    ASSERT_EQ(context->endDraw(r).code(), 0);
    EXPECT_EQ(rec().batches.size(), 1u);
    EXPECT_EQ(rec().ints[vg::kStrokeCapStyle], 0x1700);
    EXPECT_EQ(rec().ints[vg::kImageMode], vg::kDrawImageNormal);
    EXPECT_EQ(rec().floats[vg::kStrokeLineWidth], 1.5f);
    EXPECT_EQ(rec().glyphOrigin[0], 4.0f);
    EXPECT_EQ(rec().currentContext, otherContext);
    EXPECT_EQ(rec().currentDraw, otherSurface);
    EXPECT_EQ(context->endDraw(r).code(), OrvBase::kErrInvalid);

    // Already current: nothing to switch or restore.
    rec().log.clear();
    // kContext is already current, so neither beginDraw nor endDraw needs to call eglMakeCurrent.
    rec().currentContext = kContext;
    ASSERT_EQ(context->beginDraw(r).code(), 0);
    ASSERT_EQ(context->endDraw(r).code(), 0);
    EXPECT_EQ(rec().lines("eglMakeCurrent").size(), 0u);
}

TEST_F(OpenVGContext, ImagesByFormatAndEmptyMapsDrawNothing) {
    TError r;
    // The context is already current, so the log holds only image calls.
    rec().currentContext = kContext;
    // This is a 3x2 coverage map, and its first byte must reach the image unchanged.
    ztest::MapPtr coverage = ztest::NewMap(7, 3, 2);
    coverage->data[0] = 200;
    ASSERT_EQ(context->drawBitmap(r, *coverage, TPoint{5, 6}).code(), 0);
    EXPECT_EQ(rec().lines("vgCreateImage"), (std::vector<std::string>{"vgCreateImage 11 3x2"}));
    EXPECT_EQ(rec().lines("vgSeti 1105").front(), "vgSeti 1105 " + ztest::Hex(vg::kDrawImageStencil));
    // The move to the position is undone after the draw.
    EXPECT_EQ(rec().lines("vgTranslate"), (std::vector<std::string>{"vgTranslate 5 6", "vgTranslate -5 -6"}));
    EXPECT_EQ(rec().lines("vgDestroyImage").size(), 1u);
    EXPECT_EQ(rec().imagePixels.begin()->second[0], 200);

    // A 32-bit colour map: normal mode, transparency turned into opacity.
    rec().log.clear();
    ztest::MapPtr colour = ztest::NewMap(63, 1, 1);
    const std::uint8_t px[4] = {0x40, 1, 2, 3};
    // The first byte, 0x40, is the transparency. The image gets 255 - 0x40 = 0xBF, and the other
    // three bytes pass through unchanged.
    std::memcpy(colour->data, px, 4);
    ASSERT_EQ(context->drawBitmap(r, *colour, TPoint{0, 0}).code(), 0);
    EXPECT_EQ(rec().lines("vgCreateImage"), (std::vector<std::string>{"vgCreateImage 136 1x1"}));
    EXPECT_EQ(rec().lines("vgSeti 1105").front(), "vgSeti 1105 " + ztest::Hex(vg::kDrawImageNormal));
    EXPECT_EQ(rec().imagePixels[rec().next - 1], (std::vector<std::uint8_t>{0xBF, 1, 2, 3}));

    // A 4-bit map goes through a 32-bit map drawn opaque black.
    ztest::MapPtr grey4 = ztest::NewMap(3, 2, 1);
    // The high nibble 0xF is the first pixel and gives 255 in its first byte; the low nibble 0
    // gives 0. Two pixels of four bytes make 8 bytes.
    grey4->data[0] = 0xF0;  // first pixel full, second empty
    ASSERT_EQ(context->drawBitmap(r, *grey4, TPoint{0, 0}).code(), 0);
    const auto& converted = rec().imagePixels[rec().next - 1];
    ASSERT_EQ(converted.size(), 8u);
    EXPECT_EQ(converted[0], 255);
    EXPECT_EQ(converted[4], 0);

    // A 1-bit map: BW_1 with each byte's bits turned round (OpenVG's leftmost pixel is the low bit).
    ztest::MapPtr mono = ztest::NewMap(0, 9, 1);
    // Nine pixels need 2 bytes. Reversing the bits turns 0xC0 into 0x03 and 0x80 into 0x01.
    mono->data[0] = 0xC0, mono->data[1] = 0x80;
    ASSERT_EQ(context->drawBitmap(r, *mono, TPoint{0, 0}).code(), 0);
    EXPECT_EQ(rec().imageFormats[rec().next - 1], vg::kFormat_BW_1);
    EXPECT_EQ(rec().imagePixels[rec().next - 1], (std::vector<std::uint8_t>{0x03, 0x01}));

    // An empty map is no error and makes no image; a refused image is.
    rec().log.clear();
    // A map 0 pixels wide returns 0 without making a single call.
    ztest::MapPtr empty = ztest::NewMap(7, 0, 5);
    EXPECT_EQ(context->drawBitmap(r, *empty, TPoint{0, 0}).code(), 0);
    EXPECT_TRUE(rec().log.empty());
    // With the error reported after the image is made, the draw is skipped but the image is still
    // destroyed.
    rec().error = 0x1001;
    EXPECT_EQ(context->drawBitmap(r, *coverage, TPoint{0, 0}).code(), OrvBase::kErrOpenVG);
    EXPECT_EQ(rec().lines("vgDrawImage").size(), 0u);
    EXPECT_EQ(rec().lines("vgDestroyImage").size(), 1u);
}

TEST_F(OpenVGContext, PathGlyphsAndLinesFollowTheGlyphMatrix) {
    TError r;
    rec().currentContext = kContext;
    // With neither fill nor stroke, the call returns 0 without logging anything.
    EXPECT_EQ(context->drawPathGlyph(r, 42, TPoint{3, 4}, false, false, 1, true).code(), 0);
    EXPECT_TRUE(rec().log.empty());
    // This matrix mode differs from the one the glyph draw uses, which shows that the draw puts it
    // back.
    rec().ints[vg::kMatrixMode] = vg::kImageUserToSurface;
    // With fill and stroke both on, handle 42 is drawn as passed, with paint mode 3.
    EXPECT_EQ(context->drawPathGlyph(r, 42, TPoint{3, 4}, true, true, 2, true).code(), 0);
    EXPECT_EQ(rec().lines("vgDrawPath"), (std::vector<std::string>{"vgDrawPath 42 3"}));
    EXPECT_EQ(rec().lines("vgLoadMatrix").size(), 2u);  // the glyph matrix in, the saved one back
    EXPECT_EQ(rec().ints[vg::kMatrixMode], vg::kImageUserToSurface);
    // The width 2 passed in applies only during the draw; afterwards the recorder holds 0 again.
    EXPECT_EQ(rec().floats[vg::kStrokeLineWidth], 0.0f);

    rec().log.clear();
    // Colours of 0 are visible, unlike the 0xFF000000 used earlier. A solid line therefore draws
    // one path, also between two matrix loads.
    context->setTextColor(0);
    context->setSecondaryColor(0);
    EXPECT_EQ(context->drawLine(r, CGraphicsContext::kSolid, TPoint{0, 10}, TPoint{20, 10}).code(), 0);
    EXPECT_EQ(rec().lines("vgDrawPath").size(), 1u);
    EXPECT_EQ(rec().lines("vgLoadMatrix").size(), 2u);
    EXPECT_EQ(context->capabilities(), 4u);
    EXPECT_EQ(context->extension(r, 0).code(), OrvBase::kErrNotSupported);
}

// ---- FreeType OpenVG glyphs ----

std::vector<char> ReadAll(const char* path) {
    // A file that cannot be opened yields an empty vector, because a failed stream's iterator
    // already equals the end iterator.
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Adds a FreeType rasterizer and a font resource over the DejaVu Sans bytes. bytes is a member, so
// the buffer passed to CreateMemoryData lives as long as the fixture.
class OpenVGGlyphs : public OpenVGContext {
protected:
    void SetUp() override {
        OpenVGContext::SetUp();
        TError r;
        rasterizer = CreateFreeTypeRasterizer(r);
        ASSERT_NE(rasterizer, nullptr);
        bytes = ReadAll(ztest::kDejaVuSans);
        OrvBase::CMemoryData* data =
            OrvBase::CreateMemoryData(r, bytes.data(), static_cast<std::int32_t>(bytes.size()), true);
        ASSERT_NE(data, nullptr);
        resource = rasterizer->createFontResource(r, engine, data);
        ASSERT_NE(resource, nullptr);
        // The resource is given the data object it was created from.
        resource->data = data;
        face = static_cast<CFreeTypeTypeface*>(resource->typeface(0));
    }
    void TearDown() override {
        // The resource is deleted before the rasterizer; the base TearDown then removes the
        // context and the call table.
        delete resource;
        delete rasterizer;
        OpenVGContext::TearDown();
    }
    // Copies the face's spec and clears its request. It then sets size, render mode, flags and
    // hinting 1, and configures the face under the given id.
    void configure(int size, int mode, std::uint32_t flags, std::int32_t id) {
        TFontSpec s = face->spec;
        s.request = TInstanceRequest{};
        s.request.size = size;
        s.request.renderMode = mode;
        s.request.flags = flags;
        s.request.hinting = 1;
        face->configure(engine, s, id);
    }
    CRasterizer* rasterizer = nullptr;
    CFontResource* resource = nullptr;
    CFreeTypeTypeface* face = nullptr;
    std::vector<char> bytes;
};

// Every path glyph's points are FreeType's unhinted outline at the same size, in pixels with y
// downwards; the glyph context is made current around the path's making and restored.
TEST_F(OpenVGGlyphs, PathGlyphsAreFreeTypeOutlines) {
    // An independent FreeType face that serves as the reference outlines.
    ztest::FreeTypeFace oracle;
    ASSERT_NE(oracle.face, nullptr);
    // The glyph context's context handle, 0xC3, differs from kContext.
    TGlyphContext glyphContext{0xD2, 0x53, 0x54, 0xC3};
    TError r;
    engine.setGlyphContext(r, glyphContext);
    // The fixture's context is current, so making a glyph must switch to 0xC3 and then back.
    rec().currentContext = kContext, rec().currentDisplay = kDisplay;
    rec().currentDraw = rec().currentRead = kSurface;
    configure(24, 2, kRequestOutlineGlyphs, 1);
    // Asking for outline glyphs makes the face want per-instance data.
    EXPECT_NE(face->flags & CTypeface::kWantsInstanceData, 0u);
    for (char32_t code : std::u32string(U"agQ@&%8")) {
        rec().pathCoords.clear();
        rec().log.clear();
        std::uint32_t handled = 0;
        std::unique_ptr<CGlyph> g(face->createGlyph(r, engine, static_cast<std::int32_t>(code), 0, 0, handled));
        ASSERT_TRUE(g) << r.code();
        EXPECT_EQ(g->glyphKind(), 0x46000001);
        EXPECT_EQ(handled & kRequestOutlineGlyphs, kRequestOutlineGlyphs);
        auto* pg = static_cast<COpenVGPathGlyph*>(g.get());
        // The stroke width is the size divided by 32: 24 / 32 = 0.75.
        EXPECT_FLOAT_EQ(pg->strokeWidth, 24.0f / 32.0f);
        const auto made = rec().lines("eglMakeCurrent");
        ASSERT_EQ(made.size(), 2u);
        // The first switch goes to the glyph context and the second back to the fixture's 0xC1.
        EXPECT_NE(made[0].find("0xc3"), std::string::npos);
        EXPECT_NE(made[1].find("0xc1"), std::string::npos);
        FT_Outline* o = oracle.load(FT_Get_Char_Index(oracle.face, code), 24);
        ASSERT_NE(o, nullptr);
        // Every outline point (on or off the curve) appears in order among the path's coordinates.
        const std::vector<float>& c = rec().pathCoords[pg->path];
        std::size_t k = 0;
        for (int i = 0; i < o->n_points; ++i) {
            // Outline points in 26.6 units are divided by 64, with y negated so it points down.
            // Dividing an integer by 64 is exact in float, so == comparison is sound.
            const float x = static_cast<float>(o->points[i].x) / 64, y = static_cast<float>(-o->points[i].y) / 64;
            while (k + 1 < c.size() && !(c[k] == x && c[k + 1] == y)) k += 2;
            ASSERT_LT(k + 1, c.size()) << "point " << i << " of U+" << std::hex << static_cast<int>(code);
        }
    }
}

// Surround effects give image glyphs whose pixels are the bitmap glyph's of the same request;
// the instance font takes both kinds, and drawing goes by batch once a glyph lives there.
TEST_F(OpenVGGlyphs, ImageGlyphsEqualBitmapGlyphsAndFontsTakeThemOver) {
    TError r;
    rec().currentContext = kContext;
    for (const char32_t code : std::u32string(U"AgW")) {
        // The same flags without outline glyphs give a bitmap glyph under id 10 as the reference.
        configure(20, 2, 0x1400, 10);
        std::uint32_t handled = 0;
        std::unique_ptr<CGlyph> bitmap(face->createGlyph(r, engine, static_cast<std::int32_t>(code), 0, 0, handled));
        ASSERT_TRUE(bitmap);
        // The effects the face did not handle are applied by the engine, so the reference carries
        // them too.
        engine.applyGlyphEffects(r, *bitmap, face->verticalSize, 0x1400 & ~handled, handled);
        const TIntensityMap* map = bitmap->asBitmapGlyph()->image;
        ASSERT_NE(map, nullptr);

        // The same request plus outline glyphs, under a different id, gives the image glyph.
        configure(20, 2, 0x1400 | kRequestOutlineGlyphs, 11);
        rec().imagePixels.clear();
        handled = 0;
        std::unique_ptr<CGlyph> image(face->createGlyph(r, engine, static_cast<std::int32_t>(code), 0, 0, handled));
        ASSERT_TRUE(image) << r.code();
        EXPECT_EQ(image->glyphKind(), 0x46000002);
        // Every requested bit within the 0x9400 mask must be reported as handled.
        EXPECT_EQ((handled & 0x9400u), 0x9400u & (0x1400u | kRequestOutlineGlyphs));
        auto* ig = static_cast<COpenVGImageGlyph*>(image.get());
        ASSERT_NE(ig->vgImage, 0u);
        // The glyph's pixels live only in its OpenVG image, not in a map.
        EXPECT_EQ(ig->image, nullptr);
        EXPECT_EQ(image->metrics.left, bitmap->metrics.left);
        EXPECT_EQ(image->metrics.top, bitmap->metrics.top);
        // Format-7 maps become format-11 images and format-63 maps become format-136 images.
        ASSERT_EQ(rec().imageFormats[ig->vgImage], map->format == 7 ? 11 : 136);
        std::vector<std::uint8_t> expected;
        for (int y = 0; y < map->height; ++y) {
            const std::uint8_t* row = map->data + static_cast<std::ptrdiff_t>(y) * map->stride;
            for (int x = 0; x < (map->format == 7 ? map->width : 4 * map->width); ++x)
                expected.push_back(map->format == 63 && x % 4 == 0 ? static_cast<std::uint8_t>(255 - row[x]) : row[x]);
        }
        EXPECT_EQ(rec().imagePixels[ig->vgImage], expected);

        // Drawn on its own: an image at the glyph's offsets; then moved into the instance font.
        rec().log.clear();
        // Drawn on its own, the glyph is moved to the pen position plus its left and top offsets,
        // for example 30 + left.
        ASSERT_EQ(image->draw(r, *context, 30, 40).code(), 0);
        EXPECT_EQ(rec().lines("vgTranslate").front(),
                  "vgTranslate " + std::to_string(30 + image->metrics.left) + " " + std::to_string(40 + image->metrics.top));
        // With no existing data, a new font is made and the image moved into it: vgImage is
        // cleared and font is set.
        std::unique_ptr<CFontInstanceData> data(face->createInstanceData(r, nullptr, image.get()));
        ASSERT_TRUE(data);
        EXPECT_EQ(ig->vgImage, 0u);
        EXPECT_NE(ig->font, 0u);
        // The glyph origin is the negated offsets, so batch drawing at the pen gives the same
        // placement as the standalone draw.
        const std::string set = rec().lines("vgSetGlyphToImage").back();
        EXPECT_NE(set.find(" " + ztest::Num(static_cast<float>(-image->metrics.left)) + "," +
                           ztest::Num(static_cast<float>(-image->metrics.top)) + " "),
                  std::string::npos)
            << set;
        // Inside a begin/end pair the glyph is queued and drawn as a batch holding its faceIndex.
        ASSERT_EQ(context->beginDraw(r).code(), 0);
        ASSERT_EQ(image->draw(r, *context, 30, 40).code(), 0);
        ASSERT_EQ(context->endDraw(r).code(), 0);
        ASSERT_FALSE(rec().batches.empty());
        EXPECT_EQ(rec().batches.back().indices, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(ig->faceIndex)}));
        // Destroying the instance data destroys its font exactly once.
        data.reset();
        EXPECT_EQ(rec().lines("vgDestroyFont").size(), 1u);
        // The batches are cleared so the next character starts with none.
        rec().batches.clear();
    }

    // A path glyph joins an existing font; an error there leaves the glyph's own path.
    configure(20, 2, kRequestOutlineGlyphs, 12);
    std::uint32_t handled = 0;
    std::unique_ptr<CGlyph> a(face->createGlyph(r, engine, 'a', 0, 0, handled));
    std::unique_ptr<CGlyph> b(face->createGlyph(r, engine, 'b', 0, 0, handled));
    ASSERT_TRUE(a && b);
    // Instance data for a makes the font that b then joins.
    std::unique_ptr<CFontInstanceData> data(face->createInstanceData(r, nullptr, a.get()));
    ASSERT_TRUE(data);
    // The error makes adding b fail. The existing data is still returned, r holds kErrOpenVG, and
    // b keeps its own path.
    rec().error = 0x1001;
    EXPECT_EQ(face->createInstanceData(r, data.get(), b.get()), data.get());
    EXPECT_EQ(r.code(), OrvBase::kErrOpenVG);
    EXPECT_NE(static_cast<COpenVGPathGlyph*>(b.get())->path, 0u);
    // Without the error, the retry succeeds and b then uses the data's font.
    EXPECT_EQ(face->createInstanceData(r, data.get(), b.get()), data.get());
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(static_cast<COpenVGPathGlyph*>(b.get())->font, static_cast<CFreeTypeInstanceData*>(data.get())->font);

    // Stroke-only effect: the path is stroked at size / 32; a bitmap context refuses OpenVG glyphs.
    configure(20, 2, 0x100 | kRequestOutlineGlyphs, 13);
    std::unique_ptr<CGlyph> s(face->createGlyph(r, engine, 'S', 0, 0, handled));
    ASSERT_TRUE(s);
    rec().log.clear();
    // The glyph is drawn with paint mode 1, stroke only.
    ASSERT_EQ(s->draw(r, *context, 0, 0).code(), 0);
    EXPECT_EQ(rec().lines("vgDrawPath").back(), "vgDrawPath " + std::to_string(static_cast<COpenVGPathGlyph*>(s.get())->path) + " 1");
    EXPECT_EQ(rec().lines("vgSetf 1110").front(), "vgSetf 1110 0.625");
    ztest::MapPtr target = ztest::NewMap(7, 8, 8);
    // An 8x8 coverage map used as the bitmap context's target.
    CBitmapGraphicsContext bitmapContext(engine, target.get());
    EXPECT_EQ(s->draw(r, bitmapContext, 0, 0).code(), OrvBase::kErrNotSupported);
}

TEST_F(OpenVGGlyphs, WithoutACallTableOpenVGGlyphsFail) {
    // With the table removed before the glyph is made, no OpenVG call can be made.
    InstallOpenVGCalls(nullptr);
    configure(16, 4, kRequestOutlineGlyphs, 3);
    TError r;
    std::uint32_t handled = 0;
    EXPECT_EQ(face->createGlyph(r, engine, 'l', 0, 0, handled), nullptr);
    EXPECT_EQ(r.code(), OrvBase::kErrOpenVG);
}

// The facade's kind-1 contexts are OpenVG contexts over the EGL objects given.
TEST(OpenVGFacade, KindOneMakesOpenVGContexts) {
    // A plain TEST has no fixture, so it resets and installs the table itself and removes it at
    // the end.
    VgRecorder::get().reset();
    InstallOpenVGCalls(&ztest::RecorderCalls());
    int result = -1;
    TextAPI::Engine* engine = TextAPI::createEngine(result, 0, 0);
    ASSERT_NE(engine, nullptr);
    TextAPI::GraphicsContext* c = engine->createGraphicsContextForSurface(result, 1, kDisplay, kContext, kSurface);
    ASSERT_EQ(result, 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->type(), 1);
    EXPECT_EQ(c->targetBitmap(), nullptr);
    // 0x11223344 is stored as 0xBB112233. The low byte 0x44 moves to the top as 255 - 0x44 = 0xBB,
    // and the other bytes shift down by one.
    c->setTextColor(0x11223344u);
    auto* imp = static_cast<OpenVGGraphicsContextImp*>(c);
    EXPECT_EQ(imp->state.textColor, 0xBB112233u);
    EXPECT_EQ(imp->capabilities(), 4u);
    // setContext returns 0 and makes kContext current, since it was not current before.
    EXPECT_EQ(c->setContext(kContext), 0);  // made current: it was not
    EXPECT_EQ(VgRecorder::get().currentContext, kContext);
    delete c;
    // Kind 1 with only a display also gives an OpenVG context.
    c = engine->createGraphicsContext(result, 1, kDisplay);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(c->type(), 1);
    delete c;
    delete engine;
    InstallOpenVGCalls(nullptr);
}

}  // namespace
