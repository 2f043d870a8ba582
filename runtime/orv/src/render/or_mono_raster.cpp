/*
 * Rasterizes an outline path into a 1-bit intensity map, using scanline profiles kept in a
 * caller-supplied pool of 32-bit words. render() runs pass() twice, first along rows and then with
 * x and y swapped along columns; the second pass only marks pixels for spans thinner than one
 * pixel. Each pass turns every contour into profiles, which are stretches of the contour that move
 * steadily up or down, each holding one x per scanline it crosses. The scanlines where profiles
 * begin and end are kept as sorted turns at the far end of the pool. sweep() then walks the
 * scanlines with rising profiles in one list and falling ones in another, both ordered by x, and
 * fills between matching pairs, adding dropout pixels where a pair straddles no pixel centre. When
 * the pool runs out, pass() halves its band of scanlines and does each half on its own.
 */
#include "render/or_mono_raster.h"

#include "render/or_raster_handle.h"

#include <algorithm>
#include <new>

namespace OrvRender {

namespace {

// Coordinates carry 10 fractional bits, so one pixel is 1024 units; 26.6 input is multiplied by 16
// to reach this scale.
constexpr std::int32_t kPrecision = 1024;
constexpr std::int32_t kHalf = 512;
// Curve pieces rising this far (an eighth of a pixel) or more are split before a crossing is
// interpolated, so each remaining piece holds at most one scanline.
constexpr std::int32_t kCurveStep = 128;
// In spanVertical, a span no more than this much wider than one pixel still sets only a single
// pixel.
constexpr std::int32_t kJitter = 24;
constexpr int kMaxBezier = 64;  // arcs on a curve's stack
// Marks an absent profile or the end of a list.
constexpr std::int32_t kNone = -1;
constexpr std::int32_t kMaxInput = (1 << 25) - 1;  // 26.6 values whose scaled form keeps differences in 32 bits

// The masks round to a multiple of one pixel and also work for negatives in two's complement:
// floorP(-1) is -1024 and ceilingP(1) is 1024. truncP gives the matching pixel index by arithmetic
// shift.
std::int64_t floorP(std::int64_t v) { return v & -std::int64_t{kPrecision}; }
std::int64_t ceilingP(std::int64_t v) { return (v + kPrecision - 1) & -std::int64_t{kPrecision}; }
std::int32_t truncP(std::int64_t v) { return static_cast<std::int32_t>(v >> 10); }
std::int32_t fracP(std::int64_t v) { return static_cast<std::int32_t>(v & (kPrecision - 1)); }

// Adds the offset, clamps, converts to 10 fractional bits and shifts down by half a pixel, so
// scanline k samples the pixel centres at k+0.5. For example, 64 (one pixel in 26.6) with no
// offset becomes 1024 - 512 = 512.
std::int32_t scaled(std::int32_t v, std::int32_t offset) {
    std::int64_t s = std::clamp<std::int64_t>(std::int64_t{v} + offset, -kMaxInput, kMaxInput);
    return static_cast<std::int32_t>(s * 16 - kHalf);
}


}  // namespace

// The pool is addressed in 4-byte words. A non-positive size leaves no room, so every conversion
// finds the pool full.
TMonoRaster::TMonoRaster(void* pool, std::int32_t poolBytes)
    : pool_(static_cast<std::int32_t*>(pool)), poolEnd_(poolBytes > 0 ? poolBytes / 4 : 0) {}

CMonoRaster::~CMonoRaster() { delete raster_; }

// Only format 0 maps are filled, and an empty path succeeds without touching the map. The row pass
// covers scanlines 0 to height-1 and the column pass 0 to width-1. offset is in the same units as
// the points and is added to every point.
TError TMonoRaster::render(TError& result, const OrvBase::MPath& path, TIntensityMap& map, const TPoint* offset) {
    result.set(0);
    if (path.contourCount() == 0) return result;
    if (map.format != 0) return result.set(OrvBase::kErrMapFormat);
    map_ = &map;
    path_ = &path;
    offset_ = offset ? *offset : TPoint{};
    if (map.width <= 0 || map.height <= 0) return result;
    if (std::int32_t r = pass(false, 0, map.height - 1)) return result.set(r);
    if (std::int32_t r = pass(true, 0, map.width - 1)) return result.set(r);
    return result;
}

// Converts and sweeps one band of scanlines at a time from a stack. When conversion fills the
// pool, the band is cut at its midpoint: the upper half is pushed above the lower half, so it is
// done first. For example, rows 0 to 99 become 49 to 99 on top and 0 to 48 beneath. Splitting
// fails with kErrBadPath once bandTop passes 6.
std::int32_t TMonoRaster::pass(bool flipped, std::int32_t low, std::int32_t high) {
    horizontal_ = flipped;
    struct Band {
        std::int32_t low, high;
    } bands[16];
    int bandTop = 0;
    bands[0] = {low, high};
    while (bandTop >= 0) {
        // Band edges become scanline positions in scaled units, clamped to 32 bits.
        minY_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{bands[bandTop].low} * kPrecision,
                                                                   -0x7FFFFFFF, 0x7FFFFFFF));
        maxY_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(std::int64_t{bands[bandTop].high} * kPrecision,
                                                                   -0x7FFFFFFF, 0x7FFFFFFF));
        // Each band reuses the pool from its start.
        top_ = 0;
        std::int32_t r = convertGlyph(flipped);
        if (r == OrvBase::kErrMonoPoolFull) {
            std::int32_t i = bands[bandTop].low, j = bands[bandTop].high;
            std::int32_t k = static_cast<std::int32_t>((std::int64_t{i} + j) / 2);
            if (bandTop > 6 || k < i) return OrvBase::kErrBadPath;
            bands[bandTop + 1] = {k, j};
            bands[bandTop].high = k - 1;
            ++bandTop;
            continue;
        }
        if (r) return r;
        // first_ stays kNone when fewer than two profiles were built, which leaves nothing to
        // fill.
        if (first_ != kNone)
            if (std::int32_t s = sweep()) return s;
        --bandTop;
    }
    return 0;
}

