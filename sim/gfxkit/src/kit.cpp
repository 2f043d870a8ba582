// The graphics kit stand-in. Records come from the porting layer's allocator; one KD mutex guards
// the object lists and the controls; each thread's error, bound API and current context live in
// porting-layer thread storage (and on a list, so that they stay reachable).
#include "gfxkit/Kit.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <tuple>

#include "graphics/EglFrontEnd.h"
#include "graphics/KD.h"
#include "graphics/Native.h"
#include "graphics/Raster.h"
#include "kit_internal.h"

namespace {

// Implements the EGL entry points named with the MRVL suffix over a constant config table, a fixed
// array of display slots, and linked lists of surface and context records taken from kdMalloc.
// Every exported call first goes through enter(), usually via KIT_ENTER, which logs the call's
// name and may hand back an error armed by failNext(). The call then checks its display, config,
// surface or context handle by address range or list lookup, and stores the outcome in the calling
// thread's error. A destroyed surface or context stays on its list while a context still binds it,
// and unbind() or release() frees it once the last binding goes. The simgfxkit functions at the
// end expose the call log, failure injection, chooser and lock-function switches, and the pixel
// store of a surface or of the current OpenVG target.
constexpr int kAttributes = 33;  // 0x3020 to 0x3040

// One config record: bit n of displayMask lists the config for display id n, and words holds one
// value per attribute, indexed by the attribute minus EGL_BUFFER_SIZE.
struct Config {
    EGLint displayMask;
    EGLint words[kAttributes];
    // No range check is made; for example, attribute(EGL_CONFIG_ID) reads words[0x3028 - 0x3020],
    // which is words[8], so callers must pass attributes from EGL_BUFFER_SIZE to
    // EGL_RENDERABLE_TYPE.
    EGLint attribute(EGLint a) const { return words[a - EGL_BUFFER_SIZE]; }
};

// Mirrors of the system's configs 2, 4, 5 and 6, with the kit's own ids.
constexpr EGLint N = EGL_NONE;
// Config handles given to clients are addresses of these entries, which is why findConfig checks
// by address. A displayMask of 1 passes the (mask >> id) & 1 test only for display id 0.
constexpr Config kConfigs[] = {
    {1, {16, 0, 5, 6, 5, 0, 0, N, 1, 0, 0, 0, 0, 1, 0, N, 0, 0, 0, 0x87, N, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, EGL_RGB_BUFFER, 2}},
    {1, {32, 8, 8, 8, 8, 0, 0, N, 2, 0, 0, 0, 0, 1, 0, N, 0, 0, 0, 0x87, N, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, EGL_RGB_BUFFER, 2}},
    {1, {16, 0, 5, 6, 5, 16, 4, N, 3, 0, 0, 0, 0, 0, 0, N, 0, 0, 0, 0x05, N, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, EGL_RGB_BUFFER, 1}},
    {1, {32, 8, 8, 8, 8, 16, 4, N, 4, 0, 0, 0, 0, 0, 0, N, 0, 0, 0, 0x05, N, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, EGL_RGB_BUFFER, 1}},
};
constexpr int kConfigCount = static_cast<int>(std::size(kConfigs));

// The handle of a display is the address of its slot. known is set by eglGetDisplayMRVL, and
// initialized is toggled by eglInitializeMRVL and eglTerminateMRVL.
struct Display {
    std::int32_t id;
    bool known;
    bool initialized;
};
// There is one slot for every value of the uint8_t id that eglGetDisplayMRVL derives, so the index
// can never fall outside the array.
Display gDisplays[256];

struct Context;

// A surface record on kit().surfaces. store, firstRow and stride describe its pixels, with row r
// found at firstRow + r * stride. Lookups skip it once destroyed is set, but it is freed only when
// boundCount reaches zero.
struct Surface {
    Surface* next;
    Display* display;
    const Config* config;
    EGLint kind;  // EGL_WINDOW_BIT, EGL_PBUFFER_BIT or EGL_PIXMAP_BIT
    EGLint width, height;
    EGLint format;  // kit pixel format
    std::uint8_t* store;  // owned (windows, pbuffers) or the pixmap's memory
    bool ownsStore;
    std::uint8_t* firstRow;  // bottom row
    std::int32_t stride;     // bytes, signed
    EGLNativeWindowType window;
    EGLint renderBuffer, colorSpace, alphaFormat, textureFormat, textureTarget, mipmapTexture, largest;
    EGLint swapBehavior;
    // Counts the context slots that hold this surface. Bound as both draw and read of one context,
    // it counts 2.
    int boundCount;
    bool destroyed;
    // Set by eglLockSurfaceKHRMRVL. While set, eglMakeCurrentMRVL refuses the surface and the
    // EGL_BITMAP_* queries answer.
    bool locked;
};

// A context record on kit().contexts. draw and read each hold one boundCount on their surface, and
// destroyed defers the free until owner is cleared by release().
struct Context {
    Context* next;
    Display* display;
    const Config* config;
    EGLenum api;
    EGLint clientVersion;
    Surface* draw;
    Surface* read;
    struct ThreadState* owner;  // the thread it is current on, or null
    bool destroyed;
};

// The calling thread's EGL state, reached through thread storage. It is also linked on
// kit().threads so that eglMakeCurrentMRVL can inspect what other threads have current.
struct ThreadState {
    ThreadState* next;
    EGLint error;
    EGLenum api;
    Context* current;
};

// The single shared state. Its lock guards the surface, context and thread lists, the call log,
// the armed failures and both switches.
struct Kit {
    KDThreadMutex* lock;
    KDThreadStorageKeyKHR key;
    Surface* surfaces;
    Context* contexts;
    ThreadState* threads;
    // When set, eglChooseConfigMRVL tests no config and reports zero matches.
    bool noMatch;
    // When set, eglGetProcAddressMRVL answers null for every name.
    bool lockHidden;
    std::vector<std::string> calls;
    // Armed failures as (function name, error) pairs. enter() consumes the first one whose name
    // matches the call.
    std::vector<std::pair<std::string, EGLint>> failures;
};

// Built once on first use; C++ makes the initialisation of a function-local static run exactly
// once even when threads race. The mutex, the storage key and the display ids therefore exist
// before any record is touched.
Kit& kit() {
    static Kit* k = [] {
        auto* made = new Kit{};
        made->lock = kdThreadMutexCreate(nullptr);
        made->key = kdMapThreadStorageKHR(nullptr);
        // Slot ids must equal their index, because the config mask test and nativeGetDisplayInfo
        // both use d->id.
        for (int i = 0; i < 256; ++i) gDisplays[i].id = i;
        return made;
    }();
    return *k;
}

// Holds the kit mutex for a scope. Because enter() and a first call to thread() take it
// themselves, neither may run while a Guard is alive.
class Guard {
public:
    Guard() { kdThreadMutexLock(kit().lock); }
    ~Guard() { kdThreadMutexUnlock(kit().lock); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// Returns the caller's record, creating it on first use with thread storage as the fast path. The
// lookup is per-thread, so the mutex is taken only to link a new record onto the shared list.
ThreadState& thread() {
    Kit& k = kit();
    auto* t = static_cast<ThreadState*>(kdGetThreadStorageKHR(k.key));
    if (t != nullptr) return *t;
    t = static_cast<ThreadState*>(kdMalloc(sizeof(ThreadState)));
    *t = {nullptr, EGL_SUCCESS, static_cast<EGLenum>(EGL_OPENGL_ES_API), nullptr};
    kdSetThreadStorageKHR(k.key, t);
    Guard g;
    t->next = k.threads;
    k.threads = t;
    return *t;
}

// The first call on a thread creates its record and takes the guard. Entry points therefore call
// setError(EGL_SUCCESS) before their own Guard, so later setError calls made under the guard find
// the record and do not lock again.
void setError(EGLint e) { thread().error = e; }

// Records the call; answers the injected error when one is armed for it.
EGLint enter(const char* name) {
    Kit& k = kit();
    Guard g;
    k.calls.emplace_back(name);
    // Only the first matching entry is used. Arming the same name twice fails the next two calls,
    // one at a time, each with its own error.
    for (auto it = k.failures.begin(); it != k.failures.end(); ++it) {
        if (it->first == name) {
            const EGLint e = it->second;
            k.failures.erase(it);
            return e;
        }
    }
    return EGL_SUCCESS;
}

// __func__ is the name of the enclosing entry point, for example "eglInitializeMRVL", and
// failNext() must use that exact name. On an injected failure the thread error is set and the
// given value is returned. This must precede any Guard, because enter() locks.
#define KIT_ENTER(failure)                           \
    do {                                             \
        const EGLint injected = enter(__func__);     \
        if (injected != EGL_SUCCESS) {               \
            setError(injected);                      \
            return failure;                          \
        }                                            \
    } while (0)

// Null or foreign pointers fail the address test. A slot whose id was never passed to
// eglGetDisplayMRVL fails the known test.
Display* findDisplay(EGLDisplay handle) {
    auto* d = static_cast<Display*>(handle);
    if (d < gDisplays || d >= gDisplays + 256 || !d->known) return nullptr;
    return d;
}

// The display checks of every call: EGL_BAD_DISPLAY or EGL_NOT_INITIALIZED.
Display* initializedDisplay(EGLDisplay handle) {
    Display* d = findDisplay(handle);
    if (d == nullptr) {
        setError(EGL_BAD_DISPLAY);
        return nullptr;
    }
    // An unknown handle is reported as EGL_BAD_DISPLAY before the initialised state is looked at.
    if (!d->initialized) {
        setError(EGL_NOT_INITIALIZED);
        return nullptr;
    }
    return d;
}

// Any address outside the table, null included, gives null.
const Config* findConfig(EGLConfig handle) {
    auto* c = static_cast<const Config*>(handle);
    return c >= kConfigs && c < kConfigs + kConfigCount ? c : nullptr;
}

// A linear walk of the list. A destroyed surface is still on the list while it is bound, but no
// handle reaches it here. Callers hold the guard.
Surface* findSurface(EGLSurface handle) {
    for (Surface* s = kit().surfaces; s != nullptr; s = s->next)
        if (s == handle && !s->destroyed) return s;
    return nullptr;
}

// The checks of a surface creation: an initialised display, a kit config, the surface kind.
const Config* surfaceConfig(EGLDisplay display, EGLConfig config, EGLint kindBit, Display** d) {
    *d = initializedDisplay(display);
    if (*d == nullptr) return nullptr;
    const Config* c = findConfig(config);
    if (c == nullptr) {
        setError(EGL_BAD_CONFIG);
        return nullptr;
    }
    // The config's surface-type mask must contain the kind asked for. For example, a pixmap
    // request on a config without EGL_PIXMAP_BIT fails with EGL_BAD_MATCH.
    if ((c->attribute(EGL_SURFACE_TYPE) & kindBit) == 0) {
        setError(EGL_BAD_MATCH);
        return nullptr;
    }
    return c;
}

// A live surface of the handle, or null with EGL_BAD_SURFACE.
Surface* surfaceOrError(EGLSurface handle) {
    Surface* s = findSurface(handle);
    if (s == nullptr) setError(EGL_BAD_SURFACE);
    return s;
}

Context* findContext(EGLContext handle) {
    for (Context* c = kit().contexts; c != nullptr; c = c->next)
        if (c == handle && !c->destroyed) return c;
    return nullptr;
}

// Unlinks the record by walking the pointer-to-link. Only a store the surface allocated is freed;
// a pixmap's memory is left to the pixmap. The caller holds the guard.
void freeSurface(Surface* s) {
    Kit& k = kit();
    for (Surface** p = &k.surfaces; *p != nullptr; p = &(*p)->next)
        if (*p == s) {
            *p = s->next;
            break;
        }
    if (s->ownsStore) kdFree(s->store);
    kdFree(s);
}

void freeContext(Context* c) {
    // Runs before kdFree, while the context's address still names a live record.
    simgfxkit::internal::forgetVgContext(c);
    Kit& k = kit();
    for (Context** p = &k.contexts; *p != nullptr; p = &(*p)->next)
        if (*p == c) {
            *p = c->next;
            break;
        }
    kdFree(c);
}

// Null is accepted so that release() can pass empty slots. A destroyed surface goes at its last
// binding: bound as draw and read, it is freed at the second call.
void unbind(Surface* s) {
    if (s == nullptr) return;
    --s->boundCount;
    if (s->boundCount == 0 && s->destroyed) freeSurface(s);
}

// Lets go of the thread's current context: its surfaces are unbound, deferred destructions happen.
void release(ThreadState& t) {
    Context* c = t.current;
    if (c == nullptr) return;
    Surface* draw = c->draw;
    Surface* read = c->read;
    // The slots and both owner links are cleared before anything can be freed, so no record points
    // at a freed surface or context.
    c->draw = c->read = nullptr;
    c->owner = nullptr;
    t.current = nullptr;
    unbind(draw);
    unbind(read);
    // A context destroyed while current is freed here, after its surfaces are let go.
    if (c->destroyed) freeContext(c);
}

// A buffer size of 32 means 4 bytes per pixel; any other value means 2.
bool pixelsOf32(const Config* c) { return c->attribute(EGL_BUFFER_SIZE) == 32; }

// Allocates a zeroed bottom-up store. For example, 4×3 pixels at 32 bits needs 48 bytes, with
// stride -16 and firstRow at store + 2 * 4 * 4 = store + 32. A size of zero still allocates one
// byte, so a 0×0 pbuffer has a non-null store, and a height of 0 puts firstRow at store. The size
// is computed in size_t.
void setStore(Surface* s, EGLint width, EGLint height) {
    const std::int32_t bytes = pixelsOf32(s->config) ? 4 : 2;
    const std::size_t size = static_cast<std::size_t>(width) * height * bytes;
    s->store = static_cast<std::uint8_t*>(kdMalloc(size == 0 ? 1 : size));
    if (s->store != nullptr) std::memset(s->store, 0, size == 0 ? 1 : size);
    s->ownsStore = true;
    s->format = bytes == 4 ? NATIVE_PIXFMT_ARGB8888 : NATIVE_PIXFMT_RGB565;
    // Rows bottom-up: the first row is the last in memory.
    s->stride = -width * bytes;
    s->firstRow = s->store == nullptr ? nullptr
                                      : s->store + static_cast<std::ptrdiff_t>(height > 0 ? height - 1 : 0) * width * bytes;
}

// Returns a zeroed, unregistered record with the default attribute values. The caller must either
// kdFree it on failure or pass it to registerSurface() once it is complete.
Surface* newSurface(Display* d, const Config* c, EGLint kind) {
    auto* s = static_cast<Surface*>(kdMalloc(sizeof(Surface)));
    if (s == nullptr) return nullptr;
    std::memset(s, 0, sizeof *s);
    s->display = d;
    s->config = c;
    s->kind = kind;
    // Pixmap surfaces default to single-buffered rendering; windows and pbuffers to the back
    // buffer.
    s->renderBuffer = kind == EGL_PIXMAP_BIT ? EGL_SINGLE_BUFFER : EGL_BACK_BUFFER;
    s->colorSpace = EGL_VG_COLORSPACE_sRGB;
    s->alphaFormat = EGL_VG_ALPHA_FORMAT_NONPRE;
    s->textureFormat = EGL_NO_TEXTURE;
    s->textureTarget = EGL_NO_TEXTURE;
    s->swapBehavior = EGL_BUFFER_PRESERVED;
    return s;
}

// Pushes the record to the front of the list under the guard. It is called only when the record is
// complete, so lookups never see a half-built surface.
void registerSurface(Surface* s) {
    Guard g;
    s->next = kit().surfaces;
    kit().surfaces = s;
}

// Reads an attribute list; `accept(attribute, value)` answers false for an attribute it does not know.
template <typename Accept>
bool readList(const EGLint* list, Accept accept) {
    // A null list counts as empty. Entries are read as attribute and value pairs until EGL_NONE.
    if (list == nullptr) return true;
    for (; *list != EGL_NONE; list += 2)
        if (!accept(list[0], list[1])) return false;
    return true;
}

// Accepts the two OpenVG attributes on any surface kind and stores their values unchecked.
bool vgAttribute(Surface* s, EGLint a, EGLint v) {
    if (a == EGL_VG_COLORSPACE) {
        s->colorSpace = v;
        return true;
    }
    if (a == EGL_VG_ALPHA_FORMAT) {
        s->alphaFormat = v;
        return true;
    }
    return false;
}

// How a chooser criterion is tested.
enum class Test { kAtLeast, kExact, kMask, kIgnored };

// The rule used for each attribute. kAtLeast means a config with a larger value passes; for
// example, a request for depth 16 passes a depth-24 config. kMask means every requested bit must
// be present. Attributes in the default branch must match exactly.
Test testOf(EGLint a) {
    switch (a) {
        case EGL_BUFFER_SIZE: case EGL_ALPHA_SIZE: case EGL_BLUE_SIZE: case EGL_GREEN_SIZE: case EGL_RED_SIZE:
        case EGL_DEPTH_SIZE: case EGL_STENCIL_SIZE: case EGL_SAMPLES: case EGL_SAMPLE_BUFFERS:
        case EGL_LUMINANCE_SIZE: case EGL_ALPHA_MASK_SIZE:
            return Test::kAtLeast;
        case EGL_SURFACE_TYPE: case EGL_RENDERABLE_TYPE:
            return Test::kMask;
        case EGL_MAX_PBUFFER_HEIGHT: case EGL_MAX_PBUFFER_PIXELS: case EGL_MAX_PBUFFER_WIDTH:
        case EGL_NATIVE_VISUAL_ID: case EGL_PRESERVED_RESOURCES: case EGL_NONE:
            return Test::kIgnored;
        default:
            return Test::kExact;
    }
}

// Chooser criteria left out of the request take these values. EGL_DONT_CARE skips the test; 0
// passes every kAtLeast test, but an exact attribute such as EGL_LEVEL must then be 0.
EGLint defaultOf(EGLint a) {
    switch (a) {
        case EGL_CONFIG_CAVEAT: case EGL_CONFIG_ID: case EGL_NATIVE_RENDERABLE: case EGL_NATIVE_VISUAL_TYPE:
        case EGL_TRANSPARENT_BLUE_VALUE: case EGL_TRANSPARENT_GREEN_VALUE: case EGL_TRANSPARENT_RED_VALUE:
        case EGL_BIND_TO_TEXTURE_RGB: case EGL_BIND_TO_TEXTURE_RGBA: case EGL_MIN_SWAP_INTERVAL:
        case EGL_MAX_SWAP_INTERVAL:
            return EGL_DONT_CARE;
        case EGL_SURFACE_TYPE: return EGL_WINDOW_BIT;
        case EGL_RENDERABLE_TYPE: return EGL_OPENGL_ES_BIT;
        case EGL_TRANSPARENT_TYPE: return EGL_NONE;
        case EGL_COLOR_BUFFER_TYPE: return EGL_RGB_BUFFER;
        default: return 0;
    }
}

// Tuples compare field by field, so configs are ordered by caveat, buffer type, colour sum, buffer
// size and so on, each ascending, with the config id breaking ties. The colour sum of sizes 5, 6,
// 5 is 16 and of 8, 8, 8 is 24, so the first sorts before the second when the earlier fields are
// equal.
auto sortKey(const Config* c) {
    const EGLint colour = c->attribute(EGL_COLOR_BUFFER_TYPE) == EGL_RGB_BUFFER
                              ? c->attribute(EGL_RED_SIZE) + c->attribute(EGL_GREEN_SIZE) + c->attribute(EGL_BLUE_SIZE)
                              : c->attribute(EGL_LUMINANCE_SIZE) + c->attribute(EGL_ALPHA_SIZE);
    return std::make_tuple(c->attribute(EGL_CONFIG_CAVEAT), c->attribute(EGL_COLOR_BUFFER_TYPE), colour,
                           c->attribute(EGL_BUFFER_SIZE), c->attribute(EGL_SAMPLE_BUFFERS), c->attribute(EGL_SAMPLES),
                           c->attribute(EGL_DEPTH_SIZE), c->attribute(EGL_STENCIL_SIZE),
                           c->attribute(EGL_ALPHA_MASK_SIZE), c->attribute(EGL_NATIVE_VISUAL_TYPE),
                           c->attribute(EGL_CONFIG_ID));
}

// The renderable bit a context needs. OpenVG needs EGL_OPENVG_BIT; OpenGL ES needs
// EGL_OPENGL_ES2_BIT for version 2 or higher and EGL_OPENGL_ES_BIT otherwise.
EGLint renderableBitOf(EGLenum api, EGLint clientVersion) {
    if (api == EGL_OPENVG_API) return EGL_OPENVG_BIT;
    return clientVersion >= 2 ? EGL_OPENGL_ES2_BIT : EGL_OPENGL_ES_BIT;
}

// Copies `rows` rows between two stores with signed strides, converting between RGB565 and
// ARGB8888 through the raster operations.
void copyStore(const std::uint8_t* src, std::int32_t srcStride, EGLint srcFormat, std::uint8_t* dst,
               std::int32_t dstStride, EGLint dstFormat, EGLint width, EGLint rows) {
    const auto w = static_cast<std::uint32_t>(width);
    for (EGLint r = 0; r < rows; ++r) {
        // Row r is r strides from the start, so a negative stride walks up through memory and a
        // bottom-up store can be copied into a top-down one.
        const std::uint8_t* s = src + static_cast<std::ptrdiff_t>(r) * srcStride;
        std::uint8_t* d = dst + static_cast<std::ptrdiff_t>(r) * dstStride;
        // Any format other than RGB565 takes the 32-bit paths.
        const bool s16 = srcFormat == NATIVE_PIXFMT_RGB565, d16 = dstFormat == NATIVE_PIXFMT_RGB565;
        if (s16 && d16)
            RasterCopyC16(reinterpret_cast<const std::uint16_t*>(s), w, 0, reinterpret_cast<std::uint16_t*>(d), w, 0,
                          w, 1);
        else if (s16)
            Raster565To888Copy(reinterpret_cast<const std::uint16_t*>(s), w, 0, reinterpret_cast<std::uint32_t*>(d), w,
                               0, w, 1, 0xFF);
        else if (d16)
            RasterARGB8888ToRGB565Copy(reinterpret_cast<const std::uint32_t*>(s), w, 0,
                                       reinterpret_cast<std::uint16_t*>(d), w, 0, w, 1);
        else
            RasterCopyC32(reinterpret_cast<const std::uint32_t*>(s), w, 0, reinterpret_cast<std::uint32_t*>(d), w, 0,
                          w, 1);
    }
}

using FrameBufferFn = std::uint16_t* (*)(int, int*, int*);

}  // namespace

extern "C" {

// enter() is called without KIT_ENTER, so a failure armed for this name is consumed and has no
// effect. The error is read and then reset to EGL_SUCCESS.
EGLint eglGetErrorMRVL() {
    enter(__func__);
    ThreadState& t = thread();
    const EGLint e = t.error;
    t.error = EGL_SUCCESS;
    return e;
}

EGLDisplay eglGetDisplayMRVL(EGLNativeDisplayType displayId) {
    KIT_ENTER(EGL_NO_DISPLAY);
    setError(EGL_SUCCESS);
    // The native id is cut to 8 bits to pick the slot; for example, 0x101 selects slot 1.
    const auto id = static_cast<std::uint8_t>(displayId);
    NativeDisplayInfo info{};
    nativeGetDisplayInfo(id, &info);
    // A display that reports no size gives EGL_NO_DISPLAY, and the thread error stays EGL_SUCCESS.
    if (info.width <= 0 || info.height <= 0) return EGL_NO_DISPLAY;
    kit();
    gDisplays[id].known = true;
    return &gDisplays[id];
}

// Needs only a known display and may be called again while already initialised. It always reports
// version 1.3.
EGLBoolean eglInitializeMRVL(EGLDisplay display, EGLint* major, EGLint* minor) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    Display* d = findDisplay(display);
    if (d == nullptr) {
        setError(EGL_BAD_DISPLAY);
        return EGL_FALSE;
    }
    d->initialized = true;
    if (major) *major = 1;
    if (minor) *minor = 3;
    return EGL_TRUE;
}

EGLBoolean eglTerminateMRVL(EGLDisplay display) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    Display* d = findDisplay(display);
    if (d == nullptr) {
        setError(EGL_BAD_DISPLAY);
        return EGL_FALSE;
    }
    // Only the flag is cleared. Surfaces and contexts stay on their lists, and calls naming this
    // display fail with EGL_NOT_INITIALIZED until it is initialised again.
    d->initialized = false;
    return EGL_TRUE;
}

const char* eglQueryStringMRVL(EGLDisplay display, EGLint name) {
    KIT_ENTER(nullptr);
    setError(EGL_SUCCESS);
    if (initializedDisplay(display) == nullptr) return nullptr;
    switch (name) {
        case EGL_VENDOR: return "Zephrin graphics kit stand-in";
        case EGL_VERSION: return "1.3 stand-in";
        case EGL_EXTENSIONS: return "EGL_KHR_lock_surface";
        case EGL_CLIENT_APIS: return "OpenVG OpenGL_ES";
        // Names other than these four set EGL_BAD_PARAMETER.
        default: setError(EGL_BAD_PARAMETER); return nullptr;
    }
}

// With configs null, count receives the number of configs for this display. Otherwise at most size
// handles are written, so size 2 with four configs listed writes 2, and a size of 0 or less writes
// none.
EGLBoolean eglGetConfigsMRVL(EGLDisplay display, EGLConfig* configs, EGLint size, EGLint* count) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    Display* d = initializedDisplay(display);
    if (d == nullptr) return EGL_FALSE;
    if (count == nullptr) {
        setError(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    EGLint n = 0;
    for (int i = 0; i < kConfigCount; ++i) {
        if (((kConfigs[i].displayMask >> d->id) & 1) == 0) continue;
        if (configs != nullptr) {
            if (n >= size) break;
            configs[n] = const_cast<Config*>(&kConfigs[i]);
        }
        ++n;
    }
    *count = n;
    return EGL_TRUE;
}

EGLBoolean eglChooseConfigMRVL(EGLDisplay display, const EGLint* attributes, EGLConfig* configs, EGLint size,
                               EGLint* count) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    Display* d = initializedDisplay(display);
    if (d == nullptr) return EGL_FALSE;
    if (count == nullptr) {
        setError(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    // Criteria are indexed like Config::words, from EGL_BUFFER_SIZE to EGL_RENDERABLE_TYPE.
    std::array<EGLint, kAttributes> criteria{};
    for (int k = 0; k < kAttributes; ++k) criteria[k] = defaultOf(EGL_BUFFER_SIZE + k);
    const bool ok = readList(attributes, [&](EGLint a, EGLint v) {
        // These two attributes are accepted and ignored. Any other attribute outside the indexed
        // range fails the whole call with EGL_BAD_ATTRIBUTE.
        if (a == EGL_MATCH_NATIVE_PIXMAP || a == EGL_CONFORMANT) return true;
        if (a < EGL_BUFFER_SIZE || a > EGL_RENDERABLE_TYPE) return false;
        criteria[a - EGL_BUFFER_SIZE] = v;
        return true;
    });
    if (!ok) {
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_FALSE;
    }
    std::vector<const Config*> matches;
    // The switch is read under the guard; the table is constant, so the matching loop runs without
    // the lock.
    bool noMatch;
    {
        Guard g;
        noMatch = kit().noMatch;
    }
    for (int i = 0; i < kConfigCount && !noMatch; ++i) {
        const Config& c = kConfigs[i];
        if (((c.displayMask >> d->id) & 1) == 0) continue;
        bool pass = true;
        for (int k = 0; k < kAttributes && pass; ++k) {
            const EGLint want = criteria[k], have = c.words[k];
            // Any attribute, whether requested or defaulted, whose criterion is EGL_DONT_CARE is
            // not tested.
            if (want == EGL_DONT_CARE) continue;
            switch (testOf(EGL_BUFFER_SIZE + k)) {
                case Test::kAtLeast: pass = have >= want; break;
                case Test::kExact: pass = have == want; break;
                case Test::kMask: pass = (have & want) == want; break;
                case Test::kIgnored: break;
            }
        }
        if (pass) matches.push_back(&c);
    }
    // A stable sort keeps table order among configs whose keys are equal.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const Config* a, const Config* b) { return sortKey(a) < sortKey(b); });
    EGLint n = static_cast<EGLint>(matches.size());
    if (configs != nullptr) {
        // A negative size is treated as 0. Without an output array, count is the full number of
        // matches.
        n = std::min(n, std::max(size, 0));
        for (EGLint i = 0; i < n; ++i) configs[i] = const_cast<Config*>(matches[i]);
    }
    *count = n;
    return EGL_TRUE;
}

EGLBoolean eglGetConfigAttribMRVL(EGLDisplay display, EGLConfig config, EGLint attribute, EGLint* value) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    if (initializedDisplay(display) == nullptr) return EGL_FALSE;
    const Config* c = findConfig(config);
    if (c == nullptr) {
        setError(EGL_BAD_CONFIG);
        return EGL_FALSE;
    }
    // EGL_NONE lies inside the attribute range but is not a config attribute, so it is refused. A
    // null value pointer is refused too.
    if (attribute < EGL_BUFFER_SIZE || attribute > EGL_RENDERABLE_TYPE || attribute == EGL_NONE || value == nullptr) {
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_FALSE;
    }
    *value = c->attribute(attribute);
    return EGL_TRUE;
}

EGLSurface eglCreateWindowSurfaceMRVL(EGLDisplay display, EGLConfig config, EGLNativeWindowType window,
                                      const EGLint* attributes) {
    KIT_ENTER(EGL_NO_SURFACE);
    setError(EGL_SUCCESS);
    Display* d = nullptr;
    const Config* c = surfaceConfig(display, config, EGL_WINDOW_BIT, &d);
    if (c == nullptr) return EGL_NO_SURFACE;
    NativeWinSurfaceInfo info{};
    // The native info is used only for its width, height and yStride, so it is released straight
    // away.
    if (nativeGetWinSurfaceInfo(window, &info) == 0) {
        setError(EGL_BAD_NATIVE_WINDOW);
        return EGL_NO_SURFACE;
    }
    nativeReleaseWinSurfaceInfo(window, &info);
    // Only 16-bit configs can back a window; a 32-bit config gives EGL_BAD_MATCH.
    if (pixelsOf32(c)) {  // a window surface is the display's RGB565 image
        setError(EGL_BAD_MATCH);
        return EGL_NO_SURFACE;
    }
    Surface* s = newSurface(d, c, EGL_WINDOW_BIT);
    if (s == nullptr) {
        setError(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    // EGL_RENDER_BUFFER and the OpenVG attributes are accepted; any other attribute frees the
    // record and fails.
    const bool ok = readList(attributes, [&](EGLint a, EGLint v) {
        if (a == EGL_RENDER_BUFFER) {
            s->renderBuffer = v;
            return true;
        }
        return vgAttribute(s, a, v);
    });
    if (!ok) {
        kdFree(s);
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_NO_SURFACE;
    }
    s->width = info.width;
    s->height = info.height;
    s->window = window;
    setStore(s, info.width, info.height);
    s->stride = info.yStride;
    if (s->store == nullptr) {
        kdFree(s);
        setError(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    registerSurface(s);
    return s;
}

EGLSurface eglCreatePbufferSurfaceMRVL(EGLDisplay display, EGLConfig config, const EGLint* attributes) {
    KIT_ENTER(EGL_NO_SURFACE);
    setError(EGL_SUCCESS);
    Display* d = nullptr;
    const Config* c = surfaceConfig(display, config, EGL_PBUFFER_BIT, &d);
    if (c == nullptr) return EGL_NO_SURFACE;
    Surface* s = newSurface(d, c, EGL_PBUFFER_BIT);
    if (s == nullptr) {
        setError(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    EGLint error = EGL_SUCCESS;
    // The callback returns false after its first unknown attribute, which stops the walk with that
    // error kept.
    readList(attributes, [&](EGLint a, EGLint v) {
        switch (a) {
            case EGL_WIDTH: s->width = v; break;
            case EGL_HEIGHT: s->height = v; break;
            case EGL_LARGEST_PBUFFER: s->largest = v; break;
            case EGL_TEXTURE_FORMAT: s->textureFormat = v; break;
            case EGL_TEXTURE_TARGET: s->textureTarget = v; break;
            case EGL_MIPMAP_TEXTURE: s->mipmapTexture = v; break;
            default:
                if (!vgAttribute(s, a, v)) error = EGL_BAD_ATTRIBUTE;
        }
        return error == EGL_SUCCESS;
    });
    // Unset sizes stay 0 from newSurface, so a pbuffer with no list is 0×0. Only negative sizes
    // are refused.
    if (error == EGL_SUCCESS && (s->width < 0 || s->height < 0)) error = EGL_BAD_PARAMETER;
    if (error == EGL_SUCCESS) {
        setStore(s, s->width, s->height);
        if (s->store == nullptr) error = EGL_BAD_ALLOC;
    }
    if (error != EGL_SUCCESS) {
        kdFree(s);
        setError(error);
        return EGL_NO_SURFACE;
    }
    registerSurface(s);
    return s;
}

EGLSurface eglCreatePixmapSurfaceMRVL(EGLDisplay display, EGLConfig config, KitPixmap* pixmap,
                                      const EGLint* attributes) {
    KIT_ENTER(EGL_NO_SURFACE);
    setError(EGL_SUCCESS);
    Display* d = nullptr;
    const Config* c = surfaceConfig(display, config, EGL_PIXMAP_BIT, &d);
    if (c == nullptr) return EGL_NO_SURFACE;
    NativePixmapInfo info{};
    NativePixmapLock lock{};
    // The pixmap is locked only to learn its pixel address and then unlocked. The surface keeps
    // that address, with ownsStore false, so freeSurface() leaves the memory alone.
    if (nativeGetPixmapInfo(pixmap, &info) == 0 || nativeLockPixmap(pixmap, nullptr, &lock) == 0 || info.width <= 0 ||
        info.height <= 0) {
        setError(EGL_BAD_NATIVE_PIXMAP);
        return EGL_NO_SURFACE;
    }
    nativeUnlockPixmap();
    nativeReleasePixmapInfo(pixmap, &info);
    const bool is32 = info.format == NATIVE_PIXFMT_ARGB8888 || info.format == NATIVE_PIXFMT_RGBA8888;
    // ARGB8888 and RGBA8888 need a 32-bit config, RGB565 needs a 16-bit one, and every other
    // format is refused. For example, RGBA8888 with a 16-bit config gives EGL_BAD_MATCH.
    if (is32 != pixelsOf32(c) || (!is32 && info.format != NATIVE_PIXFMT_RGB565)) {
        setError(EGL_BAD_MATCH);
        return EGL_NO_SURFACE;
    }
    Surface* s = newSurface(d, c, EGL_PIXMAP_BIT);
    if (s == nullptr) {
        setError(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    if (!readList(attributes, [&](EGLint a, EGLint v) { return vgAttribute(s, a, v); })) {
        kdFree(s);
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_NO_SURFACE;
    }
    s->width = info.width;
    s->height = info.height;
    s->format = info.format;
    s->store = static_cast<std::uint8_t*>(lock.pixels);
    // Pixmap rows are used in their own order and with their own stride, not flipped into the
    // bottom-up layout.
    s->firstRow = s->store;
    s->stride = info.stride;
    s->ownsStore = false;
    registerSurface(s);
    return s;
}

EGLSurface eglCreatePbufferFromClientBufferMRVL(EGLDisplay display, EGLenum, EGLClientBuffer, EGLConfig config,
                                                const EGLint*) {
    KIT_ENTER(EGL_NO_SURFACE);
    setError(EGL_SUCCESS);
    // After the display and config checks this call always fails.
    if (initializedDisplay(display) == nullptr) return EGL_NO_SURFACE;
    if (findConfig(config) == nullptr) {
        setError(EGL_BAD_CONFIG);
        return EGL_NO_SURFACE;
    }
    setError(EGL_BAD_PARAMETER);  // no client buffer (OpenVG image) exists yet
    return EGL_NO_SURFACE;
}

EGLBoolean eglDestroySurfaceMRVL(EGLDisplay display, EGLSurface surface) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    if (initializedDisplay(display) == nullptr) return EGL_FALSE;
    Guard g;
    Surface* s = surfaceOrError(surface);
    if (s == nullptr) return EGL_FALSE;
    // A surface still bound to a context is only marked here; unbind() frees it when the last
    // binding goes.
    s->destroyed = true;
    if (s->boundCount == 0) freeSurface(s);
    return EGL_TRUE;
}

EGLBoolean eglQuerySurfaceMRVL(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLint* value) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    if (initializedDisplay(display) == nullptr) return EGL_FALSE;
    Guard g;
    Surface* s = surfaceOrError(surface);
    if (s == nullptr) return EGL_FALSE;
    const bool pbuffer = s->kind == EGL_PBUFFER_BIT, window = s->kind == EGL_WINDOW_BIT;
    NativeDisplayInfo info{};
    // Only windows read the display's resolution and aspect ratio; other kinds answer EGL_UNKNOWN
    // for those attributes.
    if (window) nativeGetDisplayInfo(static_cast<std::uint32_t>(s->display->id), &info);
    // Every format except RGB565 is reported with the 32-bit channel offsets.
    const bool is32 = s->format != NATIVE_PIXFMT_RGB565;
    EGLint v;
    switch (attribute) {
        case EGL_CONFIG_ID: v = s->config->attribute(EGL_CONFIG_ID); break;
        case EGL_WIDTH: v = s->width; break;
        case EGL_HEIGHT: v = s->height; break;
        // The pbuffer-only attributes succeed on other kinds while leaving *value untouched.
        case EGL_LARGEST_PBUFFER: if (!pbuffer) return EGL_TRUE; v = s->largest; break;
        case EGL_TEXTURE_FORMAT: if (!pbuffer) return EGL_TRUE; v = s->textureFormat; break;
        case EGL_TEXTURE_TARGET: if (!pbuffer) return EGL_TRUE; v = s->textureTarget; break;
        case EGL_MIPMAP_TEXTURE: if (!pbuffer) return EGL_TRUE; v = s->mipmapTexture; break;
        case EGL_MIPMAP_LEVEL: if (!pbuffer) return EGL_TRUE; v = 0; break;
        case EGL_RENDER_BUFFER: v = s->renderBuffer; break;
        case EGL_VG_COLORSPACE: v = s->colorSpace; break;
        case EGL_VG_ALPHA_FORMAT: v = s->alphaFormat; break;
        case EGL_HORIZONTAL_RESOLUTION: v = window ? info.horizontal : EGL_UNKNOWN; break;
        case EGL_VERTICAL_RESOLUTION: v = window ? info.vertical : EGL_UNKNOWN; break;
        case EGL_PIXEL_ASPECT_RATIO: v = window ? info.ratio : EGL_UNKNOWN; break;
        case EGL_SWAP_BEHAVIOR: v = s->swapBehavior; break;
        case EGL_MULTISAMPLE_RESOLVE: v = EGL_MULTISAMPLE_RESOLVE_DEFAULT; break;
        case EGL_BITMAP_POINTER_KHR:
        case EGL_BITMAP_PITCH_KHR:
        case EGL_BITMAP_ORIGIN_KHR:
        case EGL_BITMAP_PIXEL_RED_OFFSET_KHR:
        case EGL_BITMAP_PIXEL_GREEN_OFFSET_KHR:
        case EGL_BITMAP_PIXEL_BLUE_OFFSET_KHR:
        case EGL_BITMAP_PIXEL_ALPHA_OFFSET_KHR:
            if (!s->locked) {
                setError(EGL_BAD_ACCESS);
                return EGL_FALSE;
            }
            // A locked store is handed out as it lies: bottom row first.
            v = attribute == EGL_BITMAP_POINTER_KHR ? static_cast<EGLint>(reinterpret_cast<std::uintptr_t>(s->firstRow))
                : attribute == EGL_BITMAP_PITCH_KHR ? s->stride
                : attribute == EGL_BITMAP_ORIGIN_KHR ? EGL_LOWER_LEFT_KHR
                : attribute == EGL_BITMAP_PIXEL_RED_OFFSET_KHR ? (is32 ? 16 : 11)
                : attribute == EGL_BITMAP_PIXEL_GREEN_OFFSET_KHR ? (is32 ? 8 : 5)
                : attribute == EGL_BITMAP_PIXEL_BLUE_OFFSET_KHR ? 0
                : (is32 ? 24 : 0);
            break;
        default: setError(EGL_BAD_ATTRIBUTE); return EGL_FALSE;
    }
    // A null value pointer is accepted and nothing is written.
    if (value) *value = v;
    return EGL_TRUE;
}

EGLBoolean eglSurfaceAttribMRVL(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLint value) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    if (initializedDisplay(display) == nullptr) return EGL_FALSE;
    Guard g;
    Surface* s = surfaceOrError(surface);
    if (s == nullptr) return EGL_FALSE;
    switch (attribute) {
        // Accepted and ignored.
        case EGL_MIPMAP_LEVEL: return EGL_TRUE;
        case EGL_SWAP_BEHAVIOR:
            // A value other than these two falls through to EGL_BAD_ATTRIBUTE.
            if (value != EGL_BUFFER_PRESERVED && value != EGL_BUFFER_DESTROYED) break;
            s->swapBehavior = value;
            return EGL_TRUE;
        case EGL_MULTISAMPLE_RESOLVE:
            if (value != EGL_MULTISAMPLE_RESOLVE_DEFAULT) {
                setError(EGL_BAD_MATCH);
                return EGL_FALSE;
            }
            return EGL_TRUE;
        default: break;
    }
    setError(EGL_BAD_ATTRIBUTE);
    return EGL_FALSE;
}

// Shared checks for binding and releasing a texture image. Nothing is bound or released; only the
// surface kind, the buffer and the texture format are validated.
static EGLBoolean texImage(EGLDisplay display, EGLSurface surface, EGLint buffer) {
    setError(EGL_SUCCESS);
    if (initializedDisplay(display) == nullptr) return EGL_FALSE;
    Guard g;
    Surface* s = findSurface(surface);
    if (s == nullptr || s->kind != EGL_PBUFFER_BIT) {
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    if (buffer != EGL_BACK_BUFFER || s->textureFormat == EGL_NO_TEXTURE) {
        // A wrong buffer is reported before a missing texture format.
        setError(buffer != EGL_BACK_BUFFER ? EGL_BAD_PARAMETER : EGL_BAD_MATCH);
        return EGL_FALSE;
    }
    return EGL_TRUE;
}

EGLBoolean eglBindTexImageMRVL(EGLDisplay display, EGLSurface surface, EGLint buffer) {
    KIT_ENTER(EGL_FALSE);
    return texImage(display, surface, buffer);
}

EGLBoolean eglReleaseTexImageMRVL(EGLDisplay display, EGLSurface surface, EGLint buffer) {
    KIT_ENTER(EGL_FALSE);
    return texImage(display, surface, buffer);
}

// The interval is ignored; only the display is checked.
EGLBoolean eglSwapIntervalMRVL(EGLDisplay display, EGLint) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    return initializedDisplay(display) != nullptr ? EGL_TRUE : EGL_FALSE;
}

EGLBoolean eglBindAPIMRVL(EGLenum api) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    if (api != EGL_OPENGL_ES_API && api != EGL_OPENVG_API) {  // no desktop OpenGL client here
        setError(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    // The API belongs to the calling thread and is read by eglCreateContextMRVL when it creates a
    // context.
    thread().api = api;
    return EGL_TRUE;
}

EGLenum eglQueryAPIMRVL() {
    // As with eglGetErrorMRVL, an armed failure is consumed without effect, and the thread error
    // is not changed.
    enter(__func__);
    return thread().api;
}

// The waits ask the system's front-end which context is current, as the real kit does; with none
// there is nothing to wait for. Rendering here is immediate, so both answer at once.
EGLBoolean eglWaitClientMRVL() {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    (void)eglGetCurrentContext();
    return EGL_TRUE;
}

EGLBoolean eglWaitGLMRVL() {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    (void)eglGetCurrentContext();
    return EGL_TRUE;
}

EGLBoolean eglWaitNativeMRVL(EGLint engine) {
    KIT_ENTER(EGL_FALSE);
    // Only EGL_CORE_NATIVE_ENGINE is accepted.
    setError(engine == EGL_CORE_NATIVE_ENGINE ? EGL_SUCCESS : EGL_BAD_PARAMETER);
    return engine == EGL_CORE_NATIVE_ENGINE ? EGL_TRUE : EGL_FALSE;
}

EGLBoolean eglReleaseThreadMRVL() {
    KIT_ENTER(EGL_FALSE);
    // The record is fetched before the guard, because creating it takes the lock.
    ThreadState& t = thread();
    {
        Guard g;
        release(t);
    }
    // The thread returns to its initial API and error; its record stays on the list.
    t.api = EGL_OPENGL_ES_API;
    t.error = EGL_SUCCESS;
    return EGL_TRUE;
}

EGLContext eglCreateContextMRVL(EGLDisplay display, EGLConfig config, EGLContext share, const EGLint* attributes) {
    KIT_ENTER(EGL_NO_CONTEXT);
    setError(EGL_SUCCESS);
    Display* d = initializedDisplay(display);
    if (d == nullptr) return EGL_NO_CONTEXT;
    const Config* c = findConfig(config);
    if (c == nullptr) {
        setError(EGL_BAD_CONFIG);
        return EGL_NO_CONTEXT;
    }
    // The context keeps the API bound on the creating thread at this moment; later eglBindAPIMRVL
    // calls do not change it.
    const EGLenum api = thread().api;
    EGLint version = 1;
    const bool ok = readList(attributes, [&](EGLint a, EGLint v) {
        // Only EGL_CONTEXT_CLIENT_VERSION is accepted, and only for OpenGL ES. Under OpenVG any
        // attribute fails.
        if (a != EGL_CONTEXT_CLIENT_VERSION || api != EGL_OPENGL_ES_API) return false;
        version = v;
        return true;
    });
    if (!ok) {
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_NO_CONTEXT;
    }
    // The config must be able to render the requested client. For example, OpenGL ES version 2
    // needs EGL_OPENGL_ES2_BIT in the config's renderable type.
    if ((c->attribute(EGL_RENDERABLE_TYPE) & renderableBitOf(api, version)) == 0) {
        setError(EGL_BAD_CONFIG);
        return EGL_NO_CONTEXT;
    }
    Guard g;
    // The share context must be live, but it is not recorded.
    if (share != EGL_NO_CONTEXT && findContext(share) == nullptr) {
        setError(EGL_BAD_CONTEXT);
        return EGL_NO_CONTEXT;
    }
    auto* context = static_cast<Context*>(kdMalloc(sizeof(Context)));
    if (context == nullptr) {
        setError(EGL_BAD_ALLOC);
        return EGL_NO_CONTEXT;
    }
    *context = {kit().contexts, d, c, api, version, nullptr, nullptr, nullptr, false};
    kit().contexts = context;
    return context;
}

EGLBoolean eglDestroyContextMRVL(EGLDisplay display, EGLContext context) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    if (initializedDisplay(display) == nullptr) return EGL_FALSE;
    Guard g;
    Context* c = findContext(context);
    if (c == nullptr) {
        setError(EGL_BAD_CONTEXT);
        return EGL_FALSE;
    }
    c->destroyed = true;
    // A context current on some thread is only marked; release() frees it when that thread lets it
    // go.
    if (c->owner == nullptr) freeContext(c);
    return EGL_TRUE;
}

EGLBoolean eglMakeCurrentMRVL(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    // The record is fetched before the guard, because creating it takes the lock.
    ThreadState& t = thread();
    Guard g;
    if (context == EGL_NO_CONTEXT) {
        if (draw != EGL_NO_SURFACE || read != EGL_NO_SURFACE) {
            setError(EGL_BAD_MATCH);
            return EGL_FALSE;
        }
        // Releasing accepts EGL_NO_DISPLAY or any known display, even one that is not initialised.
        if (display != EGL_NO_DISPLAY && findDisplay(display) == nullptr) {
            setError(EGL_BAD_DISPLAY);
            return EGL_FALSE;
        }
        release(t);
        return EGL_TRUE;
    }
    if (initializedDisplay(display) == nullptr) return EGL_FALSE;
    Context* c = findContext(context);
    if (c == nullptr) {
        setError(EGL_BAD_CONTEXT);
        return EGL_FALSE;
    }
    if (draw == EGL_NO_SURFACE || read == EGL_NO_SURFACE) {
        setError(EGL_BAD_MATCH);
        return EGL_FALSE;
    }
    Surface* ds = findSurface(draw);
    Surface* rs = findSurface(read);
    if (ds == nullptr || rs == nullptr) {
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    // OpenVG needs the same surface for draw and read, and both surfaces must have the same buffer
    // size as the context's config.
    if ((c->api == EGL_OPENVG_API && ds != rs) ||
        ds->config->attribute(EGL_BUFFER_SIZE) != c->config->attribute(EGL_BUFFER_SIZE) ||
        rs->config->attribute(EGL_BUFFER_SIZE) != c->config->attribute(EGL_BUFFER_SIZE)) {
        setError(EGL_BAD_MATCH);
        return EGL_FALSE;
    }
    if (c->owner != nullptr && c->owner != &t) {
        setError(EGL_BAD_ACCESS);  // current on another thread
        return EGL_FALSE;
    }
    // A surface bound to a context current on another thread is refused.
    for (ThreadState* other = kit().threads; other != nullptr; other = other->next) {
        if (other == &t || other->current == nullptr) continue;
        const Context* oc = other->current;
        if (oc->draw == ds || oc->read == ds || oc->draw == rs || oc->read == rs) {
            setError(EGL_BAD_ACCESS);
            return EGL_FALSE;
        }
    }
    if (ds->locked || rs->locked) {
        setError(EGL_BAD_ACCESS);
        return EGL_FALSE;
    }
    // Bind the new surfaces before letting the old ones go, so that a surface kept across the
    // switch is never freed on the way.
    ++ds->boundCount;
    ++rs->boundCount;
    // Making the same context current again keeps the thread's ownership and swaps only its
    // surfaces. For example, rebinding draw surface S raises its count from 1 to 2, and unbind()
    // brings it back to 1. A different context makes the old one go through release() first, which
    // frees it if it was destroyed.
    if (t.current == c) {
        unbind(c->draw);
        unbind(c->read);
    } else {
        release(t);
    }
    c->draw = ds;
    c->read = rs;
    c->owner = &t;
    t.current = c;
    return EGL_TRUE;
}

EGLContext eglGetCurrentContextMRVL() {
    enter(__func__);
    // Reads the thread's own record, which no other thread writes, so no lock is taken.
    return thread().current;
}

EGLSurface eglGetCurrentSurfaceMRVL(EGLint readdraw) {
    enter(__func__);
    ThreadState& t = thread();
    t.error = EGL_SUCCESS;
    // Only EGL_DRAW and EGL_READ are accepted; anything else sets EGL_BAD_PARAMETER.
    if (readdraw != EGL_DRAW && readdraw != EGL_READ) {
        t.error = EGL_BAD_PARAMETER;
        return EGL_NO_SURFACE;
    }
    if (t.current == nullptr) return EGL_NO_SURFACE;
    return readdraw == EGL_DRAW ? t.current->draw : t.current->read;
}

EGLDisplay eglGetCurrentDisplayMRVL() {
    enter(__func__);
    ThreadState& t = thread();
    return t.current != nullptr ? t.current->display : EGL_NO_DISPLAY;
}

EGLBoolean eglQueryContextMRVL(EGLDisplay display, EGLContext context, EGLint attribute, EGLint* value) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    if (initializedDisplay(display) == nullptr) return EGL_FALSE;
    Guard g;
    Context* c = findContext(context);
    if (c == nullptr) {
        setError(EGL_BAD_CONTEXT);
        return EGL_FALSE;
    }
    EGLint v;
    switch (attribute) {
        case EGL_CONFIG_ID: v = c->config->attribute(EGL_CONFIG_ID); break;
        case EGL_CONTEXT_CLIENT_TYPE: v = static_cast<EGLint>(c->api); break;
        case EGL_CONTEXT_CLIENT_VERSION: v = c->clientVersion; break;
        // A context with no draw surface reports EGL_NONE.
        case EGL_RENDER_BUFFER: v = c->draw != nullptr ? c->draw->renderBuffer : EGL_NONE; break;
        default: setError(EGL_BAD_ATTRIBUTE); return EGL_FALSE;
    }
    if (value) *value = v;
    return EGL_TRUE;
}

EGLBoolean eglSwapBuffersMRVL(EGLDisplay display, EGLSurface surface) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    Display* d = initializedDisplay(display);
    if (d == nullptr) return EGL_FALSE;
    Guard g;
    Surface* s = surfaceOrError(surface);
    if (s == nullptr) return EGL_FALSE;
    // Non-window surfaces succeed without copying anything.
    if (s->kind != EGL_WINDOW_BIT) return EGL_TRUE;  // nothing to post
    // The host's frame buffer, found by name like the gate: a top-down RGB565 image.
    static std::atomic<FrameBufferFn> found{nullptr};
    FrameBufferFn frameBuffer = found.load(std::memory_order_relaxed);
    // A null lookup is not kept as an answer; the next swap tries dlsym again.
    if (frameBuffer == nullptr) {  // looked for again until a host offers it
        frameBuffer = reinterpret_cast<FrameBufferFn>(dlsym(RTLD_DEFAULT, "SimHostDisplayFrameBuffer"));
        found.store(frameBuffer, std::memory_order_relaxed);
    }
    int width = 0, height = 0;
    // The host is asked for this display's frame and reports its size.
    std::uint16_t* frame = frameBuffer != nullptr ? frameBuffer(d->id, &width, &height) : nullptr;
    if (frame == nullptr) {
        setError(EGL_BAD_NATIVE_WINDOW);
        return EGL_FALSE;
    }
    // The copy is clipped to the smaller of frame and surface in each direction.
    const EGLint w = std::min(width, s->width), h = std::min(height, s->height);
    // Kit row r (from the bottom) is frame row height - 1 - r.
    copyStore(s->firstRow, s->stride, s->format,
              reinterpret_cast<std::uint8_t*>(frame + static_cast<std::ptrdiff_t>(height - 1) * width),
              -width * 2, NATIVE_PIXFMT_RGB565, w, h);
    return EGL_TRUE;
}

EGLBoolean eglCopyBuffersMRVL(EGLDisplay display, EGLSurface surface, KitPixmap* target) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    if (initializedDisplay(display) == nullptr) return EGL_FALSE;
    Guard g;
    Surface* s = surfaceOrError(surface);
    if (s == nullptr) return EGL_FALSE;
    NativePixmapInfo info{};
    NativePixmapLock lock{};
    // The target must be ARGB8888 or RGB565. Surfaces of any kind can be copied.
    if (nativeGetPixmapInfo(target, &info) == 0 || nativeLockPixmap(target, nullptr, &lock) == 0 ||
        (info.format != NATIVE_PIXFMT_ARGB8888 && info.format != NATIVE_PIXFMT_RGB565)) {
        setError(EGL_BAD_NATIVE_PIXMAP);
        return EGL_FALSE;
    }
    copyStore(s->firstRow, s->stride, s->format, static_cast<std::uint8_t*>(lock.pixels), info.stride, info.format,
              std::min(info.width, s->width), std::min(info.height, s->height));
    nativeUnlockPixmap();
    nativeReleasePixmapInfo(target, &info);
    return EGL_TRUE;
}

void (*eglGetProcAddressMRVL(const char* name))() {
    enter(__func__);
    bool hidden;
    {
        Guard g;
        hidden = kit().lockHidden;
    }
    // When the switch is on, even the lock functions are hidden, so clients see the extension
    // named but cannot reach it.
    if (name == nullptr || hidden) return nullptr;
    // Names must match exactly; any other name gives null.
    if (std::strcmp(name, "eglLockSurfaceKHR") == 0) return reinterpret_cast<void (*)()>(eglLockSurfaceKHRMRVL);
    if (std::strcmp(name, "eglUnlockSurfaceKHR") == 0) return reinterpret_cast<void (*)()>(eglUnlockSurfaceKHRMRVL);
    return nullptr;
}

EGLBoolean eglLockSurfaceKHRMRVL(EGLDisplay display, EGLSurface surface, const EGLint* attributes) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    if (initializedDisplay(display) == nullptr) return EGL_FALSE;
    Guard g;
    Surface* s = surfaceOrError(surface);
    if (s == nullptr) return EGL_FALSE;
    // Only the attribute names are checked; their values are ignored.
    const bool ok = readList(attributes, [](EGLint a, EGLint) {
        return a == EGL_MAP_PRESERVE_PIXELS_KHR || a == EGL_LOCK_USAGE_HINT_KHR;
    });
    if (!ok) {
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_FALSE;
    }
    // The config's surface type must allow locking, the surface must not already be locked, and it
    // must not be bound to any context. Together with the locked check in eglMakeCurrentMRVL, this
    // keeps locking and binding apart.
    if ((s->config->attribute(EGL_SURFACE_TYPE) & EGL_LOCK_SURFACE_BIT_KHR) == 0 || s->locked || s->boundCount > 0) {
        setError(EGL_BAD_ACCESS);
        return EGL_FALSE;
    }
    s->locked = true;
    return EGL_TRUE;
}

EGLBoolean eglUnlockSurfaceKHRMRVL(EGLDisplay display, EGLSurface surface) {
    KIT_ENTER(EGL_FALSE);
    setError(EGL_SUCCESS);
    if (initializedDisplay(display) == nullptr) return EGL_FALSE;
    Guard g;
    Surface* s = surfaceOrError(surface);
    if (s == nullptr) return EGL_FALSE;
    // Unlocking a surface that is not locked sets EGL_BAD_PARAMETER.
    if (!s->locked) {
        setError(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    s->locked = false;
    return EGL_TRUE;
}

}  // extern "C"

namespace simgfxkit {

const EglKit& entryPoints() {
    // The initialiser is positional, so these functions must stay in the same order as the fields
    // of EglKit.
    static const EglKit k = {
        eglGetErrorMRVL, eglGetDisplayMRVL, eglInitializeMRVL, eglTerminateMRVL, eglQueryStringMRVL,
        eglGetConfigsMRVL, eglChooseConfigMRVL, eglGetConfigAttribMRVL, eglCreateWindowSurfaceMRVL,
        eglCreatePbufferSurfaceMRVL, eglCreatePixmapSurfaceMRVL, eglCreatePbufferFromClientBufferMRVL,
        eglDestroySurfaceMRVL, eglQuerySurfaceMRVL, eglSurfaceAttribMRVL, eglBindTexImageMRVL,
        eglReleaseTexImageMRVL, eglSwapIntervalMRVL, eglBindAPIMRVL, eglQueryAPIMRVL, eglWaitClientMRVL,
        eglWaitGLMRVL, eglWaitNativeMRVL, eglReleaseThreadMRVL, eglCreateContextMRVL, eglDestroyContextMRVL,
        eglMakeCurrentMRVL, eglGetCurrentContextMRVL, eglGetCurrentSurfaceMRVL, eglGetCurrentDisplayMRVL,
        eglQueryContextMRVL, eglSwapBuffersMRVL, eglCopyBuffersMRVL, eglGetProcAddressMRVL};
    return k;
}

// Hands the table of entry points to the front end through eglInstallKitQov.
void installInFrontEnd() { eglInstallKitQov(&entryPoints()); }

void readPixels(void* data, std::int32_t stride, std::int32_t format, std::int32_t x, std::int32_t y,
                std::int32_t width, std::int32_t height) {
    // Forwards to vgReadPixels, casting the format to VGImageFormat.
    vgReadPixels(data, stride, static_cast<VGImageFormat>(format), x, y, width, height);
}

std::vector<std::string> calls() {
    Guard g;
    // Returns a copy taken under the guard, so the caller can read it while other threads keep
    // logging.
    return kit().calls;
}

void clearCalls() {
    Guard g;
    kit().calls.clear();
}

// function must be the entry point's exported name, for example "eglCreateContextMRVL". Entries
// for the same name are used in the order they were armed.
void failNext(const std::string& function, EGLint error) {
    Guard g;
    kit().failures.emplace_back(function, error);
}

void setNoChooserMatch(bool on) {
    Guard g;
    kit().noMatch = on;
}

void setLockFunctionsHidden(bool on) {
    Guard g;
    kit().lockHidden = on;
}

namespace internal {

// Lets entry points outside this file log calls and consume armed failures through the same queue.
EGLint enterCall(const char* name) { return enter(name); }

bool currentVgTarget(VgTarget& out) {
    // The record is fetched before the guard, because creating it takes the lock.
    const ThreadState& t = thread();
    Guard g;
    const Context* c = t.current;
    // Gives false when the thread has no current context or the context is not an OpenVG one.
    if (c == nullptr || c->api != EGL_OPENVG_API) return false;
    out.context = c;
    out.store = {};
    const Surface* s = c->draw;
    // With no draw surface or no pixel row, the store stays empty and premultiplied is left as the
    // caller passed it.
    if (s != nullptr && s->firstRow != nullptr) {
        out.store = {s->firstRow, s->stride, s->width, s->height, s->format};
        out.premultiplied = s->alphaFormat == EGL_VG_ALPHA_FORMAT_PRE;
    }
    return true;
}

}  // namespace internal

StoreView surfaceStore(EGLSurface surface) {
    Guard g;
    const Surface* s = findSurface(surface);
    // An unknown or destroyed handle gives an empty view.
    if (s == nullptr) return {};
    return {s->firstRow, s->stride, s->width, s->height, s->format};
}

}  // namespace simgfxkit
