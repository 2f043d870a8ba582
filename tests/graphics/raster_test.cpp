/*
 * Tests the Raster pixel routines: argument refusals and their log lines, then each group of
 * routines against per-pixel reference formulas over randomly shaped images. The fixture seeds a
 * fixed generator, so every run draws the same cases and a failing round number reproduces; pick()
 * and noise() draw ranges and filled buffers from it. Destinations are filled with noise and
 * padded with guard pixels, and the expected buffer is a copy changed only inside the target
 * rectangle, so a routine writing outside it fails the whole-buffer comparison. The last test
 * compares the masked blend's vector row kernels with the scalar one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "graphics/Raster.h"
#include "raster_blend.h"
#include "lines.h"
#include "quemo/log.h"
#include "zlibc/stdio.h"

using std::uint16_t;
using std::uint32_t;
using std::uint8_t;
using Lines = std::vector<std::string>;

namespace {

class Raster : public ::testing::Test {
protected:
    // Fixes the log level and empties the debug log, so a test sees only its own lines.
    void SetUp() override {
        hollowreed::quemo::setLogLevel(2);
        gtestlines::take();
    }
    // A fixed seed: the same rounds and shapes on every run.
    std::mt19937 rng{20261214};
    uint32_t pick(uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); }
    // Each 32-bit draw is cast down to T, so 16- and 8-bit noise keeps the low bits.
    template <typename T>
    std::vector<T> noise(std::size_t n) {
        std::vector<T> v(n);
        for (auto& x : v) x = static_cast<T>(rng());
        return v;
    }
};

// ---- Reference formulas, one pixel at a time ---------------------------------------------------
uint32_t rep5(uint32_t v) { return v << 3 | v >> 2; }
// rep5 and rep6 widen a 5- or 6-bit channel to 8 bits by repeating its top bits below it: rep5(31)
// = 248 | 7 = 255, rep6(63) = 252 | 3 = 255, and 0 stays 0.
uint32_t rep6(uint32_t v) { return v << 2 | v >> 4; }
// Keeps the top 5, 6 and 5 bits of each 8-bit channel, truncating rather than rounding: red 127
// gives 15.
uint16_t pack(uint32_t r8, uint32_t g8, uint32_t b8) { return static_cast<uint16_t>((r8 >> 3) << 11 | (g8 >> 2) << 5 | b8 >> 3); }

// Blends colour c over pixel p per 565 channel with weights out of 16: channel = (c * a + p * (16
// - a)) >> 4. White over black at 15 gives blue 31 * 15 >> 4 = 29 and green 63 * 15 >> 4 = 59.
uint16_t refBlend(uint32_t c, uint32_t p, uint32_t ab, uint32_t ag, uint32_t ar) {
    const uint32_t b = ((c & 31) * ab + (p & 31) * (16 - ab)) >> 4;
    const uint32_t g = (((c >> 5) & 63) * ag + ((p >> 5) & 63) * (16 - ag)) >> 4;
    const uint32_t r = ((c >> 11) * ar + (p >> 11) * (16 - ar)) >> 4;
    return static_cast<uint16_t>(r << 11 | g << 5 | b);
}
// Reads mask entry k of a row as a 4-bit weight: word k / 8, nibble k % 8 from the low end, after
// XOR with invert. For k = 9 that is word 1, bits 4 to 7.
uint32_t nibble(const std::vector<uint32_t>& mask, uint32_t row, uint32_t stride, uint32_t k, uint32_t invert) {
    return ((mask[row * stride + k / 8] ^ invert) >> (4 * (k % 8))) & 0xF;
}

// Bilinear reference for the stretch in 16.16 fixed point, widening channels with rep5/rep6 and
// packing the result with pack.
std::vector<uint16_t> refStretch(const std::vector<uint16_t>& src, uint32_t stride, uint32_t sw, uint32_t sh,
                                 uint32_t dw, uint32_t dh) {
    std::vector<uint16_t> out(dw * dh);
    // Source step per destination pixel: sw = 2, dw = 4 gives 0x8000, half a source pixel.
    const uint32_t xs = (sw << 16) / dw, ys = (sh << 16) / dh;
    for (uint32_t i = 0; i < dh; ++i) {
        const uint32_t fy = i * ys, sy = fy >> 16;
        // The row and the next row clamp to the last source row, so a 1-row source reads the same
        // row twice; sx needs no clamp since j * xs stays below sw << 16.
        const uint32_t y0 = sy >= sh - 1 ? sh - 1 : sy, y1 = sy >= sh - 1 ? sh - 1 : sy + 1;
        for (uint32_t j = 0; j < dw; ++j) {
            // x1 repeats the last column instead of reading past it.
            const uint32_t fx = j * xs, sx = fx >> 16, x1 = sx >= sw - 1 ? sx : sx + 1;
            const uint32_t wx = fx & 0xFFFF, wy = fy & 0xFFFF;
            // Corner weights out of 65535, each rounded: with wx = 0x8000 and wy = 0 they are
            // 32767, 32768, 0, 0.
            const uint32_t w[4] = {((65535 - wx) * (65535 - wy) + 0x8000) >> 16, (wx * (65535 - wy) + 0x8000) >> 16,
                                   ((65535 - wx) * wy + 0x8000) >> 16, (wx * wy + 0x8000) >> 16};
            const uint16_t p[4] = {src[y0 * stride + sx], src[y0 * stride + x1], src[y1 * stride + sx],
                                   src[y1 * stride + x1]};
            uint32_t ch[3];
            for (int c = 0; c < 3; ++c) {
                // Starts at 0x8000 to round. Row {0xF800, 0x001F} stretched to 4, at j = 1: red is
                // (0x8000 + 255 * 32767) >> 16 = 127 and blue (0x8000 + 255 * 32768) >> 16 = 128,
                // which pack turns into 0x7810.
                uint32_t sum = 0x8000;
                for (int k = 0; k < 4; ++k) {
                    const uint32_t v = c == 0 ? rep5(p[k] >> 11) : c == 1 ? rep6((p[k] >> 5) & 63) : rep5(p[k] & 31);
                    sum += v * w[k];
                }
                ch[c] = (sum >> 16) & 0xFF;
            }
            out[i * dw + j] = pack(ch[0], ch[1], ch[2]);
        }
    }
    return out;
}

}  // namespace

// The Part's argument checks and lines, one row per case.
TEST_F(Raster, ArgumentChecksWriteTheirLinesAndDrawNothing) {
    // 64 pixels of 0x1234; each case must leave them all unchanged and write exactly its listed
    // lines.
    std::vector<uint16_t> img(64, 0x1234);
    const auto before = img;
    struct Case {
        const char* what;
        std::function<void()> call;
        Lines lines;
        bool draws;
    };
    uint16_t* p = img.data();
    // Width 0 is accepted with no line even at dstx = stride, while dstx beyond the stride is
    // refused with the argument line first and the reason after it. The RGBA copy with a bad srcx
    // writes its two argument lines and no reason, and the RGBA premultiplied blend with a stride
    // below the width refuses with no line at all.
    const Case cases[] = {
        {"fill width 0", [&] { RasterFillC16(p, 8, 2, 0, 4, 7); }, {}, false},
        {"fill dstx = stride, width 0", [&] { RasterFillC16(p, 8, 8, 0, 4, 7); }, {}, false},
        {"fill dstx beyond stride",
         [&] { RasterFillC16(p, 8, 9, 0, 4, 0xFFFF); },
         {"RasterFillC16: dstStride=8 dstx=9 width=0 height=4 colour=65535", "Invalid parameters for RasterFillC16 API"},
         false},
        {"fill too wide",
         [&] { RasterFillC16(p, 8, 2, 7, 1, 1); },
         {"RasterFillC16: dstStride=8 dstx=2 width=7 height=1 colour=1", "Invalid width for RasterFillC16 API"},
         false},
        {"fill null",
         [&] { RasterFillC16(nullptr, 8, 0, 1, 1, 1); },
         {"RasterFillC16: dstStride=8 dstx=0 width=1 height=1 colour=1", "Invalid parameters for RasterFillC16 API"},
         false},
        {"invert too wide",
         [&] { RasterInvertC16(p, 8, 2, 7, 1); },
         {"RasterInvertC16: dstStride=8 dstx=2 width=7 height=1", "Invalid width for RasterInvertC16 API"},
         false},
        {"copy too wide",
         [&] { RasterCopyC16(p, 10, 0, p, 10, 4, 7, 1); },
         {"RasterCopyC16:  src=" + std::string(), "RasterCopyC16: srcStride=10 srcx=0 dstStride=10 dstx=4",
          "RasterCopyC16: width=7 height=1", "Invalid width RasterCopyC16 API!"},
         false},
        {"copy null source",
         [&] { RasterCopyC16(nullptr, 8, 0, p, 8, 0, 1, 1); },
         {"RasterCopyC16:  src=", "RasterCopyC16: srcStride=8 srcx=0 dstStride=8 dstx=0",
          "RasterCopyC16: width=1 height=1", "Invalid parameters for RasterCopyC16 API"},
         false},
        {"C8 copy too wide",
         [&] { RasterCopyC8(reinterpret_cast<uint8_t*>(p), 4, 1, reinterpret_cast<uint8_t*>(p), 8, 0, 4, 1); },
         {"RasterCopyC8:  src=", "RasterCopyC8: srcStride=4 srcx=1 dstStride=8 dstx=0", "RasterCopyC8: width=4 height=1",
          "Invalid width RasterCopyC8 API!"},
         false},
        {"RGBA copy bad offsets: two lines",
         [&] { RasterRGBA8888ToRGB565Copy(reinterpret_cast<uint32_t*>(p), 4, 5, p, 8, 0, 1, 1); },
         {"RasterRGBA8888ToRGB565Copy: srcStride=4 srcx=5 dstStride=8 dstx=0", "RasterRGBA8888ToRGB565Copy: width=1 height=1"},
         false},
        {"ARGB to RGB565+A8 without plane",
         [&] { RasterARGB8888ToRGB565A8Copy(reinterpret_cast<uint32_t*>(p), 4, 0, p, 8, 0, nullptr, 8, 0, 1, 1); },
         {"RasterARGB8888ToRGB565A8Copy: src=", "RasterARGB8888ToRGB565A8Copy: srcStride=4 srcx=0 dstStride=8 dstx=0",
          "RasterARGB8888ToRGB565A8Copy: dstAlphaStride=8 dstAlphax=0", "RasterARGB8888ToRGB565A8Copy: width=1 height=1",
          "Invalid parameters for RasterARGB8888ToRGB565A8Copy API"},
         false},
        {"stretch zero size",
         [&] { RasterStretchBltC16(p, 8, 0, 0, 2, p, 8, 0, 2, 2); },
         {"RasterStretchBltC16: Parameters cannot be NULL or zero",
          "RasterStretchBltC16: srcWidth=0 srcHeight=2 dstWidth=2 dstHeight=2"},
         false},
        {"stretch offsets beyond strides",
         [&] { RasterStretchBltC16(p, 8, 9, 1, 1, p, 8, 0, 1, 1); },
         {"RasterStretchBltC16: coordinates should not exceed strides",
          "RasterStretchBltC16: srcStride=8 srcx=9 dstStride=8 dstx=0",
          "RasterStretchBltC16: srcWidth=1 srcHeight=1 dstWidth=1 dstHeight=1"},
         false},
        {"stretch over the limit",
         [&] { RasterStretchBltC16(p, 8, 4, 5, 1, p, 8, 0, 1, 1); },
         {"RasterStretchBltC16: working area is over the limit",
          "RasterStretchBltC16: srcStride=8 srcx=4 dstStride=8 dstx=0",
          "RasterStretchBltC16: srcWidth=5 srcHeight=1 dstWidth=1 dstHeight=1"},
         false},
        {"premultiplied negative stride",
         [&] { RasterAlphaBlendARGB8888ToRGB565A8Pre(reinterpret_cast<uint32_t*>(p), -1, 0, p, 4, nullptr, 0, 1, 1); },
         {"Illegal negative stride in RasterAlphaBlendARGB8888ToRGB565A8Pre"},
         false},
        {"premultiplied narrow alpha plane",
         [&] { RasterAlphaBlendARGB8888ToRGB565A8Pre(reinterpret_cast<uint32_t*>(p), 4, 0, p, 4, reinterpret_cast<uint8_t*>(p), 1, 2, 1); },
         {"Stride cannot be less than width in RasterAlphaBlendARGB8888ToRGB565A8Pre"},
         false},
        {"premultiplied RGBA refuses silently",
         [&] { RasterAlphaBlendRGBA8888ToRGB565A8Pre(reinterpret_cast<uint32_t*>(p), 1, 0, p, 4, nullptr, 0, 2, 1); },
         {},
         false},
    };
    // img is restored and the log emptied before each case, so a line or change left by one case
    // cannot be blamed on the next.
    for (const Case& c : cases) {
        img = before;
        gtestlines::take();
        c.call();
        const Lines got = gtestlines::take();
        ASSERT_EQ(got.size(), c.lines.size()) << c.what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Lines holding pointers are compared up to the first pointer.
            EXPECT_EQ(got[i].substr(0, c.lines[i].size()), c.lines[i]) << c.what;
            // A line ending in '=' is followed in the log by a pointer, so only its prefix is
            // compared; every other line must match in full.
            if (c.lines[i].back() != '=') {
                EXPECT_EQ(got[i], c.lines[i]) << c.what;
            }
        }
        EXPECT_EQ(img, before) << c.what;
    }
}

TEST_F(Raster, CopyEntryLineHasTwoBlanks) {
    uint16_t a[4] = {}, b[4] = {};
    RasterCopyC16(a, 4, 0, b, 4, 0, 3, 1);
    const Lines got = gtestlines::take();
    ASSERT_EQ(got.size(), 1u);
    char expected[128];
    // The expected line is built with the same snprintf and %p, so the pointers print identically,
    // after the two spaces following the colon.
    zlibc::snprintf(expected, sizeof expected, "RasterCopyC16:  src=%p dst=%p size=3x1", static_cast<void*>(a),
                  static_cast<void*>(b));
    EXPECT_EQ(got[0], expected);
}

TEST_F(Raster, StretchExamples) {
    const uint16_t white = 0xFFFF;
    std::vector<uint16_t> out(16, 0);
    // A 1 x 1 white source stretched to 4 x 4 turns every pixel white, since all four corner reads
    // clamp to the one pixel.
    RasterStretchBltC16(&white, 1, 0, 1, 1, out.data(), 4, 0, 4, 4);
    EXPECT_EQ(out, std::vector<uint16_t>(16, 0xFFFF));

    const uint16_t row[2] = {0xF800, 0x001F};
    uint16_t four[4] = {};
    // Red and blue stretched to 4: pixel 1 is the half-way mix traced in refStretch, 0x7810, and
    // pixels 2 and 3 fall on the last column, so they take blue.
    RasterStretchBltC16(row, 2, 0, 2, 1, four, 4, 0, 4, 1);
    EXPECT_EQ(std::vector<uint16_t>(four, four + 4), (std::vector<uint16_t>{0xF800, 0x7810, 0x001F, 0x001F}));

    const uint16_t square[4] = {0x1234, 0xF81F, 0x07E0, 0xABCD};
    uint16_t same[4] = {};
    // Equal sizes give step 0x10000 and zero fractions, so each pixel is copied unchanged.
    RasterStretchBltC16(square, 2, 0, 2, 2, same, 2, 0, 2, 2);
    EXPECT_EQ(std::vector<uint16_t>(same, same + 4), std::vector<uint16_t>(square, square + 4));
}

TEST_F(Raster, AlphaBlendExamples) {
    // 15 of white over black: 15/16 of the colour.
    uint16_t px = 0x0000;
    const uint32_t full = 0xFFFFFFFF, zero = 0;
    // Arguments: destination, stride, x; mask, stride in words, maskx; width, height; colour;
    // invert. A full mask gives nibble 15, so each channel is 15/16 of white: 29, 59, 29.
    RasterAlphaBlendC16(&px, 1, 0, &full, 1, 0, 1, 1, 0xFFFF, 0);
    EXPECT_EQ(px >> 11, 29);
    EXPECT_EQ((px >> 5) & 63, 59);
    EXPECT_EQ(px & 31, 29);
    // 0 leaves the pixel; invert turns an empty mask into all 15.
    px = 0x1234;
    RasterAlphaBlendC16(&px, 1, 0, &zero, 1, 0, 1, 1, 0xFFFF, 0);
    EXPECT_EQ(px, 0x1234);
    px = 0;
    // Inverting with all ones turns the 0 nibble into 15.
    RasterAlphaBlendC16(&px, 1, 0, &zero, 1, 0, 1, 1, 0xFFFF, 0xFFFFFFFF);
    EXPECT_EQ(px, refBlend(0xFFFF, 0, 15, 15, 15));
    // maskx 9: word 1, nibble 1.
    const uint32_t mask[2] = {0xFFFFFFFF, 0x000000F0};
    px = 0;
    // Mask stride 2 words; maskx 9 selects nibble 1 of word 1, which is 0xF.
    RasterAlphaBlendC16(&px, 1, 0, mask, 2, 9, 1, 1, 0xFFFF, 0);
    EXPECT_EQ(px, refBlend(0xFFFF, 0, 15, 15, 15));
}

TEST_F(Raster, ConversionRules) {
    uint32_t argb = 0;
    const uint16_t red = 0xF800;
    // With a null alpha plane the alpha comes out 0xFF, and red 31 is widened to 255 by
    // replication.
    RasterRGB565A8ToARGB8888Copy(&red, 1, nullptr, 1, &argb, 1, 1, 1);
    EXPECT_EQ(argb, 0xFFFF0000u);  // bit replication
    RasterRGB565A8ToARGB8888Copy(&red, 1, nullptr, 1, &argb, 1, 1, 1);
    // Raster565To888Copy widens by shifting alone, so red 31 becomes 0xF8, and takes its alpha
    // from the last argument.
    Raster565To888Copy(&red, 1, 0, &argb, 1, 0, 1, 1, 0x80);
    EXPECT_EQ(argb, 0x80F80000u);  // shifting
    uint8_t bytes[4];
    const uint8_t in565[2] = {0x00, 0xF8};
    RasterRowRGB565ToRGBA8888(in565, bytes, 1);
    // In this byte layout byte 0 is set to 255 and bytes 1 to 3 hold blue, green and red, each
    // shifted up, so 0xF800 gives red 248.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{255, 0, 0, 248}));
    const uint8_t rgba[4] = {0x11, 0xFF, 0x80, 0x08};  // ignored, blue, green, red
    uint8_t out[2];
    RasterRowRGBA8888ToRGB565(rgba, out, 1);
    EXPECT_EQ(out[0] | out[1] << 8, pack(0x08, 0x80, 0xFF));
    // Unpremultiplied: 0x7BEF replicates to (123, 125, 123); alpha 128 scales each by 255/128.
    const uint16_t grey = 0x7BEF;
    const uint8_t half = 128;
    // 123 * 255 / 128 = 245 and 125 * 255 / 128 = 249; alpha 128 stays in the low byte.
    RasterRGB565A8ToRGBA8888UnpreCopy(&grey, 1, &half, 1, &argb, 1, 1, 1);
    EXPECT_EQ(argb, (245u << 24) | (249u << 16) | (245u << 8) | 128u);
    // Blend colour: 128 halves each channel dropping its lowest bit; other alphas use the formula.
    uint16_t px = 0x0821;  // r1 g1 b1
    RasterBlendColorC16(&px, 1, 0, 128, 1, 1, 0x0821);
    EXPECT_EQ(px, 0);
    px = 0;
    // At alpha 255, white over black comes out as 30, 62, 30, one step below full in each channel.
    RasterBlendColorC16(&px, 1, 0, 255, 1, 1, 0xFFFF);
    EXPECT_EQ(px, (30 << 11) | (62 << 5) | 30);
}

// Fill and invert against a per-pixel reference over random shapes, guard pixels around.
TEST_F(Raster, FillAndInvertMatchReference) {
    // Each round does fill, 16-bit invert and the 32-bit invert with flag 1, or 32-bit invert with
    // flag 0, by round % 3, on both a 16- and a 32-bit image.
    for (int round = 0; round < 300; ++round) {
        // dstx may equal the stride and width and height may be 0, so empty rectangles are
        // covered; guard shifts the image so pixels before the base are checked too.
        const uint32_t stride = pick(1, 70), dstx = pick(0, stride), width = pick(0, stride - dstx),
                       height = pick(0, 6), guard = pick(0, 3);
        const uint16_t colour = static_cast<uint16_t>(rng());
        // The buffer holds stride * height pixels plus guard on each side and 4 more, so writes
        // past the last row are caught.
        auto img = noise<uint16_t>(stride * height + 2 * guard + 4);
        auto expect = img;
        const int op = round % 3;
        uint16_t* base = img.data() + guard;
        for (uint32_t r = 0; r < height; ++r)
            for (uint32_t j = 0; j < width; ++j) {
                uint16_t& e = expect[guard + r * stride + dstx + j];
                // 16-bit invert is the bitwise NOT of the whole pixel.
                e = op == 0 ? colour : static_cast<uint16_t>(~e);
            }
        if (op == 0)
            RasterFillC16(base, stride, dstx, width, height, colour);
        else
            RasterInvertC16(base, stride, dstx, width, height);
        ASSERT_EQ(img, expect) << "round " << round;

        auto img32 = noise<uint32_t>(stride * height + 2 * guard + 1);
        auto expect32 = img32;
        for (uint32_t r = 0; r < height; ++r)
            for (uint32_t j = 0; j < width; ++j) {
                uint32_t& e = expect32[guard + r * stride + dstx + j];
                // The 32-bit fill writes the 16-bit colour into both halves; the invert flag picks
                // the byte kept: 1 XORs the low 24 bits and keeps the top byte, 0 XORs the top 24
                // bits and keeps the low byte.
                e = op == 0 ? colour * 0x10001u : e ^ (op == 1 ? 0x00FFFFFFu : 0xFFFFFF00u);
            }
        if (op == 0)
            RasterFillC32(img32.data() + guard, stride, dstx, width, height, colour * 0x10001u);
        else
            RasterInvertC32(img32.data() + guard, stride, dstx, width, height, op == 1 ? 1 : 0);
        ASSERT_EQ(img32, expect32) << "round " << round;
    }
    const Lines extra = gtestlines::take();
    EXPECT_TRUE(extra.empty()) << extra.front();  // valid arguments write nothing
}

// One round of a copy-template member within one image: a random rectangle moved to another
// place of the same image (any overlap direction) and compared with a copy read from a snapshot.
template <typename T, typename Member, typename Pixel>
void overlapRound(std::mt19937& rng, Member member, Pixel pixel, int round) {
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    const uint32_t stride = pick(4, 40), rows = pick(2, 12);
    // Width and height are at most half the image, so both rectangles fit anywhere and can overlap
    // in any direction or not at all.
    const uint32_t width = pick(1, stride / 2), height = pick(1, rows / 2);
    const uint32_t sx = pick(0, stride - width), dx = pick(0, stride - width);
    const uint32_t sy = pick(0, rows - height), dy = pick(0, rows - height);
    const uint32_t guard = 3;
    std::vector<T> img(stride * rows + 2 * guard);
    // About one pixel in five is 0, so the colour-key copy with key 0 meets pixels it must skip.
    for (auto& v : img) v = static_cast<T>(rng() % 5 == 0 ? 0 : rng());
    auto expect = img;
    // The expected result is built from a snapshot taken before the call, so the member must give
    // what a copy from an untouched source would, whatever the overlap.
    const auto snapshot = img;
    for (uint32_t r = 0; r < height; ++r)
        for (uint32_t j = 0; j < width; ++j) {
            T& e = expect[guard + (dy + r) * stride + dx + j];
            e = pixel(snapshot[guard + (sy + r) * stride + sx + j], e);
        }
    T* base = img.data() + guard;
    // Members take row pointers plus x offsets: the source and destination rows start at sy and dy
    // within the one image.
    member(base + sy * stride, stride, sx, base + dy * stride, stride, dx, width, height);
    ASSERT_EQ(img, expect) << "round " << round << " src (" << sx << "," << sy << ") dst (" << dx << "," << dy
                           << ") " << width << "x" << height << " stride " << stride;
}

TEST_F(Raster, CopiesMatchReferenceInEveryOverlapDirection) {
    // pixel(s, d) gives the expected destination from source s and old destination d; plain copies
    // ignore d.
    auto same = [](auto s, auto) { return s; };
    for (int round = 0; round < 200; ++round) {
        overlapRound<uint8_t>(rng, RasterCopyC8, same, round);
        overlapRound<uint16_t>(rng, RasterCopyC16, same, round);
        overlapRound<uint32_t>(rng, RasterCopyC32, same, round);
        overlapRound<uint16_t>(rng, RasterByteSwapCopyC16, [](uint16_t s, uint16_t) {
            return static_cast<uint16_t>(s << 8 | s >> 8); }, round);
        overlapRound<uint32_t>(rng, RasterByteSwapCopyC32, [](uint32_t s, uint32_t) { return __builtin_bswap32(s); },
                               round);
        // Colour-key copy with key 0: a source pixel equal to the key leaves the destination pixel
        // as it was.
        overlapRound<uint16_t>(
            rng, [](auto... a) { RasterColorKeyCopyC16(a..., 0); },
            [](uint16_t s, uint16_t d) { return s == 0 ? d : s; }, round);
    }
}

// Conversions between images of different pixel sizes, at random offsets.
TEST_F(Raster, ConversionCopiesMatchReference) {
    for (int round = 0; round < 200; ++round) {
        const uint32_t width = pick(1, 20), height = pick(1, 5);
        // Strides leave 0 to 4 spare pixels after each row; those and the pixels before dx must
        // stay as noise.
        const uint32_t sx = pick(0, 5), dx = pick(0, 5), ss = sx + width + pick(0, 4), ds = dx + width + pick(0, 4);
        auto src32 = noise<uint32_t>(ss * height);
        auto src16 = noise<uint16_t>(ss * height);
        auto d16 = noise<uint16_t>(ds * height), e16 = d16;
        auto d32 = noise<uint32_t>(ds * height), e32 = d32;
        auto a8 = noise<uint8_t>(ds * height), ea8 = a8;
        // kind 0: ARGB to 565, alpha dropped; 1: RGBA to 565, low byte dropped; 2: 565 to 32-bit
        // with one constant alpha; 3: ARGB to 565 plus alpha written to a separate byte plane.
        const int kind = round % 4;
        const uint8_t alpha = static_cast<uint8_t>(rng());
        for (uint32_t r = 0; r < height; ++r)
            for (uint32_t j = 0; j < width; ++j) {
                const uint32_t s = src32[r * ss + sx + j];
                const uint16_t c = src16[r * ss + sx + j];
                const uint32_t di = r * ds + dx + j;
                if (kind == 0) e16[di] = pack((s >> 16) & 255, (s >> 8) & 255, s & 255);
                if (kind == 1) e16[di] = pack(s >> 24, (s >> 16) & 255, (s >> 8) & 255);
                // Channels are widened by shifting, not replication, and placed as A R G B.
                if (kind == 2) e32[di] = uint32_t{alpha} << 24 | (c >> 11) << 19 | ((c >> 5) & 63) << 10 | (c & 31) << 3;
                if (kind == 3) {
                    e16[di] = pack((s >> 16) & 255, (s >> 8) & 255, s & 255);
                    ea8[di] = static_cast<uint8_t>(s >> 24);
                }
            }
        if (kind == 0) RasterARGB8888ToRGB565Copy(src32.data(), ss, sx, d16.data(), ds, dx, width, height);
        if (kind == 1) RasterRGBA8888ToRGB565Copy(src32.data(), ss, sx, d16.data(), ds, dx, width, height);
        if (kind == 2) Raster565To888Copy(src16.data(), ss, sx, d32.data(), ds, dx, width, height, alpha);
        if (kind == 3)
            RasterARGB8888ToRGB565A8Copy(src32.data(), ss, sx, d16.data(), ds, dx, a8.data(), ds, dx, width, height);
        ASSERT_EQ(d16, e16) << round;
        ASSERT_EQ(d32, e32) << round;
        ASSERT_EQ(a8, ea8) << round;
    }
}

TEST_F(Raster, StretchMatchesReference) {
    for (int round = 0; round < 150; ++round) {
        // Source 1 to 12 each way, destination 1 to 30, so shrinking, enlarging and unequal scales
        // per axis all occur.
        const uint32_t sw = pick(1, 12), sh = pick(1, 12), dw = pick(1, 30), dh = pick(1, 30);
        const uint32_t sx = pick(0, 3), dx = pick(0, 3), ss = sx + sw + pick(0, 2), ds = dx + dw + pick(0, 2);
        auto src = noise<uint16_t>(ss * sh);
        auto dst = noise<uint16_t>(ds * dh + 4);
        auto expect = dst;
        // The source rectangle is copied out packed with stride sw, so refStretch sees only the
        // pixels the routine may read.
        std::vector<uint16_t> window(sw * sh);
        for (uint32_t r = 0; r < sh; ++r)
            for (uint32_t j = 0; j < sw; ++j) window[r * sw + j] = src[r * ss + sx + j];
        const auto ref = refStretch(window, sw, sw, sh, dw, dh);
        for (uint32_t r = 0; r < dh; ++r)
            for (uint32_t j = 0; j < dw; ++j) expect[2 + r * ds + dx + j] = ref[r * dw + j];
        // dst.data() + 2 leaves two guard pixels before the destination and two after it.
        RasterStretchBltC16(src.data(), ss, sx, sw, sh, dst.data() + 2, ds, dx, dw, dh);
        ASSERT_EQ(dst, expect) << sw << "x" << sh << " -> " << dw << "x" << dh;
    }
}

// The three 4-bit-mask blends and the 1-bit mask copy against the formulas, with maskx anywhere
// in a word and masks inverted or not.
TEST_F(Raster, MaskedBlendsMatchReference) {
    for (int round = 0; round < 200; ++round) {
        // maskx ranges over whole words, so the rectangle can start at any nibble or bit of a mask
        // word.
        const uint32_t width = pick(1, 40), height = pick(1, 4), maskx = pick(0, 40), dx = pick(0, 3);
        // ms words per row covers the widest use, the 16-bit entries of the subpixel kind: entry k
        // sits in word k / 2, and (maskx + width - 1) / 2 is below ms.
        const uint32_t ds = dx + width + pick(0, 3), ms = (maskx + width) / 2 + 2;
        // Rounds cycle through invert all ones, none and a random pattern.
        const uint32_t invert = round % 3 == 0 ? 0xFFFFFFFF : round % 3 == 1 ? 0 : static_cast<uint32_t>(rng());
        const uint16_t colour = static_cast<uint16_t>(rng());
        auto mask = noise<uint32_t>(ms * height);
        auto src = noise<uint16_t>(ds * height);
        // All four kinds share the same mask and source; each gets a fresh noisy destination with
        // one guard pixel before it.
        for (int kind = 0; kind < 4; ++kind) {
            auto dst = noise<uint16_t>(ds * height + 2);
            auto expect = dst;
            for (uint32_t r = 0; r < height; ++r)
                for (uint32_t j = 0; j < width; ++j) {
                    uint16_t& e = expect[1 + r * ds + dx + j];
                    const uint32_t k = maskx + j;
                    const uint32_t a = nibble(mask, r, ms, k, invert);
                    const uint32_t s = src[r * ds + dx + j];
                    if (kind == 0) e = refBlend(colour, e, a, a, a);
                    if (kind == 1) e = refBlend(s, e, a, a, a);
                    if (kind == 2) {
                        // The subpixel kind reads 16 bits per pixel: half k % 2 of word k / 2,
                        // whose nibbles 0, 1 and 2 weigh blue, green and red.
                        const uint32_t w = ((mask[r * ms + k / 2] ^ invert) >> (16 * (k % 2))) & 0xFFFF;
                        e = refBlend(colour, e, w & 15, (w >> 4) & 15, (w >> 8) & 15);
                    }
                    // The mask copy reads one bit per pixel, bit k % 32 of word k / 32, and copies
                    // the source only where it is set, with no blending.
                    if (kind == 3 && (((mask[r * ms + k / 32] ^ invert) >> (k % 32)) & 1)) e = static_cast<uint16_t>(s);
                }
            uint16_t* d = dst.data() + 1;
            if (kind == 0) RasterAlphaBlendC16(d, ds, dx, mask.data(), ms, maskx, width, height, colour, invert);
            if (kind == 1)
                RasterAlphaBlendCopyC16(src.data(), ds, dx, d, ds, dx, mask.data(), ms, maskx, width, height, invert);
            if (kind == 2) RasterSubpixelBlendC16(d, ds, dx, mask.data(), ms, maskx, width, height, colour, invert);
            if (kind == 3)
                RasterMaskCopyC16(src.data(), ds, dx, d, ds, dx, mask.data(), ms, maskx, width, height, invert);
            ASSERT_EQ(dst, expect) << "kind " << kind << " round " << round;
        }
    }
}

TEST_F(Raster, PremultipliedBlendsMatchReference) {
    for (int round = 0; round < 200; ++round) {
        // Width and strides are signed because the premultiplied members are called with signed
        // strides and refuse negative ones.
        const int32_t width = static_cast<int32_t>(pick(1, 12));
        const uint32_t height = pick(1, 4), flip = round % 2;
        const int32_t ss = width + static_cast<int32_t>(pick(0, 2)), ds = width + static_cast<int32_t>(pick(0, 2));
        // Rounds cycle through RGBA or ARGB source layout and with or without an alpha plane, each
        // flipped and unflipped.
        const bool rgba = round % 4 >= 2, withAlpha = round % 8 >= 4;
        std::vector<uint32_t> src(ss * height);
        for (auto& s : src) {
            // Premultiplied pixels, with the alphas 0 and 255 common.
            const uint32_t a = rng() % 3 == 0 ? (rng() % 2) * 255 : rng() % 256;
            // Each colour channel is at most its alpha, as premultiplied pixels require, and all
            // are 0 when alpha is 0.
            const uint32_t r = a ? rng() % (a + 1) : 0, g = a ? rng() % (a + 1) : 0, b = a ? rng() % (a + 1) : 0;
            s = rgba ? (r << 24 | g << 16 | b << 8 | a) : (a << 24 | r << 16 | g << 8 | b);
        }
        auto dst = noise<uint16_t>(ds * height), expect = dst;
        auto plane = noise<uint8_t>(ds * height), eplane = plane;
        // About a third of plane bytes become 0 or 255, so the cases that take the source whole or
        // keep the plane byte are met often.
        for (auto& p : plane) p = rng() % 3 == 0 ? static_cast<uint8_t>((rng() % 2) * 255) : p;
        eplane = plane;
        for (uint32_t i = 0; i < height; ++i)
            for (int32_t j = 0; j < width; ++j) {
                // With flip set, destination row i takes source row height - 1 - i.
                const uint32_t s = src[(flip ? height - 1 - i : i) * ss + j];
                const uint32_t a = rgba ? s & 255 : s >> 24;
                const uint32_t r = rgba ? s >> 24 : (s >> 16) & 255, g = rgba ? (s >> 16) & 255 : (s >> 8) & 255,
                               b = rgba ? (s >> 8) & 255 : s & 255;
                uint16_t& d = expect[i * ds + j];
                uint8_t& ab = eplane[i * ds + j];
                // Alpha 0 leaves both the pixel and the plane byte untouched.
                if (a == 0) continue;
                // Full alpha, or an empty plane byte when a plane is given, writes the source
                // colour straight and copies its alpha into the plane.
                if (a == 255 || (withAlpha && ab == 0)) {
                    d = pack(r, g, b);
                    if (withAlpha) ab = static_cast<uint8_t>(a);
                    continue;
                }
                const uint32_t k = 255 - a;
                // Otherwise each destination channel is widened by shifting, scaled by (255 - a)
                // >> 8 and added to the source channel, then packed; at a = 128 a destination red
                // of 31 adds 248 * 127 >> 8 = 123.
                d = pack(r + (((d >> 11) << 3) * k >> 8), g + ((((d >> 5) & 63) << 2) * k >> 8),
                         b + (((d & 31) << 3) * k >> 8));
                // The plane byte follows the same rule, except that 255 stays 255.
                if (withAlpha && ab != 255) ab = static_cast<uint8_t>(a + (ab * k >> 8));
            }
        auto member = rgba ? RasterAlphaBlendRGBA8888ToRGB565A8Pre : RasterAlphaBlendARGB8888ToRGB565A8Pre;
        // The third argument is the flip flag; a null plane means no alpha plane is read or
        // written.
        member(src.data(), ss, flip, dst.data(), ds, withAlpha ? plane.data() : nullptr, ds, width, height);
        ASSERT_EQ(dst, expect) << round;
        ASSERT_EQ(plane, eplane) << round;
    }
}

TEST_F(Raster, MonoExpansionAndBands) {
    // 3 x 2 bits starting at bit 6: row 0 bits 6,7,8 = 1,0,1; row 1 = 0,1,1.
    const uint8_t bits[4] = {0x40, 0x01, 0x80, 0x03};
    std::vector<uint16_t> out(12, 9);
    // After the destination: stride 4, x 1, width 3, height 2, value 1 for set bits, 0 for clear
    // bits, not transposed. Bits count from the lowest bit of each byte up, so bit 8 is byte 1's
    // bit 0.
    RasterExpandMonoC16(bits, 2, 6, out.data(), 4, 1, 3, 2, 1, 0, 0);
    EXPECT_EQ(out, (std::vector<uint16_t>{9, 1, 0, 1, 9, 0, 1, 1, 9, 9, 9, 9}));
    // Transposed: each source row becomes a column.
    std::vector<uint32_t> t(8, 9);
    // Transposed, width 2 counts source rows and height 3 counts bits, and source row r fills
    // destination column r: row 0 (1, 0, 1) gives column 0 = 7, 5, 7 and row 1 (0, 1, 1) gives
    // column 1 = 5, 7, 7 in the 2-wide destination.
    RasterExpandMonoC32(bits, 2, 6, t.data(), 2, 0, 2, 3, 7, 5, 1);
    EXPECT_EQ(t, (std::vector<uint32_t>{7, 5, 5, 7, 7, 7, 9, 9}));
    // Bands: column i of band b is one byte, bit k is row b + k.
    const uint8_t bands[6] = {0x01, 0x80, 0x03, 0x00, 0x02, 0x01};  // srcStep 2: band 0 at even, band 1 at odd
    std::vector<uint8_t> mono(2 * 10, 0xAA);
    // 10 output rows of 2 bytes for 3 columns: band 0 is read from bytes 0, 2, 4 (0x01, 0x03,
    // 0x02) and band 1 from bytes 1, 3, 5 (0x80, 0x00, 0x01).
    RasterColumnBandsToMono(bands, 2, mono.data(), 2, 3, 10);
    std::vector<uint8_t> expect(20, 0);
    expect[0 * 2] = 0b011;  // row 0: columns 0, 1
    expect[1 * 2] = 0b110;  // row 1: columns 1, 2
    // Band 1 starts at row 8: its bit 0 in column 2 sets row 8, while column 0's bit 7 would be
    // row 15, past the 10 rows, and is dropped.
    expect[8 * 2] = 0b100;  // row 8: column 2
    // Every other byte, the second of each row included, is expected 0 where it was 0xAA, so whole
    // rows are written.
    expect[7 * 2] = 0;
    expect[9 * 2] = 0;
    EXPECT_EQ(mono, expect);
    uint32_t words[5] = {};
    // Fills 3 words from words + 1; the words on either side stay 0.
    RasterFillWords32(words + 1, 0xDEADBEEF, 3);
    EXPECT_EQ(std::vector<uint32_t>(words, words + 5), (std::vector<uint32_t>{0, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF, 0}));
}

// The A8 conversions, the row conversions and the mono expansion against the formulas.
TEST_F(Raster, ExpansionsAndRowConversionsMatchReference) {
    for (int round = 0; round < 100; ++round) {
        const uint32_t width = pick(1, 17), height = pick(1, 4), ss = width + pick(0, 3), as = width + pick(0, 3),
                       ds = width + pick(0, 3);
        auto src = noise<uint16_t>(ss * height);
        auto alpha = noise<uint8_t>(as * height);
        // A quarter of the alphas are forced to 0 or 255, so the unpremultiply shortcuts are hit.
        for (auto& a : alpha) a = rng() % 4 == 0 ? static_cast<uint8_t>((rng() % 2) * 255) : a;
        const bool withAlpha = round % 2 == 0;
        for (int kind = 0; kind < 4; ++kind) {
            // kind bit 0 picks RGBA over ARGB output; kinds 2 and 3 unpremultiply.
            const bool rgba = kind % 2 == 1, unpre = kind >= 2;
            auto dst = noise<uint32_t>(ds * height + 1), expect = dst;
            for (uint32_t i = 0; i < height; ++i)
                for (uint32_t j = 0; j < width; ++j) {
                    const uint16_t p = src[i * ss + j];
                    uint32_t r = rep5(p >> 11), g = rep6((p >> 5) & 63), b = rep5(p & 31);
                    const uint32_t a = withAlpha ? alpha[i * as + j] : 255;
                    // Unpremultiplying scales each channel by 255 / a and caps it at 255; alphas 0
                    // and 255 are left alone, which also avoids dividing by 0.
                    if (unpre && a != 0 && a != 255) {
                        r = std::min(255u, r * 255 / a);
                        g = std::min(255u, g * 255 / a);
                        b = std::min(255u, b * 255 / a);
                    }
                    expect[i * ds + j] = rgba ? (r << 24 | g << 16 | b << 8 | a) : (a << 24 | r << 16 | g << 8 | b);
                }
            auto member = kind == 0 ? RasterRGB565A8ToARGB8888Copy
                          : kind == 1 ? RasterRGB565A8ToRGBA8888Copy
                          : kind == 2 ? RasterRGB565A8ToARGB8888UnpreCopy
                                      : RasterRGB565A8ToRGBA8888UnpreCopy;
            // Without a plane alpha is taken as 255, so the channels come out just widened.
            member(src.data(), ss, withAlpha ? alpha.data() : nullptr, as, dst.data(), ds, width, height);
            ASSERT_EQ(dst, expect) << "kind " << kind << " round " << round;
        }

        // Mono: bits from any bit offset, both orientations.
        const uint32_t bitx = pick(0, 20), bytesPerRow = (bitx + 32) / 8 + 1;
        auto bits = noise<uint8_t>(bytesPerRow * 32);
        const bool transposed = round % 3 == 0;
        const uint32_t dstStride = 40;
        auto mono = noise<uint16_t>(dstStride * 40), emono = mono;
        const uint32_t dx = pick(0, 3);
        // Transposed, width counts source rows that become columns and height counts bits per row;
        // otherwise rows and bits map straight across.
        for (uint32_t r = 0; r < (transposed ? width : height); ++r)
            for (uint32_t k = 0; k < (transposed ? height : width); ++k) {
                const uint32_t bit = bitx + k;
                const bool on = (bits[r * bytesPerRow + bit / 8] >> (bit % 8)) & 1;
                const uint32_t x = transposed ? dx + r : dx + k, y = transposed ? k : r;
                emono[y * dstStride + x] = on ? 0xAAAA : 0x5555;
            }
        RasterExpandMonoC16(bits.data(), bytesPerRow, bitx, mono.data(), dstStride, dx, width, height, 0xAAAA, 0x5555,
                            transposed ? 1 : 0);
        ASSERT_EQ(mono, emono) << "mono round " << round;

        // Row conversions round-trip through the two byte layouts.
        auto bytes = noise<uint8_t>(width * 4);
        // The 0xEE bytes after each row check that exactly width pixels are written.
        std::vector<uint8_t> out565(width * 2 + 2, 0xEE), back(width * 4 + 4, 0xEE);
        RasterRowRGBA8888ToRGB565(bytes.data(), out565.data(), width);
        RasterRowRGB565ToRGBA8888(out565.data(), back.data(), width);
        for (uint32_t j = 0; j < width; ++j) {
            EXPECT_EQ(out565[2 * j] | out565[2 * j + 1] << 8, pack(bytes[4 * j + 3], bytes[4 * j + 2], bytes[4 * j + 1]));
            EXPECT_EQ(back[4 * j], 255);
            // Converting back fills byte 0 with 255 and keeps only what 565 can hold: the top 5
            // bits of blue and red and top 6 of green, shifted, not replicated.
            EXPECT_EQ(back[4 * j + 1], bytes[4 * j + 1] & 0xF8);
            EXPECT_EQ(back[4 * j + 2], bytes[4 * j + 2] & 0xFC);
            EXPECT_EQ(back[4 * j + 3], bytes[4 * j + 3] & 0xF8);
        }
        EXPECT_EQ(out565[width * 2], 0xEE);
        EXPECT_EQ(back[width * 4], 0xEE);
    }
}

// The masked blend's SSE2 and AVX2 row kernels against the scalar one: random widths (tails of
// every length), mask offsets, inversions, pixels and coverage; the mask row is exactly as long as
// the pixels need (the sanitizer sees any read beyond it) and the pixels after the row stay.
TEST(RasterVectorPaths, MaskedBlendRowsMatchTheScalarKernel) {
    using zraster::BlendPath;
    // Fixed seed, so a failing trial number reproduces.
    std::mt19937 random(40);
    for (int trial = 0; trial < 20000; ++trial) {
        // Every fourth trial allows widths up to 299, the others up to 39, and width may be 0;
        // maskx up to 63 starts the row in any nibble of the first eight words.
        const std::uint32_t width = random() % (trial % 4 ? 40 : 300), maskx = random() % 64;
        const std::uint32_t invert = trial % 3 == 0 ? 0 : trial % 3 == 1 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(random());
        const std::uint16_t colour = static_cast<std::uint16_t>(random());
        // Exactly enough words for nibbles maskx to maskx + width - 1: maskx 5, width 3 needs 1
        // word; maskx 63, width 1 needs 8.
        std::vector<std::uint32_t> mask((maskx + width + 7) / 8);
        for (auto& w : mask) w = static_cast<std::uint32_t>(random());
        // Four spare pixels after the row must come back unchanged from each kernel.
        std::vector<std::uint16_t> pixels(width + 4);
        for (auto& p : pixels) p = static_cast<std::uint16_t>(random());
        // The colour is split into its 565 channels and passed as red, green, blue.
        const std::uint32_t cb = colour & 0x1F, cg = (colour >> 5) & 0x3F, cr = colour >> 11;
        std::vector<std::uint16_t> expected = pixels;
        // The scalar kernel's result is the expectation; each vector path gets the same untouched
        // input.
        zraster::alphaBlendRow(BlendPath::Scalar, expected.data(), mask.data(), maskx, width, cr, cg, cb, invert);
        for (BlendPath path : {BlendPath::Sse2, BlendPath::Avx2}) {
            // Paths this CPU cannot run are skipped, so only the available ones are compared.
            if (!zraster::blendPathAvailable(path)) continue;
            std::vector<std::uint16_t> got = pixels;
            zraster::alphaBlendRow(path, got.data(), mask.data(), maskx, width, cr, cg, cb, invert);
            ASSERT_EQ(expected, got) << "trial " << trial << " path " << static_cast<int>(path) << " width " << width
                                     << " maskx " << maskx;
        }
    }
}
