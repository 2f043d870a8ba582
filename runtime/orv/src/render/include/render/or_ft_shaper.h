// OpenType shaping for FreeType faces over HarfBuzz: the provider that a FreeType typeface
// embeds (it owns the HarfBuzz face) and the shaper it creates for one item of text.
#pragma once

#include <cstdint>

#include "render/or_font.h"
#include "render/or_shaper.h"

struct FT_FaceRec_;
struct hb_face_t;
struct hb_font_t;
struct hb_buffer_t;
struct hb_unicode_funcs_t;

namespace OrvRender {

// Script bits of the faces that get a HarfBuzz face: the Indic scripts and Thai.
inline constexpr std::uint32_t kOpenTypeScripts = 0x7FF00;

// What the shapers of one provider handed to HarfBuzz: hb_shape calls, the units they shaped
// (context not counted) and the most units of one call.
struct TShapingCounts {
    std::int64_t items = 0;
    std::int64_t units = 0;
    std::int32_t longestItem = 0;
};

class CFreeTypeShaperProvider : public MShaperProvider {
public:
    CFreeTypeShaperProvider() = default;
    ~CFreeTypeShaperProvider();
    CFreeTypeShaperProvider(const CFreeTypeShaperProvider&) = delete;
    CFreeTypeShaperProvider& operator=(const CFreeTypeShaperProvider&) = delete;

    // At typeface creation, after its script mask is known: a HarfBuzz face for SFNT faces of
    // the OpenType scripts, kept only when it has GDEF, GSUB or GPOS.
    TError setUp(TError& result, CTypeface& typeface, FT_FaceRec_* face);

    bool hasShaper() override { return hbFace_ != nullptr; }
    MShaper* createShaper(TError& result, const TShapingRange& range) override;
    void releaseShaper(MShaper* shaper) override;

    std::uint32_t tag() const { return tag_; }
    const TShapingCounts& counts() const { return counts_; }

private:
    std::uint32_t tag_ = 0;
    CTypeface* typeface_ = nullptr;
    FT_FaceRec_* face_ = nullptr;
    hb_face_t* hbFace_ = nullptr;
    TShapingCounts counts_;
};

// What the HarfBuzz font's callbacks reach, with the advances loaded so far (the size does not
// change while a shaper lives; loading a glyph for its advance is the costly part of shaping).
struct TFreeTypeFontData {
    static constexpr int kAdvanceSlots = 1024;
    CTypeface* typeface;
    FT_FaceRec_* face;
    std::uint32_t advanceGlyph[kAdvanceSlots];  // glyph + 1, 0 for an empty slot
    std::int32_t advance[kAdvanceSlots];
};

class CFreeTypeShaper : public OrvBase::Root, public MShaper {
public:
    CFreeTypeShaper(CTypeface& typeface, FT_FaceRec_* face, hb_face_t* hbFace, std::uint32_t tag,
                    TShapingCounts& counts, const TShapingRange& range);
    ~CFreeTypeShaper() override;
    bool valid() const { return font_ && buffer_; }

    bool shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) override;
    void fallbackCluster(TGlyphCluster&) override {}

private:
    void shapeNextItem();
    void releaseItem();

    CTypeface& typeface_;
    FT_FaceRec_* face_;
    hb_font_t* font_ = nullptr;
    hb_buffer_t* buffer_ = nullptr;
    const std::uint16_t* text_;
    std::int32_t textLength_;
    std::int32_t itemPos_ = 0;
    std::int32_t itemLength_ = 0;
    std::uint32_t itemScript_ = 0;
    std::int32_t glyphCount_ = 0;
    // One engine block: glyph indices, offsets (x, y pairs, 26.6, y down), log clusters (the
    // first glyph of each unit's cluster); null when the item could not be shaped.
    void* block_ = nullptr;
    std::uint32_t* glyphs_ = nullptr;
    std::int32_t* offsets_ = nullptr;
    std::uint16_t* logClusters_ = nullptr;
    std::uint32_t tag_;
    TShapingCounts& counts_;
    TFreeTypeFontData fontData_{};  // zeroed: no advance yet
};

// HarfBuzz's general category (hb_unicode_general_category_t) of an engine category bit.
std::uint32_t toHBCharCategory(std::uint32_t categoryBit);
// HarfBuzz's script (hb_script_t) of an engine script number; inherited marks give
// HB_SCRIPT_INHERITED, which continues an item.
std::uint32_t toHBScript(int script);
// The Unicode functions the glue gives HarfBuzz: category, combining class and mirroring from
// the engine's tables, the rest HarfBuzz's own. Made once, never freed.
::hb_unicode_funcs_t* EngineUnicodeFuncs();

}  // namespace OrvRender
