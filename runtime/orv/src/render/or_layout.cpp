// Text layout driver: the text cut into clusters (single units that need no shaping, and the
// clusters the shaper set makes of the runs that do), each cluster positioned at the pen, drawn,
// measured, and the font's decorations drawn along what was laid out.
#include "render/or_layout.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "render/or_engine.h"
#include "render/or_glyph_cache.h"
#include "render/or_graphics_context.h"

namespace OrvRender {

using OrvBase::TPoint;
using OrvBase::TRect;

namespace {

// When a character limit cuts forward text short, up to this many units past the limit are still
// fed to the iterator. The cluster that straddles the limit can then be formed whole, and the
// driver stops on it because consumed exceeds the limit.
constexpr std::int32_t kMaxTrailingUnits = 12;
// Tab stops fall every 24 whole pixels of the pen's travel along the baseline, counting
// pixelOffset.
constexpr std::int32_t kTabStop = 24;
// Block moved out of the pen's 16.16 total into pixelOffset when the total would leave int32
// range. 16384 pixels are 2^30 in 16.16, which still fits in int32 with either sign.
constexpr std::int32_t kRebasePixels = 16384;

// 16.16 rounded to whole pixels (halves up), from a wide value.
std::int32_t RoundWide(std::int64_t v) { return Saturate(WholePixels(v)); }

// Units that take the one-unit path without the shaper set. Units below 0xAB count only when no
// case mapping is requested; the range 0x3400..0x9FAF always counts. For example, 'a' under a
// nonzero layout option goes to the shaper set so that it can be case-mapped.
bool IsSimpleUnit(std::uint16_t u, std::int32_t layoutOption) {
    return (u < 0xAB && layoutOption == 0) || (u >= 0x3400 && u <= 0x9FAF);
}

// Checked only on units consumed from complex runs; any hit sets rightToLeft, which the driver
// reports as kRightToLeft.
bool IsRightToLeftUnit(std::uint16_t u) {
    return (u >= 0x0590 && u <= 0x077F) || (u >= 0x202A && u <= 0x202E) || (u >= 0xFB1D && u <= 0xFDFF) ||
           (u >= 0xFE70 && u <= 0xFEFC) || u == 0xFFFC;
}

// Applied only to simple units read in backwards layout, so that a '(' met from the end is drawn
// as ')'.
std::uint16_t MirrorBracket(std::uint16_t u) {
    switch (u) {
        case '(': return ')';
        case ')': return '(';
        case '<': return '>';
        case '>': return '<';
        case '[': return ']';
        case ']': return '[';
        case '{': return '}';
        case '}': return '{';
        default: return u;
    }
}

// A 16.16 vector mapped by a transform's linear part (the rotation of rotated text).
TPoint Rotate(const OrvBase::TTransform& m, TPoint v) {
    // Translation is cleared so that only the linear part acts, since the argument is a
    // displacement and not a point.
    if (m.isIdentity()) return v;
    OrvBase::TTransform linear = m;
    linear.tx = OrvBase::TFixed();
    linear.ty = OrvBase::TFixed();
    linear.apply(v);
    return v;
}

// Sub-pixel phase (1/64 pixel) of a 16.16 coordinate.
int Phase(std::int32_t v) { return static_cast<int>((v >> 10) - 64 * TLayoutPen::roundPixels(v)); }

}  // namespace

// ---- the pen ----

TLayoutPen::TLayoutPen(TPoint start, int orientationClass, const OrvBase::TTransform& rotationTransform)
    : origin(start), orientation(orientationClass), rotation(rotationTransform) {}

// The start of the current cluster is the whole-pixel origin plus the rounded 16.16 offset
// `before`; clusterEnd does the same with `after`.
TPoint TLayoutPen::clusterStart() const {
    return {Saturate(std::int64_t{origin.x} + roundPixels(before.x)),
            Saturate(std::int64_t{origin.y} + roundPixels(before.y))};
}

TPoint TLayoutPen::clusterEnd() const {
    return {Saturate(std::int64_t{origin.x} + roundPixels(after.x)),
            Saturate(std::int64_t{origin.y} + roundPixels(after.y))};
}

// The old end becomes the new start, and total (16.16 distance along the baseline) grows by
// distance. `after` is then rebuilt from total: +x for orientation 0, +y for 1, -x for 2, -y for
// 3, and the rotation otherwise. For example, total 0x7FFF0000 plus 0x20000 overflows; one pass
// moves 0x40000000 to pixelOffset (+16384), leaving total 0x3FFF0000.
TError TLayoutPen::advance(TError& result, std::int32_t distance) {
    before = after;
    // Keep total + offset exact: whole blocks of 16384 pixels move between the two, and the
    // origin moves with them so that the pen's positions stay where they were.
    std::int64_t sum = std::int64_t{total} + distance;
    while (sum > std::numeric_limits<std::int32_t>::max() || sum < std::numeric_limits<std::int32_t>::min()) {
        const std::int32_t pixels = distance > 0 ? kRebasePixels : -kRebasePixels;
        // Stops rebasing once pixelOffset itself would saturate; total then saturates below.
        if (std::int64_t{pixelOffset} + pixels != Saturate(std::int64_t{pixelOffset} + pixels)) break;
        total -= pixels * 0x10000;
        pixelOffset += pixels;
        sum = std::int64_t{total} + distance;
        TPoint shift;
        switch (orientation) {
            case 0: shift = {pixels, 0}; break;
            case 1: shift = {0, pixels}; break;
            case 2: shift = {-pixels, 0}; break;
            case 3: shift = {0, -pixels}; break;
            // For other orientations, the block is rotated and rounded to whole pixels before the
            // origin moves by it.
            default: {
                TPoint v{pixels * 0x10000, 0};
                v = Rotate(rotation, v);
                shift = {roundPixels(v.x), roundPixels(v.y)};
                break;
            }
        }
        origin = {Saturate(std::int64_t{origin.x} + shift.x), Saturate(std::int64_t{origin.y} + shift.y)};
        // `before` moves against the origin by the same pixels, so clusterStart stays put. `after`
        // needs no fix because it is rebuilt from total below.
        before = {Saturate(std::int64_t{before.x} - std::int64_t{shift.x} * 0x10000),
                  Saturate(std::int64_t{before.y} - std::int64_t{shift.y} * 0x10000)};
    }
    total = Saturate(sum);
    switch (orientation) {
        case 0: after.x = total; break;
        case 1: after.y = total; break;
        case 2: after.x = Saturate(-std::int64_t{total}); break;
        case 3: after.y = Saturate(-std::int64_t{total}); break;
        default: after = Rotate(rotation, TPoint{total, 0}); break;
    }
    // The pen never reports failure; result is set to success and returned.
    return result.set(0), result;
}

// ---- the cluster iterator ----

class TClusterIterator : public MShapingFontContext {
public:
    // Starts the glyph cache layout and, with a context, drawing; both are paired in the
    // destructor. A failed beginDraw is left in result.
    TClusterIterator(TError& result, CRenderingEngine& engine, CGraphicsContext* context, TFont& font,
                     CTypeface& face, const TLayoutRequest& request, const std::uint16_t* text, std::int32_t length,
                     std::int32_t characterLimit);
    ~TClusterIterator();
    TClusterIterator(const TClusterIterator&) = delete;
    TClusterIterator& operator=(const TClusterIterator&) = delete;

