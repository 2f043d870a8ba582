// Reading the drawing surface back into graphics buffers: the kit's OpenVG clear and read-back
// behind the buffers' hook, pixel-exact against naive loops, with the surface's bottom-left origin.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gfxkit/Kit.h"
#include "graphics/EglFrontEnd.h"
#include "memorymanagement/Memory.h"
#include "services/Graphics.h"

namespace {

namespace G = Zephrin::Platform::Graphics;
using Zephrin::Platform::IntPoint;
using Zephrin::Platform::IntRect;
using Zephrin::Platform::IntSize;

struct Rgb {
    int r, g, b;
};

std::uint16_t to565(Rgb c) { return static_cast<std::uint16_t>(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3)); }

void clear(Rgb c, float alpha, VGint x, VGint y, VGint w, VGint h) {
    const VGfloat colour[4] = {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha};
    vgSetfv(VG_CLEAR_COLOR, 4, colour);
    vgClear(x, y, w, h);
}

std::uint16_t pixel16(const G::Buffer& b, int x, int y) {
    std::uint16_t v;
    std::memcpy(&v, b.pixels + static_cast<std::size_t>(y) * b.stride + static_cast<std::size_t>(x) * 2, 2);
    return v;
}

int nibble(const G::Buffer& b, int x, int y) {
    const std::uint8_t byte = b.pixels[static_cast<std::size_t>(y) * b.stride + static_cast<std::size_t>(x) / 2];
    return x % 2 == 0 ? byte & 0xF : byte >> 4;
}

class Readback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        simgfxkit::installInFrontEnd();
        graphics::installGraphicsStartUp();
        Zephrin::Platform::initializeMemoryManagement();
        G::initialize();
        G::installReadPixels(simgfxkit::readPixels);
        EGLDisplay display = G::display();
        ASSERT_NE(display, EGL_NO_DISPLAY);
        ASSERT_NE(G::drawingSurface(), EGL_NO_SURFACE);
        const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT,
                                     EGL_RED_SIZE,     8,               EGL_ALPHA_SIZE,      8,
                                     EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        ASSERT_EQ(eglChooseConfig(display, attributes, &config, 1, &count), EGL_TRUE);
        ASSERT_EQ(count, 1);
        EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, nullptr);
        ASSERT_NE(context, EGL_NO_CONTEXT);
        ASSERT_EQ(eglMakeCurrent(display, G::drawingSurface(), G::drawingSurface(), context), EGL_TRUE);
    }
};

// A picture of the surface's lower-left corner: rows come out bottom row first, and the colour
// goes through RGB565 as the buffers' own fill does.
TEST_F(Readback, Format0RowsComeOutBottomUpAndClipToTheBuffer) {
    const Rgb ground{16, 32, 48}, box{200, 100, 8};
    clear(ground, 1.0f, 0, 0, 16, 16);
    clear(box, 1.0f, 2, 1, 3, 2);  // x 2..4, rows 1..2 counted from the bottom
    std::unique_ptr<G::MallocBuffer> b(G::MallocBuffer::create({10, 8}, 0));
    ASSERT_NE(b, nullptr);
    std::memset(b->pixels, 0xAB, static_cast<std::size_t>(b->stride) * 8);
    // Placed at (1, 2); the source is larger than what is left of the buffer there.
    G::blitToBufferFromDrawingSurface(b.get(), {1, 2}, {{0, 0}, {12, 12}});
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) {
            std::uint16_t want = 0xABAB;
            if (x >= 1 && y >= 2) {
                const int sx = x - 1, sy = y - 2;
                want = to565(sx >= 2 && sx < 5 && sy >= 1 && sy < 3 ? box : ground);
            }
            ASSERT_EQ(pixel16(*b, x, y), want) << x << "," << y;
        }

    // A zero-size source reads nothing.
    std::memset(b->pixels, 0, static_cast<std::size_t>(b->stride) * 8);
    G::blitToBufferFromDrawingSurface(b.get(), {0, 0}, {{0, 0}, {0, 4}});
    EXPECT_EQ(pixel16(*b, 0, 0), 0);
}

// Format 1 receives the surface's alpha as 4-bit values, two a byte, the left one low.
TEST_F(Readback, Format1ReceivesTheAlphaAsNibbles) {
    clear({0, 0, 0}, 0.0f, 0, 0, 16, 16);
    clear({255, 255, 255}, 0.6f, 1, 0, 2, 1);  // alpha 153: nibble 9
    clear({255, 255, 255}, 1.0f, 3, 1, 1, 1);
    std::unique_ptr<G::MallocBuffer> b(G::MallocBuffer::create({6, 2}, 1));
    ASSERT_NE(b, nullptr);
    G::blitToBufferFromDrawingSurface(b.get(), {0, 0}, {{0, 0}, {6, 2}});
    const int want[2][6] = {{0, 9, 9, 0, 0, 0}, {0, 0, 0, 15, 0, 0}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(nibble(*b, x, y), want[y][x]) << x << "," << y;
}

// The surface clips both the clear and the read: pixels beyond it are left alone.
TEST_F(Readback, PixelsBeyondTheSurfaceAreLeftAlone) {
    EGLint width = 0, height = 0;
    ASSERT_EQ(eglQuerySurface(G::display(), G::drawingSurface(), EGL_WIDTH, &width), EGL_TRUE);
    ASSERT_EQ(eglQuerySurface(G::display(), G::drawingSurface(), EGL_HEIGHT, &height), EGL_TRUE);
    const Rgb red{255, 0, 0};
    clear(red, 1.0f, width - 2, height - 1, 10, 10);
    std::unique_ptr<G::MallocBuffer> b(G::MallocBuffer::create({4, 2}, 0));
    ASSERT_NE(b, nullptr);
    std::memset(b->pixels, 0, static_cast<std::size_t>(b->stride) * 2);
    G::blitToBufferFromDrawingSurface(b.get(), {0, 0}, {{width - 2, height - 1}, {4, 2}});
    EXPECT_EQ(pixel16(*b, 0, 0), to565(red));
    EXPECT_EQ(pixel16(*b, 1, 0), to565(red));
    EXPECT_EQ(pixel16(*b, 2, 0), 0);
    EXPECT_EQ(pixel16(*b, 0, 1), 0);
}

}  // namespace
