// The pixel iterator: the one way the engine walks an intensity map, packed or not. It clips
// the map against a rectangle, passes over background pixels and computes each pixel's colour
// over a destination or its coverage.
#pragma once

#include <cstdint>

#include "render/or_bits.h"
#include "render/or_intensity_map.h"

namespace OrvRender {

class TIntensityMapIterator {
public:
    // colour none means 0; lookup table none means the identity; clip none means the whole map.
    TIntensityMapIterator(const TIntensityMap& map, TPoint origin, const std::uint32_t* colour, std::int32_t alpha,
                          const std::uint8_t* lookup, const TRect* clip);

    bool next();
    // On an iterator made without a clip and not yet moved: whether some pixel's value, taken as
    // a signed 32-bit number, is limit or more. A packed map is read row by row, the way next()
    // reads it, but zero, full and repeated rows and runs without data are judged whole, so the
    // cost follows the map's bytes rather than its pixels.
    bool anyValueFrom(std::int32_t limit);
    TPoint position() const { return position_; }
    std::uint32_t value() const { return value_; }
    std::uint32_t blendOver(std::uint32_t destination) const;
    std::int32_t coverage() const;

private:
    enum RowKind : std::uint8_t { kRaw, kZero, kFull, kRunsBackground, kRunsLiteral };

    void skipRows(std::int32_t n);
    void skipRowData(TBitReader& reader);
    void readRowCode();
    void decode();
    void passColumns(std::int32_t upTo);
    std::int32_t lookup(std::int32_t c) const { return lookup_ ? lookup_[c & 0xFF] : c; }
    std::uint32_t paletteEntry() const;
    void subpixelCoverages(std::int32_t& c1, std::int32_t& c2, std::int32_t& c3) const;

    TBitReader main_;
    TBitReader saved_;
    TBitReader decoder_;
    const std::uint8_t* data_;
    std::uint64_t dataBytes_;
    std::uint64_t rowOffset_ = 0;
    std::int32_t originX_;
    std::uint32_t colour_;
    std::int32_t alpha_;
    const std::uint8_t* lookup_;
    const TPalette* palette_ = nullptr;
    bool hasPalette_;
    int depth_;
    std::int64_t count_ = 0;
    std::int64_t total_ = 0;
    std::int32_t xStart_ = 0;
    std::int32_t xEnd_ = 0;
    std::int32_t x_ = 0;
    std::int32_t width_;
    std::int32_t stride_;
    std::uint64_t startSkip_ = 0;
    bool skipsZero_;
    RowKind rowKind_ = kRaw;
    RowKind previousRowKind_ = kRaw;
    std::uint32_t runLeft_ = 0;
    std::uint32_t full_ = 0;
    std::uint32_t background_ = 0;
    int runWidth_ = 1;
    TPoint position_;
    std::uint32_t value_ = 0;
    bool subpixel_;
    bool packed_;
    bool repeat_ = false;
    bool backgroundRun_ = false;
    bool rowsRead_ = false;
};

}  // namespace OrvRender
