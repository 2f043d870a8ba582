// Text layout (CRenderingEngine::layoutText): one line of UTF-16 text in one font, cut into clusters, positioned at the pen,
// drawn into a graphics context (or only measured without one), with the font's decorations.
#pragma once

#include <cstdint>

#include "base/sl_fixed.h"
#include "render/or_font.h"
#include "render/or_shaper.h"

namespace OrvRender {

class CGraphicsContext;
class TFont;
class TGlyphCache;

// Spacing and options that travel with a layout request.
struct TLayoutExtras {
    std::int32_t spacing = 0;       // 16.16 (a length, or a factor for kind 3)
    std::int32_t spacingKind = 0;   // 0 none; 1, 2, 3
    std::int32_t layoutOption = 0;  // case mapping of the shaping range, 0 to 4
    std::uint8_t flag = 1;
    std::uint32_t color = 0xFFFFFFFFu;
};

// What a caller asks of one layout; every field has its default.
struct TLayoutRequest {
    static constexpr std::int32_t kNone = 0x7FFFFFFF;
    std::int32_t xLimit = kNone;  // whole pixels; for hit testing the x sought
    std::int32_t stopOffset = kNone;
    std::int32_t direction = 3;  // 0, 2, 3 forwards; 1 from the last unit backwards
    std::int32_t truncation = 0;
    std::int32_t extraAdvance = 0;  // 16.16, added to every cluster
    std::int32_t rangeStart = 0;
    std::int32_t rangeEnd = kNone;  // only units before it are laid out
    const TLayoutExtras* extras = nullptr;
    std::uint8_t flags[4] = {1, 1, 1, 0};
};

// What a layout reached, where it stopped and what ink it covered.
struct TLayoutResult {
    OrvBase::TPoint stopPosition;  // relative to the start
    OrvBase::TRect bounds;         // absolute pixels
    std::int32_t stopOffset = 0;
    OrvBase::TPoint endPosition;  // relative to the start
    std::int32_t consumed = 0;
    OrvBase::TPoint absoluteEnd;
    std::uint32_t flags = 0;  // kRightToLeft
    std::int32_t ascent = 0;
    std::int32_t descent = 0;
    double advance = 0;

    enum : std::uint32_t { kRightToLeft = 1 };
};

// The pen: moves along the baseline of the typeface's orientation class.
class TLayoutPen {
public:
    TLayoutPen(OrvBase::TPoint start, int orientationClass, const OrvBase::TTransform& rotation);
    TError advance(TError& result, std::int32_t distance);
    // Rounding of a 16.16 value to whole pixels: halves round up.
    static std::int32_t roundPixels(std::int32_t v) { return static_cast<std::int32_t>((std::int64_t{v} + 0x8000) >> 16); }
    OrvBase::TPoint clusterStart() const;
    OrvBase::TPoint clusterEnd() const;

    OrvBase::TPoint origin;
    OrvBase::TPoint before;
    OrvBase::TPoint after;
    int orientation = 0;
    OrvBase::TTransform rotation;
    std::int32_t total = 0;        // 16.16
    std::int32_t pixelOffset = 0;  // whole pixels moved out of the total
};

// Draws the decoration word's lines (underline, strike-through, overline) from start to end and
// widens the bounds by the bands they cover; without a context only the bounds are widened.
void drawDecorations(CRenderingEngine& engine, CGraphicsContext* context, CTypeface& typeface,
                     std::int32_t decorations, OrvBase::TPoint start, OrvBase::TPoint end, OrvBase::TRect& bounds,
                     std::int32_t underlineOffset);

}  // namespace OrvRender
