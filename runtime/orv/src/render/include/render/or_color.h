// The engine's colour arithmetic: 8-bit products, the screen blend, colour blends and RGB565.
// Engine colours are 0xTTRRGGBB with TT the transparency (0 opaque, 255 invisible).
#pragma once

#include <cstdint>

#include "base/sl_error.h"

namespace OrvRender {

// a x b / 255, close to exact; also applied to signed differences (arithmetic shifts).
inline std::int32_t mul255(std::int32_t a, std::int32_t b) {
    std::int32_t p = a * b;
    return (p + (p >> 8) + 127) >> 8;
}

inline std::int32_t screenBlend(std::int32_t a, std::int32_t b) { return 255 - mul255(255 - a, 255 - b); }

inline std::uint32_t ColorToRgb565(std::uint32_t colour) {
    std::uint32_t r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
    return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
}

inline std::uint32_t Rgb565ToColor(std::uint32_t pixel) {
    std::uint32_t r5 = (pixel >> 11) & 0x1F, g6 = (pixel >> 5) & 0x3F, b5 = pixel & 0x1F;
    std::uint32_t r = (r5 << 3) | (r5 >> 2), g = (g6 << 2) | (g6 >> 4), b = (b5 << 3) | (b5 >> 2);
    return (r << 16) | (g << 8) | b;
}

namespace color_detail {
inline std::int32_t channel(std::uint32_t colour, int shift) { return static_cast<std::int32_t>((colour >> shift) & 0xFF); }
inline std::uint32_t mix(std::int32_t coverage, std::uint32_t s, std::uint32_t d, int shift) {
    std::int32_t dc = channel(d, shift);
    return static_cast<std::uint32_t>((mul255(coverage, channel(s, shift) - dc) + dc) & 0xFF) << shift;
}
// Steps shared by both blends: the source's transparency folded into the alpha, then the
// transparency byte the result carries.
inline std::uint32_t foldTransparency(std::uint32_t source, std::uint32_t destination, std::int32_t& a) {
    std::int32_t t = channel(source, 24);
    if (t > 0) a = a == 255 ? 255 - t : mul255(a, 255 - t);
    std::uint32_t resultT = static_cast<std::uint32_t>(t);
    std::int32_t dt = channel(destination, 24);
    if (t != 0 || dt != 0) resultT = static_cast<std::uint32_t>(mul255(255 - a, dt) & 0xFF);
    return resultT;
}
}  // namespace color_detail

// The blend of every blitter: source over destination with an alpha and a coverage (0..255).
inline std::uint32_t blendColor(std::uint32_t source, std::uint32_t destination, std::int32_t alpha,
                                std::int32_t coverage) {
    OrvBase::assertCondition(alpha >= 0 && alpha <= 255 && coverage >= 0 && coverage <= 255);
    if (alpha == 0 || coverage == 0 || (source >> 24) == 255) return destination;
    std::int32_t a = alpha;
    if (coverage != 255) a = mul255(a, coverage);
    std::uint32_t t = color_detail::foldTransparency(source, destination, a);
    if (a == 255) return (t << 24) | (source & 0xFFFFFF);
    using color_detail::mix;
    return (t << 24) | mix(a, source, destination, 16) | mix(a, source, destination, 8) |
           mix(a, source, destination, 0);
}

// The same blend with one coverage per channel (red, green, blue).
inline std::uint32_t blendSubpixelColor(std::uint32_t source, std::uint32_t destination, std::int32_t alpha,
                                        std::int32_t cr, std::int32_t cg, std::int32_t cb) {
    OrvBase::assertCondition(alpha >= 0 && alpha <= 255 && cr >= 0 && cr <= 255 && cg >= 0 && cg <= 255 &&
                             cb >= 0 && cb <= 255);
    if (alpha == 0) return destination;
    std::int32_t a = alpha;
    std::uint32_t t = color_detail::foldTransparency(source, destination, a);
    if (a != 255) {
        cr = mul255(cr, a);
        cg = mul255(cg, a);
        cb = mul255(cb, a);
    }
    using color_detail::mix;
    return (t << 24) | mix(cr, source, destination, 16) | mix(cg, source, destination, 8) |
           mix(cb, source, destination, 0);
}

}  // namespace OrvRender
