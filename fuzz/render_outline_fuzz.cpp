// Outlines from untrusted bytes through decomposition, both boxes and both scan converters.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/or_aa_raster.h"
#include "render/or_mono_raster.h"
#include "render/or_outline.h"

using namespace OrvRender;

namespace {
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
    bool wide = data[0] & 1;  // coordinates of any size, or within a small target
    std::size_t i = 1;
    while (i + 4 <= size) {
        bool start = data[i] & 0x80;
        std::int32_t tag = (data[i] >> 5) & 3;
        std::int32_t x, y;
        if (wide && i + 7 <= size) {
            // Large coordinates (up to 2^17 pixels either way) for the 64-bit arithmetic.
            x = static_cast<std::int32_t>(static_cast<std::uint32_t>(data[i + 1] | data[i + 2] << 8 | data[i + 3] << 16)
                                          << 8) >> 8;
            y = static_cast<std::int32_t>(static_cast<std::uint32_t>(data[i + 4] | data[i + 5] << 8 | data[i + 6] << 16)
                                          << 8) >> 8;
            i += 7;
        } else {
            x = static_cast<std::int8_t>(data[i + 1]) * 16 + (data[i + 3] & 15);
            y = static_cast<std::int8_t>(data[i + 2]) * 16 + (data[i + 3] >> 4);
            i += 4;
        }
        outline.addPoint(r, {x, y, tag == 3 ? 2 : tag}, start);
    }
    Sink sink;
    outline.decompose(r, sink, true, nullptr);
    (void)outline.controlBox(nullptr);
    OrvBase::TExtremePoints e;
    (void)outline.boundingBox(nullptr, &e);
    (void)outline.boundingBox(nullptr, nullptr);
    static std::vector<std::uint8_t> pool(4096);
    TPoint offset{512, 512};
    {
        CAntiAliasRaster* aa = CreateAntiAliasRaster(r, pool.data(), 4096);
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
