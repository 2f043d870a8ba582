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
struct hb_shape_plan_t;
struct hb_segment_properties_t;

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

// Where the glue finds its FreeType face and loads glyphs: a typeface that may replace its face
// (after an out-of-memory left FreeType's objects unusable) answers for it; without one, the face
// given to the provider's setUp, loaded with FT_Load_Glyph.
class MFreeTypeFaceOwner {
public:
    virtual FT_FaceRec_* currentFace() = 0;
    // FT_Load_Glyph's error.
    virtual int loadFaceGlyph(std::uint32_t glyph, std::int32_t flags) = 0;
    // FT_Load_Sfnt_Table (offset 0)'s error, out of memory when the font data could not be read
    // for want of memory.
    virtual int loadFaceTable(std::uint32_t tag, std::uint8_t* buffer, unsigned long* length) = 0;

protected:
    ~MFreeTypeFaceOwner() = default;
};

class CFreeTypeShaperProvider;

// One size of the face as HarfBuzz sees it: its HarfBuzz font and the advances loaded so far.
// An advance is a function of the face, its size and transform, the load flags (always the
// default ones) and the glyph, so the face's size metrics and transform are the key.
struct TFreeTypeSizeData {
    static constexpr int kAdvanceSlots = 1024;
    CTypeface* typeface;
    CFreeTypeShaperProvider* provider;
    hb_font_t* font;
    std::int64_t key[8];  // x and y scale, x and y pixels per EM, the transform's matrix
    int users;            // shapers using it
    std::uint32_t lastUse;
    std::uint32_t advanceGlyph[kAdvanceSlots];  // glyph + 1, 0 for an empty slot
    std::int32_t advance[kAdvanceSlots];
};

class CFreeTypeShaper;

class CFreeTypeShaperProvider : public MShaperProvider {
public:
    CFreeTypeShaperProvider() = default;
    ~CFreeTypeShaperProvider();
    CFreeTypeShaperProvider(const CFreeTypeShaperProvider&) = delete;
    CFreeTypeShaperProvider& operator=(const CFreeTypeShaperProvider&) = delete;

    // At typeface creation, after its script mask is known: a HarfBuzz face for SFNT faces of
    // the OpenType scripts, kept only when it has GDEF, GSUB or GPOS; 1 when memory ran short
    // while finding that out.
    TError setUp(TError& result, CTypeface& typeface, FT_FaceRec_* face, MFreeTypeFaceOwner* owner = nullptr);

    bool hasShaper() override { return hbFace_ != nullptr; }
    MShaper* createShaper(TError& result, const TShapingRange& range) override;
    void releaseShaper(MShaper* shaper) override;

    std::uint32_t tag() const { return tag_; }
    const TShapingCounts& counts() const { return counts_; }
    // The advance (26.6) HarfBuzz is given for a glyph at the face's current size.
    std::int32_t glyphAdvance(std::uint32_t glyph);

    // For the callbacks that HarfBuzz calls: the face, a glyph load, and the out-of-memory that
    // spoils what HarfBuzz is doing (a table it would take as missing, an advance or a point it
    // would take as 0).
    FT_FaceRec_* face() { return owner_ ? owner_->currentFace() : face_; }
    int loadGlyph(std::uint32_t glyph, std::int32_t flags);
    int loadTable(std::uint32_t tag, std::uint8_t* buffer, unsigned long* length);
    void noteOutOfMemory() { outOfMemory_ = true; }

private:
    friend class CFreeTypeShaper;
    static constexpr int kSizes = 4;
    static constexpr int kPlans = 8;

    // The size data of the face's current size (made on first use; the least recently used one
    // without users makes room), or a private one (owned by the caller) when all are in use;
    // null without memory.
    TFreeTypeSizeData* acquireSize(bool& owned);
    void releaseSize(TFreeTypeSizeData* size, bool owned);
    hb_buffer_t* acquireBuffer();
    void releaseBuffer(hb_buffer_t* buffer);
    // The shape plan of the face for the properties (kept per script); null when it cannot be
    // kept, and then `made` is a plan the caller destroys.
    hb_shape_plan_t* plan(const hb_segment_properties_t& properties, hb_shape_plan_t*& made);
    // A HarfBuzz face over the tables; null without memory.
    hb_face_t* makeFace();
    // After an out-of-memory during shaping HarfBuzz may keep a table as missing: the face is
    // made again (its plans go with it) before the next shaping; false without memory.
    bool refresh();

    std::uint32_t tag_ = 0;
    CTypeface* typeface_ = nullptr;
    FT_FaceRec_* face_ = nullptr;
    MFreeTypeFaceOwner* owner_ = nullptr;
    hb_face_t* hbFace_ = nullptr;
    bool outOfMemory_ = false;
    bool stale_ = false;
    TShapingCounts counts_;
    TFreeTypeSizeData* sizes_[kSizes] = {};
    std::uint32_t clock_ = 0;
    hb_buffer_t* spareBuffer_ = nullptr;
    std::uint32_t planScripts_[kPlans] = {};
    hb_shape_plan_t* plans_[kPlans] = {};
    CFreeTypeShaper* spare_ = nullptr;
};

class CFreeTypeShaper : public OrvBase::Root, public MShaper {
public:
    CFreeTypeShaper(CFreeTypeShaperProvider& provider, const TShapingRange& range);
    ~CFreeTypeShaper() override;
    bool valid() const { return size_ && buffer_; }

    bool shape(const std::uint16_t*& cursor, const TShapingRange& range, TGlyphCluster& out) override;
    void fallbackCluster(TGlyphCluster&) override {}
    std::uint32_t failure() const override { return failure_; }

private:
    friend class CFreeTypeShaperProvider;
    // A run over the range, with the size data of the face's current size; and its end.
    void begin(const TShapingRange& range);
    void end();
    // The next item's bounds (the items of the context before the run are passed over without
    // being shaped); shapeItem shapes the current one.
    void nextItem();
    // False when memory ran short: the item is left unshaped, to be shaped again on the next call.
    bool shapeItem();
    void releaseItem();

    CFreeTypeShaperProvider& provider_;
    TFreeTypeSizeData* size_ = nullptr;
    bool ownedSize_ = false;
    hb_buffer_t* buffer_ = nullptr;
    const std::uint16_t* text_ = nullptr;
    std::int32_t textLength_ = 0;
    std::int32_t itemPos_ = 0;
    std::int32_t itemLength_ = 0;
    std::uint32_t itemScript_ = 0;
    bool itemShaped_ = false;
    std::int32_t glyphCount_ = 0;
    // One engine block, kept across items: glyph indices, offsets (x, y pairs, 26.6, y down),
    // log clusters (the first glyph of each unit's cluster); no arrays when the item could not
    // be shaped.
    void* block_ = nullptr;
    int blockBytes_ = 0;
    std::uint32_t* glyphs_ = nullptr;
    std::int32_t* offsets_ = nullptr;
    std::uint16_t* logClusters_ = nullptr;
    std::uint32_t tag_;
    std::uint32_t failure_ = 0;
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