    // Consumes the next cluster from the text. On its own it places nothing; placeCluster,
    // clusterAdvance and drawCluster then act on that cluster in that order.
    TError nextCluster(TError& result);
    TError placeCluster(TError& result, TLayoutPen& pen);
    std::int32_t clusterAdvance() const;
    TError drawCluster(TError& result);
    // The glyph of a character through the font's fallback chain, for the font's own shapers.
    CGlyph* lookUpGlyph(TError& result, std::int32_t code) override;
    TError lookUpGlyph(TError& result, std::int32_t code, CGlyph*& glyph, std::int32_t& advance, TRect& box, int hPhase,
                       int vPhase, bool allowFallback);

    CRenderingEngine& engine;
    CGraphicsContext* context;
    TFont& font;
    CTypeface& typeface;
    TGlyphCache* cache;
    TShaperSet* shaperSet;
    CFontBasedShaperProvider provider;
    bool drawing = false;

    const std::uint16_t* text;
    std::int32_t length;
    // The run pointers and the simple path both read relative to cursor, so it moves by exactly
    // unitsOfCluster per cluster.
    std::int32_t cursor;  // forwards: the next unit; backwards: one past it
    // Units still allowed before the limit; when it reaches zero, trailing units take its place
    // once.
    std::int32_t left;
    std::int32_t trailing = 0;
    // Pending simple units and pending complex-run units of the current segment; a new segment is
    // scanned only when both are zero.
    std::int32_t simpleCount = 0;
    std::int32_t complexCount = 0;
    TShapingRange range;

    TGlyphCluster cluster;
    // Alternative cluster from the shaper set, tried when the first cluster has glyphs not found.
    TGlyphCluster fallback;
    std::int32_t unitsOfCluster = 0;
    // Units consumed since the start, including trailing units; the driver compares it against the
    // character limit.
    std::int32_t consumed = 0;

    // Per-glyph slots indexed like cluster.codes; positions are relative pixels until placeCluster
    // makes them absolute.
    CGlyph* glyphs[kMaxClusterGlyphs] = {};
    TRect boxes[kMaxClusterGlyphs];
    std::int32_t advances[kMaxClusterGlyphs] = {};
    TPoint positions[kMaxClusterGlyphs];
    CGlyph* previousBase = nullptr;  // the last base glyph placed

    TPoint pixelPen;
    // Kerning against the previous cluster's base in 16.16; the driver adds it to the remembered
    // advance when layout stops on this cluster.
    std::int32_t leadingKerning = 0;
    // Cluster advance in 16.16, before extraAdvance or the space override.
    std::int32_t advance = 0;
    TRect box;
    std::int32_t lineAscent = 0, lineDescent = 0, underline = 0;
    bool hasFirstGlyph = false;

