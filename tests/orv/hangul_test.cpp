// The Hangul hinter on hand-built outlines (numbers worked out by hand) and on every syllable of
// DroidSansFallback at four sizes.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <vector>

#include "render/or_hangul.h"
#include "render/or_hint.h"
#include "hint_test_support.h"
#include "render_freetype.h"

using namespace OrvRender;
using OrvBase::TError;
using OrvBase::TOutlinePoint;
using OrvBase::TRect;

namespace {

// 16 px over 64 units: one unit is 16/64 px (16 in 26.6).
THintMetrics Metrics(int pixels = 16, int unitsPerEm = 64) {
    // The em box runs from 0 to unitsPerEm across and from 7/8 of the em above the baseline to 1/8
    // below it; at 64 units that is {0, 56, 64, -8}.
    THintParams p;
    p.size = TFixed::fromInt(pixels);
    p.unitsPerEm = unitsPerEm;
    p.baseline = 0;
    p.emBox = {0, unitsPerEm * 7 / 8, unitsPerEm, -unitsPerEm / 8};
    THintMetrics m;
    m.set(p);
    return m;
}

using ztest::AddRect;
auto Points = ztest::OutlinePoints;

TEST(HangulHinter, OneContourIsPlacedAsOneGroup) {
    THintMetrics m = Metrics();
    COutline o;
    AddRect(o, 100, -600, 700, -100);
    // Width px 2..11 (9), height px -9..-2 (7); edges land 1/64 outside the pixel span.
    o.gridFit(m, THintRequest(0x3131, EHintHangul, nullptr), nullptr);
    // In 26.6, 127 is 2*64 - 1 and 705 is 11*64 + 1, while -577 is -9*64 - 1 and -127 is -2*64 +
    // 1.
    std::vector<TOutlinePoint> want = {{127, -577, 0}, {705, -577, 0}, {705, -127, 0}, {127, -127, 0}};
    EXPECT_EQ(Points(o), want);
}

TEST(HangulHinter, ExcludedOrTooLargeGlyphsAreLeftAlone) {
    THintMetrics m = Metrics();
    // A per-contour array whose single entry 1 excludes the only contour, so the hinter must
    // return no error and move no point.
    OrvBase::TArray flags(sizeof(std::int32_t));
    std::int32_t one = 1;
    flags.append(&one);
    COutline o;
    AddRect(o, 100, -600, 700, -100);
    auto before = Points(o);
    THangulHinter h(o, m);
    TError r;
    h.Hint(r, THintRequest(0x3131, EHintHangul, &flags));
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(Points(o), before);
    COutline big;
    AddRect(big, 0, -4200, 640, 0);  // taller than 64 px
    before = Points(big);
    // 4200/64 is about 65.6 px, so the glyph is skipped with result 0, not refused with the limits
    // error as in the tests below.
    THangulHinter hb(big, m);
    hb.Hint(r, THintRequest(0x3131, EHintHangul, nullptr));
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(Points(big), before);
}

TEST(HangulHinter, ProjectionsWithinOneUnitDoNotSplit) {
    THintMetrics m = Metrics();
    COutline o;
    AddRect(o, 0, -600, 600, -400);
    // Outline coordinates are 26.6 pixels, so one design unit is 16.
    AddRect(o, 0, -384, 600, -200);  // 16 (one unit) below the first: one interval
    THangulHinter h(o, m);
    TError r;
    h.Hint(r, THintRequest(0x3131, EHintHangul, nullptr));
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(h.groupCount(), 1);
    COutline apart;
    AddRect(apart, 0, -600, 600, -400);
    AddRect(apart, 0, -383, 600, -200);  // 17 below: two parts and the gap
    THangulHinter h2(apart, m);
    h2.Hint(r, THintRequest(0x3131, EHintHangul, nullptr));
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(h2.groupCount(), 4);  // part, gap, part
    // Group 0 is the root: its first child is group 1, the children chain through next, and the
    // last one ends with -1.
    EXPECT_EQ(h2.group(0).child, 1);
    EXPECT_EQ(h2.group(3).next, -1);
    // Each part's contourMask has the bit of its own contour; the gap covers no contour, so its
    // mask is 0.
    EXPECT_EQ(h2.group(1).contourMask, 1u);
    EXPECT_EQ(h2.group(2).contourMask, 0u);
    EXPECT_EQ(h2.group(3).contourMask, 2u);
}

TEST(HangulHinter, TooManyIntervalsFailWithoutMovingAPoint) {
    THintMetrics m = Metrics();
    for (int parts : {10, 11}) {
        COutline o;
        // Bands 100 high and 200 apart leave gaps of 100, well over one unit, so each band is its
        // own interval.
        for (int i = 0; i < parts; ++i) AddRect(o, 0, -3000 + i * 200, 600, -2900 + i * 200);
        auto before = Points(o);
        THangulHinter h(o, m);
        TError r;
        h.Hint(r, THintRequest(0x3131, EHintHangul, nullptr));
        if (parts == 10) {
            EXPECT_EQ(r.code(), 0);
            EXPECT_EQ(h.groupCount(), 20);  // the root, 10 parts and 9 gaps
        } else {
            // Eleven parts would need 22 groups (root, 11 parts, 10 gaps), past what 20 groups
            // still meet, so the hinter refuses and leaves every point as it was.
            EXPECT_EQ(r.code(), OrvBase::kErrHangulLimits);
            EXPECT_EQ(Points(o), before);
        }
    }
    // More than 20 contours.
    COutline many;
    // All rectangles share one vertical span, so here the count of contours alone trips the limit.
    for (int i = 0; i < 21; ++i) AddRect(many, i * 10, -100, i * 10 + 5, 0);
    THangulHinter h(many, m);
    TError r;
    h.Hint(r, THintRequest(0x3131, EHintHangul, nullptr));
    EXPECT_EQ(r.code(), OrvBase::kErrHangulLimits);
}

TEST(HangulHinter, MultipleOfFourSizes) {
    THintMetrics m = Metrics();
    COutline o;
    // The outline is empty: group 0 is filled by hand and SizeLeaf sizes it alone.
    THangulHinter h(o, m);
    struct Case {
        int pixels;
        std::int32_t size;
    } cases[] = {{2, 4}, {5, 4}, {7, 8}, {8, 8}};
    for (const Case& c : cases) {
        // Height pixels*64 in 26.6; with kMultipleOf4 the fitted height becomes a multiple of 4
        // px: 2 rises to 4, 5 falls to 4, 7 rises to 8 and 8 stays.
        h.group(0).rect = {0, 0, 64, c.pixels * 64};
        h.group(0).vFeatures = THangulHinter::kMultipleOf4;
        h.SizeLeaf(0, 1, 1, 0);
        EXPECT_EQ(h.group(0).height, c.size) << c.pixels;
    }
}

TEST(HangulHinter, StackedPartsTakeTheWidestPartsParity) {
    THintMetrics m = Metrics();
    COutline o;
    THangulHinter h(o, m);
    // Group 0 stacks parts 1, 3, 5 (spaces 2, 4) on one centre, widths 5, 6, 7.
    h.group(0).contourMask = 7;
    h.group(0).child = 1;
    h.group(0).width = 7;
    int widths[] = {5, 6, 7};
    // Groups 1 to 5 are chained through next; even k become the parts, odd k keep default fields
    // and stand for the spaces.
    for (int k = 0; k < 5; ++k) {
        THangulHinter::TGroup& g = h.group(k + 1);
        g = THangulHinter::TGroup();
        g.next = k < 4 ? k + 2 : -1;
        if (k % 2 == 0) {
            g.contourMask = 1u << k;
            g.width = widths[k / 2];
            // Each part spans its width in pixels about x = 320 (5 px), so all three share one
            // centre.
            g.rect = {320 - widths[k / 2] * 32, k * 100, 320 + widths[k / 2] * 32, k * 100 + 50};
        }
    }
    // The widest part, 7, is odd: the odd 5 keeps its width and the even 6 grows to 7.
    h.MatchParity(0, -1, 1);
    EXPECT_EQ(h.group(1).width, 5);
    EXPECT_EQ(h.group(3).width, 7);
    EXPECT_EQ(h.group(5).width, 7);
}

TEST(HangulHinter, EverySyllableOfDroidSansFallback) {
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face;
    // The test needs this font at this path; if FreeType cannot open it the ASSERT stops the test.
    ASSERT_EQ(FT_New_Face(lib, "/usr/share/fonts-droid-fallback/truetype/DroidSansFallback.ttf", 0, &face), 0);
    int fitted = 0, refused = 0;
    for (int pixels : {12, 16, 24, 32}) {
        FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels));
        THintMetrics m = Metrics(pixels, face->units_per_EM);
        // This range holds 11172 syllables, hence the total of 4 * 11172 below.
        for (std::uint32_t c = 0xAC00; c <= 0xD7A3; ++c) {
            FT_UInt index = FT_Get_Char_Index(face, c);
            ASSERT_NE(index, 0u) << std::hex << c;
            // Unhinted and without embedded bitmaps, so the Hangul hinter gets the design outline.
            ASSERT_EQ(FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP), 0);
            COutline o;
            ztest::ToOutline(face->glyph->outline, o);
            auto before = Points(o);
            THangulHinter h(o, m);
            TError r;
            h.Hint(r, THintRequest(static_cast<std::int32_t>(c), EHintHangul, nullptr));
            if (r.code() == 0) {
                ++fitted;
                // Every point stays within the em (and a little) around the origin.
                for (const TOutlinePoint& p : Points(o)) {
                    // At 16 px this keeps x within (-512, 1536) and y within (-1536, 512) in 26.6,
                    // y growing downwards.
                    ASSERT_GT(p.x, -(pixels / 2) * 64) << std::hex << c;
                    ASSERT_LT(p.x, (pixels + pixels / 2) * 64) << std::hex << c;
                    ASSERT_GT(p.y, -(pixels + pixels / 2) * 64) << std::hex << c;
                    ASSERT_LT(p.y, (pixels / 2) * 64) << std::hex << c;
                }
            } else {
                // A failure may only be the limits error, and then the outline must be untouched.
                ASSERT_EQ(r.code(), OrvBase::kErrHangulLimits) << std::hex << c;
                ASSERT_EQ(Points(o), before) << std::hex << c;
                ++refused;
            }
        }
    }
    EXPECT_EQ(fitted + refused, 4 * 11172);
    EXPECT_GT(fitted, refused);
    std::printf("Hangul syllables: %d fitted, %d refused\n", fitted, refused);
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
}

}  // namespace