// Builds every profile for the current band. top_ is the next free word from the pool's start,
// limit_ is the lowest word the turn list may reach, and current_ is the header of the profile
// being filled. Each profile's crossings follow its header directly.
std::int32_t TMonoRaster::convertGlyph(bool flipped) {
    first_ = kNone;
    joint_ = fresh_ = false;
    // Turns grow down from poolEnd_ and lower limit_, which starts one header below the end.
    limit_ = poolEnd_ - kProfileWords;
    turns_ = 0;
    current_ = top_;
    if (top_ + kProfileWords > poolEnd_) return OrvBase::kErrMonoPoolFull;
    // The first header is only claimed by newProfile. Its offset already points at top_ so that
    // endProfile sees an empty profile when a contour makes none.
    field(current_, kOffset) = top_;
    finished_ = 0;
    for (int c = 0, n = path_->contourCount(); c < n; ++c) {
        state_ = kUnknown;
        contourFirst_ = kNone;
        const OrvBase::TOutlinePoint* first;
        const OrvBase::TOutlinePoint* end;
        path_->contour(c, first, end);
        if (std::int32_t r = decomposeContour(first, end, flipped)) return r;
        // When a contour closes exactly on a scanline inside the band, and its last profile runs
        // the same way as its first, that scanline's crossing was stored at both ends. The last
        // copy is therefore dropped.
        if (fracP(lastY_) == 0 && lastY_ >= minY_ && lastY_ <= maxY_)
            if (contourFirst_ != kNone && field(contourFirst_, kFlow) == field(current_, kFlow)) --top_;
        std::int32_t last = current_;
        if (std::int32_t r = endProfile()) return r;
        // Links the contour's last profile back to its first, closing the ring of kNext links that
        // dropIsStub follows.
        if (contourFirst_ != kNone) field(last, kNext) = contourFirst_;
    }
    if (std::int32_t r = finalizeProfiles()) return r;
    // Fails if the profiles reached the turn list.
    return top_ < limit_ ? 0 : OrvBase::kErrMonoPoolFull;
}

// Walks one contour's points and sends lines and curves to lineTo, conicTo and cubicTo. Tag 0 is
// on the curve, tag 1 is a conic control, and tag 2 is a cubic control that must come in pairs.
// The contour always closes back to its start point; any other tag, or a lone cubic control, fails
// with kErrBadPath.
std::int32_t TMonoRaster::decomposeContour(const OrvBase::TOutlinePoint* first, const OrvBase::TOutlinePoint* end,
                                           bool flipped) {
    if (first == end) return OrvBase::kErrBadPath;
    auto point = [&](std::int64_t i, std::int32_t& x, std::int32_t& y) {
        x = scaled(first[i].x, offset_.x);
        y = scaled(first[i].y, offset_.y);
        if (flipped) std::swap(x, y);
    };
    std::int64_t last = end - first - 1, limit = last, i = 0;
    std::int32_t startX, startY, lastX, lastY;
    point(0, startX, startY);
    point(last, lastX, lastY);
    if (first[0].tag != 0 && first[0].tag != 1) return OrvBase::kErrBadPath;
    // A contour that starts on a conic control starts instead at its last point if that is on the
    // curve, and that point is then not visited again. Otherwise it starts at the midpoint of the
    // first and last controls, so controls at x 0 and 100 start at x 50. Setting i to -1 makes the
    // loop read point 0 as a control.
    if (first[0].tag == 1) {
        if (first[last].tag == 0) {
            startX = lastX;
            startY = lastY;
            --limit;
        } else {
            startX = static_cast<std::int32_t>((std::int64_t{startX} + lastX) / 2);
            startY = static_cast<std::int32_t>((std::int64_t{startY} + lastY) / 2);
        }
        i = -1;
    }
    lastX_ = startX;
    lastY_ = startY;
    while (i < limit) {
        ++i;
        std::int32_t x, y;
        point(i, x, y);
        if (first[i].tag == 0) {
            if (std::int32_t r = lineTo(x, y)) return r;
        } else if (first[i].tag == 1) {
            // Two conic controls in a row imply an on-curve point at their midpoint, so each
            // control is drawn as its own conic.
            std::int32_t cx = x, cy = y;
            bool closed = true;
            while (i < limit) {
                ++i;
                point(i, x, y);
                if (first[i].tag == 0) {
                    if (std::int32_t r = conicTo(cx, cy, x, y)) return r;
                    closed = false;
                    break;
                }
                if (first[i].tag != 1) return OrvBase::kErrBadPath;
                std::int32_t mx = static_cast<std::int32_t>((std::int64_t{cx} + x) / 2);
                std::int32_t my = static_cast<std::int32_t>((std::int64_t{cy} + y) / 2);
                if (std::int32_t r = conicTo(cx, cy, mx, my)) return r;
                cx = x;
                cy = y;
            }
            // The points ran out while a control was pending, so the curve closes onto the start
            // and the final line is not needed.
            if (closed) return conicTo(cx, cy, startX, startY);
        } else {
            // A cubic needs a second tag-2 point. Its end point is the point after that, or the
            // start point when the contour ends there.
            if (i + 1 > limit || first[i + 1].tag != 2) return OrvBase::kErrBadPath;
            std::int32_t c2x, c2y;
            point(i + 1, c2x, c2y);
            i += 2;
            if (i <= limit) {
                std::int32_t tx, ty;
                point(i, tx, ty);
                if (std::int32_t r = cubicTo(x, y, c2x, c2y, tx, ty)) return r;
                continue;
            }
            return cubicTo(x, y, c2x, c2y, startX, startY);
        }
    }
    return lineTo(startX, startY);
}

