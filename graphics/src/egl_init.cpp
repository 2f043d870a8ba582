// Graphics start-up, the display, errors and APIs, the vendor table and its glue.
#include <cstring>

#include "egl_internal.h"
#include "graphics/Display.h"
#include "graphics/Verbosity.h"
#include "memorymanagement/MemoryHooks.h"
#include "quemo/log.h"
#include "zlibc/syscalls.h"

using graphics::gatedLog;
using hollowreed::quemo::log;

namespace egl {

namespace {
// Short aliases that keep each row of kConfigTable on one line.
constexpr EGLint N = EGL_NONE;
constexpr EGLint R = EGL_RGB_BUFFER;
// eglInitQov checks the table's row count against this bound at compile time.
constexpr int kMaxConfigs = 18;  // EGL_MAX_CONFIGS
// eglInitQov ORs the display id, shifted left by 8, into this base, so a display handle built from
// it always has a zero low byte, which checkDisplayLines tests.
constexpr std::uintptr_t kHandleBase = 0x36360000;
}  // namespace

// clang-format off
const EGLint kConfigTable[kConfigs][kConfigWords] = {
    {3, 16, 0, 5, 6, 5,  0, 0, N, 1, 0, 0, 0, 0, 1, 0, N, 0, 0, 0, 0x87, N, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, R, 0},
    {1, 16, 0, 5, 6, 5,  0, 0, N, 2, 0, 0, 0, 0, 1, 0, N, 0, 0, 0, 0x87, N, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, R, 2},
    {1, 32, 8, 8, 8, 8,  0, 0, N, 3, 0, 0, 0, 0, 1, 0, N, 0, 0, 0, 0x85, N, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, R, 0},
    {1, 32, 8, 8, 8, 8,  0, 0, N, 4, 0, 0, 0, 0, 1, 0, N, 0, 0, 0, 0x87, N, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, R, 2},
    {1, 16, 0, 5, 6, 5, 16, 4, N, 5, 0, 0, 0, 0, 0, 0, N, 0, 0, 0, 0x05, N, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, R, 1},
    {1, 32, 8, 8, 8, 8, 16, 4, N, 6, 0, 0, 0, 0, 0, 0, N, 0, 0, 0, 0x05, N, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, R, 1},
};
// clang-format on

State gState{};
// Each thread has its own copy; eglInitQov clears the context only for the thread that runs it.
constinit thread_local ThreadValues tThread{};

// There is only one display record, so a handle is accepted only when it equals that record's
// stored handle. On failure the error is logged as name followed by colon, and either
// EGL_BAD_DISPLAY or EGL_NOT_INITIALIZED is set.
EglDisplayRecord* checkDisplayLines(const char* name, EGLDisplay display, bool mustBeInitialised,
                                    const char* colon) {
    EglDisplayRecord* record = nullptr;
    const auto handle = reinterpret_cast<std::uintptr_t>(display);
    if ((handle & 0xFF) == 0 && gState.display.handle == handle) record = &gState.display;
    if (record == nullptr) {
        log(1, "%s%s bad display", name, colon);
        setError(EGL_BAD_DISPLAY);
        return nullptr;
    }
    // eglInitialize and eglTerminate pass false because they handle the uninitialised case
    // themselves. eglQueryString and eglSwapInterval pass true.
    if (mustBeInitialised && record->initialised == 0) {
        log(1, "%s%s display not initialized", name, colon);
        setError(EGL_NOT_INITIALIZED);
        return nullptr;
    }
    return record;
}

// Config ids are 1-based row numbers in kConfigTable, and 0 means invalid. Word 0 of a row is a
// bit mask of display ids. For example, a word of 3 admits displayId 0 (bit 1) and displayId 1
// (bit 2). A word of 1 admits only displayId 0.
int checkConfig(const char* name, const EglDisplayRecord* display, EGLConfig config) {
    const int id = configId(config);
    if (id == 0) {
        log(1, "%s : invalid config", name);
        setError(EGL_BAD_CONFIG);
        return 0;
    }
    if ((kConfigTable[id - 1][0] & (1 << display->displayId)) == 0) {
        log(1, "%s : config is not for this display", name);
        setError(EGL_BAD_CONFIG);
        return 0;
    }
    return id;
}

}  // namespace egl

using namespace egl;

