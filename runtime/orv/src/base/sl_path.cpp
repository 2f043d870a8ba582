/*
 * Walks tagged outline points contour by contour, where tag 0 marks on-curve points, tag 1 conic
 * controls and tag 2 cubic controls, and emits moveTo, lineTo, conicTo and cubicTo calls to an
 * MDecompose sink, optionally shifted by an offset. Coordinates carry six fraction bits, 64 to a
 * pixel, and the box functions round outward to whole pixels. boundingBox starts from the points
 * themselves and runs decompose into a TBBoxDecompose only when control points reach past the
 * on-curve extremes; that sink widens the extremes per curve, by formula or by subdivision.
 */
#include "base/sl_path.h"

#include <initializer_list>

namespace OrvBase {

namespace {

std::int32_t saturate(std::int64_t v) {
    if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
    if (v < -0x7FFFFFFF - 1) return -0x7FFFFFFF - 1;
    return static_cast<std::int32_t>(v);
}

std::int32_t half(std::int64_t a, std::int64_t b) { return static_cast<std::int32_t>((a + b) / 2); }

TPoint midpoint(TPoint a, TPoint b) { return {half(a.x, b.x), half(a.y, b.y)}; }

struct Offset {
    std::int32_t x = 0, y = 0;
    // Adds in unsigned arithmetic so an overflowing sum wraps instead of being undefined.
    TPoint operator()(const TOutlinePoint& p) const {
        return {static_cast<std::int32_t>(static_cast<std::uint32_t>(p.x) + static_cast<std::uint32_t>(x)),
                static_cast<std::int32_t>(static_cast<std::uint32_t>(p.y) + static_cast<std::uint32_t>(y))};
    }
};

Offset offsetOf(const TPoint* offset) { return offset ? Offset{offset->x, offset->y} : Offset{}; }

// Rounds down to a multiple of 64, negatives included: -1 becomes -64.
std::int32_t floor64(std::int32_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) & ~63u); }
// Rounds up to a multiple of 64, so 65 becomes 128; pixelsDown and pixelsUp turn 65 into 1 and 2.
std::int32_t ceil64(std::int32_t v) { return saturate((std::int64_t{v} + 63) & ~std::int64_t{63}); }
std::int32_t pixelsDown(std::int32_t v) { return v >> 6; }
std::int32_t pixelsUp(std::int32_t v) { return static_cast<std::int32_t>((std::int64_t{v} + 63) >> 6); }

}  // namespace

// Computes a * b / c in 64 bits, rounding to nearest by adding half of |c|, with the sign set by
// how many operands are negative; c = 0 saturates. Example: MulDiv(10, 3, 4) = (30 + 2) / 4 = 8
// and MulDiv(-10, 3, 4) = -8.
std::int32_t MulDiv(std::int32_t a, std::int32_t b, std::int32_t c) {
    if (a == 0 || b == c) return a;
    std::int64_t A = a < 0 ? -std::int64_t{a} : a, B = b < 0 ? -std::int64_t{b} : b, C = c < 0 ? -std::int64_t{c} : c;
    std::int64_t r;
    if (c == 0) r = 0x7FFFFFFF;
    else r = (A * B + C / 2) / C;
    int negatives = (a < 0) + (b < 0) + (c < 0);
    return saturate(negatives & 1 ? -r : r);
}

