/*
 * Draws one fixed RGB565 test scene with the raster operations and shows it on display 0 in one of
 * two ways. drawRasterScene only writes pixels into a caller's top-down image. showRasterScene
 * uses the kit entry points directly: a native window, a 16-bit window surface, drawing at the
 * store's top row, a swap, then a full-screen display update. showEglScene goes through the
 * front-end. It draws into a locked pbuffer, unlocks it, copies it into a pixmap laid over the
 * window's store and swaps through the vendor table.
 */
#include "scene.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gfxkit/Kit.h"
#include "graphics/Display.h"
#include "graphics/EglFrontEnd.h"
#include "graphics/Native.h"
#include "graphics/Raster.h"
#include "zlibc/syscalls.h"

namespace gfxscene {
namespace {

// Packs 8-bit channels into 5-6-5 by dropping low bits, e.g. rgb(16, 24, 64) gives (2 << 11) | (6
// << 5) | 8 = 0x10C8.
constexpr std::uint16_t rgb(unsigned r, unsigned g, unsigned b) {
    return static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}

// A 4-bit coverage mask of a disc of radius r centred in a size x size square: one row of
// (size + 7) / 8 words per line.
std::vector<std::uint32_t> discMask(std::uint32_t size, double r, std::uint32_t& stride) {
    // Eight 4-bit nibbles fit in a 32-bit word, so a 64-pixel row takes 8 words.
    stride = (size + 7) / 8;
    std::vector<std::uint32_t> mask(stride * size, 0);
    // For size 64 the centre is 31.5, between the two middle pixels, so the disc is symmetric.
    const double c = (size - 1) / 2.0;
    for (std::uint32_t y = 0; y < size; ++y)
        for (std::uint32_t x = 0; x < size; ++x) {
            const double d = std::hypot(x - c, y - c);
            // Coverage falls linearly over one pixel: for r = 28 it is full up to distance 27.5
            // and zero from 28.5.
            const double cover = std::clamp(r + 0.5 - d, 0.0, 1.0);
            // A distance of exactly 28 gives 0.5 * 15 = 7.5, which lround makes 8.
            const auto a = static_cast<std::uint32_t>(std::lround(cover * 15));
            // Pixel x lands in nibble x % 8 of word x / 8, lowest nibble first; OR is enough
            // because the mask starts zeroed and each nibble is set once.
            mask[y * stride + x / 8] |= a << (4 * (x % 8));
        }
    return mask;
}

}  // namespace

void drawRasterScene(std::uint16_t* top, std::uint32_t stride) {
    // Background and two filled panels.
    RasterFillC16(top, stride, 0, 240, 320, rgb(16, 24, 64));
    RasterFillC16(top, stride, 8, 224, 60, rgb(230, 230, 220));
    RasterFillC16(top + 70 * stride, stride, 8, 108, 90, rgb(200, 40, 40));
    RasterFillC16(top + 70 * stride, stride, 124, 108, 90, rgb(40, 160, 60));

    // A gradient of 4 x 4 pixels stretched to 224 x 40.
    const std::uint16_t gradient[16] = {rgb(255, 0, 0),   rgb(255, 255, 0), rgb(0, 255, 0),   rgb(0, 255, 255),
                                        rgb(255, 0, 255), rgb(255, 255, 255), rgb(0, 0, 0),   rgb(0, 0, 255),
                                        rgb(0, 0, 255),   rgb(0, 0, 0),     rgb(255, 255, 255), rgb(255, 0, 255),
                                        rgb(0, 255, 255), rgb(0, 255, 0),   rgb(255, 255, 0), rgb(255, 0, 0)};
    // The lower two source rows are the upper two in reverse order, so the stretched gradient runs
    // back on itself.
    RasterStretchBltC16(gradient, 4, 0, 4, 4, top + 14 * stride, stride, 16, 208, 40);

    // Overlapping copies within the image: a strip across the red panel's top edge moved
    // down-right into it, one across the green panel's lower right corner moved up-left.
    RasterCopyC16(top + 60 * stride, stride, 0, top + 75 * stride, stride, 20, 100, 30);
    // Both copies read and write overlapping regions of the same image. The first moves 15 rows
    // down and 20 columns right, the second 10 rows up and 20 columns left, so the copy is
    // exercised in both overlap directions.
    RasterCopyC16(top + 140 * stride, stride, 140, top + 130 * stride, stride, 120, 100, 30);

    // Discs blended through 4-bit masks (one inverted: a hole in a square).
    std::uint32_t maskStride = 0;
    // Radius 28 in a 64-pixel square leaves about three pixels of zero coverage at each edge.
    const auto disc = discMask(64, 28, maskStride);
    RasterAlphaBlendC16(top + 170 * stride, stride, 16, disc.data(), maskStride, 0, 64, 64, rgb(255, 200, 0), 0);
    RasterAlphaBlendC16(top + 170 * stride, stride, 88, disc.data(), maskStride, 0, 64, 64, rgb(0, 200, 255), 0);
    // XOR with all ones turns each nibble a into 15 - a: the disc's centre becomes 0 and its
    // surround 15.
    RasterAlphaBlendC16(top + 170 * stride, stride, 160, disc.data(), maskStride, 0, 64, 64, rgb(255, 255, 255),
                        0xFFFFFFFF);

    // A sprite copied with a colour key: a diamond on a magenta key.
    const std::uint16_t key = rgb(255, 0, 255);
    // The sprite starts as all key colour; only the diamond is overwritten.
    std::vector<std::uint16_t> sprite(32 * 32, key);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if (std::abs(x - 16) + std::abs(y - 16) < 14) sprite[y * 32 + x] = rgb(255, 255, 255 - 8 * y);
    // Blue falls by 8 per row inside the diamond (rows 3 to 29), from 231 down to 23, so it never
    // goes below zero. The six copies start 36 pixels apart, the last ending at column 224.
    for (int i = 0; i < 6; ++i)
        RasterColorKeyCopyC16(sprite.data(), 32, 0, top + 244 * stride, stride, 12 + 36 * i, 32, 32, key);

    // A mono bitmap (a checker of 4-pixel squares with a diagonal) expanded in two colours.
    std::vector<std::uint8_t> bits(28 * 24, 0);
    // Each row is 28 bytes, which is 224 bits, least significant bit first. The diagonal sets one
    // pixel in every 24 columns of each row.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 224; ++x)
            if (((x / 4 + y / 4) % 2 == 0) || x % 24 == y) bits[y * 28 + x / 8] |= static_cast<std::uint8_t>(1u << (x % 8));
    RasterExpandMonoC16(bits.data(), 28, 0, top + 288 * stride, stride, 8, 224, 24, rgb(250, 250, 250),
                        rgb(60, 60, 90), 0);
}

// Each failure returns at once with its message in error.
bool showRasterScene(std::string& error) {
    NativeClearWindowSlots();
    std::uint32_t window = 0;
    const NativeCreateParams params{0};
    if (NativeCreateWindow(&window, &params) != NATIVE_SUCCESS) {
        error = "no native window";
        return false;
    }
    EGLDisplay display = eglGetDisplayMRVL(0);
    if (display == EGL_NO_DISPLAY || !eglInitializeMRVL(display, nullptr, nullptr)) {
        error = "no kit display";
        return false;
    }
    // Exactly one config is requested; a count other than 1 is treated as failure.
    const EGLint wanted[] = {EGL_BUFFER_SIZE, 16, EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE,
                             EGL_OPENVG_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!eglChooseConfigMRVL(display, wanted, &config, 1, &count) || count != 1) {
        error = "no 16-bit window config";
        return false;
    }
    EGLSurface surface = eglCreateWindowSurfaceMRVL(display, config, window, nullptr);
    if (surface == EGL_NO_SURFACE) {
        error = "no window surface";
        return false;
    }
    // Rows are addressed from the top row so that drawRasterScene can keep its top-down layout.
    const simgfxkit::StoreView store = simgfxkit::surfaceStore(surface);
    // The store's rows run bottom-up: its top row is the last one from the first.
    auto* topRow = reinterpret_cast<std::uint16_t*>(static_cast<std::uint8_t*>(store.firstRow) +
                                                    static_cast<std::ptrdiff_t>(store.height - 1) * store.stride);
    drawRasterScene(topRow, static_cast<std::uint32_t>(store.width));
    // The swap moves the drawn store into the frame buffer, so all drawing must finish first.
    if (!eglSwapBuffersMRVL(display, surface)) {
        error = "swap failed";
        return false;
    }
    const DisplayMode* mode = queryDisplayMode(0);
    // The rectangle spans the whole mode, so the entire frame buffer is pushed to the screen.
    zlibc::sys_display_update(0, 0, 0, mode->width, mode->height);
    eglDestroySurfaceMRVL(display, surface);
    NativeDestroyWindow(window);
    return true;
}

bool showEglScene(std::string& error) {
    // Builds the message from the step and eglGetError read right after the failing call, e.g.
    // "eglInitialize failed, EGL error 0x3003"; it returns false so a caller can write return
    // failed(...).
    const auto failed = [&](const char* step) {
        error = std::string(step) + " failed, EGL error 0x" + [] {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(eglGetError()));
            return std::string(hex);
        }();
        return false;
    };
    // Done before graphics start-up and before the first front-end call.
    simgfxkit::installInFrontEnd();
    const GraphicsOptions options{};
    initializeGraphics(&options);
    EGLDisplay display = eglGetDisplay(0xFF);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return failed("eglInitialize");
    // OpenVG is bound before choosing a config that asks for the OpenVG renderable bit.
    if (!eglBindAPI(EGL_OPENVG_API)) return failed("eglBindAPI");
    const EGLint wanted[] = {EGL_BUFFER_SIZE, 16, EGL_ALPHA_MASK_SIZE, 8, EGL_SURFACE_TYPE, EGL_WINDOW_BIT,
                             EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT, EGL_NONE};
    EGLConfig windowConfig = nullptr;
    EGLint count = 0;
    if (!eglChooseConfig(display, wanted, &windowConfig, 1, &count) || count != 1) return failed("eglChooseConfig");

