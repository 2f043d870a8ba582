// The pictures the codec benchmarks decode, shared with the test that keeps their decoded pixels
// fixed: photo-like ones (smooth gradients, shapes, sensor-like noise) and a screenshot-like one
// (flat areas, text-like edges), each encoded as the benchmarks encode them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "encoders/qgiencoder.h"
#include "encoders/qpiencoder.h"
#include "encoders/qwiencoder.h"

namespace qovbench {

using Bytes = std::vector<std::uint8_t>;
inline constexpr unsigned kSide = 1024;

// ---- QPI: a picture-like index plane (smooth bands and shapes with a little noise) ----

inline Bytes qpiIndices(int colours) {
    std::mt19937 random(1);
    Bytes indices(std::size_t{kSide} * kSide);
    for (unsigned y = 0; y < kSide; ++y)
        for (unsigned x = 0; x < kSide; ++x) {
            int dx = static_cast<int>(x) - 512, dy = static_cast<int>(y) - 400;
            unsigned v = (dx * dx + dy * dy < 200 * 200) ? (x / 40 + y / 60) : ((x + 2 * y) / 97);
            if (random() % 50 == 0) v += random() % 3;
            indices[std::size_t{y} * kSide + x] = static_cast<std::uint8_t>(v % static_cast<unsigned>(colours));
        }
    return indices;
}

inline Bytes qpiPalette(int colours) {
    Bytes p;
    for (int k = 0; k < colours; ++k)
        p.insert(p.end(), {static_cast<std::uint8_t>(k * 53), static_cast<std::uint8_t>(k * 101), static_cast<std::uint8_t>(k * 7)});
    return p;
}

inline Bytes qpiFile(const Bytes& indices, int colours, unsigned side = kSide) {
    qovenc::QpiImage image;
    image.palette = qpiPalette(colours);
    qovenc::QpiFrame frame;
    frame.width = frame.height = side;
    frame.indices = indices;
    image.frames.push_back(frame);
    return qovenc::encodeQpi(image);
}

// ---- RGB pictures ----

// Smooth gradients, soft shapes, edges and sensor-like noise (the QGI and QDI picture).
inline Bytes photo() {
    std::mt19937 random(21);
    std::normal_distribution<double> noise(0, 3);
    Bytes out(std::size_t{kSide} * kSide * 3);
    for (unsigned y = 0; y < kSide; ++y)
        for (unsigned x = 0; x < kSide; ++x) {
            const double dx = x - 600.0, dy = y - 420.0;
            const double disc = dx * dx + dy * dy < 260.0 * 260.0 ? 1 : 0;
            const double sky = 1 - y / double(kSide);
            double r = 70 + 120 * sky + 90 * disc * std::sin(x / 53.0) + 25 * std::sin((x + y) / 17.0);
            double g = 90 + 80 * sky + 60 * disc + 30 * std::cos(y / 41.0);
            double b = 140 + 90 * sky - 80 * disc + 20 * std::sin(x * y / 9000.0);
            std::uint8_t* p = &out[(std::size_t{y} * kSide + x) * 3];
            p[0] = static_cast<std::uint8_t>(std::clamp(r + noise(random), 0.0, 255.0));
            p[1] = static_cast<std::uint8_t>(std::clamp(g + noise(random), 0.0, 255.0));
            p[2] = static_cast<std::uint8_t>(std::clamp(b + noise(random), 0.0, 255.0));
        }
    return out;
}

// Flat panels and bars, a few soft buttons, rows of dark glyph-like strokes on white: a page
// screenshot. side x side RGB.
inline Bytes screenshot(unsigned side = kSide) {
    std::mt19937 random(7);
    Bytes out(std::size_t{side} * side * 3);
    for (unsigned y = 0; y < side; ++y)
        for (unsigned x = 0; x < side; ++x) {
            std::uint8_t r = 250, g = 250, b = 250;
            if (y < 48) r = 32, g = 80, b = 160;                      // title bar
            else if (x < 180) r = 236, g = 238, b = 242;              // side panel
            if (y >= 48 && x >= 200 && x < side - 40 && (y - 48) % 36 >= 8 && (y - 48) % 36 < 22) {
                // a text line: glyph cells of 9 px with strokes keyed by a per-cell hash
                const unsigned cell = (x - 200) / 9, row = (y - 48) / 36;
                const unsigned h = (cell * 2654435761u) ^ (row * 40503u);
                const unsigned cx = (x - 200) % 9, cy = (y - 48) % 36 - 8;
                const bool stroke = (h >> 3) % 7 != 0 && ((cx == h % 7) || (cy == 3 + (h >> 5) % 9) || (cx == 1 && (h & 1)));
                if (stroke) r = g = b = 24;
            }
            const int bx = static_cast<int>(x % 256) - 128, by = static_cast<int>(y % 256) - 200;
            if (x >= 180 && by >= 0 && by < 30 && bx > -90 && bx < 90) {  // buttons with a vertical gradient
                r = static_cast<std::uint8_t>(60 + by * 2), g = static_cast<std::uint8_t>(140 + by), b = 90;
            }
            std::uint8_t* p = &out[(std::size_t{y} * side + x) * 3];
            p[0] = r, p[1] = g, p[2] = b;
        }
    (void)random;
    return out;
}

// The picture cut to 128 colours (3 bits of red, 2 of green, 2 of blue) or 16 (2, 1, 1); the
// colours are the bins' centres.
struct Indexed {
    Bytes indices, palette, rgb;
};

inline Indexed indexed(const Bytes& rgb, int colours) {
    Indexed out;
    const int bits[3] = {colours == 128 ? 3 : 2, colours == 128 ? 2 : 1, colours == 128 ? 2 : 1};
    for (int k = 0; k < colours; ++k) {
        const int r = k >> (bits[1] + bits[2]), g = (k >> bits[2]) & ((1 << bits[1]) - 1), b = k & ((1 << bits[2]) - 1);
        out.palette.push_back(static_cast<std::uint8_t>((2 * r + 1) * 128 >> bits[0]));
        out.palette.push_back(static_cast<std::uint8_t>((2 * g + 1) * 128 >> bits[1]));
        out.palette.push_back(static_cast<std::uint8_t>((2 * b + 1) * 128 >> bits[2]));
    }
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) {
        const int k = (rgb[3 * i] >> (8 - bits[0])) << (bits[1] + bits[2]) | (rgb[3 * i + 1] >> (8 - bits[1])) << bits[2] |
                      rgb[3 * i + 2] >> (8 - bits[2]);
        out.indices.push_back(static_cast<std::uint8_t>(k));
        out.rgb.insert(out.rgb.end(), out.palette.begin() + 3 * k, out.palette.begin() + 3 * k + 3);
    }
    return out;
}

