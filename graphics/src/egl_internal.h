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
    EGLSurface handle;  // the record's own handle (the surface table's)
};

struct EglContextRecord {
    EGLenum api;
    std::uint32_t valid;
    std::uint32_t config;
    EGLSurface draw;  // handles of the surface records, or null
    EGLSurface read;
    std::uint32_t current;
    std::uint8_t markedForDelete;
    std::uint32_t owner;
    EGLContext kitContext;
    EglDisplayRecord* display;
    std::uint32_t openGLES2;
    EGLContext handle;  // the record's own handle (the context table's)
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
};
extern State gState;

// Per-thread values: the thread-storage keys hold them, and a copy in this thread's own block
// makes reading them cheap; a key is written only when its value changes.
struct ThreadValues {
    EGLint error;  // 0 until the thread's first call
    EGLenum api;   // 0 until bound (EGL_OPENGL_API on the start-up thread)
    EGLContext context;
    std::uint32_t self;  // kdThreadSelf (), 0 until first asked
};
extern constinit thread_local ThreadValues tThread;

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
inline EGLContext currentContextValue() { return tThread.context; }
inline void setCurrentContextValue(EGLContext context) {
    if (tThread.context == context) return;
    tThread.context = context;
    kdSetThreadStorageKHR(gState.contextKey, context);
}

// The calling thread's identity, asked of the porting layer once per thread.
inline std::uint32_t threadSelf() {
    if (tThread.self == 0) tThread.self = kdThreadSelf();
    return tThread.self;
}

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

// Handles. A surface or context is named by a handle into a table of its kind, not by its
// record's address: generation << 32 | tag << 24 | slot. A slot's word holds the generation and a
// live bit; the generation moves on when the record leaves, so a stale handle (its record freed,
// the slot reused or not) and a foreign value (no slot of the kind) find no record, without a lock
// and without touching freed memory. Slots live in chunks that are never given back.
//
// Guards. Every record is guarded by one of 64 guard words, the guard of the thread that made it
// (threads take guards in turn); the slot names it. Whoever reads or writes a record's fields holds
// its guard, so records are freed only under their guard and a held guard keeps its records.
// A guard is held by compare-and-swap of the holder's identity into its word and given back with a
// release store; a thread takes a guard it holds again without waiting (nested). A make-current
// takes the guards of every record it may look at or change in one pass, in guard order (no
// deadlock); a guard it finds needed only later (a surface of a context) makes it give everything
// back and start again with that guard in the pass. Two make-currents over records of different
// threads' guards do not wait for each other; records of one guard are changed by one thread at a
// time.
struct Slot {
    std::uint64_t word;  // generation << 32 | live
    void* record;
    std::uint32_t guard;  // the guard of the live record
    std::uint32_t nextFree;  // index + 1, under the table's lock
};

inline constexpr std::uint64_t kLive = 1;
inline std::uint32_t generationOf(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }

class HandleTable {
public:
    static constexpr std::uint32_t kChunkSlots = 256, kChunks = 4096;  // about a million records

    explicit constexpr HandleTable(std::uint8_t tag) : tag_(tag) {}
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // A handle for a new, filled record under the calling thread's guard (published: whoever finds
    // it sees the filled record); null when no slot can be had.
    void* add(void* record);
    // The live record a handle names, or null, without its guard (for callers that may not race
    // with the record's destruction).
    void* find(const void* handle) const;
    // The slot a handle decodes to (null: none of this table's), and the handle's generation.
    Slot* slotOf(const void* handle, std::uint32_t* generation) const {
        const auto value = reinterpret_cast<std::uintptr_t>(handle);
        const auto index = static_cast<std::uint32_t>(value & 0xFFFFFF);
        if (((value >> 24) & 0xFF) != tag_ || index >= kChunks * kChunkSlots) return nullptr;
        *generation = static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) >> 32);
        return slotAt(index);
    }
    // Takes a record out of the table (its guard held): its handle goes stale.
    void retire(const void* handle);
    // Every live record, for tests (nothing else may run meanwhile).
    template <class F>
    void forEachLive(F f) const {
        for (std::uint32_t i = 0; i < __atomic_load_n(&used_, __ATOMIC_ACQUIRE); ++i) {
            const Slot* s = slotAt(i);
            if ((__atomic_load_n(&s->word, __ATOMIC_ACQUIRE) & kLive) != 0)
                f(__atomic_load_n(&s->record, __ATOMIC_ACQUIRE));
        }
    }
    std::size_t liveCount() const;

