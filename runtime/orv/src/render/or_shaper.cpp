// The shaper chain: runs (reversal for display, case mapping), the simple, fallback and
// font-based shapers, Latin composition, and the positioning of a cluster's marks.
#include "render/or_shaper.h"

#include <algorithm>
#include <cstring>

#include "base/sl_string.h"
#include "base/sl_unicode.h"
#include "render/or_arabic.h"
#include "render/or_font.h"
#include "render/or_thai.h"

namespace OrvRender {

using OrvBase::TPoint;
using OrvBase::TRect;

// Each row pairs a base letter with a combining mark. The row index plus 0xC0 gives the
// precomposed code for that base, and plus 0xE0 gives the code for the base plus 32. composeLatin
// reads the table in both directions. Rows of {0, 0} have no pair and are skipped. Example: row 1
// holds {0x41, 0x301}, so 0x41 with 0x301 becomes 0xC1, and 0x61 with 0x301 becomes 0xE1.
const std::uint16_t latinCompositionTable[32][2] = {
    {0x41, 0x300}, {0x41, 0x301}, {0x41, 0x302}, {0x41, 0x303}, {0x41, 0x308}, {0x41, 0x30A}, {0, 0},
    {0x43, 0x327}, {0x45, 0x300}, {0x45, 0x301}, {0x45, 0x302}, {0x45, 0x308}, {0x49, 0x300}, {0x49, 0x301},
    {0x49, 0x302}, {0x49, 0x308}, {0, 0},        {0x4E, 0x303}, {0x4F, 0x300}, {0x4F, 0x301}, {0x4F, 0x302},
    {0x4F, 0x303}, {0x4F, 0x308}, {0, 0},        {0, 0},        {0x55, 0x300}, {0x55, 0x301}, {0x55, 0x302},
    {0x55, 0x308}, {0x59, 0x301}, {0, 0},        {0, 0},
};

// Placement kind for each combining mark from 0x300 to 0x36F (112 entries), indexed by code point
// minus 0x300. placeMark turns the kind into a column and a height. Example: 0x30A is index 10,
// which is kind 5.
const std::int32_t markPlacementKinds[112] = {
    2, 2, 2,  2,  2, 2, 2, 2, 2,  2,  5,  2,  2,  2,  2, 2,  2, 2, 2, 2, 2, 3, 8, 8, 8, 8, 2, 6,
    8, 8, 8,  8,  8, 12, 12, 8, 8, 8, 8, 11, 11, 8, 8, 8, 8, 8, 8, 8, 8, 8, 14, 8, 13, 13, 13, 13,
    13, 8, 8, 8, 8,  2,  2, 2, 1, 3, 2,  2,  2, 8, 2, 8, 8, 8, 2, 2, 2, 8, 8, 13, 2, 2, 2, 8,
    8,  8, 8, 2, 3,  8,  8, 2, 9, 3, 3,  9,  3, 3, 9, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
};

namespace {

bool isCombiningMark(std::uint32_t u) { return u >= 0x300 && u <= 0x36F; }
// Kind 0 is what positionCluster treats as a base glyph, so any code outside the mark range starts
// a new base.
std::int32_t markKind(std::uint32_t u) { return isCombiningMark(u) ? markPlacementKinds[u - 0x300] : 0; }

void setGlyph(TGlyphCluster& c, int i, std::uint32_t code, std::int32_t kind) {
    c.codes[i] = static_cast<std::int32_t>(code);
    // The offsets and unit flag are zeroed, so the glyph gets no extra offset until a shaper sets
    // one.
    c.placements[i] = {kind, 0, 0, 0};
}

// Canonical composition of two code points that consumes both, or 0.
std::uint32_t composePair(std::uint32_t a, std::uint32_t b) {
    std::uint32_t pair[2] = {a, b}, out = 0;
    int consumed = 0;
    // Compose may use only the first code point. That case is rejected so the caller never drops
    // the second one.
    if (OrvBase::Compose(out, pair, 2, consumed) && consumed == 2) return out;
    return 0;
}

void deleteShapers(OrvBase::TArray& shapers) {
    // The array stores MShaper pointers by value. Each shaper is deleted, then every entry is
    // removed so no dangling pointer stays behind.
    for (int i = 0; i < shapers.count(); ++i) delete *static_cast<MShaper**>(shapers.at(i));
    shapers.remove(0, shapers.count());
}

// Grows an owned buffer to at least `length` units (the old one freed first). False, with
// capacity 0, when it cannot.
bool growBuffer(std::uint16_t*& buffer, std::int32_t& capacity, std::int32_t length) {
    // The old contents are not kept when the buffer grows; both callers rewrite the whole buffer
    // afterwards.
    if (capacity >= length && buffer) return true;
    OrvBase::Free(buffer);
    // At least one unit is allocated, so an empty text still yields a non-null buffer.
    buffer = static_cast<std::uint16_t*>(OrvBase::Alloc(std::max(length, 1) * 2));
    capacity = buffer ? std::max(length, 1) : 0;
    return buffer != nullptr;
}

}  // namespace

// --- The set ---

TShaperSet* createShaperSet(TError& result, std::uint32_t mask) {
    result.set(0);
    auto* set = new TShaperSet;
    if (!set) return result.set(OrvBase::kErrNoMemory), nullptr;
    // Once any step has failed, later shapers are deleted instead of appended. The set is then
    // deleted below, so the caller gets either every requested shaper or nothing.
    auto add = [&](MShaper* shaper) {
        if (result) {
            delete shaper;
            return;
        }
        if (!shaper) {
            result.set(OrvBase::kErrNoMemory);
            return;
        }
        if (TError r = set->shapers.append(&shaper)) {
            delete shaper;
            result.set(r.code());
        }
    };
    // The order of the appends is the order nextCluster tries them in.
    if (mask & 0x4000000Fu) add(new TSimpleShaper);
    if (mask & 0x20u) add(new TArabicShaper);
    if (mask & 0x40000u) add(new TThaiShaper);
    // Always added, and last, so composeLatin gets every character the earlier shapers reject.
    add(new TFallbackShaper);
    if (result) {
        delete set;
        return nullptr;
    }
    return set;
}

TShaperSet::~TShaperSet() {
    // The font shaper goes back to its provider before the buffers and shapers are freed.
    endRun();
    OrvBase::Free(buffer);
    OrvBase::Free(displayBuffer);
    deleteShapers(shapers);
}

void TShaperSet::endRun() {
    // Clearing the provider makes a second call do nothing, so the destructor can call this after
    // a run has already ended.
    if (range.fontShaperProvider && fontShaper) range.fontShaperProvider->releaseShaper(fontShaper);
    fontShaper = nullptr;
    range.fontShaperProvider = nullptr;
}

TError TShaperSet::beginRun(TError& result, const TShapingRange& caller, bool rightToLeft) {
    if (range.fontShaperProvider && fontShaper) range.fontShaperProvider->releaseShaper(fontShaper);
    fontShaper = nullptr;
    failed = 0;
    result.set(0);
    // Even when createShaper fails, cursor and range are stored before returning, so a later
    // endRun still releases through this provider.
    if (caller.fontShaperProvider) fontShaper = caller.fontShaperProvider->createShaper(result, caller);
    cursor = caller.runStart;
    range = caller;
    if (result) return result;

    // Case mapping first, over the caller's text in logical order; the run follows it.
    if (caller.caseMapping != 0) {
        OrvBase::TText text(caller.start, static_cast<std::int32_t>(caller.end - caller.start));
        std::int32_t runStartIndex = static_cast<std::int32_t>(range.runStart - caller.start);
        std::int32_t runEndIndex = static_cast<std::int32_t>(range.runEnd - caller.start);
        std::int32_t mappedLength = 0, mappedStart = 0, mappedEnd = 0;
        std::uint16_t units[3];
        // Two passes: the length, then the text.
        for (std::int32_t i = 0; i < text.length(); ++i) {
            int count = 0;
            // Mapping is done per code unit i of the whole caller text. Each unit can expand to
            // several units (up to three).
            text.mapCaseAt(caller.caseMapping, 0, i, units, count);
            mappedLength += count;
            // Records the mapped length after unit i, which is where mapped unit runStartIndex
            // begins. Example: runStartIndex 2, unit 0 maps to 2 units and unit 1 to 1 unit,
            // giving mappedStart 3. A runStartIndex of 0 leaves mappedStart at 0.
            if (i + 1 == runStartIndex) mappedStart = mappedLength;
            if (i + 1 == runEndIndex) mappedEnd = mappedLength;
        }
        if (!growBuffer(buffer, capacity, mappedLength)) return result.set(OrvBase::kErrNoMemory), result;
        std::int32_t at = 0;
        for (std::int32_t i = 0; i < text.length(); ++i) {
            int count = 0;
            text.mapCaseAt(caller.caseMapping, 0, i, units, count);
            for (int k = 0; k < count; ++k) buffer[at++] = units[k];
        }
        // From here the range points into the set's own buffer, which stays valid until the next
        // beginRun regrows it or the set is destroyed. caseMapping is cleared so the mapped text
        // is not mapped again.
        range.start = buffer;
        range.end = buffer + mappedLength;
        range.runStart = buffer + mappedStart;
        range.runEnd = buffer + mappedEnd;
        range.caseMapping = 0;
        cursor = range.runStart;
    }

    if (rightToLeft) {
        // Context is cut to at most 8 units on each side of the run, which limits how much
        // reverseClusters copies.
        if (range.end - range.runEnd > 8) range.end = range.runEnd + 8;
        if (cursor - range.start > 8) range.start = cursor - 8;
        const std::uint16_t* runFirst = cursor;
        const std::uint16_t* runLast = range.runEnd;
        // reverseClusters repoints start and end at displayBuffer and moves runFirst and runLast
        // to their mirrored offsets.
        if (reverseClusters(result, range.start, range.end, runFirst, runLast, displayBuffer, displayCapacity))
            return result;
        // The run's display order: from where its end went to where its start went.
        cursor = runLast;
        range.runStart = runLast;
        range.runEnd = runFirst;
        // Toggled rather than set, so a range that arrives already reversed flips back.
        range.reversed = range.reversed ? 0 : 1;
    }
    return result;
}

bool TShaperSet::nextCluster(std::int32_t& consumed, TGlyphCluster& cluster, TGlyphCluster& fallback) {
    if (cursor >= range.runEnd) {
        endRun();
        return false;
    }
    cluster.count = 0;
    fallback.count = 0;
    failed = 0;
    const std::uint16_t* before = cursor;
    // The font shaper is tried first. Whichever shaper builds the cluster also fills fallback with
    // its alternative.
    bool handled = fontShaper && fontShaper->shape(cursor, range, cluster);
    if (handled) {
        fontShaper->fallbackCluster(fallback);
    } else if (fontShaper && (failed = fontShaper->failure())) {
        cursor = before;
        return false;
    } else {
        // The chain is tried in creation order. The fallback shaper, which is last, accepts any
        // character, which the progress assertion below relies on.
        for (int i = 0; i < shapers.count() && !handled; ++i) {
            MShaper* shaper = *static_cast<MShaper**>(shapers.at(i));
            if (shaper->shape(cursor, range, cluster)) {
                shaper->fallbackCluster(fallback);
                handled = true;
            }
        }
    }
    OrvBase::assertCondition(cursor > before && cursor <= range.runEnd);
    consumed = static_cast<std::int32_t>(cursor - before);
    return true;
}

TError reverseClusters(TError& result, const std::uint16_t*& start, const std::uint16_t*& end,
                       const std::uint16_t*& first, const std::uint16_t*& second, std::uint16_t*& buffer,
                       std::int32_t& capacity) {
    result.set(0);
    std::int32_t length = static_cast<std::int32_t>(end - start);
    std::int32_t firstAt = static_cast<std::int32_t>(first - start), secondAt = static_cast<std::int32_t>(second - start);
    // Holds the offset at which each cluster begins, in logical order.
    OrvBase::TArray starts(sizeof(std::int32_t));  // grows by doubling
    for (std::int32_t i = 0; i < length;) {
        if (TError r = starts.append(&i)) return result.set(r.code()), result;
        // A cluster never crosses the run's two edges, so after reversal each edge is still a
        // cluster boundary.
        auto boundary = [&](std::int32_t k) { return k >= length || k == firstAt || k == secondAt; };
        std::uint32_t u = start[i];
        std::int32_t j = i + 1;
        // A surrogate pair stays together.
        if (u >= 0xD800 && u < 0xDC00 && !boundary(j) && start[j] >= 0xDC00 && start[j] < 0xE000) ++j;
        // Only a base of combining class 0 gathers the marks that follow it. A leading mark
        // becomes a cluster of its own.
        if (OrvBase::TChar(u).combiningClass() == 0)
            while (!boundary(j) && OrvBase::TChar(start[j]).combiningClass() != 0) ++j;
        i = j;
    }
    if (!growBuffer(buffer, capacity, length)) return result.set(OrvBase::kErrNoMemory), result;
    std::int32_t at = 0;
    // Clusters are copied last to first, but each one keeps its internal order, so marks still
    // follow their base.
    for (int c = starts.count() - 1; c >= 0; --c) {
        std::int32_t from = *static_cast<std::int32_t*>(starts.at(c));
        std::int32_t to = c + 1 < starts.count() ? *static_cast<std::int32_t*>(starts.at(c + 1)) : length;
        for (std::int32_t k = from; k < to; ++k) {
            std::uint32_t u = start[k];
            // Only the first unit of a cluster, and only above 0x2FF, is replaced by its
            // spacingForm.
            if (k == from && u > 0x2FF) u = OrvBase::TChar(u).spacingForm();
            buffer[at++] = static_cast<std::uint16_t>(u);
        }
    }
    // Every unit, marks included, is replaced by its mirrored form after the copy.
    for (std::int32_t k = 0; k < length; ++k) buffer[k] = static_cast<std::uint16_t>(OrvBase::TChar(buffer[k]).mirrored());
    start = buffer;
    end = buffer + length;
    // Example: length 6, first 1 and second 4 give first at 5 and second at 2. The two swap order,
    // which beginRun relies on.
    first = buffer + (length - firstAt);
    second = buffer + (length - secondAt);
    return result;
}

// --- Simple shapers ---

bool composeLatin(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out,
                  TGlyphCluster* alternative) {
    TError ignored;
    std::int32_t base = 0;
    // One base character is decoded, then up to kMaxClusterGlyphs total glyphs are collected.
    // Marks beyond that stay unconsumed and start the next cluster.
    OrvBase::DecodeUtf16Char(ignored, cursor, range.runEnd, base);
    out.count = 1;
    setGlyph(out, 0, static_cast<std::uint32_t>(base), 0);
    while (cursor < range.runEnd && out.count < kMaxClusterGlyphs && isCombiningMark(*cursor)) {
        setGlyph(out, out.count++, *cursor, markKind(*cursor));
        ++cursor;
    }
    if (!alternative) return true;
    // Applied to each decomposed alternative except where the base or composed code is 0x12F.
    auto dotless = [](TGlyphCluster& c) {
        if (c.codes[0] == 0x69) c.codes[0] = 0x131;
    };
    std::uint32_t b = static_cast<std::uint32_t>(out.codes[0]);
    if (out.count == 2 && b != 0) {
        std::uint32_t m = static_cast<std::uint32_t>(out.codes[1]);
        // Looks for a row with this mark whose base equals b or b minus 32. Example: 0x65 with
        // 0x301 matches row 9 {0x45, 0x301} as small, giving 0xE0 + 9 = 0xE9. The two-glyph form
        // becomes the alternative.
        for (int row = 0; row < 32; ++row) {
            if (latinCompositionTable[row][1] != m || latinCompositionTable[row][0] == 0) continue;
            bool capital = latinCompositionTable[row][0] == b, small = latinCompositionTable[row][0] + 32u == b;
            if (!capital && !small) continue;
            *alternative = out;
            if (small) dotless(*alternative);
            out.count = 1;
            setGlyph(out, 0, (small ? 0xE0u : 0xC0u) + static_cast<std::uint32_t>(row), 0);
            return true;
        }
        // Without a table row, general composition is tried only for bases up to 0x7A.
        if (b <= 0x7A) {
            std::uint32_t composed = composePair(b, m);
            if (composed) {
                *alternative = out;
                if (composed != 0x12F) dotless(*alternative);
                out.count = 1;
                setGlyph(out, 0, composed, 0);
            }
        }
    } else if (out.count == 1 && b >= 0xC0 && b <= 0xFD) {
        // The modulo makes 0xC0.. and 0xE0.. share rows. Example: 0xE9 gives row 9, so the
        // alternative is 0x65 followed by 0x301 with that mark's kind.
        int row = static_cast<int>((b - 0xC0) % 32);
        if (latinCompositionTable[row][0] != 0) {
            alternative->count = 2;
            setGlyph(*alternative, 0, latinCompositionTable[row][0] + (b >= 0xE0 ? 32u : 0u), 0);
            setGlyph(*alternative, 1, latinCompositionTable[row][1], markKind(latinCompositionTable[row][1]));
            dotless(*alternative);
        }
    } else if (out.count == 1 && b >= 0xFE && b <= 0x17E) {
        std::uint32_t parts[OrvBase::kDecomposeBufferPublic];
        int count = 0;
        // A precomposed code from 0xFE to 0x17E with a decomposition of two or more parts gets
        // those parts as its alternative, cut to cluster capacity. Only a two-part result gets a
        // mark kind.
        if (OrvBase::TChar(b).decompose(parts, OrvBase::kDecomposeBufferPublic, count, false) != 0 && count > 1) {
            count = std::min(count, kMaxClusterGlyphs);
            alternative->count = count;
            for (int i = 0; i < count; ++i) setGlyph(*alternative, i, parts[i], 0);
            if (b != 0x12F) dotless(*alternative);
            if (count == 2) alternative->placements[1].kind = markKind(parts[1]);
        }
    }
    return true;
}

bool TSimpleShaper::shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) {
    // Cleared on every call, so fallbackCluster never hands back an alternative from an earlier
    // cluster.
    alternative_.count = 0;
    std::uint32_t a = *cursor;
    // Codes from 0x3100 to 0x9FFF are one glyph per unit. Below 0x2DE and from 0x370 to 0x58F,
    // composeLatin is used. Outside these and 0x3040..0x30FF, false passes the character to the
    // next shaper.
    if (a >= 0x3100 && a <= 0x9FFF) {
        out.count = 1;
        setGlyph(out, 0, a, 0);
        ++cursor;
        return true;
    }
    if (a < 0x2DE || (a >= 0x370 && a <= 0x58F)) return composeLatin(cursor, range, out, &alternative_);
    if (a >= 0x3040 && a <= 0x30FF) {
        out.count = 1;
        setGlyph(out, 0, a, 0);
        ++cursor;
        // A following 0x3099 or 0x309A is consumed only if it composes with the base. The
        // two-glyph form is then kept as the alternative.
        if (cursor < range.runEnd && (*cursor == 0x3099 || *cursor == 0x309A)) {
            std::uint32_t composed = composePair(a, *cursor);
            if (composed) {
                alternative_.count = 2;
                setGlyph(alternative_, 0, a, 0);
                setGlyph(alternative_, 1, *cursor, 0);
                setGlyph(out, 0, composed, 0);
                ++cursor;
            }
        }
        return true;
    }
    return false;
}