// Starts a profile of the given direction in header current_. Only the very first profile claims
// its header here; later headers are claimed by endProfile. fresh_ tells the next stored crossing
// to record the profile's first scanline in kStart.
std::int32_t TMonoRaster::newProfile(State direction) {
    if (first_ == kNone) {
        current_ = top_;
        first_ = current_;
        top_ += kProfileWords;
    }
    if (top_ >= limit_) return OrvBase::kErrMonoPoolFull;
    field(current_, kFlow) = direction == kAscending ? 1 : -1;
    field(current_, kStart) = 0;
    field(current_, kHeight) = 0;
    field(current_, kOffset) = top_;
    field(current_, kLink) = kNone;
    field(current_, kNext) = kNone;
    if (contourFirst_ == kNone) contourFirst_ = current_;
    state_ = direction;
    fresh_ = true;
    joint_ = false;
    return 0;
}

// Closes the current profile, whose height is the number of crossings written since its offset. A
// non-empty profile gets a new header claimed right after its crossings and linked through kNext.
// An empty profile keeps its header for reuse, and a negative height fails.
std::int32_t TMonoRaster::endProfile() {
    std::int32_t h = top_ - field(current_, kOffset);
    if (h < 0) return OrvBase::kErrNegativeProfile;
    if (h > 0) {
        if (top_ + kProfileWords > poolEnd_) return OrvBase::kErrMonoPoolFull;
        std::int32_t old = current_;
        field(old, kHeight) = h;
        current_ = top_;
        top_ += kProfileWords;
        field(current_, kHeight) = 0;
        field(current_, kOffset) = top_;
        field(old, kNext) = current_;
        ++finished_;
    }
    if (top_ >= limit_) return OrvBase::kErrMonoPoolFull;
    joint_ = false;
    return 0;
}

// A change in the direction of y ends the current profile and starts one in the new direction. A
// horizontal segment starts nothing and adds no crossings.
std::int32_t TMonoRaster::lineTo(std::int32_t x, std::int32_t y) {
    switch (state_) {
        case kUnknown:
            if (y > lastY_) {
                if (std::int32_t r = newProfile(kAscending)) return r;
            } else if (y < lastY_) {
                if (std::int32_t r = newProfile(kDescending)) return r;
            }
            break;
        case kAscending:
            if (y < lastY_) {
                if (std::int32_t r = endProfile()) return r;
                if (std::int32_t r = newProfile(kDescending)) return r;
            }
            break;
        case kDescending:
            if (y > lastY_) {
                if (std::int32_t r = endProfile()) return r;
                if (std::int32_t r = newProfile(kAscending)) return r;
            }
            break;
    }
    std::int32_t r = 0;
    if (state_ == kAscending) r = lineUp(lastX_, lastY_, x, y, minY_, maxY_);
    else if (state_ == kDescending) r = lineDown(lastX_, lastY_, x, y, minY_, maxY_);
    if (r) return r;
    lastX_ = x;
    lastY_ = y;
    return 0;
}

