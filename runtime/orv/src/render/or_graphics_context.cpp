// The graphics context base: state setters, outline filling and stroking through the engine's
// scan converters, rectangles, decoration lines; and the glyphs' drawing.
#include "render/or_graphics_context.h"

#include <cstring>
#include <utility>

#include "render/or_engine.h"

namespace OrvRender {

namespace {

// Divides by 1024 with rounding to nearest, which turns a raw value with 16 fractional bits into
// one with 6; e.g. 0x18000 gives 96.
std::int32_t To26Dot6(std::int32_t v) { return static_cast<std::int32_t>((std::int64_t{v} + 512) >> 10); }

// Puts a colour in the text colour's place for one scope.
class TTextColorSwap {
public:
    // Saves the text colour, then writes the field directly, so no change bit is raised. The
    // destructor puts the saved value back on every exit from the scope, early returns included.
    TTextColorSwap(CGraphicsContext& context, std::uint32_t colour)
        : context_(context), saved_(context.state.textColor) {
        context.state.textColor = colour;
    }
    ~TTextColorSwap() { context_.state.textColor = saved_; }

private:
    CGraphicsContext& context_;
    std::uint32_t saved_;
};

class TSecondaryColorSwap {
public:
    // Same pattern for the secondary colour; drawLine uses it so strokes take the text colour.
    TSecondaryColorSwap(CGraphicsContext& context, std::uint32_t colour)
        : context_(context), saved_(context.state.secondaryColor) {
        context.state.secondaryColor = colour;
    }
    ~TSecondaryColorSwap() { context_.state.secondaryColor = saved_; }

private:
    CGraphicsContext& context_;
    std::uint32_t saved_;
};

}  // namespace

// Writes one row of spans into the map and keeps the larger of old and new coverage at each pixel,
// so overlapping spans never lower a value. Rows outside the map, or a map without data, are
// ignored.
void TRenderSpanToIntensityMap::render(std::int32_t row, std::int32_t count, const TSpan* spans) {
    if (row < 0 || row >= map_.height || !map_.data) return;
    std::uint8_t* line = map_.data + static_cast<std::int64_t>(row) * map_.stride;
    for (int i = 0; i < count; ++i) {
        const TSpan& s = spans[i];
        if (s.coverage == 0) continue;
        // The span is clipped to [0, width); the end is computed in 64 bits so x plus length
        // cannot overflow.
        std::int32_t x0 = s.x < 0 ? 0 : s.x;
        std::int64_t x1 = std::int64_t{s.x} + s.length;
        if (x1 > map_.width) x1 = map_.width;
        for (std::int32_t x = x0; x < x1; ++x) {
            // Format 7 holds one byte per pixel. Any other format is handled as two 4-bit pixels
            // per byte, with even x in the high nibble.
            if (map_.format == 7) {
                if (line[x] < s.coverage) line[x] = s.coverage;
            } else {
                // Scales 0..255 down to 0..15; e.g. coverage 200 becomes 11.
                std::uint8_t v = static_cast<std::uint8_t>(s.coverage / 17);
                std::uint8_t& byte = line[x >> 1];
                int shift = (x & 1) ? 0 : 4;
                if (((byte >> shift) & 0xF) < v) byte = static_cast<std::uint8_t>((byte & ~(0xF << shift)) | (v << shift));
            }
        }
    }
}

// pixelPen is set from the initial state, so it is valid before any setter runs.
CGraphicsContext::CGraphicsContext(CRenderingEngine& e) : engine(e) { evaluatePixelPen(); }

// Each setter raises its change bit only when the value really differs, so repeating a value
// leaves changes untouched.
void CGraphicsContext::setTextColor(std::uint32_t c) {
    if (c == state.textColor) return;
    state.textColor = c;
    changes |= kChangeTextColor;
}

void CGraphicsContext::setSecondaryColor(std::uint32_t c) {
    if (c == state.secondaryColor) return;
    state.secondaryColor = c;
    changes |= kChangeSecondaryColor;
}

void CGraphicsContext::setRenderMode(std::int32_t mode) {
    if (mode == state.renderMode) return;
    state.renderMode = mode;
    changes |= kChangeRenderMode;
    // The pixel-pen choice depends on the render mode, so it is recomputed.
    evaluatePixelPen();
}

void CGraphicsContext::setCombineMode(std::int32_t mode) {
    if (mode == state.combineMode) return;
    state.combineMode = mode;
    changes |= kChangeCombineMode;
}

void CGraphicsContext::setPenSize(std::int32_t width, std::int32_t height) {
    // Negative sizes are clamped to zero. Width and height become the raw diagonal of a pen
    // transform with no b, c or translation terms.
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    setPenTransform(OrvBase::TTransform(TFixed::fromRaw(width), TFixed(), TFixed(), TFixed::fromRaw(height), TFixed(), TFixed()));
}

void CGraphicsContext::setPenTransform(const OrvBase::TTransform& m) {
    if (m.equals(state.penTransform)) return;
    state.penTransform = m;
    changes |= kChangePen;
    // dotWidth and dotHeight are read right after this call. The engine is also left holding the
    // pen transform, and fillOutline sets it again before stroking.
    engine.setTransform(m);
    penWidth = static_cast<std::int32_t>(static_cast<std::uint32_t>(engine.dotWidth) << 10);
    penHeight = static_cast<std::int32_t>(static_cast<std::uint32_t>(engine.dotHeight) << 10);
    std::int32_t a = TFixed::fromRaw(penWidth).round(), b = TFixed::fromRaw(penHeight).round();
    // The rounded pen box is centred on the origin, with the odd pixel on the high side; e.g. a =
    // 3 gives left -1, right 2.
    penRect = {-(a / 2), -(b / 2), a - a / 2, b - b / 2};
    evaluatePixelPen();
}

void CGraphicsContext::evaluatePixelPen() {
    // The one-pixel pen is used only in render mode 1. Either both pen sizes must be at most
    // 0x18000 raw, or the transform must have no b or c term while the rounded pen covers at most
    // 9 pixels (e.g. 3 by 3).
    bool small = penWidth <= 0x18000 && penHeight <= 0x18000;
    std::int64_t area = std::int64_t{penRect.width()} * penRect.height();
    bool upright = state.penTransform.b.raw() == 0 && state.penTransform.c.raw() == 0 && area <= 9;
    pixelPen = state.renderMode == 1 && (small || upright) ? 1 : 0;
}

TError CGraphicsContext::fillOutline(TError& result, const OrvBase::MPath& path, int fractionBits, bool fill,
                                     bool stroke, const TPoint* offset) {
    // A path with other than 6 fraction bits is first copied with the offset applied, so the
    // offset is cleared and the copy is deleted at the end. The fill runs first, and strokes are
    // skipped once an error is set.
    result.set(0);
    COutline* converted = nullptr;
    const OrvBase::MPath* source = &path;
    if (fractionBits != 6) {
        converted = COutline::createConverted(result, path, fractionBits, offset ? offset->x : 0, offset ? offset->y : 0);
        // If the copy fails without an error code, kErrNoMemory is set. Either way the result is
        // returned with nothing allocated.
        if (!converted) return result.code() ? result : result.set(OrvBase::kErrNoMemory), result;
        source = converted;
        offset = nullptr;
    }
    const OrvBase::MPath* outline = source;
    if (fill) rasterizeOutline(result, *outline, offset);
    if (stroke && !result.code()) {
        // Stroking runs under the pen transform, with the secondary colour standing in for the
        // text colour until the swap leaves scope.
        engine.setTransform(state.penTransform);
        TTextColorSwap swap(*this, state.secondaryColor);
        COutline strokes;
        // Every contour of at least two points is stroked into one COutline, which is then
        // rasterised once.
        for (int i = 0; i < outline->contourCount() && !result.code(); ++i) {
            const TOutlinePoint *first = nullptr, *end = nullptr;
            outline->contour(i, first, end);
            if (end - first >= 2) strokes.addStroke(result, engine, first, static_cast<int>(end - first), true);
        }
        if (!result.code()) rasterizeOutline(result, strokes, offset);
    }
    delete converted;
    return result;
}

TError CGraphicsContext::rasterizeOutline(TError& result, const OrvBase::MPath& outline, const TPoint* offset) {
    // Two routes. Anti-aliased drawing with combine mode 1 into a target of format 7 or 3 streams
    // spans straight into it. Everything else is rasterised into a zeroed temporary map over the
    // clipped bounding box, which is then handed to drawBitmap at the box's top-left.
    bool antiAliased = state.renderMode != 1 && state.renderMode != 3;
    TIntensityMap* direct = target();
    if (antiAliased && direct && (direct->format == 7 || direct->format == 3) && state.combineMode == 1) {
        TRenderSpanToIntensityMap sink(*direct);
        return engine.rasterizeToSpans(result, outline, sink, 0, offset);
    }
    TRect box = outline.boundingBox(offset, nullptr);
    // Only the part of the box inside the target can show.
    if (direct) box.intersect(TRect{0, 0, direct->width, direct->height});
    // An empty or fully clipped box counts as success, with nothing drawn.
    if (box.isEmpty()) return result.set(0), result;
    std::int64_t x0 = box.left, x1 = box.right;
    std::int64_t rowBytes;
    if (!antiAliased) {
        // Monochrome maps pack 8 pixels per byte, so x0 is rounded down and x1 up to multiples of
        // 8; e.g. left -3, right 10 gives x0 -8, x1 16 and 3 bytes per row.
        x0 = x0 >= 0 ? x0 / 8 * 8 : -((-x0 + 7) / 8 * 8);
        x1 = x1 >= 0 ? (x1 + 7) / 8 * 8 : -((-x1) / 8 * 8);
        rowBytes = (x1 - x0) / 8;
    } else {
        rowBytes = x1 - x0;
    }
    std::int64_t height = std::int64_t{box.bottom} - box.top;
    std::int64_t bytes = rowBytes * height;
    // Sizes past INT32_MAX would not fit the map's 32-bit fields, so they are reported as
    // kErrNoMemory.
    if (x1 - x0 > INT32_MAX || bytes > INT32_MAX) return result.set(OrvBase::kErrNoMemory), result;
    std::uint32_t format = antiAliased ? 7 : 0;
    // Maps up to kSmallMapBytes use this stack buffer and skip the allocator; the whole buffer is
    // zeroed.
    alignas(8) std::uint8_t small[kSmallMapBytes];
    TIntensityMap local;
    TIntensityMap* map = nullptr;
    if (bytes <= kSmallMapBytes) {
        std::memset(small, 0, sizeof small);
        local.data = small;
    } else {
        // One allocation: the map record stays on the stack.
        local.data = static_cast<std::uint8_t*>(OrvBase::Alloc(static_cast<int>(bytes)));
        if (!local.data) return result.set(OrvBase::kErrNoMemory), result;
        std::memset(local.data, 0, static_cast<std::size_t>(bytes));
    }
    local.format = format;
    local.width = static_cast<std::int32_t>(x1 - x0);
    local.height = static_cast<std::int32_t>(height);
    local.stride = static_cast<std::int32_t>(rowBytes);
    map = &local;
    // The origin is in 64ths of a pixel. It moves the box's top-left onto the map's (0, 0) and
    // adds the caller's offset; e.g. x0 = -8 gives 512 plus offset x.
    TPoint origin{static_cast<std::int32_t>(-x0 * 64 + (offset ? offset->x : 0)),
                  static_cast<std::int32_t>(-std::int64_t{box.top} * 64 + (offset ? offset->y : 0))};
    engine.rasterize(result, outline, *map, 0, &origin);
    if (!result.code()) {
        TError ignored;
        // drawBitmap's error is dropped, so result reflects rasterisation alone.
        drawBitmap(ignored, *map, TPoint{static_cast<std::int32_t>(x0), box.top});
    }
    if (local.data == small) local.data = nullptr;  // the destructor frees only what was allocated
    return result;
}

TError CGraphicsContext::fillRect(TError& result, const TRect& r, bool useTextColor) {
    // Fills the rectangle as a four-corner path with 0 fraction bits. The colour is either the
    // text colour or the secondary colour; choosing the text colour makes the swap a no-op.
    TOutlinePoint corners[4] = {{r.left, r.top, 0}, {r.right, r.top, 0}, {r.right, r.bottom, 0}, {r.left, r.bottom, 0}};
    TSimplePath path(corners, 4);
    TTextColorSwap swap(*this, useTextColor ? state.textColor : state.secondaryColor);
    return fillOutline(result, path, 0, true, false, nullptr);
}

TError CGraphicsContext::strokePolyline(TError& result, const TOutlinePoint* points, int count, int fractionBits) {
    // Stroke only: uses the pen transform and colour set up in fillOutline.
    TSimplePath path(points, count);
    return fillOutline(result, path, fractionBits, false, true, nullptr);
}

TError CGraphicsContext::drawLine(TError& result, int style, TPoint from, TPoint to) {
    // Three cases. Wavy lines become a chain of stroked zig-zag segments, horizontal lines become
    // filled rectangles, and any other line is one stroked segment.
    result.set(0);
    if (style == kWavy) {
        std::int64_t dx = std::int64_t{to.x} - from.x, dy = std::int64_t{to.y} - from.y;
        // The delta is scaled to 16 fraction bits to get the length as TFixed. The rotation turns
        // the pen-height vector u to lie along the line.
        TFixed length = TPoint{static_cast<std::int32_t>(dx << 16), static_cast<std::int32_t>(dy << 16)}.length();
        OrvBase::TTransform rotation;
        rotation.rotate(static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy));
        TPoint u{penHeight, 0};
        rotation.apply(u);
        TFixed ux = TFixed::fromRaw(u.x), uy = TFixed::fromRaw(u.y);
        // Each step advances 2u along the line and flips sides, landing at perpendicular offset
        // (uy, -ux) or (-uy, ux).
        TFixed step = TFixed::fromRaw(penHeight) * 2;
        TSecondaryColorSwap swap(*this, state.textColor);
        TFixed x = TFixed::fromInt(from.x), y = TFixed::fromInt(from.y), remaining = length;
        bool up = false;
        auto wavePoint = [&](bool high) {
            TFixed px = high ? x + uy : x - uy, py = high ? y - ux : y + ux;
            // Converted to 6 fraction bits to match the fractionBits 6 passed below.
            return TOutlinePoint{To26Dot6(px.raw()), To26Dot6(py.raw()), 0};
        };
        while (!result.code() && remaining.raw() > 0) {
            TOutlinePoint segment[2];
            segment[0] = wavePoint(up);
            // The last, shorter step scales u by remaining / step, so the wave ends at the line's
            // end.
            if (remaining < step && step.raw() != 0) {
                TFixed f = remaining / step;
                ux *= f;
                uy *= f;
            }
            up = !up;
            x += ux * 2;
            y += uy * 2;
            segment[1] = wavePoint(up);
            remaining -= step;
            strokePolyline(result, segment, 2, 6);
            // With a zero pen height, step is zero and remaining never falls, so the loop stops
            // after one segment.
            if (step.raw() <= 0) break;
        }
        return result;
    }
    if (from.y == to.y) {
        // The thickness is the rounded pen height, at least 1, centred on from.y; e.g. t = 3 gives
        // y0 = y - 1 and y1 = y + 2.
        std::int32_t t = TFixed::fromRaw(penHeight).round();
        if (t < 1) t = 1;
        std::int32_t y0 = from.y - t / 2, y1 = y0 + t;
        std::int32_t x0 = from.x, x1 = to.x;
        if (x0 > x1) std::swap(x0, x1);
        if (style == kSolid) return fillRect(result, TRect{x0, y0, x1, y1}, true);
        // Dashed lines are on for 2t out of every 3t; any other non-solid style is on for t out of
        // 2t.
        std::int64_t dash = style == kDashed ? 2 * std::int64_t{t} : t;
        std::int64_t period = style == kDashed ? 3 * std::int64_t{t} : 2 * std::int64_t{t};
        // The pattern is anchored to multiples of the period rather than to x0, and each piece is
        // clipped to [x0, x1). E.g. t = 2 dashed from x0 = 7 starts at s = 6 and fills 7..10, then
        // 12..16.
        for (std::int64_t s = x0 - (x0 % period); s < x1 && !result.code(); s += period) {
            std::int64_t a = s > x0 ? s : x0, b = s + dash < x1 ? s + dash : x1;
            if (a < b) fillRect(result, TRect{static_cast<std::int32_t>(a), y0, static_cast<std::int32_t>(b), y1}, true);
        }
        return result;
    }
    TSecondaryColorSwap swap(*this, state.textColor);
    TOutlinePoint line[2] = {{from.x, from.y, 0}, {to.x, to.y, 0}};
    return strokePolyline(result, line, 2, 0);
}

// ---- glyph drawing ----

TError CBitmapGlyph::draw(TError& result, CGraphicsContext& context, std::int32_t x, std::int32_t y) {
    // A glyph with no image draws nothing and succeeds. Otherwise the image goes at the pen
    // position plus the metrics' left and top.
    result.set(0);
    if (!image) return result;
    return context.drawBitmap(result, *image, TPoint{x + metrics.left, y + metrics.top});
}

TError COutlineGlyph::draw(TError& result, CGraphicsContext& context, std::int32_t x, std::int32_t y) {
    result.set(0);
    if (!outline) return result;
    // Outline coordinates carry 6 fraction bits, so the pixel position is scaled by 64 and passed
    // as the fill offset with no conversion.
    TPoint offset{x * 64, y * 64};
    return context.fillOutline(result, *outline, 6, true, false, &offset);
}

}  // namespace OrvRender
