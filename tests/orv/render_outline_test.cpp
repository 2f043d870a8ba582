// Outlines: decomposition, boxes, halving, MulDiv and the outline operations, with FreeType's
// decomposition and boxes as the oracle.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "render/or_outline.h"
#include "render_freetype.h"
#include FT_BBOX_H
#include "render_test_support.h"

using namespace OrvRender;
using OrvBase::MulDiv;
using OrvBase::TError;
using OrvBase::TRect;

namespace {

// Records the calls of a decomposition as text.
struct Recorder : OrvBase::MDecompose {
    // Each sink callback appends one text entry in call order, so comparing two of these vectors
    // checks the kind, order and coordinates of every segment at once.
    std::vector<std::string> calls;
    // Engine points print as stored, with y growing downwards; freeTypeCalls negates y so the two
    // texts line up.
    static std::string p(const TPoint* q) { return std::to_string(q->x) + "," + std::to_string(q->y); }
    // Every override returns add's 0, so the walk never stops early; the letters M, L, Q and C
    // match those written by freeTypeCalls.
    std::int32_t moveTo(const TPoint* to) override { return add("M " + p(to)); }
    std::int32_t lineTo(const TPoint* to) override { return add("L " + p(to)); }
    std::int32_t conicTo(const TPoint* c, const TPoint* to) override { return add("Q " + p(c) + " " + p(to)); }
    std::int32_t cubicTo(const TPoint* c1, const TPoint* c2, const TPoint* to) override {
        return add("C " + p(c1) + " " + p(c2) + " " + p(to));
    }
    std::int32_t add(std::string s) {
        calls.push_back(std::move(s));
        return 0;
    }
};

// With failed null a FreeType error is a test failure; otherwise the error is reported through
// failed, and the calls made before it are still returned so both walks can be compared up to the
// failure.
std::vector<std::string> freeTypeCalls(FT_Outline& o, bool* failed = nullptr) {
    std::vector<std::string> calls;
    // FreeType's y grows upwards, so y is negated: a FreeType point (5,-6) prints as "5,6", like
    // the engine's (5,6).
    auto p = [](const FT_Vector* v) { return std::to_string(v->x) + "," + std::to_string(-v->y); };
    // Zero-initialised, so shift and delta are 0 and FreeType passes coordinates through unscaled.
    FT_Outline_Funcs funcs{};
    // The callbacks are captureless lambdas turned into plain function pointers, so the output
    // vector and the formatter reach them only through the user pointer.
    struct Sink {
        std::vector<std::string>* calls;
        decltype(p)* fmt;
    } sink{&calls, &p};
    funcs.move_to = [](const FT_Vector* to, void* u) {
        auto* s = static_cast<Sink*>(u);
        s->calls->push_back("M " + (*s->fmt)(to));
        return 0;
    };
    funcs.line_to = [](const FT_Vector* to, void* u) {
        auto* s = static_cast<Sink*>(u);
        s->calls->push_back("L " + (*s->fmt)(to));
        return 0;
    };
    funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* u) {
        auto* s = static_cast<Sink*>(u);
        s->calls->push_back("Q " + (*s->fmt)(c) + " " + (*s->fmt)(to));
        return 0;
    };
    funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* u) {
        auto* s = static_cast<Sink*>(u);
        s->calls->push_back("C " + (*s->fmt)(c1) + " " + (*s->fmt)(c2) + " " + (*s->fmt)(to));
        return 0;
    };
    // FreeType stops at the first callback that returns nonzero or at an invalid tag sequence;
    // only the latter can happen here.
    FT_Error error = FT_Outline_Decompose(&o, &funcs, &sink);
    if (failed) *failed = error != 0;
    else EXPECT_EQ(error, 0);
    return calls;
}

// Same failure handling as freeTypeCalls, so a failing outline yields the engine's partial call
// list for comparison.
std::vector<std::string> engineCalls(const COutline& o, bool* failed = nullptr) {
    Recorder r;
    TError e;
    // Closing is on so that each contour ends with its line back to the start, as in FreeType's
    // decomposition; no offset is applied.
    o.decompose(e, r, true, nullptr);
    if (failed) *failed = e.code() != 0;
    else EXPECT_EQ(e.code(), 0);
    return r.calls;
}

