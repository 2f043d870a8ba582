// Font instances, fonts and the glyph caches: an instance cache and two glyph caches (plain and
// transformed) sharing one budget, with recovery from exhausted memory.
#pragma once

#include <cstdint>

#include "base/sl_cache.h"
#include "render/or_font.h"

namespace OrvRender {

struct TEngineStats;

// Instance-key equality: the script mask is not compared.
bool SameInstanceKey(const TFontSpec& a, const TFontSpec& b);

class TFontInstance : public OrvBase::Root, public OrvBase::MCachedObject {
public:
    static constexpr int kCost = 164;

    explicit TFontInstance(const TFontSpec& s) : spec(s) {}
    ~TFontInstance() override;
    TFontInstance(const TFontInstance&) = delete;
    TFontInstance& operator=(const TFontInstance&) = delete;

    const void* key() const override { return nullptr; }
    int keyLength() const override { return static_cast<int>(sizeof(TFontSpec)); }
    int cost() const override { return kCost; }
    int useCount() const override { return pins; }
    bool matches(const void* key) const override { return SameInstanceKey(spec, *static_cast<const TFontSpec*>(key)); }

    void pin() { ++pins; }
    void unpin() { --pins; }
    // The data a face keeps for this instance (one per face), or none.
    CFontInstanceData* dataFor(const CTypeface* face) const;
    TError setDataFor(TError& result, CTypeface* face, CFontInstanceData* data);

    // The plain-glyph cache's nodes of this instance's glyphs at whole pixels, remembered as they
    // are found or made: one per printable ASCII code, and a direct-mapped table for the other
    // codes (code points and glyph indices), made when the first is remembered (without memory
    // they are not); a glyph forgets its entry when it is deleted.
    static constexpr std::int32_t kFirstAscii = 0x20, kLastAscii = 0x7E;
    static constexpr int kOtherSlots = 512;
    void rememberGlyph(std::int32_t code, const OrvBase::TRing::Node* node);
    void forgetGlyph(std::int32_t code, const OrvBase::MCachedObject* glyph) {
        const OrvBase::TRing::Node** slot = code >= kFirstAscii && code <= kLastAscii ? &asciiGlyphs[code - kFirstAscii]
                                            : otherGlyphs ? &otherGlyphs[static_cast<std::uint32_t>(code) % kOtherSlots]
                                                          : nullptr;
        if (slot && *slot && (*slot)->object == glyph) *slot = nullptr;
    }
    // The remembered node of the code's glyph, or none.
    const OrvBase::TRing::Node* rememberedGlyph(std::int32_t code) const;

    TFontSpec spec;
    std::int32_t pins = 0;
    OrvBase::TArray* data = nullptr;  // CFontInstanceData*, owned
    const OrvBase::TRing::Node* asciiGlyphs[kLastAscii - kFirstAscii + 1] = {};
    const OrvBase::TRing::Node** otherGlyphs = nullptr;  // kOtherSlots, engine block
};

class TGlyphCache : public OrvBase::Root {
public:
    static constexpr int kInstanceBudget = 32768;
    static constexpr int kGlyphBudget = 0x38000;
    static constexpr int kMinimumGlyphs = 48;
    static constexpr int kIndexEntries = 3167;

    explicit TGlyphCache(TEngineStats* stats);
    ~TGlyphCache();
    TGlyphCache(const TGlyphCache&) = delete;
    TGlyphCache& operator=(const TGlyphCache&) = delete;
    TError createIndex(TError& result);

    TFontInstance* findInstance(TError& result, const TFontSpec& spec);
    CGlyph* findGlyph(TError& result, CRenderingEngine& engine, CTypeface* primary, std::int32_t code, int hPhase,
                      int vPhase, TFontInstance* instance, const TFontSpec& spec, std::int32_t specId,
                      bool allowFallback);
    int release(int amount);
    TError purge(TError& result);
    void beginLayout() { ++activeLayouts; }
    void endLayout();
    int glyphCount() const { return plain.count(); }

    TEngineStats* stats;
    OrvBase::TCache instances{kInstanceBudget, 0, -1};
    std::int32_t version = 0;
    OrvBase::TCache plain;
    OrvBase::TCache transformed{kGlyphBudget, kMinimumGlyphs, -1};
    std::int32_t activeLayouts = 0;
};

class TFont {
public:
    void init(CRenderingEngine* engine, const TFontSpec& spec);
    void setSpec(const TFontSpec& spec);
    void setSize(std::int32_t pixels);
    CTypeface* typeface();
    void metrics(TFontMetrics& out);
    CGlyph* glyph(TError& result, std::int32_t code, bool allowFallback, int hPhase, int vPhase, bool resolveFirst);
    // After an allocation failed: frees what the caches can give and answers whether trying
    // again can help. Outside layouts the caches are purged, once per caller (`purged` remembers
    // it); inside one, the least recently used glyphs and the unpinned instances go.
    bool recoverMemory(bool& purged);

    CRenderingEngine* engine = nullptr;
    TFontSpec spec;
    std::int32_t specId = 0;
    CTypeface* face = nullptr;
    std::int32_t generation = 0;
    TFontInstance* instance = nullptr;
    std::int32_t cacheVersion = 0;
};

class TFontHandle : public TFont {
public:
    TFontHandle(CRenderingEngine* owner, const TFontSpec& wanted) { init(owner, wanted); }
    void setDecorations(std::int32_t d) { decorations_ = d; }
    std::int32_t decorations() const { return decorations_; }

private:
    std::int32_t decorations_ = 0;
};

class MFontCache {
public:
    virtual TFont* findFont(const TFontSpec& spec) = 0;

protected:
    ~MFontCache() = default;
};

// One font, re-targeted by every look-up.
class TOneShotFontCache : public OrvBase::Root, public MFontCache {
public:
    explicit TOneShotFontCache(CRenderingEngine* engine) { font.init(engine, TFontSpec()); }
    virtual ~TOneShotFontCache() = default;
    TFont* findFont(const TFontSpec& spec) override {
        font.setSpec(spec);
        return &font;
    }
    TFont font;
};

// The layout's look-up of one glyph: a missing glyph gets a box of half the pixel size.
TError LookUpGlyph(TError& result, TFont& font, std::int32_t code, CGlyph*& glyph, std::int32_t& advance,
                   OrvBase::TRect& box, int hPhase, int vPhase, bool allowFallback);

// One glyph of a positioned cluster: the glyph or none, its whole-pixel origin and its box.
struct TPositionedGlyph {
    CGlyph* glyph = nullptr;
    OrvBase::TPoint origin;
    OrvBase::TRect box;
};

// Draws a cluster: glyphs draw themselves; a missing glyph is its box filled in the text colour.
TError DrawCluster(TError& result, CGraphicsContext& context, const TPositionedGlyph* glyphs, int count);

}  // namespace OrvRender
