// Graphics buffers: strides, kinds, resizing, and every pixel operation against a naive loop,
// including rectangles that reach outside either buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "graphics/Raster.h"
#include "services/Graphics.h"

namespace G = Zephrin::Platform::Graphics;
using Zephrin::Platform::IntPoint;
using Zephrin::Platform::IntRect;
using Zephrin::Platform::IntSize;

namespace {

std::uint16_t px(const G::Buffer* b, int x, int y) {
    std::uint16_t v;
    std::memcpy(&v, b->pixels + static_cast<std::size_t>(y) * b->stride + x * 2, 2);
    return v;
}
void setPx(G::Buffer* b, int x, int y, std::uint16_t v) {
    std::memcpy(b->pixels + static_cast<std::size_t>(y) * b->stride + x * 2, &v, 2);
}

// A 16-bit buffer over a vector with guard bytes after it.
struct Canvas {
    std::vector<std::uint8_t> memory;
    G::WrapperBuffer buffer;
    Canvas(int w, int h, std::uint8_t fill = 0)
        : memory(G::bufferStride(w, 0) * static_cast<std::size_t>(h) + 64, fill),
          buffer(memory.data(), static_cast<std::uint32_t>(memory.size() - 64), {w, h}, 0) {}
    bool guardIntact(std::uint8_t fill = 0) const {
        for (std::size_t i = memory.size() - 64; i < memory.size(); ++i)
            if (memory[i] != fill) return false;
        return true;
    }
};

void pattern(G::Buffer* b) {
    for (int y = 0; y < b->size.height; ++y)
        for (int x = 0; x < b->size.width; ++x) setPx(b, x, y, static_cast<std::uint16_t>(y * 256 + x + 1));
}

}  // namespace

TEST(Buffers, StridesAndKinds) {
    EXPECT_EQ(G::bufferStride(100, 0), 200u);
    EXPECT_EQ(G::bufferStride(100, 1), 52u);
    EXPECT_EQ(G::bufferStride(241, 0), 484u);
    EXPECT_EQ(G::bufferStride(100, 7), 0u);

    G::Buffer* alpha = G::createBuffer({10, 10}, 2);
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->stride, 8u);
    EXPECT_EQ(alpha->format, 1);
    std::memset(alpha->pixels, 0, 80);  // 80 pixel bytes are ours
    G::destroyBuffer(alpha);
    for (int type : {0, 1}) {
        G::Buffer* b = G::createBuffer({3, 2}, type);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->format, 0);
        EXPECT_EQ(b->stride, 8u);
        G::destroyBuffer(b);
    }
    EXPECT_EQ(G::createBuffer({10, 10}, 3), nullptr);
    EXPECT_EQ(G::createBuffer({-1, 10}, 0), nullptr);
    EXPECT_EQ(G::MallocBuffer::create({10, -5}, 0), nullptr);
    G::destroyBuffer(nullptr);

    G::MallocBuffer* m = G::MallocBuffer::create({4, 4}, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(m->resize({2, 2}));  // only wrappers change size
    EXPECT_TRUE(m->resize({4, 4}));
    G::destroyBuffer(m);

    // A wrapper's pixels stay the caller's.
    std::vector<std::uint8_t> memory(40, 0x5A);
    G::destroyBuffer(new G::WrapperBuffer(memory.data(), 40, {2, 2}, 0));
    EXPECT_EQ(memory, std::vector<std::uint8_t>(40, 0x5A));
}

