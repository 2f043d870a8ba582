// Fixed point and transforms against 64-bit integer arithmetic and libm.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/sl_fixed.h"

namespace {

using namespace OrvBase;

// Builds a TFixed from raw 16.16 bits.
TFixed F(std::int32_t raw) { return TFixed::fromRaw(raw); }

// 0x18000 * 0x20000 is 1.5 × 2 = 3.0, and 1.5 / 2 = 0.75 = 0xC000. Division by zero gives
// ±0x7FFFFFFF by the sign of the dividend, and 0 / 0 gives 0.
TEST(OrvFixed, MultiplicationAndDivisionTable) {
    struct Case { std::int32_t v, w, product, quotient; };
    const Case cases[] = {
        {0x18000, 0x20000, 0x30000, 0xC000},
        {0x8000, 0x8000, 0x4000, 0x10000},
        {0x10000, 0, 0, 0x7FFFFFFF},
        {-0x10000, 0, 0, -0x7FFFFFFF},
        {0, 0, 0, 0},
        {-0x18000, 0x20000, -0x30000, -0xC000},
        {0x12345, 0x10000, 0x12345, 0x12345},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ((F(c.v) * F(c.w)).v, c.product);
        EXPECT_EQ((F(c.v) / F(c.w)).v, c.quotient);
    }
    // Above 46340 the product is truncated, not rounded: 46341 * 46341 = 0x80001E19.
    EXPECT_EQ((F(46341) * F(46341)).v, 0x8000);
    // Up to 46340 the product is still rounded.
    EXPECT_EQ((F(46340) * F(46340)).v, (46340LL * 46340 + 0x8000) >> 16);
}

TEST(OrvFixed, FastProductEqualsRounded64BitProduct) {
    std::mt19937 rng(3);
    for (int i = 0; i < 200000; ++i) {
        std::int32_t v = static_cast<std::int32_t>(rng() % 92681) - 46340;
        std::int32_t w = static_cast<std::int32_t>(rng() % 92681) - 46340;
        if (w == 0 || v == 0 || w == 0x10000) continue;
        // The magnitude is rounded half up and the sign applied afterwards. For v = 3 and w =
        // -0x8000: 3 × 32768 = 98304, plus 0x8000 is 131072, shifted right by 16 is 2, giving -2.
        std::int64_t m = std::llabs(std::int64_t{v} * w);
        std::int64_t r = (m + 0x8000) >> 16;
        if ((v < 0) != (w < 0)) r = -r;
        ASSERT_EQ((F(v) * F(w)).v, r) << v << " " << w;
    }
    // Slow path: the truncated product as long as it fits.
    for (int i = 0; i < 200000; ++i) {
        // Above 46340 the result may be the floor of the exact product or one less.
        std::int32_t v = static_cast<std::int32_t>(rng() % 0x1000000) + 46341;
        std::int32_t w = static_cast<std::int32_t>(rng() % 0x1000000) + 1;
        std::int64_t exact = (std::int64_t{v} * w) >> 16;
        if (exact > 0x7FFFFFFF) continue;
        std::int32_t got = (F(v) * F(w)).v;
        ASSERT_LE(got, exact);
        ASSERT_GE(got, exact - 1);
    }
}

TEST(OrvFixed, DivisionMatchesExactQuotient) {
    std::mt19937 rng(5);
    for (int i = 0; i < 200000; ++i) {
        std::int32_t v = static_cast<std::int32_t>(rng() % 0x7FFFFFFF);
        std::int32_t w = static_cast<std::int32_t>(rng() % 0x7FFFFFFF) + 1;
        // Quotients that overflow 32 bits are skipped, since only in-range results are compared.
        std::int64_t exact = (std::int64_t{v} << 16) / w;
        if (exact > 0x7FFFFFFF) continue;
        std::int32_t got = (F(v) / F(w)).v;
        // Halving the remainder and divisor loses at most a few units in the fraction.
        ASSERT_LE(std::llabs(got - exact), 2) << v << " / " << w;
    }
}

TEST(OrvFixed, ConversionsAndRounding) {
    EXPECT_EQ(TFixed::fromInt(3).v, 0x30000);
    // fromFraction(5, 6) is 5 / 2^6, which is 5 << 10 in 16.16.
    EXPECT_EQ(TFixed::fromFraction(5, 6).v, 5 << 10);
    EXPECT_EQ(F(0x18000).round(), 2);
    // Halves round upward: -1.5 gives -1 and 1.5 gives 2. The largest value rounds to 32768
    // without overflow.
    EXPECT_EQ(F(-0x18000).round(), -1);
    EXPECT_EQ(F(0x7FFFFFFF).round(), 32768);
    EXPECT_EQ(TFixed::fromDouble(40000.0).v, 0x7FFFFFFF);
    EXPECT_EQ(TFixed::fromDouble(-40000.0).v, INT32_MIN);
    // fromDouble truncates toward zero: -1.99999 × 65536 ≈ -131071.3 gives -131071. It saturates
    // out of range, maps NaN to 0 and infinity to the maximum.
    EXPECT_EQ(TFixed::fromDouble(-1.99999).v, -131071);
    EXPECT_EQ(TFixed::fromDouble(NAN).v, 0);
    EXPECT_EQ(TFixed::fromDouble(INFINITY).v, 0x7FFFFFFF);
    EXPECT_DOUBLE_EQ(F(0x18000).toDouble(), 1.5);
    // Addition wraps rather than saturating, and integer division truncates: -7 / 2 is -3.
    EXPECT_EQ((F(INT32_MAX) + F(1)).v, INT32_MIN);
    EXPECT_EQ((F(0x30000) * 3).v, 0x90000);
    EXPECT_EQ((F(-7) / 2).v, -3);
    EXPECT_LT(F(1), F(2));
}

TEST(OrvFixed, ISqrtIsFloorSqrt) {
    EXPECT_EQ(ISqrt(0xFFFFFFFFu), 65535u);
    EXPECT_EQ(ISqrt(15), 3u);
    EXPECT_EQ(ISqrt(16), 4u);
    EXPECT_EQ(ISqrt(0), 0u);
    std::mt19937 rng(9);
    for (int i = 0; i < 200000; ++i) {
        std::uint32_t n = rng();
        // Each result must equal the floor of the double square root, for example 15 gives 3.
        ASSERT_EQ(ISqrt(n), static_cast<std::uint32_t>(std::floor(std::sqrt(static_cast<double>(n))))) << n;
    }
}

TEST(OrvFixed, VectorLength) {
    EXPECT_EQ(VectorLength(3, 4), 5u);
    EXPECT_EQ(VectorLength(0, -7), 7u);
    EXPECT_EQ(VectorLength(-9, 0), 9u);
    EXPECT_EQ((TPoint{0x30000, 0x40000}.length()).v, 0x50000);
    std::mt19937 rng(2);
    for (int i = 0; i < 10000; ++i) {
        std::int32_t x = static_cast<std::int32_t>(rng() % 2000000) - 1000000;
        std::int32_t y = static_cast<std::int32_t>(rng() % 2000000) - 1000000;
        double exact = std::hypot(x, y);
        // The integer length may be off by a thousandth of the exact length plus 64.
        ASSERT_NEAR(VectorLength(x, y), exact, exact / 1000 + 64);
    }
}

TEST(OrvFixed, SinCosAndAtan2AgainstLibm) {
    TFixed s, c;
    SinCos(F(0), s, c);
    EXPECT_NEAR(s.v, 0, 2);
    EXPECT_NEAR(c.v, 0x10000, 2);
    SinCos(F(kPiOver2), s, c);
    EXPECT_NEAR(s.v, 0x10000, 2);
    EXPECT_NEAR(c.v, 0, 2);
    SinCos(F(-kPiOver2), s, c);
    EXPECT_NEAR(s.v, -0x10000, 2);
    for (std::int32_t a = -4 * kPi; a <= 4 * kPi; a += 997) {
        SinCos(F(a), s, c);
        double radians = a / 65536.0;
        ASSERT_NEAR(s.toDouble(), std::sin(radians), 1e-4) << a;
        ASSERT_NEAR(c.toDouble(), std::cos(radians), 1e-4) << a;
    }
    EXPECT_EQ(Atan2({0, 0}).v, 0);
    EXPECT_EQ(Atan2({0x10000, 0x10000}).v, kPiOver4);
    EXPECT_EQ(Atan2({-0x10000, 0}).v, kPi);
    std::mt19937 rng(4);
    for (int i = 0; i < 20000; ++i) {
        std::int32_t x = static_cast<std::int32_t>(rng() % 0x200000) - 0x100000;
        std::int32_t y = static_cast<std::int32_t>(rng() % 0x200000) - 0x100000;
        if (x == 0 && y == 0) continue;
        double expected = std::atan2(static_cast<double>(y), static_cast<double>(x));
        double got = Atan2({x, y}).toDouble();
        // Near ±pi the two answers can lie on opposite sides of the cut, so a gap above pi is
        // brought back by 2 pi.
        if (std::fabs(got - expected) > M_PI) got += got < 0 ? 2 * M_PI : -2 * M_PI;
        ASSERT_NEAR(got, expected, 2e-3) << x << "," << y;
    }
}

TEST(OrvFixed, AngleDelta) {
    // The signed difference is taken the short way round: pi to -pi is 0.
    EXPECT_EQ(AngleDelta(F(kPi), F(-kPi)).v, 0);
    EXPECT_EQ(AngleDelta(F(0), F(kPiOver2)).v, kPiOver2);
    EXPECT_EQ(AngleDelta(F(kPiOver2), F(0)).v, -kPiOver2);
    EXPECT_EQ(AngleDelta(F(-kPiOver2), F(kPi)).v, -kPiOver2 + 1);
    // An angle above pi aborts.
    EXPECT_DEATH(AngleDelta(F(kPi + 1), F(0)), "");
}

TEST(OrvFixed, IntersectLines) {
    struct Case { TPoint p1, p2, p3, p4; int result; TPoint out; };
    const Case cases[] = {
        {{0, 0}, {10, 0}, {5, -5}, {5, 5}, 0, {5, 0}},
        {{0, 0}, {10, 0}, {0, 5}, {10, 5}, 28, {-1, -1}},
        {{0, 0}, {10, 10}, {10, 10}, {20, 0}, 0, {10, 10}},
        {{0, 0}, {10, 10}, {0, 0}, {20, 0}, 0, {0, 0}},
        {{3, 3}, {3, 3}, {7, 1}, {8, 2}, 0, {7, 1}},
        {{0, 0}, {4, 4}, {7, 1}, {7, 1}, 0, {4, 4}},
        {{0, 2}, {10, 2}, {4, 0}, {4, 9}, 0, {4, 2}},
        {{2, 0}, {2, 10}, {0, 4}, {9, 4}, 0, {2, 4}},
        {{0, 0}, {10, 10}, {0, 10}, {10, 0}, 0, {5, 5}},
        {{0, 0}, {20000, 20000}, {0, 20000}, {20000, 0}, 0, {10000, 10000}},
    };
    for (const Case& c : cases) {
        TError result;
        TPoint out{-1, -1};
        IntersectLines(result, c.p1, c.p2, c.p3, c.p4, out);
        // Code 28 marks parallel lines, and out keeps its {-1, -1}. The 20000-unit case checks
        // that large coordinates still meet at the midpoint.
        EXPECT_EQ(result.code(), c.result);
        EXPECT_EQ(out, c.out) << out.x << "," << out.y;
    }
}

TEST(OrvFixed, Rectangles) {
    TRect r{0, 0, 10, 10};
    // A rectangle of zero width is empty and is ignored by unite. A default rectangle adopts
    // whatever it is united with.
    r.unite({20, 20, 20, 30});  // empty: no change
    EXPECT_EQ(r, (TRect{0, 0, 10, 10}));
    r.unite({-5, 2, 3, 12});
    EXPECT_EQ(r, (TRect{-5, 0, 10, 12}));
    TRect empty;
    empty.unite({1, 2, 3, 4});
    EXPECT_EQ(empty, (TRect{1, 2, 3, 4}));
    TRect i{0, 0, 10, 10};
    i.intersect({20, 5, 30, 30});
    // Disjoint rectangles intersect to left 20 and right 10, which isEmpty reports as empty.
    EXPECT_EQ(i, (TRect{20, 5, 10, 10}));
    EXPECT_TRUE(i.isEmpty());
}

TEST(OrvTransform, OperationsAndIdentity) {
    TTransform t;
    EXPECT_TRUE(t.isIdentity());
    TPoint p{0x12345, 0x6789};
    t.apply(p);
    EXPECT_EQ(p, (TPoint{0x12345, 0x6789}));
    // rotate takes a direction (x, y): (0, 5) turns by a quarter, with a = d = 0, b = 1 and c =
    // -1. (0, -5) undoes it, (5, 0) changes nothing, and (3, 4) gives a = 3/5 and b = 4/5.
    t.rotate(0, 5);
    EXPECT_EQ(t.a.v, 0);
    EXPECT_EQ(t.d.v, 0);
    EXPECT_EQ(t.b.v, 0x10000);
    EXPECT_EQ(t.c.v, -0x10000);
    EXPECT_FALSE(t.isIdentity());
    t.rotate(0, -5);
    EXPECT_TRUE(t.isIdentity());
    t.rotate(5, 0);
    EXPECT_TRUE(t.isIdentity());
    t.rotate(3, 4);
    EXPECT_NEAR(t.a.v, 0x10000 * 3 / 5, 2);
    EXPECT_NEAR(t.b.v, 0x10000 * 4 / 5, 2);

    TTransform m;
    // Maps the 10 × 10 source onto 20 × 40 at (100, 100), so x scales by 2 and y by 4, and (5, 5)
    // lands at (110, 120).
    m.mapRect({0, 0, 10, 10}, {100, 100, 120, 140});
    EXPECT_EQ(m.applyToInt({5, 5}), (TPoint{110, 120}));
    TPoint q{5 << 16, 5 << 16};
    m.apply(q);
    EXPECT_EQ(q, (TPoint{110 << 16, 120 << 16}));

    TTransform n;
    n.translate(TFixed::fromInt(1), TFixed::fromInt(2));
    n.scale(TFixed::fromInt(2), TFixed::fromInt(3));
    // Translation comes first, then scale: (1 + 1) × 2 = 4 and (1 + 2) × 3 = 9.
    EXPECT_EQ(n.applyToInt({1, 1}), (TPoint{4, 9}));
    n.translate(TFixed::fromInt(-2), TFixed::fromInt(-6));
    // 0x5556 is 1/3 rounded up, so undoing the steps leaves a y scale slightly above one and the
    // transform is not identity.
    n.scale(TFixed::fromRaw(0x8000), TFixed::fromRaw(0x5556));
    EXPECT_FALSE(n.isIdentity());
    TTransform copy = n;
    EXPECT_TRUE(copy.equals(n));
    copy.translate(TFixed::fromRaw(1), TFixed());
    EXPECT_FALSE(copy.equals(n));
    TTransform id1, id2;
    EXPECT_TRUE(id1.equals(id2));
    TTransform concatId;
    // Concatenating onto an identity transform must reproduce n exactly.
    concatId.concat(n);
    EXPECT_TRUE(concatId.equals(n));
}

}  // namespace
