// Grid fitting: the hinting metrics, the default hint flags and the fit on hand-built outlines
// (numbers worked out by hand at a scale of one design unit per pixel).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/sl_unicode.h"
#include "desc_rasterizer.h"
#include "hint_test_support.h"
#include "render/or_hint.h"
#include "render/or_outline.h"
#include "sfnt_writer.h"

using namespace OrvRender;
using OrvBase::TArray;
using OrvBase::TError;
using OrvBase::TOutlinePoint;
using OrvBase::TRect;

namespace {

// 64 px per em over 64 units: design units are pixels, y flipped about the baseline (10).
THintParams UnitParams() {
    THintParams p;
    p.size = TFixed::fromInt(64);
    p.unitsPerEm = 64;
    p.baseline = 10;
    p.topLine = 60;
    p.xHeight = 40;
    p.emBox = {4, 60, 60, 0};
    return p;
}

THintMetrics UnitMetrics(TRect padding = {0, 0, 0, 0}) {
    THintParams p = UnitParams();
    p.padding = padding;
    THintMetrics m;
    m.set(p);
    return m;
}

using ztest::AddRect;

TRect Fit(COutline& o, const THintMetrics& m, std::int32_t code, std::uint32_t flags, const TArray* contours = nullptr,
          TRect ref = {0, 0, 0, 0}) {
    TRect box{-1, -1, -1, -1};
    o.gridFit(m, THintRequest(code, flags, ref, contours), &box);
    return box;
}

TEST(HintMetrics, UnitScaleLinesAndEmBox) {
    THintMetrics m = UnitMetrics();
    EXPECT_EQ(m.baselineY, 0);
    EXPECT_EQ(m.xHeightY, -30 * 64);
    EXPECT_EQ(m.xHeightSnapped, -30 * 64);
    EXPECT_EQ(m.emBox, (TRect{4 * 64, -50 * 64, 60 * 64, 10 * 64}));
    EXPECT_EQ(m.emSnapped, m.emBox);
    EXPECT_EQ(m.emInner, (TRect{10 * 64, -44 * 64, 54 * 64, 4 * 64}));
    EXPECT_EQ(m.insetX, 6 * 64);
    EXPECT_EQ(m.insetY, 6 * 64);
    EXPECT_EQ(m.toleranceX, 35 * 64);
    EXPECT_EQ(m.cellWidth, 60);
}

TEST(HintMetrics, PaddingShrinksTheScaleAndMovesTheBaseline) {
    // Padding 2 px high: 62 px of em over 64 units, baseline one pixel up; the cell grows by
    // padW only when the em box starts at 0, and an odd cell becomes even.
    THintParams p = UnitParams();
    p.padding = {-1, -1, 2, 1};
    p.emBox = {0, 60, 63, 0};
    THintMetrics m;
    m.set(p);
    EXPECT_EQ(m.baselineY, -64);
    EXPECT_EQ(m.transform.d.v, -(62 << 16) / 64);
    // 63 units at 62/64: 61.03 px, rounded 61, + padW 3 = 64.
    EXPECT_EQ(m.cellWidth, 64);
    p.evenCellDown = 1;
    p.padding = {0, -1, 0, 1};
    m.set(p);
    EXPECT_EQ(m.cellWidth, 60);  // 61 made even downwards
}

TEST(HintMetrics, SmallXHeightIsRaisedAndCapped) {
    // x-height at the baseline: it is raised to one pixel above; a tall one is capped at half
    // the top line's height.
    THintParams p = UnitParams();
    p.xHeight = 10;
    THintMetrics m;
    m.set(p);
    EXPECT_EQ(m.xHeightSnapped, -25 * 64);  // w = 0 - (-50) = 50 >= 1; 0 > -25: capped at -25
    p.xHeight = 55;
    m.set(p);
    EXPECT_EQ(m.xHeightSnapped, -45 * 64);
}

TEST(HintFlags, Table) {
    struct Case {
        std::int32_t code;
        std::uint32_t flags;
    } cases[] = {
        {0x41, 0x203},          // Latin + table 0x2
        {0xFF21, 0x203},        // full width A classified as A
        {0x61, 0x201},          // Latin, no row
        {0x66, 0x8401},         // row with 0x8400: baseline and keep-top cleared
        {0x0627, 0x1},          // Arabic
        {0x05D4, 0x1000201},    // Hebrew with a repair
        {0x05E9, 0x400203},     // trim ends + step 2
        {0x2500, 0},            // box drawing
        {0x257F, 0},
        {0x2580, 0x41},         // past box drawing
        {0xAC00, EHintHangul},  // syllable: exactly the Hangul hinter
        {0xD7A3, EHintHangul},
        {0xFFA0, EHintHangul},  // half-width Hangul: Hangul wins over half width
        {0x3042, EHintEmBoxAlign},
        {0x30A2, EHintEmBoxAlign},
        {0x4E01, 0x180040},  // Han: em box snap, null hinter, keep top stays
        {0x4E00, 0x4080041},  // Han exception
        {0x8C47, 0x4080041},
        {0x3380, 0x41},  // Common in 5.1
        {0x301C, 0x41},  // listed Han exception, but Common: never reaches the Han clause
        {0x20A9, 0x10000041},
        {0xFF61, 0x10000041},
        {0xFFE8, 0x10000041},
        {0x0300, 0x70071},
        {0x030A, 0x340B1},  // 0x80 in the row clears 0x240
        {0x3099, 0x8000061},
        {0x309A, 0x4071},  // 0x4000 clears keep top
        {0x2122, 0x1000041},
        {0xF8EB, 0x1000041},
        {0x0057, 0x209},
    };
    for (const Case& c : cases) EXPECT_EQ(HintFlagsForChar(c.code), c.flags) << std::hex << c.code;
}

TEST(HintFlags, WholeBmpFollowsTheScriptRules) {
    for (std::int32_t c = 0; c < 0x10000; ++c) {
        std::uint32_t f = HintFlagsForChar(c);
        std::int32_t k = (c >= 0xFF01 && c <= 0xFF5E) ? c - 0xFEE0 : c;
        int script = OrvBase::TChar(static_cast<std::uint32_t>(k)).script();
        if (c >= 0xFF01 && c <= 0xFF5E) {
            EXPECT_EQ(f, HintFlagsForChar(k)) << std::hex << c;
            continue;
        }
        if (script == 23) {
            EXPECT_EQ(f, EHintHangul) << std::hex << c;
        } else if (c >= 0x2500 && c <= 0x257F) {
            EXPECT_EQ(f, 0u) << std::hex << c;
        } else if (script == 30 && !(c >= 0x3380 && c <= 0x33DD)) {
            EXPECT_EQ(f & EHintNullHinter, EHintNullHinter) << std::hex << c;
            EXPECT_NE(f & (EHintEmBoxSnap | EHintEmBoxAlign), 0u) << std::hex << c;
        } else if (script <= 2 || script == 4) {
            EXPECT_EQ(f & EHintFitWidth, EHintFitWidth) << std::hex << c;
        }
    }
}

TEST(HintBounds, ExcludedContoursAndTrimmedEnds) {
    COutline o;
    AddRect(o, 0, 0, 640, 640);
    AddRect(o, 1000, -100, 1100, 50);
    TArray flags(sizeof(std::int32_t));
    std::int32_t one = 1;
    flags.append(&one);
    flags.append(&one);
    TRect b, inner;
    o.hintBounds(b, false, &flags, {0, 0, 0, 0}, nullptr);
    EXPECT_EQ(b, (TRect{0, 0, 0, 0}));
    std::int32_t zero = 0;
    flags.replace(1, 1, &zero, 1);
    o.hintBounds(b, false, &flags, {0, 0, 0, 0}, nullptr);
    EXPECT_EQ(b, (TRect{1000, -100, 1100, 50}));
    // Inner bounds take each axis only from points inside the inner box on that axis.
    o.hintBounds(b, false, nullptr, {500, -50, 1050, 100}, &inner);
    EXPECT_EQ(b, (TRect{0, -100, 1100, 640}));
    EXPECT_EQ(inner, (TRect{640, 0, 1000, 50}));

    // A flat first point before an on-curve second and a different third is not counted.
    COutline t;
    TOutlinePoint pts[] = {{0, -200, 0}, {50, -200, 0}, {100, 0, 0}, {200, 0, 0}, {300, 10, 0}, {300, 10, 0}};
    TError r;
    t.appendContour(r, pts, 6);
    t.hintBounds(b, true, nullptr, {0, 0, 0, 0}, nullptr);
    EXPECT_EQ(b, (TRect{50, -200, 300, 10}));
    pts[4].y = 0;  // mirror: the last point now lies flat after an on-curve one
    pts[5] = {400, 0, 0};
    pts[3].y = 5;
    COutline t2;
    t2.appendContour(r, pts, 6);
    t2.hintBounds(b, true, nullptr, {0, 0, 0, 0}, nullptr);
    EXPECT_EQ(b.right, 300);
}

TEST(GridFit, BaselineLeavesPointsBelowIt) {
    THintMetrics m = UnitMetrics();
    COutline o;
    AddRect(o, 0, -1000, 640, 20);
    TRect box = Fit(o, m, 'x', EHintBaseline);
    // f0 = -1024, f1 = 0; the top maps onto f0, the point below the baseline stays.
    EXPECT_EQ(o.point(0)->y, -1024);
    EXPECT_EQ(o.point(2)->y, 20);
    EXPECT_EQ(box.top, -1024);
    EXPECT_EQ(box.bottom, 20);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.right, 640);
}

