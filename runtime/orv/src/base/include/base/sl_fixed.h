// 16.16 fixed point, points, rectangles, the 2x3 transform and the numeric helpers on them.
#pragma once

#include <compare>
#include <cstdint>

#include "base/sl_error.h"

namespace OrvBase {

namespace fixed_detail {
// Sums, differences and products go through uint32 so that overflow wraps modulo 2^32 instead of
// being signed overflow: 0x7FFF0000 + 0x10000 comes back as INT32_MIN.
inline std::int32_t wrap(std::uint32_t v) { return static_cast<std::int32_t>(v); }
inline std::uint32_t bits(std::int32_t v) { return static_cast<std::uint32_t>(v); }
}  // namespace fixed_detail

std::int32_t FixedMultiply(std::int32_t v, std::int32_t w);
std::int32_t FixedDivide(std::int32_t v, std::int32_t w);
// Saturating: x * 65536 truncated toward zero, clamped to the 32-bit range; NaN gives 0.
std::int32_t DoubleToRaw(double x);

class TFixed {
public:
    constexpr TFixed() = default;
    // The shift is done unsigned, so negative integers work: -1 becomes raw 0xFFFF0000, which is
    // -65536, or -1.0.
    static constexpr TFixed fromInt(std::int32_t n) {
        return fromRaw(static_cast<std::int32_t>(static_cast<std::uint32_t>(n) << 16));
    }
    static constexpr TFixed fromRaw(std::int32_t raw) {
        TFixed f;
        f.v = raw;
        return f;
    }
    // Moves a value with fractionBits fraction bits up to 16. For example, 26.6 value 96 with 6
    // bits gives 96 << 10 = 98304, which is 1.5.
    static TFixed fromFraction(std::int32_t value, int fractionBits) {
        assertCondition(fractionBits >= 0 && fractionBits <= 16);
        return fromRaw(fixed_detail::wrap(fixed_detail::bits(value) << (16 - fractionBits)));
    }
    static TFixed fromDouble(double x) { return fromRaw(DoubleToRaw(x)); }

    // Exact for every raw value, since a double holds any 32-bit integer.
    double toDouble() const { return v / 65536.0; }
    // Adds one half and shifts arithmetically, so halves round toward +infinity: 1.5 gives 2 and
    // -1.5 gives -1. The 64-bit sum keeps values near INT32_MAX from overflowing.
    std::int32_t round() const { return static_cast<std::int32_t>((std::int64_t{v} + 0x8000) >> 16); }
    std::int32_t raw() const { return v; }

    TFixed operator+(TFixed o) const { return fromRaw(fixed_detail::wrap(fixed_detail::bits(v) + fixed_detail::bits(o.v))); }
    TFixed operator-(TFixed o) const { return fromRaw(fixed_detail::wrap(fixed_detail::bits(v) - fixed_detail::bits(o.v))); }
    // Wraps, so negating INT32_MIN leaves INT32_MIN.
    TFixed operator-() const { return fromRaw(fixed_detail::wrap(0u - fixed_detail::bits(v))); }
    TFixed& operator+=(TFixed o) { return *this = *this + o; }
    TFixed& operator-=(TFixed o) { return *this = *this - o; }
    TFixed operator*(TFixed o) const { return fromRaw(FixedMultiply(v, o.v)); }
    TFixed operator/(TFixed o) const { return fromRaw(FixedDivide(v, o.v)); }
    TFixed& operator*=(TFixed o) { return *this = *this * o; }
    TFixed& operator/=(TFixed o) { return *this = *this / o; }
    // Both the value and the integer factor are multiplied modulo 2^32, so large products wrap
    // rather than saturate.
    TFixed operator*(std::int32_t n) const {
        return fromRaw(fixed_detail::wrap(fixed_detail::bits(v) * fixed_detail::bits(n)));
    }
    // The quotient truncates toward zero. The 64-bit division keeps INT32_MIN / -1 from trapping,
    // and the cast wraps that 2^31 back to INT32_MIN.
    TFixed operator/(std::int32_t n) const {
        assertCondition(n != 0);
        return fromRaw(static_cast<std::int32_t>(std::int64_t{v} / n));
    }
    TFixed& operator*=(std::int32_t n) { return *this = *this * n; }
    TFixed& operator/=(std::int32_t n) { return *this = *this / n; }

    // Orders by the raw value, which matches numeric order for 16.16.
    auto operator<=>(const TFixed&) const = default;

    std::int32_t v = 0;
};

inline constexpr TFixed kFixedOne = TFixed::fromRaw(0x10000);
// These are angles in radians as raw 16.16 values, so kPi / 65536 is about 3.14159.
inline constexpr std::int32_t kPiOver4 = 51472;
inline constexpr std::int32_t kPiOver2 = 102944;
inline constexpr std::int32_t kPi = 205887;

struct TPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const TPoint&) const = default;
    // Length of a 16.16 point.
    TFixed length() const;
};

struct TRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
    bool operator==(const TRect&) const = default;
    std::int32_t width() const { return right - left; }
    std::int32_t height() const { return bottom - top; }
    // A rectangle is empty when either extent is zero or negative, for example when right equals
    // left.
    bool isEmpty() const { return !(left < right && top < bottom); }
    void unite(const TRect& other);
    void intersect(const TRect& other);
};

std::uint32_t ISqrt(std::uint32_t n);
std::uint32_t VectorLength(std::int32_t x, std::int32_t y);
void SinCos(TFixed angle, TFixed& sine, TFixed& cosine);
TFixed Atan2(TPoint vector);
TFixed AngleDelta(TFixed a1, TFixed a2);
TError IntersectLines(TError& result, TPoint p1, TPoint p2, TPoint p3, TPoint p4, TPoint& out);

class TTransform {
public:
    TTransform() = default;
    // Goes through set, so the identity flag is worked out from the given values.
    TTransform(TFixed a0, TFixed b0, TFixed c0, TFixed d0, TFixed tx0, TFixed ty0) { set(a0, b0, c0, d0, tx0, ty0); }
    void set(TFixed a, TFixed b, TFixed c, TFixed d, TFixed tx, TFixed ty);
    void concat(const TTransform& n);
    void translate(TFixed dx, TFixed dy);
    void scale(TFixed sx, TFixed sy);
    void rotate(std::int32_t dx, std::int32_t dy);
    void mapRect(const TRect& source, const TRect& destination);
    void apply(TPoint& point) const;
    TPoint applyToInt(TPoint point) const;
    bool equals(const TTransform& other) const;
    bool isIdentity() const { return identity; }

    // The defaults give the identity matrix: a and d are one, and b, c, tx and ty are zero.
    TFixed a = kFixedOne, b, c, d = kFixedOne, tx, ty;
    // Cached so isIdentity is a field read; assigning the public fields directly leaves it
    // unchanged.
    bool identity = true;

private:
    void updateIdentity();
};

}  // namespace OrvBase
