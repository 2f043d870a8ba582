// The engine's view of pixels: CPU buffers of RGB565 pixels (format 0) or 4-bit alpha values
// (format 1) that the engine and the player runtime fill, copy, scale, blend and read back, and
// the off-screen drawing surface the engine renders into. The pixel loops are the raster
// operations'; this layer computes addresses, strides and colours, refuses mismatched formats and
// clips every rectangle against the buffers it touches, so nothing is written outside a buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memorymanagement/ZephrinMalloc.h"
#include "platform/Geometry.h"

namespace Zephrin::Platform::Graphics {

// Bytes per row for a width in a pixel format: rows start on 4-byte boundaries. Formats other
// than 0 and 1 have 0 bits per pixel.
std::uint32_t bufferStride(std::int32_t width, std::int32_t format);

class Buffer {
public:
    ZEPHRIN_MAIN_HEAP_OBJECT
    virtual ~Buffer() = default;
    // Changes the size within the buffer's capacity (only a wrapper has one; other buffers keep
    // their size). The same size answers true; a size that does not fit answers false and changes
    // nothing. The pixels are not moved.
    bool resize(const IntSize& size);

    std::uint8_t* pixels = nullptr;
    IntSize size;
    std::uint32_t stride = 0;
    std::int32_t format = 0;
};

// Pixels from the runtime library's heap (glibc).
class MallocBuffer final : public Buffer {
public:
    // Null when the size is negative or the pixels cannot be had.
    static MallocBuffer* create(const IntSize& size, std::int32_t format);
    ~MallocBuffer() override;
};

// Pixels from the main heap.
class SharedBuffer final : public Buffer {
public:
    static SharedBuffer* create(const IntSize& size, std::int32_t format);
    ~SharedBuffer() override;
};

// A buffer over the caller's memory of a given capacity in bytes; the caller keeps the pixels.
class WrapperBuffer final : public Buffer {
public:
    // A size that does not fit the capacity leaves the buffer 0 x 0.
    WrapperBuffer(void* pixels, std::uint32_t capacity, const IntSize& size, std::int32_t format);
    std::uint32_t capacity;
};

// 0 and 1 make a 16-bit buffer, 2 a 4-bit one, anything else nothing.
using BufferType = std::int32_t;
Buffer* createBuffer(const IntSize& size, BufferType type);
void destroyBuffer(Buffer* buffer);

void clearBufferWhite(Buffer* buffer);
void clearBuffer(Buffer* buffer, const IntRect& rect, unsigned char r, unsigned char g, unsigned char b);
void blitToBuffer(Buffer* destination, const IntPoint& at, const Buffer* source, const IntRect& sourceRect);
void stretchBlitToBuffer(Buffer* destination, const IntRect& destinationRect, const Buffer* source,
                         const IntRect& sourceRect);
// Lays the fixed colour 0xAD96 over the destination through the mask's 4-bit weights; the source's
// pixels are not read.
void alphaBlitToBuffer(Buffer* destination, const IntPoint& at, const Buffer* source, const Buffer* mask,
                       const IntRect& rect);

// The drawing surface: an EGL pbuffer as large as the display, for OpenVG.
void initialize();
void shutdown();
void*& display();
void*& drawingSurface();
long drawingSurfaceType();
bool isFlipTransformationRequiredForDrawingSurface();
// Reads drawing-surface pixels (bottom-left origin) into the buffer at a point.
void blitToBufferFromDrawingSurface(Buffer* buffer, const IntPoint& at, const IntRect& source);

// OpenVG's vgReadPixels (data, stride in bytes, image format: 3 sRGB 565, 14 A4, then x, y,
// width, height of the surface's pixels, bottom-left origin). The kit lies above this layer, so
// whoever links both installs it (the shared library does; tests do). Without it read-back does
// nothing.
using ReadPixels = void (*)(void* data, std::int32_t stride, std::int32_t format, std::int32_t x, std::int32_t y,
                            std::int32_t width, std::int32_t height);
void installReadPixels(ReadPixels readPixels);

}  // namespace Zephrin::Platform::Graphics
