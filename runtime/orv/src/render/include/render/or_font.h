// The renderer's font model: font specifications and requests, metrics, glyph keys, and the base
// classes every font format derives from (rasterizer, font resource, typeface, glyph).
#pragma once

#include <cstdint>

#include "base/sl_base.h"
#include "base/sl_cache.h"
#include "base/sl_data.h"
#include "base/sl_fixed.h"
#include "base/sl_string.h"
#include "render/or_intensity_map.h"
#include "render/or_outline.h"
#include "render/or_shaper.h"

namespace OrvRender {

using OrvBase::TError;
using OrvBase::TFixed;
using OrvBase::TTransform;

class CRenderingEngine;
class CGraphicsContext;
class CTypeface;
class TFontInstance;

// Style word bits.
enum : std::uint32_t {
    kStyleWeightMask = 0xFF,
    kStyleItalic = 0x100,
    kStyleFixedPitch = 0x200,
    kStyleVariantMask = 0x3C00,
    kStyleBit14 = 0x4000,
    kStyleGeneric = 0x8000,
    kStyleSerif = 0x10000,
    kStyleCursive = 0x20000,
    kStyleFantasy = 0x40000,
    kStyleSmallCaps = 0x80000,
    kStyleClassMask = 0xFF000000u,
};

// Instance request flag bits.
enum : std::uint32_t {
    kRequestWeightMask = 0xFF,
    kRequestEffectMask = 0x7F00,
    kRequestOutlineGlyphs = 0x8000,
    kRequestFixedPitch = 0x10000,
    kRequestMapSize = 0x40000,
    kRequestCjk = 0x80000,
    kRequestVariantMask = 0xF00000,
    kRequestRemainderMask = 0xFF000000u,
};

inline constexpr std::uint32_t kNoColor = 0xFF000000u;
inline constexpr std::uint32_t kCjkScriptBit = 0x40000000u;

// The largest magnitude of a 16.16 pixel size, advance or cell that a face holds: its rounding to
// whole pixels, 32,767, is still a 16.16 value. A size whose pixel sizes or advances lie beyond
// it is refused (kErrTransformElement), never wrapped or cut.
inline constexpr std::int64_t kMaxHeldFixed = 0x7FFF7FFF;
inline bool HeldAsFixed(std::int64_t v) { return v <= kMaxHeldFixed && v >= -kMaxHeldFixed; }

// A 64-bit value held in 32 bits, cut to the nearest end.
inline std::int32_t Saturate(std::int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<std::int32_t>(v);
}
// A 16.16 value to the nearest whole pixel, halves up, in 64 bits.
inline std::int64_t WholePixels(std::int64_t v) { return (v + 0x8000) >> 16; }

struct TInstanceRequest {
    std::int32_t size = 16;
    std::int32_t widthFactor = 0x10000;
    std::uint8_t syntheticItalic = 0;
    std::uint32_t flags = 0;
    std::uint32_t secondaryColor = kNoColor;
    std::uint32_t primaryColor = kNoColor;
    std::int32_t renderMode = 0;
    std::int32_t hinting = 0;
    TTransform transform;

    bool operator==(const TInstanceRequest& o) const {
        return size == o.size && widthFactor == o.widthFactor && syntheticItalic == o.syntheticItalic &&
               flags == o.flags && secondaryColor == o.secondaryColor && primaryColor == o.primaryColor &&
               renderMode == o.renderMode && hinting == o.hinting && transform.equals(o.transform);
    }
};

// What a request transform makes of a face's size: the orientation class of its baseline, the
// rotation taken out of it and the residual transform left, and the horizontal and vertical pixel
// sizes (16.16, 64 bits: they may lie beyond what a face holds).
struct TRequestGeometry {
    int orientation = 0;
    TTransform rotation;
    TTransform residual;
    std::int64_t horizontal = 0;
    std::int64_t vertical = 0;
};
TRequestGeometry RequestGeometry(const TInstanceRequest& request);

struct TFontSpec {
    std::uint32_t style = 0;
    std::uint32_t scripts = 0;
    OrvBase::TStringBuffer<32> family;
    TInstanceRequest request;