extern "C" {

// A null options pointer skips the verbosity and allocator registrations and only runs eglInitQov.
void initializeGraphics(const GraphicsOptions* options) {
    log(2, "Initializing graphics");
    if (options != nullptr) {
        graphics::setVerbosity(options->verbosity);
        log(2, "Log verbosity level %d ", static_cast<int>(options->verbosity));
        kdRegisterMallocQov(options->allocate);
        kdRegisterReallocQov(options->reallocate);
        kdRegisterFreeQov(options->deallocate);
        kdRegisterExecMallocQov(options->allocateExecutable);
        kdRegisterExecFreeQov(options->deallocateExecutable);
    }
    eglInitQov();
}

// The set-up runs once, guarded by gState.started, which is set only at its end. Every call,
// including repeats, refills the vendor table.
void eglInitQov() {
    log(2, "eglInitQov");
    if (!gState.started) {
        gState.surfaceLock = kdThreadMutexCreate(nullptr);
        gState.contextLock = kdThreadMutexCreate(nullptr);
        gState.errorKey = kdMapThreadStorageKHR(nullptr);
        gState.apiKey = kdMapThreadStorageKHR(nullptr);
        gState.contextKey = kdMapThreadStorageKHR(nullptr);
        // The default API is OpenGL. The calling thread's current context is cleared in both the
        // thread_local copy and the storage key.
        setCurrentApi(EGL_OPENGL_API);
        tThread.context = nullptr;
        kdSetThreadStorageKHR(gState.contextKey, nullptr);

        static_assert(kConfigs <= kMaxConfigs);
        // Every later lookup takes id - 1 as a row index, so each row's EGL_CONFIG_ID must equal
        // its 1-based position; otherwise start-up aborts.
        for (int i = 1; i <= kConfigs; ++i) {
            if (configValue(i, EGL_CONFIG_ID) != i) {
                log(1, "Please check the EGL Config ID for Config %d", i);
                graphicsAbort("Inconsistent EGL Config IDs");
            }
        }

        log(1, "QOV_LCD_NUM_DISPLAYS > 0");
        EglDisplayRecord& d = gState.display;
        std::uint8_t id = 0;
        // -1 asks for the primary display, as eglGetDisplay does for id 255.
        if (zlibc::sys_display_lookup(-1, &id) == 1) {
            // For example, id 2 gives kHandleBase | 0x200. The low byte stays zero, as
            // checkDisplayLines requires.
            d.handle = kHandleBase | static_cast<std::uintptr_t>(id) << 8;
            d.displayId = id;
        } else {
            log(1, "Primary display not found");
            // A zero handle makes eglGetDisplay return EGL_NO_DISPLAY for every id, including 255,
            // which matches the displayId stored here.
            d.handle = 0;
            d.displayId = 255;
        }
        d.initialised = 0;
        d.vendorDisplay = nullptr;
        d.bindings = nullptr;
        d.versionText[0] = '\0';
        NativeClearWindowSlots();
        gState.started = true;
    }
    fillEglVendorTable();
}

// The kit is copied by value, and null is ignored. Before start-up the table is not filled here;
// eglInitQov fills it later.
void eglInstallKitQov(const EglKit* kit) {
    if (kit == nullptr) return;
    gState.kit = *kit;
    if (gState.started) fillEglVendorTable();
}

const EglVendorTable* eglVendorTableQov() { return &gState.vendor; }

// The table copies function pointers at the time of the call, so installing a kit afterwards
// requires a refill. Six entries (swap, copy buffers, initialize, make current, pixmap surface,
// get display) go through local wrappers. The rest point straight at kit functions.
void fillEglVendorTable() {
    const EglKit& k = gState.kit;
    EglVendorTable& t = gState.vendor;
    t.eglGetConfigs = k.eglGetConfigsMRVL;
    t.eglQueryString = k.eglQueryStringMRVL;
    t.eglSwapBuffers = eglSwapBuffersMRVLWrap;
    t.eglQueryContext = k.eglQueryContextMRVL;
    t.eglQueryAPI = k.eglQueryAPIMRVL;
    t.eglGetCurrentSurface = k.eglGetCurrentSurfaceMRVL;
    t.eglGetError = k.eglGetErrorMRVL;
    t.eglCreateContext = k.eglCreateContextMRVL;
    t.eglSurfaceAttrib = k.eglSurfaceAttribMRVL;
    t.eglCreateWindowSurface = k.eglCreateWindowSurfaceMRVL;
    t.eglCopyBuffers = eglCopyBuffersMRVLWrap;
    t.eglInitialize = eglInitializeMRVLWrap;
    t.eglGetConfigAttrib = k.eglGetConfigAttribMRVL;
    t.eglReleaseTexImage = k.eglReleaseTexImageMRVL;
    t.eglReleaseThread = k.eglReleaseThreadMRVL;
    t.eglGetCurrentDisplay = k.eglGetCurrentDisplayMRVL;
    t.eglMakeCurrent = eglMakeCurrentMRVLWrap;
    t.eglWaitClient = k.eglWaitClientMRVL;
    t.eglTerminate = k.eglTerminateMRVL;
    t.eglWaitNative = k.eglWaitNativeMRVL;
    t.eglBindTexImage = k.eglBindTexImageMRVL;
    t.eglCreatePixmapSurface = eglCreatePixmapSurfaceMRVLWrap;
    t.eglDestroySurface = k.eglDestroySurfaceMRVL;
    t.eglGetCurrentContext = k.eglGetCurrentContextMRVL;
    t.eglCreatePbufferFromClientBuffer = k.eglCreatePbufferFromClientBufferMRVL;
    t.eglQuerySurface = k.eglQuerySurfaceMRVL;
    t.eglSwapInterval = k.eglSwapIntervalMRVL;
    t.eglChooseConfig = k.eglChooseConfigMRVL;
    t.eglWaitGL = k.eglWaitGLMRVL;
    t.eglDestroyContext = k.eglDestroyContextMRVL;
    t.eglGetDisplay = eglGetDisplayMRVLWrap;
    t.eglCreatePbufferSurface = k.eglCreatePbufferSurfaceMRVL;
    t.eglBindAPI = k.eglBindAPIMRVL;
}

// Reading the error resets it to EGL_SUCCESS, so a second call returns EGL_SUCCESS.
EGLint eglGetError() {
    const EGLint error = lastError();
    setError(EGL_SUCCESS);
    return error;
}

EGLDisplay eglGetDisplay(EGLNativeDisplayType displayId) {
    setError(EGL_SUCCESS);
    log(2, "EGL Configs: %s", "Native, OpenVG, OpenGL ES");
    // The native id is truncated to 8 bits. A value of 255 is replaced by the primary display's id
    // when the lookup succeeds. Otherwise it stays 255.
    auto id = static_cast<std::uint8_t>(displayId);
    if (id == 255) {
        std::uint8_t primary = 0;
        if (zlibc::sys_display_lookup(-1, &primary) == 1) id = primary;
    }
    EglDisplayRecord& d = gState.display;
    if (d.displayId != id || d.handle == 0) {
        log(1, "No display found for display_id %d", id);
        return EGL_NO_DISPLAY;
    }
    log(2, "Found 0x%08x for display_id %d", static_cast<unsigned>(d.handle), id);
    // The vendor display is fetched again on every call until the display is initialised; after
    // that the stored one is reused.
    if (d.initialised == 0) {
        log(2, "Vndr eglGetDisplay");
        // The wrapper copies the kit's error itself: a second copy would read EGL_SUCCESS.
        d.vendorDisplay = gState.vendor.eglGetDisplay(id);
        if (d.vendorDisplay == nullptr) return EGL_NO_DISPLAY;
    }
    return reinterpret_cast<EGLDisplay>(d.handle);
}

// Version 1.2 is written before anything else, and a repeat call on an initialised display returns
// with only that. The kit call that follows receives the same pointers and may overwrite them.
EGLBoolean eglInitialize(EGLDisplay display, EGLint* major, EGLint* minor) {
    setError(EGL_SUCCESS);
    EglDisplayRecord* d = checkDisplay("eglInitialize", display, false);
    if (d == nullptr) return EGL_FALSE;
    if (major != nullptr) *major = 1;
    if (minor != nullptr) *minor = 2;
    if (d->initialised != 0) return EGL_TRUE;
    // The bindings are allocated before the vendor call because the wrapper it reaches
    // (eglInitializeMRVLWrap) fills them. They are freed again on any result other than 1.
    d->bindings = static_cast<EglConfigBinding*>(kdMalloc(sizeof(EglConfigBinding) * kConfigs));
    if (d->bindings == nullptr) {
        setError(EGL_BAD_ALLOC);
        return EGL_FALSE;
    }
    std::memset(d->bindings, 0, sizeof(EglConfigBinding) * kConfigs);
    log(2, "Vndr eglInitialize");
    const EGLBoolean result = gState.vendor.eglInitialize(display, major, minor);
    if (result == 1) {
        d->initialised = 1;
        return 1;
    }
    kdFree(d->bindings);
    d->bindings = nullptr;
    return result;
}

// Here display is this layer's handle; it is translated to the kit's vendorDisplay. On success
// each local config is paired with at most one kit config, matched on 22 attributes.
EGLBoolean eglInitializeMRVLWrap(EGLDisplay display, EGLint* major, EGLint* minor) {
    EglDisplayRecord* d = checkDisplay("eglInitializeMRVLWrap", display, false);
    if (d == nullptr) return 0;
    const EGLBoolean result = gState.kit.eglInitializeMRVL(d->vendorDisplay, major, minor);
    copyKitError();
    if (result == 0) return result;
    initEglExtensions();
    static constexpr EGLint kBound[22] = {
        EGL_BUFFER_SIZE,         EGL_ALPHA_SIZE,        EGL_BLUE_SIZE,          EGL_GREEN_SIZE,
        EGL_RED_SIZE,            EGL_DEPTH_SIZE,        EGL_STENCIL_SIZE,       EGL_CONFIG_CAVEAT,
        EGL_NATIVE_VISUAL_TYPE,  EGL_SAMPLES,           EGL_SAMPLE_BUFFERS,     EGL_SURFACE_TYPE,
        EGL_TRANSPARENT_TYPE,    EGL_TRANSPARENT_BLUE_VALUE, EGL_TRANSPARENT_GREEN_VALUE,
        EGL_TRANSPARENT_RED_VALUE, EGL_MIN_SWAP_INTERVAL, EGL_MAX_SWAP_INTERVAL, EGL_LUMINANCE_SIZE,
        EGL_ALPHA_MASK_SIZE,     EGL_COLOR_BUFFER_TYPE, EGL_RENDERABLE_TYPE};
    for (int i = 1; i <= kConfigs; ++i) {
        // The list holds 22 attribute/value pairs plus the EGL_NONE terminator: 45 words, with the
        // terminator at index 44.
        EGLint list[2 * 22 + 1];
        for (int k = 0; k < 22; ++k) {
            list[2 * k] = kBound[k];
            list[2 * k + 1] = configValue(i, kBound[k]);
        }
        list[44] = EGL_NONE;
        EGLConfig kitConfig = nullptr;
        EGLint count = 0;
        EglConfigBinding& b = d->bindings[i - 1];
        // A config whose renderable type is 0 never reaches the kit. A match counts only when the
        // kit returns exactly one config.
        if (configValue(i, EGL_RENDERABLE_TYPE) != 0 &&
            gState.kit.eglChooseConfigMRVL(d->vendorDisplay, list, &kitConfig, 1, &count) != 0 && count == 1) {
            log(2, "Found native config 0x%x to match our %d",
                static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(kitConfig)), i);
            // Each binding holds the local row, whether a kit config was found, and that kit
            // config.
            b = {kConfigTable[i - 1], 1, kitConfig};
        } else {
            log(2, "No config to match our %d ( 0x%04x )", i, gState.kit.eglGetErrorMRVL());
            b = {kConfigTable[i - 1], 0, nullptr};
        }
    }
    return result;
}

