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

// The clip rectangle of the EGL scene's window.
inline constexpr int kEglClipX = 16, kEglClipY = 24, kEglClipWidth = 208, kEglClipHeight = 272;

// The same scene through the EGL front-end: graphics start-up, display, config choice, a kit
// window surface of config 2 on a clipped native window, a front-end pbuffer of config 1 drawn
// through its lock pointer, copied with eglCopyBuffers into an RGB565 pixmap over the window's
// store, swapped through the vendor table (only the clip reaches the screen).
bool showEglScene(std::string& error);

}  // namespace gfxscene