    int weight() const { return static_cast<int>(style & kStyleWeightMask); }
    // Replaces the weight byte for 0..255; other values change nothing.
    void setWeight(int value) {
        if (value >= 0 && value <= 255) style = (style & ~kStyleWeightMask) | static_cast<std::uint32_t>(value);
    }
    void setFamily(const OrvBase::TString& name) {
        TError r;
        family.replace(r, 0, family.length(), name.data(), name.length(), 2);
    }
    void setFamilyLatin1(const char* name) {
        TError r;
        family.assignLatin1(r, name);
    }
    bool operator==(const TFontSpec& o) const {
        return style == o.style && scripts == o.scripts && family.compare(o.family, false) == 0 &&
               family.length() == o.family.length() && request == o.request;
    }
    // Score of this (a candidate face's spec) against a requested spec: script coverage, exact
    // family, variant bits, scalable and size bytes, style closeness.
    std::uint32_t matchScore(const TFontSpec& requested) const;
};

// Style closeness of a candidate style word to a requested one (0xFF when equal).
std::uint32_t StyleCloseness(std::uint32_t candidate, std::uint32_t requested);

enum : std::uint32_t {
    kScoreScripts = 0x10000000,
    kScoreFamilyMask = 0x0FF00000,
    kScoreVariants = 0x40000,
    kScoreScalable = 0x10000,
    kScoreSizeMask = 0xFF00,
    kScorePerfect = 0x1FF5FFFF,
};

struct TFontMetrics {
    enum {
        kSize, kAscent, kDesignAscent, kDescent, kDesignDescent, kUnderlineOffset, kUnderlineThickness,
        kSpaceAbove, kSpaceBelow, kSpaceAdvance, kMaxAdvance, kAverageAdvance, kCount
    };
    std::int32_t v[kCount] = {};

    void clear() {
        for (auto& x : v) x = 0;
    }
    void maximize(const TFontMetrics& other) {
        for (int i = 0; i < kCount; ++i)
            if (other.v[i] > v[i]) v[i] = other.v[i];
    }
};

struct TGlyphMetrics {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t advance = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The code widened to pointer width, then the instance, so that the cache index hashes and
// compares exactly those two words; the sub-position word follows.
struct TGlyphKey {
    std::intptr_t code = -1;
    TFontInstance* instance = nullptr;
    std::uint32_t subPosition = 0;
};

struct TFallbackEntry {
    CTypeface* face;
    std::uint32_t scripts;
    std::uint32_t variants;
};

class MFontLoaderDelegate {
public:
    virtual TError requestFamily(TError& result, CRenderingEngine& engine, const TFontSpec& spec) = 0;

protected:
    ~MFontLoaderDelegate() = default;
};

class CFontResource;

class MFontLoader {
public:
    virtual TError loadFont(TError& result, const OrvBase::TFontSource& source, CFontResource*& resource,
                            const OrvBase::TString* family, bool fallbackOnly, std::uint32_t styleBits,
                            std::uint32_t styleMask, std::int32_t hinting) = 0;

protected:
    ~MFontLoader() = default;
};

// Receives a name unit by unit (getName).
class MNameSink {
public:
    virtual TError begin(TError& result) = 0;
    virtual TError unit(TError& result, std::uint16_t unit) = 0;

protected:
    ~MNameSink() = default;
};

class CGlyph;
class CFontInstanceData;

class CTypeface : public OrvBase::Root, public MShaperProvider {
public:
    enum : std::uint32_t {
        kScalable = 1,
        kSynthesizeSpace = 2,
        kFallbackOnly = 8,
        kWantsInstanceData = 16,
    };

    explicit CTypeface(CRenderingEngine& engine);
    virtual ~CTypeface();
    CTypeface(const CTypeface&) = delete;
    CTypeface& operator=(const CTypeface&) = delete;

    virtual void prepare(CRenderingEngine& engine) = 0;
    virtual CGlyph* createGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int hPhase,
                                int vPhase, std::uint32_t& handledEffects) = 0;
    virtual bool hasGlyph(std::int32_t code) = 0;
    virtual OrvBase::TDataReader* dataReader() = 0;
    virtual void adjustRequest(const TInstanceRequest& in, TInstanceRequest& out) { out = in; }
    virtual void releaseSize() {}
    virtual void mapSize(std::int32_t requested, std::int32_t& size, std::int32_t& remainder) {
        size = requested;
        remainder = 0;
    }
    virtual std::int32_t glyphIndex(std::int32_t code) { return code; }
    // Data this face keeps per font instance, given what the instance holds (or none) and the
    // new glyph; the default keeps none.
    virtual CFontInstanceData* createInstanceData(TError& result, CFontInstanceData* existing, CGlyph* glyph) {
        (void)existing;
        (void)glyph;
        result.set(0);
        return nullptr;
    }
    virtual const OrvBase::TString* styleName() { return nullptr; }
    // The em and space advances of the configured size, 16.16 in 64 bits: exact, so that a blank
    // whose advance 16.16 cannot hold is refused rather than cut.
    virtual void getSpaceAdvances(std::int64_t& em, std::int64_t& space);
    virtual TError getName(TError& result, MNameSink* sink, int nameId, std::int32_t& length);

