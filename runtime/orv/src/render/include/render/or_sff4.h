// SFF4 font files: the header, directory and tables of the system's scalable format, read into a
// typeface (names, face header, code map, per-glyph attributes, hinting ranges, the size switch,
// hinting classes). Glyph assembly and drawing come with the glyph code; until then the
// rasterizer is not in the engine's factory table.
#pragma once

#include <cstdint>

#include "base/sl_data.h"
#include "render/or_font.h"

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

    CSff4Typeface(CRenderingEngine& engine, const OrvBase::TDataReader& reader, const std::int32_t (&offsets)[kTables]);
    ~CSff4Typeface() override;

    void prepare(CRenderingEngine&) override {}
    CGlyph* createGlyph(TError& result, CRenderingEngine&, std::int32_t, int, int, std::uint32_t&) override {
        return result.set(OrvBase::kErrNotFound), nullptr;
    }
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

    OrvBase::TDataReader reader;
    std::int32_t tables[kTables] = {};
    // Face header.
    std::int32_t emSize = 105, scaleUnit = 1, ascent = 82, descent = 23, designAscent = 82, designDescent = 23;
    std::int32_t fixedAdvance = 0, spaceAbove = 26, xHeight = 0, referenceWidth = 0, widestCode = 0;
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
};

}  // namespace OrvRender
