// Blitters of the bitmap graphics context. Every dedicated loop gives what the pixel iterator's
// generic path gives; it only skips the per-pixel calls.
#include "render/or_bitmap_context.h"

#include <cstring>

#include "render/or_blend_rows.h"
#include "render/or_engine.h"
#include "render/or_map_iterator.h"

namespace OrvRender {

namespace {

enum : std::uint32_t { kFormat1Bit = 0, kFormat4Bit = 3, kFormat8Bit = 7, kFormatRgb565 = 47, kFormatArgb = 63,
                       kFormatSubpixel = 66, kFormatPalette = 295, kFormatColumns = 512 };

// A 16-bit word stored low byte first, as the 565 paths read and write pixels.
std::uint16_t ReadWord(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
void WriteWord(std::uint8_t* p, std::uint32_t w) {
    p[0] = static_cast<std::uint8_t>(w);
    p[1] = static_cast<std::uint8_t>(w >> 8);
}
// 32-bit pixels are stored high byte first: transparency, red, green, blue.
std::uint32_t ReadArgb(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void WriteArgb(std::uint8_t* p, std::uint32_t c) {
    p[0] = static_cast<std::uint8_t>(c >> 24);
    p[1] = static_cast<std::uint8_t>(c >> 16);
    p[2] = static_cast<std::uint8_t>(c >> 8);
    p[3] = static_cast<std::uint8_t>(c);
}
// The offset is formed in 64 bits, so y * stride cannot overflow for tall maps. y must lie within
// the map.
std::uint8_t* Row(const TIntensityMap& m, std::int32_t y) { return m.data + static_cast<std::int64_t>(y) * m.stride; }
// Each byte of a 4-bit row as its two pixels' 8-bit coverages (nibble x 17), the high nibble's
// first in memory.
constexpr auto kNibblePairs = [] {
    struct {
        std::uint8_t pair[256][2];
    } t{};
    for (int b = 0; b < 256; ++b) {
        t.pair[b][0] = static_cast<std::uint8_t>((b >> 4) * 17);
        t.pair[b][1] = static_cast<std::uint8_t>((b & 0xF) * 17);
    }
    return t;
}();

// n pixels of a 4-bit row from pixel x0 on as 8-bit coverage (nibble x 17).
void WidenNibbles(const std::uint8_t* row, std::int32_t x0, std::int32_t n, std::uint8_t* out) {
    std::int32_t i = 0;
    const std::uint8_t* p = row + (x0 >> 1);
    // An odd start lies in the low nibble of its byte, so that pixel is emitted alone first.
    // Worked: x0 = 3, n = 4 takes the low nibble of byte 1, both nibbles of byte 2, then the high
    // nibble of byte 3.
    if ((x0 & 1) && n > 0) out[i++] = kNibblePairs.pair[*p++][1];
    for (; i + 2 <= n; i += 2) std::memcpy(out + i, kNibblePairs.pair[*p++], 2);
    if (i < n) out[i] = kNibblePairs.pair[*p][0];
}
// Darkness of a colour: 255 minus the mean of red, green and blue, with the top byte ignored.
// White gives 0, black 255, and pure red 255 - 85 = 170.
std::int32_t Gray(std::uint32_t c) {
    return 255 - static_cast<std::int32_t>(((c >> 16) & 0xFF) + ((c >> 8) & 0xFF) + (c & 0xFF)) / 3;
}

}  // namespace

// A child context takes the parent's coverage table, pen transform and whole state except the
// target slot. It then flags the copied state as changed and installs its own map.
CBitmapGraphicsContext::CBitmapGraphicsContext(CRenderingEngine& e, TIntensityMap* map, CGraphicsContext* parent)
    : CGraphicsContext(e) {
    if (parent) {
        coverageTable_ = parent->coverageTable();
        setPenTransform(parent->state.penTransform);
        void* keep = state.target;
        state = parent->state;
        state.target = keep;
        changes |= 0xFEFE;
    }
    setTarget(map);
}

// Only recorded here; targetMap and the derived fields follow at the next validate.
void CBitmapGraphicsContext::setTarget(TIntensityMap* map) {
    state.target = map;
    changes |= kChangeTarget;
}

TIntensityMap* CBitmapGraphicsContext::target() {
    if (changes) validate();
    return targetMap;
}

void CBitmapGraphicsContext::validate() {
    if (!changes) return;
    if (changes & kChangeTarget) targetMap = static_cast<TIntensityMap*>(state.target);
    // targetRect is the map's area cut by the clip. With no map, targetRect and fast1Bit keep
    // their old values.
    if (targetMap && (changes & (0x1 | 0x2 | 0x4 | 0x40 | 0x100))) {
        TRect whole{0, 0, targetMap->width, targetMap->height};
        targetRect = whole;
        targetRect.intersect(state.clip);
        // fast1Bit needs a 1-bit map, text colour 0, full opacity and a clip covering the whole
        // map. fillRect then sets bits directly, bounded only by the map.
        fast1Bit = targetMap->format == kFormat1Bit && state.textColor == 0 && state.opacity == 255 &&
                   targetRect == whole;
    }
    changes = 0;
}

TIntensityMap* CBitmapGraphicsContext::companion() {
    TIntensityMap* c = alphaCompanion();
    // The companion takes part only as an 8-bit map, which must be at least as large as the
    // target. Any other format answers nullptr and the blitters skip it.
    if (!c || c->format != kFormat8Bit || !targetMap) return nullptr;
    OrvBase::assertCondition(c->width >= targetMap->width && c->height >= targetMap->height);
    return c;
}

// Always reports 0. The source's right and bottom edges are summed in 64 bits, then cut by
// targetRect. The target format picks the path first, then source and target together; combine
// mode 1 is passed on as 1 and any other mode as 2.
TError CBitmapGraphicsContext::drawBitmap(TError& result, const TIntensityMap& source, TPoint pos) {
    result.set(0);
    if (changes) validate();
    if (!targetMap || !targetMap->data || !source.data) return result;
    TRect whole{pos.x, pos.y, static_cast<std::int32_t>(std::int64_t{pos.x} + source.width),
                static_cast<std::int32_t>(std::int64_t{pos.y} + source.height)};
    TRect r = whole;
    r.intersect(targetRect);
    if (r.isEmpty()) return result;
    // Only blitCoverage uses clipped, for its whole-source fast loops.
    bool clipped = !(r == whole);
    TIntensityMap& t = *targetMap;
    if (t.format == kFormatRgb565) {
        blitRgb565(source, pos, r);
    } else if (t.format == kFormatColumns) {
        blitColumnBytes(source, pos, r);
    } else if ((source.format == kFormat8Bit || source.format == kFormat4Bit) && t.format == kFormatArgb) {
        blitCoverage8To32(source, pos, r);
    } else if (source.format == kFormat1Bit && t.format == kFormatArgb) {
        blitCoverage1To32(source, pos, r);
    } else if (t.format & kMapColour) {
        blitGenericColor(source, pos, r);
    } else if (source.format & kMapColour) {
        blitColorToCoverage(source, pos, r);
    } else {
        blitCoverage(t, source, pos, r, clipped, state.combineMode == 1 ? 1 : 2);
    }
    areaUpdated(r);
    return result;
}

// 8-bit coverage, or 4-bit coverage widened to bytes (nibble x 17) a piece at a time, onto 32-bit
// colour: what the pixel iterator's blend gives a 4-bit map, without the per-pixel calls.
void CBitmapGraphicsContext::blitCoverage8To32(const TIntensityMap& s, TPoint pos, const TRect& r) {
    const std::uint8_t* table = coverageTable_;
    std::uint32_t colour = state.textColor;
    std::int32_t opacity = state.opacity;
    const bool rows = (colour >> 24) == 0 && opacity == 255;
    std::uint8_t wide[256];
    for (std::int32_t y = r.top; y < r.bottom; ++y) {
        const std::uint8_t* row = Row(s, y - pos.y);
        // Pieces of at most 256 pixels fit the widening buffer. 8-bit rows are cut the same way,
        // though they need no widening.
        for (std::int32_t x0 = r.left; x0 < r.right; x0 += 256) {
            const std::int32_t n = r.right - x0 < 256 ? r.right - x0 : 256;
            const std::uint8_t* src = row + (x0 - pos.x);
            if (s.format == kFormat4Bit) {
                WidenNibbles(row, x0 - pos.x, n, wide);
                src = wide;
            }
            std::uint8_t* dst = Row(*targetMap, y) + static_cast<std::int64_t>(x0) * 4;
            if (rows) {
                // An opaque colour at full opacity: the row loops (vector where the processor has one).
                BlendCoverageRow32(dst, src, n, table, colour);
                continue;
            }
            for (std::int32_t i = 0; i < n; ++i, dst += 4) {
                std::int32_t c = src[i];
                // Zero coverage leaves the pixel untouched; any other coverage goes through the
                // coverage table when there is one.
                if (c == 0) continue;
                WriteArgb(dst, blendColor(colour, ReadArgb(dst), opacity, table ? table[c] : c));
            }
        }
    }
}

// 1-bit coverage onto 32-bit colour: at full opacity each ink pixel takes the colour as it is,
// otherwise the colour blends at full coverage (no coverage table), as the iterator's blend does.
void CBitmapGraphicsContext::blitCoverage1To32(const TIntensityMap& s, TPoint pos, const TRect& r) {
    const std::uint32_t colour = state.textColor;
    const std::int32_t opacity = state.opacity;
    for (std::int32_t y = r.top; y < r.bottom; ++y) {
        const std::uint8_t* src = Row(s, y - pos.y);
        std::uint8_t* dst = Row(*targetMap, y);
        for (std::int32_t x = r.left; x < r.right;) {
            const std::int32_t sx = x - pos.x;
            // bits holds the rest of the source byte with the current pixel at bit 7. Worked: sx =
            // 13 shifts byte 1 left 5, putting pixels 13 to 15 in bits 7 to 5. If they are all
            // clear, x advances 3 to source pixel 16.
            const std::uint32_t bits = static_cast<std::uint8_t>(src[sx >> 3] << (sx & 7));
            if (bits == 0) {
                x += 8 - (sx & 7);  // the rest of this source byte is clear
                continue;
            }
            if (bits & 0x80) {
                std::uint8_t* p = dst + static_cast<std::int64_t>(x) * 4;
                WriteArgb(p, opacity == 255 ? colour : blendColor(colour, ReadArgb(p), opacity, 255));
            }
            ++x;
        }
    }
}

// This target keeps each x as its own run of stride bytes, with pixel y in bit y & 7 of byte y >>
// 3; worked, y = 10 is bit 2 of byte 1. A text colour of 0x00FFFFFF clears the bits under ink
// pixels, and any other colour sets them.
void CBitmapGraphicsContext::blitColumnBytes(const TIntensityMap& s, TPoint pos, const TRect& r) {
    OrvBase::assertCondition(s.format == kFormat1Bit);
    bool clear = state.textColor == 0x00FFFFFF;
    for (std::int32_t y = r.top; y < r.bottom; ++y) {
        const std::uint8_t* src = Row(s, y - pos.y);
        for (std::int32_t x = r.left; x < r.right; ++x) {
            std::int32_t sx = x - pos.x;
            if (!((src[sx >> 3] >> (7 - (sx & 7))) & 1)) continue;
            std::uint8_t& byte = targetMap->data[static_cast<std::int64_t>(x) * targetMap->stride + (y >> 3)];
            std::uint8_t bit = static_cast<std::uint8_t>(1u << (y & 7));
            byte = clear ? static_cast<std::uint8_t>(byte & ~bit) : static_cast<std::uint8_t>(byte | bit);
        }
    }
}

void CBitmapGraphicsContext::blitGenericColor(const TIntensityMap& s, TPoint pos, const TRect& r) {
    std::uint32_t colour = state.textColor;
    // Subpixel sources blend without the coverage table.
    const std::uint8_t* table = (s.format & kMapSubpixel) ? nullptr : coverageTable_;
    TIntensityMapIterator it(s, pos, &colour, state.opacity, table, &r);
    while (it.next()) {
        TPoint p = it.position();
        targetMap->setPixel(p, it.blendOver(targetMap->pixel(p)), 0);
    }
}

void CBitmapGraphicsContext::blitColorToCoverage(const TIntensityMap& s, TPoint pos, const TRect& r) {
    // Darkness is cut to the target's depth. A 4-bit target gets 255 >> 4 = 15 for black; targets
    // of 8 bits or more take it unchanged.
    int shift = 8 - targetMap->bitsPerPixel();
    TIntensityMapIterator it(s, pos, nullptr, 255, nullptr, &r);
    while (it.next()) {
        std::int32_t c = Gray(it.value());
        targetMap->setPixel(it.position(), static_cast<std::uint32_t>(shift > 0 ? c >> shift : c), 0);
    }
}

void CBitmapGraphicsContext::blitCoverage(TIntensityMap& t, const TIntensityMap& s, TPoint pos, const TRect& r,
                                          bool clipped, int mode) {
    std::int32_t opacity = state.opacity;
    // Unclipped means r is the source's whole rectangle, so each row runs over s.width from
    // r.left. Mode 1 keeps the larger coverage and ignores opacity; mode 2 screen-blends the
    // source scaled by opacity.
    if (!clipped && s.format == kFormat8Bit && t.format == kFormat8Bit) {
        for (std::int32_t y = r.top; y < r.bottom; ++y) {
            const std::uint8_t* src = Row(s, y - pos.y);
            std::uint8_t* dst = Row(t, y) + r.left;
            for (std::int32_t x = 0; x < s.width; ++x) {
                std::int32_t c = src[x];
                if (mode == 1) {
                    if (c > dst[x]) dst[x] = static_cast<std::uint8_t>(c);
                } else {
                    dst[x] = static_cast<std::uint8_t>(screenBlend(dst[x], opacity == 255 ? c : mul255(opacity, c)));
                }
            }
        }
        return;
    }
    // Two 1-bit maps, with the source starting on a byte boundary and a whole number of bytes
    // wide, are ORed byte by byte whatever the mode.
    if (!clipped && s.format == kFormat1Bit && t.format == kFormat1Bit && (r.left & 7) == 0 && (s.width & 7) == 0) {
        for (std::int32_t y = r.top; y < r.bottom; ++y) {
            const std::uint8_t* src = Row(s, y - pos.y);
            std::uint8_t* dst = Row(t, y) + (r.left >> 3);
            for (std::int32_t i = 0; i < s.width / 8; ++i) dst[i] |= src[i];
        }
        return;
    }
    // Other pairs convert depth. A deeper source drops low bits, and a shallower one scales up by
    // (2^tb - 1) / (2^sb - 1). Worked: 1-bit to 8-bit multiplies by 255, 4-bit to 8-bit by 17, and
    // 8-bit to 4-bit shifts right 4. Opacity plays no part here.
    int sb = s.bitsPerPixel(), tb = t.bitsPerPixel();
    TIntensityMapIterator it(s, pos, nullptr, 255, nullptr, &r);
    while (it.next()) {
        std::uint32_t v = it.value();
        if (sb > tb) v >>= (sb - tb);
        else if (sb < tb) v = v * (((1u << tb) - 1) / ((1u << sb) - 1));
        if (mode == 2 && tb <= 8 && v > 255) v = 255;
        t.setPixel(it.position(), v, mode);
    }
}

// Screen-blends each pixel's coverage, as the iterator weights it, into the 8-bit companion. Does
// nothing without one.
void CBitmapGraphicsContext::companionFromIterator(const TIntensityMap& s, TPoint pos, const TRect& r) {
    TIntensityMap* a = companion();
    if (!a) return;
    std::uint32_t colour = state.textColor;
    TIntensityMapIterator it(s, pos, &colour, state.opacity, coverageTable_, &r);
    while (it.next()) {
        std::uint8_t& byte = Row(*a, it.position().y)[it.position().x];
        byte = static_cast<std::uint8_t>(screenBlend(it.coverage(), byte));
    }
}

// Each pixel is widened from 565, blended over by the iterator and narrowed back. The companion
// then gets the same coverage.
void CBitmapGraphicsContext::blitGeneric565(const TIntensityMap& s, TPoint pos, const TRect& r) {
    std::uint32_t colour = state.textColor;
    TIntensityMapIterator it(s, pos, &colour, state.opacity, (s.format & kMapSubpixel) ? nullptr : coverageTable_, &r);
    while (it.next()) {
        std::uint8_t* p = Row(*targetMap, it.position().y) + static_cast<std::int64_t>(it.position().x) * 2;
        WriteWord(p, ColorToRgb565(it.blendOver(Rgb565ToColor(ReadWord(p)))));
    }
    companionFromIterator(s, pos, r);
}

void CBitmapGraphicsContext::blitRgb565(const TIntensityMap& s, TPoint pos, const TRect& r) {
    TIntensityMap& t = *targetMap;
    std::uint32_t* cache = colorCache();
    TIntensityMap* alpha = companion();
    std::int32_t opacity = state.opacity;
    std::uint32_t colour = state.textColor;
    const std::uint8_t* table = coverageTable_;
    // A blend through the colour cache's entry for key, when there is one.
    auto blend565 = [&](std::uint8_t* p, int key, auto&& compute) {
        std::uint32_t d = ReadWord(p);
        if (cache) {
            std::uint32_t& e = cache[key];
            if ((e & 0xFFFF) == d) {
                WriteWord(p, e >> 16);
                return;
            }
            std::uint32_t w = compute(d);
            e = (w << 16) | d;
            WriteWord(p, w);
            return;
        }
        WriteWord(p, compute(d));
    };
    std::uint32_t f = s.format;
    // Packed sources match no case and fall to the generic path.
    if (s.isPacked()) f = 0xFFFFFFFF;
    switch (f) {
        case kFormat1Bit: {
            // 1-bit ink at full opacity is written as the colour's 565 word. Partial opacity
            // blends it at full coverage through cache key 255.
            std::uint32_t ink = ColorToRgb565(colour);
            for (std::int32_t y = r.top; y < r.bottom; ++y) {
                const std::uint8_t* src = Row(s, y - pos.y);
                std::uint8_t* dst = Row(t, y) + static_cast<std::int64_t>(r.left) * 2;
                for (std::int32_t x = r.left; x < r.right; ++x, dst += 2) {
                    std::int32_t sx = x - pos.x;
                    if (!((src[sx >> 3] >> (7 - (sx & 7))) & 1)) continue;
                    if (opacity == 255) {
                        WriteWord(dst, ink);
                    } else {
                        blend565(dst, 255, [&](std::uint32_t d) {
                            return ColorToRgb565(blendColor(colour, Rgb565ToColor(d), opacity, 255));
                        });
                    }
                }
            }
            // The companion takes the source's bits as screen-blended coverage; clipped is judged
            // against the source's own rectangle.
            if (alpha) blitCoverage(*alpha, s, pos, r, !(r == TRect{pos.x, pos.y, pos.x + s.width, pos.y + s.height}), 2);
            return;
        }
        case kFormatPalette:
            // This case and the next two break to the generic path when a companion exists, since
            // their loops do not write it.
            if (alpha) break;
            {
                const TPalette* palette = s.hasTrailer() ? FindPalette(s.trailer()) : nullptr;
                for (std::int32_t y = r.top; y < r.bottom; ++y) {
                    const std::uint8_t* src = Row(s, y - pos.y) + (r.left - pos.x);
                    std::uint8_t* dst = Row(t, y) + static_cast<std::int64_t>(r.left) * 2;
                    for (std::int32_t x = r.left; x < r.right; ++x, ++src, dst += 2) {
                        // An index outside the palette draws nothing.
                        if (!palette || *src >= palette->count) continue;
                        std::uint32_t p = palette->entries[*src];
                        std::uint32_t tt = p >> 24;
                        // Palette entries carry transparency in the top byte. 255 draws nothing, 0
                        // at full opacity is copied, and anything between blends at full coverage.
                        if (tt == 255) continue;
                        if (opacity == 255 && tt == 0) {
                            WriteWord(dst, ColorToRgb565(p));
                        } else {
                            WriteWord(dst, ColorToRgb565(blendColor(p, Rgb565ToColor(ReadWord(dst)), opacity, 255)));
                        }
                    }
                }
                return;
            }
        case kFormatRgb565:
            if (alpha) break;
            // At full opacity each row is a plain copy of r.width() words.
            OrvBase::assertCondition((s.stride & 1) == 0);
            for (std::int32_t y = r.top; y < r.bottom; ++y) {
                const std::uint8_t* src = Row(s, y - pos.y) + static_cast<std::int64_t>(r.left - pos.x) * 2;
                std::uint8_t* dst = Row(t, y) + static_cast<std::int64_t>(r.left) * 2;
                if (opacity == 255) {
                    std::memcpy(dst, src, static_cast<std::size_t>(r.width()) * 2);
                    continue;
                }
                for (std::int32_t x = r.left; x < r.right; ++x, src += 2, dst += 2)
                    WriteWord(dst, ColorToRgb565(blendColor(Rgb565ToColor(ReadWord(src)), Rgb565ToColor(ReadWord(dst)),
                                                            opacity, 255)));
            }
            return;
        case kFormatArgb:
            if (alpha) break;
            for (std::int32_t y = r.top; y < r.bottom; ++y) {
                const std::uint8_t* src = Row(s, y - pos.y) + static_cast<std::int64_t>(r.left - pos.x) * 4;
                std::uint8_t* dst = Row(t, y) + static_cast<std::int64_t>(r.left) * 2;
                for (std::int32_t x = r.left; x < r.right; ++x, src += 4, dst += 2) {
                    std::uint32_t c = ReadArgb(src);
                    std::int32_t tt = static_cast<std::int32_t>(c >> 24);
                    // Source transparency t becomes coverage 255 - t. Worked: t = 64 blends the
                    // colour at 191, and t = 255 is skipped outright.
                    if (tt == 255) continue;
                    WriteWord(dst, ColorToRgb565(blendColor(c & 0xFFFFFF, Rgb565ToColor(ReadWord(dst)), opacity, 255 - tt)));
                }
            }
            return;
        case kFormat8Bit:
        case kFormat4Bit:
            // The cache only memoises: without one the same loop blends every pixel.
            if (!cache && alpha) break;
            if (!cache && (colour >> 24) == 0 && opacity == 255) {
                // An opaque colour at full opacity: the row loops (vector where the processor has
                // one); 4-bit coverage is widened to bytes (nibble x 17) a piece at a time first.
                for (std::int32_t y = r.top; y < r.bottom; ++y) {
                    const std::uint8_t* src = Row(s, y - pos.y);
                    std::uint8_t* dst = Row(t, y) + static_cast<std::int64_t>(r.left) * 2;
                    if (f == kFormat8Bit) {
                        BlendCoverageRow565(dst, src + (r.left - pos.x), r.right - r.left, table, colour);
                        continue;
                    }
                    std::uint8_t wide[256];
                    for (std::int32_t x = r.left; x < r.right; x += 256) {
                        const std::int32_t n = r.right - x < 256 ? r.right - x : 256;
                        WidenNibbles(src, x - pos.x, n, wide);
                        BlendCoverageRow565(dst + static_cast<std::int64_t>(x - r.left) * 2, wide, n, table, colour);
                    }
                }
                return;
            }
            for (std::int32_t y = r.top; y < r.bottom; ++y) {
                const std::uint8_t* src = Row(s, y - pos.y);
                std::uint8_t* dst = Row(t, y) + static_cast<std::int64_t>(r.left) * 2;
                std::uint8_t* a = alpha ? Row(*alpha, y) : nullptr;
                for (std::int32_t x = r.left; x < r.right; ++x, dst += 2) {
                    std::int32_t sx = x - pos.x;
                    // For 4-bit sources an even sx reads the high nibble and an odd one the low,
                    // scaled by 17; worked, nibble 0xA gives 170.
                    std::int32_t c = f == kFormat8Bit ? src[sx] : ((sx & 1) ? src[sx >> 1] & 0xF : src[sx >> 1] >> 4) * 17;
                    if (c == 0) continue;
                    // The cache is keyed by the raw coverage, while the blend takes its
                    // table-mapped weight.
                    std::int32_t k = table ? table[c] : c;
                    blend565(dst, c, [&](std::uint32_t d) {
                        return ColorToRgb565(blendColor(colour, Rgb565ToColor(d), opacity, k));
                    });
                    // 8-bit coverage reaches the companion here pixel by pixel. 4-bit coverage is
                    // added in one pass after the rows.
                    if (a) {
                        if (f == kFormat8Bit) {
                            a[x] = static_cast<std::uint8_t>(screenBlend(opacity == 255 ? c : mul255(opacity, c), a[x]));
                        }
                    }
                }
            }
            if (alpha && f == kFormat4Bit)
                blitCoverage(*alpha, s, pos, r, !(r == TRect{pos.x, pos.y, pos.x + s.width, pos.y + s.height}), 2);
            return;
        default:
            break;
    }
    blitGeneric565(s, pos, r);
}

// Fills with the text colour or the secondary colour. Packed targets are left as they are.
TError CBitmapGraphicsContext::fillRect(TError& result, const TRect& rect, bool useTextColor) {
    result.set(0);
    if (changes) validate();
    if (!targetMap || !targetMap->data || targetMap->isPacked()) return result;
    TIntensityMap& t = *targetMap;
    std::uint32_t colour = useTextColor ? state.textColor : state.secondaryColor;
    int bits = t.bitsPerPixel();
    bool colourTarget = (t.format & kMapColour) != 0;
    // A 16-bit colour target gets the colour's 565 word with its bytes swapped, and another colour
    // target gets the colour itself. A coverage target gets the colour's darkness cut to its
    // depth, or all ones for a single pixel.
    auto valueFor = [&](bool onePixel) -> std::uint32_t {
        if (colourTarget && bits == 16) {
            std::uint32_t w = ColorToRgb565(colour);
            return ((w & 0xFF) << 8) | (w >> 8);  // stored as the word itself
        }
        if (colourTarget) return colour;
        if (onePixel) return 0xFFFFFFFFu;
        std::int32_t shift = 8 - bits;
        std::int32_t g = Gray(colour);
        return static_cast<std::uint32_t>(shift > 0 ? g >> shift : g);
    };
    std::int64_t w = std::int64_t{rect.right} - rect.left, h = std::int64_t{rect.bottom} - rect.top;
    // A 1 x 1 rectangle sets one pixel. In fast1Bit mode with the text colour it is bounded by the
    // map, otherwise by the clip alone.
    if (w * h == 1 && w == 1) {
        TPoint p{rect.left, rect.top};
        bool inside = p.x >= 0 && p.y >= 0 && p.x < t.width && p.y < t.height;
        if (fast1Bit && useTextColor) {
            if (inside) t.setPixel(p, 1, 0);
            return result;
        }
        const TRect& c = state.clip;
        if (p.x >= c.left && p.x < c.right && p.y >= c.top && p.y < c.bottom) {
            // Deep targets take the colour, 16-bit colour targets its 565 form, the others all ones.
            t.setPixel(p, bits >= 24 ? colour : valueFor(true), 0);
        }
        return result;
    }
    TRect whole{0, 0, t.width, t.height};
    // In fast1Bit mode the clip covers the whole map, so only the map bounds cut the rectangle.
    if (fast1Bit && useTextColor) {
        TRect r = rect;
        r.intersect(whole);
        if (r.isEmpty()) return result;
        for (std::int32_t y = r.top; y < r.bottom; ++y) {
            std::uint8_t* row = Row(t, y);
            std::int32_t b0 = r.left >> 3, b1 = (r.right - 1) >> 3;
            // Masks within the first and last bytes. Worked: left 3, right 13 gives bytes 0 and 1,
            // with first = 0x1F for pixels 3 to 7 and last = 0xF8 for pixels 8 to 12.
            std::uint8_t first = static_cast<std::uint8_t>(0xFF >> (r.left & 7));
            std::uint8_t last = (r.right & 7) ? static_cast<std::uint8_t>(~(0xFF >> (r.right & 7))) : 0xFF;
            if (b0 == b1) {
                row[b0] |= static_cast<std::uint8_t>(first & last);
            } else {
                row[b0] |= first;
                for (std::int32_t b = b0 + 1; b < b1; ++b) row[b] = 0xFF;
                row[b1] |= last;
            }
        }
        areaUpdated(r);
        return result;
    }
    // General case: the map cut by the clip and the rectangle. If that covers the whole map,
    // t.fill is used and its error dropped; otherwise each pixel is set one by one.
    TRect r = whole;
    r.intersect(state.clip);
    r.intersect(rect);
    if (r.isEmpty()) return result;
    std::uint32_t v = valueFor(false);
    if (r == whole) {
        TError ignored;
        t.fill(ignored, v);
    } else {
        for (std::int32_t y = r.top; y < r.bottom; ++y)
            for (std::int32_t x = r.left; x < r.right; ++x) t.setPixel({x, y}, v, 0);
    }
    areaUpdated(r);
    return result;
}

}  // namespace OrvRender