// FreeType's box in 26.6 (y up) as the engine's pixel box (y down).
TRect pixelBox(const FT_BBox& b) {
    // The arithmetic shift floors: 65 gives 1 and -1 gives -1.
    auto down = [](long v) { return static_cast<std::int32_t>(v >> 6); };
    // Adding 63 before the shift rounds up: 65 gives 2, -1 gives 0, 64 stays 1.
    auto up = [](long v) { return static_cast<std::int32_t>((v + 63) >> 6); };
    // Negating y swaps the roles of the ends: top comes from -yMax and bottom from -yMin, both
    // rounded outwards.
    return {down(b.xMin), down(-b.yMax), up(b.xMax), up(-b.yMin)};
}

// Random contours with every segment kind, some starting on conic controls.
COutline* randomOutline(std::mt19937& rng, int range) {
    // The caller owns the returned outline and deletes it.
    auto* o = new COutline;
    TError r;
    // One to three contours of one to six segments each, with coordinates drawn from [-range,
    // range).
    int contours = 1 + static_cast<int>(rng() % 3);
    auto coord = [&] { return static_cast<std::int32_t>(rng() % static_cast<unsigned>(2 * range)) - range; };
    for (int c = 0; c < contours; ++c) {
        std::vector<OrvBase::TOutlinePoint> pts;
        int segments = 1 + static_cast<int>(rng() % 6);
        for (int s = 0; s < segments; ++s) {
            // Kind 0 adds an on-curve point (tag 0), kind 1 one to three conic controls (tag 1),
            // kind 2 a pair of cubic controls (tag 2).
            int kind = static_cast<int>(rng() % 3);
            if (kind == 0) pts.push_back({coord(), coord(), 0});
            else if (kind == 1)
                for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) pts.push_back({coord(), coord(), 1});
            else {
                pts.push_back({coord(), coord(), 2});
                pts.push_back({coord(), coord(), 2});
            }
            // A cubic ends on the curve (or closes onto the start when it is the last segment).
            if (rng() % 2 || (kind == 2 && s + 1 < segments)) pts.push_back({coord(), coord(), 0});
        }
        // A contour may not start on a cubic control (DecomposeCases shows that failing with no
        // calls), so an on-curve point is put in front; conic starts are kept on purpose.
        if (pts.front().tag == 2) pts.insert(pts.begin(), {coord(), coord(), 0});
        // A trailing cubic pair must close onto the start: only on-curve or conic starts.
        o->appendContour(r, pts.data(), static_cast<int>(pts.size()));
    }
    return o;
}

}  // namespace

// Every glyph of the face is run through both decompositions and both box computations; any
// difference stops the test at that glyph.
TEST(Outline, DecomposeAndBoxesMatchFreeTypeOnDejaVu) {
    ztest::FreeTypeFace ft;
    ASSERT_TRUE(ft.face) << ztest::kDejaVuSans;
    int glyphs = 0, bboxMismatch = 0;
    for (unsigned g = 0; g < static_cast<unsigned>(ft.face->num_glyphs); ++g) {
        // Glyphs that fail to load or have no points, such as spaces, are skipped and not counted.
        FT_Outline* o = ft.load(g, 0);
        if (!o || o->n_points == 0) continue;
        ++glyphs;
        COutline outline;
        ztest::ToOutline(*o, outline);
        ASSERT_EQ(engineCalls(outline), freeTypeCalls(*o)) << "glyph " << g;
        FT_BBox cbox, bbox;
        // CBox covers all points including controls, BBox only the curves' real extent; they are
        // checked against controlBox and boundingBox respectively.
        FT_Outline_Get_CBox(o, &cbox);
        FT_Outline_Get_BBox(o, &bbox);
        ASSERT_EQ(outline.controlBox(nullptr), pixelBox(cbox)) << g;
        OrvBase::TExtremePoints e;
        // boundingBox is checked both with and without extreme-point output; the second call is
        // only counted, and the count must stay zero.
        ASSERT_EQ(outline.boundingBox(nullptr, &e), pixelBox(bbox)) << g;
        if (outline.boundingBox(nullptr, nullptr) != pixelBox(bbox)) ++bboxMismatch;
    }
    // Guards against the face loading only a few glyphs, which would make the comparison
    // meaningless.
    EXPECT_GT(glyphs, 5000);
    EXPECT_EQ(bboxMismatch, 0);
}