TEST(GridFit, TopNearTheXHeightFitsAsXHeight) {
    THintMetrics m = UnitMetrics();
    // At 31/64 px from the x-height line the glyph is fitted between x-height and baseline, so
    // its top keeps its distance from the line; at 32/64 it is fitted on its own top.
    COutline a;
    AddRect(a, 0, m.xHeightY + 31, 640, 0);
    Fit(a, m, 'x', EHintBaseline);
    EXPECT_EQ(a.point(0)->y, m.xHeightY + 31);
    COutline b;
    AddRect(b, 0, m.xHeightY + 32, 640, 0);
    Fit(b, m, 'x', EHintBaseline);
    EXPECT_EQ(b.point(0)->y, m.xHeightY);
}

TEST(GridFit, HeightRules) {
    THintMetrics m = UnitMetrics();
    struct Case {
        std::uint32_t flags;
        int pixels;
        std::int32_t top;
        std::int32_t bottom;
    } cases[] = {
        {EHintHeight4, 0, -128, 128}, {EHintHeight4, 1, -64, 192}, {EHintHeight4, 2, -64, 192},
        {EHintHeight4, 3, 0, 256},    {EHintHeight4, 5, 0, 256},   {EHintHeight4, 6, -64, 448},
        {EHintCentreEven, 3, 0, 256},  // m = 128, n = 4
        {EHintCentreEven, 2, 0, 128},
        {EHintKeepTop | EHintMinHeight2, 1, -64, 64},
    };
    for (const Case& c : cases) {
        COutline o;
        AddRect(o, 0, 0, 640, c.pixels * 64);
        TRect box = Fit(o, m, 'x', c.flags);
        EXPECT_EQ(box.top, c.top) << c.flags << " " << c.pixels;
        EXPECT_EQ(box.bottom, c.bottom) << c.flags << " " << c.pixels;
    }
}

