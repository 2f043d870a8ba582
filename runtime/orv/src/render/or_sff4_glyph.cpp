// SFF4 glyphs: assembled from components placed on the 128-unit grid plus contours of their own,
// grid-fitted, snapped and drawn as pen strokes (or kept as outlines), placed in their cell by
// width class, with their kerning; the size set-up they read; the rotated-text glyph cache.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/sl_unicode.h"
#include "render/or_engine.h"
#include "render/or_sff4.h"
#include "render/or_table_reader.h"

namespace OrvRender {

namespace {

constexpr std::uint32_t kHangulBit = 0x800000;
constexpr std::uint32_t kKanaBits = 0x18000000;
constexpr int kMaxContourPoints = 1000;

struct TAlignment {
    std::int32_t last;
    std::int32_t alignment;
};
constexpr TAlignment kAlignments[] = {
    {0x2FFF, 2}, {0x3007, 0}, {0x3008, 3}, {0x3009, 1}, {0x300A, 3}, {0x300B, 1}, {0x300C, 3}, {0x300D, 1},
    {0x300E, 3}, {0x300F, 1}, {0x3010, 3}, {0x3011, 1}, {0x3013, 2}, {0x3014, 3}, {0x3015, 1}, {0x3016, 3},
    {0x3017, 1}, {0x3018, 3}, {0x3019, 1}, {0x301A, 3}, {0x301B, 1}, {0x301C, 2}, {0x301D, 3}, {0x301F, 1},
    {0x312F, 2}, {0x318E, 0}, {0xABFF, 2}, {0xD7AF, 3}, {0xFF00, 2}, {0xFF01, 1}, {0xFF07, 2}, {0xFF08, 3},
    {0xFF09, 1}, {0xFF0B, 2}, {0xFF0C, 1}, {0xFF0D, 2}, {0xFF0E, 1}, {0xFF19, 2}, {0xFF1B, 1}, {0xFF1E, 2},
    {0xFF1F, 1}, {0xFF3A, 2}, {0xFF3B, 3}, {0xFF3C, 2}, {0xFF3D, 1}, {0xFF5A, 2}, {0xFF5B, 3}, {0xFF5C, 2},
    {0xFF5D, 1}, {0xFF5E, 2}};

std::int32_t AlignmentOf(std::int32_t c) {
    for (const TAlignment& a : kAlignments)
        if (a.last >= c) return a.alignment;
    return 0;
}

// Minimum sizes per emboldening level {horizontal, vertical}, by face kind.
constexpr std::int32_t kMinGeneral[9] = {10, 16, 10, 16, 10, 16, 0, 0, 0};
constexpr std::int32_t kMinCjk[9] = {16, 18, 21, 23, 22, 27, 0, 0, 0};
constexpr std::int32_t kMinHangul[9] = {17, 19, 21, 23, 19, 23, 0, 0, 0};

bool InWindow(std::int32_t size, std::int32_t smallest, std::int32_t largest) {
    return size >= smallest && (largest == 0 || size <= largest);
}

// What a glyph may cost at a size of `size` whole pixels (the larger of the face's two), in
// proportion to it: its outline within a box of kGlyphBoxEms ems a side and its contours
// kGlyphPathEms ems long in all (each segment counted by its longer axis, control points
// included), a few pixels more for the smallest sizes. The pen strokes a glyph pixel by pixel
// along its path into an image of that box. DejaVu Sans and Droid Sans Fallback, written as SFF4,
// reach 2 ems a side and 29 ems of path at most (4 to 64 pixels): a glyph past these bounds is
// not a real font's, and is refused as a bad glyph.
constexpr std::int64_t kGlyphBoxEms = 16, kGlyphBoxSlack = 64;
constexpr std::int64_t kGlyphPathEms = 1024, kGlyphPathSlack = 4096;

bool WithinGlyphBounds(const COutline& outline, std::int32_t size) {
    const std::int64_t boxLimit = (kGlyphBoxEms * size + kGlyphBoxSlack) * 64;
    const std::int64_t pathLimit = (kGlyphPathEms * size + kGlyphPathSlack) * 64;
    std::int64_t left = INT64_MAX, right = INT64_MIN, top = INT64_MAX, bottom = INT64_MIN, path = 0;
    for (int c = 0; c < outline.contourCount(); ++c) {
        const TOutlinePoint *first = nullptr, *end = nullptr;
        outline.contour(c, first, end);
        for (const TOutlinePoint* p = first; p < end; ++p) {
            const TOutlinePoint* q = p + 1 < end ? p + 1 : first;
            left = std::min<std::int64_t>(left, p->x);
            right = std::max<std::int64_t>(right, p->x);
            top = std::min<std::int64_t>(top, p->y);
            bottom = std::max<std::int64_t>(bottom, p->y);
            path += std::max(std::abs(std::int64_t{q->x} - p->x), std::abs(std::int64_t{q->y} - p->y));
            if (path > pathLimit) return false;
        }
    }
    return left > right || (right - left <= boxLimit && bottom - top <= boxLimit);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Work records

void CSff4Typeface::TWorkRecord::reset() {
    delete outline;
    outline = nullptr;
    delete attributes;
    attributes = nullptr;
    code = -1;
    partCount = 0;
}

bool CSff4Typeface::TWorkRecord::hasAttributes() const {
    if (!attributes) return false;
    for (int i = 0; i < attributes->count(); ++i)
        if (*static_cast<const std::int32_t*>(attributes->at(i))) return true;
    return false;
}

TError CSff4Typeface::TWorkRecord::copyFrom(TError& result, const TWorkRecord& o) {
    result.set(0);
    reset();
    code = o.code;
    std::memcpy(partEnds, o.partEnds, sizeof partEnds);
    partCount = o.partCount;
    attributeValue = o.attributeValue;
    advance = o.advance;
    std::memcpy(counts, o.counts, sizeof counts);
    elements = o.elements;
    scriptBit = o.scriptBit;
    widthClass = o.widthClass;
    if (o.outline) {
        outline = new COutline;
        if (!outline) return result.set(OrvBase::kErrNoMemory), result;
        if (outline->copyFrom(result, *o.outline).code()) return result;
    }
    if (o.attributes) {
        attributes = new OrvBase::TArray(sizeof(std::int32_t));
        if (!attributes) return result.set(OrvBase::kErrNoMemory), result;
        for (int i = 0; i < o.attributes->count(); ++i)
            if (result.set(attributes->append(o.attributes->at(i)).code())) return result;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Size set-up

void CSff4Typeface::prepare(CRenderingEngine& engine) {
    const bool rotated = !rotation.isIdentity();
    if (cache && rotated && (!(spec == cacheSpec) || !residual.equals(cacheResidual))) {
        for (int i = 0; i < kCacheSlots; ++i) cache[i].reset();
        cacheEmpty = true;
        cacheSpec = spec;
        cacheResidual = residual;
    }
    const std::uint32_t flagsWord = spec.request.flags;
    const bool cjk = (spec.scripts & kCjkScriptBit) != 0;
    const bool hangul = (spec.scripts & kHangulBit) != 0;
    widthClassFlag = (flagsWord & kRequestCjk) || cjk;
    widthClassMode = static_cast<std::int32_t>((flagsWord & kRequestVariantMask) >> 20);
    if (!widthClassMode) widthClassMode = static_cast<std::int32_t>((spec.style & kStyleVariantMask) >> 10);
    const std::int32_t size = std::max(1, pixelSize());
    renderMode = spec.request.renderMode ? spec.request.renderMode : 1;
    if (cjk && size <= 16) renderMode = 1;

    // Stroke width and emboldening.
    strokeWidth = Saturate(std::int64_t{verticalSize} * strokePerPixel >> 16);
    if (strokeWidth < 0x10000) strokeWidth = 0x10000;
    growX = growY = 0;
    std::int64_t extra = 0;  // 16.16 pixels the pen widens by
    const std::int32_t weight = static_cast<std::int32_t>(flagsWord & kRequestWeightMask);
    if (weight >= 128) {
        const std::int32_t level = weight == 255 ? 2 : std::min(2, weight / 64 - 2);
        const std::int32_t* minimum = hangul ? kMinHangul : cjk ? kMinCjk : kMinGeneral;
        std::int32_t threshold = emboldenThreshold;
        if (weight >= 192) threshold = threshold + 4 * (level + 2) - 7;
        if (size < threshold && renderMode == 1 && residual.isIdentity()) {
            if (size >= minimum[2 * level]) growX = level + 1;
            if (size >= minimum[2 * level + 1]) growY = 1;
        } else {
            extra = std::int64_t{strokeWidth} * (level + 1) / 2;
        }
    }
    const std::int32_t pen = Saturate(strokeWidth + extra);

    // Grid fitting.
    THintParams params;
    params.size = TFixed::fromRaw(verticalSize);
    params.widthScale = TFixed::fromRaw(verticalSize ? Saturate((std::int64_t{horizontalSize} << 16) / verticalSize) : 0x10000);
    const auto ex = static_cast<std::int32_t>(WholePixels(extra)), ey = ex;
    params.padding.left = -ex / 2;
    params.padding.top = -ey / 2;
    params.padding.right = ex + params.padding.left + growX;
    params.padding.bottom = ey + params.padding.top + growY;
    params.unitsPerEm = emSize;
    params.baseline = descent;
    params.topLine = descent + ascent;
    params.xHeight = xHeight ? descent + xHeight : 86;
    params.emBox = {emBox[0], emBox[1], emBox[2], emBox[3]};
    params.evenCellDown = hangul ? 1 : 0;
    hint.set(params);

    // The face's own context draws glyph images with the size's pen.
    if (!context) context = new CBitmapGraphicsContext(engine, nullptr);
    if (context) {
        context->setRenderMode(renderMode == 3 ? 1 : renderMode);
        context->setPenSize(pen, pen);
    }
    const auto penPixels = static_cast<std::int32_t>(WholePixels(pen));
    cellOffset = -params.padding.left;
    // Half the pen: a pixel pen stamps its rectangle around the rounded point, so half of it is
    // the part left of the point; a drawn stroke is centred on the line.
    strokeOffset = context && context->pixelPen ? -context->penRect.left * 64 : engine.dotWidth / 2;
    strokeAllowance = penPixels * 64 + growX * 64;

    // Metrics through the face transform, in 64 bits: a size whose metrics pass 32 bits is refused.
    auto pixels = [&](std::int32_t units) {
        const std::int64_t v = (std::int64_t{units} * verticalSize / emSize + 0x8000) >> 16;
        if (v != Saturate(v)) sizeError = OrvBase::kErrTransformElement;
        return Saturate(v);
    };
    metrics.clear();
    metrics.v[TFontMetrics::kSize] = size;
    const std::int32_t asc = pixels(spaceAbove + ascent);
    metrics.v[TFontMetrics::kAscent] = asc;
    metrics.v[TFontMetrics::kDesignAscent] = std::max(asc, pixels(spaceAbove + designAscent));
    metrics.v[TFontMetrics::kDescent] = std::max(0, size - asc);
    metrics.v[TFontMetrics::kDesignDescent] = std::max(metrics.v[TFontMetrics::kDescent], pixels(designDescent));
    if (hangul) {
        const std::int32_t r = static_cast<std::int32_t>((std::int64_t{size} * 78656 + 0x8000) >> 16) - size;
        applySizeRemainder(r, 0, false);
    } else {
        applySizeRemainder((size + 10) / 12, 0, false);
    }
    const std::int32_t underline = (size + 10) / 12;
    metrics.v[TFontMetrics::kUnderlineOffset] = underline;
    metrics.v[TFontMetrics::kUnderlineThickness] = std::max(1, underline - 1);

    // Advances (the em advance is the horizontal pixel size, which configure has checked).
    emAdvance = horizontalSize;
    fullWidthAdvance = emAdvance;
    cellMargin = (hint.emBox.left + 32) >> 6;
    spaceAdvance = horizontalSize / 4;
    if (fixedPitch()) {
        // The fixed-pitch cell: the face header's fixed advance, 0 meaning the em size, in whole
        // pixels as glyph creation takes it, so that blanks keep the glyphs' pitch. It is kept
        // exact: glyphs and blanks refuse a cell that their 16.16 advance cannot hold.
        const std::int32_t cell = fixedAdvance ? fixedAdvance : emSize;
        spaceAdvance = WholePixels(std::int64_t{cell} * horizontalSize / emSize) * 65536;
    }
    metrics.v[TFontMetrics::kSpaceAdvance] = static_cast<std::int32_t>(WholePixels(spaceAdvance));
    metrics.v[TFontMetrics::kMaxAdvance] = Saturate(WholePixels(emAdvance));
    metrics.v[TFontMetrics::kAverageAdvance] = metrics.v[TFontMetrics::kSpaceAdvance];
    // Measured x-height: the top of U+0078, in design units above the baseline.
    if (!xHeight) {
        TWorkRecord x;
        x.code = 0x78;
        TError r;
        loadGlyph(r, x, false);
        std::int32_t line = 86;
        if (!r.code() && x.outline && x.outline->pointCount() > 0) {
            const TRect box = x.outline->boundingBox(nullptr, nullptr);
            const std::int64_t top = -std::int64_t{box.top};
            if (verticalSize) line = descent + static_cast<std::int32_t>(top * 65536 * emSize / verticalSize);
        }
        if (line != params.xHeight) {
            params.xHeight = line;
            hint.set(params);
        }
    }
    // Measured reference width: the largest x of U+006E, in design units right of the pen.
    if (!referenceWidthGiven) {
        TWorkRecord n;
        n.code = 0x6E;
        TError r;
        loadGlyph(r, n, false);
        referenceWidth = 0;
        if (!r.code() && n.outline && n.outline->pointCount() > 0 && horizontalSize) {
            std::int32_t right = INT32_MIN;
            for (int i = 0; i < n.outline->pointCount(); ++i) right = std::max(right, n.outline->point(i)->x);
            const std::int64_t x = std::int64_t{right} - cellOffset * 64 - strokeOffset;  // 26.6
            referenceWidth = static_cast<std::int32_t>((x * 1024 * emSize + horizontalSize / 2) / horizontalSize);
        }
    }
    // Under CJK and Hangul faces the underline starts below the ink: for Hangul, of the first
    // syllable from U+AC00 in steps of 1176 that the face has; for ideographs, of a stroke on the
    // em box's bottom, where the grid fitter puts their bottom edges.
    if (hangul || cjk) {
        std::int32_t below = INT32_MIN;  // first pixel row below the ink, down from the baseline
        if (hangul) {
            for (std::int32_t c = 0xAC00; c <= 0xD7A3; c += 1176) {
                if (glyphOffset(c) < 0) continue;
                TWorkRecord syllable;
                syllable.code = c;
                syllable.scriptBit = OrvBase::TChar(static_cast<std::uint32_t>(c)).scriptBit();
                syllable.widthClass = widthClass(c, syllable.scriptBit);
                TError r;
                if (!loadGlyph(r, syllable, true).code()) below = inkBottom(*syllable.outline);
                break;
            }
        } else {
            COutline line;
            const std::int32_t y = hint.emSnapped.bottom + strokeOffset;
            const TOutlinePoint points[2] = {{hint.emSnapped.left, y, 0}, {hint.emSnapped.right, y, 0}};
            TError r;
            if (!line.appendContour(r, points, 2).code()) below = inkBottom(line);
        }
        if (below != INT32_MIN && below > metrics.v[TFontMetrics::kUnderlineOffset])
            metrics.v[TFontMetrics::kUnderlineOffset] = below;
    }
    if (widestCode) {
        TWorkRecord w;
        w.code = widestCode;
        TError r;
        loadGlyph(r, w, false);
        if (!r.code()) metrics.v[TFontMetrics::kMaxAdvance] = Saturate(WholePixels(w.advance));
    }
}

// The first pixel row below what the face's context draws of an outline (glyph creation's image
// box), with the whole-pixel vertical growth; INT32_MIN when it draws nothing.
std::int32_t CSff4Typeface::inkBottom(const COutline& outline) const {
    if (!context || outline.pointCount() == 0) return INT32_MIN;
    TRect box{0, 0, 0, 0};
    context->strokeBounds(outline, box, nullptr);
    return box.isEmpty() ? INT32_MIN : box.bottom + growY;
}

void CSff4Typeface::releaseSize() {
    if (!cache) return;
    for (int i = 0; i < kCacheSlots; ++i) cache[i].~TWorkRecord();
    OrvBase::Free(cache);
    cache = nullptr;
    cacheEmpty = true;
}

void CSff4Typeface::getSpaceAdvances(std::int64_t& em, std::int64_t& space) {
    em = emAdvance;
    space = spaceAdvance;
}

// ---------------------------------------------------------------------------------------------
// Width classes

int CSff4Typeface::widthClass(std::int32_t c, std::uint32_t scriptBit) const {
    int cls = 0;
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFA2D) ||
        (c >= 0xFE30 && c <= 0xFE6B) || (c >= 0xFF01 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) ||
        (c >= 0xE000 && c <= 0xF8FF && scriptBit == kCjkScriptBit))
        cls = 2;
    if (cls == 2 && (scriptBit & kKanaBits) && c != 0x30A0 && c != 0x30FB) cls = 0;
    if (widthClassFlag && cls == 0) {
        switch (c) {
            case 0x2010: case 0x2013: case 0x2014: case 0x2026: case 0x20AC: case 0x2122: cls = 2; break;
            default:
                if (c >= 0x2018 && c <= 0x201F) cls = 2;
                else if (c == 0x20A9 || (c >= 0xFF61 && c <= 0xFFDC) || (c >= 0xFFE8 && c <= 0xFFEE)) cls = 1;
        }
    }
    if (widthClassFlag && widthClassMode == 4) {
        switch (c) {
            case 0x3001: case 0x3002: cls = 0; break;
            case 0x02D9: case 0x2038: case 0x203B: case 0x203F: case 0x2040: case 0x20AC: case 0x2260: case 0x22C6:
            case 0x2572: case 0x25B2: case 0x25B3: case 0x25CB: case 0x25CE: case 0x25CF: case 0x2606: case 0x2715:
                cls = 2;
                break;
            default: break;
        }
    }
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Hint flags of a glyph's parts

std::uint32_t CSff4Typeface::hintFlags(std::int32_t code, bool halfWidth) const {
    std::uint32_t word = 0;
    if (!findHintClass(code, word)) word = HintFlagsForChar(code);
    return halfWidth ? word | EHintHalfWidth : word;
}

namespace {

// The top (smallest y, 26.6) of the points [from, to) of an outline.
std::int32_t TopOf(const COutline& outline, std::int32_t from, std::int32_t to) {
    std::int32_t top = INT32_MAX;
    for (std::int32_t i = from; i < to; ++i) top = std::min(top, outline.point(i)->y);
    return top;
}

std::int32_t LeftOf(const COutline& outline, std::int32_t from, std::int32_t to) {
    std::int32_t left = INT32_MAX;
    for (std::int32_t i = from; i < to; ++i) left = std::min(left, outline.point(i)->x);
    return left;
}

}  // namespace

// A glyph built in as many parts as its full decomposition has code points gives each part the
// flags of its code point, in order. Capital Greek letters with tonos, and iota and upsilon with
// dialytika and tonos, are a letter and one mark whatever the decomposition's length, in either
// order: the mark is the part that reaches highest and takes the flags of the decomposition's first
// mark; the capitals' tonos stands at the letter's left, so it is neither centred over the letter
// nor kept above it. When such a capital's tonos (its first part) is the outline's leftmost ink and
// lies half a pixel or more left of the pen, the outline moves right by whole pixels to start at
// the pen. The caron of d and t is drawn as an apostrophe beside the stem and is fitted as one.
std::int32_t CSff4Typeface::partHints(const TWorkRecord& record, std::uint32_t glyphFlags, int pieces,
                                      TPartHint (&parts)[4]) const {
    const std::int32_t code = record.code;
    for (TPartHint& part : parts) part = {code, glyphFlags};
    if (record.partCount < 2 || pieces != record.partCount) return 0;
    std::uint32_t decomposed[OrvBase::kDecomposeBufferPublic];
    int n = 0;
    OrvBase::TChar(static_cast<std::uint32_t>(code))
        .fullDecompose(OrvBase::kFoldCanonicalIndic, decomposed, OrvBase::kDecomposeBufferPublic, n);
    if (n < 2 || n > OrvBase::kDecomposeBufferPublic) return 0;
    const bool half = record.widthClass == 1;
    auto flagsOf = [&](std::uint32_t c) { return TPartHint{static_cast<std::int32_t>(c), hintFlags(static_cast<std::int32_t>(c), half)}; };
    const COutline& outline = *record.outline;
    const bool capitalTonos = (code >= 0x386 && code <= 0x38F) || code == 0x3D3;
    if ((capitalTonos || code == 0x390 || code == 0x3B0) && pieces == 2) {
        const std::int32_t split = record.partEnds[0], end = record.partEnds[1];
        const int mark = TopOf(outline, split, end) < TopOf(outline, 0, split) ? 1 : 0;
        parts[mark] = flagsOf(decomposed[1]);
        parts[1 - mark] = flagsOf(decomposed[0]);
        if (!capitalTonos) return 0;
        parts[mark].flags &= ~(EHintAboveRef | EHintCentreOnRef);
        const std::int32_t left = LeftOf(outline, 0, split);
        if (left > -32 || left > LeftOf(outline, split, end)) return 0;
        return (-left + 32) & ~63;
    }
    if (n != pieces) return 0;
    for (int p = 0; p < pieces; ++p) parts[p] = flagsOf(decomposed[p]);
    if ((code == 0x10F || code == 0x165) && pieces == 2) parts[1] = flagsOf(0x2019);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Assembly

std::int32_t CSff4Typeface::readComponentNumber(TError& result) {
    TTableReader in(reader, result);
    std::uint32_t value = 0;
    for (int shift = 0;; shift += 4) {
        if (shift > 28) return result.set(OrvBase::kErrBadTable), 0;
        const std::uint32_t b = in.u8();
        if (!in.ok()) return 0;
        if (b < 240) return static_cast<std::int32_t>(value + (b << shift));
        value += (b & 0xF) << shift;
    }
}

TError CSff4Typeface::appendContours(TError& result, TWorkRecord& record, int contours, const OrvBase::TTransform& t,
                                     bool marked, bool switchOn) {
    TTableReader in(reader, result);
    TOutlinePoint points[2 * kMaxContourPoints];
    for (int c = 0; c < contours && in.ok(); ++c) {
        int n = 0, raw = 0;
        bool mark = false, lastOff = false;
        std::int32_t lastX = 0, lastY = 0;
        for (;;) {
            const std::uint32_t xb = in.u8(), yb = in.u8();
            if (!in.ok()) return result;
            if (++raw > kMaxContourPoints) return result.set(OrvBase::kErrBadTable), result;
            const std::int32_t x = static_cast<std::int32_t>(xb & 0x7F), y = static_cast<std::int32_t>(yb & 0x7F);
            bool off = (yb & 0x80) != 0;
            if (raw == 1 && marked && off) {
                mark = true;
                off = false;
            }
            if (raw >= 3 && off && lastOff) points[n++] = {(lastX + x) / 2, (lastY + y) / 2, 0};
            points[n++] = {x, y, off ? 1 : 0};
            lastOff = off;
            lastX = x;
            lastY = y;
            if (xb & 0x80) break;
        }
        if (std::int64_t{record.outline->pointCount()} + n > kMaxGlyphPoints)
            return result.set(OrvBase::kErrBadTable), result;
        for (int i = 0; i < n; ++i) {
            TPoint p{points[i].x << 16, points[i].y << 16};
            t.apply(p);
            points[i].x = static_cast<std::int32_t>((std::int64_t{p.x} + 512) >> 10);
            points[i].y = static_cast<std::int32_t>((std::int64_t{p.y} + 512) >> 10);
        }
        if (record.outline->appendContour(result, points, n).code()) return result;
        const std::int32_t attribute = (mark ? 1 : 0) | (switchOn ? 2 : 0);
        if (result.set(record.attributes->append(&attribute).code())) return result;
    }
    return result;
}

TError CSff4Typeface::loadGlyph(TError& result, TWorkRecord& record, bool hinting) {
    result.set(0);
    const std::int32_t code = record.code;
    const bool rotated = !rotation.isIdentity();
    // The cache holds glyphs as glyph creation builds them (hinted); measuring loads pass it by.
    if (cache && rotated && hinting && !cacheEmpty) {
        const TWorkRecord& slot = cache[std::abs(code) % kCacheSlots];
        if (slot.code == code && slot.outline) return record.copyFrom(result, slot);
    }
    const std::int32_t offset = glyphOffset(code);
    if (offset < 0) return result.set(OrvBase::kErrNotFound), result;
    record.attributeValue = attributeValue(code);
    TTableReader in(reader, result);
    in.seek(offset);
    const std::uint32_t header = in.u16();
    if (!in.ok()) return result;
    const std::int32_t a = static_cast<std::int32_t>(header >> 13), b = static_cast<std::int32_t>((header >> 10) & 7);
    const std::int32_t c = static_cast<std::int32_t>((header >> 5) & 31), d = static_cast<std::int32_t>(header & 31);
    record.counts[0] = a;
    record.counts[1] = a + b;
    record.counts[2] = a + b + c;
    record.counts[3] = a + b + c + d;
    record.elements = reader.position();
    delete record.outline;
    delete record.attributes;
    record.outline = new COutline;
    record.attributes = new OrvBase::TArray(sizeof(std::int32_t));
    if (!record.outline || !record.attributes) return result.set(OrvBase::kErrNoMemory), result;
    record.partCount = 0;

    const std::int32_t size = pixelSize();
    bool switchOn = InWindow(size, switchSmallest, switchLargest);
    int pieces = 0;  // parts built, past four merged into the last
    auto closePart = [&] {
        const std::int32_t end = record.outline->pointCount();
        if (end == 0 || (record.partCount > 0 && record.partEnds[record.partCount - 1] == end)) return;
        ++pieces;
        if (record.partCount < 4)
            record.partEnds[record.partCount++] = end;
        else
            record.partEnds[3] = end;
    };
    for (std::int32_t i = 0; i < record.counts[2] && in.ok(); ++i) {
        const std::int32_t number = readComponentNumber(result);
        if (result.code()) return result;
        std::int32_t ox = 0, oy = 0, sx = -1, sy = -1;
        if (i >= a) {
            ox = in.s8();
            oy = in.s8();
        }
        if (i >= a + b) {
            sx = static_cast<std::int32_t>(in.u8());
            sy = static_cast<std::int32_t>(in.u8());
        }
        if (!in.ok()) return result;
        if (number == switchComponent) {
            // Without a window of its own the switch takes table 8's.
            if (i >= a)
                switchOn = InWindow(size, static_cast<std::uint8_t>(ox), static_cast<std::uint8_t>(oy));
            else
                switchOn = InWindow(size, switchSmallest, switchLargest);
            continue;
        }
        // Grid units (16.16) placed by the element, then the face's grid-to-pixel transform.
        OrvBase::TTransform t;
        if (sx >= 0)
            t.set(TFixed::fromRaw(Saturate((std::int64_t{sx} << 16) / scaleUnit)), TFixed(), TFixed(),
                  TFixed::fromRaw(Saturate((std::int64_t{sy} << 16) / scaleUnit)), TFixed::fromInt(ox), TFixed::fromInt(oy));
        else
            t.set(OrvBase::kFixedOne, TFixed(), TFixed(), OrvBase::kFixedOne, TFixed::fromInt(ox), TFixed::fromInt(oy));
        t.concat(hint.transform);
        const std::int64_t resume = reader.position();
        in.seek(std::int64_t{tables[5]} + 2 * std::int64_t{number});
        const std::int64_t shape = std::int64_t{tables[4]} + in.u16();
        in.seek(shape);
        const std::int32_t contours = static_cast<std::int32_t>(in.u8());
        if (!in.ok()) return result;
        const bool separate = hinting && number >= hintFirst && number < hintEnd;
        if (separate) closePart();
        const bool marked = number >= markedFirst && number < markedEnd;
        if (appendContours(result, record, contours, t, marked, switchOn).code()) return result;
        if (separate) closePart();
        in.seek(resume);
    }
    if (!in.ok()) return result;
    if (appendContours(result, record, d, hint.transform, false, switchOn).code()) return result;
    if (record.partCount > 0) closePart();

    COutline& outline = *record.outline;
    const OrvBase::TArray* attributes = record.hasAttributes() ? record.attributes : nullptr;
    if (hinting && outline.pointCount() > 0) {
        const std::uint32_t flagsWord = hintFlags(code, record.widthClass == 1);
        TPartHint parts[4];
        const std::int32_t shift = partHints(record, flagsWord, pieces, parts);
        if (shift) outline.translate({shift, 0});
        TRect fitted{0, 0, 0, 0};
        outline.gridFit(hint, THintRequest(code, flagsWord, attributes), &fitted);
        // Each separate part again, against the whole glyph's box with its own left and right.
        std::int32_t from = 0;
        for (int p = 0; p < record.partCount && p < 4 && record.partCount > 1; ++p) {
            const std::int32_t to = record.partEnds[p];
            if (to <= from) continue;
            COutline part;
            TOutlinePoint* points = part.reservePoints(result, to - from);
            if (!points) return result;
            std::memcpy(points, outline.point(from), sizeof(TOutlinePoint) * static_cast<std::size_t>(to - from));
            const TRect own = part.boundingBox(nullptr, nullptr);
            TRect reference = fitted;
            reference.left = own.left * 64;
            reference.right = own.right * 64;
            // A part kept above the glyph (a mark above its letter) is kept above the rest of it:
            // the whole glyph's top is its own.
            if (parts[p].flags & EHintAboveRef) {
                const std::int32_t rest = std::min(TopOf(outline, 0, from), TopOf(outline, to, outline.pointCount()));
                if (rest != INT32_MAX) reference.top = rest;
            }
            part.gridFit(hint, THintRequest(parts[p].code, parts[p].flags, reference, nullptr), nullptr);
            std::memcpy(outline.point(from), part.point(0), sizeof(TOutlinePoint) * static_cast<std::size_t>(to - from));
            from = to;
        }
    }
    if (record.scriptBit != kCjkScriptBit) outline.snapToPixels(record.partEnds, record.partCount);
    outline.translate({cellOffset * 64, 0});
    std::int32_t maxX = 0;
    for (int i = 0; i < outline.pointCount(); ++i) maxX = std::max(maxX, outline.point(i)->x);
    const std::int64_t advance = (std::int64_t{maxX} + strokeAllowance) * 1024;
    outline.translate({strokeOffset, strokeOffset});
    const std::int64_t larger = std::max(horizontalSize, verticalSize);
    if (!WithinGlyphBounds(outline, static_cast<std::int32_t>(std::max<std::int64_t>(1, (larger + 0xFFFF) >> 16))))
        return result.set(OrvBase::kErrBadTable), result;
    if (!HeldAsFixed(advance)) return result.set(OrvBase::kErrTransformElement), result;
    record.advance = static_cast<std::int32_t>(advance);

    if (rotated && hinting) {
        if (!cache) {
            cache = static_cast<TWorkRecord*>(OrvBase::Alloc(static_cast<int>(sizeof(TWorkRecord) * kCacheSlots)));
            if (!cache) return result;  // the glyph stands without the cache
            for (int i = 0; i < kCacheSlots; ++i) new (&cache[i]) TWorkRecord;
            cacheSpec = spec;
            cacheResidual = residual;
        }
        const int slot = std::abs(code) % kCacheSlots;
        OrvBase::assertCondition(slot >= 0 && slot < kCacheSlots);
        TError r;
        if (cache[slot].copyFrom(r, record).code())
            cache[slot].reset();
        else
            cacheEmpty = false;
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Kerning

std::uint16_t* CSff4Typeface::buildKerning(TError& result, std::int32_t value) {
    result.set(0);
    OrvBase::TDataReader copy(reader);
    TTableReader in(copy, result);
    in.seek(std::int64_t{kerningStart} + value);
    const std::int32_t groups = static_cast<std::int32_t>(in.u8());
    if (!in.ok()) return nullptr;
    // Two passes: count, then fill.
    std::int64_t rangeTotal = 0, codeTotal = 0;
    const std::int64_t start = copy.position();
    for (std::int32_t g = 0; g < groups && in.ok(); ++g) {
        const std::int32_t r = static_cast<std::int32_t>(in.u8()), k = static_cast<std::int32_t>(in.u8());
        in.skip(4 * std::int64_t{r} + 2 * std::int64_t{k});
        const std::int32_t v = in.s8();
        const std::int32_t kern = static_cast<std::int32_t>((std::int64_t{horizontalSize} * v / 128 + 0x8000) >> 16);
        if (kern) {
            rangeTotal += r;
            codeTotal += k;
        }
    }
    if (!in.ok() || (rangeTotal == 0 && codeTotal == 0) || rangeTotal > 0xFFFF || codeTotal > 0xFFFF) return nullptr;
    auto* array = static_cast<std::uint16_t*>(OrvBase::Alloc(static_cast<int>(2 * (2 + 3 * rangeTotal + 2 * codeTotal))));
    if (!array) return result.set(OrvBase::kErrNoMemory), nullptr;
    array[0] = static_cast<std::uint16_t>(rangeTotal);
    array[1] = static_cast<std::uint16_t>(codeTotal);
    std::uint16_t* rp = array + 2;
    std::uint16_t* cp = rp + 3 * rangeTotal;
    in.seek(start);
    for (std::int32_t g = 0; g < groups && in.ok(); ++g) {
        const std::int32_t r = static_cast<std::int32_t>(in.u8()), k = static_cast<std::int32_t>(in.u8());
        const std::int64_t at = copy.position();
        in.skip(4 * std::int64_t{r} + 2 * std::int64_t{k});
        const std::int32_t v = in.s8();
        const std::int32_t kern = static_cast<std::int32_t>((std::int64_t{horizontalSize} * v / 128 + 0x8000) >> 16);
        if (!kern) continue;
        const std::int64_t after = copy.position();
        in.seek(at);
        for (std::int32_t i = 0; i < r; ++i) {
            *rp++ = static_cast<std::uint16_t>(in.u16());
            *rp++ = static_cast<std::uint16_t>(in.u16());
            *rp++ = static_cast<std::uint16_t>(kern);
        }
        for (std::int32_t i = 0; i < k; ++i) {
            *cp++ = static_cast<std::uint16_t>(in.u16());
            *cp++ = static_cast<std::uint16_t>(kern);
        }
        in.seek(after);
    }
    if (!in.ok()) {
        OrvBase::Free(array);
        return nullptr;
    }
    struct R3 { std::uint16_t v[3]; };
    struct R2 { std::uint16_t v[2]; };
    auto* rs = reinterpret_cast<R3*>(array + 2);
    std::stable_sort(rs, rs + rangeTotal, [](const R3& x, const R3& y) { return x.v[0] < y.v[0]; });
    auto* cs = reinterpret_cast<R2*>(array + 2 + 3 * rangeTotal);
    std::stable_sort(cs, cs + codeTotal, [](const R2& x, const R2& y) { return x.v[0] < y.v[0]; });
    return array;
}

std::int32_t Sff4Kerning(const std::uint16_t* array, std::int32_t c, std::int32_t unitAdvance) {
    if (!array) return 0;
    const std::int32_t ranges = array[0], codes = array[1];
    const std::uint16_t* r = array + 2;
    for (std::int32_t i = 0; i < ranges; ++i, r += 3) {
        if (r[0] > c) break;
        if (c < r[1]) return Saturate(std::int64_t{static_cast<std::int16_t>(r[2])} * unitAdvance);
    }
    const std::uint16_t* k = array + 2 + 3 * ranges;
    for (std::int32_t i = 0; i < codes; ++i, k += 2) {
        if (k[0] > c) break;
        if (k[0] == c) return Saturate(std::int64_t{static_cast<std::int16_t>(k[1])} * unitAdvance);
    }
    return 0;
}

namespace {
int KerningCost(const std::uint16_t* array) { return array ? 6 * array[0] + 4 * array[1] + 4 : 0; }
}  // namespace

CSff4BitmapGlyph::CSff4BitmapGlyph(CTypeface* face, TIntensityMap* map, const TGlyphMetrics& m, std::uint16_t* k)
    : CBitmapGlyph(face, map, m, nullptr), kern(k) {
    if (kern) glyphFlags |= kOwnKerning;
}
CSff4BitmapGlyph::~CSff4BitmapGlyph() { OrvBase::Free(kern); }
int CSff4BitmapGlyph::cost() const { return 72 + (image ? static_cast<int>(image->dataLength()) + 20 : 0) + KerningCost(kern); }
std::int32_t CSff4BitmapGlyph::kerning(const CGlyph* other) const {
    return other ? Sff4Kerning(kern, static_cast<std::int32_t>(other->glyphKey.code), typeface->unitAdvance) : 0;
}

CSff4OutlineGlyph::CSff4OutlineGlyph(CTypeface* face, COutline* o, const TGlyphMetrics& m, std::uint16_t* k)
    : COutlineGlyph(face, o, m, nullptr), kern(k) {
    if (kern) glyphFlags |= kOwnKerning;
}
CSff4OutlineGlyph::~CSff4OutlineGlyph() { OrvBase::Free(kern); }
int CSff4OutlineGlyph::cost() const { return COutlineGlyph::cost() - CGlyph::cost() + 72 + KerningCost(kern); }
std::int32_t CSff4OutlineGlyph::kerning(const CGlyph* other) const {
    return other ? Sff4Kerning(kern, static_cast<std::int32_t>(other->glyphKey.code), typeface->unitAdvance) : 0;
}

// ---------------------------------------------------------------------------------------------
// Glyph creation

CGlyph* CSff4Typeface::createGlyph(TError& result, CRenderingEngine&, std::int32_t code, int, int,
                                   std::uint32_t& handledEffects) {
    result.set(0);
    if (code < firstCode || code >= endCode) return result.set(OrvBase::kErrNotFound), nullptr;
    TWorkRecord record;
    record.code = code;
    record.scriptBit = OrvBase::TChar(static_cast<std::uint32_t>(code)).scriptBit();
    record.widthClass = widthClass(code, record.scriptBit);
    if (loadGlyph(result, record, true).code()) return nullptr;

    // The advance: the cell's or the glyph's own, in whole pixels; one that 16.16 cannot hold
    // (a cell past 32,767 pixels, or a glyph's under a wide transform) gives no glyph.
    TGlyphMetrics m;
    std::int64_t advance = record.advance;
    std::int32_t margin = 0, alignment = 0;
    const bool fixed = fixedPitch();
    if (fixed) {
        advance = spaceAdvance;
        handledEffects |= kRequestFixedPitch;
    } else if (record.widthClass == 2) {
        advance = fullWidthAdvance;
        margin = cellMargin;
        alignment = AlignmentOf(code);
    } else if (record.widthClass == 1) {
        advance = fullWidthAdvance / 2;
        if (!((code >= 0xFF61 && code <= 0xFF65) || code == 0xFF9E || code == 0xFF9F)) {
            margin = cellMargin / 2;
            alignment = 2;
        }
    }
    const std::int64_t scaled = WholePixels(advance) * (fixed ? 65536 : unitAdvance);
    if (!HeldAsFixed(scaled)) return result.set(OrvBase::kErrTransformElement), nullptr;
    m.advance = static_cast<std::int32_t>(scaled);
    // Whole pixels, as 16.16 holds them: the glyph's own advance passed above.
    const auto whole = static_cast<std::int32_t>(WholePixels(advance));

    COutline* outline = record.outline;
    // The drawing transform: the residual, without translation.
    OrvBase::TTransform drawing = residual;
    drawing.set(drawing.a, drawing.b, drawing.c, drawing.d, TFixed(), TFixed());
    const bool subpixel = renderMode == 3;
    if (subpixel) {
        OrvBase::TTransform triple(TFixed::fromInt(3), TFixed(), TFixed(), OrvBase::kFixedOne, TFixed(), TFixed());
        drawing.concat(triple);
    }
    outline->transform(drawing);

    const std::uint32_t effect = (spec.request.flags & kRequestEffectMask) >> 8;
    TIntensityMap* map = nullptr;
    bool outlineGlyph = false;
    if (effect == 0x1A) {
        outlineGlyph = true;
        const TRect box = outline->boundingBox(nullptr, nullptr);
        m.left = box.left;
        m.top = box.top;
        m.width = box.width();
        m.height = box.height();
        handledEffects |= 0x1A00;
    } else {
        TRect box{0, 0, 0, 0};
        if (outline->pointCount() > 0 && context) context->strokeBounds(*outline, box, nullptr);
        if (subpixel) box = {box.left - 3, box.top, box.right + 3, box.bottom};
        const std::uint32_t format = renderMode == 2 ? 7 : renderMode == 4 ? 3 : 0;
        const std::int64_t w = std::int64_t{box.width()} + growX, h = std::int64_t{box.height()} + growY;
        if (w > 0x4000 || h > 0x4000) return result.set(OrvBase::kErrBadTable), nullptr;
        map = TIntensityMap::create(result, format, static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), 0,
                                    nullptr);
        if (!map) return nullptr;
        if (map->data) std::memset(map->data, 0, static_cast<std::size_t>(map->dataLength()));
        if (outline->pointCount() > 0 && context && w > 0 && h > 0) {
            outline->translate({-box.left * 64, -box.top * 64});
            context->setTarget(map);
            const bool hangul = code >= 0xAC00 && code <= 0xD7AF;
            const OrvBase::TArray* attributes = record.hasAttributes() ? record.attributes : nullptr;
            const std::uint8_t savedBias = context->state.reverseBias;
            if (hangul) context->state.reverseBias = 1;
            context->drawStrokedOutline(result, *outline, hangul ? nullptr : attributes);
            context->state.reverseBias = savedBias;
            context->setTarget(nullptr);
            if (result.code()) {
                delete map;
                return nullptr;
            }
        }
        if (subpixel && map->toSubpixel(result).code()) {
            delete map;
            return nullptr;
        }
        if (subpixel) box = {box.left / 3, box.top, box.left / 3 + map->width, box.bottom};
        m.left = box.left;
        m.top = box.top;
        m.width = map->width;
        m.height = map->height;
    }

    // Placement in the cell.
    if (alignment && whole - margin > m.width) {
        if (alignment == 1) m.left = margin;
        else if (alignment == 2) m.left = (whole - margin - m.width) / 2 + margin;
        else m.left = whole - m.width;
    } else if (alignment && whole < m.width) {
        m.left = whole - m.width;
    }

    if (map && (growX || growY) && map->embolden(result, growX, growY).code()) {
        delete map;
        return nullptr;
    }
    handledEffects |= (spec.request.flags & kRequestWeightMask) | (spec.request.flags & 0x20000);

    std::uint16_t* kern = nullptr;
    if (record.attributeValue >= 0) {
        kern = buildKerning(result, record.attributeValue);
        if (result.code()) {
            delete map;
            return nullptr;
        }
    }
    CGlyph* glyph = nullptr;
    if (outlineGlyph) {
        record.outline = nullptr;
        glyph = kern ? static_cast<CGlyph*>(new CSff4OutlineGlyph(this, outline, m, kern))
                     : static_cast<CGlyph*>(new COutlineGlyph(this, outline, m, nullptr));
        if (!glyph) delete outline;
    } else {
        glyph = kern ? static_cast<CGlyph*>(new CSff4BitmapGlyph(this, map, m, kern))
                     : static_cast<CGlyph*>(new CBitmapGlyph(this, map, m, nullptr));
        if (!glyph) delete map;
    }
    if (!glyph) {
        OrvBase::Free(kern);
        return result.set(OrvBase::kErrNoMemory), nullptr;
    }
    return glyph;
}

}  // namespace OrvRender