TEST(Outline, DecomposeMatchesFreeTypeOnRandomOutlines) {
    // A fixed seed keeps the 3000 random outlines the same from run to run.
    std::mt19937 rng(5);
    int failures = 0, compared = 0;
    for (int round = 0; round < 3000; ++round) {
        std::unique_ptr<COutline> o(randomOutline(rng, 5000));
        // FtOutline builds a FreeType outline from the same points and tags.
        ztest::FtOutline ft(*o);
        // Bad tag sequences (a conic run into a cubic control) fail in both, after the same calls.
        bool engineFailed, freeTypeFailed;
        // The call lists must match even for failing outlines, so both decoders must give up at
        // the same point.
        ASSERT_EQ(engineCalls(*o, &engineFailed), freeTypeCalls(ft.outline, &freeTypeFailed)) << round;
        ASSERT_EQ(engineFailed, freeTypeFailed) << round;
        // A failed decomposition has no meaningful box, so only the failure is counted.
        if (engineFailed) {
            ++failures;
            continue;
        }
        FT_BBox cbox, bbox;
        FT_Outline_Get_CBox(&ft.outline, &cbox);
        FT_Outline_Get_BBox(&ft.outline, &bbox);
        ASSERT_EQ(o->controlBox(nullptr), pixelBox(cbox)) << round;
        OrvBase::TExtremePoints e;
        TRect exact = o->boundingBox(nullptr, &e), want = pixelBox(bbox);
        // The path's very first point seeds the box whatever its tag, and implied on-curve
        // midpoints are not part of the seed box: outlines starting on a control point differ.
        if (o->point(0)->tag != 0) continue;
        // Halving to monotonic pieces finds the extremum within a unit of the exact one.
        ASSERT_LE(std::abs(exact.left - want.left) + std::abs(exact.top - want.top) +
                      std::abs(exact.right - want.right) + std::abs(exact.bottom - want.bottom),
                  1)
            << round << " engine " << exact.left << "," << exact.top << "," << exact.right << "," << exact.bottom
            << " freetype " << want.left << "," << want.top << "," << want.right << "," << want.bottom << " "
            << ::testing::PrintToString(engineCalls(*o));
        // Only outlines that decoded and start on-curve reach this point.
        ++compared;
    }
    // The three bounds make sure both paths ran: over 1000 box comparisons, and some but under
    // half of the 3000 outlines failing.
    EXPECT_GT(compared, 1000);
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, 1500);
}