TEST(GridFit, WidthSteps) {
    THintMetrics m = UnitMetrics();
    {
        // Step 2: 1.4 px becomes 2 px.
        COutline o;
        AddRect(o, 0, 0, 90, 640);
        TRect box = Fit(o, m, 'x', EHintWidthStep2 | EHintForceWidth);
        EXPECT_EQ(box.left, 0);
        EXPECT_EQ(box.right, 128);
        EXPECT_EQ(o.point(1)->x, 128);
        EXPECT_EQ(o.point(0)->x, 0);
    }
    {
        // 0.4 px: k = 0, then 1 without centring on a reference.
        COutline o;
        AddRect(o, 64, 0, 90, 640);
        TRect box = Fit(o, m, 'x', EHintWidthStep2 | EHintForceWidth);
        EXPECT_EQ(box.right - box.left, 128);
    }
    {
        // A ratio of 64/45 (above 4/3) without forcing leaves x alone.
        COutline o;
        AddRect(o, 0, 0, 45, 640);
        TRect box = Fit(o, m, 'x', EHintFitWidth);
        EXPECT_EQ(o.point(1)->x, 45);
        EXPECT_EQ(box.right, 45);
    }
    {
        // 100 -> 128 is 1.28: inside 4/3, but beyond 1.25 when the width comes from the height.
        COutline a;
        AddRect(a, 0, 0, 100, 128);
        Fit(a, m, 'x', EHintFitWidth);
        EXPECT_EQ(a.point(1)->x, 128);
        COutline b;
        AddRect(b, 0, 0, 100, 128);
        Fit(b, m, 'x', EHintFitWidth | EHintWidthFromHeight);
        EXPECT_EQ(b.point(1)->x, 100);
    }
    {
        // A glyph starting right of the origin does not start at pixel 0.
        COutline o;
        AddRect(o, 10, 0, 650, 640);
        TRect box = Fit(o, m, 'x', EHintFitWidth);
        EXPECT_EQ(box.left, 64);
        EXPECT_EQ(box.right, 704);
    }
}