EGLBoolean eglTerminate(EGLDisplay display) {
    setError(EGL_SUCCESS);
    EglDisplayRecord* d = checkDisplay("eglTerminate", display, false);
    if (d == nullptr) return EGL_FALSE;
    // Terminating a display that was never initialised succeeds without calling the kit.
    if (d->initialised == 0) return EGL_TRUE;
    log(2, "Vndr eglTerminate");
    const EGLBoolean result = gState.vendor.eglTerminate(d->vendorDisplay);
    copyKitError();
    // The display state is cleared only when the kit reports exactly 1. On failure the display
    // stays initialised.
    if (result == 1) {
        d->initialised = 0;
        d->vendorDisplay = nullptr;
        if (d->bindings != nullptr) kdFree(d->bindings);
        d->bindings = nullptr;
    }
    return result;
}

EGLBoolean eglBindAPI(EGLenum api) {
    setError(EGL_SUCCESS);
    // Only the range from EGL_OPENGL_ES_API to EGL_OPENGL_API is accepted, which covers the three
    // standard API values.
    if (api < EGL_OPENGL_ES_API || api > EGL_OPENGL_API) {
        log(1, "Setting EGL current API to unsupported 0x%04x", api);
        setError(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    gatedLog(2, "Setting EGL current API to 0x%04x", api);
    setCurrentApi(api);
    // EGL_OPENGL_API is recorded only locally and is not passed to the kit. The other two APIs are
    // also forwarded to the kit.
    if (api == EGL_OPENGL_API) return EGL_TRUE;
    const EGLBoolean result = gState.vendor.eglBindAPI(api);
    copyKitError();
    return result;
}

// eglQueryAPI reports the locally recorded API, so EGL_OPENGL_API comes back even though the kit
// never saw it.
EGLenum eglQueryAPI() { return currentApi(); }

const char* eglQueryString(EGLDisplay display, EGLint name) {
    EglDisplayRecord* d = checkDisplay("eglQueryString", display, true);
    if (d == nullptr) return nullptr;
    log(2, "eglQueryString");
    // The version string is copied with its terminator (4 bytes) into the display record, so the
    // returned pointer stays valid for as long as that record does.
    if (name == EGL_VERSION) {
        std::memcpy(d->versionText, "1.2", 4);
        return d->versionText;
    }
    return gState.vendor.eglQueryString(d->vendorDisplay, name);
}

// The interval value is ignored; only the display is checked.
EGLBoolean eglSwapInterval(EGLDisplay display, EGLint) {
    setError(EGL_SUCCESS);
    return checkDisplay("eglSwapInterval", display, true) != nullptr ? EGL_TRUE : EGL_FALSE;
}

EGLBoolean eglWaitClient() {
    log(2, "Vndr eglWaitClient");
    const EGLBoolean result = gState.vendor.eglWaitClient();
    copyKitError();
    return result;
}

EGLBoolean eglWaitGL() {
    log(2, "Vndr eglWaitGL");
    const EGLBoolean result = gState.vendor.eglWaitGL();
    copyKitError();
    return result;
}

// eglGetDisplay stores this result as vendorDisplay, and the kit's error is copied here.
EGLDisplay eglGetDisplayMRVLWrap(EGLNativeDisplayType displayId) {
    log(2, "eglGetDisplay marvell");
    EGLDisplay display = gState.kit.eglGetDisplayMRVL(displayId);
    copyKitError();
    return display;
}

// The lock and unlock entry points are stored as the kit returns them, possibly null. The function
// always returns 1.
EGLBoolean initEglExtensions() {
    log(2, "Initializing EGL extensions");
    log(2, "Initializing MRVL extensions");
    gState.kitLock = reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLSurface, const EGLint*)>(
        gState.kit.eglGetProcAddressMRVL("eglLockSurfaceKHR"));
    gState.kitUnlock =
        reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLSurface)>(gState.kit.eglGetProcAddressMRVL("eglUnlockSurfaceKHR"));
    return 1;
}

