// Grid fitting (and the Hangul hinter through it) on arbitrary outlines, metrics, flags and codes.
#include <cstddef>
#include <cstdint>

#include "render/or_hint.h"
#include "render/or_outline.h"

using namespace OrvRender;

namespace {
// Reads three little-endian bytes and sign-extends the 24-bit value by shifting it to the top and
// back arithmetically: FF FF FF gives −1, 00 00 80 gives −8388608.
std::int32_t take24(const std::uint8_t* p) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) << 8) >> 8;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 16) return 0;
    THintParams p;
    // Raw 16.16 size: whole part 1 + data[0] (1 to 256), fraction data[1] / 256.
    p.size = OrvBase::TFixed::fromRaw((1 + data[0]) << 16 | data[1] << 8);
    // Always between 16 and 4111 units, so the halving below never reaches zero.
    p.unitsPerEm = 16 + (data[2] | data[3] << 8) % 4096;
    // The first two paddings fall in −3..0, the last two in 0..3.
    p.padding = {-(data[4] & 3), -((data[4] >> 2) & 3), (data[4] >> 4) & 3, (data[4] >> 6) & 3};
    p.baseline = static_cast<std::int8_t>(data[5]) * 8;
    p.xHeight = p.unitsPerEm / 2 + static_cast<std::int8_t>(data[6]);
    p.topLine = p.unitsPerEm + static_cast<std::int8_t>(data[7]);
    p.emBox = {data[8] & 31, p.unitsPerEm - (data[8] >> 5), p.unitsPerEm - (data[9] & 31), -(data[9] >> 5)};
    p.evenCellDown = data[10] & 1;
    THintMetrics m;
    m.set(p);
    std::uint32_t flags = static_cast<std::uint32_t>(data[11] | data[12] << 8 | data[13] << 16 | data[14] << 24);
    // A set top bit gives a code from 0xAC00 on; the override below can only apply when that bit
    // is clear.
    std::int32_t code = data[15] & 0x80 ? 0xAC00 + data[15] : (data[15] & 1 ? 0x2122 : 0x57);
    if ((data[15] & 0xC0) == 0x40) code = (data[15] & 2) ? 0xF8EB : 0x5D4;
    OrvBase::TArray contourFlags(sizeof(std::int32_t));
    OrvBase::TError r;
    COutline outline;
    int contours = 0;
    // Each point takes seven bytes (flag byte, x, y); a shorter tail is ignored.
    for (std::size_t i = 16; i + 7 <= size; i += 7) {
        bool start = data[i] & 0x80;
        // The first point opens a contour even without its start bit, so contourFlags holds one
        // entry per contour.
        if (start || contours == 0) {
            std::int32_t excluded = (data[i] >> 6) & 1;
            contourFlags.append(&excluded);
            ++contours;
        }
        std::int32_t x = take24(data + i + 1), y = take24(data + i + 4);
        if (!(data[i] & 0x20)) {  // mostly glyph-sized coordinates
            // Shifting by 10 keeps coordinates within about ±8191.
            x >>= 10;
            y >>= 10;
        }
        outline.addPoint(r, {x, y, data[i] & 3}, start);
    }
    OrvBase::TRect box;
    outline.gridFit(m, THintRequest(code, flags, {0, -640, 640, 0}, &contourFlags), &box);
    // A second pass with only the Hangul flag, no contour flags and no box.
    outline.gridFit(m, THintRequest(code, EHintHangul, nullptr), nullptr);
    return 0;
}
