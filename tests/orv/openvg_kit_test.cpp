// The graphics kit's OpenVG through the system's EGL front-end on a 32-bit pbuffer: fills against
// the engine's anti-aliased converter on DejaVu outlines, round strokes, images in both modes,
// glyph batches, errors and handle tables; then text drawn by the OpenVG context against the
// bitmap context.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "gfxkit/Kit.h"
#include "graphics/EglFrontEnd.h"
#include "library/KitOpenVG.h"
#include "memorymanagement/Memory.h"
#include "base/sl_data.h"
#include "render/or_aa_raster.h"
#include "render/or_bitmap_context.h"
#include "render/or_engine.h"
#include "render/or_freetype.h"
#include "render/or_openvg.h"
#include "render_raster_support.h"

namespace {

using namespace OrvRender;
using OrvBase::TError;

constexpr int kSide = 64;

// Makes an EGLConfig out of a plain integer by casting it to a pointer-sized value, so a config
// can be named by number.
EGLConfig cfg(int id) { return reinterpret_cast<EGLConfig>(static_cast<std::uintptr_t>(id)); }

// Fixture giving each test its own kSide by kSide pbuffer with an OpenVG context made current and
// cleared to transparent black.
class VgKit : public ::testing::Test {
protected:
    // Runs once for the whole suite: the kit, the graphics start-up, memory management and the
    // OpenVG call table all have to be installed before SetUp's EGL calls can reach them.
    static void SetUpTestSuite() {
        simgfxkit::installInFrontEnd();
        graphics::installGraphicsStartUp();
        Zephrin::Platform::initializeMemoryManagement();
        InstallOpenVGCalls(&zephrin::kitOpenVGCalls());
    }
    void SetUp() override {
        display = eglGetDisplay(0xFF);
        ASSERT_NE(display, EGL_NO_DISPLAY);
        ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
        // The API is bound before eglCreateContext, because EGL creates the context for whichever
        // rendering API is bound at that moment.
        ASSERT_EQ(eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
        const EGLint list[] = {EGL_WIDTH, kSide, EGL_HEIGHT, kSide, EGL_NONE};
        surface = eglCreatePbufferSurface(display, cfg(4), list);
        ASSERT_NE(surface, EGL_NO_SURFACE);
        context = eglCreateContext(display, cfg(4), EGL_NO_CONTEXT, nullptr);
        ASSERT_NE(context, EGL_NO_CONTEXT);
        // The vg calls below act on the current context; the last error test shows that with none
        // current they fail with VG_NO_CONTEXT_ERROR.
        ASSERT_EQ(eglMakeCurrent(display, surface, surface, context), EGL_TRUE);
        // Checks that setting up left no pending error, so a test's first vgGetError only sees its
        // own calls.
        ASSERT_EQ(vgGetError(), VG_NO_ERROR);
        // Every test starts from all-zero pixels, which the 0u expectations depend on.
        clear(0, 0, 0, 0);
    }
    // Releases the context first so that destroying the context and surface is not put off by them
    // still being current.
    void TearDown() override {
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(display, context);
        eglDestroySurface(display, surface);
    }
    // Sets the clear colour and then fills the whole surface with it; the values are the plain,
    // not premultiplied, components.
    static void clear(float r, float g, float b, float a) {
        const VGfloat c[4] = {r, g, b, a};
        vgSetfv(VG_CLEAR_COLOR, 4, c);
        vgClear(0, 0, kSide, kSide);
    }
    // The surface as A, R, G, B words, row 0 at the bottom.
    static std::vector<std::uint32_t> pixels() {
        std::vector<std::uint32_t> out(kSide * kSide);
        // Rows are kSide * 4 = 256 bytes apart; in sARGB_8888 alpha sits in the top byte, so the
        // tests read coverage with >> 24.
        vgReadPixels(out.data(), kSide * 4, VG_sARGB_8888, 0, 0, kSide, kSide);
        return out;
    }
    // Indexes y * kSide + x with y counted from the bottom row; for example (10, 10) is element
    // 650.
    static std::uint32_t at(const std::vector<std::uint32_t>& p, int x, int y) { return p[static_cast<std::size_t>(y * kSide + x)]; }
    // Creates a paint, gives it the colour and makes it current for the given modes; the caller
    // destroys it.
    static VGPaint paint(float r, float g, float b, float a, VGbitfield modes) {
        VGPaint p = vgCreatePaint();
        const VGfloat c[4] = {r, g, b, a};
        vgSetParameterfv(p, VG_PAINT_COLOR, 4, c);
        vgSetPaint(p, modes);
        return p;
    }
    // Surface y = side - user y: rows grow downwards as in the engine's maps.
    static void flipY(VGMatrixMode mode) {
        // OpenVG loads nine values column by column, so this is sx 1, sy -1 and a y translation of
        // kSide: user y 10 lands on surface y 54, user y 0 on the top edge at 64.
        const VGfloat m[9] = {1, 0, 0, 0, -1, 0, 0, static_cast<VGfloat>(kSide), 1};
        // vgLoadMatrix replaces whichever matrix VG_MATRIX_MODE selects, so the mode is set first.
        vgSeti(VG_MATRIX_MODE, mode);
        vgLoadMatrix(m);
    }
    EGLDisplay display = nullptr;
    EGLSurface surface = nullptr;
    EGLContext context = nullptr;
};

// DejaVu outlines filled by the kit (through the engine's path creator) and by the engine's
// anti-aliased converter: per-pixel coverage within the measured tolerance.
TEST_F(VgKit, FillsMatchTheEngineConverterOnDejaVu) {
    ztest::FreeTypeFace ft;
    ASSERT_NE(ft.face, nullptr);
    std::vector<std::uint8_t> pool(4096);
    TError r;
    // The converter works inside the 4096-byte pool, which has to outlive it; it is deleted at the
    // end of the test, before the pool.
    CAntiAliasRaster* raster = CreateAntiAliasRaster(r, pool.data(), 4096);
    ASSERT_NE(raster, nullptr);
    flipY(VG_MATRIX_PATH_USER_TO_SURFACE);
    // Glyph outlines are filled with the non-zero rule rather than the even-odd default the next
    // test reads back.
    vgSeti(VG_FILL_RULE, VG_NON_ZERO);
    // White paint makes the read-back alpha byte equal to the kit's coverage.
    const VGPaint white = paint(1, 1, 1, 1, VG_FILL_PATH);
    int worst = 0, glyphs = 0;
    double total = 0;
    long count = 0;
    // Two strings at three sizes each; every glyph is drawn and compared on its own.
    for (const char* text : {"aegQ@&%8Rsw", "AbcMx?"})
        for (int size : {11, 23, 47}) {
            for (const char* c = text; *c; ++c) {
                ztest::PlacedGlyph g;
                ztest::PlaceGlyph(ft, FT_Get_Char_Index(ft.face, static_cast<FT_ULong>(*c)), size, g);
                ASSERT_TRUE(g.ok && g.width <= kSide && g.height <= kSide);
                ++glyphs;
                ztest::MapPtr ours = ztest::NewMap(7, g.width, g.height);
                // Shifts the outline by minus its bitmap left and top in 1/64 units, so the glyph
                // box starts at (0, 0); the 1.0f / 64 scale below turns these back into pixels,
                // e.g. a left of 2 becomes -128 and then -2.
                const TPoint offset{-g.left * 64, -g.top * 64};
                raster->renderToMap(r, g.outline, *ours, &offset);
                ASSERT_EQ(r.code(), 0);

                // Cleared for each glyph so the previous glyph's ink is not counted again.
                clear(0, 0, 0, 0);
                // The path needs the APPEND_TO capability because the creator appends to it; the
                // error test shows appending without it fails.
                const VGPath path = vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0,
                                                 VG_PATH_CAPABILITY_APPEND_TO);
                COpenVGPathCreator creator(path, 1.0f / 64);
                // The creator receives the same outline and the same offset the converter used, so
                // both renderings start from identical geometry.
                g.outline.decompose(r, creator, true, &offset);
                vgDrawPath(path, VG_FILL_PATH);
                vgDestroyPath(path);
                ASSERT_EQ(vgGetError(), VG_NO_ERROR);
                const std::vector<std::uint32_t> p = pixels();
                for (int y = 0; y < kSide; ++y)
                    for (int x = 0; x < kSide; ++x) {
                        // The engine's map counts rows from the top while the surface counts from
                        // the bottom; with the y flip, map row y covers surface row kSide - 1 - y,
                        // so map row 0 is compared with surface row 63.
                        const int kit = static_cast<int>(at(p, x, kSide - 1 - y) >> 24);
                        // Outside the glyph box the engine's coverage counts as 0, so any ink the
                        // kit leaves there adds to the difference.
                        const int engine = x < g.width && y < g.height ? static_cast<int>(ours->pixel({x, y})) : 0;
                        const int d = std::abs(kit - engine);
                        worst = std::max(worst, d);
                        // The sums run over every surface pixel of every glyph, so the mean below
                        // is taken across all of them.
                        total += d;
                        ++count;
                    }
            }
        }
    vgDestroyPaint(white);
    delete raster;
    // Measured: worst 16 of 255 (pixels on shallow curve edges), mean 0.075 over the 64 x 64 surface.
    EXPECT_LE(worst, 24) << glyphs << " glyphs, mean " << total / static_cast<double>(count);
    EXPECT_LT(total / static_cast<double>(count), 0.5);
}

TEST_F(VgKit, FillRulesStrokesAndSourceOver) {
    // Two nested squares the same way round: non-zero fills the hole, even-odd leaves it.
    const VGubyte segments[] = {VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH,
                                VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH};
    // The outer square spans 8 to 40 and the inner one 16 to 32, both wound the same way, so
    // points in the hole have a winding number of 2.
    const VGfloat coords[] = {8, 8, 40, 8, 40, 40, 8, 40, 16, 16, 32, 16, 32, 32, 16, 32};
    // CAPABILITY_ALL lets the path be appended to and queried.
    const VGPath nested = vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, VG_PATH_CAPABILITY_ALL);
    vgAppendPathData(nested, 10, segments, coords);
    // The count includes the two close-path commands: 4 lines, 2 moves and 2 closes make 10.
    EXPECT_EQ(vgGetParameteri(nested, VG_PATH_NUM_SEGMENTS), 10);
    EXPECT_EQ(vgGeti(VG_FILL_RULE), VG_EVEN_ODD);  // the default
    // Under even-odd the hole's winding of 2 counts as outside, so only the ring between the
    // squares is filled.
    vgDrawPath(nested, VG_FILL_PATH);
    std::vector<std::uint32_t> p = pixels();
    EXPECT_EQ(at(p, 10, 10), 0xFF000000u);  // default paint: opaque black
    EXPECT_EQ(at(p, 20, 20), 0u);
    EXPECT_EQ(at(p, 40, 20), 0u);           // right edge exclusive
    vgSeti(VG_FILL_RULE, VG_NON_ZERO);
    vgDrawPath(nested, VG_FILL_PATH);
    // Under non-zero the winding of 2 counts as inside, so the hole is filled too.
    EXPECT_EQ(at(pixels(), 20, 20), 0xFF000000u);

