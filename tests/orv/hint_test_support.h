// Hand-built outlines for the grid-fit and Hangul hinter tests.
#pragma once

#include <vector>

#include "render/or_outline.h"

namespace ztest {

// Appends a rectangle as one contour of four on-curve points (26.6).
inline void AddRect(OrvRender::COutline& o, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1) {
    OrvBase::TOutlinePoint pts[] = {{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}};
    OrvBase::TError r;
    o.appendContour(r, pts, 4);
}

inline std::vector<OrvBase::TOutlinePoint> OutlinePoints(const OrvRender::COutline& o) {
    std::vector<OrvBase::TOutlinePoint> v;
    for (int i = 0; i < o.pointCount(); ++i) v.push_back(*o.point(i));
    return v;
}

}  // namespace ztest