    void configure(CRenderingEngine& engine, const TFontSpec& spec, std::int32_t specId);
    // Configures the face for the wanted font spec and makes the code's glyph at that size; a size
    // the face refuses gives its error and no glyph.
    CGlyph* createSizedGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int hPhase, int vPhase,
                             std::uint32_t& handledEffects, const TFontSpec& spec, std::int32_t specId);
    CGlyph* makeGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int hPhase, int vPhase,
                      std::uint32_t& handledEffects, const TFontSpec& spec, std::int32_t specId);
    CGlyph* findGlyph(TError& result, CRenderingEngine& engine, std::int32_t code, int hPhase, int vPhase,
                      std::uint32_t& handledEffects, const TFontSpec& spec, std::int32_t specId,
                      bool allowFallback);
    void clearFallbacks();
    // Sets the script mask from the faces's coverage of one sample character per script.
    void probeScriptCoverage();
    // The element-wise maximum of the metrics of this face and every other face of its ring.
    void combinedMetrics(CRenderingEngine& engine, TFontMetrics& out);
    // Spaces above and below from a request's size remainder, or the given values.
    void applySizeRemainder(std::int32_t above, std::int32_t below, bool split);
    bool isScalable() const { return (flags & kScalable) != 0; }

    std::int32_t serial;
    CTypeface* next;
    TFontSpec spec;
    std::int32_t configuredSpecId = 0;
    OrvBase::TArray fallbacks{sizeof(TFallbackEntry)};
    CTypeface* lastResort = nullptr;
    TFontSpec fallbackSpec;
    std::int32_t fallbackSpecId = 0;
    std::int32_t verticalSize = 0;
    std::int32_t horizontalSize = 0;
    TTransform residual;
    TTransform rotation;
    std::int32_t unitAdvance = 0x10000;
    int orientation = 0;
    TFontMetrics metrics;
    std::uint32_t flags = kScalable;
    std::int32_t firstCode = 0;
    std::int32_t endCode = 0xFFFF;
    std::int32_t defaultHinting = 0;
    std::uint8_t syntheticSmallCaps = 0;
    // kErrTransformElement when the configured size's pixel sizes or metrics lie beyond what the
    // face holds: no glyph and no blank is made at that size. (A single glyph or blank whose own
    // advance passes 16.16 is refused with the same result.)
    std::int32_t sizeError = 0;
};

// Stands in when no face matches: metrics and blank glyphs still work.
class CNullTypeface : public CTypeface {
public:
    explicit CNullTypeface(CRenderingEngine& engine) : CTypeface(engine) {}
    void prepare(CRenderingEngine&) override {}
    CGlyph* createGlyph(TError& result, CRenderingEngine&, std::int32_t, int, int, std::uint32_t&) override {
        result.set(OrvBase::kErrNotFound);
        return nullptr;
    }
    bool hasGlyph(std::int32_t) override { return false; }
    OrvBase::TDataReader* dataReader() override { return nullptr; }
};

// Per-instance data of a face: the face is its second word.
class CFontInstanceData : public OrvBase::Root {
public:
    explicit CFontInstanceData(CTypeface* face) : typeface(face) {}
    virtual ~CFontInstanceData() = default;
    CTypeface* typeface;
};

class CBitmapGlyph;

class CGlyph : public OrvBase::Root, public OrvBase::MCachedObject {
public:
    enum : std::uint16_t { kFallbackGlyph = 2, kOwnKerning = 4, kFaceKerning = 8 };

    CGlyph(CTypeface* face, const TGlyphMetrics& metrics, const std::int32_t* secondMetrics);
    ~CGlyph() override;
    CGlyph(const CGlyph&) = delete;
    CGlyph& operator=(const CGlyph&) = delete;