TEST(Outline, DecomposeCases) {
    using P = OrvBase::TOutlinePoint;
    // An empty outline has no contours and yields default rectangles from both box calls.
    COutline empty;
    EXPECT_EQ(empty.contourCount(), 0);
    EXPECT_EQ(empty.controlBox(nullptr), TRect{});
    EXPECT_EQ(empty.boundingBox(nullptr, nullptr), TRect{});
    // In the table, two conic controls with no on-curve point start at their implied midpoint
    // (5,10) and return to it; a contour that starts on a conic control begins at its last
    // on-curve point (-3,7).
    struct Case {
        std::vector<P> points;
        bool close;
        std::vector<std::string> calls;
        std::int32_t result;
    } cases[] = {
        {{{5, 6, 0}}, true, {"M 5,6", "L 5,6"}, 0},
        {{{5, 6, 0}}, false, {"M 5,6"}, 0},
        {{{0, 0, 1}, {10, 20, 1}}, false, {"M 5,10", "Q 0,0 5,10", "Q 10,20 5,10"}, 0},
        {{{0, 0, 0}, {10, 0, 1}}, false, {"M 0,0", "Q 10,0 0,0"}, 0},
        {{{0, 0, 0}, {10, 0, 2}, {10, 10, 2}}, false, {"M 0,0", "C 10,0 10,10 0,0"}, 0},
        {{{0, 0, 0}, {10, 0, 0}}, false, {"M 0,0", "L 10,0"}, 0},
        {{{0, 0, 1}, {10, 0, 0}, {-3, 7, 0}}, false, {"M -3,7", "Q 0,0 10,0"}, 0},
        {{{0, 0, 2}, {1, 1, 0}}, true, {}, 0x5245000B},
        {{{0, 0, 0}, {1, 1, 2}, {2, 2, 0}}, true, {"M 0,0"}, 0x5245000B},
        {{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}, true, {"M 0,0"}, 0x5245000B},
    };
    // Each case gets a fresh outline and error, so results do not leak between cases.
    for (const auto& c : cases) {
        COutline o;
        TError r;
        o.appendContour(r, c.points.data(), static_cast<int>(c.points.size()));
        Recorder rec;
        o.decompose(r, rec, c.close, nullptr);
        EXPECT_EQ(r.code(), c.result);
        EXPECT_EQ(rec.calls, c.calls);
    }
    // Offsets apply to every point; a sink's result stops the walk and comes back unchanged.
    COutline o;
    TError r;
    P square[4] = {{0, 0, 0}, {64, 0, 0}, {64, 64, 0}, {0, 64, 0}};
    o.appendContour(r, square, 4);
    TPoint offset{1, 2};
    Recorder rec;
    // The offset is added to every point, (64,0) becoming (65,2); with closing off there is no
    // line back to (1,2).
    o.decompose(r, rec, false, &offset);
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"M 1,2", "L 65,2", "L 65,66", "L 1,66"}));
    // The first lineTo after the moveTo returns 77, which ends the walk and becomes the error
    // code.
    struct Stop : Recorder {
        std::int32_t lineTo(const TPoint*) override { return 77; }
    } stop;
    EXPECT_EQ(o.decompose(r, stop, true, nullptr).code(), 77);
}

TEST(Outline, BoxCases) {
    COutline o;
    TError r;
    // A single point at (-1,-1) gives a pixel box from -1 up to 0 on both axes, by the floor and
    // ceiling rounding.
    OrvBase::TOutlinePoint one{-1, -1, 0};
    o.appendContour(r, &one, 1);
    EXPECT_EQ(o.controlBox(nullptr), (TRect{-1, -1, 0, 0}));
    COutline arc;
    // The control (128,256) puts the control box bottom at 256/64 = 4, while the curve itself only
    // reaches y = (0 + 2*256 + 0)/4 = 128, that is 2 pixels, the bounding box's bottom.
    OrvBase::TOutlinePoint q[3] = {{0, 0, 0}, {128, 256, 1}, {256, 0, 0}};
    arc.appendContour(r, q, 3);
    EXPECT_EQ(arc.controlBox(nullptr), (TRect{0, 0, 4, 4}));
    EXPECT_EQ(arc.boundingBox(nullptr, nullptr), (TRect{0, 0, 4, 2}));
    OrvBase::TExtremePoints e;
    EXPECT_EQ(arc.boundingBox(nullptr, &e), (TRect{0, 0, 4, 2}));
    EXPECT_EQ(e.point[3].y, 128);
    // An offset of 64 in each direction moves the pixel box by exactly one pixel.
    TPoint offset{64, 64};
    EXPECT_EQ(arc.boundingBox(&offset, nullptr), (TRect{1, 1, 5, 3}));
}