    // A stroke of width 4 with round caps: a half-disc past each end, nothing beyond.
    clear(0, 0, 1, 1);
    const VGPaint red = paint(1, 0, 0, 0.5f, VG_STROKE_PATH);
    const VGubyte line[] = {VG_MOVE_TO_ABS, VG_LINE_TO_ABS};
    const VGfloat ends[] = {20, 30, 40, 30};
    const VGPath stroke = vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0,
                                       VG_PATH_CAPABILITY_APPEND_TO);
    vgAppendPathData(stroke, 2, line, ends);
    // A width of 4 covers y 28 to 32 around the line at y 30: the centres of rows 28 to 31 (28.5
    // to 31.5) are inside, while row 32 (32.5) and row 27 (27.5) fall outside.
    vgSetf(VG_STROKE_LINE_WIDTH, 4);
    vgDrawPath(stroke, VG_STROKE_PATH);
    p = pixels();
    // Source-over with alpha 0.5 gives 0.5 * 255 + 0.5 * 0 = 127.5 for red and the same for blue,
    // stored as 0x80, with alpha staying 0xFF.
    EXPECT_EQ(at(p, 30, 30), 0xFF800080u) << std::hex << at(p, 30, 30);  // half red over opaque blue
    EXPECT_EQ(at(p, 30, 28), 0xFF800080u);
    EXPECT_EQ(at(p, 30, 31), 0xFF800080u);
    EXPECT_EQ(at(p, 30, 32), 0xFF0000FFu);
    EXPECT_EQ(at(p, 30, 27), 0xFF0000FFu);
    EXPECT_EQ(at(p, 19, 30), 0xFF800080u);  // the cap: a half-disc of radius 2 past the end
    // Pixel 17's centre at 17.5 lies 2.5 from the end at x 20, beyond the radius of 2, while pixel
    // 19's centre is only 0.5 away.
    EXPECT_EQ(at(p, 17, 30), 0xFF0000FFu);
    EXPECT_EQ(at(p, 18, 32), 0xFF0000FFu);  // the cap is round, not square
    vgDestroyPath(stroke);
    vgDestroyPath(nested);
    vgDestroyPaint(red);
    EXPECT_EQ(vgGetError(), VG_NO_ERROR);
}

