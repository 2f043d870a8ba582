// The host's display mode record and the query over it.
#pragma once

#include <cstdint>

extern "C" {

// Filled by the host's display-mode call: 28 bytes, little-endian.
struct DisplayMode {
    std::uint16_t reserved0;
    std::uint16_t reserved2;
    std::uint16_t width;   // pixels
    std::uint16_t height;  // pixels
    std::uint16_t reserved8;
    std::uint8_t reserved10;
    std::uint8_t reserved11;
    std::uint32_t reserved12;
    std::uint32_t horizontal;  // resolution value
    std::uint32_t vertical;    // resolution value
    std::uint32_t reserved24;
};
static_assert(sizeof(DisplayMode) == 28);

// Asks the host for a display's mode. The record belongs to the calling thread: a later query on
// the same thread overwrites it. All fields are 0 when the host does not know the display.
DisplayMode* queryDisplayMode(std::uint8_t displayId);

}  // extern "C"