// Stores x at each scanline from y1 up to y2, clipped to miny..maxy, using an error-term walk so
// that no division runs per scanline. For example, (0,0) to (1024,3072) gives ix 341 and rx 1024,
// and stores four crossings: 0, 341, 682 and 1024, with the remainder carrying one unit at the
// last step.
std::int32_t TMonoRaster::lineUp(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2, std::int64_t miny,
                                 std::int64_t maxy) {
    std::int64_t dx = x2 - x1, dy = y2 - y1;
    if (dy <= 0 || y2 < miny || y1 > maxy) return 0;
    std::int32_t e1, e2;
    std::int32_t f1, f2;
    // When clipped at miny, x moves to the band's bottom edge, which is a whole scanline because
    // bands start on pixel multiples.
    if (y1 < miny) {
        x1 += OrvBase::MulDiv(static_cast<std::int32_t>(dx), static_cast<std::int32_t>(miny - y1),
                              static_cast<std::int32_t>(dy));
        e1 = truncP(miny);
        f1 = 0;
    } else {
        e1 = truncP(y1);
        f1 = fracP(y1);
    }
    if (y2 > maxy) {
        e2 = truncP(maxy);
        f2 = 0;
    } else {
        e2 = truncP(y2);
        f2 = fracP(y2);
    }
    // Starting between scanlines, the first crossing is the next scanline up, reached by moving x
    // along the slope. If no scanline is reached before y2, nothing is stored.
    if (f1 > 0) {
        if (e1 == e2) return 0;
        x1 += dx * (kPrecision - f1) / dy;
        ++e1;
    } else if (joint_) {
        --top_;
        joint_ = false;
    }
    // Remembers whether this piece ends exactly on a scanline, for the next piece's check.
    joint_ = f2 == 0;
    if (fresh_) {
        field(current_, kStart) = e1;
        fresh_ = false;
    }
    std::int64_t size = std::int64_t{e2} - e1 + 1;
    if (top_ + size >= limit_) return OrvBase::kErrMonoPoolFull;
    std::int64_t ix, rx, sign;
    if (dx > 0) {
        ix = (kPrecision * dx) / dy;
        rx = (kPrecision * dx) % dy;
        sign = 1;
    } else {
        ix = -((kPrecision * -dx) / dy);
        rx = (kPrecision * -dx) % dy;
        sign = -1;
    }
    // The error term starts at -dy and gains rx each scanline. On reaching zero it pays back dy,
    // and x gets one more unit in the slope's direction.
    std::int64_t ax = -dy;
    while (size-- > 0) {
        word(top_++) = static_cast<std::int32_t>(x1);
        x1 += ix;
        ax += rx;
        if (ax >= 0) {
            ax -= dy;
            x1 += sign;
        }
    }
    return 0;
}

// Mirrors y so that a falling segment rises, reusing lineUp. The crossings are then stored from
// the highest scanline down, and kStart, set from the mirrored scanline, is negated back to that
// highest scanline.
std::int32_t TMonoRaster::lineDown(std::int64_t x1, std::int64_t y1, std::int64_t x2, std::int64_t y2,
                                   std::int64_t miny, std::int64_t maxy) {
    bool wasFresh = fresh_;
    std::int32_t r = lineUp(x1, -y1, x2, -y2, -maxy, -miny);
    if (wasFresh && !fresh_) field(current_, kStart) = -field(current_, kStart);
    return r;
}