TEST_F(VgKit, ImagesInNormalAndStencilMode) {
    // A 2x2 colour image: row 0 of the data is the image's bottom row.
    const std::uint32_t bgra[4] = {0x0000FFFFu, 0x00FF00FFu, 0xFF0000FFu, 0xFFFFFF80u};  // B G R A words
    const VGImage colour = vgCreateImage(VG_lBGRA_8888, 2, 2, VG_IMAGE_QUALITY_BETTER);
    ASSERT_NE(colour, VG_INVALID_HANDLE);
    // Stride 8 is two pixels of four bytes each.
    vgImageSubData(colour, bgra, 8, VG_lBGRA_8888, 0, 0, 2, 2);
    EXPECT_EQ(vgGetParameteri(colour, VG_IMAGE_FORMAT), VG_lBGRA_8888);
    vgSeti(VG_MATRIX_MODE, VG_MATRIX_IMAGE_USER_TO_SURFACE);
    // Moves the image matrix so image pixel (0, 0) lands on surface pixel (4, 5); the first two
    // words go to row 5 and the next two to row 6.
    vgTranslate(4, 5);
    vgDrawImage(colour);
    std::vector<std::uint32_t> p = pixels();
    EXPECT_EQ(at(p, 4, 5), 0xFFFF0000u);  // red
    EXPECT_EQ(at(p, 5, 5), 0xFF00FF00u);  // green
    EXPECT_EQ(at(p, 4, 6), 0xFF0000FFu);  // blue
    EXPECT_EQ(at(p, 5, 6), 0x80FFFFFFu);  // half-opaque white
    // The image is 2 wide, so column 6 stays untouched.
    EXPECT_EQ(at(p, 6, 5), 0u);

    // Stencil: the fill paint through an A_8 image and through a BW_1 image's bits.
    clear(0, 0, 0, 1);
    const VGPaint green = paint(0, 1, 0, 1, VG_FILL_PATH);
    // In stencil mode the image's alpha masks the current fill paint, so the image's own colour is
    // not drawn.
    vgSeti(VG_IMAGE_MODE, VG_DRAW_IMAGE_STENCIL);
    // Alphas 255, 128 and 0 give green 0xFF, 0x80 and 0x00 over black, with alpha staying 0xFF
    // because the background is opaque.
    const std::uint8_t alpha[3] = {255, 128, 0};
    const VGImage a8 = vgCreateImage(VG_A_8, 3, 1, VG_IMAGE_QUALITY_BETTER);
    vgImageSubData(a8, alpha, 3, VG_A_8, 0, 0, 3, 1);
    vgDrawImage(a8);
    const std::uint8_t bits = 0x05;  // pixels 0 and 2, the leftmost in the low bit
    const VGImage bw = vgCreateImage(VG_BW_1, 3, 1, VG_IMAGE_QUALITY_BETTER);
    // A single byte holds all 3 bits of the one row.
    vgImageSubData(bw, &bits, 1, VG_BW_1, 0, 0, 3, 1);
    // Translations add up on the image matrix: (4, 5) plus (0, 2) puts the 1-bit image on row 7.
    vgTranslate(0, 2);
    vgDrawImage(bw);
    p = pixels();
    EXPECT_EQ(at(p, 4, 5), 0xFF00FF00u);
    EXPECT_EQ(at(p, 5, 5), 0xFF008000u);
    EXPECT_EQ(at(p, 6, 5), 0xFF000000u);
    EXPECT_EQ(at(p, 4, 7), 0xFF00FF00u);
    EXPECT_EQ(at(p, 5, 7), 0xFF000000u);
    // Bits 1, 0 and 1 mask pixels 4, 5 and 6 as green, black and green.
    EXPECT_EQ(at(p, 6, 7), 0xFF00FF00u);
    for (VGImage i : {colour, a8, bw}) vgDestroyImage(i);
    vgDestroyPaint(green);
    EXPECT_EQ(vgGetError(), VG_NO_ERROR);
}