void TSimpleShaper::fallbackCluster(TGlyphCluster& out) {
    if (alternative_.count != 0) out = alternative_;
}

bool TFallbackShaper::shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) {
    // No alternative is requested, so this shaper only ever yields base plus marks.
    return composeLatin(cursor, range, out, nullptr);
}

// --- Font-based shaper ---

void CFontBasedShaper::releaseItemShaper() {
    if (provider_ && shaper_) provider_->releaseShaper(shaper_);
    provider_ = nullptr;
    shaper_ = nullptr;
}

void CFontBasedShaper::resetItem() {
    // A null runEnd is what shape treats as the first item of a run.
    item_.start = item_.end = item_.runStart = item_.runEnd = nullptr;
}

bool CFontBasedShaper::shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) {
    std::uint32_t a = *cursor;
    // These ranges are always left to the other shapers in the chain.
    if ((a >= 0x590 && a <= 0x7FF) || (a >= 0xFB50 && a <= 0xFDFF) || (a >= 0xFE70 && a <= 0xFEFF)) return false;
    failure_ = 0;
    // The item is the stretch of the run around the cursor that one face covers. Its shaper is
    // reused while the cursor stays inside and rebuilt when the cursor leaves.
    if (!shaper_ || cursor >= item_.runEnd || cursor < item_.runStart) {
        bool firstItem = item_.runEnd == nullptr;
        releaseItemShaper();
        TError r;
        CGlyph* glyph = context_.lookUpGlyph(r, static_cast<std::int32_t>(a));
        // Short of memory, the character is not known to be another shaper's: the caller frees
        // memory and asks again, with the item as it was.
        if (r.code() == OrvBase::kErrNoMemory) return failure_ = r.code(), false;
        CTypeface* face = glyph ? glyph->typeface : nullptr;
        // No face, or a face without a shaper, is a plain refusal rather than a failure, so the
        // chain carries on.
        if (!face || !face->hasShaper()) return false;
        const TShapingRange before = item_;
        item_.start = item_.runStart = cursor;
        if (firstItem) {
            // Only the first item of a run gets up to 8 units of context before it.
            for (int k = 0; k < 8 && item_.start > range.start && face->hasGlyph(item_.start[-1]); ++k) --item_.start;
        }
        item_.runEnd = cursor + 1;
        while (item_.runEnd < range.runEnd && face->hasGlyph(*item_.runEnd)) ++item_.runEnd;
        item_.end = item_.runEnd;
        for (int k = 0; k < 8 && item_.end < range.end && face->hasGlyph(*item_.end); ++k) ++item_.end;
        TError created;
        MShaper* shaper = face->createShaper(created, item_);
        if (created || !shaper) {
            if (shaper) face->releaseShaper(shaper);
            // Any error other than lack of memory is treated as a refusal. For lack of memory the
            // old item is restored and the failure is reported, so a retry rebuilds the item.
            if (created.code() != OrvBase::kErrNoMemory) return false;
            item_ = before;
            return failure_ = created.code(), false;
        }
        provider_ = face;
        shaper_ = shaper;
    }
    const std::uint16_t* before = cursor;
    bool handled = shaper_->shape(cursor, item_, out);
    saved_.count = 0;
    if (!handled) failure_ = shaper_->failure();
    // When a two-unit cluster starting with an ASCII letter comes back as several glyphs and
    // composes, it is shown as one glyph. The font's glyphs are kept in saved_.
    if (handled && cursor - before == 2 && out.count > 1 &&
        ((before[0] >= 'A' && before[0] <= 'Z') || (before[0] >= 'a' && before[0] <= 'z'))) {
        std::uint32_t composed = composePair(before[0], before[1]);
        if (composed) {
            saved_ = out;
            out.count = 1;
            setGlyph(out, 0, composed, 0);
        }
    }
    return handled;
}

