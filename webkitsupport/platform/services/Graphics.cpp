/*
 * Manages pixel buffers in two formats, 0 with 16 bits per pixel and 1 with 4, and fills, copies,
 * scales and mask-blends rectangles of them through the Raster routines after clipping in 64-bit
 * arithmetic. Rows are stride bytes apart, a stride being the row's bytes rounded up to a multiple
 * of 4. MallocBuffer, SharedBuffer and WrapperBuffer differ in where their pixels come from, and
 * only a WrapperBuffer may change size. initialize sets up an EGL display and an OpenVG pbuffer
 * surface sized to the display mode, shutdown tears them down, and a separately installed
 * ReadPixels callback copies from that surface into a buffer.
 */
#include "services/Graphics.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "graphics/Display.h"
#include "graphics/EglFrontEnd.h"
#include "graphics/Raster.h"
#include "zlibc/syscalls.h"
#include "memorymanagement/ZephrinMalloc.h"

namespace Zephrin::Platform::Graphics {

namespace {

constexpr std::uint16_t kMaskColour = 0xAD96;

// Format 0 has 16 bits per pixel and format 1 has 4; any other format has 0, which gives a stride
// of 0.
std::uint32_t bitsPerPixel(std::int32_t format) {
    return format == 0 ? 16 : format == 1 ? 4 : 0;
}

// Stride x height in 64 bits; a negative size gives 0 bytes (callers refuse it first).
std::uint64_t pixelBytes(const IntSize& size, std::int32_t format) {
    if (size.width < 0 || size.height < 0) return 0;
    // Multiplied in 64 bits so a large stride times height cannot wrap: width 40000 in format 0
    // with height 60000 gives 80000 times 60000, or 4.8 billion bytes.
    return std::uint64_t{bufferStride(size.width, format)} * static_cast<std::uint64_t>(size.height);
}

// Byte address of row y; the column is added by the caller or passed to the Raster routines as a
// separate x.
std::uint8_t* row(const Buffer* buffer, std::int64_t y) {
    return buffer->pixels + static_cast<std::size_t>(y) * buffer->stride;
}

// A rectangle in 64 bits, so clipping never overflows.
struct Span {
    std::int64_t x, y, width, height;
};

Span spanOf(const IntRect& r) {
    return {r.location.x, r.location.y, r.size.width, r.size.height};
}

// Clips a rectangle against a buffer of the given size.
void clipTo(Span& s, const IntSize& size) {
    // Example: rect (-5, 2, 20, 10) in a 12x8 buffer becomes x 0 and width 15, then width min(15,
    // 12) = 12 and height min(10, 8 - 2) = 6. A rectangle wholly outside ends with width or height
    // below 1, which callers check.
    if (s.x < 0) s.width += s.x, s.x = 0;
    if (s.y < 0) s.height += s.y, s.y = 0;
    s.width = std::min<std::int64_t>(s.width, size.width - s.x);
    s.height = std::min<std::int64_t>(s.height, size.height - s.y);
}

// Clips a source rectangle and its placement at (dx, dy) against both buffers, moving both by the
// same amounts. False when nothing is left.
bool clipPair(Span& src, std::int64_t& dx, std::int64_t& dy, const IntSize& sourceSize, const IntSize& destSize) {
    // Every cut moves both sides by the same amount: source (-3, 0, 10, 4) placed at (2, 1)
    // becomes source x 0 and width 7, placed at (5, 1), so each pixel still lands where it would
    // have without clipping.
    if (src.x < 0) src.width += src.x, dx -= src.x, src.x = 0;
    if (src.y < 0) src.height += src.y, dy -= src.y, src.y = 0;
    if (dx < 0) src.width += dx, src.x -= dx, dx = 0;
    if (dy < 0) src.height += dy, src.y -= dy, dy = 0;
    // The final size is bounded by what remains of the source and by the room left in the
    // destination.
    src.width = std::min({src.width, sourceSize.width - src.x, destSize.width - dx});
    src.height = std::min({src.height, sourceSize.height - src.y, destSize.height - dy});
    return src.width > 0 && src.height > 0;
}

bool usable(const Buffer* b) {
    return b != nullptr && b->pixels != nullptr;
}

ReadPixels gReadPixels = nullptr;
void* gDisplay = nullptr;
void* gSurface = nullptr;

}  // namespace

std::uint32_t bufferStride(std::int32_t width, std::int32_t format) {
    // The byte count is truncated and then rounded up to a multiple of 4: width 10 in format 0
    // gives 20, width 11 gives 22 rounded to 24, and width 5 in format 1 gives 2 rounded to 4.
    return ((static_cast<std::uint32_t>(width) * bitsPerPixel(format)) / 8 + 3) & ~3u;
}

// An unchanged size succeeds for any buffer. Otherwise only a WrapperBuffer may resize, and only
// within its capacity; its pixels stay where they are and just size and stride change.
bool Buffer::resize(const IntSize& newSize) {
    if (newSize.width == size.width && newSize.height == size.height) return true;
    auto* wrapper = dynamic_cast<WrapperBuffer*>(this);
    if (wrapper == nullptr || newSize.width < 0 || newSize.height < 0) return false;
    // Example: capacity 800 in format 0 allows 20x20 (stride 40, 800 bytes) but refuses 21x20
    // (stride 44, 880 bytes).
    if (pixelBytes(newSize, format) > wrapper->capacity) return false;
    size = newSize;
    stride = bufferStride(newSize.width, format);
    return true;
}

namespace {
// A buffer of a kind whose pixels come from the given allocator; null when the size is negative or
// either allocation fails.
template <class Kind>
Kind* makeBuffer(const IntSize& size, std::int32_t format, void* (*allocate)(std::size_t)) {
    if (size.width < 0 || size.height < 0) return nullptr;
    std::uint64_t bytes = pixelBytes(size, format);
    // Sizes above PTRDIFF_MAX are refused before anything is allocated.
    if (bytes > PTRDIFF_MAX) return nullptr;
    auto* buffer = new Kind;
    if (buffer == nullptr) return nullptr;
    // A zero-byte size still allocates 1 byte, so a zero-size buffer has non-null pixels and
    // passes usable.
    buffer->pixels = static_cast<std::uint8_t*>(allocate(bytes == 0 ? 1 : static_cast<std::size_t>(bytes)));
    if (buffer->pixels == nullptr) {
        delete buffer;
        return nullptr;
    }
    buffer->size = size;
    buffer->stride = bufferStride(size.width, format);
    buffer->format = format;
    return buffer;
}
}  // namespace

MallocBuffer* MallocBuffer::create(const IntSize& size, std::int32_t format) {
    return makeBuffer<MallocBuffer>(size, format, std::malloc);
}

MallocBuffer::~MallocBuffer() {
    std::free(pixels);
}

SharedBuffer* SharedBuffer::create(const IntSize& size, std::int32_t format) {
    return makeBuffer<SharedBuffer>(size, format, allocateGraphicsMemory);
}

SharedBuffer::~SharedBuffer() {
    if (pixels != nullptr) freeGraphicsMemory(pixels);
}

// Borrows memory of the given byte capacity. stride starts as that of a zero-width row, and resize
// then sets size and stride only when wanted fits in bytes.
WrapperBuffer::WrapperBuffer(void* memory, std::uint32_t bytes, const IntSize& wanted, std::int32_t pixelFormat)
    : capacity(bytes) {
    pixels = static_cast<std::uint8_t*>(memory);
    format = pixelFormat;
    stride = bufferStride(0, pixelFormat);
    resize(wanted);
}

// Types 0 and 1 both give a 16-bit format-0 buffer, type 2 a 4-bit format-1 buffer, and any other
// type null.
Buffer* createBuffer(const IntSize& size, BufferType type) {
    switch (type) {
        case 0:
        case 1:
            return SharedBuffer::create(size, 0);
        case 2:
            return SharedBuffer::create(size, 1);
        default:
            return nullptr;
    }
}

void destroyBuffer(Buffer* buffer) {
    delete buffer;
}

// Covers stride times height bytes, padding included, setting every bit whatever the format.
void clearBufferWhite(Buffer* buffer) {
    if (!usable(buffer)) return;
    std::memset(buffer->pixels, 0xFF, static_cast<std::size_t>(pixelBytes(buffer->size, buffer->format)));
}

void clearBuffer(Buffer* buffer, const IntRect& rect, unsigned char r, unsigned char g, unsigned char b) {
    if (!usable(buffer) || buffer->format != 0) return;
    Span s = spanOf(rect);
    clipTo(s, buffer->size);
    if (s.width < 1 || s.height < 1) return;
    // Keeps the top 5 bits of red and blue and the top 6 of green: r 255, g 128, b 0 gives (31 <<
    // 11) | (32 << 5) = 0xFC00.
    auto colour = static_cast<std::uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
    // stride / 2 turns the byte stride into 16-bit pixels; the pointer is to the first clipped
    // row, and x is passed separately.
    RasterFillC16(reinterpret_cast<std::uint16_t*>(row(buffer, s.y)), buffer->stride / 2,
                  static_cast<std::uint32_t>(s.x), static_cast<std::uint32_t>(s.width),
                  static_cast<std::uint32_t>(s.height), colour);
}

void blitToBuffer(Buffer* destination, const IntPoint& at, const Buffer* source, const IntRect& sourceRect) {
    if (!usable(destination) || !usable(source)) return;
    if (sourceRect.size.width < 1 || sourceRect.size.height < 1) return;
    // Only format 0 on both sides is copied; any other pairing is ignored without notice.
    if (source->format != destination->format || destination->format != 0) return;
    Span s = spanOf(sourceRect);
    std::int64_t dx = at.x, dy = at.y;
    // Clipping moves source and destination together, and the two row pointers then start at the
    // clipped y values.
    if (!clipPair(s, dx, dy, source->size, destination->size)) return;
    RasterCopyC16(reinterpret_cast<const std::uint16_t*>(row(source, s.y)), source->stride / 2,
                  static_cast<std::uint32_t>(s.x), reinterpret_cast<std::uint16_t*>(row(destination, dy)),
                  destination->stride / 2, static_cast<std::uint32_t>(dx), static_cast<std::uint32_t>(s.width),
                  static_cast<std::uint32_t>(s.height));
}

void stretchBlitToBuffer(Buffer* destination, const IntRect& destinationRect, const Buffer* source,
                         const IntRect& sourceRect) {
    if (!usable(destination) || !usable(source)) return;
    if (sourceRect.size.width < 1 || sourceRect.size.height < 1 || destinationRect.size.width < 1 ||
        destinationRect.size.height < 1)
        return;
    if (source->format != destination->format || destination->format != 0) return;
    // Each rectangle is clipped against its own buffer; a clipped one scales what is left.
    Span s = spanOf(sourceRect);
    Span d = spanOf(destinationRect);
    clipTo(s, source->size);
    clipTo(d, destination->size);
    if (s.width < 1 || s.height < 1 || d.width < 1 || d.height < 1) return;
    RasterStretchBltC16(reinterpret_cast<const std::uint16_t*>(row(source, s.y)), source->stride / 2,
                        static_cast<std::uint32_t>(s.x), static_cast<std::uint32_t>(s.width),
                        static_cast<std::uint32_t>(s.height), reinterpret_cast<std::uint16_t*>(row(destination, d.y)),
                        destination->stride / 2, static_cast<std::uint32_t>(d.x), static_cast<std::uint32_t>(d.width),
                        static_cast<std::uint32_t>(d.height));
}

void alphaBlitToBuffer(Buffer* destination, const IntPoint& at, const Buffer* source, const Buffer* mask,
                       const IntRect& rect) {
    // The rectangle addresses the mask, so it is clipped against the mask's size and the
    // destination's; source is checked only for null and for its format.
    if (!usable(destination) || !usable(mask) || source == nullptr) return;
    if (rect.size.width < 1 || rect.size.height < 1) return;
    if (source->format != 0 || destination->format != 0 || mask->format != 1) return;
    Span s = spanOf(rect);
    std::int64_t dx = at.x, dy = at.y;
    if (!clipPair(s, dx, dy, mask->size, destination->size)) return;
    // The mask's x counts 4-bit pixels; its stride counts 32-bit words.
    RasterAlphaBlendC16(reinterpret_cast<std::uint16_t*>(row(destination, dy)), destination->stride / 2,
                        static_cast<std::uint32_t>(dx), reinterpret_cast<const std::uint32_t*>(row(mask, s.y)),
                        mask->stride / 4, static_cast<std::uint32_t>(s.x), static_cast<std::uint32_t>(s.width),
                        static_cast<std::uint32_t>(s.height), kMaskColour, 0);
}

// Until a callback is installed, blitToBufferFromDrawingSurface does nothing, and installing null
// turns it off again.
void installReadPixels(ReadPixels readPixels) {
    gReadPixels = readPixels;
}

// Runs only once, since a non-null gDisplay means it already ran. The pbuffer takes the size of
// the display mode found through sys_display_lookup, and only the first matching config is asked
// for.
void initialize() {
    if (gDisplay != nullptr) return;
    gDisplay = eglGetDisplay(0xFF);
    eglInitialize(gDisplay, nullptr, nullptr);
    eglBindAPI(EGL_OPENVG_API);
    std::uint8_t id = 0;
    zlibc::sys_display_lookup(-1, &id);
    const DisplayMode* mode = queryDisplayMode(id);
    EGLint width = mode->width, height = mode->height;
    const EGLint configAttributes[] = {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                                       EGL_ALPHA_MASK_SIZE, 1, EGL_LUMINANCE_SIZE, EGL_DONT_CARE,
                                       EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT,
                                       EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    eglChooseConfig(gDisplay, configAttributes, &config, 1, &count);
    const EGLint surfaceAttributes[] = {EGL_WIDTH, width, EGL_HEIGHT, height,
                                        EGL_VG_COLORSPACE, EGL_VG_COLORSPACE_sRGB,
                                        EGL_VG_ALPHA_FORMAT, EGL_VG_ALPHA_FORMAT_PRE, EGL_NONE};
    gSurface = eglCreatePbufferSurface(gDisplay, config, surfaceAttributes);
}

// The surface is destroyed before the display is terminated, and both are reset to null so
// initialize can run again.
void shutdown() {
    if (gDisplay == nullptr) return;
    if (gSurface != nullptr) {
        eglDestroySurface(gDisplay, gSurface);
        gSurface = nullptr;
    }
    eglTerminate(gDisplay);
    gDisplay = nullptr;
}

void blitToBufferFromDrawingSurface(Buffer* buffer, const IntPoint& at, const IntRect& source) {
    if (!usable(buffer) || gReadPixels == nullptr) return;
    if (source.size.width < 1 || source.size.height < 1) return;
    if (buffer->format != 0 && buffer->format != 1) return;
    // Only the buffer bounds the copy here; the surface clips its own reads.
    Span s = spanOf(source);
    Span d{at.x, at.y, s.width, s.height};
    // Cutting off a negative destination offset moves the source start by the same amount: at x -4
    // with source x 10 gives source x 14 and a width 4 narrower.
    if (d.x < 0) s.x -= d.x, d.width += d.x, d.x = 0;
    if (d.y < 0) s.y -= d.y, d.height += d.y, d.y = 0;
    d.width = std::min<std::int64_t>(d.width, buffer->size.width - d.x);
    d.height = std::min<std::int64_t>(d.height, buffer->size.height - d.y);
    if (d.width < 1 || d.height < 1) return;
    // Format 0 starts d.x * 2 bytes into the row, while format 1 packs two pixels per byte and so
    // starts d.x / 2 bytes in.
    if (buffer->format == 0)
        gReadPixels(row(buffer, d.y) + d.x * 2, static_cast<std::int32_t>(buffer->stride), 3,
                    static_cast<std::int32_t>(s.x), static_cast<std::int32_t>(s.y), static_cast<std::int32_t>(d.width),
                    static_cast<std::int32_t>(d.height));
    else
        gReadPixels(row(buffer, d.y) + d.x / 2, static_cast<std::int32_t>(buffer->stride), 14,
                    static_cast<std::int32_t>(s.x), static_cast<std::int32_t>(s.y), static_cast<std::int32_t>(d.width),
                    static_cast<std::int32_t>(d.height));
}

// Returned by reference, so callers can read or replace the stored display, and through
// drawingSurface the stored surface.
void*& display() {
    return gDisplay;
}

void*& drawingSurface() {
    return gSurface;
}

long drawingSurfaceType() {
    return 1;
}

bool isFlipTransformationRequiredForDrawingSurface() {
    return false;
}

}  // namespace Zephrin::Platform::Graphics
