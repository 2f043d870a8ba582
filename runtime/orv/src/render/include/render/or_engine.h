// The renderer's root object: the font collection, the rasterizers, the spec-id counter and the
// font-loader delegate.
#pragma once

#include <cstdint>

#include "render/or_aa_raster.h"
#include "render/or_font.h"
#include "render/or_mono_raster.h"
#include "render/or_outline.h"
#include "render/or_font_collection.h"

namespace OrvRender {

struct TEngineStats {
    std::int32_t misses = 0;
    std::int32_t glyphsCreated = 0;
    std::int32_t peakGlyphs = 0;
    std::int32_t instancesCreated = 0;
    std::int32_t purges = 0;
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

    static constexpr std::int32_t kPoolBytes = 4096;

    CFontCollection* collection = nullptr;
    alignas(8) std::uint8_t pool[kPoolBytes] = {};
    CAntiAliasRaster* antiAliasRaster = nullptr;
    COutline* dotTemplate = nullptr;
    COutline* spareOutline = nullptr;
    TTransform deviceTransform;
    std::int32_t dotWidth = 64;
    std::int32_t dotHeight = 64;
    std::int32_t specCounter = 1;
    MFontLoaderDelegate* delegate = nullptr;
    CMonoRaster* monoRaster = nullptr;
    TEngineStats stats;
};

}  // namespace OrvRender