TEST(Outline, HalvingAndMulDiv) {
    // The array has room for both halves, written in place: points 0 to 2 are the first half and 2
    // to 4 the second, sharing the new middle point 2.
    TPoint conic[5] = {{0, 0}, {-3, 7}, {10, 0}};
    splitConic(conic);
    // The midpoint of (0,0) and (-3,7) comes out as (-1,3).
    EXPECT_EQ(conic[1], (TPoint{-1, 3}));
    EXPECT_EQ(conic[3], (TPoint{3, 3}));
    EXPECT_EQ(conic[2], (TPoint{1, 3}));
    EXPECT_EQ(conic[4], (TPoint{10, 0}));
    // Seven entries hold two cubics sharing point 3, the curve at its middle: x = (0 + 3*0 + 3*64
    // + 64)/8 = 32 and y = (0 + 3*64 + 3*64 + 0)/8 = 48.
    TPoint cubic[7] = {{0, 0}, {0, 64}, {64, 64}, {64, 0}};
    splitCubic(cubic);
    EXPECT_EQ(cubic[3], (TPoint{32, 48}));
    EXPECT_EQ(cubic[6], (TPoint{64, 0}));
    // The cases round to nearest (100/3 gives 33, 1/2 gives 1, 10^10/7 gives 1428571429), keep the
    // sign of the operands, give ±0x7FFFFFFF for a zero divisor with a nonzero product, and
    // saturate on overflow, as 10^10/1 and (-2^31)*(-1) show.
    struct Case {
        std::int32_t a, b, c, r;
    } cases[] = {
        {0, 5, 0, 0},        {7, 3, 3, 7},         {10, 10, 3, 33},     {10, 10, -3, -33},   {-10, 10, 3, -33},
        {-10, -10, 3, 33},   {5, 5, 0, 0x7FFFFFFF}, {-5, 5, 0, -0x7FFFFFFF}, {100000, 100000, 7, 1428571429}, {100000, 100000, 1, 0x7FFFFFFF},
        {100000, 30000, 7, 428571429}, {-0x7FFFFFFF - 1, 1, 2, -0x40000000}, {-0x7FFFFFFF - 1, -1, 1, 0x7FFFFFFF},
        {46340, 46340, 176095, 12195}, {1, 1, 2, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.r) << c.a << " " << c.b << " " << c.c;
}

TEST(Outline, OperationsAndRollback) {
    using P = OrvBase::TOutlinePoint;
    TError r;
    COutline o;
    P pts[4] = {{0, 0, 0}, {32, 10, 0}, {96, 20, 0}, {64, 30, 0}};
    o.appendContour(r, pts, 4);
    std::int32_t ends[1] = {4};
    // With one contour ending after point 4, the checked x values go 32 to 0, 96 to 128 and 64
    // stays 64.
    o.snapToPixels(ends, 1);
    EXPECT_EQ(o.point(1)->x, 0);
    EXPECT_EQ(o.point(2)->x, 128);
    EXPECT_EQ(o.point(3)->x, 64);

    COutline src;
    P raw[2] = {{4, -4, 0}, {8, 1, 1}};
    src.appendContour(r, raw, 2);
    src.appendContour(r, raw, 1);
    // With these arguments (4,-4) becomes (1,-1) and (8,1) becomes (2,0), keeping tags and both
    // contours.
    std::unique_ptr<COutline> eight(COutline::createConverted(r, src, 8, 0, 0));
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->contourCount(), 2);
    EXPECT_EQ(*eight->point(0), (P{1, -1, 0}));
    EXPECT_EQ(*eight->point(1), (P{2, 0, 1}));
    std::unique_ptr<COutline> zero(COutline::createConverted(r, src, 0, 1, 0));
    // Here x and y scale differently: (4,-4) becomes (320,-256).
    EXPECT_EQ(*zero->point(0), (P{320, -256, 0}));
    std::unique_ptr<COutline> big(COutline::createConverted(r, src, 0, 0x7FFFFF00, 0));
    // An overflowing result saturates at 0x7FFFFFFF rather than wrapping.
    EXPECT_EQ(big->point(0)->x, 0x7FFFFFFF);

    COutline t;
    P far[1] = {{0x7FFFFF, -0x7FFFFF, 0}};
    t.appendContour(r, far, 1);
    t.transform(OrvBase::TTransform(OrvBase::TFixed::fromInt(2), {}, {}, OrvBase::TFixed::fromInt(3), {}, {}));
    // Scaling by 2 and 3 stays in range: 0x7FFFFF*2 = 0xFFFFFE and -0x7FFFFF*3 = -0x17FFFFD.
    EXPECT_EQ(*t.point(0), (P{0xFFFFFE, -0x17FFFFD, 0}));
    t.transform(OrvBase::TTransform(OrvBase::TFixed::fromInt(30000), {}, {}, OrvBase::kFixedOne, {}, {}));
    // 0xFFFFFE times 30000 does not fit, so x saturates; y is unchanged by the unit factor.
    EXPECT_EQ(t.point(0)->x, 0x7FFFFFFF);
    t.translate({1, 1});
    EXPECT_EQ(t.point(0)->y, -0x17FFFFC);

    COutline copy;
    // copyFrom keeps both contours; appendPath adds all 3 points of src.
    copy.copyFrom(r, src);
    EXPECT_EQ(copy.contourCount(), 2);
    COutline path;
    path.appendPath(r, src);
    EXPECT_EQ(path.pointCount(), 3);

    // A failing allocation rolls the contour start back; createConverted leaves nothing behind.
    for (int allowed = 0; allowed < 6; ++allowed) {
        // Each round builds a failing allocator with a different count, so failures land at
        // different steps of the appends and the conversion; fail.live must be zero after the
        // block's outlines are destroyed.
        ztest::FailingAllocator fail(allowed);
        ztest::ScopedAllocator scope(&fail);
        {
            COutline grow;
            TError e;
            P many[40] = {};
            grow.appendContour(e, many, 1);
            grow.appendContour(e, many, 40);
            // A failed 40-point append reports code 1 and leaves at most the earlier one-point
            // contour, with no partial contour behind.
            if (e) {
                EXPECT_EQ(e.code(), 1);
                EXPECT_LE(grow.contourCount(), 1);
            }
            TError c;
            COutline* converted = COutline::createConverted(c, src, 6, 0, 0);
            if (c) {
                EXPECT_EQ(converted, nullptr);
            }
            // Deleting is harmless when conversion failed and returned null.
            delete converted;
        }
        EXPECT_EQ(fail.live, 0);
    }
}

