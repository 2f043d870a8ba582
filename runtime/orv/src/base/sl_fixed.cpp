/*
 * Implements arithmetic on values with 16 fraction bits, where 0x10000 is one, plus integer square
 * roots, vector lengths, sine and cosine, arctangent, angle differences, line intersection,
 * rectangle union and intersection, and an affine transform. Multiplication and division work on
 * unsigned magnitudes and restore the sign afterwards, so the most negative input causes no signed
 * overflow. TTransform maps points as x' = a*x + c*y + tx and y' = b*x + d*y + ty and caches an
 * identity flag, recomputed by set and translate, so concat, apply and equals can skip arithmetic
 * for the identity.
 */
#include "base/sl_fixed.h"

#include <cmath>

namespace OrvBase {

namespace {

// Negates in unsigned arithmetic, so INT32_MIN yields 0x80000000 instead of overflowing.
std::uint32_t magnitude(std::int32_t v) {
    std::uint32_t u = static_cast<std::uint32_t>(v);
    return v < 0 ? 0u - u : u;
}

std::int32_t withSign(std::uint32_t r, bool negative) {
    return static_cast<std::int32_t>(negative ? 0u - r : r);
}

}  // namespace

// Example in the wide branch: 1.5 (0x18000) times 2.0 (0x20000) gives 1*0x20000 + 2*0x8000 + 0 =
// 0x30000, that is 3.0; the narrow branch rounds the full product while the wide branch truncates
// the low-by-low part.
std::int32_t FixedMultiply(std::int32_t v, std::int32_t w) {
    if (w == 0) return 0;
    if (v == 0 || w == 0x10000) return v;
    bool negative = (v ^ w) < 0;
    std::uint32_t mv = magnitude(v), mw = magnitude(w);
    std::uint32_t r;
    // 46340*46340 = 2147395600, so the product plus the rounding half still fits in 32 bits.
    if (mv <= 46340 && mw <= 46340) {
        r = (mv * mw + 0x8000u) >> 16;
    } else {
        r = (mv >> 16) * mw + (mw >> 16) * (mv & 0xFFFFu) + (((mw & 0xFFFFu) * (mv & 0xFFFFu)) >> 16);
    }
    return withSign(r, negative);
}

// A zero divisor yields the largest magnitude with the quotient's sign. Example: 3.0 / 2.0 takes
// the last branch with q = 1 and rem = 0x10000, which is halved once along with the divisor to
// 0x8000 over 0x10000, giving 0x10000 + 0x8000 = 1.5.
std::int32_t FixedDivide(std::int32_t v, std::int32_t w) {
    if (v == 0 || w == 0x10000) return v;
    bool negative = (v ^ w) < 0;
    std::uint32_t mv = magnitude(v), mw = magnitude(w);
    std::uint32_t r;
    if (mw == 0) {
        r = 0x7FFFFFFF;
    } else if (mv < 65536) {
        // mv is below 65536, so shifting it left by 16 cannot overflow.
        r = (mv << 16) / mw;
    } else {
        std::uint32_t q = mv / mw, rem = mv % mw;
        // Halving remainder and divisor together roughly keeps their ratio until rem << 16 fits in
        // 32 bits.
        while (rem > 0xFFFFu) {
            rem >>= 1;
            mw >>= 1;
        }
        r = (q << 16) + (rem << 16) / mw;
    }
    return withSign(r, negative);
}

// NaN maps to zero, out-of-range values clamp to the int32 limits and the rest truncate toward
// zero.
std::int32_t DoubleToRaw(double x) {
    double scaled = x * 65536.0;
    if (std::isnan(scaled)) return 0;
    if (scaled >= 2147483647.0) return 0x7FFFFFFF;
    if (scaled <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(scaled);
}

TFixed TPoint::length() const { return TFixed::fromRaw(static_cast<std::int32_t>(VectorLength(x, y))); }

void TRect::unite(const TRect& other) {
    if (other.isEmpty()) return;
    if (isEmpty()) {
        *this = other;
        return;
    }
    if (other.left < left) left = other.left;
    if (other.top < top) top = other.top;
    if (other.right > right) right = other.right;
    if (other.bottom > bottom) bottom = other.bottom;
}

// Disjoint rectangles leave right below left or bottom above top; nothing normalises the result.
void TRect::intersect(const TRect& other) {
    if (other.left > left) left = other.left;
    if (other.top > top) top = other.top;
    if (other.right < right) right = other.right;
    if (other.bottom < bottom) bottom = other.bottom;
}

// Bit-by-bit square root returning the floor; for n = 10 the loop accepts bit 4 (root 4, n 6) and
// then bit 1 (root 3, n 1), returning 3.
std::uint32_t ISqrt(std::uint32_t n) {
    std::uint32_t bit = 1u << 30, root = 0;
    while (bit != 0) {
        if (n >= root + bit) {
            n -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    return root;
}

std::uint32_t VectorLength(std::int32_t x, std::int32_t y) {
    std::uint32_t ax = magnitude(x), ay = magnitude(y);
    if (ay == 0) return ax;
    if (ax == 0) return ay;
    int halvings = 0;
    // Both halve together until each is at most 46340, so the sum of squares (at most 4294791200)
    // fits unsigned; the shift back restores scale but drops low bits. Example: (3, 4) needs no
    // halving and returns 5.
    while (ax > 46340 || ay > 46340) {
        ax >>= 1;
        ay >>= 1;
        ++halvings;
    }
    return ISqrt(ax * ax + ay * ay) << halvings;
}

// Folds the angle into a non-negative range, scales it by 1024 and splits it into an octant number
// and a remainder; shift-and-add rotations driven by kAtan turn a vector with equal components by
// the remainder, the octant switch swaps and negates to place it, and dividing by its length
// removes the growth the rotations add.
void SinCos(TFixed angle, TFixed& sine, TFixed& cosine) {
    static const std::int32_t kAtan[28] = {
        52707179, 31114864, 16440240, 8345322, 4188855, 2096470, 1048491, 524277, 262143, 131072,
        65536,    32768,    16384,    8192,    4096,    2048,    1024,    512,    256,    128,
        64,       32,       16,       8,       4,       2,       1,       1};
    constexpr std::int32_t kTurn = 411775;
    constexpr std::int32_t kOctant = 52707179;
    std::int32_t a = angle.v;
    // The 64-bit form keeps negating INT32_MIN defined; for a = -1 the result is kTurn - 1.
    if (a < 0) a = static_cast<std::int32_t>(kTurn - 1 - (-(std::int64_t{a} + 1)) % kTurn);
    a %= kTurn;
    // a is now below kTurn, so a * 1024 is at most 421656576 and fits.
    a *= 1024;
    std::int32_t octant = a / kOctant;
    std::int32_t rem = a % kOctant;
    // Even octants measure the remainder from the far end, mirroring the rotation within the
    // octant.
    if (octant % 2 == 0) rem = kOctant - rem;
    std::int32_t x = 0x4000000, y = 0x4000000;
    for (int i = 1; i < 28 && rem > 0; ++i) {
        if (rem >= kAtan[i]) {
            rem -= kAtan[i];
            std::int32_t nx = x + (y >> i);
            std::int32_t ny = y - (x >> i);
            x = nx;
            y = ny;
        }
    }
    if (y < 0) y = 0;
    std::int32_t t;
    switch (octant) {
        case 1: t = x; x = y; y = t; break;
        case 2: t = x; x = -y; y = t; break;
        case 3: x = -x; break;
        case 4: x = -x; y = -y; break;
        case 5: t = x; x = -y; y = -t; break;
        case 6: t = x; x = y; y = -t; break;
        case 7: y = -y; break;
        default: break;
    }
    std::int32_t len = static_cast<std::int32_t>(VectorLength(x, y));
    sine = TFixed::fromRaw(FixedDivide(y, len));
    cosine = TFixed::fromRaw(FixedDivide(x, len));
}

// Folds the vector into the first octant, recording negative x as 4, negative y as 2 and a swap as
// 1, evaluates the series t - t^3/3 + t^5/5 - ... on t = y / x, and unfolds through the switch.
// Example: (-1, 0) sets flag 4, the series gives 0 and the result is kPi.
TFixed Atan2(TPoint vector) {
    int flags = 0;
    std::uint32_t x = static_cast<std::uint32_t>(vector.x), y = static_cast<std::uint32_t>(vector.y);
    if (vector.x < 0) {
        flags |= 4;
        x = 0u - x;
    }
    if (vector.y < 0) {
        flags |= 2;
        y = 0u - y;
    }
    if (x < y) {
        flags |= 1;
        std::uint32_t t = x;
        x = y;
        y = t;
    }
    std::int32_t a;
    if (x == 0) {
        a = 0;
    } else if (x == y) {
        a = kPiOver4;
    } else {
        // x > y >= 0: the quotient lies in [0, 1).
        if (x > 0x7FFFFFFFu) {
            // Only a magnitude of 0x80000000, from INT32_MIN, exceeds the limit; halving both
            // keeps the ratio and lets x pass as a signed value.
            x >>= 1;
            y >>= 1;
        }
        std::int32_t t = FixedDivide(static_cast<std::int32_t>(y), static_cast<std::int32_t>(x));
        std::int32_t p = t;
        std::int32_t t2 = FixedMultiply(t, t);
        a = t;
        bool subtract = true;
        for (std::int32_t n = 3;; n += 2) {
            p = FixedMultiply(p, t2);
            std::int32_t term = p / n;
            a = subtract ? a - term : a + term;
            subtract = !subtract;
            // Terms shrink because t < 1; the loop stops once a term falls below 128 raw units.
            if (term < 128) break;
        }
    }
    switch (flags) {
        case 1: a = kPiOver2 - a; break;
        case 2: a = -a; break;
        case 3: a = a - kPiOver2; break;
        case 4: a = kPi - a; break;
        case 5: a = a + kPiOver2; break;
        case 6: a = a - kPi; break;
        case 7: a = -kPiOver2 - a; break;
        default: break;
    }
    return TFixed::fromRaw(a);
}

TFixed AngleDelta(TFixed a1, TFixed a2) {
    assertCondition(a1.v >= -kPi && a1.v <= kPi && a2.v >= -kPi && a2.v <= kPi);
    std::int32_t d = a2.v - a1.v;
    if (d < 0) d += 411774;
    if (d > kPi) d -= 411774;
    return TFixed::fromRaw(d);
}

// Shortcuts cover shared endpoints, a zero-length first segment (returns p3), a zero-length second
// segment (returns p2) and horizontal-against-vertical lines; otherwise s = num / den places the
// crossing along p1 to p2. Example: p1 (0,0), p2 (10,10), p3 (0,10), p4 (10,0) give num -100 and
// den -200, so s is 0.5 and out is (5, 5).
TError IntersectLines(TError& result, TPoint p1, TPoint p2, TPoint p3, TPoint p4, TPoint& out) {
    result.set(kErrNone);
    if (p2 == p3 || p2 == p4) {
        out = p2;
        return result;
    }
    if (p1 == p3 || p1 == p4) {
        out = p1;
        return result;
    }
    if (p1 == p2) {
        out = p3;
        return result;
    }
    if (p3 == p4) {
        out = p2;
        return result;
    }
    std::int64_t dx1 = std::int64_t{p2.x} - p1.x, dy1 = std::int64_t{p2.y} - p1.y;
    std::int64_t dx2 = std::int64_t{p4.x} - p3.x, dy2 = std::int64_t{p4.y} - p3.y;
    if (dy1 == 0 && dx2 == 0) {
        out = {p3.x, p1.y};
        return result;
    }
    if (dx1 == 0 && dy2 == 0) {
        out = {p1.x, p3.y};
        return result;
    }
    std::int64_t num = (std::int64_t{p1.y} - p3.y) * dx2 - (std::int64_t{p1.x} - p3.x) * dy2;
    std::int64_t den = dy2 * dx1 - dx2 * dy1;
    // Halving both keeps the ratio while bounding num so num * 65536 / den fits in 32 bits; a den
    // that halves down to zero is also reported as parallel.
    while (num < -32768 || num > 32767 || den < -32768 || den > 32767) {
        num /= 2;
        den /= 2;
    }
    if (den == 0) return result.set(kErrParallel), result;
    TFixed s = TFixed::fromRaw(static_cast<std::int32_t>((num * 65536) / den));
    out = {static_cast<std::int32_t>(p1.x + (s * static_cast<std::int32_t>(dx1)).round()),
           static_cast<std::int32_t>(p1.y + (s * static_cast<std::int32_t>(dy1)).round())};
    return result;
}

void TTransform::updateIdentity() {
    identity = a == kFixedOne && d == kFixedOne && b.v == 0 && c.v == 0 && tx.v == 0 && ty.v == 0;
}

void TTransform::set(TFixed na, TFixed nb, TFixed nc, TFixed nd, TFixed ntx, TFixed nty) {
    a = na;
    b = nb;
    c = nc;
    d = nd;
    tx = ntx;
    ty = nty;
    updateIdentity();
}

// The result applies this transform first and n second; an identity on either side reduces to no
// change or a copy.
void TTransform::concat(const TTransform& n) {
    if (n.identity) return;
    if (identity) {
        *this = n;
        return;
    }
    set(a * n.a + b * n.c, a * n.b + b * n.d, c * n.a + d * n.c, c * n.b + d * n.d,
        tx * n.a + ty * n.c + n.tx, tx * n.b + ty * n.d + n.ty);
}

void TTransform::translate(TFixed dx, TFixed dy) {
    tx += dx;
    ty += dy;
    updateIdentity();
}

void TTransform::scale(TFixed sx, TFixed sy) {
    if (sx == kFixedOne && sy == kFixedOne) return;
    concat(TTransform(sx, TFixed(), TFixed(), sy, TFixed(), TFixed()));
}

// Rotates by the direction of (dx, dy); positive x changes nothing and negative x gives a half
// turn. Example: (3, 4) is scaled to (768, 1024), length 1280, giving cosine 39321 and sine 52428
// raw.
void TTransform::rotate(std::int32_t dx, std::int32_t dy) {
    if (dx >= 0 && dy == 0) return;
    TFixed cosine, sine;
    if (dy == 0) {
        cosine = -kFixedOne;
    } else if (dx == 0) {
        sine = dy > 0 ? kFixedOne : -kFixedOne;
    } else {
        // Bounding both by 32767 keeps dx*dx + dy*dy below 2^31; small vectors are multiplied by
        // 256 so the truncated root keeps more precision.
        while (dx < -32767 || dx > 32767 || dy < -32767 || dy > 32767) {
            dx /= 2;
            dy /= 2;
        }
        if (dx >= -127 && dx <= 126 && dy >= -127 && dy <= 126) {
            dx *= 256;
            dy *= 256;
        }
        std::int32_t len = static_cast<std::int32_t>(ISqrt(static_cast<std::uint32_t>(dx * dx + dy * dy)));
        cosine = TFixed::fromRaw(static_cast<std::int32_t>((std::int64_t{dx} << 16) / len));
        sine = TFixed::fromRaw(static_cast<std::int32_t>((std::int64_t{dy} << 16) / len));
    }
    if (identity) {
        set(cosine, sine, -sine, cosine, TFixed(), TFixed());
    } else {
        concat(TTransform(cosine, sine, -sine, cosine, TFixed(), TFixed()));
    }
}

// Starts from identity, moves the source's top-left to the origin, scales by destination over
// source size, then moves to the destination's top-left; a zero source width or height keeps that
// axis at scale one.
void TTransform::mapRect(const TRect& source, const TRect& destination) {
    set(kFixedOne, TFixed(), TFixed(), kFixedOne, TFixed(), TFixed());
    TFixed sx = kFixedOne, sy = kFixedOne;
    if (source.width() != 0) sx = TFixed::fromInt(destination.width()) / TFixed::fromInt(source.width());
    if (source.height() != 0) sy = TFixed::fromInt(destination.height()) / TFixed::fromInt(source.height());
    translate(TFixed::fromInt(-source.left), TFixed::fromInt(-source.top));
    scale(sx, sy);
    translate(TFixed::fromInt(destination.left), TFixed::fromInt(destination.top));
}

void TTransform::apply(TPoint& point) const {
    if (identity) return;
    // Point coordinates are read as raw fixed values, so fractions survive; applyToInt instead
    // takes whole numbers and rounds.
    TFixed x = TFixed::fromRaw(point.x), y = TFixed::fromRaw(point.y);
    point.x = (a * x + c * y + tx).v;
    point.y = (b * x + d * y + ty).v;
}

TPoint TTransform::applyToInt(TPoint point) const {
    if (identity) return point;
    TFixed x = a * point.x + c * point.y + tx;
    TFixed y = b * point.x + d * point.y + ty;
    return {x.round(), y.round()};
}

bool TTransform::equals(const TTransform& other) const {
    // Two identities match regardless of their stored coefficients.
    if (identity && other.identity) return true;
    return identity == other.identity && a == other.a && b == other.b && c == other.c &&
           d == other.d && tx == other.tx && ty == other.ty;
}

}  // namespace OrvBase