// Stores crossings for the rising curve on top of the arc stack, whose points run from arc[degree]
// (start) to arc[0] (end). Pieces at least kCurveStep tall are halved on the stack; shorter ones
// hold at most one scanline, where x is interpolated linearly between the piece's ends. finish
// pops the curve's points, leaving its end point as the start of the piece below.
template <int degree>
std::int32_t TMonoRaster::bezierUp(std::int64_t miny, std::int64_t maxy) {
    Arc* arc = arc_;
    Arc* startArc = arc;
    std::int64_t y1 = arc[degree].y, y2 = arc[0].y;
    auto finish = [&] {
        arc_ -= degree;
        return 0;
    };
    if (y2 < miny || y1 > maxy) return finish();
    // e is the next scanline to record and e2 the last, both in scaled units. A start exactly on a
    // scanline is stored straight from the start point.
    std::int64_t e2 = std::min(floorP(y2), maxy);
    std::int64_t e, e0;
    if (y1 < miny) {
        e = e0 = miny;
    } else {
        e = e0 = ceilingP(y1);
        if (fracP(y1) == 0) {
            if (joint_) {
                --top_;
                joint_ = false;
            }
            if (top_ >= limit_) return OrvBase::kErrMonoPoolFull;
            word(top_++) = arc[degree].x;
            e += kPrecision;
        }
    }
    if (fresh_) {
        field(current_, kStart) = truncP(e0);
        fresh_ = false;
    }
    if (e2 < e) return finish();
    if (top_ + truncP(e2 - e) + 1 >= limit_) return OrvBase::kErrMonoPoolFull;
    // The halving loop works on locals (the next crossing's place, the joint flag), which the
    // pool's words could otherwise alias.
    std::int32_t* out = pool_ + top_;
    bool joint = joint_;
    // Splitting stops once another split would run past the arc stack; a tall piece is then
    // interpolated as if it were short.
    Arc* const arcLimit = arcBase_ + degree * kMaxBezier + 1;
    while (arc >= startArc && e <= e2) {
        joint = false;
        y2 = arc[0].y;
        // The piece ends above the next scanline, so it holds that crossing: a tall piece is
        // split, and a short one is interpolated and popped.
        if (y2 > e) {
            y1 = arc[degree].y;
            if (y2 - y1 >= kCurveStep && arc + 2 * degree < arcLimit) {
                if (degree == 2) OrvBase::splitConic(arc);
                else OrvBase::splitCubic(arc);
                arc += degree;
            } else {
                // The arc is shorter than the curve step here (unless the stack is full): the
                // product and the division fit 32 bits whenever the horizontal extent does, and
                // a 32-bit division is several times faster (both truncate alike).
                const std::int64_t dx = std::int64_t{arc[0].x} - arc[degree].x, t = e - y1, span = y2 - y1;
                std::int64_t x;
                if (dx > -(1 << 23) && dx < (1 << 23) && t > -256 && t < 256 && span > 0 && span <= 0x7FFFFFFF)
                    x = arc[degree].x + static_cast<std::int32_t>(dx * t) / static_cast<std::int32_t>(span);
                else
                    x = arc[degree].x + dx * t / span;
                *out++ = static_cast<std::int32_t>(x);
                arc -= degree;
                e += kPrecision;
            }
        } else {
            // The piece ends at or below the next scanline. An end exactly on the scanline is
            // stored and marked as a joint for the following piece.
            if (y2 == e) {
                joint = true;
                *out++ = arc[0].x;
                e += kPrecision;
            }
            arc -= degree;
        }
    }
    top_ = static_cast<std::int32_t>(out - pool_);
    joint_ = joint;
    return finish();
}

// Mirrors the curve's y so that bezierUp handles a falling curve, then undoes the kStart mirroring
// as lineDown does. Only arc[0] is restored afterwards, because it stays on the stack as the next
// piece's start while the rest has been popped.
template <int degree>
std::int32_t TMonoRaster::bezierDown(std::int64_t miny, std::int64_t maxy) {
    Arc* arc = arc_;
    for (int i = 0; i <= degree; ++i) arc[i].y = -arc[i].y;
    bool wasFresh = fresh_;
    std::int32_t r = bezierUp<degree>(-maxy, -miny);
    if (wasFresh && !fresh_) field(current_, kStart) = -field(current_, kStart);
    arc[0].y = -arc[0].y;
    return r;
}

// Flattens a conic into rising or falling pieces on an arc stack local to this call. The top piece
// is split while its control's y lies outside the range of its ends, since the piece then turns,
// and flat pieces are dropped. Other pieces start a new profile on a change of direction and go to
// bezierUp or bezierDown, which pop them; the loop ends when the stack is empty.
std::int32_t TMonoRaster::conicTo(std::int32_t cx, std::int32_t cy, std::int32_t x, std::int32_t y) {
    TArcStack<2 * kMaxBezier + 1> arcs;
    Arc* stack = arcs.p;
    arcBase_ = stack;
    arc_ = stack;
    // arc[0] is the end, arc[1] the control and arc[2] the current point.
    stack[0] = {x, y};
    stack[1] = {cx, cy};
    stack[2] = {lastX_, lastY_};
    do {
        Arc* arc = arc_;
        std::int32_t y1 = arc[2].y, y2 = arc[1].y, y3 = arc[0].y;
        std::int32_t ymin = std::min(y1, y3), ymax = std::max(y1, y3);
        if ((y2 < ymin || y2 > ymax) && arc + 4 < stack + 2 * kMaxBezier + 1) {
            OrvBase::splitConic(arc);
            arc_ += 2;
        } else if (y1 == y3) {
            arc_ -= 2;
        } else {
            State direction = y1 < y3 ? kAscending : kDescending;
            if (state_ != direction) {
                if (state_ != kUnknown)
                    if (std::int32_t r = endProfile()) return r;
                if (std::int32_t r = newProfile(direction)) return r;
            }
            std::int32_t r = direction == kAscending ? bezierUp<2>(minY_, maxY_) : bezierDown<2>(minY_, maxY_);
            if (r) return r;
        }
    } while (arc_ >= stack);
    lastX_ = x;
    lastY_ = y;
    return 0;
}