// Each non-empty contour gets one moveTo and then one segment per run of points; the first nonzero
// value a sink returns stops the walk and becomes the result.
TError MPath::decompose(TError& result, MDecompose& sink, bool closeContours, const TPoint* offset) const {
    result.set(0);
    Offset at = offsetOf(offset);
    int contours = contourCount();
    for (int c = 0; c < contours; ++c) {
        const TOutlinePoint* first;
        const TOutlinePoint* end;
        contour(c, first, end);
        if (first == end) continue;
        std::int64_t last = end - first - 1, limit = last, i = 0;
        TPoint start = at(first[0]);
        if (first[0].tag != 0 && first[0].tag != 1) return result.set(kErrBadPath);
        // A contour starting on a conic control starts at its last point when that is on-curve,
        // which is then left out of the loop, or else at the midpoint of the first and last
        // controls.
        if (first[0].tag == 1) {
            if (first[last].tag == 0) {
                start = at(first[last]);
                limit = last - 1;
            } else {
                start = midpoint(at(first[0]), at(first[last]));
            }
            i = -1;  // reading begins at the first point itself
        }
        if (std::int32_t r = sink.moveTo(&start)) return result.set(r);
        bool closedByCurve = false;
        while (i < limit && !closedByCurve) {
            ++i;
            TPoint point = at(first[i]);
            if (first[i].tag == 0) {
                if (std::int32_t r = sink.lineTo(&point)) return result.set(r);
            } else if (first[i].tag == 1) {
                TPoint control = point;
                // Consecutive conic controls imply an on-curve point halfway between them, so
                // controls (0,0) and (64,64) yield a conic ending at (32,32).
                for (;;) {
                    // Running out of points while holding a control closes the contour with a
                    // conic back to start, so no closing line follows.
                    if (i >= limit) {
                        if (std::int32_t r = sink.conicTo(&control, &start)) return result.set(r);
                        closedByCurve = true;
                        break;
                    }
                    ++i;
                    TPoint p = at(first[i]);
                    if (first[i].tag == 0) {
                        if (std::int32_t r = sink.conicTo(&control, &p)) return result.set(r);
                        break;
                    }
                    if (first[i].tag != 1) return result.set(kErrBadPath);
                    TPoint middle = midpoint(control, p);
                    if (std::int32_t r = sink.conicTo(&control, &middle)) return result.set(r);
                    control = p;
                }
            } else {
                // Tag 2 points must come in pairs; the cubic ends at the next point whatever its
                // tag, or at start when none remains.
                if (i + 1 > limit || first[i + 1].tag != 2) return result.set(kErrBadPath);
                TPoint control2 = at(first[i + 1]);
                ++i;
                if (i + 1 <= limit) {
                    ++i;
                    TPoint to = at(first[i]);
                    if (std::int32_t r = sink.cubicTo(&point, &control2, &to)) return result.set(r);
                } else {
                    if (std::int32_t r = sink.cubicTo(&point, &control2, &start)) return result.set(r);
                    closedByCurve = true;
                }
            }
        }
        if (!closedByCurve && closeContours)
            if (std::int32_t r = sink.lineTo(&start)) return result.set(r);
    }
    return result;
}

// Takes the min and max over every point, controls included; an outline with no points gives a
// default TRect.
TRect MPath::controlBox(const TPoint* offset) const {
    Offset at = offsetOf(offset);
    bool any = false;
    std::int32_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    for (int c = 0, n = contourCount(); c < n; ++c) {
        const TOutlinePoint* p;
        const TOutlinePoint* end;
        contour(c, p, end);
        for (; p < end; ++p) {
            TPoint q = at(*p);
            if (!any) {
                minX = maxX = q.x;
                minY = maxY = q.y;
                any = true;
                continue;
            }
            if (q.x < minX) minX = q.x;
            if (q.x > maxX) maxX = q.x;
            if (q.y < minY) minY = q.y;
            if (q.y > maxY) maxY = q.y;
        }
    }
    if (!any) return {};
    return {pixelsDown(minX), pixelsDown(minY), pixelsUp(maxX), pixelsUp(maxY)};
}

TRect MPath::boundingBox(const TPoint* offset, TExtremePoints* extremesOut) const {
    Offset at = offsetOf(offset);
    bool any = false;
    TRect box;  // control box in 26.6
    // e.point[0] and [2] track the least and greatest x, [1] and [3] the least and greatest y,
    // among on-curve points only, while box covers every point.
    TExtremePoints e;
    for (int c = 0, n = contourCount(); c < n; ++c) {
        const TOutlinePoint* p;
        const TOutlinePoint* end;
        contour(c, p, end);
        for (; p < end; ++p) {
            TPoint q = at(*p);
            if (!any) {
                box = {q.x, q.y, q.x, q.y};
                for (auto& point : e.point) point = q;
                any = true;
                continue;
            }
            if (q.x < box.left) box.left = q.x;
            if (q.x > box.right) box.right = q.x;
            if (q.y < box.top) box.top = q.y;
            if (q.y > box.bottom) box.bottom = q.y;
            if (p->tag != 0) continue;
            if (q.x < e.point[0].x) e.point[0] = q;
            else if (q.x > e.point[2].x) e.point[2] = q;
            if (q.y < e.point[1].y) e.point[1] = q;
            else if (q.y > e.point[3].y) e.point[3] = q;
        }
    }
    if (!any) {
        if (extremesOut) *extremesOut = TExtremePoints{};
        return {};
    }
    // Without requested extremes they are rounded outward to the pixel grid, so controls sticking
    // out only within that pixel skip decomposition, and conics use the rounded estimate instead
    // of subdivision.
    if (!extremesOut) {
        e.point[0].x = floor64(e.point[0].x);
        e.point[1].y = floor64(e.point[1].y);
        e.point[2].x = ceil64(e.point[2].x);
        e.point[3].y = ceil64(e.point[3].y);
    }
    // Curves stay within their control points, so only a control point beyond the on-curve
    // extremes can enlarge the box; decomposition errors are ignored.
    if (box.left < e.point[0].x || box.top < e.point[1].y || box.right > e.point[2].x || box.bottom > e.point[3].y) {
        TBBoxDecompose sink(e, extremesOut != nullptr);
        TError ignored;
        decompose(ignored, sink, true, offset);
        box = {e.point[0].x, e.point[1].y, e.point[2].x, e.point[3].y};
    }
    if (extremesOut) *extremesOut = e;
    return {pixelsDown(box.left), pixelsDown(box.top), pixelsUp(box.right), pixelsUp(box.bottom)};
}