    std::uint32_t window = 0;
    const NativeCreateParams params{0};
    // The clip covers columns 16 to 223 and rows 24 to 295 of the window.
    const NativeRect16 clip{kEglClipX, kEglClipY, kEglClipWidth, kEglClipHeight};
    if (NativeCreateWindow(&window, &params) != NATIVE_SUCCESS || NativeSetClipRect(window, &clip) != NATIVE_SUCCESS) {
        error = "no native window";
        return false;
    }
    EGLSurface windowSurface = eglCreateWindowSurface(display, windowConfig, window, nullptr);
    if (windowSurface == EGL_NO_SURFACE) return failed("eglCreateWindowSurface");

    // A display-sized front-end pbuffer of config 1, drawn through its lock pointer.
    const auto config1 = reinterpret_cast<EGLConfig>(std::uintptr_t{1});
    EGLSurface pbuffer = eglCreatePbufferSurface(display, config1, nullptr);
    // The surface must be locked before its bitmap pointer and pitch can be queried.
    if (pbuffer == EGL_NO_SURFACE || !eglLockSurfaceKHR(display, pbuffer, nullptr)) return failed("pbuffer lock");
    EGLAttribKHR pointer = 0;
    EGLint pitch = 0;
    if (!eglQuerySurface64KHR(display, pbuffer, EGL_BITMAP_POINTER_KHR, &pointer) ||
        !eglQuerySurface(display, pbuffer, EGL_BITMAP_PITCH_KHR, &pitch))
        return failed("lock query");
    // The pitch is in bytes, so halving gives pixels for RGB565, e.g. 480 bytes gives a stride of
    // 240.
    drawRasterScene(reinterpret_cast<std::uint16_t*>(pointer), static_cast<std::uint32_t>(pitch / 2));
    // The pbuffer is unlocked before eglCopyBuffers reads from it.
    if (!eglUnlockSurfaceKHR(display, pbuffer)) return failed("eglUnlockSurfaceKHR");