// Works as conicTo does, with arc[3] as the current point; a piece is split while either control's
// y lies outside the range of its ends.
std::int32_t TMonoRaster::cubicTo(std::int32_t c1x, std::int32_t c1y, std::int32_t c2x, std::int32_t c2y,
                                  std::int32_t x, std::int32_t y) {
    TArcStack<3 * kMaxBezier + 1> arcs;
    Arc* stack = arcs.p;
    arcBase_ = stack;
    arc_ = stack;
    stack[0] = {x, y};
    stack[1] = {c2x, c2y};
    stack[2] = {c1x, c1y};
    stack[3] = {lastX_, lastY_};
    do {
        Arc* arc = arc_;
        std::int32_t y1 = arc[3].y, y2 = arc[2].y, y3 = arc[1].y, y4 = arc[0].y;
        std::int32_t ymin1 = std::min(y1, y4), ymax1 = std::max(y1, y4);
        std::int32_t ymin2 = std::min(y2, y3), ymax2 = std::max(y2, y3);
        if ((ymin2 < ymin1 || ymax2 > ymax1) && arc + 6 < stack + 3 * kMaxBezier + 1) {
            OrvBase::splitCubic(arc);
            arc_ += 3;
        } else if (y1 == y4) {
            arc_ -= 3;
        } else {
            State direction = y1 <= y4 ? kAscending : kDescending;
            if (state_ != direction) {
                if (state_ != kUnknown)
                    if (std::int32_t r = endProfile()) return r;
                if (std::int32_t r = newProfile(direction)) return r;
            }
            std::int32_t r = direction == kAscending ? bezierUp<3>(minY_, maxY_) : bezierDown<3>(minY_, maxY_);
            if (r) return r;
        }
    } while (arc_ >= stack);
    lastX_ = x;
    lastY_ = y;
    return 0;
}

// Inserts scanline y into the ascending turn list and ignores a y already present. The list grows
// downward and lowers limit_, and running into the profiles fails. For example, turns 10 and 30
// with y 20 shift 20 into place and push 10 into the new lowest slot, giving 10, 20, 30.
std::int32_t TMonoRaster::insertTurn(std::int32_t y) {
    // turn(i) = pool[poolEnd - turns + i], ascending in i.
    auto turn = [this](std::int32_t i) -> std::int32_t& { return pool_[poolEnd_ - turns_ + i]; };
    std::int32_t n = turns_ - 1;
    while (n >= 0 && y < turn(n)) --n;
    if (n >= 0 && y > turn(n)) {
        while (n >= 0) {
            std::int32_t y2 = turn(n);
            turn(n) = y;
            y = y2;
            --n;
        }
    }
    if (n < 0) {
        --limit_;
        if (limit_ <= top_) return OrvBase::kErrMonoPoolFull;
        ++turns_;
        turn(0) = y;
    }
    return 0;
}

// Chains the finished profiles through kLink in pool order, since each header follows the previous
// profile's crossings. It adds each profile's lowest scanline, and the scanline just past its
// highest, as turns. Falling profiles were stored from the top, so kStart moves to their lowest
// scanline and kOffset to their last crossing, which sweep reads backwards by kFlow. With fewer
// than two profiles, first_ is cleared so that nothing is swept.
std::int32_t TMonoRaster::finalizeProfiles() {
    std::int32_t n = finished_;
    if (n <= 1) {
        first_ = kNone;
        return 0;
    }
    std::int32_t p = first_;
    while (n > 0) {
        field(p, kLink) = n > 1 ? field(p, kOffset) + field(p, kHeight) : kNone;
        std::int32_t bottom, topTurn;
        if (field(p, kFlow) < 0) {
            bottom = field(p, kStart) - field(p, kHeight) + 1;
            topTurn = field(p, kStart);
            field(p, kStart) = bottom;
            field(p, kOffset) += field(p, kHeight) - 1;
        } else {
            bottom = field(p, kStart);
            topTurn = field(p, kStart) + field(p, kHeight) - 1;
        }
        if (std::int32_t r = insertTurn(bottom)) return r;
        if (std::int32_t r = insertTurn(topTurn + 1)) return r;
        p = field(p, kLink);
        --n;
    }
    return 0;
}

// Inserts profile into list ordered by kX, after any equal entries, so entries with equal keys
// keep arrival order.
void TMonoRaster::sortedInsert(std::int32_t& list, std::int32_t profile) {
    std::int32_t* place = &list;
    std::int32_t current = *place;
    std::int32_t x = field(profile, kX);
    while (current != kNone) {
        if (x < field(current, kX)) break;
        place = &field(current, kLink);
        current = *place;
    }
    field(profile, kLink) = current;
    *place = profile;
}

// Unlinks profile from list; a profile not in the list leaves it unchanged.
void TMonoRaster::remove(std::int32_t& list, std::int32_t profile) {
    std::int32_t* place = &list;
    while (*place != kNone) {
        if (*place == profile) {
            *place = field(profile, kLink);
            return;
        }
        place = &field(*place, kLink);
    }
}