// A font of a path glyph (a 2x2 square) and an image glyph: escapement plus adjustments move
// the origin, which the call leaves advanced; an unknown index draws nothing.
TEST_F(VgKit, GlyphBatchesMoveTheOrigin) {
    // The argument is a capacity hint of two glyphs.
    const VGFont font = vgCreateFont(2);
    const VGubyte square[] = {VG_MOVE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_LINE_TO_ABS, VG_CLOSE_PATH};
    const VGfloat corners[] = {0, 0, 2, 0, 2, 2, 0, 2};
    const VGPath path = vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0,
                                     VG_PATH_CAPABILITY_APPEND_TO);
    vgAppendPathData(path, 5, square, corners);
    const VGfloat none[2] = {0, 0}, esc[2] = {10, 0};
    // Glyph 7: the square with a zero origin and an escapement of 10 in x.
    vgSetGlyphToPath(font, 7, path, VG_TRUE, none, esc);
    vgDestroyPath(path);  // the font keeps the glyph
    const std::uint8_t one = 255;
    const VGImage dot = vgCreateImage(VG_A_8, 1, 1, VG_IMAGE_QUALITY_BETTER);
    vgImageSubData(dot, &one, 1, VG_A_8, 0, 0, 1, 1);
    // The dot glyph has origin (-1, 0) and escapement (4, 1).
    const VGfloat dotOrigin[2] = {-1, 0}, dotEsc[2] = {4, 1};
    vgSetGlyphToImage(font, 9, dot, dotOrigin, dotEsc);
    vgDestroyImage(dot);
    EXPECT_EQ(vgGetParameteri(font, VG_FONT_NUM_GLYPHS), 2);

    const VGfloat origin[2] = {3, 4};
    vgSetfv(VG_GLYPH_ORIGIN, 2, origin);
    // The image glyph is drawn as a stencil, so it takes the default black fill paint.
    vgSeti(VG_IMAGE_MODE, VG_DRAW_IMAGE_STENCIL);
    const VGuint indices[3] = {7, 9, 7};
    const VGfloat ax[3] = {1, 0, 0}, ay[3] = {0, 2, 0};
    // Trace: starting at (3, 4), square 7 is drawn there and the origin moves by 10 + 1 to (14,
    // 4); dot 9 is placed at 14 - (-1) = 15 and the origin moves by 4 + 0 and 1 + 2 to (18, 7);
    // square 7 is drawn there and moves by 10 to (28, 7).
    vgDrawGlyphs(font, 3, indices, ax, ay, VG_FILL_PATH, VG_FALSE);
    ASSERT_EQ(vgGetError(), VG_NO_ERROR);
    std::vector<std::uint32_t> p = pixels();
    // The first square covers pixels (3, 4) to (4, 5).
    EXPECT_EQ(at(p, 3, 4), 0xFF000000u);   // first square at (3, 4)
    EXPECT_EQ(at(p, 4, 5), 0xFF000000u);
    EXPECT_EQ(at(p, 15, 4), 0xFF000000u);  // the dot at 3 + 10 + 1 less its origin -1
    EXPECT_EQ(at(p, 14, 4), 0u);
    EXPECT_EQ(at(p, 18, 7), 0xFF000000u);  // second square: x 14 + 4, y 4 + 1 + 2
    EXPECT_EQ(at(p, 18, 6), 0u);
    VGfloat after[2];
    vgGetfv(VG_GLYPH_ORIGIN, 2, after);
    EXPECT_EQ(after[0], 28.0f);
    EXPECT_EQ(after[1], 7.0f);

    clear(0, 0, 0, 0);
    const VGuint unknown[2] = {7, 8};
    // Index 8 is not in the font; null adjustment arrays stand for no adjustments.
    vgDrawGlyphs(font, 2, unknown, nullptr, nullptr, VG_FILL_PATH, VG_FALSE);
    EXPECT_EQ(vgGetError(), VG_ILLEGAL_ARGUMENT_ERROR);
    p = pixels();
    // The unknown index stops the whole batch, so not even the valid glyph 7 is drawn.
    EXPECT_TRUE(std::all_of(p.begin(), p.end(), [](std::uint32_t v) { return v == 0; }));
    vgDestroyFont(font);
}

