// Shaping: the records that pass between the layout and the shapers, and the shaper interface.
// A shaper turns the text at a cursor into one cluster of up to twelve glyph codes, each placed
// as a base (advances the pen) or as a mark against the base before it.
#pragma once

#include <cstdint>

#include "base/sl_base.h"
#include "base/sl_cache.h"
#include "base/sl_fixed.h"

namespace OrvRender {

using OrvBase::TError;

class MShaperProvider;
class CGlyph;
class CTypeface;
struct TFontMetrics;

inline constexpr int kMaxClusterGlyphs = 12;

struct TMarkPlacement {
    std::int32_t kind = 0;  // 0 base; 1-15 a mark placed by kind
    std::int32_t dx = 0;    // right
    std::int32_t dy = 0;    // down
    std::int32_t pixelUnits = 0;  // 0: dx, dy in 1/2048 of the pixel size; else 26.6 pixels
};

struct TGlyphCluster {
    std::int32_t count = 0;
    std::int32_t codes[kMaxClusterGlyphs] = {};
    TMarkPlacement placements[kMaxClusterGlyphs];
};

struct TShapingRange {
    const std::uint16_t* start = nullptr;     // context that neighbours may be read from
    const std::uint16_t* end = nullptr;
    const std::uint16_t* runStart = nullptr;  // the run to shape
    const std::uint16_t* runEnd = nullptr;    // nothing at or beyond it is consumed
    std::uint8_t reversed = 0;                // the context is in display order
    std::int32_t caseMapping = 0;             // TString::mapCaseAt mode, 0 none
    MShaperProvider* fontShaperProvider = nullptr;
};

class MShaper {
public:
    virtual ~MShaper() = default;
    // Handles the character at the cursor: writes one cluster, moves the cursor past what it
    // consumed (at least one unit, never past runEnd) and answers true; otherwise false.
    virtual bool shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) = 0;
    // The alternative form of the last cluster shaped, when there is one.
    virtual void fallbackCluster(TGlyphCluster& out) = 0;
    // Why the last shape call answered false: 1 when memory ran short (the character is the
    // shaper's, and asking again once memory is freed shapes it), 0 when it is not the shaper's.
    virtual std::uint32_t failure() const { return 0; }
};

// A typeface's own shaper (the first three slots of CTypeface).
class MShaperProvider {
public:
    virtual bool hasShaper() { return false; }
    // A shaper for the range, or null (with or without an error) when there is none.
    virtual MShaper* createShaper(TError& result, const TShapingRange& range) {
        (void)range;
        result.set(0);
        return nullptr;
    }
    virtual void releaseShaper(MShaper*) {}

protected:
    ~MShaperProvider() = default;
};

// The engine's chain of shapers: the font's own shaper first, then simple, Arabic, Thai and the
// fallback, which takes anything. It also turns right-to-left runs into display order and applies
// the run's case mapping, in one buffer that it keeps across runs.
class TShaperSet : public OrvBase::Root {
public:
    TShaperSet() = default;
    ~TShaperSet();
    TShaperSet(const TShaperSet&) = delete;
    TShaperSet& operator=(const TShaperSet&) = delete;

    TError beginRun(TError& result, const TShapingRange& range, bool rightToLeft);
    // The next cluster of the run and its alternative (count 0 when none); false at the run's end,
    // or with `failed` set when the font's shaper ran out of memory (the cursor stays, so the
    // caller may ask again once memory is freed).
    bool nextCluster(std::int32_t& consumed, TGlyphCluster& cluster, TGlyphCluster& fallback);
    void endRun();

    OrvBase::TArray shapers{sizeof(MShaper*)};  // owned, in order
    MShaper* fontShaper = nullptr;
    std::uint32_t failed = 0;
    const std::uint16_t* cursor = nullptr;
    TShapingRange range;
    std::uint16_t* buffer = nullptr;  // case-mapped text
    std::int32_t capacity = 0;
    std::uint16_t* displayBuffer = nullptr;  // reversed text
    std::int32_t displayCapacity = 0;
};