MShaper* CFontBasedShaperProvider::createShaper(TError& result, const TShapingRange&) {
    // The provider owns a single shaper, handed out on every call, so only one run can use it at a
    // time. Resetting the item forces the next shape to rebuild it.
    result.set(0);
    shaper_.resetItem();
    return &shaper_;
}

void CFontBasedShaperProvider::releaseShaper(MShaper*) { shaper_.releaseItemShaper(); }

// --- Positioning ---

TPoint markOffset(const TMarkPlacement& p, std::int32_t size) {
    if (p.dx == 0 && p.dy == 0) return {0, 0};
    // Pixel offsets are scaled by 1024 (shift of 10); otherwise the offset is size times d times
    // 32. Example: dx 2 in pixel units gives 2048, and size 12 with dx 3 gives 1152. Callers round
    // the result with roundFixed.
    if (p.pixelUnits) return {static_cast<std::int32_t>(static_cast<std::uint32_t>(p.dx) << 10),
                              static_cast<std::int32_t>(static_cast<std::uint32_t>(p.dy) << 10)};
    return {static_cast<std::int32_t>((std::int64_t{size} * p.dx) * 32),
            static_cast<std::int32_t>((std::int64_t{size} * p.dy) * 32)};
}

namespace {
std::int32_t roundFixed(std::int32_t v) { return OrvBase::TFixed::fromRaw(v).round(); }
}  // namespace