TEST(GridFit, CentreOnReferenceAndMinimumWidths) {
    THintMetrics m = UnitMetrics({-1, -1, 1, 1});  // padW = padH = 2
    COutline o;
    AddRect(o, 0, 0, 64, 640);
    // Reference 10 px wide at 5 px; width 1 px -> at least (2 + 1) px; d = 10 - 3 = 7 is odd:
    // no step bit, so the width grows to 4 px and d becomes 6.
    TRect box = Fit(o, m, 'x', EHintFitWidth | EHintMinWidthPadding | EHintCentreOnRef, nullptr,
                    {5 * 64, 0, 15 * 64, 640});
    EXPECT_EQ(box.left, 8 * 64);
    EXPECT_EQ(box.right, 12 * 64);

    COutline w;  // U+0057 with five points and 4 px becomes 6 px when padded
    TOutlinePoint pts[] = {{0, 0, 0}, {0, 640, 0}, {128, 300, 0}, {256, 640, 0}, {256, 0, 0}};
    TError r;
    w.appendContour(r, pts, 5);
    box = Fit(w, m, 0x57, EHintFitWidth);
    EXPECT_EQ(box.right - box.left, 384);
}

TEST(GridFit, EmBoxSnapTakesTheSnappedBox) {
    THintMetrics m = UnitMetrics();
    COutline o;
    AddRect(o, 300, -3150, 3800, 600);
    TRect box = Fit(o, m, 0x4E01, HintFlagsForChar(0x4E01));
    EXPECT_EQ(box, m.emSnapped);
    EXPECT_EQ(o.point(0)->x, m.emSnapped.left);
    EXPECT_EQ(o.point(2)->y, m.emSnapped.bottom);
}

TEST(GridFit, EmBandClampsOutsidePoints) {
    THintMetrics m = UnitMetrics();
    COutline o;
    // Top inside the band's outer half, bottom on the em box: a point above the top source
    // line is clamped one inset above the fitted top.
    // Here the top (-2700) lies inside the inner box: the source line moves to the band's
    // inner edge (-2432), which goes two insets below the snapped top.
    AddRect(o, 1000, -2700, 2000, 640);
    TRect box = Fit(o, m, 0x4E01, EHintEmBand);
    EXPECT_EQ(o.point(0)->y, m.emSnapped.top + 2 * m.insetY - m.insetY);
    EXPECT_EQ(box.top, -2700);  // outside the source lines: keeps its bound
    EXPECT_EQ(box.bottom, m.emSnapped.bottom);
    EXPECT_EQ(o.point(2)->y, m.emSnapped.bottom);
}

TEST(GridFit, BoundsBeyond512PixelsChangeNothing) {
    THintMetrics m = UnitMetrics();
    COutline o;
    AddRect(o, 0, 0, 40000, 640);
    TRect box{1, 2, 3, 4};
    o.gridFit(m, THintRequest('x', EHintFitWidth | EHintBaseline, nullptr), &box);
    EXPECT_EQ(box, (TRect{1, 2, 3, 4}));
    EXPECT_EQ(o.point(1)->x, 40000);
}

