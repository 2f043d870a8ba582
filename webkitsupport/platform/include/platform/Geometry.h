// The geometry records of the platform exports, shared with the engine: all 32-bit.
#pragma once

#include <cstdint>

namespace Zephrin::Platform {

struct IntPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct IntSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct IntRect {
    IntPoint location;
    IntSize size;
};

}  // namespace Zephrin::Platform