// ---- QWI: smooth shading, a few shapes with edges, fine texture and sensor-like noise ----

inline qovenc::QwiPicture qwiPhoto(unsigned side) {
    std::mt19937 random(42);
    std::normal_distribution<double> noise(0, 2.0);
    qovenc::QwiPicture p;
    p.width = p.height = side;
    p.channels = 3;
    p.samples.resize(std::size_t{side} * side * 3);
    const double s = side / 1024.0;
    for (unsigned y = 0; y < side; ++y)
        for (unsigned x = 0; x < side; ++x) {
            double fx = x / s, fy = y / s;
            double r = 120 + 60 * std::sin(fx / 150) + 40 * std::cos(fy / 90);
            double g = 110 + 50 * std::sin((fx + fy) / 200);
            double b = 90 + 70 * std::cos(fx / 300 - fy / 170);
            double dx = fx - 600, dy = fy - 420;
            if (dx * dx + dy * dy < 180 * 180) r = 220 - dy / 6, g = 80 + 20 * std::sin(fx / 7), b = 60;
            if (fx > 100 && fx < 380 && fy > 600 && fy < 900) r = g = b = 40 + 25 * std::sin(fx / 3) * std::sin(fy / 3);
            double texture = 12 * std::sin(fx / 5.0 + std::sin(fy / 11.0) * 3) * std::cos(fy / 7.0);
            r += texture, g += texture * 0.8, b += texture * 0.6;
            double n = noise(random);
            std::uint8_t* px = &p.samples[(std::size_t{y} * side + x) * 3];
            px[0] = static_cast<std::uint8_t>(std::clamp(r + n, 0.0, 255.0));
            px[1] = static_cast<std::uint8_t>(std::clamp(g + n, 0.0, 255.0));
            px[2] = static_cast<std::uint8_t>(std::clamp(b + n, 0.0, 255.0));
        }
    return p;
}

inline qovenc::QwiPicture qwiScreenshot(unsigned side) {
    qovenc::QwiPicture p;
    p.width = p.height = side;
    p.channels = 3;
    p.samples = screenshot(side);
    return p;
}

inline constexpr int kQwiQuantiser = 3;

// 4 levels, YCbCr with subsampled chroma; tile exponent 0 is one tile.
inline Bytes qwiFile(const qovenc::QwiPicture& picture, int tileExponent, int layout) {
    qovenc::QwiOptions o;
    o.levels = 4;
    o.ycbcr = o.subsample = true;
    o.tileExponentW = o.tileExponentH = tileExponent;
    o.layout = layout;
    o.order = 1;
    o.quantiser = kQwiQuantiser;
    return qovenc::encodeQwi(picture, o).file;
}

}  // namespace qovbench