TEST(GridFit, TallGlyphsScaleWithoutOverflow) {
    // 470 px high, far from the origin: the middle of the source lines needs more than 32 bits
    // in 16.16. Each point lands where exact arithmetic puts it, within rounding.
    THintMetrics m = UnitMetrics();
    COutline o;
    TOutlinePoint pts[] = {{0, -30010, 0}, {100, -20000, 0}, {200, -25005, 0}};
    TError r;
    o.appendContour(r, pts, 3);
    TRect box = Fit(o, m, 'x', EHintKeepTop);
    std::int32_t f0 = -30016, f1 = f0 + 9984;  // round64(-30010), round64(10010)
    EXPECT_EQ(box.top, f0);
    EXPECT_EQ(box.bottom, f1);
    EXPECT_EQ(o.point(0)->y, f0);
    EXPECT_EQ(o.point(1)->y, f1);
    EXPECT_NEAR(o.point(2)->y, (f0 + f1) / 2.0, 1.0);
}

TEST(GridFit, PointsNearTheIntegerLimitsWrapInsteadOfOverflowing) {
    // Broken outlines with points about 2^31 apart, or parts flung far enough that moving them
    // by whole pixels passes the 26.6 range: the passes move them modulo 2^32 (the sanitizer
    // build ends the test on a signed overflow).
    struct Pt {
        bool start;
        std::int32_t excluded, x, y, tag;
    };
    struct Case {
        std::int32_t code;
        std::uint32_t flags;
        std::int32_t size16, unitsPerEm, baseline, xHeight, topLine;
        TRect emBox;
        bool evenCellDown;
        std::vector<Pt> pts;
    };
    const Case cases[] = {
        {0x57, 0x41FFFF, 16 << 16, 16, 32, 12, 16, {31, 9, 16, 0}, true,
         {{false, 0, 1024, 63, 0},
          {true, 0, 191, 15360, 0},
          {true, 1, 1107296000, 65536, 3},
          {false, 0, 35, 1024, 0},
          {true, 1, INT32_MIN, 195840, 3},
          {false, 0, -14660, -2097152, 0},
          {true, 1, 512, 203091968, 1},
          {false, 0, 796, 6172, 0},
          {false, 0, -16384, 39432, 0}}},
        // The four parts of U+F8EB, spaced apart by whole pixels.
        {0xF8EB, 0xA9110030, 1 << 16, 2320, 512, 1160, 2321, {0, 2320, 2298, -6}, false,
         {{false, 0, 0, 259, 0},
          {false, 0, -1, -63, 0},
          {true, 1, -8323073, -48643, 3},
          {false, 0, 620, 4235312, 1},
          {false, 0, -3776, 9, 1},
          {false, 0, 63, 4136, 0},
          {false, 0, -160, 2175, 0},
          {true, 1, -1, -8388606, 3},
          {true, 1, 2302463, -1507326, 1}}},
    };
    for (const Case& c : cases) {
        THintParams p;
        p.size = OrvBase::TFixed::fromRaw(c.size16);
        p.unitsPerEm = c.unitsPerEm;
        p.baseline = c.baseline;
        p.xHeight = c.xHeight;
        p.topLine = c.topLine;
        p.emBox = c.emBox;
        p.evenCellDown = c.evenCellDown;
        THintMetrics m;
        m.set(p);
        COutline o;
        TArray contours(sizeof(std::int32_t));
        TError r;
        for (const Pt& q : c.pts) {
            if (q.start || o.pointCount() == 0) contours.append(&q.excluded);
            o.addPoint(r, {q.x, q.y, q.tag}, q.start);
        }
        TRect box;
        o.gridFit(m, THintRequest(c.code, c.flags, {0, -640, 640, 0}, &contours), &box);
        EXPECT_EQ(o.pointCount(), static_cast<int>(c.pts.size()));
    }
}