TEST(Buffers, ResizeWithinCapacity) {
    std::vector<std::uint8_t> memory(200 * 100 * 2);
    G::WrapperBuffer w(memory.data(), 40000, {200, 100}, 0);
    EXPECT_TRUE(w.resize({100, 100}));
    EXPECT_EQ(w.stride, 200u);
    // 101 x 100 needs 20,400 bytes and fits 40,000; 20,000 bytes of capacity refuse it.
    EXPECT_TRUE(w.resize({101, 100}));
    EXPECT_EQ(w.stride, 204u);
    G::WrapperBuffer small(memory.data(), 20000, {100, 100}, 0);
    EXPECT_FALSE(small.resize({101, 100}));
    EXPECT_EQ(small.size.width, 100);
    EXPECT_EQ(small.stride, 200u);
    EXPECT_FALSE(small.resize({-1, 4}));
    // 64-bit product: a height that wraps 32 bits is refused.
    EXPECT_FALSE(small.resize({0x4000, 0x40000}));
    // A wrapper asked for more than its capacity starts at 0 x 0.
    G::WrapperBuffer tooBig(memory.data(), 10, {10, 10}, 0);
    EXPECT_EQ(tooBig.size.width, 0);
}

TEST(Buffers, FillsAndClips) {
    struct Case {
        unsigned char r, g, b;
        std::uint16_t colour;
    };
    for (Case c : {Case{255, 255, 255, 0xFFFF}, Case{8, 4, 8, 0x0821}, Case{255, 0, 0, 0xF800}}) {
        Canvas cv(5, 4);
        G::clearBuffer(&cv.buffer, {{-2, 1}, {4, 10}}, c.r, c.g, c.b);  // reaches out left and down
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x) EXPECT_EQ(px(&cv.buffer, x, y), (y >= 1 && x < 2) ? c.colour : 0) << x << y;
        EXPECT_TRUE(cv.guardIntact());
    }
    Canvas cv(3, 3);
    G::clearBufferWhite(&cv.buffer);
    EXPECT_EQ(px(&cv.buffer, 2, 2), 0xFFFF);
    EXPECT_TRUE(cv.guardIntact());
    // A 4-bit buffer is not filled with a colour.
    G::Buffer* alpha = G::createBuffer({4, 4}, 2);
    std::memset(alpha->pixels, 0, alpha->stride * 4);
    G::clearBuffer(alpha, {{0, 0}, {4, 4}}, 255, 255, 255);
    EXPECT_EQ(alpha->pixels[0], 0);
    G::destroyBuffer(alpha);
}

TEST(Buffers, BlitMatchesNaiveCopyWithClipping) {
    struct Case {
        IntPoint at;
        IntRect src;
    };
    const Case cases[] = {
        {{1, 2}, {{0, 0}, {4, 3}}},     // inside
        {{5, 5}, {{2, 1}, {6, 6}}},     // runs off the destination
        {{-2, -1}, {{1, 1}, {5, 5}}},   // placed above-left
        {{0, 0}, {{-3, -2}, {6, 6}}},   // source above-left
        {{8, 8}, {{0, 0}, {3, 3}}},     // entirely outside
        {{0, 0}, {{0, 0}, {0, 3}}},     // empty
    };
    for (const Case& c : cases) {
        Canvas src(6, 5), dst(7, 7);
        pattern(&src.buffer);
        G::blitToBuffer(&dst.buffer, c.at, &src.buffer, c.src);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 7; ++x) {
                int sx = x - c.at.x + c.src.location.x, sy = y - c.at.y + c.src.location.y;
                bool inside = x >= c.at.x && y >= c.at.y && x < c.at.x + c.src.size.width &&
                              y < c.at.y + c.src.size.height && sx >= 0 && sy >= 0 && sx < 6 && sy < 5;
                EXPECT_EQ(px(&dst.buffer, x, y), inside ? px(&src.buffer, sx, sy) : 0) << x << "," << y;
            }
        EXPECT_TRUE(dst.guardIntact());
    }
    // Different formats copy nothing.
    Canvas dst(4, 4);
    G::Buffer* alpha = G::createBuffer({4, 4}, 2);
    std::memset(alpha->pixels, 0xFF, alpha->stride * 4);
    G::blitToBuffer(&dst.buffer, {0, 0}, alpha, {{0, 0}, {4, 4}});
    EXPECT_EQ(px(&dst.buffer, 0, 0), 0);
    G::destroyBuffer(alpha);
}

