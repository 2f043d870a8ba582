// Stroked outlines: centre-line glyphs drawn with the engine's pen, or, in the pixel-pen mode,
// walked in whole pixels with the pen rectangle stamped at every pixel (staircase corners dropped,
// runs of stamps merged into larger rectangles); and the pixel box a stroked outline covers.
#include <algorithm>
#include <cstdlib>

#include "render/or_engine.h"
#include "render/or_graphics_context.h"

namespace OrvRender {

namespace {

// Point capacities for penCurve's subdivision stack. Both curve kinds use an array of the larger
// size.
constexpr int kConicStack = 93;
constexpr int kCubicStack = 91;

std::int32_t Sign(std::int64_t v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

TRect Moved(const TRect& r, TPoint p) { return {r.left + p.x, r.top + p.y, r.right + p.x, r.bottom + p.y}; }

}  // namespace

// Holds the last two pixels unstamped. When a third pixel arrives and the middle one is the corner
// of a horizontal-then-vertical or vertical-then-horizontal step, the corner is dropped:
// (0,0),(1,0),(1,1) leaves (0,0),(1,1) pending. Otherwise the oldest pixel is stamped and the
// window slides.
void CGraphicsContext::addPenPoint(TPoint p) {
    if (pendingCount < 2) {
        pendingPixels[pendingCount++] = {p.x, p.y, 0};
        return;
    }
    const TOutlinePoint& q0 = pendingPixels[0];
    const TOutlinePoint& q1 = pendingPixels[1];
    const bool corner = (q0.y == q1.y && q1.x == p.x) || (q0.x == q1.x && q1.y == p.y);
    if (!corner) {
        mergePenRect(Moved(penRect, {q0.x, q0.y}));
        pendingPixels[0] = pendingPixels[1];
    }
    pendingPixels[1] = {p.x, p.y, 0};
}

void CGraphicsContext::mergePenRect(const TRect& r) {
    TRect& p = pendingRect;
    // The rectangle grows if r has the same rows and touches or overlaps horizontally, or the same
    // columns and touches or overlaps vertically: {0,0,2,2} plus {2,0,4,2} gives {0,0,4,2}. Any
    // other r fills the pending rectangle, ignoring errors, and replaces it.
    if (!p.isEmpty() && r.top == p.top && r.bottom == p.bottom && p.right >= r.left && r.right >= p.left) {
        if (r.left < p.left) p.left = r.left;
        if (r.right > p.right) p.right = r.right;
    } else if (!p.isEmpty() && r.left == p.left && r.right == p.right && p.bottom >= r.top && r.bottom >= p.top) {
        if (r.top < p.top) p.top = r.top;
        if (r.bottom > p.bottom) p.bottom = r.bottom;
    } else {
        if (!p.isEmpty()) {
            TError ignored;
            fillRect(ignored, p, false);
        }
        p = r;
    }
}

void CGraphicsContext::flushPen() {
    // Held pixels are stamped newest first, then the merged rectangle is filled. The zero
    // rectangle afterwards means nothing is pending.
    for (int i = pendingCount - 1; i >= 0; --i) mergePenRect(Moved(penRect, {pendingPixels[i].x, pendingPixels[i].y}));
    pendingCount = 0;
    if (!pendingRect.isEmpty()) {
        TError ignored;
        fillRect(ignored, pendingRect, false);
    }
    pendingRect = TRect{0, 0, 0, 0};
}

// A and B in pixels.
void CGraphicsContext::penLine(TPoint a, TPoint b) {
    // The end stamps go through the pending window, while the interior below is filled directly.
    addPenPoint(a);
    if (a.x != b.x || a.y != b.y) addPenPoint(b);
    const std::int64_t dx = std::int64_t{b.x} - a.x, dy = std::int64_t{b.y} - a.y;
    const std::int32_t sx = Sign(dx), sy = Sign(dy);
    TRect ra = Moved(penRect, a), rb = Moved(penRect, b);
    TError ignored;
    if (dx == 0 || dy == 0) {
        // The end stamps are pulled one pixel inward and their union is filled. For example, a =
        // (0,0), b = (5,0) with pen {0,0,1,1} fills {1,0,5,1}. When a == b, both signs are zero
        // and the pen at a is filled.
        ra = Moved(ra, {sx, sy});
        rb = Moved(rb, {-sx, -sy});
        TRect u = ra;
        u.unite(rb);
        if (!u.isEmpty()) fillRect(ignored, u, false);
        return;
    }
    const std::int64_t adx = std::llabs(dx), ady = std::llabs(dy);
    // The walk is written for y major; x major runs it with the axes exchanged.
    const bool yMajor = adx < ady;
    const std::int64_t minor = yMajor ? adx : ady, major = yMajor ? ady : adx;
    const std::int32_t sMinor = yMajor ? sx : sy, sMajor = yMajor ? sy : sx;
    // lo and hi select the major-axis edges and side shifts along the minor axis, so one loop
    // serves both orientations.
    auto lo = [&](TRect& r) -> std::int32_t& { return yMajor ? r.top : r.left; };
    auto hi = [&](TRect& r) -> std::int32_t& { return yMajor ? r.bottom : r.right; };
    auto side = [&](TRect& r, std::int32_t s) {
        if (yMajor) {
            r.left += s;
            r.right += s;
        } else {
            r.top += s;
            r.bottom += s;
        }
    };
    // This is a Bresenham error term. It gains 2*minor per step; when it is non-negative, both
    // stamps take a minor step toward each other and it drops by 2*major.
    std::int64_t e = 2 * minor - major;
    for (;;) {
        if (e >= 0) {
            e -= 2 * major;
            side(ra, sMinor);
            side(rb, -sMinor);
        }
        // Each pass moves the start stamp one pixel toward b and the end stamp one toward a,
        // filling each. Single-pixel moves guarantee the leading edges meet exactly.
        lo(ra) += sMajor;
        if (lo(ra) == lo(rb)) break;
        hi(ra) += sMajor;
        fillRect(ignored, ra, false);
        lo(rb) -= sMajor;
        if (lo(ra) == lo(rb)) break;
        hi(rb) -= sMajor;
        fillRect(ignored, rb, false);
        e += 2 * minor;
    }
}

// A conic of 3 or a cubic of 4 points in 1/1024 pixel.
void CGraphicsContext::penCurve(const TPoint* points, int n) {
    // The bias decides exact halves towards the control point's side.
    TPoint bias{0, 0};
    {
        const std::int64_t cx = std::int64_t{points[n - 1].x} - points[0].x, cy = std::int64_t{points[n - 1].y} - points[0].y;
        const std::int64_t ex = std::int64_t{points[1].x} - points[0].x, ey = std::int64_t{points[1].y} - points[0].y;
        const std::int64_t length = OrvBase::VectorLength(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy));
        if (length != 0) {
            // t is the control point's projection onto the chord as a 16.16 fraction of the chord,
            // and f is its foot on the chord. The bias points from f toward the control point, one
            // unit per axis.
            const std::int64_t t = (((cx * ex + cy * ey) / length) * 65536) / length;
            const std::int64_t fx = points[0].x + ((cx * t + 0x8000) >> 16), fy = points[0].y + ((cy * t + 0x8000) >> 16);
            bias = {fx < points[1].x ? 1 : -1, fy < points[1].y ? 1 : -1};
            if (state.reverseBias) bias = {-bias.x, -bias.y};
        }
    }
    // Rounds 1/1024 units to pixels: 1536 (1.5 px) becomes 2 with bias +1 and 1 with bias -1.
    auto pixel = [&](TPoint p) {
        return TPoint{static_cast<std::int32_t>((std::int64_t{p.x} + bias.x + 512) >> 10),
                      static_cast<std::int32_t>((std::int64_t{p.y} + bias.y + 512) >> 10)};
    };
    const int limit = n == 3 ? kConicStack : kCubicStack;
    // The stack holds the pieces end first, so the piece that starts at the current pixel is on top.
    TPoint stack[kConicStack];
    // stack[top] holds points[0], so each piece reads in forward order.
    for (int i = 0; i < n; ++i) stack[i] = points[n - 1 - i];
    int top = n - 1;
    TPoint s = pixel(points[0]);
    addPenPoint(s);
    while (top > 0) {
        TPoint piece[4];
        for (int i = 0; i < n; ++i) piece[i] = stack[top - i];
        const TPoint e = pixel(piece[n - 1]);
        TRect box{std::min(s.x, e.x), std::min(s.y, e.y), std::max(s.x, e.x), std::max(s.y, e.y)};
        for (int i = 1; i < n - 1; ++i) {
            const TPoint c = pixel(piece[i]);
            box.left = std::min(box.left, c.x);
            box.top = std::min(box.top, c.y);
            box.right = std::max(box.right, c.x);
            box.bottom = std::max(box.bottom, c.y);
        }
        const std::int64_t w = std::int64_t{box.right} - box.left, h = std::int64_t{box.bottom} - box.top;
        bool done = true;
        // A piece whose pixels are all within one step of each other only adds its end pixel.
        if (w <= 1 && h <= 1) {
            addPenPoint(e);
        } else if (w == 0) {
            // A single-column piece is walked pixel by pixel from s to the far edge of its box; a
            // single-row piece works the same way.
            if (s.y == box.top)
                for (std::int32_t y = s.y + 1; y <= box.bottom; ++y) addPenPoint({s.x, y});
            else
                for (std::int32_t y = box.bottom - 1; y >= box.top; --y) addPenPoint({s.x, y});
        } else if (h == 0) {
            if (s.x == box.left)
                for (std::int32_t x = s.x + 1; x <= box.right; ++x) addPenPoint({x, s.y});
            else
                for (std::int32_t x = box.right - 1; x >= box.left; --x) addPenPoint({x, s.y});
        } else if (n == 3 && w == h) {
            // mx and my are the midpoint of s and e in 1/1024 units. A conic whose control lies
            // within 512 of that midpoint on each axis, and less than 512 away in distance (512
            // squared is 0x40000), is drawn as a diagonal line.
            const std::int64_t mx = (std::int64_t{s.x} + e.x) * 512, my = (std::int64_t{s.y} + e.y) * 512;
            const std::int64_t ddx = piece[1].x - mx, ddy = piece[1].y - my;
            if (std::llabs(ddx) <= 512 && std::llabs(ddy) <= 512 && ddx * ddx + ddy * ddy < 0x40000)
                penLine(s, e);
            else
                done = false;
        } else {
            done = false;
        }
        if (done) {
            // The end stays on the stack as the next piece's start, so only n - 1 entries are
            // popped.
            s = e;
            top -= n - 1;
            continue;
        }
        TPoint halves[7];
        for (int i = 0; i < n; ++i) halves[i] = piece[i];
        if (n == 3)
            splitConic(halves);
        else
            splitCubic(halves);
        OrvBase::assertCondition(top + n <= limit);
        const int base = top - (n - 1);
        // The 2n-1 half points replace the piece, stored reversed so the first half is on top. A
        // conic at top 2 fills stack[0..4] and leaves top at 4.
        for (int k = 0; k < 2 * n - 1; ++k) stack[base + k] = halves[2 * n - 2 - k];
        top = base + 2 * n - 2;
    }
}

TError CGraphicsContext::strokeContourWithPixelPen(TError& result, const TOutlinePoint* points, int count,
                                                   bool is26Dot6) {
    result.set(0);
    TPoint buffer[4];
    int n = 0, prev = 0;
    bool lineDrawn = false, d = false;
    // work scales 26.6 by 16 into 1/1024 units. pixel rounds 26.6 to the nearest pixel, so 96
    // becomes 2.
    auto work = [](TPoint p) { return TPoint{p.x * 16, p.y * 16}; };  // 26.6 to 1/1024
    auto pixel = [](TPoint p) { return TPoint{(p.x + 32) >> 6, (p.y + 32) >> 6}; };
    for (int i = 0; i < count; ++i) {
        const TPoint p = is26Dot6 ? TPoint{points[i].x, points[i].y}
                                  : TPoint{static_cast<std::int32_t>(static_cast<std::uint32_t>(points[i].x) << 6),
                                           static_cast<std::int32_t>(static_cast<std::uint32_t>(points[i].y) << 6)};
        // The first point always opens as on-curve. While a curve is open, later off points keep
        // its tag, so a conic never turns into a cubic.
        int k = i == 0 ? 0 : points[i].tag;
        if (prev && k) k = prev;
        // Two conic controls in a row get their midpoint M inserted as an on-curve point: A, B, C,
        // D with B and C tagged 1 draws A-B-M, then M-C-D.
        if (prev == 1 && k == 1 && n == 2)
            buffer[n++] = {static_cast<std::int32_t>((std::int64_t{buffer[1].x} + p.x) / 2),
                           static_cast<std::int32_t>((std::int64_t{buffer[1].y} + p.y) / 2)};
        OrvBase::assertCondition(n < 4);
        buffer[n++] = p;
        if (prev == 1 && n >= 3) {
            const TPoint curve[3] = {work(buffer[0]), work(buffer[1]), work(buffer[2])};
            penCurve(curve, 3);
            // The curve's end becomes the next start, and any control already read (buffer[3])
            // moves down with it.
            buffer[0] = buffer[2];
            buffer[1] = buffer[3];
            n -= 2;
            lineDrawn = false;
        } else if (prev == 2 && n == 4) {
            const TPoint curve[4] = {work(buffer[0]), work(buffer[1]), work(buffer[2]), work(buffer[3])};
            penCurve(curve, 4);
            buffer[0] = buffer[3];
            n = 1;
            k = 0;
            lineDrawn = false;
        } else if (prev == 0 && k == 0 && n == 2) {
            // The first line after the start or after a curve records whether it rises, and is
            // drawn from its smaller-y end. Later lines flush the pen first, and the direction
            // flips after every line that is not horizontal.
            if (lineDrawn)
                flushPen();
            else
                d = buffer[1].y < buffer[0].y;
            if (d)
                penLine(pixel(buffer[1]), pixel(buffer[0]));
            else
                penLine(pixel(buffer[0]), pixel(buffer[1]));
            if (i == count - 1) break;
            if (buffer[1].y != buffer[0].y) d = !d;
            buffer[0] = buffer[1];
            n = 1;
            lineDrawn = true;
        }
        prev = k;
    }
    flushPen();
    return result;
}

TError CGraphicsContext::drawStrokedOutline(TError& result, const OrvBase::MPath& path, const OrvBase::TArray* flags) {
    result.set(0);
    // With neither flags nor a pixel pen, the path is filled through fillOutline instead of
    // stroked.
    if (!flags && !pixelPen) return fillOutline(result, path, 6, false, true, nullptr);
    if (!pixelPen) engine.setTransform(state.penTransform);
    COutline scratch;
    for (int i = 0; i < path.contourCount() && !result.code(); ++i) {
        const TOutlinePoint *first = nullptr, *end = nullptr;
        path.contour(i, first, end);
        const int count = static_cast<int>(end - first);
        // Flags are read as int32 values, and contours past the array's end get 0. Bit 1 skips the
        // contour.
        const std::int32_t flag = flags && i < flags->count() ? *static_cast<const std::int32_t*>(flags->at(i)) : 0;
        if ((flag & 1) || count < 1) continue;
        if (pixelPen) {
            strokeContourWithPixelPen(result, first, count, true);
        } else if (count >= 2) {
            scratch.clear();
            if (!scratch.addStroke(result, engine, first, count, true).code()) rasterizeOutline(result, scratch, nullptr);
        }
        // Bit 2 also fills the contour itself, shifted by half the dot size modulo 64; a 64-unit
        // dot gives a 32-unit (half-pixel) shift.
        if ((flag & 2) && !result.code()) {
            scratch.clear();
            if (scratch.appendContour(result, first, count).code()) break;
            scratch.translate({(engine.dotWidth / 2) % 64, (engine.dotHeight / 2) % 64});
            rasterizeOutline(result, scratch, nullptr);
        }
    }
    return result;
}

void CGraphicsContext::strokeBounds(const OrvBase::MPath& path, TRect& box, const TRect* pen) const {
    const TRect& p = pen ? *pen : penRect;
    const std::int64_t pw = p.width(), ph = p.height();
    auto clamp = [](std::int64_t v) {
        return static_cast<std::int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
    };
    // These modes widen the extreme points by half the pen on each side, flooring at left/top and
    // rounding up at right/bottom. For example, x = 128 with pen width 3 gives (128 - 96) >> 6 = 0
    // on the left and (128 + 96 + 63) >> 6 = 4 on the right.
    if (state.renderMode == 2 || state.renderMode == 4) {
        OrvBase::TExtremePoints e;
        const TRect control = path.boundingBox(nullptr, &e);
        // A path with an empty box and no contours gets an all-zero box.
        if (control.isEmpty() && path.contourCount() == 0) {
            box = TRect{0, 0, 0, 0};
            return;
        }
        box = {clamp((std::int64_t{e.point[0].x} - 32 * pw) >> 6), clamp((std::int64_t{e.point[1].y} - 32 * ph) >> 6),
               clamp((std::int64_t{e.point[2].x} + 32 * pw + 63) >> 6),
               clamp((std::int64_t{e.point[3].y} + 32 * ph + 63) >> 6)};
        return;
    }
    // Other modes add the pen rectangle's edges to the path box. Each sum is formed in 64 bits and
    // clamped to int32.
    const TRect b = path.boundingBox(nullptr, nullptr);
    box = {clamp(std::int64_t{b.left} + p.left), clamp(std::int64_t{b.top} + p.top), clamp(std::int64_t{b.right} + p.right),
           clamp(std::int64_t{b.bottom} + p.bottom)};
}

}  // namespace OrvRender
