// The engine's pen and strokers, and its choice of scan converter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "desc_rasterizer.h"
#include "render/or_engine.h"

using namespace OrvRender;
using OrvBase::TError;

namespace {

// Copies every outline point into a vector so whole contours compare with EXPECT_EQ.
std::vector<TOutlinePoint> Points(const COutline& o) {
    std::vector<TOutlinePoint> v;
    for (int i = 0; i < o.pointCount(); ++i) v.push_back(*o.point(i));
    return v;
}

// The default pen is 64 by 64, and coordinates come out multiplied by 64 (x 10 becomes 640). Each
// end gets a rounded cap from tag-1 points at half the pen, ±32, and the contour closes by
// repeating its first point, giving 11 points.
TEST(Stroke, DefaultPenGivesTheElevenPointContour) {
    ztest::FontEngine e;
    EXPECT_EQ(e.engine.dotWidth, 64);
    EXPECT_EQ(e.engine.dotHeight, 64);
    COutline o;
    TOutlinePoint line[] = {{0, 0, 0}, {10, 0, 0}};
    TError r;
    o.addStroke(r, e.engine, line, 2, false);
    ASSERT_EQ(r.code(), 0);
    EXPECT_EQ(o.contourCount(), 1);
    std::vector<TOutlinePoint> want = {{0, 32, 0},   {-32, 32, 1},  {-32, 0, 0}, {-32, -32, 1}, {0, -32, 0}, {640, -32, 0},
                                       {672, -32, 1}, {672, 0, 0}, {672, 32, 1}, {640, 32, 0},   {0, 32, 0}};
    EXPECT_EQ(Points(o), want);
}

TEST(Stroke, CollinearSegmentsJoinAtTheSharedPoint) {
    ztest::FontEngine e;
    COutline o;
    // A point with a non-zero tag continues the run; every point on the curve ends one.
    TOutlinePoint line[] = {{0, 0, 0}, {10, 0, 1}, {20, 0, 0}};
    TError r;
    o.addStroke(r, e.engine, line, 3, false);
    ASSERT_EQ(r.code(), 0);
    // Two more points than a single segment's 11: the shared point appears once on each side of
    // the run.
    ASSERT_EQ(o.pointCount(), 13);
    // The join on each edge sits at x 640 and keeps the middle point's tag 1.
    EXPECT_EQ(*o.point(5), (TOutlinePoint{640, -32, 1}));
    EXPECT_EQ(*o.point(11), (TOutlinePoint{640, 32, 1}));
    EXPECT_EQ(*o.point(6), (TOutlinePoint{1280, -32, 0}));
}

TEST(Stroke, WidePenUsesTheSegmentStroker) {
    ztest::FontEngine e;
    // Scaling x by 2 doubles the pen's width to 128 while its height stays 64.
    e.engine.setTransform(TTransform(TFixed::fromInt(2), TFixed(), TFixed(), OrvBase::kFixedOne, TFixed(), TFixed()));
    EXPECT_EQ(e.engine.dotWidth, 128);
    EXPECT_EQ(e.engine.dotHeight, 64);
    TError r;
    {
        // One run around a corner: the joins are the edges' intersections, tagged like the
        // corner point; the contour starts at the last right edge's end.
        COutline o;
        TOutlinePoint line[] = {{0, 0, 0}, {10, 0, 1}, {10, 10, 0}};
        o.addStroke(r, e.engine, line, 3, false);
        ASSERT_EQ(r.code(), 0);
        std::vector<TOutlinePoint> want = {{576, 640, 0}, {576, 32, 1}, {0, 32, 0},    {-64, 32, 1}, {-64, 0, 0},
                                           {-64, -32, 1}, {0, -32, 0}, {0, -32, 0},    {704, -32, 1}, {704, 640, 0},
                                           {704, 672, 1}, {640, 672, 0}, {640, 672, 0}, {576, 672, 1}, {576, 640, 0}};
        EXPECT_EQ(Points(o), want);
    }
    // Two runs (every point on the curve), filled: half a pixel each side of the horizontal
    // run, a pixel each side of the vertical one.
    COutline o;
    TOutlinePoint line[] = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}};
    o.addStroke(r, e.engine, line, 3, false);
    ASSERT_EQ(r.code(), 0);
    EXPECT_EQ(o.contourCount(), 2);
    TIntensityMap* map = TIntensityMap::create(r, 7, 16, 16, 0, nullptr);
    ASSERT_NE(map, nullptr);
    // Moves the drawing two pixels, 2 × 64 units, in from the map's corner.
    TPoint origin{2 * 64, 2 * 64};
    e.engine.rasterize(r, o, *map, 0, &origin);
    EXPECT_EQ(r.code(), 0);
    for (int x = 3; x < 11; ++x) {
        EXPECT_GT(map->pixel({x, 1}), 120u) << x;
        EXPECT_GT(map->pixel({x, 2}), 120u) << x;
        EXPECT_EQ(map->pixel({x, 4}), 0u) << x;
    }
    for (int y = 4; y < 12; ++y) {
        EXPECT_GT(map->pixel({11, y}), 250u) << y;
        EXPECT_GT(map->pixel({12, y}), 250u) << y;
        EXPECT_EQ(map->pixel({10, y}), 0u) << y;
        EXPECT_EQ(map->pixel({13, y}), 0u) << y;
    }
    delete map;
}