private:
    Slot* slotAt(std::uint32_t index) const {
        const Slot* chunk = __atomic_load_n(&chunks_[index / kChunkSlots], __ATOMIC_ACQUIRE);
        return chunk == nullptr ? nullptr : const_cast<Slot*>(chunk + index % kChunkSlots);
    }

    std::uint8_t tag_;
    std::uint32_t lock_ = 0;  // a spin lock over the free list and the growth
    std::uint32_t used_ = 0;  // slots handed out so far
    std::uint32_t freeHead_ = 0;  // index + 1 of the first free slot, 0: none
    Slot* chunks_[kChunks] = {};
};

extern HandleTable gSurfaceHandles, gContextHandles;
inline HandleTable& surfaceTable() { return gSurfaceHandles; }
inline HandleTable& contextTable() { return gContextHandles; }

struct Decoded;

// The guards one operation holds and the records they keep, given back when it ends.
class Guarded {
public:
    // `extra`: two places for guards found needed late, kept across tries (zero-filled at first).
    explicit Guarded(std::uint32_t* extra) : extra_(extra) {}
    ~Guarded();
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Takes the guards of the named context, the thread's current one (`withCurrent`), the named
    // surfaces and the surfaces of both contexts. False when a guard turned out needed late (all
    // given back: the caller tries again with a new object).
    bool protect(EGLContext context, EGLSurface draw, EGLSurface read, bool withCurrent);

    EglContextRecord* c = nullptr;    // the named context (null: unknown, stale or foreign)
    EglContextRecord* old = nullptr;  // the thread's current context, while it is the thread's
    EglSurfaceRecord* ds = nullptr;   // the named surfaces
    EglSurfaceRecord* rs = nullptr;

    // The record of a surface handle kept here (null: none, or freed since).
    EglSurfaceRecord* surface(EGLSurface handle) const {
        if (handle == nullptr) return nullptr;
        for (int k = 0; k < surfaces_; ++k)
            if (handles_[k] == handle) return records_[k];
        return nullptr;
    }
    void unbind(EGLSurface handle) const {
        if (EglSurfaceRecord* s = surface(handle)) s->bound = 0;
    }
    void release(EglContextRecord* context) const;  // its surfaces and its current flag go
    void freeSurface(EGLSurface handle);
    void freeContext(EglContextRecord* context);

private:
    bool holds(std::uint32_t guard) const {
        for (int k = 0; k < guards_; ++k)
            if (held_[k] == guard) return true;
        return false;
    }
    bool keep(const Decoded& d, void** record);
    void want(std::uint32_t guard);  // in guard order, once
    void keepSurface(EGLSurface handle, EglSurfaceRecord* record);

    std::uint32_t* extra_;
    std::uint32_t held_[6];  // guard numbers + 1
    bool nested_[6];
    int guards_ = 0;
    EGLSurface handles_[6];
    EglSurfaceRecord* records_[6];
    int surfaces_ = 0;
};

inline EglSurfaceRecord* liveSurface(EGLSurface handle) {
    return static_cast<EglSurfaceRecord*>(surfaceTable().find(handle));
}
// Publishes a filled surface record: its handle, or null (the record untouched) when no slot can
// be had.
EGLSurface registerSurface(EglSurfaceRecord* surface);
void freeSurfaceRecord(EglSurfaceRecord* surface);  // out of the table already
void freeContextRecord(EglContextRecord* context);  // out of the table already

void initializeSurface(EGLDisplay display, EglSurfaceRecord* surface, std::uint8_t kind);

}  // namespace egl
