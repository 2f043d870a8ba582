// The EGL front-end's records and shared state, for its own sources only.
#pragma once

#include <cstdint>

#include "graphics/EglFrontEnd.h"
#include "graphics/KD.h"
#include "graphics/Native.h"

namespace egl {

inline constexpr int kConfigs = 6;
inline constexpr int kConfigWords = 34;  // the display mask, then the attributes 0x3020 to 0x3040

// The built-in config table: row i - 1 is config i.
extern const EGLint kConfigTable[kConfigs][kConfigWords];

inline EGLint configValue(int id, EGLint attribute) { return kConfigTable[id - 1][attribute - 0x301F]; }

struct EglConfigBinding {
    const EGLint* words;
    std::uint32_t hasKitConfig;
    EGLConfig kitConfig;
};

struct EglDisplayRecord {
    std::uintptr_t handle;  // 0x36360000 | id << 8, or 0
    std::uint8_t displayId;  // 255 when none was found
    std::uint32_t initialised;
    EGLDisplay vendorDisplay;
    EglConfigBinding* bindings;  // six, while initialised
    char versionText[52];
};

// Surface kinds: the surface-type bits.
inline constexpr std::uint8_t kPbuffer = 1, kPixmap = 2, kWindow = 4;

struct EglSurfaceRecord {
    EGLint renderBuffer;
    EGLint colorSpace;
    EGLint alphaFormat;
    EGLint height;
    EGLint width;
    EGLint horizontalResolution;
    EGLint verticalResolution;
    std::uint8_t bound;
    std::uint32_t markedForDelete;
    std::uint8_t kind;
    std::uint32_t auxiliary;
    std::uint32_t bitsPerPixel;
    NativePixmapDescriptor pixmap;
    std::uint16_t dirty[4];
    EGLSurface kitSurface;
    NativeWindow* window;
    std::uint32_t config;
    std::uint32_t locked;
    std::uint32_t nativeRenderable;
    KitPixmap kitPixmap;
    EglSurfaceRecord* nextLive;  // the live list, under the surface lock
};

struct EglContextRecord {
    EGLenum api;
    std::uint32_t valid;
    std::uint32_t config;
    EglSurfaceRecord* draw;
    EglSurfaceRecord* read;
    std::uint32_t current;
    std::uint8_t markedForDelete;
    std::uint32_t owner;
    EGLContext kitContext;
    EglDisplayRecord* display;
    std::uint32_t openGLES2;
    EglContextRecord* nextLive;  // the live list, under the context lock
};

struct State {
    bool started;
    KDThreadMutex* surfaceLock;
    KDThreadMutex* contextLock;
    KDThreadStorageKeyKHR errorKey;
    KDThreadStorageKeyKHR apiKey;
    KDThreadStorageKeyKHR contextKey;
    EglDisplayRecord display;
    EglKit kit;
    EglVendorTable vendor;
    EGLBoolean (*kitLock)(EGLDisplay, EGLSurface, const EGLint*);
    EGLBoolean (*kitUnlock)(EGLDisplay, EGLSurface);
    EglSurfaceRecord* liveSurfaces;
    EglContextRecord* liveContexts;
};
extern State gState;

// Per-thread values.
inline void setError(EGLint error) {
    kdSetThreadStorageKHR(gState.errorKey, reinterpret_cast<void*>(static_cast<std::intptr_t>(error)));
}
inline EGLint lastError() {
    return static_cast<EGLint>(reinterpret_cast<std::intptr_t>(kdGetThreadStorageKHR(gState.errorKey)));
}
inline EGLenum currentApi() {
    return static_cast<EGLenum>(reinterpret_cast<std::uintptr_t>(kdGetThreadStorageKHR(gState.apiKey)));
}
inline EglContextRecord* currentContextValue() {
    return static_cast<EglContextRecord*>(kdGetThreadStorageKHR(gState.contextKey));
}
inline void setCurrentContextValue(EglContextRecord* context) { kdSetThreadStorageKHR(gState.contextKey, context); }

// Copies the kit's error into the thread's last error.
inline void copyKitError() { setError(gState.vendor.eglGetError()); }

// The display checks: the record, or null with the line, the error and nothing else done.
// `colon` goes between the name and the text (" :" for most names).
EglDisplayRecord* checkDisplay(const char* name, EGLDisplay display, bool mustBeInitialised,
                               const char* colon = " :");
// The config checks: the config's id, or 0 with the line and EGL_BAD_CONFIG.
int checkConfig(const char* name, const EglDisplayRecord* display, EGLConfig config);
inline int configId(EGLConfig config) {
    const auto id = reinterpret_cast<std::uintptr_t>(config);
    return id >= 1 && id <= kConfigs ? static_cast<int>(id) : 0;
}
inline const EglConfigBinding& binding(const EglDisplayRecord* display, int id) { return display->bindings[id - 1]; }

class Locker {
public:
    explicit Locker(KDThreadMutex* mutex) : mutex_(mutex) { kdThreadMutexLock(mutex_); }
    ~Locker() { kdThreadMutexUnlock(mutex_); }
    Locker(const Locker&) = delete;
    Locker& operator=(const Locker&) = delete;

private:
    KDThreadMutex* mutex_;
};

// Live records. The look-ups take the matching lock; the "Locked" forms expect it held.
void registerSurface(EglSurfaceRecord* surface);
EglSurfaceRecord* liveSurfaceLocked(EGLSurface handle);
EglSurfaceRecord* liveSurface(EGLSurface handle);
void freeSurfaceRecord(EglSurfaceRecord* surface);  // surface lock held
void registerContext(EglContextRecord* context);
EglContextRecord* liveContextLocked(EGLContext handle);
void freeContextRecord(EglContextRecord* context);  // context lock held

void initializeSurface(EGLDisplay display, EglSurfaceRecord* surface, std::uint8_t kind);

}  // namespace egl
