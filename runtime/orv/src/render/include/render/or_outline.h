// Outlines: contours of on-curve and control points, in 26.6 unless a producer says otherwise.
#pragma once

#include <cstdint>

#include "base/sl_base.h"
#include "base/sl_cache.h"
#include "base/sl_fixed.h"
#include "base/sl_path.h"

namespace OrvRender {

class CRenderingEngine;
struct THintMetrics;
struct THintRequest;

using OrvBase::TError;
using OrvBase::TOutlinePoint;
using OrvBase::TPoint;
using OrvBase::splitConic;
using OrvBase::splitCubic;

class COutline : public OrvBase::Root, public OrvBase::MPath {
public:
    COutline() = default;
    virtual ~COutline() = default;
    COutline(const COutline&) = delete;
    COutline& operator=(const COutline&) = delete;

    int contourCount() const override;
    void contour(int index, const TOutlinePoint*& first, const TOutlinePoint*& end) const override;
    void contourRange(int index, const TOutlinePoint*& first, const TOutlinePoint*& end) const {
        contour(index, first, end);
    }
    int pointCount() const { return points_.count(); }
    TOutlinePoint* point(int index) const { return static_cast<TOutlinePoint*>(points_.at(index)); }

    TError appendPoint(TError& result, const TOutlinePoint& point);
    TError addPoint(TError& result, const TOutlinePoint& point, bool startContour);
    TError appendContour(TError& result, const TOutlinePoint* points, int count);
    TOutlinePoint* reservePoints(TError& result, int count);
    TError appendPath(TError& result, const OrvBase::MPath& path);
    TError copyFrom(TError& result, const COutline& other);
    void clear();

    // 16.16 coefficients over integer coordinates with 64-bit intermediates; results saturate.
    void transform(const OrvBase::TTransform& transform);
    void translate(TPoint vector);
    void snapToPixels(const std::int32_t* rangeEnds, int count);
    // A new 26.6 outline from a path with `fractionBits` fraction bits, moved by (dx, dy).
    static COutline* createConverted(TError& result, const OrvBase::MPath& source, int fractionBits, std::int32_t dx,
                                     std::int32_t dy);
    // Strokes a polyline (whole pixels, or 26.6 when in26Dot6) with the engine's pen and
    // appends the stroke contours.
    TError addStroke(TError& result, CRenderingEngine& engine, const TOutlinePoint* points, int count,
                     bool in26Dot6);
    // The circular arc around `centre` from `start` to `end` as cubic segments (26.6).
    TError appendArc(TError& result, TPoint centre, TPoint start, TPoint end, bool addStart, bool newContour);

    // Grid fitting (or_hint.cpp): moves the points so that the glyph's edges fall on whole
    // pixels as the request's flags ask; writes the fitted box (26.6) when one is given.
    void gridFit(const THintMetrics& metrics, const THintRequest& request, OrvBase::TRect* fitted);
    // Bounds of the contours that the flags leave in; the inner bounds (when asked for) take
    // each axis only from points inside the inner box on that axis.
    void hintBounds(OrvBase::TRect& bounds, bool trimEnds, const OrvBase::TArray* contourFlags,
                    const OrvBase::TRect& innerBox, OrvBase::TRect* innerBounds) const;
    // A new outline holding the stroke of every contour with the engine's pen under `transform`.
    COutline* createStroked(TError& result, CRenderingEngine& engine, const OrvBase::TTransform& transform,
                            bool in26Dot6) const;

private:
    OrvBase::TArray points_{static_cast<int>(sizeof(TOutlinePoint))};
    OrvBase::TArray starts_{static_cast<int>(sizeof(std::int32_t))};
};

}  // namespace OrvRender
