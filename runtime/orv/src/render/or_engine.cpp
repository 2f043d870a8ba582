// The rendering engine: set-up of its owned objects, font loading and unloading.
#include "render/or_engine.h"

#include "render/or_cbtf.h"
#include "render/or_freetype.h"
#include "render/or_sff4.h"

#include <initializer_list>

namespace OrvRender {

// Built on first call. setUp tries the factories in this order and skips null entries. The
// non-const reference lets entries be changed before an engine is set up.
TRasterizerFactories& RasterizerFactoryTable() {
    static TRasterizerFactories table{CreateSff4Rasterizer, CreateFreeTypeRasterizer, CreateCompactBitmapRasterizer};
    return table;
}

namespace {

// Eight points around the origin at ±32 on each axis, alternating between axis points and corners;
// the corners carry 1 in the third field.
constexpr TOutlinePoint kDot[8] = {{0, -32, 0}, {32, -32, 1}, {32, 0, 0},  {32, 32, 1},
                                   {0, 32, 0},  {-32, 32, 1}, {-32, 0, 0}, {-32, -32, 1}};

// Does nothing once result holds an error, so setUp can chain calls without checks. A failed
// reservation still returns the outline, with the error set, so the engine owns it and deletes it.
COutline* MakeScratchOutline(TError& result, const TOutlinePoint* fill) {
    if (result.code()) return nullptr;
    auto* outline = new COutline;
    if (!outline) {
        result.set(OrvBase::kErrNoMemory);
        return nullptr;
    }
    TOutlinePoint* points = outline->reservePoints(result, 8);
    if (!points || outline->pointCount() < 8) {
        result.set(OrvBase::kErrNoMemory);
        return outline;
    }
    for (int i = 0; i < 8; ++i) points[i] = fill ? fill[i] : TOutlinePoint{};
    return outline;
}

}  // namespace

CRenderingEngine::~CRenderingEngine() {
    // The glyph cache first: its glyphs belong to the collection's faces.
    delete glyphCache;
    delete collection;
    delete antiAliasRaster;
    delete monoRaster;
    delete shaperSet;
    delete effects;
    delete glowKernelCache;
    delete dotTemplate;
    delete spareOutline;
    // glyphContext came from OrvBase::Alloc, so it is released through Free rather than delete.
    OrvBase::Free(glyphContext);
    delete oneShotCache;
}

// Early allocations return on failure and leave what was already made for the destructor. Later
// steps run only while result holds no error.
TError CRenderingEngine::setUp(TError& result) {
    result.set(0);
    oneShotCache = new TOneShotFontCache(this);
    if (!oneShotCache) return result.set(OrvBase::kErrNoMemory), result;
    glyphContext = static_cast<TGlyphContext*>(OrvBase::Alloc(sizeof(TGlyphContext)));
    if (!glyphContext) return result.set(OrvBase::kErrNoMemory), result;
    *glyphContext = TGlyphContext{};
    collection = new CFontCollection;
    if (!collection) return result.set(OrvBase::kErrNoMemory), result;
    glyphCache = new TGlyphCache(&stats);
    if (!glyphCache) return result.set(OrvBase::kErrNoMemory), result;
    if (glyphCache->createIndex(result).code()) return result;
    // Both rasters share the engine's pool.
    antiAliasRaster = CreateAntiAliasRaster(result, pool, kPoolBytes);
    if (!result.code()) monoRaster = CreateMonoRaster(result, pool, kPoolBytes);
    if (!result.code()) shaperSet = createShaperSet(result, 0xFFFFFFFFu);
    if (!result.code()) effects = CreateGlyphEffectList(result);
    const TRasterizerFactories& table = RasterizerFactoryTable();
    // A factory may return null. A rasterizer the collection won't take is deleted, and its error
    // ends the loop.
    for (RasterizerFactory factory : {table.sff4, table.freetype, table.cbtf}) {
        if (result.code()) break;
        if (!factory) continue;
        CRasterizer* r = factory(result);
        if (r && collection->addRasterizer(result, r).code()) delete r;
    }
    // Both outlines are still requested after an error, but MakeScratchOutline then returns null.
    dotTemplate = MakeScratchOutline(result, kDot);
    spareOutline = MakeScratchOutline(result, nullptr);
    return result;
}

// Without a collection the call fails with resource left null. Otherwise the glyph cache is
// emptied first, with its errors ignored.
TError CRenderingEngine::loadFont(TError& result, const OrvBase::TFontSource& source, CFontResource*& resource,
                                  const OrvBase::TString* family, bool fallbackOnly, std::uint32_t styleBits,
                                  std::uint32_t styleMask, std::int32_t hinting) {
    resource = nullptr;
    if (!collection) return result.set(OrvBase::kErrNotAttached), result;
    if (glyphCache) {
        TError ignored;
        glyphCache->purge(ignored);
    }
    return collection->loadFont(result, *this, source, resource, family, fallbackOnly, styleBits, styleMask, hinting);
}

TError CRenderingEngine::unloadFont(TError& result, CFontResource* resource) {
    if (!collection) return result.set(OrvBase::kErrNotFound), result;
    // Cached glyphs point at the resource's faces: while a layout holds the caches they cannot
    // be emptied, and the font stays.
    if (glyphCache && glyphCache->purge(result).code()) return result;
    return collection->unloadFont(result, resource);
}

CFontResource* CRenderingEngine::findResource(const CFontResource* resource) const {
    return collection ? collection->findResource(resource) : nullptr;
}

// Always succeeds: glyph cache errors are ignored, and the collection releases its sizes.
TError CRenderingEngine::purgeCaches(TError& result) {
    if (glyphCache) {
        TError ignored;
        glyphCache->purge(ignored);
    }
    if (collection) collection->releaseSizes();
    return result.set(0), result;
}

// Caches are emptied before the context changes, so nothing built under the old context stays. The
// result is always success.
TError CRenderingEngine::setGlyphContext(TError& result, const TGlyphContext& context) {
    purgeCaches(result);
    if (glyphContext) *glyphContext = context;
    return result.set(0), result;
}

TError CRenderingEngine::applyGlyphEffects(TError& result, CGlyph& glyph, std::int32_t pixelSize, std::uint32_t flags,
                                           std::uint32_t& handled) {
    // Without an effects list, result comes back as given and handled is unchanged. Otherwise the
    // bits done are added to handled rather than assigned.
    if (!effects) return result;
    std::uint32_t done = 0;
    effects->apply(result, *this, pixelSize, glyph, flags, done);
    handled |= done;
    return result;
}

// One kernel is cached. A matching radius and strength reuse it; anything else deletes it and
// builds a new one, leaving null on failure. The engine owns the kernel, so callers must not keep
// it past the next call.
TGlowKernel* CRenderingEngine::glowKernel(TError& result, std::int32_t radius, std::int32_t strength) {
    if (glowKernelCache && glowKernelCache->radius == radius && glowKernelCache->strength == strength)
        return glowKernelCache;
    delete glowKernelCache;
    glowKernelCache = TGlowKernel::build(result, *this, radius, strength);
    return glowKernelCache;
}

}  // namespace OrvRender