TEST_F(VgKit, ErrorsHandlesParametersAndMatrices) {
    // Bad, destroyed and wrong-kind handles; the first error sticks until read.
    const VGPaint p = vgCreatePaint();
    // Made with no capabilities, which makes the later append fail.
    const VGPath path = vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_F, 1, 0, 0, 0, 0);
    // Once destroyed, p is no longer a valid handle, so setting it as the paint gives the first,
    // kept error.
    vgDestroyPaint(p);
    vgSetPaint(p, VG_FILL_PATH);
    vgDrawPath(p, VG_FILL_PATH);                 // a paint's handle is no path
    vgAppendPathData(path, 1, nullptr, nullptr);  // second error: not kept
    // Reading the error clears it, so the second read gives VG_NO_ERROR.
    EXPECT_EQ(vgGetError(), VG_BAD_HANDLE_ERROR);
    EXPECT_EQ(vgGetError(), VG_NO_ERROR);
    const VGubyte move = VG_MOVE_TO_ABS;
    const VGfloat xy[2] = {1, 1};
    vgAppendPathData(path, 1, &move, xy);
    EXPECT_EQ(vgGetError(), VG_PATH_CAPABILITY_ERROR);  // made without APPEND_TO
    // No object was ever created with this value.
    vgDrawImage(12345);
    EXPECT_EQ(vgGetError(), VG_BAD_HANDLE_ERROR);
    vgDestroyPath(path);

    // A label, a call expected to raise exactly one error, and that error; each error is read
    // right after its own call so one case cannot hide the next.
    struct Case {
        const char* what;
        std::function<void()> call;
        VGErrorCode error;
    };
    const Case cases[] = {
        {"image size 0", [] { EXPECT_EQ(vgCreateImage(VG_A_8, 0, 4, VG_IMAGE_QUALITY_BETTER), VG_INVALID_HANDLE); },
         VG_ILLEGAL_ARGUMENT_ERROR},
        {"image format", [] { EXPECT_EQ(vgCreateImage(VG_sRGB_565, 4, 4, VG_IMAGE_QUALITY_BETTER), VG_INVALID_HANDLE); },
         VG_UNSUPPORTED_IMAGE_FORMAT_ERROR},
        {"path datatype",
         [] { EXPECT_EQ(vgCreatePath(VG_PATH_FORMAT_STANDARD, VG_PATH_DATATYPE_S_16, 1, 0, 0, 0, 0), VG_INVALID_HANDLE); },
         VG_UNSUPPORTED_PATH_FORMAT_ERROR},
        {"path format", [] { EXPECT_EQ(vgCreatePath(1, VG_PATH_DATATYPE_F, 1, 0, 0, 0, 0), VG_INVALID_HANDLE); },
         VG_UNSUPPORTED_PATH_FORMAT_ERROR},
        {"cap value", [] { vgSeti(VG_STROKE_CAP_STYLE, 5); }, VG_ILLEGAL_ARGUMENT_ERROR},
        {"matrix mode", [] { vgSeti(VG_MATRIX_MODE, 0x1405); }, VG_ILLEGAL_ARGUMENT_ERROR},
        {"origin count", [] { const VGfloat v[1] = {1}; vgSetfv(VG_GLYPH_ORIGIN, 1, v); }, VG_ILLEGAL_ARGUMENT_ERROR},
        {"NaN width", [] { vgSetf(VG_STROKE_LINE_WIDTH, std::nanf("")); }, VG_ILLEGAL_ARGUMENT_ERROR},
        {"paint modes", [] { vgSetPaint(VG_INVALID_HANDLE, 4); }, VG_ILLEGAL_ARGUMENT_ERROR},
        {"font capacity", [] { EXPECT_EQ(vgCreateFont(-1), VG_INVALID_HANDLE); }, VG_ILLEGAL_ARGUMENT_ERROR},
        {"glyph into a bad font", [] { const VGfloat o[2] = {}; vgSetGlyphToPath(777, 1, 0, 0, o, o); },
         VG_BAD_HANDLE_ERROR},
        {"read-back format", [] { std::uint8_t b[4]; vgReadPixels(b, 4, VG_A_8, 0, 0, 1, 1); },
         VG_UNSUPPORTED_IMAGE_FORMAT_ERROR},
    };
    for (const Case& c : cases) {
        c.call();
        EXPECT_EQ(vgGetError(), c.error) << c.what;
    }

    // Parameters and the five matrices, each its own.
    const std::pair<VGParamType, VGint> settings[] = {{VG_STROKE_CAP_STYLE, VG_CAP_ROUND},
                                                       {VG_STROKE_JOIN_STYLE, VG_JOIN_BEVEL},
                                                       {VG_IMAGE_MODE, VG_DRAW_IMAGE_STENCIL},
                                                       {VG_FILL_RULE, VG_NON_ZERO}};
    // Each setting is read back as soon as it is set.
    for (auto [type, value] : settings) {
        vgSeti(type, value);
        EXPECT_EQ(vgGeti(type), value);
    }
    vgSetf(VG_STROKE_LINE_WIDTH, 2.5f);
    EXPECT_EQ(vgGetf(VG_STROKE_LINE_WIDTH), 2.5f);
    // Relies on the mode values being consecutive; each matrix gets its own x translation t = mode
    // - 0x1400.
    for (int mode = VG_MATRIX_PATH_USER_TO_SURFACE; mode <= VG_MATRIX_GLYPH_USER_TO_SURFACE; ++mode) {
        vgSeti(VG_MATRIX_MODE, mode);
        vgLoadIdentity();
        // T(t, 1) times S(2, 3) times T(1, 1) gives a translation of t + 2 * 1 by 1 + 3 * 1, i.e.
        // (t + 2, 4), which is the last column the check expects.
        vgTranslate(static_cast<VGfloat>(mode - 0x1400), 1);
        vgScale(2, 3);
        vgTranslate(1, 1);
    }
    // All matrices are read back only after every one of them has been set, so a shared matrix
    // would show up as the last mode's translation.
    for (int mode = VG_MATRIX_PATH_USER_TO_SURFACE; mode <= VG_MATRIX_GLYPH_USER_TO_SURFACE; ++mode) {
        vgSeti(VG_MATRIX_MODE, mode);
        VGfloat m[9];
        vgGetMatrix(m);
        const VGfloat expected[9] = {2, 0, 0, 0, 3, 0, static_cast<VGfloat>(mode - 0x1400) + 2, 4, 1};
        EXPECT_TRUE(std::equal(m, m + 9, expected)) << mode;
    }
    EXPECT_EQ(vgGetError(), VG_NO_ERROR);

    // failNext arms one call; calls() records the names.
    simgfxkit::clearCalls();
    simgfxkit::failNext("vgCreateFont", VG_OUT_OF_MEMORY_ERROR);
    // Only this call fails; the armed failure is used up by it.
    EXPECT_EQ(vgCreateFont(0), VG_INVALID_HANDLE);
    EXPECT_EQ(vgGetError(), VG_OUT_OF_MEMORY_ERROR);
    const VGFont f = vgCreateFont(0);
    EXPECT_NE(f, VG_INVALID_HANDLE);
    vgDestroyFont(f);
    const std::vector<std::string> calls = simgfxkit::calls();
    // Two: the call that failed is recorded as well as the one that succeeded.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "vgCreateFont"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "vgDestroyFont"), 1);

    // Without a current OpenVG context.
    ASSERT_EQ(eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
    EXPECT_EQ(vgCreatePaint(), VG_INVALID_HANDLE);
    EXPECT_EQ(vgGetError(), VG_NO_CONTEXT_ERROR);
}

