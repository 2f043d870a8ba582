// Shaping: the records that pass between the layout and the shapers, and the shaper interface.
// A shaper turns the text at a cursor into one cluster of up to twelve glyph codes, each placed
// as a base (advances the pen) or as a mark against the base before it.
#pragma once

#include <cstdint>

#include "base/sl_base.h"

namespace OrvRender {

using OrvBase::TError;

class MShaperProvider;

inline constexpr int kMaxClusterGlyphs = 12;

struct TMarkPlacement {
    std::int32_t kind = 0;  // 0 base; 1-15 a mark placed by kind
    std::int32_t dx = 0;    // right
    std::int32_t dy = 0;    // down
    std::int32_t pixelUnits = 0;  // 0: dx, dy in 1/2048 of the pixel size; else 26.6 pixels
};

struct TGlyphCluster {
    std::int32_t count = 0;
    std::int32_t codes[kMaxClusterGlyphs] = {};
    TMarkPlacement placements[kMaxClusterGlyphs];
};

struct TShapingRange {
    const std::uint16_t* start = nullptr;     // context that neighbours may be read from
    const std::uint16_t* end = nullptr;
    const std::uint16_t* runStart = nullptr;  // the run to shape
    const std::uint16_t* runEnd = nullptr;    // nothing at or beyond it is consumed
    std::uint8_t reversed = 0;                // the context is in display order
    std::int32_t caseMapping = 0;             // TString::mapCaseAt mode, 0 none
    MShaperProvider* fontShaperProvider = nullptr;
};

class MShaper {
public:
    virtual ~MShaper() = default;
    // Handles the character at the cursor: writes one cluster, moves the cursor past what it
    // consumed (at least one unit, never past runEnd) and answers true; otherwise false.
    virtual bool shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) = 0;
    // The alternative form of the last cluster shaped, when there is one.
    virtual void fallbackCluster(TGlyphCluster& out) = 0;
};

}  // namespace OrvRender
