// The native window layer: windows of the one display (id 0), the records the graphics kit reads
// through its callbacks, and the result codes of the window operations. C linkage.
#pragma once

#include <cstdint>

extern "C" {

enum : std::uint32_t {
    NATIVE_SUCCESS = 0x5000,
    NATIVE_NO_MEMORY = 0x5001,
    NATIVE_NO_WINDOW_SLOT = 0x5002,
    NATIVE_INVALID_WINDOW = 0x5003,
    NATIVE_WINDOW_IN_USE = 0x5004,
    NATIVE_BAD_HANDLE = 0x5005,
    NATIVE_BAD_PARAMETER = 0x5006,
    NATIVE_BAD_DISPLAY = 0x5007,
    NATIVE_BAD_ATTRIBUTE = 0x5008,
};

inline constexpr std::uint32_t kNativeWindowSlots = 64;
inline constexpr std::uint32_t kNativeAttribute5050 = 0x5050;

// The kit's pixel formats.
enum : std::int32_t {
    NATIVE_PIXFMT_ARGB8888 = 0,
    NATIVE_PIXFMT_RGBA8888 = 1,
    NATIVE_PIXFMT_ARGB1555 = 2,
    NATIVE_PIXFMT_RGBA5551 = 3,
    NATIVE_PIXFMT_RGB565 = 4,
};

struct NativeWindow {
    std::uint32_t valid;       // 1 while it exists
    std::uint32_t inUseByEgl;  // set while a window surface holds it
    std::uint32_t handle;
    std::uint8_t displayId;
    std::uint16_t x, y, width, height;                      // (0, 0, display size), never changed
    std::uint16_t clipX, clipY, clipWidth, clipHeight;      // the window rectangle at creation
    std::uint8_t level;                                     // 0
    std::uint8_t slot;                                      // 0 to 63
};

struct NativeCreateParams {
    std::uint8_t displayId;  // the only field read
};

struct NativeRect16 {
    std::uint16_t x, y, width, height;
};

// Records exchanged with the kit (all fields 32-bit, pointers pointer-width).
struct NativeDisplayInfo {
    std::int32_t displayId;
    std::int32_t format;
    std::int32_t width;
    std::int32_t height;
    std::int32_t horizontal;  // resolution value x 1000
    std::int32_t vertical;    // resolution value x 1000
    std::int32_t ratio;       // horizontal / vertical, 0 when vertical is 0
};
struct NativeWinSurfaceInfo {
    std::int32_t format;
    std::int32_t width;
    std::int32_t height;
    std::int32_t xStride;  // bytes
    std::int32_t yStride;  // bytes; negative: rows run bottom-up
    std::int32_t backBuffer;
    void* priv;
};
struct KitPixmap {
    std::int32_t format;
    std::int32_t width;
    std::int32_t height;
    std::int32_t stride;  // bytes, negative for bottom-up
    void* pixels;         // the first row
};
struct NativePixmapInfo {
    std::int32_t format;
    std::int32_t width;
    std::int32_t height;
    std::int32_t stride;
    void* priv;
};
struct NativePixmapLock {
    void* pixels;
    std::int32_t flag;
};

// The system's own window operations.
std::uint32_t NativeCreateWindow(std::uint32_t* handle, const NativeCreateParams* params);
std::uint32_t NativeDestroyWindow(std::uint32_t handle);
std::uint32_t NativeSetClipRect(std::uint32_t handle, const NativeRect16* rect);
std::uint32_t NativeGetAttrib(std::uint32_t attribute, std::int32_t* value);
NativeWindow* NativeTranslateHandleInt(std::uint32_t handle);
std::uint32_t NativeCheckWindowInt(std::uint32_t handle, const std::uint8_t* displayId, std::uint32_t level);
std::int32_t* nativeCreateWindowDeprecated(std::int32_t* out);
// Empties the 64 window slots (the EGL start-up does this once).
void NativeClearWindowSlots();

// The kit's callbacks.
std::int32_t nativeInitialize(void* unused);
void nativeFinalize();
std::int32_t nativeFinish();
std::int32_t nativeGetDisplayInfo(std::uint32_t displayId, NativeDisplayInfo* info);
std::int32_t nativeGetWinSurfaceInfo(std::uint32_t window, NativeWinSurfaceInfo* info);
void nativeReleaseWinSurfaceInfo(std::uint32_t window, NativeWinSurfaceInfo* info);
std::int32_t nativeLockWinSurface(std::uint32_t window, void* unused);
void nativeUnlockWinSurface(std::uint32_t window, void* unused);
std::int32_t nativeGetWinClipRect(std::uint32_t window, void* unused, std::int32_t* rect, void* unused2,
                                  std::int32_t* flag);
std::int32_t nativeGetPixmapInfo(const KitPixmap* pixmap, NativePixmapInfo* info);
void nativeReleasePixmapInfo(const KitPixmap* pixmap, NativePixmapInfo* info);
std::int32_t nativeLockPixmap(const KitPixmap* pixmap, void* unused, NativePixmapLock* lock);
void nativeUnlockPixmap();

}  // extern "C"
