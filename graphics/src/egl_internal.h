// The EGL front-end's records and shared state, for its own sources only.
#pragma once

#include <cstdint>

#include "graphics/EglFrontEnd.h"
#include "graphics/KD.h"
#include "graphics/Native.h"
#include "kd_mutex.h"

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
    std::uint64_t recordsFreed;  // surface and context records freed so far (under the context lock)
};
extern State gState;

inline constexpr unsigned kSeenRecords = 4;

// Per-thread values: the thread-storage keys hold them, and a copy in this thread's own block
// makes reading them cheap; a key is written only when its value changes.
struct ThreadValues {
    EGLint error;  // 0 until the thread's first call
    EGLenum api;   // 0 until bound (EGL_OPENGL_API on the start-up thread)
    EglContextRecord* context;
    std::uint32_t self;  // kdThreadSelf (), 0 until first asked
    // Records this thread last found on the live lists, valid while no record has been freed
    // since (gState.recordsFreed still equals seenAt): make-current looks its handles up here
    // before it walks a list. Null slots are empty.
    std::uint64_t seenAt;
    EglSurfaceRecord* seenSurfaces[kSeenRecords];
    EglContextRecord* seenContexts[kSeenRecords];
    std::uint8_t nextSeenSurface, nextSeenContext;  // the slots the next new ones take (modulo 4)
};
extern constinit thread_local ThreadValues tThread;

// The calling thread's identity, asked of the porting layer once per thread.
inline std::uint32_t threadSelf() {
    if (tThread.self == 0) tThread.self = kdThreadSelf();
    return tThread.self;
}

inline void setError(EGLint error) {
    if (tThread.error == error) return;
    tThread.error = error;
    kdSetThreadStorageKHR(gState.errorKey, reinterpret_cast<void*>(static_cast<std::intptr_t>(error)));
}
inline EGLint lastError() { return tThread.error; }
inline EGLenum currentApi() { return tThread.api; }
inline void setCurrentApi(EGLenum api) {
    tThread.api = api;
    kdSetThreadStorageKHR(gState.apiKey, reinterpret_cast<void*>(static_cast<std::uintptr_t>(api)));
}
inline EglContextRecord* currentContextValue() { return tThread.context; }
inline void setCurrentContextValue(EglContextRecord* context) {
    if (tThread.context == context) return;
    tThread.context = context;
    kdSetThreadStorageKHR(gState.contextKey, context);
}

// Copies the kit's error into the thread's last error.
inline void copyKitError() { setError(gState.vendor.eglGetError()); }

// The display checks: the record, or null with the line, the error and nothing else done.
// `colon` goes between the name and the text (" :" for most names). The passing case is inline;
// checkDisplayLines makes the same checks and writes the lines.
EglDisplayRecord* checkDisplayLines(const char* name, EGLDisplay display, bool mustBeInitialised, const char* colon);
inline EglDisplayRecord* checkDisplay(const char* name, EGLDisplay display, bool mustBeInitialised,
                                      const char* colon = " :") {
    const auto handle = reinterpret_cast<std::uintptr_t>(display);
    if ((handle & 0xFF) == 0 && gState.display.handle == handle &&
        (!mustBeInitialised || gState.display.initialised != 0))
        return &gState.display;
    return checkDisplayLines(name, display, mustBeInitialised, colon);
}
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

// Make-current's hold of the context lock: the system mutex inside the KD one, taken directly.
// The KD calls around it add only their gated lines and error codes that a valid recursive mutex
// does not give; a lock that start-up could not make still goes through them (and their lines).
class DirectLocker {
public:
    explicit DirectLocker(KDThreadMutex* mutex) : mutex_(mutex) {
        if (mutex_ != nullptr)
            zlibc::pthread_mutex_lock(&mutex_->mutex);
        else
            kdThreadMutexLock(mutex_);
    }
    ~DirectLocker() {
        if (mutex_ != nullptr)
            zlibc::pthread_mutex_unlock(&mutex_->mutex);
        else
            kdThreadMutexUnlock(mutex_);
    }
    DirectLocker(const DirectLocker&) = delete;
    DirectLocker& operator=(const DirectLocker&) = delete;

private:
    KDThreadMutex* mutex_;
};

// Live records. The look-ups take the matching lock; the "Locked" forms expect it held (for
// surfaces, the surface lock or the context lock: records are added under the surface lock and
// published atomically, and leave the list under both locks, context lock first).
void registerSurface(EglSurfaceRecord* surface);
EglSurfaceRecord* liveSurfaceLocked(EGLSurface handle);
EglSurfaceRecord* liveSurface(EGLSurface handle);
void freeSurfaceRecord(EglSurfaceRecord* surface);  // context lock held; takes the surface lock
void registerContext(EglContextRecord* context);
EglContextRecord* liveContextLocked(EGLContext handle);
void freeContextRecord(EglContextRecord* context);  // context lock held

void initializeSurface(EGLDisplay display, EglSurfaceRecord* surface, std::uint8_t kind);

}  // namespace egl
