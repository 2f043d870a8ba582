// Paths read contour by contour: the outline point record, the path and sink interfaces, the
// decomposition into moveTo/lineTo/conicTo/cubicTo calls, the control and bounding boxes, the
// curve-halving routines and the rounded multiply-divide.
#pragma once

#include <cstdint>

#include "base/sl_error.h"
#include "base/sl_fixed.h"

namespace OrvBase {

// Tag: 0 on the curve, 1 quadratic (conic) control point, 2 cubic control point.
struct TOutlinePoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t tag = 0;
    bool operator==(const TOutlinePoint&) const = default;
};

class MDecompose {
public:
    virtual std::int32_t moveTo(const TPoint* to) = 0;
    virtual std::int32_t lineTo(const TPoint* to) = 0;
    virtual std::int32_t conicTo(const TPoint* control, const TPoint* to) = 0;
    virtual std::int32_t cubicTo(const TPoint* control1, const TPoint* control2, const TPoint* to) = 0;

protected:
    ~MDecompose() = default;
};

// Least x, least y, greatest x, greatest y: each the point where that extreme lies.
struct TExtremePoints {
    TPoint point[4];
};

class MPath {
public:
    virtual int contourCount() const = 0;
    virtual void contour(int index, const TOutlinePoint*& first, const TOutlinePoint*& end) const = 0;

    TError decompose(TError& result, MDecompose& sink, bool closeContours, const TPoint* offset) const;
    TRect controlBox(const TPoint* offset) const;
    TRect boundingBox(const TPoint* offset, TExtremePoints* extremes) const;

protected:
    ~MPath() = default;
};

// Widens extreme points by the curves of a decomposed path.
class TBBoxDecompose : public MDecompose {
public:
    TBBoxDecompose(TExtremePoints& extremes, bool exactPoints) : extremes_(&extremes), exact_(exactPoints) {}
    std::int32_t moveTo(const TPoint* to) override;
    std::int32_t lineTo(const TPoint* to) override;
    std::int32_t conicTo(const TPoint* control, const TPoint* to) override;
    std::int32_t cubicTo(const TPoint* control1, const TPoint* control2, const TPoint* to) override;

private:
    void searchExtremes(const TPoint* arc, int n);
    TExtremePoints* extremes_;
    TPoint current_;
    bool exact_;
};

// a x b / c rounded to nearest with a 64-bit intermediate; saturates to the 32-bit range.
std::int32_t MulDiv(std::int32_t a, std::int32_t b, std::int32_t c);

// Curve halving in place: three points become five, four become seven. arc[0..n-1] is then the
// half that keeps arc[0], arc[n-1..2n-2] the half that keeps the old arc[n-1]. Inline: both scan
// converters halve curves in their innermost loops.
namespace path_detail {
inline std::int32_t shiftHalf(std::int64_t a, std::int64_t b) { return static_cast<std::int32_t>((a + b) >> 1); }
inline void splitConicAxis(std::int32_t& p1, std::int32_t& p2, std::int32_t& p3, std::int32_t& p4, std::int64_t a0) {
    const std::int64_t a1 = p1, a2 = p2;
    p4 = static_cast<std::int32_t>(a2);
    p3 = static_cast<std::int32_t>((a2 + a1) / 2);
    p1 = static_cast<std::int32_t>((a0 + a1) / 2);
    p2 = shiftHalf(p3, p1);
}
inline void splitCubicAxis(std::int32_t a0, std::int32_t& p1, std::int32_t& p2, std::int32_t& p3, std::int32_t& p4,
                           std::int32_t& p5, std::int32_t& p6) {
    const std::int32_t a = p3, b = p2, c = p1;
    p6 = a;
    p1 = shiftHalf(c, a0);
    p5 = shiftHalf(b, a);
    const std::int32_t mid = shiftHalf(c, b);
    p2 = shiftHalf(p1, mid);
    p4 = shiftHalf(p5, mid);
    p3 = shiftHalf(p2, p4);
}
}  // namespace path_detail

inline void splitConic(TPoint* arc) {
    path_detail::splitConicAxis(arc[1].x, arc[2].x, arc[3].x, arc[4].x, arc[0].x);
    path_detail::splitConicAxis(arc[1].y, arc[2].y, arc[3].y, arc[4].y, arc[0].y);
}
inline void splitCubic(TPoint* arc) {
    path_detail::splitCubicAxis(arc[0].x, arc[1].x, arc[2].x, arc[3].x, arc[4].x, arc[5].x, arc[6].x);
    path_detail::splitCubicAxis(arc[0].y, arc[1].y, arc[2].y, arc[3].y, arc[4].y, arc[5].y, arc[6].y);
}

}  // namespace OrvBase