    const void* key() const override { return &glyphKey; }
    int keyLength() const override { return 12; }
    int cost() const override { return second ? 84 : 64; }
    int useCount() const override { return 0; }
    bool matches(const void* key) const override;
    // Draws the glyph with its origin at the whole-pixel position; a glyph without image or
    // outline draws nothing.
    virtual TError draw(TError& result, CGraphicsContext& context, std::int32_t x, std::int32_t y) {
        (void)context;
        (void)x;
        (void)y;
        return result.set(0), result;
    }
    virtual std::int32_t kerning(const CGlyph*) const { return 0; }
    virtual std::int32_t faceKerning(const CGlyph*) const { return 0; }
    virtual TError packImage(TError& result) { return result.set(0), result; }
    virtual CBitmapGlyph* asBitmapGlyph() { return nullptr; }
    virtual std::int32_t faceGlyphIndex() const { return 0; }
    virtual int glyphKind() const { return 0; }

    // Builds a glyph with the engine allocator; null when that fails (a second metrics
    // record that cannot be copied counts as a failure).
    static bool copySecond(std::int32_t*& out, const std::int32_t* second);

    CTypeface* typeface;
    TGlyphKey glyphKey;
    TGlyphMetrics metrics;
    std::int32_t* second = nullptr;
    std::int16_t lineAscent = 0;
    std::int16_t lineDescent = 0;
    std::int16_t underline = 0;
    std::uint16_t glyphFlags = 0;
};

class CBitmapGlyph : public CGlyph {
public:
    CBitmapGlyph(CTypeface* face, TIntensityMap* map, const TGlyphMetrics& metrics, const std::int32_t* secondMetrics);
    ~CBitmapGlyph() override;
    int cost() const override;
    TError packImage(TError& result) override;
    CBitmapGlyph* asBitmapGlyph() override { return this; }
    TError draw(TError& result, CGraphicsContext& context, std::int32_t x, std::int32_t y) override;

    void replaceImage(TIntensityMap* map, bool growAdvance, std::int32_t horizontalOffset);
    TIntensityMap* createWorkImage(TError& result, std::int32_t extraWidth, std::int32_t extraHeight, bool mono,
                                   bool fullColor);

    TIntensityMap* image;
};

class COutlineGlyph : public CGlyph {
public:
    COutlineGlyph(CTypeface* face, COutline* outline, const TGlyphMetrics& metrics, const std::int32_t* secondMetrics);
    ~COutlineGlyph() override;
    int cost() const override;
    TError draw(TError& result, CGraphicsContext& context, std::int32_t x, std::int32_t y) override;

    COutline* outline;
};

class CFontResource : public OrvBase::Root {
public:
    CFontResource() = default;
    virtual ~CFontResource();
    CFontResource(const CFontResource&) = delete;
    CFontResource& operator=(const CFontResource&) = delete;

    TError addTypeface(TError& result, CTypeface* face);
    int typefaceCount() const { return faces.count(); }
    CTypeface* typeface(int i) const { return *static_cast<CTypeface**>(faces.at(i)); }
    void releaseSizes();

    OrvBase::TArray faces{sizeof(CTypeface*)};
    OrvBase::MData* data = nullptr;
};

class CRasterizer : public OrvBase::Root {
public:
    virtual ~CRasterizer() = default;
    // Error 0x52450000 (not this format) lets the next rasterizer try.
    virtual CFontResource* createFontResource(TError& result, CRenderingEngine& engine, OrvBase::MData* data) = 0;
};

// Rank of bit k of a coverage bitmap at the reader's position: -1 when clear, else the set
// bits before it.
std::int32_t BitmapRank(OrvBase::TDataReader& reader, std::int32_t k);
// Set bits in the next n bytes; 0 when a read fails.
std::int32_t CountSetBits(OrvBase::TDataReader& reader, std::int32_t n);
// Byte cost of one array of an outline.
inline std::int32_t ArrayCost(const OrvBase::TArray& a) { return a.count() * a.elementSize() + 20; }

// Blank characters synthesised by every face.
bool IsBlank(std::int32_t code);
// Script bit of a code for the fallback chain.
std::uint32_t FallbackScriptBit(std::int32_t code);

}  // namespace OrvRender
