// Intensity maps: the engine's one raster type (coverage, colour, palette, subpixel and packed
// maps), the bitmap filters that embolden 1-bit maps, and the palette registry that a map's
// 32-bit trailer refers to.
#pragma once

#include <cstdint>

#include "base/sl_base.h"
#include "base/sl_error.h"
#include "base/sl_fixed.h"

namespace OrvRender {

using OrvBase::TError;
using OrvBase::TPoint;
using OrvBase::TRect;

// Format word bits.
enum : std::uint32_t {
    kMapDepthMask = 0x1F,
    kMapColour = 0x20,
    kMapSubpixel = 0x40,
    kMapPacked = 0x80,
    kMapTrailer = 0x100,
    kMapColumnBytes = 0x200,
};

class MBitmapFilter {
public:
    virtual TRect bounds(std::int32_t width, std::int32_t height) const = 0;
    virtual bool test(std::uint32_t key) const = 0;

protected:
    ~MBitmapFilter() = default;
};

class TVerticalOverstrikeFilter : public MBitmapFilter {
public:
    TRect bounds(std::int32_t width, std::int32_t height) const override { return {0, 0, width, height + 1}; }
    bool test(std::uint32_t key) const override;
};

class THorizontalOverstrikeFilter : public MBitmapFilter {
public:
    TRect bounds(std::int32_t width, std::int32_t height) const override { return {0, 0, width + 1, height}; }
    bool test(std::uint32_t key) const override;
};

struct TIntensityMap : public OrvBase::Root {
    std::uint32_t format = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
    std::uint8_t* data = nullptr;

    ~TIntensityMap() { OrvBase::Free(data); }

    static TIntensityMap* create(TError& result, std::uint32_t format, std::int32_t width, std::int32_t height,
                                 std::int32_t stride, const std::uint8_t* source);

    int bitsPerPixel() const { return static_cast<int>(format & kMapDepthMask) + 1; }
    bool isPacked() const { return (format & kMapPacked) != 0; }
    std::int64_t dataLength() const {
        return isPacked() ? std::int64_t{stride} : std::int64_t{stride} * std::int64_t{height};
    }

    std::uint32_t pixel(TPoint point) const;
    void setPixel(TPoint point, std::uint32_t value, int mode);
    TError fill(TError& result, std::uint32_t value);
    TError pack(TError& result);
    TError embolden(TError& result, int horizontalSteps, int verticalSteps);
    TIntensityMap* applyFilter(TError& result, const MBitmapFilter& filter) const;
    TError overstrikeVertically(TError& result);
    TError overstrikeHorizontally(TError& result);
    TError toSubpixel(TError& result);
    TError fromSubpixel(TError& result);

    bool hasTrailer() const { return (format & kMapTrailer) != 0; }
    std::uint32_t trailer() const;
    TError setTrailer(TError& result, std::uint32_t value);

    // Background value of the packed form: the full value for colour maps without a trailer.
    std::uint32_t backgroundValue() const;

private:
    TError overstrike(TError& result, const MBitmapFilter& filter);
    void cleanUpSlits();
};

// A palette: engine colours that the pixels of a palette map (format 0x127) index.
struct TPalette {
    std::int32_t count = 0;
    const std::uint32_t* entries = nullptr;
};

// Palette registry (main thread only). Handles are never 0; the palette record stays the
// caller's and must outlive its registration. An unknown handle finds nothing.
std::uint32_t RegisterPalette(TError& result, const TPalette* palette);
void UnregisterPalette(std::uint32_t handle);
const TPalette* FindPalette(std::uint32_t handle);

}  // namespace OrvRender
