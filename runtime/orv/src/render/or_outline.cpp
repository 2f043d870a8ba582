/*
 * Keeps outlines as one flat point array plus a second array holding the index where each contour
 * after the first begins. Appending contours, whole paths, reserved runs of points or Bézier arcs
 * all extend both arrays together. Each appending call does nothing while the passed TError is
 * already set, so a chain of calls stops at the first failure. Other methods change the points in
 * place: a 16.16 affine transform, a translation, rounding to multiples of 64, or a rescale to 6
 * fraction bits with an offset. Results that overflow 32 bits are clamped.
 */
#include "render/or_outline.h"

#include <cstring>

namespace OrvRender {

using OrvBase::TFixed;

namespace {
// Clamps a 64-bit result to the int32 range instead of letting it wrap.
std::int32_t saturate(std::int64_t v) {
    if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
    if (v < -0x7FFFFFFF - 1) return -0x7FFFFFFF - 1;
    return static_cast<std::int32_t>(v);
}
std::int32_t startAt(const OrvBase::TArray& starts, int i) { return *static_cast<std::int32_t*>(starts.at(i)); }
}  // namespace

// The first contour's start (index 0) is not stored: 10 points with starts {4, 7} give contours
// [0,4), [4,7) and [7,10).
int COutline::contourCount() const { return points_.count() == 0 ? 0 : starts_.count() + 1; }

void COutline::contour(int index, const TOutlinePoint*& first, const TOutlinePoint*& end) const {
    int n = contourCount();
    OrvBase::assertCondition(index >= 0 && index < n);
    int from = index == 0 ? 0 : startAt(starts_, index - 1);
    int to = index == n - 1 ? points_.count() : startAt(starts_, index);
    const auto* base = points_.count() ? static_cast<const TOutlinePoint*>(points_.at(0)) : nullptr;
    first = base + from;
    end = base + to;
}

TError COutline::appendPoint(TError& result, const TOutlinePoint& point) {
    // An error already set makes this and the other appending methods do nothing, so chained calls
    // stop at the first failure.
    if (result) return result;
    if (TError r = points_.append(&point)) result.set(r.code());
    return result;
}

TError COutline::addPoint(TError& result, const TOutlinePoint& point, bool startContour) {
    return startContour ? appendContour(result, &point, 1) : appendPoint(result, point);
}

TError COutline::appendContour(TError& result, const TOutlinePoint* points, int count) {
    if (result) return result;
    bool recorded = false;
    // Only contours after the first record a start index.
    if (points_.count() > 0) {
        std::int32_t start = points_.count();
        if (TError r = starts_.append(&start)) return result.set(r.code());
        recorded = true;
    }
    if (TError r = points_.insert(points, points_.count(), count)) {
        // Removes the start just recorded, so a failed insert leaves both arrays as they were.
        if (recorded) starts_.remove(starts_.count() - 1, 1);
        result.set(r.code());
    }
    return result;
}

// Appends count points as a new contour and returns a pointer to the first; it stays valid only
// until the point array next grows.
TOutlinePoint* COutline::reservePoints(TError& result, int count) {
    if (result) return nullptr;
    bool recorded = false;
    std::int32_t start = points_.count();
    if (start > 0) {
        if (TError r = starts_.append(&start)) {
            result.set(r.code());
            return nullptr;
        }
        recorded = true;
    }
    if (TError r = points_.extend(count)) {
        if (recorded) starts_.remove(starts_.count() - 1, 1);
        result.set(r.code());
        return nullptr;
    }
    return count > 0 ? point(start) : nullptr;
}

TError COutline::appendPath(TError& result, const OrvBase::MPath& path) {
    for (int c = 0, n = path.contourCount(); c < n && !result; ++c) {
        const TOutlinePoint* first;
        const TOutlinePoint* end;
        path.contour(c, first, end);
        appendContour(result, first, static_cast<int>(end - first));
    }
    return result;
}

TError COutline::copyFrom(TError& result, const COutline& other) {
    if (result) return result;
    // Both arrays are replaced wholesale; a failure in the second can leave the new points with
    // the old starts.
    if (TError r = points_.replace(0, points_.count(), other.points_.count() ? other.points_.at(0) : nullptr,
                                   other.points_.count()))
        return result.set(r.code());
    if (TError r = starts_.replace(0, starts_.count(), other.starts_.count() ? other.starts_.at(0) : nullptr,
                                   other.starts_.count()))
        result.set(r.code());
    return result;
}

void COutline::clear() {
    // Destroying and re-creating both arrays empties them with their element sizes.
    points_.~TArray();
    new (&points_) OrvBase::TArray(static_cast<int>(sizeof(TOutlinePoint)));
    starts_.~TArray();
    new (&starts_) OrvBase::TArray(static_cast<int>(sizeof(std::int32_t)));
}

void COutline::transform(const OrvBase::TTransform& t) {
    if (t.isIdentity()) return;
    for (int i = 0, n = points_.count(); i < n; ++i) {
        TOutlinePoint* p = point(i);
        std::int64_t x = p->x, y = p->y;
        // 16.16 fixed point, rounded to nearest: with a = 0x18000 (1.5) and x = 3, the result is
        // (0x48000 + 0x8000) >> 16 = 5.
        p->x = saturate((std::int64_t{t.a.v} * x + std::int64_t{t.c.v} * y + t.tx.v + 0x8000) >> 16);
        p->y = saturate((std::int64_t{t.b.v} * x + std::int64_t{t.d.v} * y + t.ty.v + 0x8000) >> 16);
    }
}

void COutline::translate(TPoint v) {
    if (v.x == 0 && v.y == 0) return;
    for (int i = 0, n = points_.count(); i < n; ++i) {
        TOutlinePoint* p = point(i);
        p->x = saturate(std::int64_t{p->x} + v.x);
        p->y = saturate(std::int64_t{p->y} + v.y);
    }
}

// rangeEnds holds cumulative end indices; each range is snapped on its own, and any points after
// the last end form one final range.
void COutline::snapToPixels(const std::int32_t* rangeEnds, int count) {
    int total = points_.count();
    int from = 0;
    for (int r = 0; from < total; ++r) {
        int to = r < count ? rangeEnds[r] : total;
        if (to > total) to = total;
        OrvBase::assertCondition(to >= from);
        if (to > from) {
            std::int32_t xmin = point(from)->x, xmax = xmin, ymin = point(from)->y, ymax = ymin;
            for (int i = from; i < to; ++i) {
                const TOutlinePoint* p = point(i);
                if (p->x < xmin) xmin = p->x;
                if (p->x > xmax) xmax = p->x;
                if (p->y < ymin) ymin = p->y;
                if (p->y > ymax) ymax = p->y;
            }
            std::int64_t midX = (std::int64_t{xmin} + xmax) / 2, midY = (std::int64_t{ymin} + ymax) / 2;
            for (int i = from; i < to; ++i) {
                TOutlinePoint* p = point(i);
                std::int64_t x = p->x, y = p->y;
                // Coordinates at or below the range's midpoint are lowered by 1 before rounding to
                // a multiple of 64, so half-way values round away from the middle: 32 below the
                // midpoint becomes 0, and 160 above it becomes 192.
                if (x <= midX) x -= 1;
                if (y <= midY) y -= 1;
                p->x = saturate((x + 32) & ~std::int64_t{63});
                p->y = saturate((y + 32) & ~std::int64_t{63});
            }
        }
        from = to;
    }
}

// Copies source contour by contour into a new outline, converting each coordinate to 6 fraction
// bits after adding dx or dy in source units; on failure the outline is deleted and null is
// returned.
COutline* COutline::createConverted(TError& result, const OrvBase::MPath& source, int fractionBits, std::int32_t dx,
                                    std::int32_t dy) {
    result.set(0);
    auto* outline = new COutline;
    if (!outline) {
        result.set(OrvBase::kErrNoMemory);
        return nullptr;
    }
    auto convert = [fractionBits](std::int32_t v, std::int32_t d) {
        std::int64_t s = std::int64_t{v} + d;
        // fractionBits 0 multiplies by 64 (3 becomes 192); fractionBits 16 shifts right by 10
        // (65536 becomes 64).
        if (fractionBits < 6) return saturate(s * (std::int64_t{1} << (6 - fractionBits)));
        if (fractionBits > 6) return saturate(s >> (fractionBits - 6));
        return saturate(s);
    };
    for (int c = 0, n = source.contourCount(); c < n; ++c) {
        const TOutlinePoint* first;
        const TOutlinePoint* end;
        source.contour(c, first, end);
        int count = static_cast<int>(end - first);
        TOutlinePoint* out = outline->reservePoints(result, count);
        if (result) {
            delete outline;
            return nullptr;
        }
        for (int i = 0; i < count; ++i) out[i] = {convert(first[i].x, dx), convert(first[i].y, dy), first[i].tag};
    }
    return outline;
}

TError COutline::appendArc(TError& result, TPoint centre, TPoint start, TPoint end, bool addStart, bool newContour) {
    if (result) return result;
    // A zero-length arc or a start or end on the centre gives no curve, only the optional start
    // point.
    if (start == end || start == centre || end == centre) {
        if (addStart) addPoint(result, {start.x, start.y, 0}, newContour);
        return result;
    }
    auto fixed16 = [](std::int32_t v, std::int32_t c) {
        // Offsets from the centre are shifted left 10 bits, raising them by 10 fraction bits to
        // suit the TFixed arithmetic (16 fraction bits) used below.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v - c) << 10);
    };
    TPoint a{fixed16(start.x, centre.x), fixed16(start.y, centre.y)};
    TPoint b{fixed16(end.x, centre.x), fixed16(end.y, centre.y)};
    int segments = 1;
    TFixed k;
    TFixed sigma;
    if (b.x == -a.y && b.y == a.x) {
        // An exact quarter turn uses a single cubic with k = 36195/65536, about 0.5523, the usual
        // constant for a cubic quarter circle; the sign gives the turn's direction.
        k = TFixed::fromRaw(36195);
    } else if (b.x == a.y && b.y == -a.x) {
        k = TFixed::fromRaw(-36195);
    } else {
        TFixed delta = OrvBase::AngleDelta(OrvBase::Atan2(a), OrvBase::Atan2(b));
        std::int32_t magnitude = delta.v < 0 ? -delta.v : delta.v;
        // One segment per started quarter turn: a delta of exactly kPiOver2 gives 1, anything
        // slightly larger gives 2.
        segments = (magnitude - 2) / OrvBase::kPiOver2 + 1;
        sigma = delta / segments;
        TFixed s, c;
        OrvBase::SinCos(sigma / 2, s, c);
        // k = 4(1 - cos(sigma/2)) / (3 sin(sigma/2)) is the control-arm length, relative to the
        // radius, for a cubic spanning the angle sigma.
        k = (TFixed::fromInt(4) * (OrvBase::kFixedOne - c)) / (TFixed::fromInt(3) * s);
    }
    int before = points_.count();
    auto add = [&](TPoint p, std::int32_t tag, bool contourStart) {
        // Back to the outline's units, rounding to nearest; tag 0 marks the end points and tag 2
        // the control points.
        TOutlinePoint q{static_cast<std::int32_t>((std::int64_t{p.x} + 512) >> 10),
                        static_cast<std::int32_t>((std::int64_t{p.y} + 512) >> 10), tag};
        addPoint(result, q, contourStart);
    };
    auto times = [](TFixed f, std::int32_t v) { return (f * TFixed::fromRaw(v)).v; };
    if (addStart) add(a, 0, newContour);
    // The first control point lies along the tangent at a, k times the radius away.
    TPoint c1{a.x - times(k, a.y), a.y + times(k, a.x)};
    add(c1, 2, false);
    if (segments == 1) {
        // The single-segment case ends exactly at b, its control point mirrored along b's tangent.
        add({b.x + times(k, b.y), b.y - times(k, b.x)}, 2, false);
        add(b, 0, false);
    } else {
        TFixed sine, cosine;
        OrvBase::SinCos(sigma, sine, cosine);
        OrvBase::TTransform rotation(cosine, sine, -sine, cosine, TFixed(), TFixed());
        // q mirrors c1 through a and then rotates by sigma, becoming the incoming control point of
        // the segment ending at e, which is a rotated by sigma.
        TPoint q{2 * a.x - c1.x, 2 * a.y - c1.y};
        rotation.apply(q);
        TPoint e = a;
        rotation.apply(e);
        add(q, 2, false);
        add(e, 0, false);
        // Each further segment rotates all three points by sigma again, so the arc ends at a
        // rotated by delta, on the start's radius.
        for (int i = 1; i < segments && !result; ++i) {
            rotation.apply(c1);
            rotation.apply(q);
            rotation.apply(e);
            add(c1, 2, false);
            add(q, 2, false);
            add(e, 0, false);
        }
    }
    // Points were built relative to the centre; only those added by this call are shifted back,
    // with clamping.
    for (int i = before, n = points_.count(); i < n; ++i) {
        TOutlinePoint* p = point(i);
        p->x = saturate(std::int64_t{p->x} + centre.x);
        p->y = saturate(std::int64_t{p->y} + centre.y);
    }
    return result;
}

}  // namespace OrvRender