TEST(Outline, ArcsAreCircular) {
    TError r;
    COutline quarter;
    // Centred on (640,640) with radius 640, a quarter turn is one cubic: start, two controls, end;
    // the control offset 353 is about 0.552 of the radius.
    quarter.appendArc(r, {640, 640}, {1280, 640}, {640, 1280}, true, true);
    ASSERT_EQ(quarter.pointCount(), 4);
    EXPECT_EQ(*quarter.point(0), (OrvBase::TOutlinePoint{1280, 640, 0}));
    EXPECT_EQ(*quarter.point(1), (OrvBase::TOutlinePoint{1280, 640 + 353, 2}));
    EXPECT_EQ(*quarter.point(3), (OrvBase::TOutlinePoint{640, 1280, 0}));
    // Nearly half a turn: two segments, every end point on the circle.
    COutline wide;
    // Nearly half a turn needs two cubics, 7 points; every third point is on-curve and checked to
    // lie within 4 units of radius 6400.
    wide.appendArc(r, {0, 0}, {6400, 0}, {-6399, 100}, true, true);
    EXPECT_EQ(wide.pointCount(), 7);
    for (int i = 0; i < wide.pointCount(); i += 3) {
        double d = std::hypot(wide.point(i)->x, wide.point(i)->y);
        EXPECT_NEAR(d, 6400, 4) << i;
    }
    COutline none;
    // Start and end coincide: with the fourth argument false nothing is added, with it true a
    // single point.
    none.appendArc(r, {0, 0}, {5, 5}, {5, 5}, false, true);
    EXPECT_EQ(none.pointCount(), 0);
    none.appendArc(r, {0, 0}, {5, 5}, {5, 5}, true, true);
    EXPECT_EQ(none.pointCount(), 1);
}