// Sweeps pens from size 1 to 64 in 15° steps with three shears along a path that repeats a point,
// giving a zero-length segment. Each case need only succeed and give a non-empty outline.
TEST(Stroke, RotatedAndShearedPensStayBounded) {
    ztest::FontEngine e;
    for (int size = 1; size <= 64; size *= 2) {
        for (int angle = 0; angle < 360; angle += 15) {
            for (double shear : {0.0, 0.7, -1.5}) {
                double rad = angle * M_PI / 180;
                double sx = size, sy = size * 0.4 + 0.5;
                TTransform t(TFixed::fromDouble(sx * std::cos(rad)), TFixed::fromDouble(sx * std::sin(rad)),
                             TFixed::fromDouble(-sy * std::sin(rad) + shear * sy), TFixed::fromDouble(sy * std::cos(rad)),
                             TFixed(), TFixed());
                e.engine.setTransform(t);
                COutline o;
                TOutlinePoint path[] = {{0, 0, 0}, {7, 3, 1}, {7, 3, 1}, {-4, 9, 1}, {1, -6, 0}};
                TError r;
                o.addStroke(r, e.engine, path, 5, false);
                ASSERT_EQ(r.code(), 0) << size << " " << angle << " " << shear;
                EXPECT_GT(o.pointCount(), 0);
            }
        }
    }
}

TEST(RasterServices, FormatDecidesTheConverter) {
    ztest::FontEngine e;
    COutline square;
    TOutlinePoint pts[] = {{0, 0, 0}, {256, 0, 0}, {256, 256, 0}, {0, 256, 0}};
    TError r;
    square.appendContour(r, pts, 4);
    for (std::uint32_t format : {0u, 7u, 15u, 63u}) {
        TIntensityMap* map = TIntensityMap::create(r, format, 8, 8, 0, nullptr);
        ASSERT_NE(map, nullptr);
        // r is reset each round so that each format's result is checked on its own.
        r = TError();
        e.engine.rasterize(r, square, *map, 0, nullptr);
        // Formats 0 and 7 are scan-converted; 15 and 63 are refused with kErrMapFormat.
        if (format == 0 || format == 7) {
            EXPECT_EQ(r.code(), 0);
            EXPECT_NE(map->pixel({1, 1}), 0u) << format;
        } else {
            EXPECT_EQ(r.code(), OrvBase::kErrMapFormat) << format;
        }
        delete map;
    }
}

}  // namespace
