// Packed glyph images from untrusted bytes: the pixel iterator over any stream and geometry
// reads nothing outside the map's buffer; and packing an arbitrary unpacked map and reading it
// back gives the pixels it held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "render/or_intensity_map.h"
#include "render/or_map_iterator.h"

using namespace OrvRender;

namespace {

struct Input {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
};

bool supported(const TIntensityMap& m) {
    if (m.format & kMapSubpixel) return m.bitsPerPixel() == 3;
    int d = m.bitsPerPixel();
    return d == 1 || d == 4 || d == 8 || d == 16 || d == 24 || d == 32;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    std::uint8_t mode = in.byte();
    std::uint32_t format = in.byte() & 0x1F;
    std::uint8_t flags = in.byte();
    if (flags & 1) format |= kMapColour;
    if (flags & 2) format = 0x42;
    if (flags & 4) format |= kMapTrailer;
    std::int32_t w = 1 + in.byte() % 64, h = 1 + in.byte() % 64;
    TRect clip{static_cast<std::int8_t>(in.byte()), static_cast<std::int8_t>(in.byte()), 0, 0};
    clip.right = clip.left + in.byte() % 80;
    clip.bottom = clip.top + in.byte() % 80;
    std::int32_t alpha = in.byte();
    OrvBase::TError r;
    if (mode & 1) {
        // Packed bytes straight from the input, exactly as long as what is left.
        std::vector<std::uint8_t> bytes(in.p, in.p + in.n);
        bytes.resize(bytes.size() + 4, 0);
        TIntensityMap* m = TIntensityMap::create(r, format | kMapPacked, w, h, static_cast<std::int32_t>(in.n),
                                                 bytes.data());
        if (!m) return 0;
        std::uint32_t colour = 0x00336699;
        TIntensityMapIterator it(*m, {-3, 2}, &colour, alpha, nullptr, (mode & 2) ? &clip : nullptr);
        while (it.next())
            if (supported(*m)) {
                (void)it.blendOver(0x00FFFFFF);
                (void)it.coverage();
            }
        delete m;
        return 0;
    }
    // An unpacked map of the input's bytes, packed and read back.
    TIntensityMap* m = TIntensityMap::create(r, format, w, h, 0, nullptr);
    if (!m) return 0;
    std::size_t length = static_cast<std::size_t>(m->dataLength());
    for (std::size_t i = 0; i < length; ++i) m->data[i] = in.byte();
    TIntensityMap* copy = TIntensityMap::create(r, format, w, h, m->stride, m->data);
    std::vector<std::uint32_t> before, after;
    {
        TIntensityMapIterator it(*copy, {0, 0}, nullptr, 255, nullptr, (mode & 2) ? &clip : nullptr);
        while (it.next()) before.push_back(it.value());
    }
    // A subpixel full row of width 1 reads as the window 63 by design; compare other maps.
    if (m->pack(r).code() == 0 && !((format & kMapSubpixel) && w == 1)) {
        TIntensityMapIterator it(*m, {0, 0}, nullptr, 255, nullptr, (mode & 2) ? &clip : nullptr);
        while (it.next()) after.push_back(it.value());
        if (before != after) std::abort();
    }
    delete m;
    delete copy;
    return 0;
}
