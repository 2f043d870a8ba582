// The engine's pen: the dot template under the pen transform, the round-pen and segment
// strokers, polyline stroking, and the choice of scan converter.
#include <cstring>

#include "render/or_engine.h"

namespace OrvRender {

namespace {

using OrvBase::TPoint;

// A 26.6 point under a transform's 16.16 coefficients (no translation), rounded, saturating.
TPoint Map(const TTransform& t, TPoint p) {
    // Identity returns the point untouched. Otherwise each coordinate is the 16.16 dot product
    // plus 0x8000, shifted down, which rounds to nearest. For example, a = 0x18000 (1.5) applied
    // to x = 64 gives 96.
    if (t.isIdentity()) return p;
    return {Saturate((std::int64_t{t.a.v} * p.x + std::int64_t{t.c.v} * p.y + 0x8000) >> 16),
            Saturate((std::int64_t{t.b.v} * p.x + std::int64_t{t.d.v} * p.y + 0x8000) >> 16)};
}

// Sums and differences are formed in 64 bits and then saturated, so offsetting a point near the
// 32-bit limit clamps instead of wrapping.
TPoint Add(TPoint a, TPoint b) { return {Saturate(std::int64_t{a.x} + b.x), Saturate(std::int64_t{a.y} + b.y)}; }
TPoint Sub(TPoint a, TPoint b) { return {Saturate(std::int64_t{a.x} - b.x), Saturate(std::int64_t{a.y} - b.y)}; }

// Integer input is scaled to 26.6 by 64, so 3 becomes 192, with saturation; 26.6 input passes
// through unchanged.
TPoint Input(const TOutlinePoint& p, bool in26Dot6) {
    if (in26Dot6) return {p.x, p.y};
    return {Saturate(std::int64_t{p.x} * 64), Saturate(std::int64_t{p.y} * 64)};
}

TOutlinePoint At(TPoint p, std::int32_t tag) { return {p.x, p.y, tag}; }
TPoint Pt(const TOutlinePoint& p) { return {p.x, p.y}; }

// The rotation of the x axis onto d, or identity when d points along +x.
TTransform RotationOnto(std::int32_t dx, std::int32_t dy) {
    TTransform r;
    // Only a vector with dx >= 1 and dy == 0 keeps the identity. Every other vector goes to
    // rotate, the zero vector included.
    if (dx < 1 || dy != 0) r.rotate(dx, dy);
    return r;
}

// A one-pixel square (64 units in 26.6) around the origin, walked from the top: tag-0 points on
// the axes and tag-1 points at the corners. It is symmetric about the origin, so negating a pen
// point gives the opposite side.
constexpr TOutlinePoint kDotTemplate[8] = {{0, -32, 0}, {32, -32, 1}, {32, 0, 0},  {32, 32, 1},
                                           {0, 32, 0},  {-32, 32, 1}, {-32, 0, 0}, {-32, -32, 1}};

// The joined point of two edges, or the second edge's start when they are parallel.
TOutlinePoint Join(const TOutlinePoint& a0, const TOutlinePoint& a1, const TOutlinePoint& b0, const TOutlinePoint& b1,
                   std::int32_t tag) {
    TError r;
    TPoint out;
    OrvBase::IntersectLines(r, Pt(a0), Pt(a1), Pt(b0), Pt(b1), out);
    // Any nonzero error from IntersectLines, parallel or not, falls back to b0, so a join always
    // yields a point.
    if (r.code() == OrvBase::kErrParallel || r.code()) return At(Pt(b0), tag);
    return At(out, tag);
}

}  // namespace

void CRenderingEngine::setTransform(const TTransform& penTransform) {
    // Nothing is done without a template or when the transform is unchanged, so dotWidth and
    // dotHeight keep their values.
    if (!dotTemplate || penTransform.equals(deviceTransform)) return;
    // The template is reloaded before transforming, so each transform applies to the plain square
    // rather than compounding on the previous one.
    for (int i = 0; i < 8 && i < dotTemplate->pointCount(); ++i) *dotTemplate->point(i) = kDotTemplate[i];
    deviceTransform = penTransform;
    dotTemplate->transform(penTransform);
    OrvBase::TExtremePoints extremes;
    dotTemplate->boundingBox(nullptr, &extremes);
    // Width is extreme point 2's x minus point 0's x, and height is point 3's y minus point 1's y.
    // Under identity both are 32 - (-32) = 64.
    dotWidth = Saturate(std::int64_t{extremes.point[2].x} - extremes.point[0].x);
    dotHeight = Saturate(std::int64_t{extremes.point[3].y} - extremes.point[1].y);
}

TError CRenderingEngine::rasterize(TError& result, const OrvBase::MPath& outline, TIntensityMap& map, int,
                                   const TPoint* origin) {
    // Format 0 goes to the mono raster and format 7 to the anti-alias raster. Any other format, or
    // a missing raster, sets kErrMapFormat.
    if (map.format == 0 && monoRaster) return monoRaster->renderToMonoMap(result, outline, map, origin);
    if (map.format == 7 && antiAliasRaster) return antiAliasRaster->renderToMap(result, outline, map, origin);
    return result.set(OrvBase::kErrMapFormat), result;
}

TError CRenderingEngine::rasterizeToSpans(TError& result, const OrvBase::MPath& outline, MRenderSpan& sink, int,
                                          const TPoint* origin) {
    if (!antiAliasRaster) return result.set(OrvBase::kErrNotAttached), result;
    return antiAliasRaster->renderToSpans(result, outline, sink, origin);
}

// Builds one contour in a block of 2n+7 points filled from both ends. The forward run starting at
// 0 holds the start cap and the pen[0]-side joins; the backward run starting at 2n+6 holds the end
// cap and the pen[4]-side joins; the two runs meet exactly. For n = 2 the start cap fills 0..4,
// the end cap 5..9, and slot 10 repeats point 0.
TError CRenderingEngine::strokeRound(TError& result, const TOutlinePoint* pts, int n, bool in26Dot6, COutline& outline) {
    OrvBase::assertCondition(n >= 2);
    if (result.code()) return result;
    TOutlinePoint* c = outline.reservePoints(result, 2 * n + 7);
    if (!c) return result;
    int forward = 0, backward = 2 * n + 6;
    TJoin joins[2];
    // a - b equals w even when w is odd: w = 64 gives a = 32, b = -32 (the template square), and w
    // = 65 gives 32 and -33.
    std::int32_t w = dotWidth, a = w / 2, b = a - w;
    const TPoint shape[8] = {{0, b}, {a, b}, {a, 0}, {a, a}, {0, a}, {b, a}, {b, 0}, {b, b}};
    for (int i = 0; i + 1 < n; ++i) {
        TPoint start = Input(pts[i], in26Dot6), end = Input(pts[i + 1], in26Dot6);
        // The square is rotated onto the segment, so pen[0] and pen[4] become the offsets to
        // either side of the centre line.
        TTransform rotation = RotationOnto(Saturate(std::int64_t{end.x} - start.x), Saturate(std::int64_t{end.y} - start.y));
        TOutlinePoint pen[8];
        for (int k = 0; k < 8; ++k) pen[k] = At(Map(rotation, shape[k]), k & 1);
        // Joins alternate between two slots by parity, so the previous segment's offset lines stay
        // available for one more step without copying.
        TJoin& join = joins[i & 1];
        const TJoin& previous = joins[(i + 1) & 1];
        // Points 0-1 are the offset line on the pen[0] side and points 2-3 the offset line on the
        // pen[4] side, each running from start to end.
        join.point[0] = At(Add(start, Pt(pen[0])), 0);
        join.point[1] = At(Add(end, Pt(pen[0])), 0);
        join.point[2] = At(Add(start, Pt(pen[4])), 0);
        join.point[3] = At(Add(end, Pt(pen[4])), 0);
        if (i == 0) {
            // The cap runs from the pen[4] side, round behind the start point through pens 5, 6
            // and 7, to the pen[0] side where the forward run continues.
            static constexpr int kStartCap[5] = {4, 5, 6, 7, 0};
            for (int k = 0; k < 5; ++k) c[forward++] = At(Add(start, Pt(pen[kStartCap[k]])), pen[kStartCap[k]].tag);
            c[backward--] = c[0];
        } else {
            // At an interior point the offset lines of both adjacent segments are intersected on
            // each side, giving a mitred corner that carries the input point's tag.
            c[forward++] = Join(previous.point[0], previous.point[1], join.point[0], join.point[1], pts[i].tag);
            c[backward--] = Join(previous.point[2], previous.point[3], join.point[2], join.point[3], pts[i].tag);
        }
        if (i + 2 == n) {
            // Written backwards, so in array order the cap goes from pen[0] round the end point to
            // pen[4], where the backward run continues.
            for (int k = 4; k >= 0; --k) c[backward--] = At(Add(end, Pt(pen[k])), pen[k].tag);
        }
    }
    return result;
}

// Strokes segment index of a run of count segments. Index 0 reserves count placeholder points and
// writes the start cap. Each later index appends a plus-side join and stores a minus-side join in
// a reserved slot. The last index adds the end cap.
TError CRenderingEngine::strokeSegment(TError& result, const TOutlinePoint& startPoint, const TOutlinePoint& endPoint,
                                       bool in26Dot6, COutline& outline, int index, int count, TJoin& join,
                                       const TJoin* previous) {
    OrvBase::assertCondition(count >= 1);
    if (result.code() || !dotTemplate) return result;
    TPoint p = Input(startPoint, in26Dot6), q = Input(endPoint, in26Dot6);
    std::int32_t dx = Saturate(std::int64_t{q.x} - p.x), dy = Saturate(std::int64_t{q.y} - p.y);
    // The pen is mapped by the rotation onto (dx, -dy), and the half outline is later mapped back
    // by the rotation onto (dx, dy). A segment along +x skips both mappings.
    bool rotated = dx < 1 || dy != 0;
    TTransform rotation = RotationOnto(dx, rotated ? Saturate(-std::int64_t{dy}) : 0);
    TOutlinePoint pen[8];
    for (int k = 0; k < 8; ++k) {
        pen[k] = *dotTemplate->point(k);
        TPoint m = Map(rotation, Pt(pen[k]));
        pen[k].x = m.x;
        pen[k].y = m.y;
    }
    // The control point nearest the top picks the arc that holds the pen's topmost point.
    int top = 1;
    // Only the tag-1 corners are compared; the chosen arc is pen[top-1], pen[top], pen[top+1].
    for (int k = 3; k < 8; k += 2)
        if (pen[k].y < pen[top].y) top = k;

    // The half outline: that arc cut into pieces monotone in y, then the next quarter.
    constexpr int kListMax = 66, kStackMax = 97;
    TOutlinePoint list[kListMax];
    int n = 0;
    list[n++] = pen[(top + 7) & 7];
    TPoint stack[kStackMax];
    stack[0] = Pt(pen[(top + 7) & 7]);
    stack[1] = Pt(pen[top]);
    stack[2] = Pt(pen[(top + 1) & 7]);
    int arc = 0;  // index of the arc's first point on the stack
    for (;;) {
        TPoint* s = stack + arc;
        // An arc counts as monotone when its control y lies between its end y values, inclusive.
        bool monotone = (s[1].y >= s[0].y && s[1].y <= s[2].y) || (s[1].y <= s[0].y && s[1].y >= s[2].y);
        // When the stack has no room for another split, the arc is emitted unsplit.
        if (!monotone && arc + 6 <= kStackMax) {
            // Split: the first half stays at arc..arc+2 and is taken first, so the second half
            // (arc+2..arc+4) is moved beneath it.
            OrvBase::splitConic(s);
            TPoint second[3] = {s[2], s[3], s[4]};
            TPoint first[3] = {s[0], s[1], s[2]};
            s[0] = second[0];
            s[1] = second[1];
            s[2] = second[2];
            s[3] = first[0];
            s[4] = first[1];
            s[5] = first[2];
            // Pending arcs lie below the top one; the top one is at arc + 3.
            arc += 3;
            continue;
        }
        // Emitting stops once fewer than two free entries would remain, keeping room for the final
        // quarter.
        if (n + 2 > kListMax - 2) break;
        // Each piece adds its control (tag 1) and end (tag 0); its start is the entry already in
        // the list.
        list[n++] = At(s[1], 1);
        list[n++] = At(s[2], 0);
        if (arc == 0) break;
        arc -= 3;
    }
    // An arc needing no split gives pen[top-1] through pen[top+3], so n = 5.
    list[n++] = pen[(top + 2) & 7];
    list[n++] = pen[(top + 3) & 7];

    int split = n - 2;
    for (int i = 0; i + 2 < n; ++i) {
        // split is the first on-curve entry whose y is less than the y two entries on. If none
        // qualifies, split stays at n - 2.
        if (list[i].tag == 0 && list[i].y < list[i + 2].y) {
            split = i;
            break;
        }
    }
    if (rotated) {
        TTransform back = RotationOnto(dx, dy);
        for (int i = 0; i < n; ++i) {
            TPoint m = Map(back, Pt(list[i]));
            list[i].x = m.x;
            list[i].y = m.y;
        }
    }
    // Because the template is symmetric and every map here is linear, +e and -e give the two
    // offset lines, p+e..q+e and p-e..q-e.
    TPoint e = Pt(list[split]);
    join.point[0] = At(Add(p, e), 0);
    join.point[1] = At(Add(q, e), 0);
    join.point[2] = At(Sub(p, e), 0);
    join.point[3] = At(Sub(q, e), 0);

    if (index > 0 && previous) {
        TOutlinePoint first = Join(previous->point[0], previous->point[1], join.point[0], join.point[1], startPoint.tag);
        TOutlinePoint second = Join(previous->point[2], previous->point[3], join.point[2], join.point[3], startPoint.tag);
        if (outline.appendPoint(result, first).code()) return result;
        int contours = outline.contourCount();
        const TOutlinePoint *begin = nullptr, *end = nullptr;
        if (contours > 0) outline.contour(contours - 1, begin, end);
        // The minus side runs backwards, so its joins go into slots counted from the start of the
        // last contour. Index 1 writes slot count-1 and each later index writes one lower; with
        // count = 3, index 2 writes slot 1. Slot 0 is set last.
        int slot = count - index;
        if (begin && slot < end - begin) const_cast<TOutlinePoint*>(begin)[slot] = second;
    } else {
        // Placeholders for the minus side come first. The cap is then appended from p - e round to
        // p + e.
        TOutlinePoint* c = outline.reservePoints(result, count);
        if (!c) return result;
        for (int i = 0; i < count; ++i) c[i] = TOutlinePoint{};
        for (int i = split; i < n; ++i)
            if (outline.appendPoint(result, At(Sub(p, Pt(list[i])), list[i].tag)).code()) return result;
        for (int i = 0; i <= split; ++i)
            if (outline.appendPoint(result, At(Add(p, Pt(list[i])), list[i].tag)).code()) return result;
    }
    if (index + 1 == count) {
        // The end cap goes from q + e round to q - e, mirroring the start cap.
        for (int i = split; i < n; ++i)
            if (outline.appendPoint(result, At(Add(q, Pt(list[i])), list[i].tag)).code()) return result;
        for (int i = 0; i <= split; ++i)
            if (outline.appendPoint(result, At(Sub(q, Pt(list[i])), list[i].tag)).code()) return result;
        int contours = outline.contourCount();
        const TOutlinePoint *begin = nullptr, *end = nullptr;
        if (contours > 0) outline.contour(contours - 1, begin, end);
        // Slot 0 takes the last segment's minus-side end, so after the end cap the contour wraps
        // back along the minus side.
        if (begin && begin != end) const_cast<TOutlinePoint*>(begin)[0] = join.point[3];
    }
    return result;
}

// Splits the points into runs that end at the next tag-0 point or at the last point, and strokes
// each run as a polyline; consecutive runs share their boundary point. Tags 0,1,1,0,0 give runs
// 0..3 (three segments) and 3..4 (one segment).
TError COutline::addStroke(TError& result, CRenderingEngine& engine, const TOutlinePoint* points, int count,
                           bool in26Dot6) {
    OrvBase::assertCondition(count >= 2);
    int start = 0;
    while (!result.code() && count - start >= 2) {
        int end = start + 1;
        while (end < count - 1 && points[end].tag != 0) ++end;
        int runPoints = end - start + 1;
        if (runPoints < 2) return result.set(OrvBase::kErrInvalid), result;
        // Equal width and height selects strokeRound. Otherwise each segment is stroked
        // separately, receiving the previous segment's join from the other slot.
        if (engine.dotWidth == engine.dotHeight) {
            engine.strokeRound(result, points + start, runPoints, in26Dot6, *this);
        } else {
            CRenderingEngine::TJoin joins[2];
            for (int i = 0; i + 1 < runPoints && !result.code(); ++i)
                engine.strokeSegment(result, points[start + i], points[start + i + 1], in26Dot6, *this, i,
                                     runPoints - 1, joins[i & 1], i ? &joins[(i + 1) & 1] : nullptr);
        }
        start = end;
    }
    return result;
}

}  // namespace OrvRender
