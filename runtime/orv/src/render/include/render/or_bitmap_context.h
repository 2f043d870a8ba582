// The graphics context over an intensity map: blitters chosen by the target's and the source's
// formats, rectangle fills with fast paths, and the state taken from a parent context.
#pragma once

#include <cstdint>

#include "render/or_graphics_context.h"

namespace OrvRender {

class CBitmapGraphicsContext : public CGraphicsContext {
public:
    static constexpr int kColorCacheEntries = 384;

    CBitmapGraphicsContext(CRenderingEngine& engine, TIntensityMap* target, CGraphicsContext* parent = nullptr);
    ~CBitmapGraphicsContext() override = default;

    std::uint32_t capabilities() override { return 0; }
    TError drawBitmap(TError& result, const TIntensityMap& map, TPoint position) override;
    void validate() override;
    TError fillRect(TError& result, const TRect& rect, bool useTextColor) override;
    const std::uint8_t* coverageTable() override { return coverageTable_; }
    TIntensityMap* target() override;
    // A table of memo entries for the RGB565 blits, or none.
    virtual std::uint32_t* colorCache() { return nullptr; }
    // An 8-bit map that receives the drawn coverage, or none.
    virtual TIntensityMap* alphaCompanion() { return nullptr; }
    virtual void areaUpdated(const TRect&) {}

    void setTarget(TIntensityMap* map);
    void setCoverageTable(const std::uint8_t* table) { coverageTable_ = table; }

    TIntensityMap* targetMap = nullptr;
    TRect targetRect{0, 0, 0, 0};
    std::uint8_t fast1Bit = 0;

private:
    void blitRgb565(const TIntensityMap& source, TPoint position, const TRect& r);
    void blitGeneric565(const TIntensityMap& source, TPoint position, const TRect& r);
    void blitCoverage8To32(const TIntensityMap& source, TPoint position, const TRect& r);
    void blitCoverage1To32(const TIntensityMap& source, TPoint position, const TRect& r);
    void blitColumnBytes(const TIntensityMap& source, TPoint position, const TRect& r);
    void blitGenericColor(const TIntensityMap& source, TPoint position, const TRect& r);
    void blitColorToCoverage(const TIntensityMap& source, TPoint position, const TRect& r);
    void blitCoverage(TIntensityMap& target, const TIntensityMap& source, TPoint position, const TRect& r,
                      bool clipped, int mode);
    void companionFromIterator(const TIntensityMap& source, TPoint position, const TRect& r);
    TIntensityMap* companion();

    const std::uint8_t* coverageTable_ = nullptr;
};

}  // namespace OrvRender