    // The window's store as an RGB565 pixmap: the kit surface is the draw surface of a kit context.
    EGLContext context = eglCreateContext(display, windowConfig, nullptr, nullptr);
    if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, windowSurface, windowSurface, context))
        return failed("eglMakeCurrent");
    const simgfxkit::StoreView store = simgfxkit::surfaceStore(eglGetCurrentSurfaceMRVL(EGL_DRAW));
    NativePixmapDescriptor pixmap{};
    pixmap.format = 0xC5;
    pixmap.width = static_cast<std::uint16_t>(store.width);
    pixmap.height = static_cast<std::uint16_t>(store.height);
    // A negated pitch with pixels set at row height - 1 walks the store top-down, the same
    // addressing as the raster path's top row.
    pixmap.pitch = static_cast<std::uint16_t>(-store.stride);
    pixmap.pixels = static_cast<std::uint8_t*>(store.firstRow) + static_cast<std::ptrdiff_t>(store.height - 1) * store.stride;
    if (!eglCopyBuffers(display, pbuffer, &pixmap)) return failed("eglCopyBuffers");
    if (!eglVendorTableQov()->eglSwapBuffers(display, windowSurface)) return failed("vendor eglSwapBuffers");

    // The context is released before it and the surfaces are destroyed.
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display, context);
    eglDestroySurface(display, pbuffer);
    eglDestroySurface(display, windowSurface);
    NativeDestroyWindow(window);
    return true;
}

}  // namespace gfxscene
