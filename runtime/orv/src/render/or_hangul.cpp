// The Hangul hinter: group tree, features and measuring, then fitting and placing.
#include "render/or_hangul.h"

#include <algorithm>
#include <cstdlib>

namespace OrvRender {

using OrvBase::TOutlinePoint;
using OrvBase::TRect;

namespace {

// Rounds a 26.6 value to the nearest whole pixel; e.g. 95 gives 1 and 96 gives 2.
std::int32_t px(std::int32_t v) { return static_cast<std::int32_t>((std::int64_t{v} + 32) >> 6); }
// Axis 1 is vertical. along reads the coordinate on the axis and across reads the other one; lo
// and hi pick the matching rectangle edges.
std::int32_t along(const TOutlinePoint& p, int axis) { return axis == 1 ? p.y : p.x; }
std::int32_t across(const TOutlinePoint& p, int axis) { return axis == 1 ? p.x : p.y; }
std::int32_t& lo(TRect& r, int axis) { return axis == 1 ? r.top : r.left; }
std::int32_t& hi(TRect& r, int axis) { return axis == 1 ? r.bottom : r.right; }
std::int32_t lo(const TRect& r, int axis) { return axis == 1 ? r.top : r.left; }
std::int32_t hi(const TRect& r, int axis) { return axis == 1 ? r.bottom : r.right; }

// Moves a span of the given size to start no earlier than `first`, then to end no later than `last`.
void moveInto(std::int32_t& start, std::int32_t& end, std::int32_t size, std::int32_t first, std::int32_t last) {
    // The end limit is applied last. So when size exceeds last - first, the span ends at last and
    // starts before first; e.g. start 2, size 4, first 3, last 5 gives 1..5.
    if (start < first) {
        start = first;
        end = start + size;
    }
    if (end > last) {
        end = last;
        start = end - size;
    }
}

}  // namespace

// Hands out writable pointers to one contour's points as [first, end), so later passes can move
// them in place.
void THangulHinter::contourPoints(int contour, TOutlinePoint*& first, TOutlinePoint*& end) const {
    const TOutlinePoint* f;
    const TOutlinePoint* e;
    outline_.contour(contour, f, e);
    first = const_cast<TOutlinePoint*>(f);
    end = const_cast<TOutlinePoint*>(e);
}

// Builds a tree of groups from the selected contours and measures each group's pixel size and
// slack. It then shrinks those sizes to fit the target box and finally moves the points. Too many
// contours is an error; an empty selection or a too-large outline returns success with no points
// moved.
TError THangulHinter::Hint(TError& result, const THintRequest& request) {
    result.set(0);
    contourCount_ = outline_.contourCount();
    if (contourCount_ > kMaxContours) return result.set(OrvBase::kErrHangulLimits), result;
    padX_ = metrics_.padding.width();
    padY_ = metrics_.padding.height();
    for (int axis = 0; axis < 2; ++axis) {
        // s is (size minus padding) divided by unitsPerEm. unit_, unit32_ and unit5_ hold s, 32s
        // and 5s scaled down by 1024 and rounded up; Split and DetectFeatures use them as distance
        // thresholds.
        TFixed s = (metrics_.size - TFixed::fromInt(axis == 1 ? padY_ : padX_)) / metrics_.unitsPerEm;
        unit_[axis] = static_cast<std::int32_t>((std::int64_t{s.v} + 1023) >> 10);
        unit32_[axis] = static_cast<std::int32_t>((std::int64_t{s.v} * 32 + 1023) >> 10);
        unit5_[axis] = static_cast<std::int32_t>((std::int64_t{s.v} * 5 + 1023) >> 10);
    }
    code_ = request.code;

    groupCount_ = 1;
    groups_[0] = TGroup();
    TGroup& root = groups_[0];
    // The root rectangle starts inverted, so the first point sets all four edges.
    root.rect = {0x7FFFFFFF, 0x7FFFFFFF, -0x7FFFFFFF - 1, -0x7FFFFFFF - 1};
    for (int i = 0; i < contourCount_; ++i) {
        if (!HintContourIncluded(request.contourFlags, i)) continue;
        TOutlinePoint* first;
        TOutlinePoint* end;
        contourPoints(i, first, end);
        if (first == end) continue;
        // Contour i becomes bit i of the mask, which Split and DetectFeatures use to pick a
        // group's contours.
        root.contourMask |= 1u << i;
        for (TOutlinePoint* p = first; p != end; ++p) {
            root.rect.left = std::min(root.rect.left, p->x);
            root.rect.top = std::min(root.rect.top, p->y);
            root.rect.right = std::max(root.rect.right, p->x);
            root.rect.bottom = std::max(root.rect.bottom, p->y);
        }
    }
    // Nothing to fit, or larger than 64 pixels: left as it is.
    if (root.contourMask == 0) return result;
    if (std::int64_t{root.rect.right} - root.rect.left > 4096 || std::int64_t{root.rect.bottom} - root.rect.top > 4096)
        return result;

    // dir_ picks the axis of the first split: 0 for these three codes and 1 for every other code.
    dir_ = (code_ == 0x1153 || code_ == 0x1158 || code_ == 0x3185) ? 0 : 1;
    // Breadth-first: each pass splits every group made by the previous pass along one axis, and
    // the next pass switches axis. If the root still has no children after its pass, the other
    // axis is tried and dir_ flips. The loop ends when a pass adds no groups or a split reports an
    // error.
    int start = 0, axis = dir_;
    while (groupCount_ > start) {
        int end = groupCount_;
        for (int g = start; g < end; ++g)
            if (Split(result, g, axis)) return result;
        if (groupCount_ == 1) {
            dir_ = 1 - dir_;
            axis = dir_;
            if (Split(result, 0, axis)) return result;
        }
        start = end;
        axis = 1 - axis;
    }
    // Fills in sizes and slacks bottom-up; every later step works on those numbers.
    Measure(0, -1, dir_);

    TRect box = root.rect;
    // From 0xAC00 up, the horizontal extent comes from the snapped em box instead of the outline.
    if (code_ >= 0xAC00) {
        box.left = metrics_.emSnapped.left;
        box.right = metrics_.emSnapped.right;
    }
    box = {px(box.left), px(box.top), px(box.right), px(box.bottom)};

    // j is how many pixels too tall the root is. Rounds 0 to 9 offer ever looser allowances until
    // it fits.
    std::int32_t j = root.height - (box.bottom - box.top);
    for (int r = 0; r < 10 && j > 0; ++r) Reduce(0, dir_, 1, j, r);
    // Columns (heights), then rows (widths): a group that wants fewer pixels than its rounded
    // extent first widens its gaps; one that wants more gives some up.
    for (int c = 1; c >= 0; --c) {
        // whole is true when c equals dir_; the root is then fitted as a unit. For the other axis,
        // each child of the root is fitted on its own.
        bool whole = (c == 1) == (dir_ == 1);
        int listFirst = whole ? 0 : root.child;
        // The round limit caps which Allowance rules apply: rounds 0-2 for heights and 0-6 for
        // widths.
        int rounds = c == 1 ? 3 : 7;
        for (int g = listFirst; g >= 0; g = whole ? -1 : groups_[g].next) {
            TGroup& grp = groups_[g];
            j = size(g, c) - (px(hi(grp.rect, c)) - px(lo(grp.rect, c)));
            // A negative j means the measured size is below the rounded extent. Each space child
            // then gains a pixel, and the group with it, until j reaches zero or no space child
            // exists.
            while (j < 0) {
                bool found = false;
                for (int k = grp.child; k >= 0 && j < 0; k = groups_[k].next) {
                    if (!isSpace(k)) continue;
                    found = true;
                    ++size(k, c);
                    ++size(g, c);
                    ++j;
                }
                if (!found) break;
            }
            for (int r = 0; r < rounds && j > 0; ++r) Reduce(g, c, c, j, r);
        }
    }
    // The root width is fitted last, with up to 10 rounds as for the height.
    j = root.width - (box.right - box.left);
    for (int r = 0; r < 10 && j > 0; ++r) Reduce(0, dir_, 0, j, r);
    // Parity and tick fixes change widths, heights and rects before Place reads them. Place then
    // runs once for y (d = 1) and once for x (d = 0), and each run moves only that coordinate.
    MatchParity(0, -1, dir_);
    TickSpace(0, dir_, 0, 0, 0, 0);
    Place(0, -1, dir_, 1, box, 0, 0);
    Place(0, -1, dir_, 0, box, 0, 0);
    return result;
}

TError THangulHinter::Split(TError& result, int g, int axis) {
    // Splits group g along the axis into runs of contours whose extents overlap or lie within
    // unit_[axis] of each other. One run only tightens g's extent. Two or more runs become
    // children in the order content, space, content.
    result.set(0);
    TGroup& grp = groups_[g];
    if (grp.contourMask == 0) return result;
    std::int32_t t = unit_[axis];
    TInterval iv[kMaxIntervals];
    int n = 0;
    // E.g. with t = 10, [0, 50] and [58, 90] merge, since 50 >= 58 - 10.
    auto overlaps = [t](const TInterval& a, const TInterval& b) { return a.hi >= b.lo - t && a.lo <= b.hi + t; };
    for (int c = 0; c < contourCount_; ++c) {
        if (!(grp.contourMask & (1u << c))) continue;
        TOutlinePoint* first;
        TOutlinePoint* end;
        contourPoints(c, first, end);
        if (first == end) continue;
        TInterval in;
        in.lo = in.hi = along(*first, axis);
        for (TOutlinePoint* p = first; p != end; ++p) {
            in.lo = std::min(in.lo, along(*p, axis));
            in.hi = std::max(in.hi, along(*p, axis));
        }
        in.mask = 1u << c;
        // A new extent joins the first live interval it meets. That interval then absorbs and
        // clears (mask 0) every other live interval it now reaches, so earlier intervals bridged
        // by the new contour merge too.
        int k = 0;
        while (k < n && !(iv[k].mask != 0 && overlaps(iv[k], in))) ++k;
        if (k < n) {
            TInterval& K = iv[k];
            K.lo = std::min(K.lo, in.lo);
            K.hi = std::max(K.hi, in.hi);
            K.mask |= in.mask;
            for (int l = 0; l < n; ++l) {
                if (l == k || iv[l].mask == 0 || !overlaps(iv[l], K)) continue;
                K.lo = std::min(K.lo, iv[l].lo);
                K.hi = std::max(K.hi, iv[l].hi);
                K.mask |= iv[l].mask;
                iv[l] = TInterval();
            }
        } else if (n == kMaxIntervals) {
            return result.set(OrvBase::kErrHangulLimits), result;
        } else {
            iv[n++] = in;
        }
    }
    // Cleared entries go to the end and live ones are ordered by lo; the stable sort keeps equal
    // starts in insertion order.
    std::stable_sort(iv, iv + n, [](const TInterval& a, const TInterval& b) {
        if ((a.mask == 0) != (b.mask == 0)) return b.mask == 0;
        return a.lo < b.lo;
    });
    int m = 0;
    while (m < n && iv[m].mask != 0) ++m;
    if (m == 0) return result;
    // All m contents and m - 1 spaces must fit before any group is written.
    if (groupCount_ + 2 * m - 1 > kMaxGroups) return result.set(OrvBase::kErrHangulLimits), result;
    lo(grp.rect, axis) = iv[0].lo;
    hi(grp.rect, axis) = iv[m - 1].hi;
    if (m == 1) return result;
    int previous = -1;
    for (int k = 0; k < m; ++k) {
        if (k > 0) {
            // Each space is created right after the content before it and right before the content
            // after it. So a space S has neighbours S - 1 and S + 1, which SizeSpace, Measure and
            // Allowance rely on. A space gets only its axis extent and no contours.
            TGroup& space = groups_[groupCount_] = TGroup();
            lo(space.rect, axis) = iv[k - 1].hi;
            hi(space.rect, axis) = iv[k].lo;
            groups_[previous].next = groupCount_;
            previous = groupCount_++;
        }
        TGroup& content = groups_[groupCount_] = TGroup();
        // Content keeps g's extent on the other axis.
        content.rect = grp.rect;
        lo(content.rect, axis) = iv[k].lo;
        hi(content.rect, axis) = iv[k].hi;
        content.contourMask = iv[k].mask;
        if (previous < 0)
            grp.child = groupCount_;
        else
            groups_[previous].next = groupCount_;
        previous = groupCount_++;
    }
    return result;
}

void THangulHinter::DetectFeatures(int g, int axis, std::int32_t& minimum, std::uint8_t& out) {
    // Finds, for one leaf and axis, a minimum pixel size (capped at 6) and feature bits, with L
    // and H as the leaf's rounded edges. A closed contour (first point equals last) needs at least
    // 2 pixels. A curved closed contour also records whether it touches both edges or is small
    // near one edge.
    const TGroup& grp = groups_[g];
    std::int32_t L = px(lo(grp.rect, axis)), H = px(hi(grp.rect, axis));
    std::int32_t u1 = unit_[axis], u32 = unit32_[axis], u5 = unit5_[axis];
    std::int32_t min = 0;
    std::uint32_t found = 0, suppress = 0;
    int stems = 0;
    bool stemAtL = false, stemAtH = false;
    for (int c = 0; c < contourCount_; ++c) {
        if (!(grp.contourMask & (1u << c))) continue;
        TOutlinePoint* p;
        TOutlinePoint* end;
        contourPoints(c, p, end);
        int n = static_cast<int>(end - p);
        if (n == 0) continue;
        std::uint32_t closed = (n > 1 && p[0].x == p[n - 1].x && p[0].y == p[n - 1].y) ? 1 : 0;
        if (closed) min = std::max(min, 2);
        bool sym5 = false, sym9 = false;
        // Only on axis 0: five points with the listed equal y values and the middle x near the
        // ends' midpoint mark kEvenSize; nine points with the listed equal y values mark
        // kMultipleOf4. Either needs the contour to touch both edges.
        if (axis == 0) {
            sym5 = n == 5 && p[0].y == p[4].y && p[1].y == p[3].y &&
                   std::abs(std::int64_t{p[2].x} - (std::int64_t{p[0].x} + p[4].x) / 2) < unit_[0];
            sym9 = n == 9 && p[0].y == p[4].y && p[4].y == p[8].y && p[1].y == p[3].y && p[3].y == p[5].y &&
                   p[5].y == p[7].y && p[2].y == p[6].y;
        }
        // A two-point contour nearly level across the axis is a tick. If shorter than u32 it sets
        // both tick bits, otherwise it suppresses them. Other contours touching L or H suppress
        // the tick bit on that side.
        bool tick = n == 2 && std::abs(across(p[0], axis) - across(p[1], axis)) <= u5;
        if (tick) {
            if (std::abs(along(p[0], axis) - along(p[1], axis)) < u32)
                found |= kTickLow | kTickHigh;
            else
                suppress |= kTickLow | kTickHigh;
        }
        TRect box{p[0].x, p[0].y, p[0].x, p[0].y};
        bool touchL = false, touchH = false, previousStarted = false;
        int offCurve = 0;
        for (int i = 0; i < n; ++i) {
            box.left = std::min(box.left, p[i].x);
            box.top = std::min(box.top, p[i].y);
            box.right = std::max(box.right, p[i].x);
            box.bottom = std::max(box.bottom, p[i].y);
            std::int32_t a = px(along(p[i], axis));
            if (a == L) {
                touchL = true;
                if (!tick) suppress |= kTickLow;
            }
            if (a == H) {
                touchH = true;
                if (!tick) suppress |= kTickHigh;
            }
            if (p[i].tag != 0) ++offCurve;
            // An on-curve point starts a stem when the next on-curve point, reached directly or
            // past one control point, stays within 4u1 along the axis while the next point moves
            // more than 4u1 across. A point right after a stem start cannot start another.
            bool started = false;
            if (p[i].tag == 0 && i + 1 < n && !previousStarted) {
                std::int32_t d = -1;
                std::int32_t v = along(p[i], axis);
                if (p[i + 1].tag == 0) {
                    d = std::abs(v - along(p[i + 1], axis));
                } else if (p[i + 1].tag == 1 && i + 2 < n && p[i + 2].tag == 0) {
                    d = std::max(std::abs(v - along(p[i + 1], axis)), std::abs(v - along(p[i + 2], axis)));
                }
                std::int32_t cross = std::abs(across(p[i], axis) - across(p[i + 1], axis));
                if (d >= 0 && d < 4 * u1 && cross > 4 * u1) {
                    ++stems;
                    started = true;
                    if (a == L) stemAtL = true;
                    if (a == H) stemAtH = true;
                }
            }
            previousStarted = started;
        }
        // A contour with no off-curve points contributes no closed-curve bits.
        if (offCurve == 0) {
            closed = 0;
        } else if (closed) {
            if (touchL && touchH) closed |= kSpanningClosedCurve;
            // Small means under 8 pixels both ways.
            if (px(box.right) - px(box.left) < 8 && px(box.bottom) - px(box.top) < 8) {
                if (touchL) closed |= kSmallClosedCurveLow;
                if (touchH) closed |= kSmallClosedCurveHigh;
            }
        }
        found |= closed;
        if (sym5 && touchL && touchH)
            found |= kEvenSize;
        else if (sym9 && touchL && touchH)
            found |= kMultipleOf4;
    }
    if (stems > 0) {
        // Each stem needs 2 pixels with 1 between stems, plus 1 at each edge without a stem; e.g.
        // 2 stems with one at L gives 2 + 0 + 1 = 3.
        std::int32_t m = 2 * stems - 2 + (stemAtL ? 0 : 1) + (stemAtH ? 0 : 1);
        min = std::max(min, m);
    }
    min = std::min(min, 6);
    // Suppression wins over any contour that set the same bit.
    found &= ~suppress;
    // Below 0xAC00, either of bits 0x18 also forces kEvenSize.
    if (code_ < 0xAC00 && (found & 0x18)) found |= kEvenSize;
    minimum = min;
    out = static_cast<std::uint8_t>(found);
}

void THangulHinter::SizeLeaf(int g, int parent, int axis, std::int32_t d) {
    // Sets a leaf's size and slack on one axis from its rounded extent, its features and the
    // minimum d.
    const TGroup& grp = groups_[g];
    // Under the root (parent below 1), the size is the distance between rounded edges; deeper, it
    // is the rounded extent. E.g. edges 30 and 100 give 2 and 1 respectively.
    std::int32_t s = parent < 1 ? px(hi(grp.rect, axis)) - px(lo(grp.rect, axis))
                                : px(hi(grp.rect, axis) - lo(grp.rect, axis));
    std::uint8_t f = features(g, axis);
    std::int32_t sl = 0;
    if ((f & kEvenSize) && (s & 1)) ++s;
    if (f & kClosedCurve) {
        // Closed curves get at least 2 pixels. Their slack is s/3 when spanning or at least 5
        // pixels, else s/6.
        s = std::max(s, 2);
        sl = ((f & kSpanningClosedCurve) || s >= 5) ? s / 3 : s / 6;
    } else if (s > 2 || (f & 0x30)) {
        sl = (s + 1) / 3;
    }
    if (f & kMultipleOf4) {
        // Sizes 1 or 3 modulo 4 move to a multiple of 4 (5 to 4, 7 to 8), sizes below 4 become 4,
        // and 2 modulo 4 stays. Since d is raised to s, such leaves keep zero slack.
        if (s < 4)
            s = 4;
        else if (s % 4 == 1)
            s -= 1;
        else if (s % 4 == 3)
            s += 1;
        d = std::max(d, s);
    }
    s = std::max(s, d);
    // The slack never lets the size fall below d.
    if (s - sl < d) sl = s - d;
    size(g, axis) = s;
    slack(g, axis) = sl;
}

bool THangulHinter::EdgeSpan(int g, std::int32_t& spanLo, std::int32_t& spanHi, int axis, bool highSide) {
    // Collects the across-axis range of the group's points within 3 pixels of its low or high
    // edge. Returns false, leaving spanLo and spanHi untouched, when no point is that close.
    const TGroup& grp = groups_[g];
    std::int32_t edge = px(highSide ? hi(grp.rect, axis) : lo(grp.rect, axis));
    bool any = false;
    forEachPoint(g, [&](const TOutlinePoint& p) {
        if (std::abs(px(along(p, axis)) - edge) >= 3) return;
        std::int32_t v = across(p, axis);
        spanLo = any ? std::min(spanLo, v) : v;
        spanHi = any ? std::max(spanHi, v) : v;
        any = true;
    });
    return any;
}

void THangulHinter::SizeSpace(int S, int axis) {
    // Sizes space S from the rounded gap between neighbours P and N. Facing edges (mismatched tick
    // bits, or overlapping edge spans) keep part of the gap. Otherwise, or when the raw gap is at
    // most one unit, the whole size is slack.
    int P = S - 1, N = groups_[S].next;
    if (N < 0) return;
    std::int32_t pad = axis == 1 ? padY_ : padX_;
    std::int32_t gap = px(lo(groups_[N].rect, axis)) - px(hi(groups_[P].rect, axis));
    bool tickMismatch = ((features(N, axis) & kTickLow) != 0) != ((features(P, axis) & kTickHigh) != 0);
    bool faces = tickMismatch;
    if (!tickMismatch) {
        std::int32_t pLo = 0, pHi = 0, nLo = 0, nHi = 0;
        faces = EdgeSpan(P, pLo, pHi, axis, true) && EdgeSpan(N, nLo, nHi, axis, false) && pLo <= nHi && nLo <= pHi;
    }
    bool touching = lo(groups_[N].rect, axis) - hi(groups_[P].rect, axis) <= unit_[axis];
    std::int32_t s, sl;
    if (!faces || touching ||
        (axis == 1 && ((groups_[N].vFeatures & kSmallClosedCurveLow) != 0) !=
                          ((groups_[P].vFeatures & kSmallClosedCurveHigh) != 0))) {
        // E.g. pad 1, gap 1, not facing: size 2, slack 2.
        s = (!touching && gap <= pad) ? pad + 1 : gap;
        sl = s;
    } else {
        // Facing spaces keep pad + 1 pixels, or pad when a tick mismatch makes them face; e.g. pad
        // 1, gap 4 gives size 4 and slack 2.
        s = gap <= pad ? pad + 1 : gap;
        sl = tickMismatch ? s - pad : s - pad - 1;
    }
    size(S, axis) = s;
    slack(S, axis) = sl;
}

void THangulHinter::Measure(int g, int parent, int axis) {
    // Children are measured along the other axis. Along g's own axis, its size and slack are sums
    // over all children. Across it, the size is the larger of the contents' rounded span and the
    // biggest child, and the slack reaches down to the largest firm part.
    TGroup& grp = groups_[g];
    grp.width = grp.height = grp.widthSlack = grp.heightSlack = 0;
    if (isLeaf(g)) {
        // Spaces stay zero here; the parent sizes each one once the content after it is measured.
        if (isSpace(g)) return;
        std::int32_t minimum = 0;
        DetectFeatures(g, 0, minimum, grp.hFeatures);
        SizeLeaf(g, parent, 0, minimum);
        DetectFeatures(g, 1, minimum, grp.vFeatures);
        SizeLeaf(g, parent, 1, minimum);
        return;
    }
    for (int c = grp.child; c >= 0; c = groups_[c].next) {
        Measure(c, g, 1 - axis);
        // c - 1 is the space before content c, given the order in which Split creates groups.
        if (c != grp.child && isSpace(c - 1)) SizeSpace(c - 1, axis);
    }
    int other = 1 - axis;
    std::int32_t sum = 0, slackSum = 0, biggest = 0, firm = 0;
    std::int32_t extentLo = 0x7FFFFFFF, extentHi = -0x7FFFFFFF - 1;
    for (int c = grp.child; c >= 0; c = groups_[c].next) {
        sum += size(c, axis);
        slackSum += slack(c, axis);
        if (isSpace(c)) continue;
        extentLo = std::min(extentLo, px(lo(groups_[c].rect, other)));
        extentHi = std::max(extentHi, px(hi(groups_[c].rect, other)));
        biggest = std::max(biggest, size(c, other));
        firm = std::max(firm, size(c, other) - slack(c, other));
    }
    size(g, axis) = sum;
    slack(g, axis) = slackSum;
    size(g, other) = std::max(extentHi - extentLo, biggest);
    // E.g. children of across size 5 (slack 1) and 3 (slack 0) with span 6 give size 6, firm 4 and
    // slack 2.
    slack(g, other) = size(g, other) - firm;
    CombineFeatures(g, axis);
}

void THangulHinter::CombineFeatures(int g, int axis) {
    // The first content child's bits are copied. Then, along the axis, bits 0x15 stay from the
    // first child and bits 0x29 come from the latest. Across it, bits 3 are ORed and bits 0x30
    // survive only if every child has them; other bits drop once a second child is seen.
    TGroup& grp = groups_[g];
    bool first = true;
    for (int c = grp.child; c >= 0; c = groups_[c].next) {
        if (isSpace(c)) continue;
        if (first) {
            grp.hFeatures = groups_[c].hFeatures;
            grp.vFeatures = groups_[c].vFeatures;
            first = false;
            continue;
        }
        std::uint8_t& a = features(g, axis);
        std::uint8_t& x = features(g, 1 - axis);
        std::uint8_t ca = features(c, axis), cx = features(c, 1 - axis);
        a = static_cast<std::uint8_t>((a & 0x15) | (ca & 0x29));
        x = static_cast<std::uint8_t>((x & 3) | (cx & 3) | (x & cx & 0x30));
    }
}

std::int32_t THangulHinter::Allowance(int g, int a, int c, int r) {
    // Returns how many pixels g may give up along c in round r, never below zero.
    std::int32_t s = size(g, c), sl = slack(g, c), allowed = 0;
    if (isLeaf(g) && !isSpace(g)) {
        // Content leaves give nothing in round 0. Rounds 1-4 give the slack only if the other-axis
        // size is 0, round 5 only above 4 pixels, rounds 6-8 the slack, and round 9 the whole
        // size.
        if (r >= 1 && r <= 4)
            allowed = size(g, 1 - c) == 0 ? sl : 0;
        else if (r == 5)
            allowed = s > 4 ? sl : 0;
        else if (r >= 6 && r <= 8)
            allowed = sl;
        else if (r == 9)
            allowed = s;
    } else if (isLeaf(g)) {
        std::int32_t pad = c == 1 ? padY_ : padX_;
        bool tickFacing = false;
        // Tick bits on the contents either side (g - 1, g + 1) let rounds 1 and 2 keep pad instead
        // of pad + 1.
        if (g > 0 && g + 1 < groupCount_) {
            std::uint8_t before = a == 1 ? groups_[g - 1].hFeatures : groups_[g - 1].vFeatures;
            std::uint8_t after = a == 1 ? groups_[g + 1].hFeatures : groups_[g + 1].vFeatures;
            tickFacing = (before & kTickHigh) || (after & kTickLow);
        }
        // Spaces loosen step by step: first keep pad + 1, then pad (both within the slack), then
        // give the slack alone, then shrink down to pad, then give everything.
        if (r == 0)
            allowed = std::min(s - pad - 1, sl);
        else if (r <= 2)
            allowed = std::min(sl, tickFacing ? s - pad : s - pad - 1);
        else if (r == 3)
            allowed = std::min(s - pad, sl);
        else if (r <= 6)
            allowed = sl;
        else if (r == 7)
            allowed = s - pad;
        else
            allowed = s;
    } else if (a == c) {
        // Along g's split axis the children shrink side by side, so their allowances add.
        for (int k = groups_[g].child; k >= 0; k = groups_[k].next) allowed += Allowance(k, 1 - a, c, r);
    } else {
        // Across it, g shrinks only as far as its tightest child allows, counting headroom; e.g. g
        // 10 wide with children 10 (allowance 2) and 7 (allowance 0) gives min(2, 3) = 2.
        bool first = true;
        for (int k = groups_[g].child; k >= 0; k = groups_[k].next) {
            std::int32_t v = Allowance(k, 1 - a, c, r) + (s - size(k, c));
            allowed = first ? v : std::min(allowed, v);
            first = false;
        }
    }
    return allowed < 0 ? 0 : allowed;
}

void THangulHinter::Reduce(int g, int a, int c, std::int32_t& w, int r) {
    // Takes up to w pixels from g along c in round r, lowers w by what it took, and cuts g's size
    // and slack to match.
    std::int32_t taken = 0;
    if (isLeaf(g)) {
        taken = std::min(w, Allowance(g, a, c, r));
        w -= taken;
    } else if (a == c) {
        // Pixels are taken one per child in turn, so the cut is spread; e.g. w = 3 with two
        // children able to give takes from the first, the second, then the first.
        bool progress = true;
        while (w > 0 && progress) {
            progress = false;
            for (int k = groups_[g].child; k >= 0 && w > 0; k = groups_[k].next) {
                std::int32_t one = 1;
                Reduce(k, 1 - a, c, one, r);
                if (one == 0) {
                    --w;
                    ++taken;
                    progress = true;
                }
            }
        }
    } else {
        taken = std::min(w, Allowance(g, a, c, r));
        if (taken > 0) {
            for (int k = groups_[g].child; k >= 0; k = groups_[k].next) {
                // Each child larger than g's new size is cut by the excess.
                std::int32_t excess = size(k, c) - (size(g, c) - taken);
                if (excess > 0) Reduce(k, 1 - a, c, excess, r);
            }
        }
        w -= taken;
    }
    if (taken > 0) {
        size(g, c) -= taken;
        slack(g, c) = std::max(0, slack(g, c) - taken);
    }
}

int THangulHinter::FindColumn(int g, int parent, std::uint32_t& bits) {
    // Splits parent's contents into runs whose horizontal centres lie within 4 units of the run's
    // first member. Returns the widest member of g's run if the run has at least two members, else
    // -1, and sets bits to the OR of the run's hFeatures bits 0xC0. Widths come from Measure and
    // Reduce, so this must run after them.
    bits = 0;
    if (parent < 0) return -1;
    int widest = -1, members = 0;
    bool containsG = false;
    std::int32_t firstCentre = 0;
    std::uint32_t runBits = 0;
    for (int k = groups_[parent].child; k >= 0; k = groups_[k].next) {
        if (isSpace(k)) continue;
        const TRect& r = groups_[k].rect;
        std::int32_t centre = static_cast<std::int32_t>((std::int64_t{r.left} + r.right) / 2);
        if (widest < 0 || std::abs(std::int64_t{centre} - firstCentre) > 4) {
            // Runs that start after g are never read.
            if (k > g) break;
            firstCentre = centre;
            widest = k;
            members = 0;
            runBits = 0;
            containsG = false;
        } else if (groups_[k].width > groups_[widest].width) {
            widest = k;
        }
        ++members;
        runBits |= groups_[k].hFeatures & 0xC0u;
        if (k == g) containsG = true;
    }
    if (!containsG || members < 2) return -1;
    bits = runBits;
    return widest;
}

void THangulHinter::MatchParity(int g, int parent, int a) {
    // Works on horizontal groups in a column. With kEvenSize and no kMultipleOf4, an odd width
    // grows by one if narrower than the parent, else shrinks by one if it has slack. With neither
    // flag, the width takes the widest member's parity. Recurses with alternating axes and skips
    // spaces.
    TGroup& grp = groups_[g];
    if (grp.contourMask == 0) return;
    std::uint32_t bits = 0;
    int q = a == 0 ? FindColumn(g, parent, bits) : -1;
    if (q >= 0) {
        if ((bits & kEvenSize) && !(bits & kMultipleOf4)) {
            if (grp.width & 1) {
                if (grp.width < groups_[parent].width)
                    ++grp.width;
                else if (grp.widthSlack > 0)
                    --grp.width;
            }
        } else if (!(bits & (kEvenSize | kMultipleOf4)) && ((grp.width ^ groups_[q].width) & 1)) {
            ++grp.width;
        }
    }
    for (int k = grp.child; k >= 0; k = groups_[k].next) MatchParity(k, g, 1 - a);
}

void THangulHinter::TickSpace(int g, int a, std::int32_t wb, std::int32_t wa, std::int32_t hb, std::int32_t ha) {
    // Passes down the sizes of the spaces before and after each group in both directions. A last
    // content leaf with a high tick gets special handling when its space before is at most 1 and
    // the space after, taken from an enclosing level, is at least 2. That space before then grows
    // by one and the leaf's rect extends by one unit.
    int previous = -1;
    for (int k = groups_[g].child; k >= 0; previous = k, k = groups_[k].next) {
        if (isSpace(k)) continue;
        std::int32_t kwb = wb, kwa = wa, khb = hb, kha = ha;
        int next = groups_[k].next;
        if (a == 1) {
            if (previous >= 0) khb = groups_[previous].height;
            if (next >= 0) kha = groups_[next].height;
        } else {
            if (previous >= 0) kwb = groups_[previous].width;
            if (next >= 0) kwa = groups_[next].width;
        }
        if (isLeaf(k)) {
            if (next < 0 && previous >= 0) {
                if (a == 1 && (groups_[k].vFeatures & kTickHigh) && khb <= 1 && kha >= 2) {
                    ++groups_[previous].height;
                    groups_[k].rect.bottom += 1;
                } else if (a == 0 && (groups_[k].hFeatures & kTickHigh) && kwb <= 1 && kwa >= 2) {
                    ++groups_[previous].width;
                    groups_[k].rect.right += 1;
                }
            }
        } else {
            TickSpace(k, 1 - a, kwb, kwa, khb, kha);
        }
    }
}

void THangulHinter::Place(int g, int parent, int a, int d, TRect B, std::int32_t e, std::int32_t f) {
    // Lays out group g inside box B with inherited shifts e and f, then recurses. Leaves move
    // their points on axis d.
    TGroup& grp = groups_[g];
    // Vertically, the group starts at its rounded top plus f and, except for the root, is clamped
    // into B.
    std::int32_t top = px(grp.rect.top) + f, bottom = top + grp.height;
    std::int32_t topBefore = top;
    if (g != 0) moveInto(top, bottom, grp.height, B.top, B.bottom);
    std::int32_t right = px(grp.rect.right) + e, left = right - grp.width;
    std::uint32_t bits = 0;
    // In a column, the group is centred on the widest member's centre, shifted so the widest fits
    // in B. Otherwise it keeps its rounded right edge plus e.
    int q = FindColumn(g, parent, bits);
    if (q >= 0) {
        std::int32_t qw = groups_[q].width;
        std::int32_t centre = px(groups_[q].rect.left) + e + qw / 2;
        if (centre - qw / 2 < B.left)
            centre = qw / 2 + B.left;
        else if (centre - qw / 2 + qw > B.right)
            centre = B.right - qw + qw / 2;
        left = centre - grp.width / 2;
        right = left + grp.width;
    }
    std::int32_t leftBefore = left;
    moveInto(left, right, grp.width, B.left, B.right);
    TRect N{left, top, right, bottom};
    // Shifts made by clamping pass to the children, so they move with g.
    std::int32_t childF = f + (top - topBefore), childE = e + (left - leftBefore);

    if (!isLeaf(g)) {
        for (int k = grp.child; k >= 0; k = groups_[k].next) {
            // Each child gets the next slice of N along g's split axis, sized by its own width or
            // height.
            if (a == 1)
                N.bottom = N.top + groups_[k].height;
            else
                N.right = N.left + groups_[k].width;
            // In a vertical split, the last child that reaches g's bottom is pinned to B's bottom.
            // This applies for codes below 0xAC00 and for syllables whose offset from 0xAC00,
            // modulo 56, is 14 or 42.
            bool lastBelow = code_ < 0xAC00 || (code_ >= 0xAC00 && code_ <= 0xD7A3 &&
                                                ((code_ - 0xAC00) % 56 == 14 || (code_ - 0xAC00) % 56 == 42));
            if (a == 1 && g != 0 && groups_[k].next < 0 && k != grp.child &&
                groups_[k].rect.bottom == grp.rect.bottom && lastBelow) {
                N.bottom = B.bottom;
                N.top = N.bottom - groups_[k].height;
            }
            Place(k, g, 1 - a, d, N, childE, childF);
            if (a == 1)
                N.top = N.bottom;
            else
                N.left = N.right;
        }
        return;
    }
    if (isSpace(g)) return;

    std::int32_t P0 = (d == 1 ? N.top : N.left) * 64;
    std::int32_t S0 = lo(grp.rect, d), S1 = hi(grp.rect, d);
    std::int32_t sz = d == 1 ? grp.height : grp.width;
    // A leaf split in the same direction as its parent and outside a column takes the parent's
    // size if it spans the parent's full extent; horizontally it is aligned to N's right edge.
    if (parent >= 0 && a == d && q < 0) {
        const TGroup& p = groups_[parent];
        if (d == 1) {
            if (grp.rect.height() == p.rect.height()) sz = p.height;
        } else {
            if (grp.rect.width() == p.rect.width()) sz = p.width;
            P0 = (N.right - sz) * 64;
        }
    }
    std::int32_t ratio = 0;
    // ratio is pixels per outline unit with 16 fraction bits; e.g. sz 3 over extent 150 gives
    // 3*64*65536/150 = 83886. A zero or negative extent uses 0x10000.
    if (sz > 0) ratio = S1 - S0 <= 0 ? 0x10000 : static_cast<std::int32_t>((std::int64_t{sz} * 64 * 65536) / (S1 - S0));
    std::int32_t P1 = P0 + sz * 64;
    std::int32_t mid = static_cast<std::int32_t>((std::int64_t{S0} + S1) / 2);
    TFixed r = TFixed::fromRaw(ratio);
    // Points in the lower half keep their scaled distance from the low edge; the rest keep theirs
    // from the high edge. The edges land one 26.6 unit outside: S0 maps to P0 - 1 and S1 to P1 +
    // 1.
    forEachPoint(g, [&](TOutlinePoint& p) {
        std::int32_t& v = d == 1 ? p.y : p.x;
        if (v <= mid)
            v = P0 + (TFixed::fromInt(v - S0) * r).round() - 1;
        else
            v = P1 - (TFixed::fromInt(S1 - v) * r).round() + 1;
    });
}

}  // namespace OrvRender