void updateLcd(std::uint8_t displayId, int x, int y, int width, int height) {
    zlibc::sys_display_update(displayId, x, y, width, height);
}

// Non-window surfaces, and windows without a native window, return 1 without a swap or LCD update.
EGLBoolean eglSwapBuffersMRVLWrap(EGLDisplay display, EGLSurface surface) {
    EglDisplayRecord* d = checkDisplay("eglSwapBuffersMRVLWrap", display, false);
    if (d == nullptr) return 0;
    const DisplayMode mode = *queryDisplayMode(d->displayId);
    EglSurfaceRecord* s = liveSurface(surface);
    if (s == nullptr) {
        setError(EGL_BAD_SURFACE);
        return 0;
    }
    if (s->kind != kWindow || s->window == nullptr) return 1;
    const NativeWindow& w = *s->window;
    const int x = w.x + w.clipX;
    // y is measured from the opposite edge of the mode. For example, with height 480, w.y 10,
    // clipY 0 and clipHeight 100, y = 480 - 10 - 0 - 100 = 370.
    const int y = mode.height - w.y - w.clipY - w.clipHeight;
    gatedLog(2, "marvell eglSwapBuffers");
    const EGLBoolean result = gState.kit.eglSwapBuffersMRVL(d->vendorDisplay, s->kitSurface);
    copyKitError();
    gatedLog(2, "Swap buffers updating LCD %d %d %d %d", x, y, w.clipWidth, w.clipHeight);
    // The LCD update follows the kit swap whatever result the swap returned.
    updateLcd(d->displayId, x, y, w.clipWidth, w.clipHeight);
    return result;
}

}  // extern "C"

namespace graphics {

namespace {
// Passes value-initialised options rather than null, so the verbosity and allocator registrations
// in initializeGraphics still run.
void startGraphics() {
    const GraphicsOptions options{};
    initializeGraphics(&options);
}
}  // namespace

// Only startGraphics is set; the other hook fields keep their default-constructed values.
void installGraphicsStartUp() {
    Zephrin::Platform::MemoryHooks hooks;
    hooks.startGraphics = startGraphics;
    Zephrin::Platform::setMemoryHooks(hooks);
}

}  // namespace graphics
