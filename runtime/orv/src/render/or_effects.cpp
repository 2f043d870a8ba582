// The standard glyph effects over bitmap glyphs, drawn with a bitmap context into a larger work
// image that then replaces the glyph's image.
#include "render/or_effects.h"

#include <initializer_list>

#include "render/or_bitmap_context.h"
#include "render/or_engine.h"
#include "render/or_map_iterator.h"

namespace OrvRender {

namespace {

// Address of the byte at column x, row y of a one-byte-per-pixel map. The row offset is computed
// in 64 bits so that y times stride cannot overflow. Nothing is clipped, so callers must keep x
// and y inside the map.
std::uint8_t* Pixel8(TIntensityMap& m, std::int32_t x, std::int32_t y) {
    return m.data + static_cast<std::int64_t>(y) * m.stride + x;
}

// Brings a pixel of the given depth to the range 0..255. A 1-bit value becomes 0 or 255. A 4-bit
// value of 5 becomes 85, and 15 becomes 255. An 8-bit value keeps its low byte, a 32-bit value
// gives 255 minus its top byte, and any other depth counts as no ink.
std::int32_t ScaledValue(int bits, std::uint32_t value) {
    switch (bits) {
        case 1: return value ? 255 : 0;
        case 4: return static_cast<std::int32_t>(value * 17);
        case 8: return static_cast<std::int32_t>(value & 0xFF);
        case 32: return 255 - static_cast<std::int32_t>(value >> 24);
        default: return 0;
    }
}

// Draws a soft glow of image into t in two passes. First, every inked pixel, displaced by d,
// spreads its coverage through the engine's disc kernel. Then the glyph itself is either cut out
// of an 8-bit map or drawn over a colour map in k1.
TError Glow(TError& result, CRenderingEngine& engine, CBitmapGraphicsContext& context, TIntensityMap& t,
            const TIntensityMap& image, OrvBase::TPoint p, std::int32_t d, std::uint32_t k1, std::uint32_t k2,
            std::int32_t radius) {
    // Radii outside 1..100 are refused before any kernel is built.
    if (radius < 1 || radius > 100) return result.set(OrvBase::kErrNotSupported), result;
    bool colourMode;
    std::int32_t strength;
    // Colour mode writes four bytes per pixel, so it needs format 63 with a stride that holds a
    // whole number of pixels. The kernel strength is 255 minus the top byte of k2, so a top byte
    // of 0 gives full strength.
    if (t.format == 63 && (t.stride & 3) == 0) {
        colourMode = true;
        strength = 255 - static_cast<std::int32_t>(k2 >> 24);
    } else if (t.format == 7) {
        colourMode = false;
        strength = 255;
    } else {
        return result.set(OrvBase::kErrNotSupported), result;
    }
    // The kernel belongs to the engine, which keeps one and rebuilds it when radius or strength
    // changes, so it is not freed here.
    TGlowKernel* kernel = engine.glowKernel(result, radius, strength);
    // A failed build that left no error code is reported as out of memory.
    if (!kernel) return result.code() ? result : result.set(OrvBase::kErrNoMemory), result;
    std::int32_t r2 = radius * radius;
    // Kernel bytes are divided by half the squared radius. Radius 4 gives divisor 8, so a kernel
    // byte of 200 contributes 25; radius 1 divides by 1.
    std::int32_t divisor = r2 > 1 ? r2 / 2 : 1;
    int bits = image.bitsPerPixel();
    const TIntensityMap& k = *kernel->image;
    {
        // First pass: the glyph is read at p shifted by d down and right, and the positions it
        // reports index t directly.
        TIntensityMapIterator it(image, {p.x + d, p.y + d}, nullptr, 255, nullptr, nullptr);
        while (it.next()) {
            std::int32_t c = ScaledValue(bits, it.value());
            // Coverage is doubled and capped: 100 gives 200, and 200 gives 255.
            std::int32_t a = 2 * c > 255 ? 255 : 2 * c;
            OrvBase::TPoint at = it.position();
            // The square of side 2*radius+1 around the pixel, clipped to t; row1 and col1 are
            // exclusive.
            std::int32_t row0 = at.y - radius > 0 ? at.y - radius : 0;
            std::int32_t row1 = at.y + radius + 1 < t.height ? at.y + radius + 1 : t.height;
            std::int32_t col0 = at.x - radius > 0 ? at.x - radius : 0;
            std::int32_t col1 = at.x + radius + 1 < t.width ? at.x + radius + 1 : t.width;
            for (std::int32_t row = row0; row < row1; ++row) {
                for (std::int32_t col = col0; col < col1; ++col) {
                    // radius + row - at.y runs from 0 to 2*radius, which lines the kernel's centre
                    // up with the source pixel.
                    std::int32_t kv = k.data[static_cast<std::int64_t>(radius + row - at.y) * k.stride + radius + col - at.x] / divisor;
                    if (kv == 0) continue;
                    std::int32_t u = mul255(a, kv);
                    if (!colourMode) {
                        std::uint8_t* px = Pixel8(t, col, row);
                        // An empty byte takes the contribution and a full one stays full. A
                        // partial one is combined with its current value through screenBlend.
                        if (*px == 0) *px = static_cast<std::uint8_t>(u);
                        else if (*px != 255) *px = static_cast<std::uint8_t>(screenBlend(u, *px));
                    } else {
                        // Colour pixels are four bytes, with byte 0 holding 255 minus coverage. A
                        // byte 0 of 255 marks an untouched pixel, which takes the glow and k2's
                        // three colour bytes. A byte 0 of 0 marks a full pixel, which is left
                        // alone.
                        std::uint8_t* px = t.data + static_cast<std::int64_t>(row) * t.stride + static_cast<std::int64_t>(col) * 4;
                        if (px[0] == 255) {
                            px[0] = static_cast<std::uint8_t>(255 - u);
                            px[1] = static_cast<std::uint8_t>(k2 >> 16);
                            px[2] = static_cast<std::uint8_t>(k2 >> 8);
                            px[3] = static_cast<std::uint8_t>(k2);
                        } else if (px[0] != 0) {
                            // Partial pixels are blended on the coverage scale and then inverted
                            // back.
                            px[0] = static_cast<std::uint8_t>(255 - screenBlend(u, 255 - px[0]));
                        }
                    }
                }
            }
        }
    }
    // Second pass for 8-bit maps: the glyph at p, without d, erases the glow under its ink. Full
    // ink clears the byte, and ink c scales the byte by 255 - c through mul255. Positions outside
    // t are skipped.
    if (!colourMode) {
        TIntensityMapIterator it(image, p, nullptr, 255, nullptr, nullptr);
        while (it.next()) {
            std::int32_t c = ScaledValue(bits, it.value());
            OrvBase::TPoint at = it.position();
            if (at.x < 0 || at.y < 0 || at.x >= t.width || at.y >= t.height) continue;
            std::uint8_t* px = Pixel8(t, at.x, at.y);
            *px = c == 255 ? 0 : static_cast<std::uint8_t>(mul255(255 - c, *px));
        }
    } else {
        // In colour mode the glyph is drawn over the glow in k1 through the context.
        context.setTextColor(k1);
        context.drawBitmap(result, image, p);
    }
    // The code is reset to 0 here, so only the early refusals leave Glow as errors.
    return result.set(0), result;
}

}  // namespace

// Builds a kernel 2*radius+1 pixels square. An antialiased disc is filled into a scratch map. Each
// disc byte is then weighted by a linear fall-off from the centre and, below full strength, by
// strength/256.
TGlowKernel* TGlowKernel::build(TError& result, CRenderingEngine& engine, std::int32_t radius, std::int32_t strength) {
    std::int32_t n = 2 * radius + 1;
    auto* kernel = new TGlowKernel;
    if (!kernel) return result.set(OrvBase::kErrNoMemory), nullptr;
    kernel->radius = radius;
    kernel->strength = strength;
    kernel->image = TIntensityMap::create(result, 7, n, n, 0, nullptr);
    if (!kernel->image) {
        delete kernel;
        return nullptr;
    }
    TIntensityMap disc;
    disc.format = 7;
    disc.width = n;
    disc.height = n;
    // The scratch disc shares the kernel's stride, so both are indexed the same way.
    disc.stride = kernel->image->stride;
    disc.data = static_cast<std::uint8_t*>(OrvBase::Alloc(static_cast<int>(disc.stride * n)));
    if (!disc.data) {
        delete kernel;
        return result.set(OrvBase::kErrNoMemory), nullptr;
    }
    // Cleared byte by byte so the fill starts from an empty map.
    for (std::int32_t i = 0; i < disc.stride * n; ++i) disc.data[i] = 0;
    {
        // The context exists only while the disc is drawn.
        CBitmapGraphicsContext context(engine, &disc);
        context.setRenderMode(2);
        COutline circle;
        // Coordinates run at 64 units per pixel, the same scale the distance below uses. c = 32*n
        // puts both the centre and the radius at half the map: radius 2 (n 5) gives c 160, which
        // is 2.5 pixels.
        std::int32_t c = 32 * n;
        OrvBase::TPoint centre{c, c}, top{c, 0}, right{2 * c, c}, bottom{c, 2 * c}, left{0, c};
        // Four quarter arcs, from top to right to bottom to left and back to top, close the
        // circle.
        circle.appendArc(result, centre, top, right, true, true);
        circle.appendArc(result, centre, right, bottom, false, false);
        circle.appendArc(result, centre, bottom, left, false, false);
        circle.appendArc(result, centre, left, top, false, false);
        // The disc is filled only if every arc was appended without error.
        if (!result.code()) context.fillOutline(result, circle, 6, true, false, nullptr);
    }
    if (result.code()) {
        delete kernel;
        return nullptr;
    }
    TIntensityMap& k = *kernel->image;
    // Only the octant with j <= i is computed, and its eight symmetric positions are written at
    // once.
    for (std::int32_t i = 0; i <= radius; ++i) {
        for (std::int32_t j = 0; j <= i; ++j) {
            // Distance from the centre in 64ths, less one pixel: i 4 and j 3 give sqrt(25*4096) =
            // 320, so dist is 256.
            std::int32_t dist = static_cast<std::int32_t>(OrvBase::ISqrt(static_cast<std::uint32_t>((i * i + j * j) * 4096))) - 64;
            // Linear fall-off that reads dist as 64ths. With radius 4, the pixel at i 2, j 0 (dist
            // 64) gets (4 - 1)/4 = 0.75, and the pixel at i 4, j 3 gets 0.
            TFixed f = (TFixed::fromInt(radius) - TFixed::fromFraction(dist, 6)) / radius;
            // Beyond the fall-off the factor is held at zero rather than going negative.
            if (f.raw() < 0) f = TFixed();
            TFixed value = TFixed::fromInt(disc.data[static_cast<std::int64_t>(radius + j) * disc.stride + radius + i]) * f;
            // strength << 8, taken as a 16.16 raw value, is strength/256, so 128 halves the value.
            // Strength 255 skips the scaling, so full strength keeps a factor of 1.
            if (strength != 255) value = value * TFixed::fromRaw(strength << 8);
            std::int32_t v = value.round();
            // The centre's factor exceeds 1: kept within a byte.
            if (v > 255) v = 255;
            std::uint8_t b = static_cast<std::uint8_t>(v);
            // Mirrors (i, j) into all eight octants; the second write swaps row and column.
            for (std::int32_t si : {radius - i, radius + i})
                for (std::int32_t sj : {radius - j, radius + j}) {
                    k.data[static_cast<std::int64_t>(sj) * k.stride + si] = b;
                    k.data[static_cast<std::int64_t>(si) * k.stride + sj] = b;
                }
        }
    }
    return kernel;
}

// Builds the work image for the ring effect selected by v. 0x100 is a hollow ring with the glyph
// cut out, and 0x300 is a ring in k2 under the glyph in k1. 0xA00..0x1900 is a soft glow,
// displaced down and right from 0x1200 up. The caller owns the returned image, and offset is set
// to the left margin that was added.
TIntensityMap* TStandardEffects::surround(TError& result, CRenderingEngine& engine, std::int32_t s, CBitmapGlyph& glyph,
                                          std::uint32_t v, std::int32_t& offset) {
    const TIntensityMap& image = *glyph.image;
    const TInstanceRequest& req = glyph.typeface->spec.request;
    std::uint32_t k2 = req.secondaryColor, k1 = req.primaryColor;
    // mono and colour are passed on to createWorkImage; the hollow ring asks for neither.
    bool soft = v >= 0xA00 && v <= 0x1900;
    bool mono = true, colour = true;
    if (v == 0x100) mono = colour = false;
    std::int32_t r;
    if (soft) {
        // Levels 1..8 repeat in both halves. 0xA00 gives 1 and 0x1100 gives 8; 0x1200 gives 9 - 8
        // = 1 and 0x1900 gives 8.
        std::int32_t level = static_cast<std::int32_t>((v - 0xA00) >> 8) + 1;
        if (v >= 0x1200) level -= 8;
        // The radius is size times level over 32: a raw size of 16 pixels (0x100000) at level 4
        // gives 2.
        r = ((TFixed::fromRaw(s) * level) / 32).round();
        // When both colours have 255 in their top byte, the glow goes into a non-colour work
        // image.
        if ((k1 >> 24) == 255 && (k2 >> 24) == 255) colour = false;
    } else {
        // A ring gets one pixel of radius per 22 pixels of size, so 44 pixels give 2.
        r = (TFixed::fromRaw(s) / 22).round();
    }
    if (r < 1) r = 1;
    // Glow refuses soft radii above 100, so they are refused here before any image is made.
    if (soft && r > 100) return result.set(OrvBase::kErrNotSupported), nullptr;
    // A subpixel work image keeps three samples per pixel, so horizontal draw positions are
    // tripled.
    std::int32_t m = (!mono && (image.format & kMapSubpixel)) ? 3 : 1;
    std::int32_t left = r, right = r, top = r, bottom = r, d = 0;
    // The displaced glow gets d = max(r/4, 2) more room to the right and below: r 12 gives 3, and
    // r 4 gives 2.
    if (soft && v > 0x11FF) {
        d = r / 4 > 2 ? r / 4 : 2;
        right += d;
        bottom += d;
    }
    // Join flag 2 cuts the left margin to the glyph's negative left bearing, or to 0. Join flag 4
    // removes the right margin.
    int j = JoinFlagsOf(static_cast<std::int32_t>(glyph.glyphKey.code));
    if (j & 2) left = glyph.metrics.left < 0 ? glyph.metrics.left : 0;
    if (j & 4) right = 0;
    TIntensityMap* work = glyph.createWorkImage(result, left + right, top + bottom, mono, colour);
    if (!work) return nullptr;
    CBitmapGraphicsContext context(engine, work);
    if (soft) {
        // The glyph lands at (left, top) in the work image, and Glow's result decides success.
        Glow(result, engine, context, *work, image, {left, top}, d, k1, k2, r);
    } else {
        // Ring: the glyph is stamped in k2 at every integer offset within radius r except the
        // centre. That is 4 stamps for r 1 and 12 for r 2. Draw errors are ignored.
        context.setTextColor(k2);
        TError ignored;
        for (std::int32_t i = -r; i <= r; ++i)
            for (std::int32_t jj = -r; jj <= r; ++jj)
                if ((i || jj) && i * i + jj * jj <= r * r) context.drawBitmap(ignored, image, {(jj + left) * m, i + r});
        // Only a colour work image can take a translucent ring colour.
        if (k2 > 0xFFFFFF && work->format == 63) {
            // Visits every whole four-byte group in the buffer, padding included. A byte 0 of 0
            // marks a fully drawn ring pixel, which takes k2's four bytes.
            for (std::int64_t px = 0; px + 3 < std::int64_t{work->stride} * work->height; px += 4) {
                std::uint8_t* b = work->data + px;
                if (b[0] != 0) continue;
                b[0] = static_cast<std::uint8_t>(k2 >> 24);
                b[1] = static_cast<std::uint8_t>(k2 >> 16);
                b[2] = static_cast<std::uint8_t>(k2 >> 8);
                b[3] = static_cast<std::uint8_t>(k2);
            }
        }
        if (v == 0x100) {
            // The glyph's ink cut out of the ring, on the work image's scale (a 4-bit glyph's
            // work image has 8 bits).
            const std::uint64_t full = (std::uint64_t{1} << image.bitsPerPixel()) - 1,
                                workFull = (std::uint64_t{1} << work->bitsPerPixel()) - 1;
            // Each glyph value is inverted onto the work scale: a 4-bit value of 5 gives 255 -
            // 5*255/15 = 170, and full ink gives 0.
            TIntensityMapIterator it(image, {left * m, r}, nullptr, 255, nullptr, nullptr);
            while (it.next())
                work->setPixel(it.position(), static_cast<std::uint32_t>(workFull - it.value() * workFull / full), 0);
        } else {
            // The glyph is drawn over the ring in k1, at the same origin the hollow cut uses.
            context.setTextColor(k1);
            context.drawBitmap(ignored, image, {left * m, r});
        }
    }
    // Only Glow's outcome can reach result here, because ring drawing reports into ignored.
    if (result.code()) {
        delete work;
        return nullptr;
    }
    // The caller moves the glyph's left edge back by this margin.
    offset = left;
    return work;
}

// Widens the glyph by b pixels. The image is drawn once shifted right by b, then its pixels are
// filled again at each shift from 0 to b-1. Colour and empty glyphs give null without touching
// result.
TIntensityMap* TStandardEffects::embolden(TError& result, CRenderingEngine& engine, std::int32_t s, CBitmapGlyph& glyph) {
    if (!glyph.image || (glyph.image->format & kMapColour)) return nullptr;
    const TIntensityMap& image = *glyph.image;
    // b is one pixel per 16 pixels of size, at least 1, so 32 pixels give 2.
    std::int32_t b = (TFixed::fromRaw(s) / 16).round();
    if (b < 1) b = 1;
    // The image is wider by b with the same height, so replaceImage leaves top where it is.
    TIntensityMap* work = glyph.createWorkImage(result, b, 0, false, false);
    if (!work) return nullptr;
    CBitmapGraphicsContext context(engine, work);
    TError ignored;
    context.drawBitmap(ignored, image, {b, 0});
    for (std::int32_t shift = 0; shift < b; ++shift) {
        TIntensityMapIterator it(image, {shift, 0}, nullptr, 255, nullptr, nullptr);
        std::int32_t row = -1, previous = 0;
        while (it.next()) {
            OrvBase::TPoint at = it.position();
            // True when this pixel follows the previously reported pixel on the same row after
            // 1..b empty pixels. With b 2, a previous x of 5 and this x of 8 leave a gap of 2, so
            // the pixel is skipped.
            bool afterGap = at.y == row && at.x - previous - 1 >= 1 && at.x - previous - 1 <= b;
            row = at.y;
            previous = at.x;
            // A pixel right after a narrow gap is left to the unshifted drawing: counters stay open.
            if (!afterGap) context.fillRect(ignored, {at.x, at.y, at.x + 1, at.y + 1}, true);
        }
    }
    return work;
}

// Runs the standard effects on a bitmap glyph. Bits 0x7F00 of f pick a ring or glow, and bit 0x80
// asks for emboldening, which also returns f's low byte in handled. The glyph's image is replaced
// in place, and handled stays 0 when nothing was replaced.
TError TStandardEffects::apply(TError& result, CRenderingEngine& engine, std::int32_t s, CGlyph& g, std::uint32_t f,
                               std::uint32_t& handled) {
    handled = 0;
    result.set(0);
    CBitmapGlyph* glyph = g.asBitmapGlyph();
    // Outline glyphs, empty glyphs and colour glyphs are left untouched, with success.
    if (!glyph || !glyph->image || (glyph->image->format & kMapColour)) return result;
    std::uint32_t v = f & 0x7F00;
    TIntensityMap* work = nullptr;
    std::int32_t offset = 0;
    // Read before surround runs, because createWorkImage can call fromSubpixel on the glyph's own
    // image.
    bool subpixel = (glyph->image->format & kMapSubpixel) != 0;
    // Only these selectors reach surround; any other value of v does nothing here unless 0x80 is
    // set.
    if (v == 0x100 || v == 0x300 || (v >= 0x1200 && v <= 0x1900)) {
        work = surround(result, engine, s, *glyph, v, offset);
        if (result.code()) return result;
    }
    if (f & 0x80) {
        // When both effects apply, the ring is installed first with no change to the advance, so
        // emboldening widens the ringed image. The ring's offset is then spent.
        if (work) {
            glyph->replaceImage(work, false, offset);
            offset = 0;
        }
        work = embolden(result, engine, s, *glyph);
        if (result.code()) return result;
        v |= f & 0xFF;
    }
    if (work) {
        // A subpixel glyph's work image is brought back to subpixel form before it replaces the
        // image.
        if (subpixel && work->toSubpixel(result).code()) {
            delete work;
            return result;
        }
        // (f & 0xFF) > 127 holds exactly when bit 0x80 is set, so only emboldening grows the
        // advance.
        glyph->replaceImage(work, (f & 0xFF) > 127, offset);
        handled = v;
    }
    return result;
}

// The list holds MGlyphEffect pointers by value and owns the objects they point to.
TGlyphEffectList::~TGlyphEffectList() {
    for (int i = 0; i < effects.count(); ++i) delete *static_cast<MGlyphEffect**>(effects.at(i));
}

TError TGlyphEffectList::apply(TError& result, CRenderingEngine& engine, std::int32_t pixelSize, CGlyph& glyph,
                               std::uint32_t flags, std::uint32_t& handled) {
    handled = 0;
    result.set(0);
    // Effects run in order. Bits that one effect handles are removed from flags, so a later effect
    // never sees them. The loop stops on an error or once no bit remains.
    for (int i = 0; i < effects.count() && !result.code() && flags; ++i) {
        std::uint32_t done = 0;
        (*static_cast<MGlyphEffect**>(effects.at(i)))->apply(result, engine, pixelSize, glyph, flags, done);
        handled |= done;
        flags &= ~done;
    }
    return result;
}

// Makes a list holding one TStandardEffects; if that effect cannot be appended, both are deleted.
TGlyphEffectList* CreateGlyphEffectList(TError& result) {
    result.set(0);
    auto* list = new TGlyphEffectList;
    if (!list) return result.set(OrvBase::kErrNoMemory), nullptr;
    MGlyphEffect* effect = new TStandardEffects;
    if (!effect || list->effects.append(&effect).code()) {
        delete effect;
        delete list;
        return result.set(OrvBase::kErrNoMemory), nullptr;
    }
    return list;
}

}  // namespace OrvRender
