// Grid fitting of glyph outlines: the per-size hinting metrics, the hint request and the flag
// word that says what a fit does (COutline::gridFit, or_hint.cpp).
#pragma once

#include <cstdint>

#include "base/sl_cache.h"
#include "base/sl_fixed.h"

namespace OrvRender {

using OrvBase::TFixed;
using OrvBase::TRect;

// Hint flags.
enum : std::uint32_t {
    EHintFitWidth = 0x1,
    EHintWidthStep2 = 0x2,
    EHintWidthStep3 = 0x4,
    EHintWidthStep4 = 0x8,
    EHintWidthFromHeight = 0x10,
    EHintForceWidth = 0x20,
    EHintKeepTop = 0x40,
    EHintCentreEven = 0x80,
    EHintHeight4 = 0x100,
    EHintBaseline = 0x200,
    EHintXHeight = 0x400,
    EHintMinWidth2 = 0x800,
    EHintMinWidthPadding = 0x1000,
    EHintMinWidthLess = 0x2000,
    EHintMinHeight2 = 0x4000,
    EHintSnapXHeight = 0x8000,
    EHintAboveRef = 0x10000,
    EHintCentreOnRef = 0x20000,
    EHintRoundOutward = 0x40000,
    EHintNullHinter = 0x80000,
    EHintEmBoxSnap = 0x100000,
    EHintSeparateCopies = 0x200000,
    EHintTrimEnds = 0x400000,
    EHintHangul = 0x800000,
    EHintSpecial = 0x1000000,
    EHintEmBand = 0x2000000,
    EHintEmBoxAlign = 0x4000000,
    EHintMinWidth3 = 0x8000000,
    EHintHalfWidth = 0x10000000,
};
inline constexpr std::uint32_t kHintVerticalPass = 0x61047C0;
inline constexpr std::uint32_t kHintHorizontalPass = 0x1A10181F;

// What a typeface knows of its design: lines and em box in design units (y up).
struct THintParams {
    THintParams() = default;
    TFixed size;
    TFixed widthScale = OrvBase::kFixedOne;
    TRect padding{0, 0, 0, 0};  // whole pixels
    std::int32_t unitsPerEm = 105;
    std::int32_t baseline = 26;
    std::int32_t topLine = 108;
    std::int32_t xHeight = 86;
    std::int32_t toleranceX = 35;
    std::int32_t toleranceY = 35;
    TRect emBox{12, 116, 100, 16};
    std::uint8_t flipY = 1;
    std::uint8_t evenCellDown = 0;
};

// The same lines in pixel space (26.6, y down) for one size.
struct THintMetrics {
    void set(const THintParams& params);

    OrvBase::TTransform transform;  // design units to 16.16 pixels
    TFixed size;
    std::int32_t unitsPerEm = 0;
    std::int32_t baselineY = 0;
    TRect emBox;
    TRect emInner;
    TRect emSnapped;
    std::int32_t insetX = 64;
    std::int32_t insetY = 64;
    std::int32_t xHeightY = 0;
    std::int32_t xHeightSnapped = 0;
    std::int32_t toleranceX = 0;
    std::int32_t toleranceY = 0;
    TRect padding;        // whole pixels
    std::int32_t cellWidth = 0;  // whole pixels, even
};

struct THintRequest {
    // contourFlags: an array of int32 (bit 0 leaves a contour out of the bounds), or null.
    THintRequest(std::int32_t c, std::uint32_t f, const OrvBase::TArray* contours)
        : code(c), flags(f), contourFlags(contours) {}
    THintRequest(std::int32_t c, std::uint32_t f, const TRect& ref, const OrvBase::TArray* contours)
        : code(c), flags(f), reference(ref), contourFlags(contours) {}

    std::int32_t code;
    std::uint32_t flags;
    TRect reference{0, 0, 0, 0};  // 26.6
    const OrvBase::TArray* contourFlags;
};

// Whether a request's contour flags leave contour `index` in (bit 0 clear, or no entry).
bool HintContourIncluded(const OrvBase::TArray* contourFlags, int index);

// The default hint flags of a character, by its script and two built-in tables.
std::uint32_t HintFlagsForChar(std::int32_t code);

}  // namespace OrvRender
