// SFF4 font files: the header, directory and tables of the system's scalable format, read into a
// typeface (names, face header, code map, per-glyph attributes, hinting ranges, the size switch,
// hinting classes); glyphs assembled from components, grid-fitted and drawn with a pen
// (or_sff4_glyph.cpp), their kerning and the rotated-text glyph cache.
#pragma once

#include <cstdint>

#include "base/sl_data.h"
#include "render/or_bitmap_context.h"
#include "render/or_font.h"
#include "render/or_hint.h"

namespace OrvRender {

class CSff4Rasterizer : public CRasterizer {
public:
    CFontResource* createFontResource(TError& result, CRenderingEngine& engine, OrvBase::MData* data) override;
};

CRasterizer* CreateSff4Rasterizer(TError& result);

class CSff4FontResource : public CFontResource {};

class CSff4Typeface : public CTypeface {
public:
    static constexpr int kTables = 12;
    struct TRange {
        std::uint16_t first;
        std::uint16_t end;
        std::int32_t bitmap;
        std::int32_t offsets;
    };
    struct THintClass {
        std::uint16_t first;
        std::uint16_t end;
        std::uint32_t value;
    };

    // One glyph being built, and the cache's entry.
    struct TWorkRecord {
        TWorkRecord() = default;
        ~TWorkRecord() { reset(); }
        TWorkRecord(const TWorkRecord&) = delete;
        TWorkRecord& operator=(const TWorkRecord&) = delete;
        void reset();
        TError copyFrom(TError& result, const TWorkRecord& other);
        // Whether any contour carries an attribute.
        bool hasAttributes() const;

        std::int32_t code = -1;
        COutline* outline = nullptr;
        std::int32_t partEnds[4] = {};
        int partCount = 0;
        OrvBase::TArray* attributes = nullptr;  // int32 per contour
        std::int32_t attributeValue = -1;
        std::int32_t advance = 0;  // 16.16
        std::int32_t counts[4] = {};
        std::int32_t elements = 0;
        std::uint32_t scriptBit = 0;
        int widthClass = 0;
    };
    static constexpr int kCacheSlots = 128;
    static constexpr int kMaxGlyphPoints = 65536;

    CSff4Typeface(CRenderingEngine& engine, const OrvBase::TDataReader& reader, const std::int32_t (&offsets)[kTables]);
    ~CSff4Typeface() override;

    void prepare(CRenderingEngine& engine) override;
    CGlyph* createGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int hPhase, int vPhase,
                        std::uint32_t& handledEffects) override;
    void releaseSize() override;
    void getSpaceAdvances(std::int64_t& em, std::int64_t& space) override;
    bool hasGlyph(std::int32_t code) override { return glyphOffset(code) >= 0; }
    OrvBase::TDataReader* dataReader() override;
    void mapSize(std::int32_t requested, std::int32_t& size, std::int32_t& remainder) override;

    TError readName(TError& result);
    TError readFaceHeader(TError& result, std::int64_t length);
    TError readCodeMap(TError& result);
    TError readAttributes(TError& result);
    TError readOptional(TError& result);

    // Absolute offset of the code point's glyph record, or -1.
    std::int32_t glyphOffset(std::int32_t code);
    // The table 6 value of a code point, or -1.
    std::int32_t attributeValue(std::int32_t code);
    // The hinting class of a code point from table 11, or 0 when none.
    std::uint32_t hintClass(std::int32_t code) const;
    bool findHintClass(std::int32_t code, std::uint32_t& value) const;

