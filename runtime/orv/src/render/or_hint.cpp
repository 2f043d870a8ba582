// Grid fitting: the hinting metrics of a size, the default hint flags of a character, and the fit
// of an outline (a vertical and a horizontal pass, then the per-character repairs).
#include "render/or_hint.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "base/sl_unicode.h"
#include "render/or_engine.h"
#include "render/or_hangul.h"
#include "render/or_outline.h"

namespace OrvRender {

using OrvBase::TOutlinePoint;
using OrvBase::TPoint;

namespace {

constexpr std::uint32_t kStepBits = EHintWidthStep2 | EHintWidthStep3 | EHintWidthStep4;

// Rounds a 26.6 value to the nearest whole pixel, with halves going up. The sum is done in 64 bits
// so a value near the int32 limit cannot overflow before the mask. For example 95 becomes 64, -32
// becomes 0 and -33 becomes -64.
std::int32_t round64(std::int32_t v) { return static_cast<std::int32_t>((std::int64_t{v} + 32) & ~std::int64_t{63}); }
// Converts 26.6 to whole pixels, rounding half up the same way. For example 96 becomes 2 and 95
// becomes 1.
std::int32_t px(std::int32_t v) { return static_cast<std::int32_t>((std::int64_t{v} + 32) >> 6); }
// 16.16 to 26.6, rounded.
std::int32_t to26(std::int32_t v) { return static_cast<std::int32_t>((std::int64_t{v} + 512) >> 10); }

// A design-unit point through the transform, in 16.16.
TPoint mapDesign(const OrvBase::TTransform& t, std::int32_t x, std::int32_t y) {
    // Each TFixed coefficient times an integer design unit gives 16.16. The raw values are
    // returned, so callers round them with to26 or TFixed::fromRaw.
    return {(t.a * x + t.c * y + t.tx).v, (t.b * x + t.d * y + t.ty).v};
}

// 16.16 products and quotients of values that may exceed 32 bits on the way (26.6 coordinates
// up to 512 pixels made 16.16); within 32 bits they give what the 32-bit operations give.
std::int64_t mul64(std::int64_t v, std::int32_t w) {
    // A zero factor gives zero, and a factor of exactly 1.0 (0x10000) returns v untouched, with no
    // rounding step.
    if (w == 0) return 0;
    if (v == 0 || w == 0x10000) return v;
    bool negative = (v < 0) != (w < 0);
    // The work is done on magnitudes in unsigned 64 bits, and the sign is put back at the end.
    std::uint64_t mv = static_cast<std::uint64_t>(v < 0 ? -v : v);
    std::uint64_t mw = static_cast<std::uint64_t>(w < 0 ? -std::int64_t{w} : std::int64_t{w});
    std::uint64_t r;
    // 46340 squared is just under 2^31, so the direct product fits and is rounded half up. Larger
    // values are split into 16-bit halves, and the fractional cross term is truncated. For example
    // v = 3.0 (196608) and w = 0.5 (0x8000) take the split path: 3 * 32768 + 0 + 0 = 98304, which
    // is 1.5.
    if (mv <= 46340 && mw <= 46340)
        r = (mv * mw + 0x8000u) >> 16;
    else
        r = (mv >> 16) * mw + (mw >> 16) * (mv & 0xFFFFu) + (((mw & 0xFFFFu) * (mv & 0xFFFFu)) >> 16);
    return negative ? -static_cast<std::int64_t>(r) : static_cast<std::int64_t>(r);
}
// Turns a 16.16 value into an integer, rounding half up. For example 0x18000 (1.5) becomes 2.
std::int32_t round16(std::int64_t v) { return static_cast<std::int32_t>((v + 0x8000) >> 16); }
// (a / b) in 16.16 for two values of the same unit; b != 0.
std::int32_t ratio(std::int32_t a, std::int32_t b) {
    // The quotient is computed in 64 bits and then clamped to ±0x7FFFFFFF. For example ratio(128,
    // 96) = 87381, about 1.333.
    std::int64_t q = (std::int64_t{a} * 65536) / b;
    if (q > 0x7FFFFFFF) q = 0x7FFFFFFF;
    if (q < -0x7FFFFFFF) q = -0x7FFFFFFF;
    return static_cast<std::int32_t>(q);
}
// round((TFixed(v) - mid) * r), mid in 16.16.
std::int32_t scaleAbout(std::int32_t v, std::int64_t mid, std::int32_t r) {
    // v is raised to 16.16 and measured from mid, then scaled and rounded back. A point at mid
    // therefore maps to 0, and the caller adds the target midpoint.
    return round16(mul64(std::int64_t{v} * 65536 - mid, r));
}
// Modulo 2^32: a point far out (only from a broken outline) wraps instead of overflowing.
std::int32_t addWrapped(std::int32_t a, std::int32_t b) {
    // The addition is done on unsigned operands, so a wrap is defined behaviour instead of a
    // signed overflow.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t subWrapped(std::int32_t a, std::int32_t b) {
    // This is the wrapping subtraction, done the same way as addWrapped.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
// px * 64 in 26.6 units, modulo 2^32 like the sums above.
std::int32_t pixelsWrapped(std::int32_t px) {
    // The multiply is unsigned, so a large pixel count wraps instead of overflowing.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(px) * 64u);
}
// TFixed(a + b) / 2.
std::int64_t midpoint(std::int32_t a, std::int32_t b) { return (std::int64_t{a} + b) * 65536 / 2; }

struct TRange {
    std::int32_t first;
    std::int32_t last;
};

// Han characters whose strokes sit on the em box poorly: fitted like other scripts.
constexpr std::int32_t kHanExceptions[] = {
    0x2E80, 0x2E88, 0x2E8C, 0x2E8D, 0x2E95, 0x2E9C, 0x2EA5, 0x2EA7, 0x2EAE, 0x2EB6, 0x2EBE, 0x2ED7, 0x301C,
    0x3030, 0x34C1, 0x4E00, 0x4E09, 0x4E36, 0x4E37, 0x4E4A, 0x4E59, 0x4E5B, 0x4E8C, 0x4E94, 0x4EA0, 0x5196,
    0x5200, 0x5201, 0x5338, 0x5B80, 0x5F50, 0x6B63, 0x706C, 0x722B, 0x7389, 0x7392, 0x73A8, 0x73CF, 0x7676,
    0x76BF, 0x7F52, 0x8002, 0x8279, 0x897E, 0x8980, 0x8C47, 0xEEB7, 0xF303, 0xF306, 0xF309, 0xF30B, 0xF30D,
    0xF30E, 0xF310, 0xF313, 0xF315, 0xF317, 0xF344, 0xF34A, 0xF34B, 0xF553, 0xF572, 0xF7EA, 0xF7EB, 0xF7EE,
};

// A code point and the flag bits that HintFlagsForChar ORs into the flags it computed from the
// script.
struct TCharHint {
    std::int32_t code;
    std::uint32_t flags;
};

// Rows must stay in ascending code order, because HintFlagsForChar finds them with
// std::lower_bound.
constexpr TCharHint kCharHints[] = {
    {0x0023, 0x200002}, {0x0024, 0x2}, {0x002A, 0xB0}, {0x002B, 0x82}, {0x002D, 0x80}, {0x0031, 0x2},
    {0x003C, 0x80}, {0x003D, 0x80}, {0x003E, 0x80}, {0x0041, 0x2}, {0x0049, 0x22}, {0x004D, 0x2},
    {0x004E, 0x10}, {0x0054, 0x2}, {0x0056, 0x2}, {0x0057, 0x8}, {0x0058, 0x2}, {0x0059, 0x2},
    {0x005A, 0x10}, {0x005E, 0x2}, {0x0062, 0x400}, {0x0064, 0x400}, {0x0066, 0x8400}, {0x0068, 0x400},
    {0x0069, 0x8400}, {0x006A, 0x8400}, {0x006B, 0x400}, {0x006D, 0x2}, {0x0074, 0x400}, {0x0076, 0x2},
    {0x0077, 0x8}, {0x0078, 0x10}, {0x0079, 0x2}, {0x007A, 0x10}, {0x00A2, 0x2}, {0x00A4, 0x30},
    {0x00A5, 0x2}, {0x00A7, 0x42}, {0x00AB, 0x200082}, {0x00BB, 0x200082}, {0x00D7, 0x50}, {0x00FE, 0x400},
    {0x0300, 0x70030}, {0x0301, 0x30030}, {0x0302, 0x30022}, {0x0303, 0x30020}, {0x0304, 0x30020},
    {0x0305, 0x30020}, {0x0306, 0x30020}, {0x0307, 0x30020}, {0x0308, 0x33022}, {0x0309, 0x20020},
    {0x030A, 0x340B0}, {0x030B, 0x30020}, {0x030C, 0x30022}, {0x030D, 0x30000}, {0x0327, 0x20000},
    {0x0391, 0x2}, {0x0394, 0x2}, {0x0396, 0x10}, {0x0399, 0x22}, {0x039B, 0x2}, {0x039C, 0x2},
    {0x039D, 0x10}, {0x03A5, 0x2}, {0x03A6, 0x2}, {0x03A7, 0x10}, {0x03A8, 0x2}, {0x03A9, 0x2},
    {0x03C4, 0x2}, {0x03C6, 0x2}, {0x03C8, 0x2}, {0x03C9, 0x2}, {0x03D2, 0x2}, {0x03D5, 0x2},
    {0x03D6, 0x2}, {0x0406, 0x22}, {0x0410, 0x2}, {0x0411, 0x400}, {0x0416, 0x8}, {0x0418, 0x10},
    {0x0419, 0x10}, {0x041C, 0x2}, {0x0422, 0x2}, {0x0424, 0x2}, {0x0425, 0x10}, {0x0428, 0x2},
    {0x042A, 0x400}, {0x042B, 0x400}, {0x042C, 0x400}, {0x0431, 0x400}, {0x0436, 0x8}, {0x0438, 0x10},
    {0x0439, 0x10}, {0x043C, 0x2}, {0x043D, 0x10}, {0x043F, 0x10}, {0x0442, 0x2}, {0x0444, 0x2},
    {0x0445, 0x10}, {0x0448, 0x2}, {0x044A, 0x400}, {0x044B, 0x400}, {0x044C, 0x400}, {0x05D4, 0x1000000},
    {0x05DC, 0x400}, {0x05E7, 0x1000000}, {0x05E9, 0x400002}, {0x2026, 0x1002}, {0x20AA, 0x1001004},
    {0x2122, 0x1000000}, {0x25AA, 0x70}, {0x25C6, 0xB0}, {0x25C7, 0xB0}, {0x25C8, 0xB0}, {0x25E6, 0x70},
    {0x2662, 0xB0}, {0x2666, 0xB0}, {0x3008, 0x80}, {0x3009, 0x80}, {0x300A, 0x200082}, {0x300B, 0x200082},
    {0x3099, 0x8000020}, {0x309A, 0x4070}, {0xF8EB, 0x1000000}, {0xFFE5, 0x32},
};
// These counts pin the table sizes. Adding a row means updating the count, and each table must
// stay sorted for binary_search and lower_bound.
static_assert(sizeof(kHanExceptions) / sizeof(kHanExceptions[0]) == 65);
static_assert(sizeof(kCharHints) / sizeof(kCharHints[0]) == 126);

// The script numbers compared with OrvBase::TChar::script(). Any other script falls to the default
// case.
enum : int { kScriptLatin = 0, kScriptGreek = 1, kScriptCyrillic = 2, kScriptHebrew = 4, kScriptArabic = 5,
             kScriptHangul = 23, kScriptHiragana = 27, kScriptKatakana = 28, kScriptHan = 30 };

// Whole-pixel bounds of a contour range (floor of left and top, ceiling of right and bottom).
TRect pixelBounds(const COutline& outline) {
    // Every side starts at the opposite extreme, so the first point sets all four. INT32_MIN is
    // written as -0x7FFFFFFF - 1 so the literal itself does not overflow.
    TRect r{0x7FFFFFFF, 0x7FFFFFFF, -0x7FFFFFFF - 1, -0x7FFFFFFF - 1};
    for (int i = 0, n = outline.pointCount(); i < n; ++i) {
        const TOutlinePoint* p = outline.point(i);
        r.left = std::min(r.left, p->x);
        r.top = std::min(r.top, p->y);
        r.right = std::max(r.right, p->x);
        r.bottom = std::max(r.bottom, p->y);
    }
    // An outline with no points gives a zero rect instead of the inverted extremes.
    if (outline.pointCount() == 0) return {0, 0, 0, 0};
    // The arithmetic shift floors negative values too (-1 >> 6 is -1). The right and bottom sides
    // take a ceiling via +63 in 64 bits. For example x from 70 to 130 gives left 1 and right 3.
    return {r.left >> 6, r.top >> 6, static_cast<std::int32_t>((std::int64_t{r.right} + 63) >> 6),
            static_cast<std::int32_t>((std::int64_t{r.bottom} + 63) >> 6)};
}

// Every point in [first, end) moves by (dx, dy) with wrapping adds.
void movePoints(TOutlinePoint* first, TOutlinePoint* end, std::int32_t dx, std::int32_t dy) {
    for (TOutlinePoint* p = first; p != end; ++p) {
        p->x = addWrapped(p->x, dx);
        p->y = addWrapped(p->y, dy);
    }
}

}  // namespace

// A contour takes part unless its flag word has bit 0 set. A null array, or an index past its end,
// counts as included.
bool HintContourIncluded(const OrvBase::TArray* contourFlags, int index) {
    if (!contourFlags || index >= contourFlags->count()) return true;
    return (*static_cast<const std::int32_t*>(contourFlags->at(index)) & 1) == 0;
}

// The transform maps design units to pixels scaled by the size less the vertical padding. The x
// scale is also multiplied by widthScale. The calls compose a baseline shift, an optional vertical
// flip, the scale and a bottom-padding shift, and their order decides which space each translation
// acts in.
void THintMetrics::set(const THintParams& p) {
    size = p.size;
    unitsPerEm = p.unitsPerEm;
    transform = OrvBase::TTransform();
    std::int32_t padW = p.padding.width(), padH = p.padding.height();
    TFixed s = p.size - TFixed::fromInt(padH);
    TFixed sx = (s * p.widthScale) / p.unitsPerEm;
    TFixed sy = s / p.unitsPerEm;
    transform.translate(TFixed(), TFixed::fromInt(-p.baseline));
    if (p.flipY) transform.scale(OrvBase::kFixedOne, -OrvBase::kFixedOne);
    transform.scale(sx, sy);
    transform.translate(TFixed(), TFixed::fromInt(-p.padding.bottom));

    // v is the top line's mapped y, rounded to whole pixels. It is used only to bound the snapped
    // x-height below.
    std::int32_t v = TFixed::fromRaw(mapDesign(transform, 0, p.topLine).y).round();
    baselineY = to26(mapDesign(transform, 0, p.baseline).y);
    xHeightY = to26(mapDesign(transform, 0, p.xHeight).y);
    std::int32_t xh = px(xHeightY);
    // The x-height is adjusted only when the top line maps to -4 or less. w is raised to at least
    // 1 by moving xh, and then xh is capped at v/2. For example v = -8 and xh = -3 with zero
    // padding gives w = 5, and since -3 > -4, xh becomes -4.
    if (v <= -4) {
        std::int32_t w = xh + p.padding.top - (v + p.padding.bottom);
        if (w < 1) xh = xh + 1 - w;
        if (xh > v / 2) xh = v / 2;
    }
    // The pixel x-height goes back to 26.6 as a whole-pixel value.
    xHeightSnapped = xh * 64;

    // The em box width uses only transform.a and its height only transform.d, so shear or rotation
    // terms play no part in these sizes.
    TPoint corner = mapDesign(transform, p.emBox.left, p.emBox.top);
    TFixed w = transform.a * p.emBox.width(), h = transform.d * p.emBox.height();
    emBox = {to26(corner.x), to26(corner.y), 0, 0};
    emBox.right = emBox.left + to26(w.v);
    emBox.bottom = emBox.top + to26(h.v);
    // The corner and the size are rounded separately. The snapped box therefore always spans the
    // rounded em size, whatever fraction the corner had.
    emSnapped.left = TFixed::fromRaw(corner.x).round() * 64;
    emSnapped.top = TFixed::fromRaw(corner.y).round() * 64;
    emSnapped.right = emSnapped.left + w.round() * 64;
    emSnapped.bottom = emSnapped.top + h.round() * 64;

    // The inner box sits 6 design units inside the em box on each side. The pixel insets are at
    // least one whole pixel each.
    TFixed ix = transform.a * 6, iy = transform.d * -6;
    emInner = {emBox.left + to26(ix.v), emBox.top + to26(iy.v), emBox.right - to26(ix.v), emBox.bottom - to26(iy.v)};
    insetX = std::max(1, ix.round()) * 64;
    insetY = std::max(1, iy.round()) * 64;

    // The tolerances use size / unitsPerEm without the padding cut or widthScale, so they stay the
    // same for every padding.
    TFixed em = p.size / p.unitsPerEm;
    toleranceX = to26((em * p.toleranceX).v);
    toleranceY = to26((em * p.toleranceY).v);

    padding = p.padding;
    // The cell width is the snapped right edge in pixels, plus the padding width when the snapped
    // box starts at 0. It is then made even: for example 13 becomes 12 with evenCellDown and 14
    // without.
    cellWidth = emSnapped.right >> 6;
    if (emSnapped.left == 0) cellWidth += padW;
    if (cellWidth & 1) cellWidth += p.evenCellDown ? -1 : 1;
}

// Default flags come from the script. They are then overridden for Hangul, kana and Han, and
// finally extended by the per-character table.
std::uint32_t HintFlagsForChar(std::int32_t code) {
    std::int32_t c = code;
    // Fullwidth ASCII forms fold onto ASCII (0xFF21 becomes 0x41), so they share its script and
    // its table row.
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
    std::uint32_t flags = 0;
    // The half-width flag can be lost later. Box drawing clears all flags, and Hangul assigns its
    // flag alone.
    if (c == 0x20A9 || (c >= 0xFF61 && c <= 0xFFDC) || (c >= 0xFFE8 && c <= 0xFFEE)) flags = EHintHalfWidth;
    // A negative code gets the not-assigned script and so falls to the default case.
    int script = c < 0 ? OrvBase::kScriptNotAssigned : OrvBase::TChar(static_cast<std::uint32_t>(c)).script();
    switch (script) {
    case kScriptLatin:
    case kScriptGreek:
    case kScriptCyrillic:
    case kScriptHebrew:
        flags |= EHintBaseline | EHintFitWidth;
        break;
    case kScriptArabic:
        flags |= EHintFitWidth;
        break;
    default:
        // The box-drawing block 0x2500 to 0x257F is left with no flags at all.
        if (c >= 0x2500 && c <= 0x257F)
            flags = 0;
        else
            flags |= EHintKeepTop | EHintFitWidth;
        break;
    }
    // These branches replace earlier bits rather than adding to them. Han exceptions are looked up
    // with binary_search, which relies on kHanExceptions being sorted.
    if (script == kScriptHangul) {
        flags = EHintHangul;
    } else if (script == kScriptHiragana || script == kScriptKatakana) {
        flags = (flags & ~(EHintKeepTop | EHintFitWidth)) | EHintEmBoxAlign;
    } else if (script == kScriptHan && !(c >= 0x3380 && c <= 0x33DD)) {
        flags = (flags & ~EHintFitWidth) | EHintEmBoxSnap | EHintNullHinter;
        if (std::binary_search(std::begin(kHanExceptions), std::end(kHanExceptions), c))
            flags = (flags & ~EHintEmBoxSnap) | EHintEmBoxAlign | EHintKeepTop | EHintFitWidth;
    }
    const TCharHint* row = std::lower_bound(std::begin(kCharHints), std::end(kCharHints), c,
                                            [](const TCharHint& h, std::int32_t k) { return h.code < k; });
    // A table row adds its bits. If any of them meet 0x8580, baseline and keep-top are cleared
    // even when the script set them.
    if (row != std::end(kCharHints) && row->code == c) {
        flags |= row->flags;
        if (row->flags & 0x8580) flags &= ~(EHintBaseline | EHintKeepTop);
    }
    return flags;
}

// The box covers all points of the included contours. innerBounds takes x extents only from points
// whose x lies within innerBox, and y extents only from points whose y does. Any side that no
// point reaches stays at its extreme.
void COutline::hintBounds(TRect& bounds, bool trimEnds, const OrvBase::TArray* contourFlags, const TRect& innerBox,
                          TRect* innerBounds) const {
    constexpr std::int32_t kMin = -0x7FFFFFFF - 1, kMax = 0x7FFFFFFF;
    bounds = {kMax, kMax, kMin, kMin};
    if (innerBounds) *innerBounds = {kMax, kMax, kMin, kMin};
    bool any = false;
    for (int c = 0, n = contourCount(); c < n; ++c) {
        if (!HintContourIncluded(contourFlags, c)) continue;
        const TOutlinePoint* first;
        const TOutlinePoint* end;
        contour(c, first, end);
        // Trimming applies only to open contours (first point differs from last) with more than
        // two points. A leading point on a flat step, where the second point has tag 0 and the
        // third point leaves that y, is left out of the box. The same holds at the end.
        if (trimEnds && end - first > 2 && (first->x != end[-1].x || first->y != end[-1].y)) {
            if (first[0].y == first[1].y && first[1].tag == 0 && first[2].y != first[1].y) ++first;
            if (end - first > 2 && end[-1].y == end[-2].y && end[-2].tag == 0 && end[-3].y != end[-2].y) --end;
        }
        for (const TOutlinePoint* p = first; p != end; ++p) {
            any = true;
            bounds.left = std::min(bounds.left, p->x);
            bounds.top = std::min(bounds.top, p->y);
            bounds.right = std::max(bounds.right, p->x);
            bounds.bottom = std::max(bounds.bottom, p->y);
            if (!innerBounds) continue;
            if (p->x >= innerBox.left && p->x <= innerBox.right) {
                innerBounds->left = std::min(innerBounds->left, p->x);
                innerBounds->right = std::max(innerBounds->right, p->x);
            }
            if (p->y >= innerBox.top && p->y <= innerBox.bottom) {
                innerBounds->top = std::min(innerBounds->top, p->y);
                innerBounds->bottom = std::max(innerBounds->bottom, p->y);
            }
        }
    }
    // With no included point the box becomes zero, while *innerBounds keeps its extremes.
    if (!any) bounds = {0, 0, 0, 0};
}

namespace {

// Scales a contour range horizontally so that its width becomes a whole number of 2-pixel steps.
void scaleContours(COutline& outline, int first, int last) {
    // A bad or inverted range does nothing. The contours first..last are taken as one run of
    // points, from the start of first to the end of last.
    if (first < 0 || last < first || last >= outline.contourCount()) return;
    const TOutlinePoint* from;
    const TOutlinePoint* unused;
    const TOutlinePoint* to;
    outline.contour(first, from, unused);
    outline.contour(last, unused, to);
    auto* begin = const_cast<TOutlinePoint*>(from);
    auto* end = const_cast<TOutlinePoint*>(to);
    if (begin == end) return;
    std::int32_t xmin = begin->x, xmax = begin->x;
    for (TOutlinePoint* p = begin; p != end; ++p) {
        xmin = std::min(xmin, p->x);
        xmax = std::max(xmax, p->x);
    }
    std::int32_t w = subWrapped(xmax, xmin);
    // The width is rounded to the nearest multiple of 128 (two pixels), with 128 as the minimum.
    // For example w = 200 gives W = 256 and r = 1.28.
    std::int32_t W = (addWrapped(w, 64) / 128) * 128;
    if (W == 0) W = 128;
    std::int32_t r = w == 0 ? 0x10000 : ratio(W, w);
    std::int32_t left = round64(xmin);
    // Each point is scaled from xmin and placed from the rounded left edge, so the run starts on a
    // whole pixel.
    for (TOutlinePoint* p = begin; p != end; ++p) p->x = addWrapped(round16(mul64(std::int64_t{subWrapped(p->x, xmin)} * 65536, r)), left);
}

// Keeps the vertical end strokes of a two-contour glyph at least a gap inside the fitted box.
void pullEndsInside(COutline& outline, const TRect& box, std::int32_t gap) {
    // This runs only on outlines of exactly two contours, both non-empty.
    if (outline.contourCount() != 2) return;
    for (int c = 0; c < 2; ++c) {
        const TOutlinePoint* first;
        const TOutlinePoint* end;
        outline.contour(c, first, end);
        if (first == end) return;
    }
    for (int c = 0; c < 2; ++c) {
        const TOutlinePoint* first;
        const TOutlinePoint* end;
        outline.contour(c, first, end);
        if (end - first < 2) continue;
        auto* b = const_cast<TOutlinePoint*>(first);
        auto* e = const_cast<TOutlinePoint*>(end);
        // The candidate pairs are the first two points and the last two points of each contour.
        TOutlinePoint* pairs[2][2] = {{b, b + 1}, {e - 1, e - 2}};
        for (auto& pair : pairs) {
            TOutlinePoint& p = *pair[0];
            TOutlinePoint& q = *pair[1];
            // A pair is used only when it forms a vertical segment and its end point lies strictly
            // inside the box vertically. The end is kept at least gap from the box side it faces,
            // and its neighbour is never left beyond it.
            if (p.x != q.x || !(box.top < p.y && p.y < box.bottom)) continue;
            if (p.y < q.y) {
                if (p.y - box.top < gap) p.y = box.top + gap;
                if (q.y < p.y) q.y = p.y;
            } else {
                if (box.bottom - p.y < gap) p.y = box.bottom - gap;
                if (q.y > p.y) q.y = p.y;
            }
        }
    }
}

// Fits the four parts of U+F8EB one by one and spaces them apart.
void spaceFourParts(COutline& outline, const THintMetrics& metrics) {
    // This needs exactly four contours. Each contour is copied to its own outline and fitted on
    // its own, and if a copy fails the outline is left unchanged.
    if (outline.contourCount() != 4) return;
    COutline parts[4];
    TRect box[4];
    int order[4] = {0, 1, 2, 3};
    for (int c = 0; c < 4; ++c) {
        const TOutlinePoint* first;
        const TOutlinePoint* end;
        outline.contour(c, first, end);
        TError r;
        parts[c].appendContour(r, first, static_cast<int>(end - first));
        if (r) return;
        parts[c].gridFit(metrics, THintRequest(0xF8EB, 0x41, nullptr), nullptr);
        box[c] = pixelBounds(parts[c]);
    }
    // The parts are ordered by their left edge. Positions 0 and 1 are the left pair and 2 and 3
    // the right pair, as used by the moves below.
    std::stable_sort(order, order + 4, [&](int a, int b) { return box[a].left < box[b].left; });
    auto move = [&](int s, std::int32_t dx, std::int32_t dy) {
        int c = order[s];
        parts[c].translate({pixelsWrapped(dx), pixelsWrapped(dy)});
        box[c] = {box[c].left + dx, box[c].top + dy, box[c].right + dx, box[c].bottom + dy};
    };
    const TRect& pad = metrics.padding;
    // The horizontal gap from order[1] to order[3] is raised to at least padding width + 1 pixels.
    // order[2] is then shifted so its gap from order[0] equals that gap.
    std::int32_t g = box[order[3]].left - box[order[1]].right;
    if (g < pad.width() + 1) {
        move(3, pad.width() + 1 - g, 0);
        g = pad.width() + 1;
    }
    move(2, g - (box[order[2]].left - box[order[0]].right), 0);
    // The vertical gap from order[1] to order[0] is raised to at least padding height + 1 by
    // moving order[1] toward negative y. order[3] is moved the same way to match that gap.
    g = box[order[0]].top - box[order[1]].bottom;
    if (g < pad.height() + 1) {
        move(1, 0, -(pad.height() + 1 - g));
        g = pad.height() + 1;
    }
    move(3, 0, -(g - (box[order[2]].top - box[order[3]].bottom)));
    for (int c = 0; c < 4; ++c) {
        const TOutlinePoint* first;
        const TOutlinePoint* end;
        outline.contour(c, first, end);
        auto* out = const_cast<TOutlinePoint*>(first);
        // The fitted points are written back in place. Each part holds exactly the points of its
        // source contour.
        for (int i = 0, n = parts[c].pointCount(); i < n; ++i) out[i] = *parts[c].point(i);
    }
}

// Moves the first contour that repeats the one before it, or that one, so that the two stand at
// least a gap apart.
void separateCopies(COutline& outline, std::int32_t padW) {
    // Only the first contour that repeats its predecessor is handled, and the function returns
    // after that pair whether or not it moved anything.
    for (int c = 1, n = outline.contourCount(); c < n; ++c) {
        const TOutlinePoint* a;
        const TOutlinePoint* aEnd;
        const TOutlinePoint* b;
        const TOutlinePoint* bEnd;
        outline.contour(c - 1, a, aEnd);
        outline.contour(c, b, bEnd);
        long count = aEnd - a;
        if (count == 0 || bEnd - b != count) continue;
        // In 64 bits: coordinates far apart must not wrap.
        const std::int64_t dx = std::int64_t{b[0].x} - a[0].x;
        bool copy = true;
        for (long i = 0; i < count && copy; ++i)
            copy = std::llabs(std::int64_t{b[i].x} - a[i].x - dx) <= 2 && std::llabs(std::int64_t{b[i].y} - a[i].y) <= 2;
        if (!copy) continue;
        // The gap is padding width + 1 pixels, and d is the distance between the rounded first x
        // values. For example with padW = 1, a at 64 and b at 128, d = 64, so b moves right by 64.
        // When the two stand at the same x, a moves right by the full 128.
        const std::int64_t gap = (std::int64_t{padW} + 1) * 64;
        const std::int64_t d = (std::int64_t{px(b[0].x)} - px(a[0].x)) * 64;
        if (b[0].x > a[0].x) {
            if (gap - d > 0)
                movePoints(const_cast<TOutlinePoint*>(b), const_cast<TOutlinePoint*>(bEnd), static_cast<std::int32_t>(gap - d), 0);
        } else if (gap + d > 0) {
            movePoints(const_cast<TOutlinePoint*>(a), const_cast<TOutlinePoint*>(aEnd), static_cast<std::int32_t>(gap + d), 0);
        }
        return;
    }
}

// One side of the em band (an edge near the em box): the start side as given, the end side with
// every coordinate negated (the unset inner bound, -2^31, negated in 64 bits). A bound in the band's outer half moves its source line to the band's
// inner edge and lands two insets inside the snapped box; failing that, an inner bound inside
// the band lands one inset inside; otherwise the edge lands on the snapped box. False when the
// bound lies outside the band (nothing changes).
bool bandEdge(std::int32_t box, std::int32_t innerEdge, std::int32_t bound, std::int64_t innerBound,
              std::int32_t snapped, std::int32_t inset, std::int32_t& source, std::int32_t& target,
              bool negated = false) {
    // The band runs d before innerEdge and d past it. For example with box 0 and innerEdge 40, a
    // bound of 50 sets source to 80 and target to snapped + 2 * inset. A bound of 10 with
    // innerBound 45 sets source to 45 and target to snapped + inset.
    std::int32_t d = innerEdge - box;
    if (!(box <= bound && bound < innerEdge + d)) return false;
    std::int32_t s = negated ? -source : source;
    std::int32_t t;
    if (bound >= innerEdge) {
        s = innerEdge + d;
        t = snapped + 2 * inset;
    } else if (innerEdge <= innerBound && innerBound < innerEdge + d) {
        s = static_cast<std::int32_t>(innerBound);
        t = snapped + inset;
    } else {
        t = snapped;
    }
    source = negated ? -s : s;
    target = negated ? -t : t;
    return true;
}

}  // namespace

// The vertical pass maps a source span [s0, s1] onto a fitted span [f0, f1], and the horizontal
// pass maps [u0, u1] onto [L0, L0 + W]. After that come the per-character repairs. box records the
// fitted edges.
void COutline::gridFit(const THintMetrics& m, const THintRequest& request, TRect* fitted) {
    std::uint32_t F = request.flags;
    TRect bounds, inner;
    // Inner bounds are gathered only when the em band flag needs them.
    hintBounds(bounds, (F & EHintTrimEnds) != 0, request.contourFlags, m.emInner,
               (F & EHintEmBand) ? &inner : nullptr);
    auto outside = [](std::int32_t v) { return v < -32768 || v > 32767; };
    // If the box leaves the 16-bit range, nothing is changed and *fitted is not written.
    if (outside(bounds.left) || outside(bounds.top) || outside(bounds.right) || outside(bounds.bottom)) return;
    const std::int32_t x0 = bounds.left, y0 = bounds.top, x1 = bounds.right, y1 = bounds.bottom;
    const std::int32_t padW = m.padding.width(), padH = m.padding.height();
    TRect box = bounds;
    int count = pointCount();
    TOutlinePoint* pts = count ? point(0) : nullptr;

    // A baseline glyph whose top lies within half a pixel of the x-height line is fitted by its
    // x-height instead. For example y0 - xHeightY = 20 switches the flag.
    if ((F & EHintBaseline) && y0 - m.xHeightY > -32 && y0 - m.xHeightY < 32)
        F = (F & ~EHintBaseline) | EHintXHeight;
    // The em-box flags shrink the snapped box by the padding. off is how far that padded top sits
    // from the unsnapped em top, and default vertical targets are shifted by it.
    std::int32_t L = m.emSnapped.left, T = m.emSnapped.top, R = m.emSnapped.right, B = m.emSnapped.bottom;
    std::int32_t off = 0;
    if (F & (EHintEmBoxAlign | EHintEmBand | EHintEmBoxSnap)) {
        L -= m.padding.left * 64;
        R -= m.padding.right * 64;
        T -= m.padding.top * 64;
        B -= m.padding.bottom * 64;
        off = T - m.emBox.top;
    }

    if (F & kHintVerticalPass) {
        std::int32_t s0 = y0, s1 = y1, t0 = y0 + off, t1 = y1 + off;
        bool keepBottom = false, clamp = false;
        // In the band mode, points outside the source span are clamped an inset beyond the fitted
        // edges. The bottom side goes through bandEdge negated, with inner.bottom negated in 64
        // bits.
        if (F & EHintEmBand) {
            clamp = true;
            bandEdge(m.emBox.top, m.emInner.top, y0, inner.top, T, m.insetY, s0, t0);
            bandEdge(-m.emBox.bottom, -m.emInner.bottom, -y1, -std::int64_t{inner.bottom}, -B, m.insetY, s1, t1, true);
        } else if (F & EHintEmBoxSnap) {
            // Ends within toleranceY snap to the padded box. If only one end snaps, the other
            // keeps the source height, and keep-top or keepBottom makes the rounding start from
            // the snapped end.
            bool topNear = std::abs(m.emBox.top - y0) <= m.toleranceY;
            bool bottomNear = std::abs(m.emBox.bottom - y1) <= m.toleranceY;
            if (topNear) t0 = T;
            if (bottomNear) t1 = B;
            if (topNear && !bottomNear) {
                t1 = t0 + (s1 - s0);
                F |= EHintKeepTop;
            } else if (bottomNear && !topNear) {
                t0 = t1 - (s1 - s0);
                keepBottom = true;
            } else if (!topNear && !bottomNear) {
                F |= EHintKeepTop;
            }
        } else if (F & EHintBaseline) {
            s1 = t1 = m.baselineY;
        } else if (F & EHintXHeight) {
            s1 = t1 = m.baselineY;
            s0 = m.xHeightY;
            t0 = (F & EHintSnapXHeight) ? m.xHeightSnapped : m.xHeightY;
        }

        // With keep-top the height is rounded on its own, not as the difference of two rounded
        // ends. For example t0 = 40 and t1 = 200 give f1 = 64 + 192 = 256, while rounding both
        // ends would give 192.
        std::int32_t f1 = round64(t1), f0 = round64(t0);
        if (F & EHintKeepTop)
            f1 = f0 + round64(t1 - t0);
        else if (keepBottom)
            f0 = f1 - round64(t1 - t0);
        std::int32_t n = (f1 - f0) >> 6;
        // The height is made even and centred on the rounded midpoint. For example t0 = 0 and t1 =
        // 190 give n = 3, raised to 4, with mid = 64, so f0 = -64 and f1 = 192. A zero height from
        // a non-flat glyph grows to 2 pixels.
        if (F & EHintCentreEven) {
            if (n != 0) {
                std::int32_t mid = round64((t0 + t1) / 2);
                if (n & 1) n += 1;
                f0 = mid - n * 32;
                f1 = mid + n * 32;
            } else if (y1 > y0) {
                f0 -= 64;
                f1 += 64;
                n = 2;
            }
        }
        // The height is rounded to the nearest multiple of 4 pixels, with 4 as the minimum. The
        // lower end gets half of the change and the upper end the rest. For example n = 6 gives q
        // = 8 with one pixel added at each end, and n = 5 gives q = 4 with f1 moved in by one
        // pixel.
        if (F & EHintHeight4) {
            std::int32_t q = (n + 2) & ~3;
            if (q == 0) q = 4;
            std::int32_t e = q - n;
            f0 -= (e / 2) * 64;
            f1 += (e - e / 2) * 64;
            n = q;
        }
        if (n < 2 && (F & EHintMinHeight2)) {
            f0 = f1 - 128;
            n = 2;
        }
        // If rounding lost a pixel against the source height, f0 gains one back, and centred fits
        // also extend f1.
        if (n < px(t1 - t0) && !(F & EHintHeight4)) {
            f0 -= 64;
            if (F & EHintCentreEven) f1 += 64;
        }
        // f1 must stay at least padding height + 1 pixels before the rounded reference top, so
        // both ends shift by any shortfall. For example with padH = 0 and f1 equal to the
        // reference top, both ends move by -64.
        if (F & EHintAboveRef) {
            std::int32_t e = (padH + 1) * 64 - (round64(request.reference.top) - f1);
            if (e > 0) {
                f0 -= e;
                f1 -= e;
            }
        }
        std::int32_t r = s1 != s0 ? ratio(f1 - f0, s1 - s0) : 0x10000;
        std::int64_t mid = midpoint(s0, s1);
        std::int32_t fmid = static_cast<std::int32_t>((std::int64_t{f0} + f1) / 2);
        // Only points inside [s0, s1] are rescaled. For example s0 = 0, s1 = 100, f0 = 0 and f1 =
        // 128 give r = 1.28, and y = 100 maps to 64 + 64 = 128. Outside the span, points stay put
        // unless clamped.
        for (int i = 0; i < count; ++i) {
            std::int32_t& y = pts[i].y;
            if (y >= s0 && y <= s1)
                y = addWrapped(scaleAbout(y, mid, r), fmid);
            else if (clamp)
                y = y < s0 ? f0 - m.insetY : f1 + m.insetY;
        }
        // A box edge is updated only when its source coordinate lay inside the mapped span.
        if (s0 <= y0 && y0 <= s1) box.top = f0 + round16(mul64(std::int64_t{y0 - s0} * 65536, r));
        if (s0 <= y1 && y1 <= s1) box.bottom = f1 - round16(mul64(std::int64_t{s1 - y1} * 65536, r));
    }

    // The do/while(false) lets a rejected scale break out and leave the x coordinates untouched.
    if (F & kHintHorizontalPass) do {
        std::int32_t u0 = x0, u1 = x1, w0 = x1 - x0;
        bool clamp = false;
        std::int32_t step = 64, half = 32;
        if (F & EHintWidthStep2) {
            step = 128;
            half = 64;
        } else if (F & EHintWidthStep3) {
            step = 192;
            half = 96;
        } else if (F & EHintWidthStep4) {
            step = 256;
            half = 128;
        }
        // lo and hi are the accepted 16.16 scale limits, about 2/3 and 4/3. Width from height
        // without a step flag narrows them to 0.75 and 1.25.
        std::int32_t lo = 0xAAAA, hi = 0x15555;
        std::int32_t k;
        // The width comes from the fitted height. k is raised by one when k steps fall short of
        // the height's pixels.
        if (w0 > 0 && (F & EHintWidthFromHeight)) {
            std::int32_t h = box.bottom - box.top;
            if (!(F & kStepBits)) {
                lo = 0xC000;
                hi = 0x14000;
            }
            k = (h + half) / step;
            if ((k * step) / 64 < px(h)) k += 1;
        } else {
            k = (w0 + half) / step;
        }
        // A non-empty stepped width gets at least one step unless it is centred on the reference.
        if (k == 0 && w0 > 0 && (F & kStepBits) && !(F & EHintCentreOnRef)) k = 1;
        std::int32_t W = k * step;
        std::int32_t before = W;
        if (F & EHintMinWidth2) {
            W = std::max(W, 128);
        } else if (F & EHintMinWidth3) {
            W = std::max(W, 192);
        } else if (F & EHintHalfWidth) {
            // The half-width cap is half the cell less the padding and one pixel. For example
            // cellWidth 16 and padW 1 give a cap of 384.
            std::int32_t lim = (m.cellWidth / 2 - padW - 1) * 64;
            if (lim > 0 && lim < W) W = lim;
        } else if (F & EHintMinWidthPadding) {
            std::int32_t factor = step == 64 ? 1 : step == 128 ? 2 : 3;
            if (F & EHintMinWidthLess) factor -= 1;
            W = std::max(W, (padW + 1) * factor * 64);
            if (factor == 1 && (F & EHintCentreOnRef) &&
                ((px(request.reference.right) - px(request.reference.left) - (W >> 6)) & 1))
                W += 64;
        }
        // A width changed by any minimum or cap is applied even if its scale falls outside lo..hi.
        if (W != before) F |= EHintForceWidth;
        // For U+0057 with five points, a 4-pixel width becomes 6 pixels under these exact
        // conditions.
        if (request.code == 0x57 && W == 256 && count == 5 && pts[0].x == pts[1].x && padW > 1) {
            W = 384;
            F |= EHintForceWidth;
        }
        std::int32_t L0 = round64(x0);
        if (F & EHintCentreOnRef) {
            std::int32_t d = (px(request.reference.right) - px(request.reference.left)) - (W >> 6);
            // The leftover is centred within the reference. An odd leftover widens one-pixel-step
            // widths by a pixel, or with round-outward is pushed away from zero. For example a
            // 10-pixel reference and W = 5 pixels give W = 6 and L0 = 128.
            if (d & 1) {
                if (!(F & kStepBits)) {
                    W += 64;
                    F |= EHintForceWidth;
                    d -= 1;
                } else if (F & EHintRoundOutward) {
                    d += d > 0 ? 1 : -1;
                }
            }
            L0 = (px(request.reference.left) + d / 2) * 64;
        } else if (x0 > 0 && L0 == 0) {
            L0 = 64;
        }
        if (F & EHintEmBand) {
            clamp = true;
            // Either band edge can reset the width. The left edge uses the rounded x1, and the
            // right edge uses its own target.
            if (bandEdge(m.emBox.left, m.emInner.left, x0, inner.left, L, m.insetX, u0, L0)) W = round64(x1) - L0;
            std::int32_t right = 0;
            if (bandEdge(-m.emBox.right, -m.emInner.right, -x1, -std::int64_t{inner.right}, -R, m.insetX, u1, right, true))
                W = right - L0;
        } else if (F & EHintEmBoxSnap) {
            if (std::abs(x0 - m.emBox.left) <= m.toleranceX && std::abs(x1 - m.emBox.right) <= m.toleranceX) {
                L0 = L;
                W = R - L;
                F |= EHintForceWidth;
            }
        }
        // A zero width keeps a scale of 1.
        std::int32_t r = (W != 0 && w0 != 0) ? ratio(W, w0) : 0x10000;
        // A rejected scale reports the unmoved source edges in box.
        if (!(F & EHintForceWidth) && (r < lo || r > hi)) {
            box.left = u0;
            box.right = u1;
            break;
        }
        std::int32_t R0 = L0 + W;
        std::int64_t mid = midpoint(u0, u1);
        std::int32_t fmid = static_cast<std::int32_t>((std::int64_t{L0} + R0) / 2);
        for (int i = 0; i < count; ++i) {
            std::int32_t& x = pts[i].x;
            // Without clamping, every point is rescaled, unlike the vertical pass. With clamping,
            // points outside the span sit an inset beyond the fitted edges.
            if (!clamp || (x >= u0 && x <= u1))
                x = addWrapped(scaleAbout(x, mid, r), fmid);
            else
                x = x < u0 ? L0 - m.insetX : R0 + m.insetX;
        }
        box.left = L0;
        box.right = R0;
    } while (false);

    // The repairs run after both passes and change points only. box keeps the edges the passes
    // produced.
    if (F & EHintSeparateCopies) separateCopies(*this, padW);
    if (F & EHintHangul) {
        // A glyph the hinter cannot cut keeps what the passes made of it.
        THangulHinter hinter(*this, m);
        TError ignored;
        hinter.Hint(ignored, request);
    }
    if (F & EHintSpecial) {
        switch (request.code) {
        case 0x2122:
            // The two outline shapes split into different contour groups, and each group is scaled
            // to a two-pixel-step width.
            if (contourCount() == 3) {
                scaleContours(*this, 0, 1);
                scaleContours(*this, 2, 2);
            } else if (contourCount() == 8) {
                scaleContours(*this, 0, 2);
                scaleContours(*this, 3, 7);
            }
            break;
        case 0x20AA:
        case 0x05D4:
        case 0x05E7:
            // The gap is padding height + 1 pixels.
            pullEndsInside(*this, box, (padH + 1) * 64);
            break;
        case 0xF8EB:
            spaceFourParts(*this, m);
            break;
        default:
            break;
        }
    }
    if (fitted) *fitted = box;
}

COutline* COutline::createStroked(TError& result, CRenderingEngine& engine, const OrvBase::TTransform& transform,
                                  bool in26Dot6) const {
    result.set(0);
    // The engine's transform is set once, before any contour is stroked.
    engine.setTransform(transform);
    auto* stroked = new COutline;
    if (!stroked) {
        result.set(OrvBase::kErrNoMemory);
        return nullptr;
    }
    // The loop stops at the first contour whose stroke sets an error.
    for (int c = 0, n = contourCount(); c < n && !result; ++c) {
        const TOutlinePoint* first;
        const TOutlinePoint* end;
        contour(c, first, end);
        stroked->addStroke(result, engine, first, static_cast<int>(end - first), in26Dot6);
    }
    // On error the partial outline is deleted and null is returned. Otherwise the caller owns the
    // new outline.
    if (result) {
        delete stroked;
        return nullptr;
    }
    return stroked;
}

}  // namespace OrvRender
