// Native windows of display 0 and the kit's callbacks. Window creation and destruction belong to
// one thread at a time; the slots take no lock.
#include "graphics/Native.h"

#include <atomic>
#include <cstring>

#include "graphics/Display.h"
#include "graphics/KD.h"
#include "graphics/Verbosity.h"
#include "quemo/log.h"

using graphics::gatedLog;
using hollowreed::quemo::log;

namespace {

// Each entry is indexed by the low byte of a window handle, and null marks a free slot. Accesses
// take no lock.
NativeWindow* gSlots[kNativeWindowSlots];
// An 8-bit counter placed in the top byte of every handle. It skips 0, so every handle has a
// non-zero top byte. Its values repeat after 255 creations.
std::atomic<std::uint8_t> gGeneration{0};

// Converts the value to unsigned so it matches the %x format.
unsigned hex(std::uint32_t v) { return v; }

}  // namespace

extern "C" {

// Only forgets the windows; it does not free them. Any window still in a slot can then no longer
// be reached through its handle.
void NativeClearWindowSlots() {
    for (NativeWindow*& slot : gSlots) slot = nullptr;
}

std::uint32_t NativeCreateWindow(std::uint32_t* handle, const NativeCreateParams* params) {
    gatedLog(2, "NativeCreateWindow");
    if (handle == nullptr || params == nullptr) return NATIVE_BAD_PARAMETER;
    const std::uint8_t display = params->displayId;
    // Only display 0 is accepted.
    if (display >= 1) {
        log(1, "Invalid display: %d", display);
        return NATIVE_BAD_DISPLAY;
    }
    std::uint32_t slot = 0;
    while (slot < kNativeWindowSlots && gSlots[slot] != nullptr) ++slot;
    if (slot == kNativeWindowSlots) {
        log(1, "No window handles: display %d", display);
        return NATIVE_NO_WINDOW_SLOT;
    }
    auto* window = static_cast<NativeWindow*>(kdMalloc(sizeof(NativeWindow)));
    if (window == nullptr) {
        log(1, "Not enough memory for window");
        return NATIVE_NO_MEMORY;
    }
    std::memset(window, 0, sizeof *window);
    window->displayId = display;
    window->slot = static_cast<std::uint8_t>(slot);
    gatedLog(2, "Window: display %d window %d", display, static_cast<int>(slot));
    const DisplayMode* mode = queryDisplayMode(display);
    window->x = window->y = 0;
    window->width = mode->width;
    window->height = mode->height;
    window->clipX = window->clipY = 0;
    window->clipWidth = mode->width;
    window->clipHeight = mode->height;
    gatedLog(2, "Window: x: %d y: %d width: %d height: %d", window->x, window->y, window->width, window->height);
    window->level = 0;
    window->inUseByEgl = 0;
    std::uint8_t generation = gGeneration.load(std::memory_order_relaxed);
    std::uint8_t next;
    // The compare-exchange retries until this thread claims a unique next value. A generation of
    // 255 wraps to 0 and is bumped to 1.
    do {
        next = static_cast<std::uint8_t>(generation + 1);
        if (next == 0) next = 1;
    } while (!gGeneration.compare_exchange_weak(generation, next, std::memory_order_relaxed));
    // The handle packs generation, display and slot. For example, generation 3, display 0 and slot
    // 2 give 0x03000002; bits 8 to 15 stay zero.
    window->handle = static_cast<std::uint32_t>(next) << 24 | static_cast<std::uint32_t>(display) << 16 | slot;
    *handle = window->handle;
    gSlots[slot] = window;
    window->valid = 1;
    return NATIVE_SUCCESS;
}

// The display byte must be 0 and the slot in range. The full handle is then compared, so a handle
// from a destroyed window is rejected once its slot holds a window with another generation.
NativeWindow* NativeTranslateHandleInt(std::uint32_t handle) {
    gatedLog(2, "NativeTranslateHandleInt");
    const std::uint32_t display = (handle >> 16) & 0xFF;
    const std::uint32_t slot = handle & 0xFF;
    if (display != 0 || slot >= kNativeWindowSlots) return nullptr;
    NativeWindow* window = gSlots[slot];
    return window != nullptr && window->handle == handle ? window : nullptr;
}

// Accepts only a valid window on the given display that EGL is not using, at level 0. It does not
// itself mark the window as in use.
std::uint32_t NativeCheckWindowInt(std::uint32_t handle, const std::uint8_t* displayId, std::uint32_t level) {
    gatedLog(2, "NativeCheckWindowInt");
    if (displayId == nullptr) return NATIVE_BAD_PARAMETER;
    NativeWindow* window = NativeTranslateHandleInt(handle);
    if (window == nullptr) {
        log(1, "Invalid window handle: 0x%08x", hex(handle));
        return NATIVE_BAD_HANDLE;
    }
    if (window->valid == 0) {
        log(1, "Invalid window: 0x%08x", hex(handle));
        return NATIVE_INVALID_WINDOW;
    }
    if (window->displayId != *displayId) {
        log(1, "Display %d is invalid for window 0x%08x", *displayId, hex(handle));
        return NATIVE_BAD_PARAMETER;
    }
    if (window->inUseByEgl != 0) {
        log(1, "Window 0x%08x is already used by EGL", hex(handle));
        return NATIVE_BAD_PARAMETER;
    }
    if (level != 0) {
        log(1, "Level %d is invalid for window 0x%08x", static_cast<int>(level), hex(handle));
        return NATIVE_BAD_PARAMETER;
    }
    window->level = 0;
    return NATIVE_SUCCESS;
}

std::uint32_t NativeDestroyWindow(std::uint32_t handle) {
    gatedLog(2, "NativeDestroyWindow");
    NativeWindow* window = NativeTranslateHandleInt(handle);
    if (window == nullptr) {
        log(1, "Invalid window handle 0x%08x", hex(handle));
        return NATIVE_BAD_HANDLE;
    }
    if (window->inUseByEgl != 0) {
        log(1, "Window 0x%08x in use by EGL", hex(handle));
        return NATIVE_WINDOW_IN_USE;
    }
    // The window is marked invalid and its slot freed before the memory is released.
    window->valid = 0;
    gSlots[window->slot] = nullptr;
    kdFree(window);
    return NATIVE_SUCCESS;
}

std::uint32_t NativeSetClipRect(std::uint32_t handle, const NativeRect16* rect) {
    gatedLog(2, "NativeSetClipRect");
    NativeWindow* window = NativeTranslateHandleInt(handle);
    if (window == nullptr) {
        log(1, "Invalid window handle 0x%08x", hex(handle));
        return NATIVE_BAD_HANDLE;
    }
    if (rect == nullptr) {
        log(1, "Invalid clipRect parameter");
        return NATIVE_BAD_PARAMETER;
    }
    if (window->valid == 0) {
        log(1, "Invalid window: 0x%08x", hex(handle));
        return NATIVE_INVALID_WINDOW;
    }
    // Sums in 32 bits: a clip reaching past 65,535 is cut to the window, not wrapped.
    const std::uint32_t w = window->width, h = window->height;
    // Each origin is clamped to the window, and each extent is shortened so that origin plus
    // extent stays within the window. On a 320-wide window, x=300 with width 50 gives width 20,
    // and x=400 gives x=320 with width 0.
    const std::uint32_t x = rect->x < w ? rect->x : w;
    const std::uint32_t y = rect->y < h ? rect->y : h;
    window->clipX = static_cast<std::uint16_t>(x);
    window->clipY = static_cast<std::uint16_t>(y);
    window->clipWidth = static_cast<std::uint16_t>(x + rect->width > w ? w - x : rect->width);
    window->clipHeight = static_cast<std::uint16_t>(y + rect->height > h ? h - y : rect->height);
    gatedLog(2, "ClipRect x: %d y: %d width: %d height: %d", window->clipX, window->clipY, window->clipWidth,
             window->clipHeight);
    return NATIVE_SUCCESS;
}

std::uint32_t NativeGetAttrib(std::uint32_t attribute, std::int32_t* value) {
    if (value == nullptr) {
        log(1, "Invalid value parameter: 0x%08x", 0u);
        return NATIVE_BAD_PARAMETER;
    }
    // kNativeAttribute5050 is the only attribute recognised, and it always reads as 1.
    if (attribute == kNativeAttribute5050) {
        *value = 1;
        return NATIVE_SUCCESS;
    }
    log(1, "Invalid attribute: 0x%04x", hex(attribute));
    return NATIVE_BAD_ATTRIBUTE;
}

std::int32_t* nativeCreateWindowDeprecated(std::int32_t* out) {
    log(1, "This function has been deprecated - use NativeCreateWindow instead");
    *out = 0;
    return out;
}

// Initialize, finalize and finish only log. The two that return a value always report 1.
std::int32_t nativeInitialize(void*) {
    log(2, "Native initialize");
    return 1;
}

void nativeFinalize() { log(2, "Native finalize"); }

std::int32_t nativeFinish() {
    log(2, "Native finish");
    return 1;
}

std::int32_t nativeGetDisplayInfo(std::uint32_t displayId, NativeDisplayInfo* info) {
    log(2, "Native get display info");
    // displayId is not checked here. Both scale values are multiplied by 1000 into integers, and
    // the last field is their integer ratio, set to 0 when the vertical value is 0. For example,
    // 4000 and 3000 give 1.
    const DisplayMode* mode = queryDisplayMode(static_cast<std::uint8_t>(displayId));
    const std::int32_t h = static_cast<std::int32_t>(mode->horizontal * 1000);
    const std::int32_t v = static_cast<std::int32_t>(mode->vertical * 1000);
    *info = {static_cast<std::int32_t>(displayId), NATIVE_PIXFMT_RGB565, mode->width, mode->height, h, v,
             v != 0 ? h / v : 0};
    return 1;
}

std::int32_t nativeGetWinSurfaceInfo(std::uint32_t handle, NativeWinSurfaceInfo* info) {
    NativeWindow* window = NativeTranslateHandleInt(handle);
    if (window == nullptr) {
        log(1, "Invalid window handle 0x%08x", hex(handle));
        return 0;
    }
    const DisplayMode* mode = queryDisplayMode(window->displayId);
    log(2, "Native get surface info");
    // The size comes from the display mode, not the window. The pixel size is 2 bytes, and the
    // value after it is -2*w, which is -640 for width 320.
    const std::int32_t w = mode->width, h = mode->height;
    *info = {NATIVE_PIXFMT_RGB565, w, h, 2, -2 * w, 0, nullptr};
    log(2, "Returning %d %d %d %d", h, w, 2, -2 * w);
    return 1;
}

void nativeReleaseWinSurfaceInfo(std::uint32_t, NativeWinSurfaceInfo*) { log(2, "Native release surface info"); }

// Even for a valid handle the lock is refused and 0 is returned.
std::int32_t nativeLockWinSurface(std::uint32_t handle, void*) {
    NativeWindow* window = NativeTranslateHandleInt(handle);
    if (window == nullptr) {
        log(1, "Invalid window handle 0x%08x", hex(handle));
        return 0;
    }
    log(2, "Native lock win surface id = %d", window->displayId);
    log(1, "nativeLockWinSurface not supported in user mode");
    return 0;
}

void nativeUnlockWinSurface(std::uint32_t, void*) { log(2, "Native unlock win surface"); }

// rect receives exclusive edges: a clip of 10,20 sized 100x50 gives 10, 20, 110, 70. flag is
// always written and must be non-null. With a null rect the handle is never checked.
std::int32_t nativeGetWinClipRect(std::uint32_t handle, void*, std::int32_t* rect, void*, std::int32_t* flag) {
    if (rect != nullptr) {
        NativeWindow* window = NativeTranslateHandleInt(handle);
        if (window == nullptr) {
            log(1, "Invalid window handle 0x%08x", hex(handle));
            return 0;
        }
        rect[0] = window->clipX;
        rect[1] = window->clipY;
        rect[2] = window->clipX + window->clipWidth;
        rect[3] = window->clipY + window->clipHeight;
        gatedLog(2, "ClipRect left: %d bottom: %d right: %d top: %d", rect[0], rect[1], rect[2], rect[3]);
    }
    *flag = 1;
    return 1;
}

std::int32_t nativeGetPixmapInfo(const KitPixmap* pixmap, NativePixmapInfo* info) {
    // A pixmap without pixels yields 0 and leaves info untouched.
    if (pixmap == nullptr || pixmap->pixels == nullptr) return 0;
    *info = {pixmap->format, pixmap->width, pixmap->height, pixmap->stride, nullptr};
    return 1;
}

void nativeReleasePixmapInfo(const KitPixmap*, NativePixmapInfo*) {}

// No real locking takes place: the pixels pointer is handed out directly, and nativeUnlockPixmap
// does nothing.
std::int32_t nativeLockPixmap(const KitPixmap* pixmap, void*, NativePixmapLock* lock) {
    if (pixmap == nullptr || pixmap->pixels == nullptr) return 0;
    *lock = {pixmap->pixels, 1};
    return 1;
}

void nativeUnlockPixmap() {}

}  // extern "C"
