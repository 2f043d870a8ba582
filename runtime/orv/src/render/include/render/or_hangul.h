// The Hangul hinter: cuts a glyph into a tree of groups of contours (rows of parts, parts side by
// side, alternately), measures what each group wants in whole pixels and may give up, shrinks the
// tree into the glyph's pixel box and places every group's points on whole pixels. The grid fit
// hands Hangul glyphs to it (EHintHangul).
#pragma once

#include <cstdint>

#include "base/sl_fixed.h"
#include "render/or_hint.h"
#include "render/or_outline.h"

namespace OrvRender {

class THangulHinter {
public:
    enum : std::uint8_t {
        kClosedCurve = 0x1,
        kSpanningClosedCurve = 0x2,
        kSmallClosedCurveLow = 0x4,
        kSmallClosedCurveHigh = 0x8,
        kTickLow = 0x10,
        kTickHigh = 0x20,
        kEvenSize = 0x40,
        kMultipleOf4 = 0x80,
    };
    static constexpr int kMaxContours = 20;
    static constexpr int kMaxIntervals = 10;
    static constexpr int kMaxGroups = 40;

    struct TGroup {
        OrvBase::TRect rect{0, 0, 0, 0};
        std::uint32_t contourMask = 0;  // 0: a space between two groups
        std::uint8_t hFeatures = 0;
        std::uint8_t vFeatures = 0;
        std::int32_t width = 0;
        std::int32_t height = 0;
        std::int32_t widthSlack = 0;
        std::int32_t heightSlack = 0;
        std::int32_t next = -1;
        std::int32_t child = -1;
    };

    struct TInterval {
        std::int32_t lo = 0x7FFFFFFF;
        std::int32_t hi = 0;
        std::uint32_t mask = 0;
    };

    THangulHinter(COutline& outline, const THintMetrics& metrics) : outline_(outline), metrics_(metrics) {}

    // Result 0, or kErrHangulLimits (before any point moves) when the glyph cannot be cut.
    TError Hint(TError& result, const THintRequest& request);

    TError Split(TError& result, int group, int axis);
    void Measure(int group, int parent, int axis);
    void DetectFeatures(int group, int axis, std::int32_t& minimum, std::uint8_t& features);
    void SizeLeaf(int group, int parent, int axis, std::int32_t minimum);
    void SizeSpace(int space, int axis);
    bool EdgeSpan(int group, std::int32_t& lo, std::int32_t& hi, int axis, bool highSide);
    void CombineFeatures(int group, int axis);
    std::int32_t Allowance(int group, int axis, int c, int round);
    void Reduce(int group, int axis, int c, std::int32_t& wanted, int round);
    int FindColumn(int group, int parent, std::uint32_t& bits);
    void MatchParity(int group, int parent, int axis);
    void TickSpace(int group, int axis, std::int32_t wb, std::int32_t wa, std::int32_t hb, std::int32_t ha);
    void Place(int group, int parent, int axis, int d, OrvBase::TRect box, std::int32_t e, std::int32_t f);

    const TGroup& group(int i) const { return groups_[i]; }
    TGroup& group(int i) { return groups_[i]; }
    int groupCount() const { return groupCount_; }
    int direction() const { return dir_; }

private:
    void contourPoints(int contour, OrvBase::TOutlinePoint*& first, OrvBase::TOutlinePoint*& end) const;
    // Calls f on every point of the group's contours.
    template <typename F>
    void forEachPoint(int g, F&& f) const {
        for (int c = 0; c < contourCount_; ++c) {
            if (!(groups_[g].contourMask & (1u << c))) continue;
            OrvBase::TOutlinePoint* p;
            OrvBase::TOutlinePoint* end;
            contourPoints(c, p, end);
            for (; p != end; ++p) f(*p);
        }
    }
    std::int32_t& size(int g, int c) { return c == 1 ? groups_[g].height : groups_[g].width; }
    std::int32_t& slack(int g, int c) { return c == 1 ? groups_[g].heightSlack : groups_[g].widthSlack; }
    std::uint8_t& features(int g, int axis) { return axis == 1 ? groups_[g].vFeatures : groups_[g].hFeatures; }
    bool isLeaf(int g) const { return groups_[g].child < 0; }
    bool isSpace(int g) const { return groups_[g].contourMask == 0; }

    COutline& outline_;
    const THintMetrics& metrics_;
    int contourCount_ = 0;
    std::int32_t padX_ = 0, padY_ = 0;
    std::int32_t unit_[2] = {0, 0};    // by axis: 0 x, 1 y
    std::int32_t unit32_[2] = {0, 0};
    std::int32_t unit5_[2] = {0, 0};
    TGroup groups_[kMaxGroups];
    int groupCount_ = 0;
    std::int32_t code_ = 0;
    int dir_ = 1;
};

}  // namespace OrvRender