// Loads each profile's x for the scanline being swept and advances its offset and remaining
// height, so it must be called once per list per scanline. It then restores x order by swapping
// the first out-of-order neighbours and restarting from the head.
void TMonoRaster::sortList(std::int32_t& list) {
    for (std::int32_t p = list; p != kNone; p = field(p, kLink)) {
        std::int32_t at = field(p, kOffset);
        // An offset outside the pool reads as x 0.
        field(p, kX) = at >= 0 && at < poolEnd_ ? word(at) : 0;
        field(p, kOffset) += field(p, kFlow);
        --field(p, kHeight);
    }
    std::int32_t* place = &list;
    std::int32_t p = list;
    if (p == kNone) return;
    std::int32_t q = field(p, kLink);
    while (q != kNone) {
        if (field(p, kX) <= field(q, kX)) {
            place = &field(p, kLink);
            p = q;
            q = field(q, kLink);
        } else {
            *place = q;
            std::int32_t next = field(q, kLink);
            field(q, kLink) = p;
            field(p, kLink) = next;
            place = &list;
            p = list;
            q = field(p, kLink);
        }
    }
}

// Fills the band. Profiles wait in waiting until their first scanline, counted down in kCountL,
// then move to left if rising or to right if falling. Each turn ends a stretch of scanlines with a
// fixed set of active profiles. Within a stretch the i-th left profile pairs with the i-th right
// one, and each pair's span is filled.
std::int32_t TMonoRaster::sweep() {
    std::int32_t waiting = kNone, left = kNone, right = kNone;
    // Starts inverted at the band's edges so that the profiles' own extents replace them.
    std::int32_t minY = truncP(maxY_), maxY = truncP(minY_);
    for (std::int32_t p = first_; p != kNone;) {
        std::int32_t next = field(p, kLink);
        minY = std::min(minY, field(p, kStart));
        maxY = std::max(maxY, field(p, kStart) + field(p, kHeight) - 1);
        field(p, kX) = 0;
        sortedInsert(waiting, p);
        p = next;
    }
    // Profiles that produced no turns cannot be swept.
    if (turns_ == 0) return OrvBase::kErrBadPath;
    // The row pass writes whole map rows, so the byte offset starts at the lowest scanline and
    // moves by one stride per scanline.
    if (!horizontal_) {
        traceIncrement_ = map_->stride;
        traceOffset_ = std::int64_t{minY} * map_->stride;
    }
    for (std::int32_t p = waiting; p != kNone; p = field(p, kLink)) field(p, kCountL) = field(p, kStart) - minY;
    auto lowestTurn = [this]() -> std::int32_t { return pool_[poolEnd_ - turns_]; };
    std::int32_t y = minY, yHeight = 0;
    // A lowest turn at minY only marks where the sweep already starts, so it is dropped.
    if (turns_ > 0 && lowestTurn() == minY) --turns_;
    while (turns_ > 0) {
        for (std::int32_t p = waiting; p != kNone;) {
            std::int32_t next = field(p, kLink);
            // yHeight is the height of the stretch just swept, and zero the first time through.
            field(p, kCountL) -= yHeight;
            if (field(p, kCountL) == 0) {
                remove(waiting, p);
                sortedInsert(field(p, kFlow) > 0 ? left : right, p);
            }
            p = next;
        }
        sortList(left);
        sortList(right);
        std::int32_t yChange = lowestTurn();
        --turns_;
        yHeight = yChange - y;
        while (y < yChange) {
            int dropouts = 0;
            for (std::int32_t l = left, r = right; l != kNone && r != kNone; l = field(l, kLink), r = field(r, kLink)) {
                std::int32_t x1 = field(l, kX), x2 = field(r, kX);
                if (x1 > x2) std::swap(x1, x2);
                // No pixel centre lies strictly between the two ends; for example, x1 100 and x2
                // 900 floor to 0 and ceil to 1024. Such pairs are set aside as dropouts, flagged
                // in the left profile's kCountL, which active profiles no longer use. They are
                // drawn after every span of the scanline so that their checks see the filled row.
                if (std::int64_t{x2} - x1 <= kPrecision && floorP(x1) + kPrecision == ceilingP(x2)) {
                    field(l, kX) = x1;
                    field(r, kX) = x2;
                    field(l, kCountL) = 1;
                    ++dropouts;
                    continue;
                }
                if (horizontal_) spanHorizontal(y, x1, x2);
                else spanVertical(y, x1, x2);
            }
            if (dropouts > 0) {
                for (std::int32_t l = left, r = right; l != kNone && r != kNone;
                     l = field(l, kLink), r = field(r, kLink)) {
                    if (!field(l, kCountL)) continue;
                    field(l, kCountL) = 0;
                    if (horizontal_) dropHorizontal(y, field(l, kX), field(r, kX), l, r);
                    else dropVertical(y, field(l, kX), field(r, kX), l, r);
                }
            }
            traceOffset_ += traceIncrement_;
            ++y;
            // The next stretch sorts after its new profiles are activated at the top of the loop.
            if (y < yChange) {
                sortList(left);
                sortList(right);
            }
        }
        // Profiles with no crossings left leave the lists before the next stretch.
        for (std::int32_t* list : {&left, &right})
            for (std::int32_t p = *list; p != kNone;) {
                std::int32_t next = field(p, kLink);
                if (field(p, kHeight) == 0) remove(*list, p);
                p = next;
            }
    }
    return 0;
}

