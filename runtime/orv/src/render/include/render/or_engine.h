// The renderer's root object: the font collection, the rasterizers, the font-spec id counter and the
// font-loader delegate.
#pragma once

#include <cstdint>

#include "render/or_aa_raster.h"
#include "render/or_effects.h"
#include "render/or_font.h"
#include "render/or_mono_raster.h"
#include "render/or_outline.h"
#include "render/or_font_collection.h"
#include "render/or_glyph_cache.h"
#include "render/or_layout.h"

namespace OrvRender {

struct TEngineStats {
    std::int32_t misses = 0;
    std::int32_t glyphsCreated = 0;
    std::int32_t peakGlyphs = 0;
    std::int32_t instancesCreated = 0;
    std::int32_t purges = 0;
};

// The EGL objects current while glyph objects are made for OpenVG; all zero: no switching.
struct TGlyphContext {
    std::uintptr_t display = 0;
    std::uintptr_t drawSurface = 0;
    std::uintptr_t readSurface = 0;
    std::uintptr_t context = 0;
};

// Makes a rasterizer of one font format, or none while the format is not built.
using RasterizerFactory = CRasterizer* (*)(TError& result);

// The formats in the order a font file is offered to them: SFF4, FreeType, compact bitmap.
struct TRasterizerFactories {
    RasterizerFactory sff4 = nullptr;
    RasterizerFactory freetype = nullptr;
    RasterizerFactory cbtf = nullptr;
};
TRasterizerFactories& RasterizerFactoryTable();

class CRenderingEngine : public OrvBase::Root, public MFontLoader {
public:
    CRenderingEngine() = default;
    virtual ~CRenderingEngine();
    CRenderingEngine(const CRenderingEngine&) = delete;
    CRenderingEngine& operator=(const CRenderingEngine&) = delete;

    TError setUp(TError& result);
    TError loadFont(TError& result, const OrvBase::TFontSource& source, CFontResource*& resource,
                    const OrvBase::TString* family, bool fallbackOnly, std::uint32_t styleBits,
                    std::uint32_t styleMask, std::int32_t hinting) override;
    TError unloadFont(TError& result, CFontResource* resource);
    CFontResource* findResource(const CFontResource* resource) const;
    std::int32_t collectionGeneration() const { return collection ? collection->generation() : 0; }
    std::int32_t nextSpecId() { return specCounter++; }
    void setFontLoaderDelegate(MFontLoaderDelegate* d) { delegate = d; }
    CTypeface* findTypeface(const TFontSpec& spec, std::int32_t code, bool includeFallbackOnly) {
        return collection ? collection->findTypeface(*this, spec, code, includeFallbackOnly) : nullptr;
    }
    CTypeface* typefaceBySerial(std::int32_t serial) { return collection ? collection->typefaceBySerial(serial) : nullptr; }
    void applyMapping(TInstanceRequest& request, const OrvBase::TString& requested, const OrvBase::TString& face) const {
        if (collection) collection->applyMapping(request, requested, face);
    }
    TError setFamilyMapping(TError& result, const OrvBase::TString& text) {
        if (!collection) return result.set(OrvBase::kErrNotAttached), result;
        return collection->setFamilyMapping(result, text);
    }
    // Empties the glyph and instance caches (unless a layout holds them) and releases every
    // face's size resources; always succeeds.
    TError purgeCaches(TError& result);
    TError setGlyphContext(TError& result, const TGlyphContext& context);
    int glyphCount() const { return glyphCache ? glyphCache->glyphCount() : 0; }
    // Lays out one line of text in one font (see or_layout.h): draws it into the context when
    // there is one, fills the layout result when there is one, draws the decoration word's lines
    // (0: none). Returns the total advance in whole pixels; result is 0 also when a limit stopped
    // the layout.
    std::int32_t layoutText(TError& result, CGraphicsContext* context, TFont& font, const std::uint16_t* text,
                            std::int32_t length, OrvBase::TPoint start, const TLayoutRequest* request,
                            TLayoutResult* layoutResult, std::int32_t decorations);
    // Pen and raster services.
    void setTransform(const TTransform& penTransform);
    TError rasterize(TError& result, const OrvBase::MPath& outline, TIntensityMap& map, int option, const TPoint* origin);
    TError rasterizeToSpans(TError& result, const OrvBase::MPath& outline, MRenderSpan& sink, int option,
                            const TPoint* origin);
    TError strokeRound(TError& result, const TOutlinePoint* points, int count, bool in26Dot6, COutline& outline);
    // A join record: the start and end of the segment's left edge, then of its right edge.
    struct TJoin {
        TOutlinePoint point[4];
    };
    TError strokeSegment(TError& result, const TOutlinePoint& start, const TOutlinePoint& end, bool in26Dot6,
                         COutline& outline, int index, int count, TJoin& join, const TJoin* previous);

    // The glow kernel for a radius and strength, kept until another is asked for.
    TGlowKernel* glowKernel(TError& result, std::int32_t radius, std::int32_t strength);
    // Applies the glyph effects to a new glyph; what they render is added to handled.
    TError applyGlyphEffects(TError& result, CGlyph& glyph, std::int32_t pixelSize, std::uint32_t flags,
                             std::uint32_t& handled);

    static constexpr std::int32_t kPoolBytes = 4096;

    CFontCollection* collection = nullptr;
    TGlyphCache* glyphCache = nullptr;
    alignas(8) std::uint8_t pool[kPoolBytes] = {};
    CAntiAliasRaster* antiAliasRaster = nullptr;
    COutline* dotTemplate = nullptr;
    COutline* spareOutline = nullptr;
    TTransform deviceTransform;
    std::int32_t dotWidth = 64;
    std::int32_t dotHeight = 64;
    std::int32_t specCounter = 1;
    TOneShotFontCache* oneShotCache = nullptr;
    MFontLoaderDelegate* delegate = nullptr;
    CMonoRaster* monoRaster = nullptr;
    TShaperSet* shaperSet = nullptr;
    TGlyphEffectList* effects = nullptr;
    TGlowKernel* glowKernelCache = nullptr;
    TGlyphContext* glyphContext = nullptr;
    TEngineStats stats;
};

}  // namespace OrvRender
