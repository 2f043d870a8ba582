// Outlines from untrusted bytes through decomposition, both boxes and both scan converters.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/or_aa_raster.h"
#include "render/or_mono_raster.h"
#include "render/or_outline.h"

#include "outline_bytes.h"

using namespace OrvRender;

namespace {
// Every decomposition callback returns 0 and records nothing, so only the outline's own walk is
// exercised.
struct Sink : OrvBase::MDecompose {
    std::int32_t moveTo(const TPoint*) override { return 0; }
    std::int32_t lineTo(const TPoint*) override { return 0; }
    std::int32_t conicTo(const TPoint*, const TPoint*) override { return 0; }
    std::int32_t cubicTo(const TPoint*, const TPoint*, const TPoint*) override { return 0; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    OrvBase::TError r;
    COutline outline;
    zfuzz::DecodeOutline(data, size, outline);
    Sink sink;
    outline.decompose(r, sink, true, nullptr);
    (void)outline.controlBox(nullptr);
    // The extreme points filled in here are never inspected; the call itself is what gets run.
    OrvBase::TExtremePoints e;
    (void)outline.boundingBox(nullptr, &e);
    (void)outline.boundingBox(nullptr, nullptr);
    // One 4096-byte pool is kept across inputs and shared by both rasters, so each raster is
    // deleted before the next is created over it.
    static std::vector<std::uint8_t> pool(4096);
    // Both scan converters get this same offset.
    TPoint offset{512, 512};
    {
        CAntiAliasRaster* aa = CreateAntiAliasRaster(r, pool.data(), 4096);
        // A fresh TError per renderer keeps its failures apart from r and from the other renderer.
        OrvBase::TError e1;
        TIntensityMap* map = TIntensityMap::create(e1, 7, 40, 40, 0, nullptr);
        aa->renderToMap(e1, outline, *map, &offset);
        delete map;
        delete aa;
    }
    {
        CMonoRaster* mono = CreateMonoRaster(r, pool.data(), 4096);
        OrvBase::TError e1;
        TIntensityMap* map = TIntensityMap::create(e1, 0, 40, 40, 0, nullptr);
        mono->renderToMonoMap(e1, outline, *map, &offset);
        delete map;
        delete mono;
    }
    return 0;
}