TEST(GridFit, SeparateCopiesMovesTheSecondApart) {
    THintMetrics m = UnitMetrics({-1, 0, 1, 0});  // padW 2: copies must stand 3 px apart
    COutline o;
    AddRect(o, 0, 0, 64, 640);
    AddRect(o, 64, 1, 128, 641);  // the same stroke one pixel on (y within 2 units)
    Fit(o, m, 'x', EHintSeparateCopies);
    EXPECT_EQ(o.point(0)->x, 0);
    EXPECT_EQ(o.point(4)->x, 192);
}

TEST(GridFit, TradeMarkPartsGetEvenWidths) {
    THintMetrics m = UnitMetrics();
    COutline o;
    AddRect(o, 0, 0, 300, 200);      // T
    AddRect(o, 400, 0, 500, 200);    // M, two contours
    AddRect(o, 600, 0, 700, 200);
    Fit(o, m, 0x2122, EHintSpecial);
    // Contours 0..1: 0..500 -> 512 wide (4 steps of 128); contour 2: 100 -> 128 wide from
    // round64(600) = 576.
    EXPECT_EQ(o.point(0)->x, 0);
    EXPECT_EQ(o.point(5)->x, 512);
    EXPECT_EQ(o.point(8)->x, 576);
    EXPECT_EQ(o.point(9)->x, 704);
}

TEST(GridFit, HebrewStrokeEndsStayInside) {
    THintMetrics m = UnitMetrics();
    COutline o;
    TOutlinePoint a[] = {{0, 10, 0}, {0, 200, 0}, {64, 200, 0}, {64, 10, 0}};
    TOutlinePoint b[] = {{200, 0, 0}, {264, 0, 0}, {264, 640, 0}, {200, 640, 0}};
    TError r;
    o.appendContour(r, a, 4);
    o.appendContour(r, b, 4);
    Fit(o, m, 0x05D4, EHintSpecial);
    // Fitted box top 0: the first stroke's start (10 below the top) moves down to one gap.
    EXPECT_EQ(o.point(0)->y, 64);
    EXPECT_EQ(o.point(3)->y, 64);
    EXPECT_EQ(o.point(1)->y, 200);
}

TEST(GridFit, CreateStrokedStrokesEachContour) {
    ztest::FontEngine e;
    COutline o;
    TOutlinePoint line[] = {{0, 0, 0}, {640, 0, 0}};
    TError r;
    o.appendContour(r, line, 2);
    o.appendContour(r, line, 2);
    COutline* s = o.createStroked(r, e.engine, OrvBase::TTransform(), true);
    ASSERT_EQ(r.code(), 0);
    ASSERT_NE(s, nullptr);
    COutline one;
    one.addStroke(r, e.engine, line, 2, true);
    EXPECT_EQ(s->contourCount(), 2 * one.contourCount());
    EXPECT_EQ(s->pointCount(), 2 * one.pointCount());
    delete s;
}

TEST(SfntWriter, DroppedTablesAreGoneAndTheRestIntact) {
    auto font = ztest::ReadFileBytes("/usr/share/fonts/truetype/lohit-devanagari/Lohit-Devanagari.ttf");
    ASSERT_FALSE(font.empty());
    auto tags = ztest::SfntTableTags(font);
    ASSERT_NE(std::find(tags.begin(), tags.end(), "GPOS"), tags.end());
    auto out = ztest::DropSfntTables(font, {"GPOS", "GDEF"});
    auto left = ztest::SfntTableTags(out);
    EXPECT_EQ(left.size() + 2, tags.size());
    EXPECT_EQ(std::find(left.begin(), left.end(), "GPOS"), left.end());
    EXPECT_EQ(std::find(left.begin(), left.end(), "GDEF"), left.end());
    EXPECT_NE(std::find(left.begin(), left.end(), "GSUB"), left.end());
    // Whole-file checksum with the adjustment: the magic number.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < out.size(); i += 4)
        sum += (std::uint32_t{out[i]} << 24) | (std::uint32_t{out[i + 1]} << 16) | (std::uint32_t{out[i + 2]} << 8) | out[i + 3];
    EXPECT_EQ(sum, 0xB1B0AFBAu);
    EXPECT_TRUE(ztest::DropSfntTables({1, 2, 3}, {"GPOS"}).empty());
}

}  // namespace