void placeMark(TPoint& position, TRect& current, TRect mark, const TMarkPlacement& placement,
               const TFontMetrics& metrics) {
    TRect B = current;
    // With nothing placed yet, the reference box is the mark's own width between the font's ascent
    // and descent.
    if (B.isEmpty()) B = {mark.left, -metrics.v[TFontMetrics::kAscent], mark.right, metrics.v[TFontMetrics::kDescent]};
    std::int32_t size = metrics.v[TFontMetrics::kSize];
    // The gap is a tenth of the size, rounded, and at least 1. Example: size 25 gives 3, size 12
    // gives 1.
    std::int32_t gap = std::max(1, (size + 5) / 10);
    std::int32_t W = mark.width(), H = mark.height();
    int kind = placement.kind;
    std::int32_t x, y;
    // Example: kind 8 gives column (8 − 1) % 3 = 1 (centre) and falls in the below-with-gap row.
    // Kinds outside 1..12 are centred.
    int column = (kind >= 1 && kind <= 12) ? (kind - 1) % 3 : 1;  // 0 left, 1 centre, 2 right
    x = column == 0 ? B.left : column == 1 ? B.left + (B.width() - W) / 2 : B.right - W;
    switch (kind) {
    case 4: case 5: case 6: y = B.top - H; break;
    case 7: case 8: case 9: y = B.bottom + gap; break;
    case 10: case 11: case 12: y = B.bottom; break;
    case 13: y = B.top + (B.height() - H) / 2; break;
    case 14: y = metrics.v[TFontMetrics::kUnderlineOffset]; break;
    case 15: y = metrics.v[TFontMetrics::kDescent] - H; break;
    default: y = B.top - H - gap; break;
    }
    if (placement.dx != 0 || placement.dy != 0) {
        TPoint o = markOffset(placement, size);
        x += roundFixed(o.x);
        y += roundFixed(o.y);
    }
    std::int32_t dx = x - mark.left, dy = y - mark.top;
    position.x += dx;
    position.y += dy;
    // The box keeps B's width but grows to cover the mark's new height, so the next mark of the
    // same kind stacks beyond this one.
    current.unite({B.left, mark.top + dy, B.right, mark.bottom + dy});
}