// Bit n stands for script n: simple for 0x4000000F, Arabic for 0x20, Thai for 0x40000, then
// the fallback. Null (result 1) when anything cannot be allocated.
TShaperSet* createShaperSet(TError& result, std::uint32_t scriptMask);

// Reverses [start, end) for display into the buffer (grown when needed; the caller frees it):
// clusters of a base and its marks keep their order, marks that start a cluster become spacing
// forms, every unit is mirrored. The two followed positions move with the text.
TError reverseClusters(TError& result, const std::uint16_t*& start, const std::uint16_t*& end,
                       const std::uint16_t*& first, const std::uint16_t*& second, std::uint16_t*& buffer,
                       std::int32_t& capacity);

// One code point and the combining marks U+0300-U+036F after it; with an alternative record,
// a base and one mark compose into the precomposed letter (the pair becomes the alternative)
// and a precomposed Latin-1 or Latin Extended-A letter gets its decomposition as alternative.
bool composeLatin(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out,
                  TGlyphCluster* alternative);

extern const std::uint16_t latinCompositionTable[32][2];
extern const std::int32_t markPlacementKinds[112];

class TSimpleShaper : public OrvBase::Root, public MShaper {
public:
    bool shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) override;
    void fallbackCluster(TGlyphCluster& out) override;

private:
    TGlyphCluster alternative_;
};

class TFallbackShaper : public OrvBase::Root, public MShaper {
public:
    bool shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) override;
    void fallbackCluster(TGlyphCluster&) override {}
};

// What the font-based shaper needs of the layout: the glyph of a character through the font's
// fallback chain (none when no face has it).
class MShapingFontContext {
public:
    virtual CGlyph* lookUpGlyph(TError& result, std::int32_t code) = 0;

protected:
    ~MShapingFontContext() = default;
};

// Hands the characters that one typeface maps to that typeface's own shaper, item by item.
class CFontBasedShaper : public OrvBase::Root, public MShaper {
public:
    explicit CFontBasedShaper(MShapingFontContext& context) : context_(context) {}
    ~CFontBasedShaper() override { releaseItemShaper(); }
    bool shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) override;
    void fallbackCluster(TGlyphCluster& out) override { out = saved_; }
    std::uint32_t failure() const override { return failure_; }
    void resetItem();
    void releaseItemShaper();

private:
    MShapingFontContext& context_;
    TShapingRange item_;
    MShaperProvider* provider_ = nullptr;
    MShaper* shaper_ = nullptr;
    TGlyphCluster saved_;
    std::uint32_t failure_ = 0;
};

class CFontBasedShaperProvider : public OrvBase::Root, public MShaperProvider {
public:
    explicit CFontBasedShaperProvider(MShapingFontContext& context) : shaper_(context) {}
    virtual ~CFontBasedShaperProvider() = default;
    bool hasShaper() override { return true; }
    MShaper* createShaper(TError& result, const TShapingRange& range) override;
    void releaseShaper(MShaper* shaper) override;

private:
    CFontBasedShaper shaper_;
};

// Offset of a placement as a 16.16 vector for a font of `pixelSize` pixels.
OrvBase::TPoint markOffset(const TMarkPlacement& placement, std::int32_t pixelSize);
// Places a mark (its position and its cluster box) against the current box, which grows by it.
void placeMark(OrvBase::TPoint& position, OrvBase::TRect& current, OrvBase::TRect markBox,
               const TMarkPlacement& placement, const TFontMetrics& metrics);
// Positions the glyphs of a cluster from the pen (16.16): whole-pixel origins, the cluster's
// advance (16.16) and its box relative to the cluster's start. Boxes are whole pixels relative
// to each glyph's origin (y down), advances 16.16.
void positionCluster(OrvBase::TPoint pen, const TFontMetrics& metrics, const TGlyphCluster& cluster,
                     const OrvBase::TRect* boxes, const std::int32_t* advances, OrvBase::TPoint* positions,
                     std::int32_t& advance, OrvBase::TRect& box);

}  // namespace OrvRender
