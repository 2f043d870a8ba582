// The abstract drawing target: drawing state, outlines turned into coverage maps through the
// engine's scan converters, filled rectangles, stroked polylines and decoration lines.
#pragma once

#include <cstdint>

#include "base/sl_path.h"
#include "render/or_color.h"
#include "render/or_intensity_map.h"
#include "render/or_outline.h"
#include "render/or_span.h"

namespace OrvRender {

class CRenderingEngine;
using OrvBase::TRect;

struct TContextState {
    void* target = nullptr;
    TRect clip{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
    std::uint32_t textColor = 0;
    std::uint32_t secondaryColor = 0;
    std::int32_t renderMode = 2;
    std::int32_t combineMode = 0;
    OrvBase::TTransform penTransform;
    std::uint8_t opacity = 255;
    std::uint8_t reverseBias = 0;
};

// A path over a caller's points: one contour holding them all.
class TSimplePath : public OrvBase::Root, public OrvBase::MPath {
public:
    TSimplePath(const TOutlinePoint* points, int count) : points_(points), count_(count) {
        OrvBase::assertCondition(count >= 0 && (count == 0 || points != nullptr));
    }
    int contourCount() const override { return 1; }
    void contour(int, const TOutlinePoint*& first, const TOutlinePoint*& end) const override {
        first = points_;
        end = points_ + count_;
    }

private:
    const TOutlinePoint* points_;
    int count_;
};

// Writes anti-aliased spans straight into an 8-bit (or 4-bit) coverage map, raising pixels.
class TRenderSpanToIntensityMap : public MRenderSpan {
public:
    explicit TRenderSpanToIntensityMap(TIntensityMap& map) : map_(map) {}
    void render(std::int32_t row, std::int32_t count, const TSpan* spans) override;
    std::int32_t width() const override { return map_.width; }
    std::int32_t height() const override { return map_.height; }

private:
    TIntensityMap& map_;
};

class CGraphicsContext : public OrvBase::Root {
public:
    enum : std::uint16_t {
        kChangeTarget = 0x1,
        kChangeTextColor = 0x4,
        kChangeSecondaryColor = 0x8,
        kChangeRenderMode = 0x10,
        kChangeCombineMode = 0x20,
        kChangePen = 0x80,
    };
    enum LineStyle { kSolid = 0, kDashed = 1, kDotted = 2, kWavy = 3 };
    static constexpr int kSmallMapBytes = 256;

    explicit CGraphicsContext(CRenderingEngine& engine);
    virtual ~CGraphicsContext() = default;
    CGraphicsContext(const CGraphicsContext&) = delete;
    CGraphicsContext& operator=(const CGraphicsContext&) = delete;

    virtual std::uint32_t capabilities() = 0;
    virtual TError drawBitmap(TError& result, const TIntensityMap& map, TPoint position) = 0;
    virtual void validate() = 0;
    virtual TError fillOutline(TError& result, const OrvBase::MPath& path, int fractionBits, bool fill, bool stroke,
                               const TPoint* offset);
    virtual TError fillRect(TError& result, const TRect& rect, bool useTextColor);
    virtual const std::uint8_t* coverageTable() { return nullptr; }
    virtual TError extension(TError& result, std::intptr_t) { return result.set(OrvBase::kErrNotSupported), result; }
    virtual TIntensityMap* target() { return nullptr; }
    virtual TError beginDraw(TError& result) { return result.set(0), result; }
    virtual TError endDraw(TError& result) { return result.set(0), result; }
    virtual TError drawLine(TError& result, int style, TPoint from, TPoint to);

    void setTextColor(std::uint32_t c);
    void setSecondaryColor(std::uint32_t c);
    void setRenderMode(std::int32_t mode);
    void setCombineMode(std::int32_t mode);
    void setPenSize(std::int32_t width, std::int32_t height);
    void setPenTransform(const OrvBase::TTransform& m);
    TError strokePolyline(TError& result, const TOutlinePoint* points, int count, int fractionBits);
    TError rasterizeOutline(TError& result, const OrvBase::MPath& outline, const TPoint* offset);
    // Centre-line outlines (or_stroked_outline.cpp). Contour flags, one int32 per contour or
    // none: bit 0 skips the contour, bit 1 also fills it.
    TError drawStrokedOutline(TError& result, const OrvBase::MPath& path, const OrvBase::TArray* contourFlags);
    void strokeBounds(const OrvBase::MPath& path, TRect& box, const TRect* pen) const;
    TError strokeContourWithPixelPen(TError& result, const TOutlinePoint* points, int count, bool is26Dot6);
    // The pixel pen's steps: a stamp position (staircase corners dropped), a stamp merged into the
    // pending rectangle, the pending stamps filled; a line and a curve (1/1024 pixel) walked.
    void addPenPoint(TPoint p);
    void mergePenRect(const TRect& r);
    void flushPen();
    void penLine(TPoint a, TPoint b);
    void penCurve(const TPoint* points, int n);

    CRenderingEngine& engine;
    std::uint16_t changes = 0xFFFF;
    TContextState state;
    TOutlinePoint pendingPixels[2] = {};
    int pendingCount = 0;
    TRect pendingRect{0, 0, 0, 0};
    std::int32_t penWidth = 0x10000;
    std::int32_t penHeight = 0x10000;
    TRect penRect{0, 0, 1, 1};
    std::uint8_t pixelPen = 0;

protected:
    void evaluatePixelPen();
};

}  // namespace OrvRender
