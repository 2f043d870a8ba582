// The outline fuzz target's input form, shared with the converter digest test: a flag byte (bit
// 0: wide coordinates), then points of 4 bytes (7 when wide), each led by a byte with the
// contour-start bit (0x80) and the tag (bits 5-6; 3 is read as a cubic control).
#pragma once

#include <cstddef>
#include <cstdint>

#include "render/or_outline.h"

namespace zfuzz {

inline void DecodeOutline(const std::uint8_t* data, std::size_t size, OrvRender::COutline& outline) {
    if (size < 1) return;
    OrvBase::TError r;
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
}

}  // namespace zfuzz
