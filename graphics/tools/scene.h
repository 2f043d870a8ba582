// The raster scene of gfxscene: drawn with the raster operations into a kit window surface on a
// native window, swapped into the host's frame buffer and pushed to the screen with the host's
// display update.
#pragma once

#include <cstdint>
#include <string>

namespace gfxscene {

// Draws the scene into a top-down RGB565 image (stride in pixels); the image must be at least
// 240 x 320.
void drawRasterScene(std::uint16_t* top, std::uint32_t stride);

// Runs the whole path on display 0; false with a message when a step fails.
bool showRasterScene(std::string& error);

}  // namespace gfxscene
