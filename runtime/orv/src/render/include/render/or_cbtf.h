// The compact bitmap font format ("cbtf"): one face in fixed strikes, glyphs as small intensity
// maps (packed or not), coverage bitmaps, per-glyph kerning and an optional palette.
#pragma once

#include <cstdint>

#include "base/sl_data.h"
#include "render/or_font.h"

namespace OrvRender {

class CCompactBitmapRasterizer : public CRasterizer {
public:
    CFontResource* createFontResource(TError& result, CRenderingEngine& engine, OrvBase::MData* data) override;
};

CRasterizer* CreateCompactBitmapRasterizer(TError& result);

class CCompactBitmapFontResource : public CFontResource {};

class CCompactBitmapTypeface : public CTypeface {
public:
    static constexpr int kTables = 8;
    struct TRange {
        std::uint16_t first;
        std::uint16_t end;
        std::int32_t bitmap;
        std::int32_t base;
    };

    CCompactBitmapTypeface(CRenderingEngine& engine, const OrvBase::TDataReader& reader,
                           const std::int32_t (&offsets)[kTables]);
    ~CCompactBitmapTypeface() override;

    void prepare(CRenderingEngine& engine) override;
    CGlyph* createGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int hPhase, int vPhase,
                        std::uint32_t& handledEffects) override;
    bool hasGlyph(std::int32_t code) override { return glyphIndex(code) != -1; }
    OrvBase::TDataReader* dataReader() override;
    void adjustRequest(const TInstanceRequest& in, TInstanceRequest& out) override;
    void mapSize(std::int32_t requested, std::int32_t& size, std::int32_t& remainder) override;
    std::int32_t glyphIndex(std::int32_t code) override;

    TError readTables(TError& result);
    TError readName(TError& result);
    TError readStyle(TError& result);
    TError readStrikes(TError& result);
    TError readCodeRanges(TError& result);
    TError readPalette(TError& result);
    TError checkPaletteIndices(TError& result, CRenderingEngine& engine);
    // The position of the glyph record in a slot of table 3; -1 with the result set when the slot
    // is empty (3) or cannot be read.
    std::int64_t recordOf(TError& result, std::int64_t slot);
    // The glyph of the record at a position, for the current strike.
    CGlyph* glyphAt(TError& result, std::int64_t position, std::uint32_t& handledEffects);
    // A range's glyph number of the rank-th covered code; -1 past the numbers a glyph can have.
    static std::int32_t glyphNumber(const TRange& range, std::int32_t rank);

    // The kerning value (16.16) of the record at position for the other glyph's code.
    std::int32_t kerningAt(std::int32_t position, std::int32_t code);

    OrvBase::TDataReader reader;
    std::int32_t tables[kTables] = {};
    OrvBase::TArray ranges{sizeof(TRange)};
    std::uint16_t* thresholds = nullptr;
    std::int32_t thresholdCount = 0;
    int bitsPerPixel = 1;
    std::int32_t glyphsPerStrike = 0;
    std::int32_t strikeIndex = 0;
    TPalette palette;
    std::uint32_t paletteHandle = 0;
    std::uint8_t bold = 0;
    // The glyph images the last palette check read: each distinct record once.
    std::int32_t checkedImages = 0;

private:
    // The strike nearest to size (the first of equal distances), scanning in table order and
    // stopping after the first larger one; its record starts at the reader's position on return.
    std::int32_t nearestStrike(std::int32_t size, std::int32_t* index);
};

// A compact bitmap glyph that kerns by its own record.
class CKernedCbtfGlyph : public CBitmapGlyph {
public:
    CKernedCbtfGlyph(CTypeface* face, TIntensityMap* map, const TGlyphMetrics& m, std::int32_t record)
        : CBitmapGlyph(face, map, m, nullptr), kerningRecord(record) {
        glyphFlags |= kOwnKerning;
    }
    std::int32_t kerning(const CGlyph* other) const override;
    std::int32_t kerningRecord;
};

}  // namespace OrvRender