void positionCluster(TPoint pen, const TFontMetrics& metrics, const TGlyphCluster& cluster, const TRect* boxes,
                     const std::int32_t* advances, TPoint* positions, std::int32_t& advance, TRect& box) {
    std::int32_t total = 0, largest = 0, baseAdvance = 0;
    TRect current{0, 0, 0, 0};
    box = {0, 0, 0, 0};
    int base = 0;
    std::int32_t size = metrics.v[TFontMetrics::kSize];
    // The loop runs one step past the last glyph, so the last base's box and advance are added
    // before leaving.
    for (int i = 0; i <= cluster.count; ++i) {
        // Glyph 0 is always a base, as is any glyph of kind 0. Each base starts a new reference
        // box for the marks after it.
        bool isBase = i == cluster.count || i == 0 || cluster.placements[i].kind == 0;
        if (isBase) {
            box.unite(current);
            total += baseAdvance;
            pen.x += baseAdvance;
            largest = std::max(largest, total);
        }
        if (i == cluster.count) break;
        TPoint position{roundFixed(pen.x), roundFixed(pen.y)};
        // boxes[i] is relative to its own glyph, so it is shifted by the advance of the bases
        // already passed.
        std::int32_t shift = roundFixed(total);
        TRect own{boxes[i].left + shift, boxes[i].top, boxes[i].right + shift, boxes[i].bottom};
        const TMarkPlacement& placement = cluster.placements[i];
        if (isBase) {
            if (placement.dx != 0 || placement.dy != 0) {
                // The box goes where the glyph is drawn.
                TPoint o = markOffset(placement, size);
                position.x += roundFixed(o.x);
                position.y += roundFixed(o.y);
                own = {own.left + roundFixed(o.x), own.top + roundFixed(o.y), own.right + roundFixed(o.x),
                       own.bottom + roundFixed(o.y)};
            }
            base = i;
            current = own;
            baseAdvance = advances[i];
        } else {
            std::int32_t penX = roundFixed(pen.x);
            std::int32_t d0 = penX - current.left;
            placeMark(position, current, own, placement, metrics);
            // d is how far placing the mark pushed the box's left edge further left of the pen.
            // Example: the left edge was at the pen and the mark reaches 3 further left, so d is
            // 3, and the base and its earlier marks move right by 3.
            std::int32_t d = penX - current.left - d0;
            if (d > 0) {
                for (int k = base; k < i; ++k) positions[k].x += d;
                position.x += d;
                current.left += d;
                current.right += d;
            }
        }
        positions[i] = position;
    }
    // The cluster's advance is the largest running total of base advances.
    advance = largest;
}

}  // namespace OrvRender