// Straight segments reach their extremes at their ends, which are already among the points, so
// moveTo and lineTo only move current_.
std::int32_t TBBoxDecompose::moveTo(const TPoint* to) {
    current_ = *to;
    return 0;
}

std::int32_t TBBoxDecompose::lineTo(const TPoint* to) {
    current_ = *to;
    return 0;
}

std::int32_t TBBoxDecompose::conicTo(const TPoint* control, const TPoint* to) {
    if (exact_) {
        TPoint arc[3] = {current_, *control, *to};
        searchExtremes(arc, 3);
        current_ = *to;
        return 0;
    }
    // widen leaves the range alone when the control already lies in it, uses the endpoints when
    // the coordinate is monotonic, and otherwise takes the extremum y1 - (y2 - y1)^2 / (y1 - 2*y2
    // + y3). Example: 0, 64, 0 gives 0 - MulDiv(64, 64, -128) = 32, then widened outward to 64.
    auto widen = [](std::int32_t y1, std::int32_t y2, std::int32_t y3, std::int32_t& least, std::int32_t& greatest) {
        if (y2 >= least && y2 <= greatest) return;
        std::int32_t lo, hi;
        if (y1 <= y3 && y2 == y1) {
            lo = y1;
            hi = y3;
        } else if (y1 < y3 && y1 <= y2 && y2 <= y3) {
            lo = y1;
            hi = y3;
        } else if (y3 <= y2 && y2 <= y1) {
            lo = y3;
            hi = y1;
        } else {
            std::int64_t d = std::int64_t{y2} - y1;
            std::int32_t dd = saturate(d);
            lo = hi = saturate(y1 - std::int64_t{MulDiv(dd, dd, saturate(std::int64_t{y1} - 2 * std::int64_t{y2} + y3))});
        }
        if (lo < least) least = floor64(lo);
        if (hi > greatest) greatest = ceil64(hi);
    };
    widen(current_.x, control->x, to->x, extremes_->point[0].x, extremes_->point[2].x);
    widen(current_.y, control->y, to->y, extremes_->point[1].y, extremes_->point[3].y);
    current_ = *to;
    return 0;
}

std::int32_t TBBoxDecompose::cubicTo(const TPoint* control1, const TPoint* control2, const TPoint* to) {
    TPoint arc[4] = {current_, *control1, *control2, *to};
    searchExtremes(arc, 4);
    current_ = *to;
    return 0;
}

// Returns at once when every interior control point lies inside the extremes. Otherwise keeps arcs
// on a stack: a piece whose control polygon never moves against its end-to-end direction on either
// axis, nor at all along an axis whose ends match, contributes only its endpoints and is popped;
// any other piece is split in place and its halves examined in turn.
void TBBoxDecompose::searchExtremes(const TPoint* source, int n) {
    TPoint* e = extremes_->point;
    bool outside = false;
    for (int i = 1; i < n - 1; ++i) {
        const TPoint& p = source[i];
        if (p.x < e[0].x || p.x > e[2].x || p.y < e[1].y || p.y > e[3].y) outside = true;
    }
    if (!outside) return;
    constexpr int kStack = 97;
    TPoint stack[kStack];
    for (int i = 0; i < n; ++i) stack[i] = source[i];
    int top = 0;
    auto sign = [](std::int32_t a, std::int32_t b) { return a < b ? 1 : a > b ? -1 : 0; };
    for (;;) {
        TPoint* arc = stack + top;
        int sx = sign(arc[0].x, arc[n - 1].x), sy = sign(arc[0].y, arc[n - 1].y);
        bool monotonic = true;
        for (int i = 1; i < n && monotonic; ++i) {
            int dx = sign(arc[i - 1].x, arc[i].x), dy = sign(arc[i - 1].y, arc[i].y);
            if ((sx == 0 ? dx != 0 : dx == -sx) || (sy == 0 ? dy != 0 : dy == -sy)) monotonic = false;
        }
        if (monotonic) {
            for (const TPoint& p : {arc[0], arc[n - 1]}) {
                if (p.x < e[0].x) e[0] = p;
                else if (p.x > e[2].x) e[2] = p;
                if (p.y < e[1].y) e[1] = p;
                else if (p.y > e[3].y) e[3] = p;
            }
            if (top == 0) return;
            top -= n - 1;
            continue;
        }
        // A split needs 2n - 1 points from top, which this checks against the stack size.
        assertCondition(top + 2 * n - 1 <= kStack);
        if (n == 3) splitConic(arc);
        else splitCubic(arc);
        top += n - 1;
    }
}

}  // namespace OrvBase