// DejaVu text through the OpenVG context (path glyphs held in the instance's OpenVG font, drawn
// in batches under a y-flipping glyph matrix) against the same glyphs' bitmaps drawn by the bitmap
// context: coverage within the measured tolerance. Drawn as the glyphs' own paths it is the same.
TEST(VgText, OpenVGContextDrawsWhatTheBitmapContextDraws) {
    // Same installation as the fixture's suite set-up, since this test does not use the fixture.
    simgfxkit::installInFrontEnd();
    graphics::installGraphicsStartUp();
    Zephrin::Platform::initializeMemoryManagement();
    InstallOpenVGCalls(&zephrin::kitOpenVGCalls());
    TError r;
    CRenderingEngine engine;
    ASSERT_EQ(engine.setUp(r).code(), 0);
    std::unique_ptr<CRasterizer> rasterizer(CreateFreeTypeRasterizer(r));
    std::ifstream in(ztest::kDejaVuSans, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    OrvBase::CMemoryData* data = OrvBase::CreateMemoryData(r, bytes.data(), static_cast<std::int32_t>(bytes.size()), true);
    ASSERT_NE(data, nullptr);
    std::unique_ptr<CFontResource> resource(rasterizer->createFontResource(r, engine, data));
    ASSERT_TRUE(resource);
    resource->data = data;
    auto* face = static_cast<CFreeTypeTypeface*>(resource->typeface(0));
    // Both passes use size 20 with the same render mode and hinting, and differ only in flags and
    // instance id.
    auto configure = [&](std::uint32_t flags, std::int32_t id) {
        TFontSpec s = face->spec;
        s.request = TInstanceRequest{};
        s.request.size = 20;
        s.request.renderMode = 2;
        s.request.flags = flags;
        s.request.hinting = 1;
        face->configure(engine, s, id);
    };
    const std::u32string text = U"Hamburgefonstiv QW@&";
    constexpr int kWidth = 256, kHeight = 32, kBaseline = 24;

    // The bitmap context's coverage.
    configure(0, 1);
    ztest::MapPtr reference = ztest::NewMap(7, kWidth, kHeight);
    CBitmapGraphicsContext bitmap(engine, reference.get());
    std::vector<int> pens;
    // Pens start at x 2 and are kept whole: >> 16 drops the low 16 bits of the advance, so
    // 0x000C8000 becomes 12.
    int x = 2;
    for (char32_t c : text) {
        std::uint32_t handled = 0;
        std::unique_ptr<CGlyph> g(face->createGlyph(r, engine, static_cast<std::int32_t>(c), 0, 0, handled));
        ASSERT_TRUE(g) << r.code();
        ASSERT_EQ(g->draw(r, bitmap, x, kBaseline).code(), 0);
        // The pens are recorded so the OpenVG pass draws each glyph at exactly the same
        // whole-pixel position.
        pens.push_back(x);
        x += g->metrics.advance >> 16;
    }

    // The OpenVG context's, black on white.
    const float black[4] = {0, 0, 0, 1}, white[4] = {1, 1, 1, 1};
    zephrin::VgTextSurface target(kWidth, kHeight, black);
    ASSERT_TRUE(target.ok());
    // Outline glyphs under a second instance id, apart from the bitmap instance.
    configure(kRequestOutlineGlyphs, 2);
    std::vector<std::unique_ptr<CGlyph>> glyphs;
    for (char32_t c : text) {
        std::uint32_t handled = 0;
        glyphs.emplace_back(face->createGlyph(r, engine, static_cast<std::int32_t>(c), 0, 0, handled));
        ASSERT_TRUE(glyphs.back()) << r.code();
    }
    COpenVGGraphicsContext context(engine, target.display(), target.context(), target.surface());
    // Clears to white before each pass so both passes start the same; an ASSERT failing inside the
    // lambda only returns from the lambda, not from the test.
    auto draw = [&] {
        target.clear(white);
        ASSERT_EQ(context.beginDraw(r).code(), 0);
        for (std::size_t i = 0; i < glyphs.size(); ++i) ASSERT_EQ(glyphs[i]->draw(r, context, pens[i], kBaseline).code(), 0);
        ASSERT_EQ(context.endDraw(r).code(), 0);
    };
    // The first pass runs before any font instance data exists.
    draw();
    const std::vector<std::uint8_t> asPaths = target.rgba();
    std::unique_ptr<CFontInstanceData> font;
    for (auto& g : glyphs) {
        // Each glyph is added to the instance data; a returned object differing from the current
        // one is taken over by reset, which deletes the old one.
        CFontInstanceData* made = face->createInstanceData(r, font.get(), g.get());
        ASSERT_EQ(r.code(), 0);
        if (made != font.get()) font.reset(made);
    }
    // Emptied so the counts only see the second pass.
    simgfxkit::clearCalls();
    draw();
    const std::vector<std::uint8_t> asFont = target.rgba();
    const std::vector<std::string> calls = simgfxkit::calls();
    // The whole string goes out in one glyph batch with no per-glyph path draws, and the pixels
    // must match the first pass byte for byte.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "vgDrawGlyphs"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "vgDrawPath"), 0);
    EXPECT_EQ(asFont, asPaths);

    int worst = 0, inked = 0;
    double total = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int px = 0; px < kWidth; ++px) {
            // Takes the first byte of each four-byte pixel; with black text on white, 255 minus it
            // is the ink coverage, e.g. 255 gives 0.
            const int vg = 255 - asFont[static_cast<std::size_t>((y * kWidth + px) * 4)];
            const int bm = static_cast<int>(reference->pixel({px, y}));
            worst = std::max(worst, std::abs(vg - bm));
            total += std::abs(vg - bm);
            inked += bm > 0;
        }
    // Guards against two empty images, which would match trivially.
    ASSERT_GT(inked, 500);
    // Measured: worst 33 of 255 on curve edges, mean 0.61 over the surface (FreeType's renderer
    // behind the bitmaps, the kit's filler behind OpenVG).
    EXPECT_LE(worst, 40) << "mean " << total / (kWidth * kHeight);
    EXPECT_LT(total / (kWidth * kHeight), 1.0);
    // Removes the call table that this test installed.
    InstallOpenVGCalls(nullptr);
}

}  // namespace