    bool backwards;
    bool rightToLeft = false;
    bool tab = false;
    // Decremented by each nextCluster, so it is nonzero only while the first cluster is placed (2
    // then 1).
    int leftEdgeAllowance = 2;
    std::int32_t extraAdvance;
    std::int32_t spaceAdvance = 0;
    bool spaceAdvanceSet = false;
    TFontMetrics metrics;
};

// Direction 1 walks backwards from the end; directions 2 and 3 only ask the shaper to reverse.
// Trailing units are kept only when going forwards.
TClusterIterator::TClusterIterator(TError& result, CRenderingEngine& e, CGraphicsContext* c, TFont& f, CTypeface& face,
                                   const TLayoutRequest& request, const std::uint16_t* t, std::int32_t n,
                                   std::int32_t characterLimit)
    : engine(e), context(c), font(f), typeface(face), cache(e.glyphCache), shaperSet(e.shaperSet), provider(*this),
      text(t), length(n), backwards(request.direction == 1), extraAdvance(request.extraAdvance) {
    result.set(0);
    cursor = backwards ? length : 0;
    left = length;
    if (characterLimit >= 0 && characterLimit < length) {
        left = characterLimit;
        if (!backwards) trailing = std::min(kMaxTrailingUnits, length - characterLimit);
    }
    range.start = text;
    range.end = text + length;
    range.reversed = request.direction == 2 || request.direction == 3;
    range.caseMapping = request.extras ? request.extras->layoutOption : 0;
    range.fontShaperProvider = &provider;

    font.metrics(metrics);
    if (const TLayoutExtras* x = request.extras) {
        const std::int64_t value = x->spacing;
        // Spacing kinds replace the advance of space clusters. Kind 1 adds value to extraAdvance,
        // kind 2 also adds the font's space advance in pixels, and kind 3 multiplies value by it.
        // For example, kind 2 with value 0x8000 and space advance 4 gives 0x48000 (4.5 px).
        switch (x->spacingKind) {
            case 1: spaceAdvance = Saturate(extraAdvance + value), spaceAdvanceSet = true; break;
            case 2:
                spaceAdvance =
                    Saturate(extraAdvance + value + std::int64_t{metrics.v[TFontMetrics::kSpaceAdvance]} * 0x10000);
                spaceAdvanceSet = true;
                break;
            case 3:
                spaceAdvance = Saturate(extraAdvance + value * metrics.v[TFontMetrics::kSpaceAdvance]);
                spaceAdvanceSet = true;
                break;
            default: break;
        }
    }
    if (cache) cache->beginLayout();
    if (context) {
        context->beginDraw(result);
        // drawing records that beginDraw succeeded, so endDraw is only called to match it.
        drawing = !result.code();
    }
}

// Undoes the constructor's setup in reverse; an endDraw error is dropped because a destructor has
// no result to report it in.
TClusterIterator::~TClusterIterator() {
    if (drawing) {
        TError ignored;
        context->endDraw(ignored);
    }
    if (shaperSet) shaperSet->endRun();
    if (cache) cache->endLayout();
}

// Not-found and no-typeface are turned into success, so the shaper sees a null glyph rather than a
// failed layout.
CGlyph* TClusterIterator::lookUpGlyph(TError& result, std::int32_t code) {
    CGlyph* glyph = font.glyph(result, code, true, 0, 0, false);
    if (!glyph && (result.code() == OrvBase::kErrNotFound || result.code() == OrvBase::kErrNoTypeface)) result.set(0);
    return glyph;
}

TError TClusterIterator::lookUpGlyph(TError& result, std::int32_t code, CGlyph*& glyph, std::int32_t& glyphAdvance,
                                     TRect& glyphBox, int hPhase, int vPhase, bool allowFallback) {
    return LookUpGlyph(result, font, code, glyph, glyphAdvance, glyphBox, hPhase, vPhase, allowFallback);
}

// Clears the per-cluster state, then switches to the trailing units once the limited units are
// used up. kErrEnd is returned when nothing is left.
TError TClusterIterator::nextCluster(TError& result) {
    result.set(0);
    cluster.count = 0;
    fallback.count = 0;
    if (leftEdgeAllowance) --leftEdgeAllowance;
    tab = false;
    rightToLeft = false;
    unitsOfCluster = 0;
    if (left == 0 && trailing > 0) {
        left = trailing;
        trailing = 0;
    }
    if (left == 0) return result.set(OrvBase::kErrEnd), result;
    const std::int32_t option = range.caseMapping;

    // Forwards scanning counts a span of simple units, then the complex units after them. The last
    // simple unit joins the complex run so that the shaper sees the unit before it. For example,
    // two simple and two complex units become one simple unit and a run of three.
    if (simpleCount == 0 && complexCount == 0) {
        if (!backwards) {
            while (simpleCount < left && IsSimpleUnit(text[cursor + simpleCount], option)) ++simpleCount;
            while (simpleCount + complexCount < left && !IsSimpleUnit(text[cursor + simpleCount + complexCount], option))
                ++complexCount;
            if (simpleCount > 0 && complexCount > 0) {
                --simpleCount;
                ++complexCount;
            }
        } else {
            while (simpleCount < left && IsSimpleUnit(text[cursor - 1 - simpleCount], option)) ++simpleCount;
            while (simpleCount + complexCount < left &&
                   !IsSimpleUnit(text[cursor - 1 - simpleCount - complexCount], option))
                ++complexCount;
            // Backwards scanning also gives the run one more unit, the one just before it in
            // memory, when text remains there.
            if (complexCount > 0 && simpleCount + complexCount < left) ++complexCount;
        }
        if (complexCount > 0) {
            // Text with a complex run cannot be laid out without a shaper set.
            if (!shaperSet) return result.set(OrvBase::kErrNotAttached), result;
            if (!backwards) {
                // Forwards, the run follows the pending simple units; backwards, it precedes them,
                // since the simple units are consumed first from the end.
                range.runStart = text + cursor + simpleCount;
                range.runEnd = range.runStart + complexCount;
            } else {
                range.runEnd = text + cursor - simpleCount;
                range.runStart = range.runEnd - complexCount;
            }
            if (shaperSet->beginRun(result, range, backwards)) return result;
        }
    }

    if (simpleCount > 0) {
        // Backwards, cursor is one past the unit, hence the pre-decrement.
        std::uint16_t u = backwards ? MirrorBracket(text[--cursor]) : text[cursor++];
        cluster.codes[0] = u;
        cluster.placements[0] = TMarkPlacement();
        // Unit 0xAD consumes one unit but gives an empty cluster, which places nothing and has
        // zero advance.
        cluster.count = u == 0xAD ? 0 : 1;
        unitsOfCluster = 1;
        --simpleCount;
    } else {
        // The shaper set counts the units of its own text, which a case mapping may make longer
        // or shorter than the run ("ß" upper-cases to "SS"): a cluster consumes at least one
        // and at most the rest of the run, and a run the set ends early ends empty.
        std::int32_t n = 0;
        bool shaped = shaperSet->nextCluster(n, cluster, fallback);
        // The font's shaper ran out of memory: free what the caches can give and ask again;
        // when nothing more can be freed the layout fails rather than lay the run out unshaped.
        for (bool purged = false; !shaped && shaperSet->failed;) {
            if (!font.recoverMemory(purged)) return result.set(shaperSet->failed), result;
            shaped = shaperSet->nextCluster(n, cluster, fallback);
        }
        // An unshaped run is consumed whole as a single empty cluster.
        if (!shaped) {
            cluster.count = 0;
            fallback.count = 0;
            n = complexCount;
        }
        n = std::clamp(n, 1, complexCount);
        // Index of the lowest unit consumed, which is below cursor when going backwards.
        const std::int32_t first = backwards ? cursor - n : cursor;
        for (std::int32_t i = 0; i < n; ++i)
            if (IsRightToLeftUnit(text[first + i])) rightToLeft = true;
        // A lone 0xAD from a complex run is emptied just like on the simple path.
        if (n == 1 && text[first] == 0xAD) cluster.count = 0;
        cursor += backwards ? -n : n;
        complexCount -= n;
        unitsOfCluster = n;
    }
    left -= unitsOfCluster;
    consumed += unitsOfCluster;
    // A tab is a cluster of exactly one code 0x09; placeCluster gives it a tab-stop advance and
    // drawCluster skips it.
    tab = cluster.count == 1 && cluster.codes[0] == 0x09;
    return result;
}

// With a spacing kind set, a space cluster takes spaceAdvance in place of its glyph advance. Any
// other cluster, including an empty one, advances by extraAdvance plus its measured advance.
std::int32_t TClusterIterator::clusterAdvance() const {
    if (spaceAdvanceSet && cluster.count > 0 && cluster.codes[0] == 0x20) return spaceAdvance;
    return Saturate(std::int64_t{extraAdvance} + advance);
}

// Places the current cluster at the pen's end in whole pixels and fills glyphs, positions, advance
// and box for drawCluster and the driver.
TError TClusterIterator::placeCluster(TError& result, TLayoutPen& pen) {
    result.set(0);
    pixelPen = pen.clusterEnd();
    leadingKerning = 0;
    advance = 0;
    box = {pixelPen.x, pixelPen.y, pixelPen.x, pixelPen.y};
    lineAscent = lineDescent = underline = 0;
    hasFirstGlyph = false;

    if (cluster.count == 0) {
        // Clearing previousBase keeps kerning from reaching across an empty cluster.
        previousBase = nullptr;
        return result;
    }
    if (tab) {
        // c is the pen's pixel travel, and the tab advances to the next stop strictly beyond it.
        // For example, c = 30 gives 18 px, while c = 48 gives 24 px rather than 0.
        const std::int64_t c = RoundWide(std::int64_t{pen.total}) + std::int64_t{pen.pixelOffset};
        advance = Saturate((c / kTabStop * kTabStop + kTabStop - c) * 0x10000);
        previousBase = nullptr;
        return result;
    }

    // Rotated faces get glyphs rendered at the pen's 1/64-pixel phase; upright text uses phase 0.
    const bool subPixel = typeface.orientation != 0;
    const int hPhase = subPixel ? Phase(pen.after.x) : 0;
    const int vPhase = subPixel ? Phase(pen.after.y) : 0;
    // The lookup's own fallback is used only when the shaper offered no fallback cluster;
    // otherwise that cluster is the second try.
    bool allowFallback = fallback.count == 0;
    CGlyph* const baseBefore = previousBase;
    std::int32_t lastBaseIndex = -1;

    // At most two passes: the cluster, then the fallback cluster if a glyph was not found.
    // previousBase is restored each pass so that kerning again starts from the prior cluster.
    for (int attempt = 0;; ++attempt) {
        result.set(0);
        previousBase = baseBefore;
        lastBaseIndex = -1;
        TPoint kernShift;
        for (int i = 0; i < cluster.count; ++i) {
            const TMarkPlacement& placement = cluster.placements[i];
            int h = hPhase, v = vPhase;
            // An offset mark gets its own phase, taken from the pen plus its offset.
            if (placement.dx != 0 || placement.dy != 0) {
                const TPoint o = markOffset(placement, metrics.v[TFontMetrics::kSize]);
                h = Phase(Saturate(std::int64_t{pen.after.x} + o.x));
                v = Phase(Saturate(std::int64_t{pen.after.y} + o.y));
            }
            CGlyph* glyph = nullptr;
            std::int32_t glyphAdvance = 0;
            TRect glyphBox;
            // Any error other than not-found under allowed fallback ends the pass with result set.
            if (lookUpGlyph(result, cluster.codes[i], glyph, glyphAdvance, glyphBox, h, v, allowFallback)) {
                if (!allowFallback || result.code() != OrvBase::kErrNotFound) break;
                // Missing even through fallback faces: the glyph is shown as a box, alone.
                if (i > 0) {
                    cluster.codes[0] = cluster.codes[i];
                    cluster.placements[0] = TMarkPlacement();
                    cluster.count = 1;
                    i = 0;
                    lastBaseIndex = -1;
                    previousBase = baseBefore;
                    kernShift = {};
                }
                result.set(0);
            }
            glyphs[i] = glyph;
            advances[i] = glyphAdvance;
            boxes[i] = glyphBox;
            // Kind 0 marks a base glyph. Kerning applies only between two base glyphs of the same
            // typeface: the new glyph's own kerning, else the previous base's face kerning.
            const bool isBase = cluster.placements[i].kind == 0;
            if (isBase && glyph && previousBase) {
                std::int32_t k = 0;
                if (glyph->glyphFlags & CGlyph::kOwnKerning)
                    k = glyph->typeface == previousBase->typeface ? glyph->kerning(previousBase) : 0;
                else if (previousBase->glyphFlags & CGlyph::kFaceKerning)
                    k = glyph->typeface == previousBase->typeface ? previousBase->faceKerning(glyph) : 0;
                if (k != 0) {
                    if (lastBaseIndex < 0) {
                        // Against the previous cluster: the whole cluster moves and the pen
                        // gains the kerning.
                        leadingKerning = k;
                        TPoint shift{k, 0};
                        if (subPixel) shift = Rotate(typeface.rotation, shift);
                        kernShift = {TLayoutPen::roundPixels(shift.x), TLayoutPen::roundPixels(shift.y)};
                        advances[i] = Saturate(std::int64_t{advances[i]} + k);
                    } else {
                        // Against a base of this cluster: the base before moves this one.
                        advances[lastBaseIndex] = Saturate(std::int64_t{advances[lastBaseIndex]} + k);
                    }
                }
            }
            if (isBase) {
                previousBase = glyph;
                lastBaseIndex = i;
            }
        }
        // The first pass hit a missing glyph and a fallback cluster exists, so the pass is redone
        // with it, and fallback lookups are allowed on the second pass.
        if (result.code() == OrvBase::kErrNotFound && fallback.count > 0 && attempt == 0) {
            for (int i = 0; i < kMaxClusterGlyphs; ++i) glyphs[i] = nullptr;
            cluster = fallback;
            fallback.count = 0;
            allowFallback = true;
            continue;
        }
        if (result) return result;
        // The whole cluster moves by the rounded leading kerning, applied once after a pass
        // succeeds.
        pixelPen.x = Saturate(std::int64_t{pixelPen.x} + kernShift.x);
        pixelPen.y = Saturate(std::int64_t{pixelPen.y} + kernShift.y);
        break;
    }

    if (cluster.count == 1) {
        positions[0] = {};
        advance = advances[0];
        box = boxes[0];
    } else {
        // For more than one glyph, positionCluster derives the relative positions, the total
        // advance and the box from the placements and metrics.
        positionCluster(TPoint{}, metrics, cluster, boxes, advances, positions, advance, box);
    }
    // A zero advance falls back to the box's right edge, converted to 16.16.
    if (advance == 0) advance = Saturate(std::int64_t{box.right} * 0x10000);
    if (glyphs[0]) {
        // Line metrics come from the cluster's first glyph only.
        lineAscent = glyphs[0]->lineAscent;
        lineDescent = glyphs[0]->lineDescent;
        underline = glyphs[0]->underline;
        hasFirstGlyph = true;
    }
    // The first cluster of the text never inks left of the start: it moves right by what its
    // box overhangs, and advances that much more. Its box moves with the glyphs, so that the
    // ink bounds are where the ink is drawn.
    if (leftEdgeAllowance && box.left < 0) {
        // For example, box.left = -2 moves every glyph 2 px right, adds 0x20000 to advance, and
        // gives a box of 0..right+2.
        const std::int32_t d = -box.left;
        advance = Saturate(std::int64_t{advance} + std::int64_t{d} * 0x10000);
        for (int i = 0; i < cluster.count; ++i) positions[i].x = Saturate(std::int64_t{positions[i].x} + d);
        box.left = 0;
        box.right = Saturate(std::int64_t{box.right} + d);
    }
    // Turns a position relative to the cluster into an absolute pixel by adding pixelPen.
    auto absolute = [&](TPoint p) {
        return TPoint{Saturate(std::int64_t{p.x} + pixelPen.x), Saturate(std::int64_t{p.y} + pixelPen.y)};
    };
    if (!subPixel) {
        const TPoint a = absolute({box.left, box.top});
        const TPoint b = absolute({box.right, box.bottom});
        box = {a.x, a.y, b.x, b.y};
        for (int i = 0; i < cluster.count; ++i) positions[i] = absolute(positions[i]);
    } else {
        TRect rebuilt{pixelPen.x, pixelPen.y, pixelPen.x, pixelPen.y};
        for (int i = 0; i < cluster.count; ++i) {
            TPoint p = positions[i];
            if (p.x != 0 || p.y != 0) {
                TPoint v = Rotate(typeface.rotation, {Saturate(std::int64_t{p.x} * 0x10000),
                                                      Saturate(std::int64_t{p.y} * 0x10000)});
                p = {TLayoutPen::roundPixels(v.x), TLayoutPen::roundPixels(v.y)};
            }
            positions[i] = absolute(p);
            TPoint corner;
            std::int32_t w, h;
            if (glyphs[i]) {
                const TGlyphMetrics& m = glyphs[i]->metrics;
                corner = {m.left, m.top};
                w = m.width;
                h = m.height;
            } else {
                TPoint v = Rotate(typeface.rotation, {Saturate(std::int64_t{boxes[i].left} * 0x10000),
                                                      Saturate(std::int64_t{boxes[i].top} * 0x10000)});
                corner = {TLayoutPen::roundPixels(v.x), TLayoutPen::roundPixels(v.y)};
                w = boxes[i].width();
                h = boxes[i].height();
                if (w <= 0) continue;
            }
            const TPoint at{Saturate(std::int64_t{corner.x} + positions[i].x),
                            Saturate(std::int64_t{corner.y} + positions[i].y)};
            rebuilt.unite({at.x, at.y, Saturate(std::int64_t{at.x} + w), Saturate(std::int64_t{at.y} + h)});
        }
        box = rebuilt;
    }
    return result;
}

// Nothing is drawn without a context, for an empty cluster or for a tab. A single found glyph
// draws itself at its position, and anything else goes through DrawCluster with its boxes.
TError TClusterIterator::drawCluster(TError& result) {
    result.set(0);
    if (!context || cluster.count == 0 || tab) return result;
    if (cluster.count == 1 && glyphs[0]) return glyphs[0]->draw(result, *context, positions[0].x, positions[0].y);
    TPositionedGlyph placed[kMaxClusterGlyphs];
    for (int i = 0; i < cluster.count; ++i) placed[i] = {glyphs[i], positions[i], boxes[i]};
    return DrawCluster(result, *context, placed, cluster.count);
}

// ---- decorations ----

void drawDecorations(CRenderingEngine& engine, CGraphicsContext* context, CTypeface& typeface,
                     std::int32_t decorations, TPoint start, TPoint end, TRect& bounds, std::int32_t underlineOffset) {
    // Draws the decoration lines along start..end and unites their extent into bounds. Each byte
    // of decorations selects a line: byte 0 at underlineOffset, byte 1 half the ascent above the
    // baseline, and byte 2 the ascent plus the font's underline offset above it.
    if (decorations == 0 || start == end) return;
    TFontMetrics m;
    typeface.combinedMetrics(engine, m);
    // All offsets are 16.16 relative to the baseline; t is the line thickness.
    const std::int64_t t = std::int64_t{m.v[TFontMetrics::kUnderlineThickness]} * 0x10000;
    const std::int64_t sx = std::int64_t{start.x} * 0x10000, sy = std::int64_t{start.y} * 0x10000;
    const std::int64_t ex = std::int64_t{end.x} * 0x10000, ey = std::int64_t{end.y} * 0x10000;
    for (int which = 0; which < 3; ++which) {
        const int b = (decorations >> (8 * which)) & 0xFF;
        if (b == 0) continue;
        std::int64_t y0;
        if (which == 0)
            y0 = std::int64_t{underlineOffset} * 0x10000;
        else if (which == 1)
            y0 = std::int64_t{-std::int64_t{m.v[TFontMetrics::kAscent]} / 2} * 0x10000;
        else
            y0 = (-std::int64_t{m.v[TFontMetrics::kAscent]} - m.v[TFontMetrics::kUnderlineOffset]) * 0x10000;
        std::int64_t y1 = y0 + t, x0 = 0, x1 = 0;
        std::int64_t h = m.v[TFontMetrics::kUnderlineThickness];
        // Byte value 4 (wavy) triples the band. It grows downward for byte 0, both ways for byte 1
        // and upward for byte 2.
        if (b == 4) {
            h *= 3;
            if (which == 0) {
                y1 += 2 * t;
            } else if (which == 1) {
                y0 -= t;
                y1 += t;
            } else {
                y0 -= 2 * t;
            }
        }
        // For rotated faces, the band's corner offsets are rotated with the glyphs.
        if (typeface.orientation != 0) {
            TPoint p0{Saturate(x0), Saturate(y0)}, p1{Saturate(x1), Saturate(y1)};
            p0 = Rotate(typeface.rotation, p0);
            p1 = Rotate(typeface.rotation, p1);
            x0 = p0.x, y0 = p0.y, x1 = p1.x, y1 = p1.y;
        }
        if (context) {
            std::int64_t ox, oy;
            // A one-pixel band is drawn from its upper-left corner, a thicker one from its middle.
            // For example, with thickness 1 and underline offset 2, the line sits 2 px below the
            // baseline.
            if (h == 1) {
                ox = std::min(x0, x1);
                oy = std::min(y0, y1);
            } else {
                ox = (x0 + x1) / 2;
                oy = (y0 + y1) / 2;
            }
            const TPoint from{RoundWide(sx + ox), RoundWide(sy + oy)};
            const TPoint to{RoundWide(ex + ox), RoundWide(ey + oy)};
            context->setPenSize(Saturate(t), Saturate(t));
            // Byte value 2 is dashed, 3 dotted, 4 wavy, and any other nonzero value solid.
            const int style = b == 2 ? CGraphicsContext::kDashed
                              : b == 3 ? CGraphicsContext::kDotted
                              : b == 4 ? CGraphicsContext::kWavy
                                       : CGraphicsContext::kSolid;
            TError ignored;
            context->drawLine(ignored, style, from, to);
        }
        // Bounds cover the band at both ends, floored and ceiled to whole pixels, and grow even
        // when there is no context to draw on.
        const std::int64_t xs[4] = {sx + x0, sx + x1, ex + x0, ex + x1};
        const std::int64_t ys[4] = {sy + y0, sy + y1, ey + y0, ey + y1};
        const std::int64_t left = *std::min_element(xs, xs + 4), right = *std::max_element(xs, xs + 4);
        const std::int64_t top = *std::min_element(ys, ys + 4), bottom = *std::max_element(ys, ys + 4);
        auto floorPixels = [](std::int64_t v) { return Saturate(v >> 16); };
        auto ceilPixels = [](std::int64_t v) { return Saturate((v + 0xFFFF) >> 16); };
        bounds.unite({floorPixels(left), floorPixels(top), ceilPixels(right), ceilPixels(bottom)});
    }
}

// ---- the driver ----

std::int32_t CRenderingEngine::layoutText(TError& result, CGraphicsContext* context, TFont& font,
                                          const std::uint16_t* text, std::int32_t length, TPoint start,
                                          const TLayoutRequest* callerRequest, TLayoutResult* layoutResult,
                                          std::int32_t decorations) {
    // The caller's result is cleared before the early returns, so a zero-length text yields 0 with
    // success.
    result.set(0);
    if (layoutResult) *layoutResult = TLayoutResult();
    if (length < 1) return 0;
    if (!text) return result.set(OrvBase::kErrNullArgument), 0;

    TLayoutRequest request;
    if (callerRequest) request = *callerRequest;

    CTypeface* face = font.typeface();
    struct NullFace {
        CNullTypeface* face = nullptr;
        ~NullFace() { delete face; }
    } nullFace;
    if (!face) {
        nullFace.face = new CNullTypeface(*this);
        if (!nullFace.face) return result.set(OrvBase::kErrNoMemory), 0;
        face = nullFace.face;
    }

    // The x scale of the face's residual transform is applied to the caller's x limit and extra
    // advance. For example, a scale of 2.0 (0x20000) turns an x limit of 100 px into 200.
    if (callerRequest && !face->residual.isIdentity()) {
        TPoint unit{0x10000, 0x10000};
        face->residual.apply(unit);
        const std::int64_t s = unit.x;
        if (request.xLimit > 0 && request.xLimit < TLayoutRequest::kNone)
            request.xLimit = RoundWide(std::int64_t{request.xLimit} * s);
        request.extraAdvance = RoundWide(std::int64_t{request.extraAdvance} * s);
    }
    // The x limit applies only to upright text.
    const bool xLimitActive = request.xLimit != TLayoutRequest::kNone && face->orientation == 0;
    std::int32_t characterLimit = -1;
    if (callerRequest && request.rangeEnd < length) characterLimit = std::max(request.rangeEnd, 0);
    // Decorations span the ink bounds, except for decorated rotated text, where they follow the
    // pen.
    const bool decorationsSpanInk = !(decorations != 0 && face->orientation != 0);

    TLayoutResult out;
    // The iterator is declared before the pen and outlives the loop, so its destructor ends
    // drawing, the shaper run and the cache layout on each return.
    TClusterIterator it(result, *this, context, font, *face, request, text, length, characterLimit);
    TLayoutPen pen(start, face->orientation, face->rotation);
    // remembered is the pen's wide 16.16 travel, set before each cluster and again once the
    // cluster is accepted. After a stop, it is the start of the rejected cluster plus that
    // cluster's leading kerning.
    std::int64_t remembered = 0;
    bool stopped = false;
    TRect running;
    std::int32_t underlineOffset = 0;
    bool haveUnderline = false;

    // Each cluster is placed and the pen advanced before the limit checks. A rejected cluster
    // therefore moves the pen but is neither drawn nor counted in the bounds or metrics.
    while (!result.code()) {
        if (it.nextCluster(result).code() == OrvBase::kErrEnd) {
            result.set(0);
            break;
        }
        if (result) break;
        remembered = std::int64_t{pen.total} + std::int64_t{pen.pixelOffset} * 0x10000;
        if (it.placeCluster(result, pen)) break;
        pen.advance(result, it.clusterAdvance());
        // For example, with limit 3 and a two-unit cluster starting at unit 2, consumed becomes 4,
        // layout stops, and stopOffset comes out as 2.
        if (characterLimit >= 0 && it.consumed > characterLimit) {
            remembered += it.leadingKerning;
            stopped = true;
            break;
        }
        TRect merged = running;
        merged.unite(it.box);
        if (xLimitActive) {
            const std::int64_t reached = RoundWide(pen.total) + std::int64_t{pen.pixelOffset};
            // Layout also stops when the ink would pass the limit from the start, or when the ink
            // alone is wider than the limit.
            const bool inkPasses = !merged.isEmpty() && (std::int64_t{merged.right} - start.x > request.xLimit ||
                                                        std::int64_t{merged.right} - merged.left > request.xLimit);
            if (reached > request.xLimit || inkPasses) {
                remembered += it.leadingKerning;
                stopped = true;
                break;
            }
        }
        remembered = std::int64_t{pen.total} + std::int64_t{pen.pixelOffset} * 0x10000;
        if (context && it.drawCluster(result)) break;
        running = merged;
        out.bounds = running;
        if (it.rightToLeft) out.flags |= TLayoutResult::kRightToLeft;
        out.ascent = std::max(out.ascent, it.lineAscent);
        out.descent = std::max(out.descent, it.lineDescent);
        // The lowest underline, the largest offset among clusters that have a first glyph, wins.
        if (it.hasFirstGlyph && (!haveUnderline || it.underline > underlineOffset)) {
            underlineOffset = it.underline;
            haveUnderline = true;
        }
    }

    if (decorations != 0 && !result.code()) {
        TPoint from = start;
        // When layout stopped, decorations end where the rejected cluster began.
        TPoint to = stopped ? pen.clusterStart() : pen.clusterEnd();
        if (decorationsSpanInk) {
            from.x = out.bounds.left;
            to.x = out.bounds.right;
        }
        drawDecorations(*this, context, *face, decorations, from, to, out.bounds, underlineOffset);
    }

    // clusterEnd includes the rejected cluster's advance after a stop, whereas stopPosition and
    // stopOffset give where that cluster began.
    const TPoint end = pen.clusterEnd();
    out.consumed = it.consumed;
    out.endPosition = {Saturate(std::int64_t{end.x} - start.x), Saturate(std::int64_t{end.y} - start.y)};
    out.absoluteEnd = end;
    if (stopped) {
        const TPoint at = pen.clusterStart();
        out.stopPosition = {Saturate(std::int64_t{at.x} - start.x), Saturate(std::int64_t{at.y} - start.y)};
        out.stopOffset = it.consumed - it.unitsOfCluster;
        // After a stop, absoluteEnd is where the rejected cluster would have been drawn, including
        // its kerning shift.
        out.absoluteEnd = it.pixelPen;
    } else {
        out.stopPosition = out.endPosition;
        out.stopOffset = it.consumed;
    }
    // The 16.16 value is also returned as fractional pixels, while the function returns it rounded
    // to whole pixels.
    out.advance = static_cast<double>(remembered) / 65536.0;
    if (layoutResult) *layoutResult = out;
    return RoundWide(remembered);
}

}  // namespace OrvRender
