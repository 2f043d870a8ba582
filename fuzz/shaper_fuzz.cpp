// The engine's shaper chain on arbitrary UTF-16: run ranges, directions, display order and case
// modes; every step must consume at least one unit and stay inside the run (the set asserts it),
// and each cluster is positioned.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/or_font.h"
#include "render/or_shaper.h"

using namespace OrvRender;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Bytes 0 to 2 steer the run; text starts at byte 3.
    if (size < 4) return 0;
    static OrvBase::TError created;
    // Built once and reused by every input; if it is null, each input returns at once.
    static TShaperSet* set = createShaperSet(created, 0xFFFFFFFFu);
    if (!set) return 0;
    std::uint8_t mode = data[0];
    std::vector<std::uint16_t> text;
    // Little-endian pairs: bytes 0x41 0x00 give 0x0041; an odd last byte is dropped.
    for (std::size_t i = 3; i + 1 < size; i += 2) text.push_back(static_cast<std::uint16_t>(data[i] | data[i + 1] << 8));
    if (text.empty()) return 0;
    std::size_t n = text.size();
    // With n = 3 and data[1] = 7, a = 7 % 4 = 3; after the swap a <= b, and a == b gives an empty
    // run.
    std::size_t a = data[1] % (n + 1), b = data[2] % (n + 1);
    if (a > b) std::swap(a, b);
    TShapingRange range;
    range.start = text.data();
    range.end = text.data() + n;
    range.runStart = text.data() + a;
    range.runEnd = text.data() + b;
    // Bit 0 goes to beginRun, bit 1 reverses, (mode >> 2) % 5 picks a case mode, and bits 5 to 7
    // set the size, 1 to 64.
    range.reversed = (mode >> 1) & 1;
    range.caseMapping = (mode >> 2) % 5;
    OrvBase::TError r;
    if (set->beginRun(r, range, mode & 1)) return 0;
    TFontMetrics metrics;
    metrics.v[TFontMetrics::kSize] = 1 + (mode >> 5) * 9;
    metrics.v[TFontMetrics::kAscent] = metrics.v[TFontMetrics::kSize];
    metrics.v[TFontMetrics::kDescent] = 3;
    std::int32_t consumed;
    TGlyphCluster cluster, fallback;
    while (set->nextCluster(consumed, cluster, fallback)) {
        OrvBase::TRect boxes[kMaxClusterGlyphs];
        std::int32_t advances[kMaxClusterGlyphs];
        for (int i = 0; i < cluster.count; ++i) {
            // For example, c = 0x2B gives box {-3, -5, 3, 1} and advance 11 << 16.
            std::int32_t c = cluster.codes[i] & 0xFF;
            boxes[i] = {-(c & 3), -(c >> 3), (c & 7), (c & 1)};
            advances[i] = (c & 15) << 16;
        }
        OrvBase::TPoint positions[kMaxClusterGlyphs];
        std::int32_t advance;
        OrvBase::TRect box;
        positionCluster({0, 0}, metrics, cluster, boxes, advances, positions, advance, box);
    }
    return 0;
}