TEST(Buffers, StretchStaysInsideBothBuffers) {
    Canvas src(4, 4), dst(8, 8);
    pattern(&src.buffer);
    G::stretchBlitToBuffer(&dst.buffer, {{0, 0}, {8, 8}}, &src.buffer, {{0, 0}, {4, 4}});
    // The same call made straight to the raster operation with strides in pixels.
    Canvas direct(8, 8);
    RasterStretchBltC16(reinterpret_cast<const std::uint16_t*>(src.buffer.pixels), 4, 0, 4, 4,
                        reinterpret_cast<std::uint16_t*>(direct.buffer.pixels), 8, 0, 8, 8);
    EXPECT_EQ(dst.memory, direct.memory);
    Canvas d2(8, 8);
    G::stretchBlitToBuffer(&d2.buffer, {{4, 4}, {100, 100}}, &src.buffer, {{-10, -10}, {50, 50}});
    EXPECT_TRUE(d2.guardIntact());
    EXPECT_EQ(px(&d2.buffer, 0, 0), 0);
    EXPECT_NE(px(&d2.buffer, 7, 7), 0);
}

TEST(Buffers, AlphaBlitCountsMaskXInPixels) {
    // Mask 8 x 2 in 4-bit weights: column x has weight x * 2 (two per byte, low nibble first as
    // the raster operations read them). Blend at (1, 1) from mask x 4, so weights 8, 10, 12, 14.
    G::Buffer* mask = G::createBuffer({8, 2}, 2);
    ASSERT_NE(mask, nullptr);
    std::memset(mask->pixels, 0, mask->stride * 2);
    Canvas reference(6, 4), dst(6, 4), source(6, 4);
    std::vector<std::uint8_t> maskCopy(mask->stride * 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 8; ++x) {
            std::uint8_t& byte = mask->pixels[y * mask->stride + x / 2];
            byte = static_cast<std::uint8_t>(byte | ((x * 2) << (4 * (x & 1))));
        }
    G::alphaBlitToBuffer(&dst.buffer, {1, 1}, &source.buffer, mask, {{4, 0}, {4, 2}});
    // Same blend through a mask starting at x 0 holding the weights of columns 4-7.
    G::Buffer* shifted = G::createBuffer({4, 2}, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) shifted->pixels[y * shifted->stride + x] = mask->pixels[y * mask->stride + 2 + x];
    G::alphaBlitToBuffer(&reference.buffer, {1, 1}, &source.buffer, shifted, {{0, 0}, {4, 2}});
    EXPECT_EQ(dst.memory, reference.memory);
    EXPECT_NE(px(&dst.buffer, 4, 1), 0);
    // Reaching past both buffers writes nothing outside.
    G::alphaBlitToBuffer(&dst.buffer, {4, 3}, &source.buffer, mask, {{0, 0}, {8, 8}});
    EXPECT_TRUE(dst.guardIntact());
    G::destroyBuffer(mask);
    G::destroyBuffer(shifted);
}

TEST(Buffers, ReadBackNeedsAKitAndARectangle) {
    static int calls = 0;
    static std::int32_t seen[6];
    G::installReadPixels([](void*, std::int32_t stride, std::int32_t format, std::int32_t x, std::int32_t y,
                            std::int32_t w, std::int32_t h) {
        ++calls;
        std::int32_t v[6] = {stride, format, x, y, w, h};
        std::memcpy(seen, v, sizeof v);
    });
    Canvas cv(10, 10);
    G::blitToBufferFromDrawingSurface(&cv.buffer, {0, 0}, {{0, 0}, {0, 5}});
    EXPECT_EQ(calls, 0);
    G::blitToBufferFromDrawingSurface(&cv.buffer, {8, -2}, {{3, 4}, {5, 5}});
    EXPECT_EQ(calls, 1);
    const std::int32_t expected[6] = {20, 3, 3, 6, 2, 3};  // clipped to the buffer: 2 x 3 from (3, 6)
    EXPECT_EQ(std::vector<std::int32_t>(seen, seen + 6), std::vector<std::int32_t>(expected, expected + 6));
    G::installReadPixels(nullptr);
}