    int widthClass(std::int32_t code, std::uint32_t scriptBit) const;
    // The hint flag word of a character: its table 11 class, else the default classes; the
    // half-width bit added for a half-width glyph.
    std::uint32_t hintFlags(std::int32_t code, bool halfWidth) const;
    // The code and hint flag word each separately built part of a glyph is fitted with, and the
    // right shift (26.6) of the assembled outline; pieces is the number of parts the glyph was
    // built in, which is the part count unless more than four were merged into the last.
    struct TPartHint {
        std::int32_t code;
        std::uint32_t flags;
    };
    std::int32_t partHints(const TWorkRecord& record, std::uint32_t glyphFlags, int pieces, TPartHint (&parts)[4]) const;
    TError loadGlyph(TError& result, TWorkRecord& record, bool hinting);
    std::int32_t readComponentNumber(TError& result);
    // Appends a contour list (component shape or the glyph's own) under a transform of grid
    // units (16.16 in, 16.16 out), with the attributes of the switch and marked states.
    TError appendContours(TError& result, TWorkRecord& record, int contours, const OrvBase::TTransform& t,
                          bool marked, bool switchOn);
    // The kerning array of a glyph's table 6 value, or null when it has no non-zero group.
    std::uint16_t* buildKerning(TError& result, std::int32_t value);
    // The first pixel row below what the face's context draws of an outline (INT32_MIN for nothing).
    std::int32_t inkBottom(const COutline& outline) const;
    // Fixed pitch: a non-zero fixed advance, the face's style bit or the request's flag.
    bool fixedPitch() const {
        return fixedAdvance != 0 || (spec.style & kStyleFixedPitch) || (spec.request.flags & kRequestFixedPitch);
    }
    std::int32_t pixelSize() const { return static_cast<std::int32_t>((std::int64_t{verticalSize} + 0x8000) >> 16); }

    OrvBase::TDataReader reader;
    std::int32_t tables[kTables] = {};
    // Face header.
    std::int32_t emSize = 105, scaleUnit = 1, ascent = 82, descent = 23, designAscent = 82, designDescent = 23;
    std::int32_t fixedAdvance = 0, spaceAbove = 26, xHeight = 0, referenceWidth = 0, widestCode = 0;
    bool referenceWidthGiven = false;  // else measured by prepare (the largest x of U+006E)
    std::int32_t emBox[4] = {12, 116, 100, 16};
    std::int32_t emboldenThreshold = 22;
    std::int32_t strokePerPixel = 2048;
    // Optional tables.
    std::int32_t hintFirst = 0, hintEnd = 0;
    std::int32_t switchComponent = 0xFFFF, switchSmallest = 0, switchLargest = 12;
    std::int32_t markedFirst = 0, markedEnd = 0;
    std::int32_t kerningStart = 0;
    // Code map.
    OrvBase::TArray ranges{sizeof(TRange)};
    std::uint16_t* thresholds = nullptr;
    std::int32_t thresholdCount = 0;
    OrvBase::TArray hintClasses{sizeof(THintClass)};
    // Size state (prepare).
    THintMetrics hint;
    CBitmapGraphicsContext* context = nullptr;
    std::int32_t renderMode = 1;
    bool widthClassFlag = false;
    std::int32_t widthClassMode = 0;
    std::int32_t strokeWidth = 0x10000;  // 16.16 pixels
    std::int32_t growX = 0, growY = 0;   // whole-pixel emboldening
    std::int32_t cellOffset = 0;         // whole pixels
    std::int32_t strokeOffset = 0;       // 26.6
    std::int32_t strokeAllowance = 0;    // 26.6
    std::int32_t emAdvance = 0;          // 16.16
    std::int64_t spaceAdvance = 0;       // 16.16, exact: a cell may pass 32,767 pixels
    std::int32_t fullWidthAdvance = 0;   // 16.16
    std::int32_t cellMargin = 0;         // whole pixels
    // Rotated text's glyph cache: slot = |code| mod 128.
    TWorkRecord* cache = nullptr;
    bool cacheEmpty = true;
    TFontSpec cacheSpec;
    OrvBase::TTransform cacheResidual;
};

// SFF4 glyphs with a kerning array: [range count, code count, {first, end, kerning}...,
// {code, kerning}...], 16-bit values, kerning in signed whole pixels.
class CSff4BitmapGlyph : public CBitmapGlyph {
public:
    CSff4BitmapGlyph(CTypeface* face, TIntensityMap* map, const TGlyphMetrics& metrics, std::uint16_t* kerningArray);
    ~CSff4BitmapGlyph() override;
    int cost() const override;
    std::int32_t kerning(const CGlyph* other) const override;
    std::uint16_t* kern;
};

class CSff4OutlineGlyph : public COutlineGlyph {
public:
    CSff4OutlineGlyph(CTypeface* face, COutline* outline, const TGlyphMetrics& metrics, std::uint16_t* kerningArray);
    ~CSff4OutlineGlyph() override;
    int cost() const override;
    std::int32_t kerning(const CGlyph* other) const override;
    std::uint16_t* kern;
};

// The kerning of a glyph's array against another glyph's code, 16.16 under the face's unit advance.
std::int32_t Sff4Kerning(const std::uint16_t* array, std::int32_t code, std::int32_t unitAdvance);

}  // namespace OrvRender