// Sets the pixels of the current row whose centres lie between x1 and x2, most significant bit
// first; for example, pixels 3 to 5 in one byte use masks 0x1F and 0xFC, giving 0x1C. A span no
// more than kJitter wider than one pixel sets only its first pixel, so x1 0 and x2 1024 set pixel
// 0 alone.
void TMonoRaster::spanVertical(std::int32_t y, std::int32_t x1, std::int32_t x2) {
    (void)y;
    std::int32_t e1 = truncP(ceilingP(x1));
    std::int32_t e2 = std::int64_t{x2} - x1 - kPrecision <= kJitter ? e1 : truncP(floorP(x2));
    if (e2 < 0 || e1 >= map_->width) return;
    if (e1 < 0) e1 = 0;
    if (e2 >= map_->width) e2 = map_->width - 1;
    if (e2 < e1) return;
    std::uint8_t* row = map_->data + traceOffset_;
    std::int32_t c1 = e1 >> 3, c2 = e2 >> 3;
    auto f1 = static_cast<std::uint8_t>(0xFF >> (e1 & 7));
    auto f2 = static_cast<std::uint8_t>(~(0x7F >> (e2 & 7)));
    if (c2 > c1) {
        row[c1] |= f1;
        for (std::int32_t c = c1 + 1; c < c2; ++c) row[c] = 0xFF;
        row[c2] |= f2;
    } else {
        row[c1] |= static_cast<std::uint8_t>(f1 & f2);
    }
}

// Tells a dropout to be skipped when its two profiles meet on the contour. That is when left leads
// straight into right and has no crossings after this scanline, or when right leads into left and
// left begins at this scanline.
bool TMonoRaster::dropIsStub(std::int32_t y, std::int32_t left, std::int32_t right) {
    if (field(left, kNext) == right && field(left, kHeight) <= 0) return true;
    if (field(right, kNext) == left && field(left, kStart) == y) return true;
    return false;
}

// Sets one pixel of the current row for a dropout. If a centre lies within the span, its first
// pixel is set. Otherwise, when the two nearest centres are one pixel apart, nothing is added if
// the pixel right of the span is already set, and the pixel left of it is set if not.
void TMonoRaster::dropVertical(std::int32_t y, std::int32_t x1, std::int32_t x2, std::int32_t left, std::int32_t right) {
    std::int64_t e1 = ceilingP(x1), e2 = floorP(x2);
    std::uint8_t* row = map_->data + traceOffset_;
    if (e1 > e2) {
        if (e1 != e2 + kPrecision) return;
        if (dropIsStub(y, left, right)) return;
        std::int32_t c = truncP(e1);
        if (c >= 0 && c < map_->width && (row[c >> 3] & (0x80 >> (c & 7)))) return;
        e1 = e2;
    }
    std::int32_t c = truncP(e1);
    if (c >= 0 && c < map_->width) row[c >> 3] = static_cast<std::uint8_t>(row[c >> 3] | (0x80 >> (c & 7)));
}

// In the column pass, scanline y is a map column and the x values are rows. Only a span narrower
// than a pixel that holds exactly one row centre adds a pixel, at that row.
void TMonoRaster::spanHorizontal(std::int32_t y, std::int32_t x1, std::int32_t x2) {
    if (std::int64_t{x2} - x1 >= kPrecision) return;
    std::int64_t e1 = ceilingP(x1), e2 = floorP(x2);
    if (e1 != e2) return;
    std::int32_t e = truncP(e1);
    if (e < 0 || e >= map_->height || y < 0 || (y >> 3) >= map_->stride) return;
    std::uint8_t& byte = map_->data[std::int64_t{e} * map_->stride + (y >> 3)];
    byte = static_cast<std::uint8_t>(byte | (0x80 >> (y & 7)));
}

// Works as dropVertical does for the column pass, choosing between the rows on either side of the
// span and addressing bit y of each row.
void TMonoRaster::dropHorizontal(std::int32_t y, std::int32_t x1, std::int32_t x2, std::int32_t left,
                                 std::int32_t right) {
    if (y < 0 || (y >> 3) >= map_->stride) return;
    std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (y & 7));
    auto at = [&](std::int32_t row) -> std::uint8_t& { return map_->data[std::int64_t{row} * map_->stride + (y >> 3)]; };
    std::int64_t e1 = ceilingP(x1), e2 = floorP(x2);
    if (e1 > e2) {
        if (e1 != e2 + kPrecision) return;
        if (dropIsStub(y, left, right)) return;
        std::int32_t r = truncP(e1);
        if (r >= 0 && r < map_->height && (at(r) & bit)) return;
        e1 = e2;
    }
    std::int32_t r = truncP(e1);
    if (r >= 0 && r < map_->height) at(r) = static_cast<std::uint8_t>(at(r) | bit);
}

// Delegates to CreateRasterHandle with the caller's pool and size.
CMonoRaster* CreateMonoRaster(TError& result, void* pool, std::int32_t poolBytes) {
    return CreateRasterHandle<CMonoRaster, TMonoRaster>(result, pool, poolBytes);
}

}  // namespace OrvRender
