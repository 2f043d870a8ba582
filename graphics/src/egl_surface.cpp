// Surface records: creation, destruction, queries, copies, locks and dirty regions.
#include <algorithm>
#include <cstring>

#include "egl_internal.h"
#include "graphics/Display.h"
#include "graphics/Raster.h"
#include "graphics/Verbosity.h"
#include "quemo/log.h"
#include "zlibc/syscalls.h"

using graphics::gatedLog;
using hollowreed::quemo::log;
using namespace egl;

namespace {

// Descriptor format codes chosen by allocateAuxiliary from the bit depth. A depth of 32 takes
// kFormat32, and every other depth takes kFormat16.
constexpr std::uint32_t kFormat32 = 0x1C00;
constexpr std::uint32_t kFormat16 = 0xC5;
// A negative width or height converts to a huge unsigned value and fails this same bound, so the
// check also rejects negative sizes.
constexpr std::uint64_t kMaxField = 0xFFFF;  // the descriptor's 16-bit width, height and pitch

// Pointers are cut to their low 32 bits for the "0x%x" log lines, which take an unsigned int.
unsigned low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

// The block comes back uninitialised. Every caller runs initializeSurface on it, which zero-fills
// it, before setting any field.
EglSurfaceRecord* newRecord() { return static_cast<EglSurfaceRecord*>(kdMalloc(sizeof(EglSurfaceRecord))); }

// Reads EGL_VG_COLORSPACE and EGL_VG_ALPHA_FORMAT from a list (null reads as empty).
void readVgAttributes(const EGLint* list, EglSurfaceRecord* s) {
    // Nothing is changed on a null list, so the caller's defaults stay.
    if (list == nullptr) return;
    // The list is walked in pairs until EGL_NONE. A key that appears twice ends with its last
    // value.
    for (; *list != EGL_NONE; list += 2) {
        if (list[0] == EGL_VG_COLORSPACE) s->colorSpace = list[1];
        if (list[0] == EGL_VG_ALPHA_FORMAT) s->alphaFormat = list[1];
    }
}

// Gives a front-end surface its zero-filled auxiliary buffer; EGL_BAD_ALLOC when a size does not
// fit the descriptor or the block cannot be had.
bool allocateAuxiliary(EglSurfaceRecord* s, std::uint64_t pitch) {
    // All three fields go into the descriptor's 16-bit members. For example, a width of 70000
    // would be truncated, so it is refused with EGL_BAD_ALLOC before any memory is taken.
    if (static_cast<std::uint64_t>(s->width) > kMaxField || static_cast<std::uint64_t>(s->height) > kMaxField ||
        pitch > kMaxField) {
        setError(EGL_BAD_ALLOC);
        return false;
    }
    // Both factors are at most 0xFFFF here, so the 64-bit product cannot overflow.
    const std::uint64_t bytes = pitch * static_cast<std::uint64_t>(s->height);
    // A zero width or height gives zero bytes. That case is sent to the same null branch, so an
    // empty surface also ends in EGL_BAD_ALLOC.
    void* pixels = bytes == 0 ? nullptr : kdMalloc(static_cast<std::size_t>(bytes));
    if (pixels == nullptr) {
        setError(EGL_BAD_ALLOC);
        return false;
    }
    // The buffer starts cleared, so reads or copies before any rendering see zeros.
    std::memset(pixels, 0, static_cast<std::size_t>(bytes));
    s->auxiliary = 1;
    // The flag makes freeSurfaceRecord release these pixels. Records whose pixels belong to the
    // caller keep it at 0.
    s->pixmap.format = s->bitsPerPixel == 32 ? kFormat32 : kFormat16;
    s->pixmap.width = static_cast<std::uint16_t>(s->width);
    s->pixmap.height = static_cast<std::uint16_t>(s->height);
    s->pixmap.pitch = static_cast<std::uint16_t>(pitch);
    s->pixmap.pixels = pixels;
    return true;
}

// The record of a kit pbuffer the kit has just made (null: the kit made none). A record that
// cannot be had destroys the kit surface again.
EglSurfaceRecord* wrapKitPbuffer(EGLDisplay display, const EglDisplayRecord* d, EGLSurface kitSurface, int id) {
    // The caller has already copied the kit's error, so a failed kit call leaves that error in
    // place.
    if (kitSurface == nullptr) return nullptr;
    EglSurfaceRecord* s = newRecord();
    // The kit surface is destroyed again here, so a failed record leaves nothing orphaned in the
    // kit.
    if (s == nullptr) {
        gState.vendor.eglDestroySurface(d->vendorDisplay, kitSurface);
        setError(EGL_BAD_ALLOC);
        return nullptr;
    }
    // initializeSurface zero-fills the record and sets the full-display dirty region. Only the kit
    // handle and config id are added before the record goes on the live list.
    initializeSurface(display, s, kPbuffer);
    s->auxiliary = 0;
    s->kitSurface = kitSurface;
    s->config = static_cast<std::uint32_t>(id);
    registerSurface(s);
    return s;
}

// Reads EGL_WIDTH and EGL_HEIGHT (and the VG attributes when asked); false on a negative size.
bool readSize(const EGLint* list, EglSurfaceRecord* s, bool vg) {
    // With no list, the size stays as it is: zero after initializeSurface, which pbuffer creation
    // then replaces with the display size.
    if (list == nullptr) return true;
    for (; *list != EGL_NONE; list += 2) {
        if (list[0] == EGL_HEIGHT) s->height = list[1];
        if (list[0] == EGL_WIDTH) s->width = list[1];
        if (vg && list[0] == EGL_VG_COLORSPACE) s->colorSpace = list[1];
        if (vg && list[0] == EGL_VG_ALPHA_FORMAT) s->alphaFormat = list[1];
    }
    // Only the final values are checked. A negative width given once and overridden by a later
    // non-negative width passes.
    return s->width >= 0 && s->height >= 0;
}

// The shared answers of eglQuerySurface and eglQuerySurface64KHR.
EGLBoolean querySurface(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLAttribKHR* value, bool wide) {
    // The error is reset first, so a successful query leaves EGL_SUCCESS even after an earlier
    // failure.
    setError(EGL_SUCCESS);
    EglDisplayRecord* d = checkDisplay("eglQuerySurface", display, true);
    if (d == nullptr) return EGL_FALSE;
    EglSurfaceRecord* s = liveSurface(surface);
    if (s == nullptr) {
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    // The 32-bit entry point refuses the pointer attribute before the surface kind is looked at.
    // eglQuerySurface64KHR is the only way to get it.
    if (attribute == EGL_BITMAP_POINTER_KHR && !wide) {  // a pointer does not fit an EGLint
        setError(EGL_BAD_ATTRIBUTE);
        return EGL_FALSE;
    }
    if (s->kitSurface != nullptr) {
        log(2, "vendor eglQuerySurface");
        // The config id is answered from the record's own table id, not from the kit's, so both
        // paths report the same numbering.
        if (attribute == EGL_CONFIG_ID) {
            *value = s->config;
            return EGL_TRUE;
        }
        if (attribute == EGL_BITMAP_POINTER_KHR) {  // the kit answers in an EGLint only
            setError(EGL_BAD_ATTRIBUTE);
            return EGL_FALSE;
        }
        // The kit fills an EGLint. The answer is widened into the caller's value only when the kit
        // reports success, so on failure the value is untouched.
        EGLint answer = 0;
        const EGLBoolean result = gState.vendor.eglQuerySurface(d->vendorDisplay, s->kitSurface, attribute, &answer);
        copyKitError();
        if (result != 0) *value = answer;
        return result;
    }
    log(2, "QOV eglQuerySurface");
    // For attributes the switch does not name, or that do not apply to this kind of surface, the
    // value is left as the caller passed it and the call still returns EGL_TRUE.
    const bool pbuffer = s->kind == kPbuffer, window = s->kind == kWindow;
    switch (attribute) {
        case EGL_CONFIG_ID: *value = s->config; break;
        case EGL_HEIGHT: *value = s->height; break;
        case EGL_WIDTH: *value = s->width; break;
        case EGL_LARGEST_PBUFFER:
        case EGL_MIPMAP_TEXTURE:
        case EGL_MIPMAP_LEVEL:
            if (pbuffer) *value = 0;
            break;
        case EGL_TEXTURE_FORMAT:
        case EGL_TEXTURE_TARGET:
            if (pbuffer) *value = EGL_NO_TEXTURE;
            break;
        case EGL_RENDER_BUFFER: *value = s->renderBuffer; break;
        case EGL_VG_COLORSPACE: *value = s->colorSpace; break;
        case EGL_VG_ALPHA_FORMAT: *value = s->alphaFormat; break;
        case EGL_HORIZONTAL_RESOLUTION: *value = window ? s->horizontalResolution : EGL_UNKNOWN; break;
        case EGL_VERTICAL_RESOLUTION: *value = window ? s->verticalResolution : EGL_UNKNOWN; break;
        // The ratio uses integer division of the scaled resolutions. For example, horizontal 3000
        // and vertical 1000 give 3, and a zero vertical value gives 0 instead of dividing by zero.
        case EGL_PIXEL_ASPECT_RATIO:
            *value = !window ? EGL_UNKNOWN
                     : s->verticalResolution == 0 ? 0
                                                  : s->horizontalResolution / s->verticalResolution;
            break;
        // The front-end's surfaces always report preserved contents, whatever eglSurfaceAttrib was
        // given, since that call stores nothing on this path.
        case EGL_SWAP_BEHAVIOR: *value = EGL_BUFFER_PRESERVED; break;
        case EGL_MULTISAMPLE_RESOLVE: *value = EGL_MULTISAMPLE_RESOLVE_DEFAULT; break;
        default: break;
    }
    log(2, "Surface locked = %d, native renderable = %d", static_cast<int>(s->locked),
        static_cast<int>(s->nativeRenderable));
    // Bitmap attributes are answered only while the surface is locked through eglLockSurfaceKHR
    // and its config is native renderable. Otherwise these attributes fall through with the value
    // untouched.
    if (s->locked != 0 && s->nativeRenderable != 0) {
        // The offsets describe the pixel layouts in use. At 16 bits, red sits at 11, green at 5
        // and blue at 0. At 32 bits, alpha is at 24, red at 16, green at 8 and blue at 0.
        const bool is16 = s->bitsPerPixel == 16;
        switch (attribute) {
            case EGL_BITMAP_POINTER_KHR:
                log(2, "Returning pointer to 0x%x", low32(s->pixmap.pixels));
                *value = reinterpret_cast<EGLAttribKHR>(s->pixmap.pixels);
                break;
            case EGL_BITMAP_PITCH_KHR: *value = s->pixmap.pitch; break;
            case EGL_BITMAP_ORIGIN_KHR: *value = EGL_UPPER_LEFT_KHR; break;
            case EGL_BITMAP_PIXEL_RED_OFFSET_KHR: *value = is16 ? 11 : 16; break;
            case EGL_BITMAP_PIXEL_GREEN_OFFSET_KHR: *value = is16 ? 5 : 8; break;
            case EGL_BITMAP_PIXEL_BLUE_OFFSET_KHR: *value = 0; break;
            case EGL_BITMAP_PIXEL_ALPHA_OFFSET_KHR: *value = is16 ? 0 : 24; break;
            default: break;
        }
    }
    return EGL_TRUE;
}

}  // namespace

namespace egl {

// The new record is pushed at the head of the list. The list holds records in reverse order of
// creation.
void registerSurface(EglSurfaceRecord* surface) {
    Locker lock(gState.surfaceLock);
    // The link is written before the release store, so a reader that acquires the new head also
    // sees a complete next pointer.
    surface->nextLive = gState.liveSurfaces;
    // Published whole: make-current reads the list under the context lock alone.
    __atomic_store_n(&gState.liveSurfaces, surface, __ATOMIC_RELEASE);
}

EglSurfaceRecord* liveSurfaceLocked(EGLSurface handle) {
    // A surface handle is the record's own address. The lookup compares addresses and never
    // dereferences the handle unless it is found on the list.
    if (handle == nullptr) return nullptr;
    for (EglSurfaceRecord* s = __atomic_load_n(&gState.liveSurfaces, __ATOMIC_ACQUIRE); s != nullptr;
         s = s->nextLive)
        if (s == handle) return s;
    return nullptr;
}

EglSurfaceRecord* liveSurface(EGLSurface handle) {
    if (handle == nullptr) return nullptr;
    // Taking the lock keeps records from leaving the list during the walk. The record returned is
    // used after the lock is released.
    Locker lock(gState.surfaceLock);
    return liveSurfaceLocked(handle);
}

void freeSurfaceRecord(EglSurfaceRecord* surface) {
    Locker lock(gState.surfaceLock);  // (the context lock is held too)
    // The record is unlinked through a pointer to the link that holds it, so removing the head
    // needs no special case. A record not on the list is still freed.
    for (EglSurfaceRecord** p = &gState.liveSurfaces; *p != nullptr; p = &(*p)->nextLive) {
        if (*p == surface) {
            *p = surface->nextLive;
            break;
        }
    }
    // Bumping the counter invalidates every thread's cache of records it has seen
    // (ThreadValues::seenAt). Make-current then walks the lists again instead of trusting a
    // pointer that may now be freed.
    ++gState.recordsFreed;
    // Only buffers that allocateAuxiliary made are freed. Pixmap surfaces built on the caller's
    // pixels keep them.
    if (surface->auxiliary != 0) kdFree(surface->pixmap.pixels);
    surface->markedForDelete = 0;
    kdFree(surface);
}

void initializeSurface(EGLDisplay display, EglSurfaceRecord* surface, std::uint8_t kind) {
    EglDisplayRecord* d = checkDisplay("initializeSurface", display, false);
    if (d == nullptr) return;
    log(2, "Initializing surface 0x%x", low32(surface));
    // Every field starts at zero, including the handles, flags and the live-list link. Callers set
    // only what differs from zero after this.
    std::memset(surface, 0, sizeof *surface);
    surface->kind = kind;
    surface->window = nullptr;
    // The dirty region starts as the whole display mode, from origin 0,0. Only
    // eglSetDirtyRegionQov changes it, and only for pixmap surfaces.
    const DisplayMode* mode = queryDisplayMode(d->displayId);
    log(2, "Initializing dirty region to %d %d %d %d", 0, 0, mode->width, mode->height);
    surface->dirty[0] = 0;
    surface->dirty[1] = 0;
    surface->dirty[2] = mode->width;
    surface->dirty[3] = mode->height;
}

}  // namespace egl

extern "C" {

EGLSurface eglCreateWindowSurface(EGLDisplay display, EGLConfig config, EGLNativeWindowType window,
                                  const EGLint* attributes) {
    static const char kName[] = "eglCreateWindowSurface";
    setError(EGL_SUCCESS);
    EglDisplayRecord* d = checkDisplay(kName, display, true);
    if (d == nullptr) return EGL_NO_SURFACE;
    // The mode is copied out before any other call, and its resolutions later set the surface's
    // values on the front-end path.
    const DisplayMode mode = *queryDisplayMode(d->displayId);
    const int id = checkConfig(kName, d, config);
    if (id == 0) return EGL_NO_SURFACE;
    if ((configValue(id, EGL_SURFACE_TYPE) & EGL_WINDOW_BIT) == 0) {
        log(1, "eglCreateWindowSurface : config does not support rendering to windows");
        setError(EGL_BAD_MATCH);
        return EGL_NO_SURFACE;
    }
    // The native window must belong to this display. It is checked before any allocation, so a bad
    // window costs nothing.
    if (NativeCheckWindowInt(window, &d->displayId, 0) != NATIVE_SUCCESS) {
        log(1, "eglCreateWindowSurface : bad native window");
        setError(EGL_BAD_NATIVE_WINDOW);
        return EGL_NO_SURFACE;
    }
    // A scratch record collects the VG attributes on top of the sRGB and non-premultiplied
    // defaults. Both creation paths then take values from it.
    EglSurfaceRecord attributesRead{};
    attributesRead.colorSpace = EGL_VG_COLORSPACE_sRGB;
    attributesRead.alphaFormat = EGL_VG_ALPHA_FORMAT_NONPRE;
    readVgAttributes(attributes, &attributesRead);
    const std::uint32_t bpp = static_cast<std::uint32_t>(configValue(id, EGL_BUFFER_SIZE));
    log(2, "Config BD: %d", static_cast<int>(bpp));

    const EglConfigBinding& b = binding(d, id);
    // Configs the kit backs are created by the kit. The front-end keeps only a record around the
    // kit's handle, and the window's own size.
    if (b.hasKitConfig != 0) {
        // The kit hears only the VG pairs, in their order; the list is sized from the caller's.
        std::size_t pairs = 0;
        // First pass: it counts the VG pairs. For example, a list holding a width pair and one
        // colorspace pair gives pairs 1, so three words are allocated, ending with EGL_NONE.
        for (const EGLint* p = attributes; p != nullptr && *p != EGL_NONE; p += 2)
            if (p[0] == EGL_VG_COLORSPACE || p[0] == EGL_VG_ALPHA_FORMAT) ++pairs;
        auto* reduced = static_cast<EGLint*>(kdMalloc(sizeof(EGLint) * (2 * pairs + 1)));
        if (reduced == nullptr) {
            setError(EGL_BAD_ALLOC);
            return EGL_NO_SURFACE;
        }
        std::size_t n = 0;
        for (const EGLint* p = attributes; p != nullptr && *p != EGL_NONE; p += 2) {
            if (p[0] == EGL_VG_COLORSPACE || p[0] == EGL_VG_ALPHA_FORMAT) {
                reduced[n++] = p[0];
                reduced[n++] = p[1];
            }
        }
        // The terminator is always written, so a caller list with no VG pairs, or a null list,
        // gives the kit an empty list.
        reduced[n] = EGL_NONE;
        log(2, "vndr eglCreateWindowSurface 0x%08x", window);
        EGLSurface kitSurface = gState.vendor.eglCreateWindowSurface(d->vendorDisplay, b.kitConfig, window, reduced);
        copyKitError();
        kdFree(reduced);
        // The kit's error, already copied, is what the caller sees on failure.
        if (kitSurface == nullptr) {
            log(2, "vndr eglCreateWindowSurface failed 0x%04x", lastError());
            return EGL_NO_SURFACE;
        }
        log(2, "vndr eglCreateWindowSurface success 0x%04x", lastError());
        EglSurfaceRecord* s = newRecord();
        if (s == nullptr) {
            log(1, "Couldn't allocate wrapper");
            gState.vendor.eglDestroySurface(d->vendorDisplay, kitSurface);
            setError(EGL_BAD_ALLOC);
            return EGL_NO_SURFACE;
        }
        // The surface lock is held from initialisation to registration. registerSurface takes the
        // same lock again inside this hold, so the lock must let the holding thread enter again.
        Locker lock(gState.surfaceLock);
        initializeSurface(display, s, kWindow);
        s->auxiliary = 0;
        s->kitSurface = kitSurface;
        s->config = static_cast<std::uint32_t>(id);
        // Only the alpha format is carried over on this path. The colorspace stays at its zero
        // from initializeSurface.
        s->alphaFormat = attributesRead.alphaFormat;
        // Marking the native window as in use by EGL is cleared again by eglDestroySurface.
        s->window = NativeTranslateHandleInt(window);
        s->window->inUseByEgl = 1;
        s->height = s->window->height;
        s->width = s->window->width;
        s->bitsPerPixel = bpp;
        registerSurface(s);
        return s;
    }

    log(2, "Creating window surface - non vendor");
    EglSurfaceRecord* s = newRecord();
    if (s == nullptr) {
        setError(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    // On this path the front-end renders into its own auxiliary buffer, sized from the native
    // window.
    Locker lock(gState.surfaceLock);
    initializeSurface(display, s, kWindow);
    s->colorSpace = attributesRead.colorSpace;
    s->alphaFormat = attributesRead.alphaFormat;
    s->renderBuffer = EGL_BACK_BUFFER;
    // The display mode's resolutions are scaled by 1000. This is the scale that eglQuerySurface
    // reports and that the pixel aspect ratio is computed from.
    s->verticalResolution = static_cast<EGLint>(mode.vertical * 1000);
    s->horizontalResolution = static_cast<EGLint>(mode.horizontal * 1000);
    s->bitsPerPixel = bpp;
    s->window = NativeTranslateHandleInt(window);
    if (s->window == nullptr) {
        setError(EGL_BAD_ALLOC);
        kdFree(s);
        return EGL_NO_SURFACE;
    }
    s->height = s->window->height;
    s->width = s->window->width;
    log(2, "Using Auxillary buffer");
    // The row bytes are rounded up to a multiple of 8. For example, width 101 at 16 bits gives 202
    // bytes, and (202 + 7) / 8 * 8 = 208. Width 100 gives 200 exactly.
    const std::uint64_t pitch = (static_cast<std::uint64_t>(s->width) * bpp / 8 + 7) / 8 * 8;
    if (!allocateAuxiliary(s, pitch)) {
        kdFree(s);
        return EGL_NO_SURFACE;
    }
    // Native renderable configs make the surface lockable as a flag only. Its bitmap attributes
    // then become queryable while it is locked.
    if (configValue(id, EGL_NATIVE_RENDERABLE) == 1) {
        log(2, "Current config context is %s", "native renderable");
        s->nativeRenderable = 1;
    } else {
        log(2, "Current config context is %s", "not native renderable");
    }
    s->kitSurface = nullptr;
    s->config = static_cast<std::uint32_t>(id);
    s->window->inUseByEgl = 1;
    registerSurface(s);
    // The error is set again, so that a success leaves EGL_SUCCESS after the calls made during
    // creation.
    setError(EGL_SUCCESS);
    return s;
}

EGLSurface eglCreatePbufferSurface(EGLDisplay display, EGLConfig config, const EGLint* attributes) {
    static const char kName[] = "eglCreatePbufferSurface";
    setError(EGL_SUCCESS);
    EglDisplayRecord* d = checkDisplay(kName, display, true);
    if (d == nullptr) return EGL_NO_SURFACE;
    const DisplayMode mode = *queryDisplayMode(d->displayId);
    const int id = checkConfig(kName, d, config);
    if (id == 0) return EGL_NO_SURFACE;
    if ((configValue(id, EGL_SURFACE_TYPE) & EGL_PBUFFER_BIT) == 0) {
        log(1, "eglCreatePbufferSurface : config does not support rendering PBuffers");
        setError(EGL_BAD_MATCH);
        return EGL_NO_SURFACE;
    }
    // When the current API is EGL_OPENGL_API, the front-end path is forced, even for configs the
    // kit backs.
    const bool openGL = currentApi() == EGL_OPENGL_API;
    const std::uint32_t bpp = static_cast<std::uint32_t>(configValue(id, EGL_BUFFER_SIZE));
    const EglConfigBinding& b = binding(d, id);
    if (b.hasKitConfig != 0 && !openGL) {
        log(2, "Vndr eglCreatePbufferSurface");
        EGLSurface kitSurface = gState.vendor.eglCreatePbufferSurface(d->vendorDisplay, b.kitConfig, attributes);
        copyKitError();
        // The kit's error is already copied. A null kit surface makes wrapKitPbuffer return null,
        // and that null is the answer.
        EglSurfaceRecord* s = wrapKitPbuffer(display, d, kitSurface, id);
        if (s != nullptr) {
            s->bitsPerPixel = bpp;
            readSize(attributes, s, false);  // the kit has refused negative sizes already
        }
        return s;
    }

    EglSurfaceRecord* s = newRecord();
    if (s == nullptr) {
        setError(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    Locker lock(gState.surfaceLock);
    initializeSurface(display, s, kPbuffer);
    s->colorSpace = EGL_VG_COLORSPACE_sRGB;
    s->alphaFormat = EGL_VG_ALPHA_FORMAT_NONPRE;
    s->renderBuffer = EGL_BACK_BUFFER;
    // VG attributes are read along with the size, on top of the defaults just set. A negative
    // width or height ends in EGL_BAD_PARAMETER.
    if (!readSize(attributes, s, true)) {
        setError(EGL_BAD_PARAMETER);
        kdFree(s);
        return EGL_NO_SURFACE;
    }
    // A size left at zero, whether by no attribute or by an explicit 0, takes the display mode's
    // size.
    if (s->height == 0) s->height = mode.height;
    if (s->width == 0) s->width = mode.width;
    s->bitsPerPixel = bpp;
    s->kitSurface = nullptr;
    s->nativeRenderable = 1;
    s->config = static_cast<std::uint32_t>(id);
    // This combination ends the whole process with status 1 instead of returning an error.
    if (openGL && bpp == 16) {
        log(1, "Using front buffer directly is not supported in user mode");
        zlibc::_exit(1);
    }
    log(2, "Use an Auxillary buffer");
    // The pitch is bytes per pixel times width, with no rounding. For example, 32 bits and width
    // 100 give 400 bytes per row.
    if (!allocateAuxiliary(s, static_cast<std::uint64_t>(bpp / 8) * static_cast<std::uint64_t>(s->width))) {
        kdFree(s);
        return EGL_NO_SURFACE;
    }
    registerSurface(s);
    setError(EGL_SUCCESS);
    return s;
}

EGLSurface eglCreatePixmapSurface(EGLDisplay display, EGLConfig config, NativePixmapDescriptor* pixmap,
                                  const EGLint* attributes) {
    static const char kName[] = "eglCreatePixmapSurface";
    // Unlike the other creators, this function does not reset the error to EGL_SUCCESS until it
    // succeeds on the front-end path.
    EglDisplayRecord* d = checkDisplay(kName, display, true);
    if (d == nullptr) return EGL_NO_SURFACE;
    const int id = checkConfig(kName, d, config);
    if (id == 0) return EGL_NO_SURFACE;
    if ((configValue(id, EGL_SURFACE_TYPE) & EGL_PIXMAP_BIT) == 0) {
        setError(EGL_BAD_MATCH);
        return EGL_NO_SURFACE;
    }
    if (pixmap == nullptr) {
        log(1, "eglCreatePixmapSurface : invalid pixmap - 0x%08x", 0u);
        setError(EGL_BAD_NATIVE_PIXMAP);
        return EGL_NO_SURFACE;
    }
    // Each field must be non-zero and the pixels present before the config is compared with the
    // pixmap.
    if (pixmap->pitch == 0 || pixmap->width == 0 || pixmap->height == 0 || pixmap->pixels == nullptr) {
        log(1, "eglCreatePixmapSurface : invalid pixmap - stride %d wide %d high %d data 0x%08x", pixmap->pitch,
            pixmap->width, pixmap->height, low32(pixmap->pixels));
        setError(EGL_BAD_NATIVE_PIXMAP);
        return EGL_NO_SURFACE;
    }
    // Bytes per pixel is compared with pitch / width by integer division. For example, a 32-bit
    // config needs 4: width 100 with pitch 400 or 416 passes, and pitch 500 gives 5 and fails.
    if (configValue(id, EGL_BUFFER_SIZE) / 8 != pixmap->pitch / pixmap->width) {
        log(1, "eglCreatePixmapSurface : pixmap does not match the config");
        setError(EGL_BAD_NATIVE_PIXMAP);
        return EGL_NO_SURFACE;
    }
    // A config backed by the kit gets the kit's handle back directly, with no front-end record.
    // The front-end's live-list lookups therefore do not find that surface.
    if (binding(d, id).hasKitConfig != 0) return gState.vendor.eglCreatePixmapSurface(display, config, pixmap, attributes);

    EglSurfaceRecord* s = newRecord();
    if (s == nullptr) {
        setError(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    Locker lock(gState.surfaceLock);
    initializeSurface(display, s, kPixmap);
    s->bitsPerPixel = static_cast<std::uint32_t>(configValue(id, EGL_BUFFER_SIZE));
    s->auxiliary = 0;
    // The caller's descriptor is copied, but its pixels are not. auxiliary stays 0, so destroying
    // the surface leaves the caller's buffer alone.
    s->pixmap = *pixmap;
    s->colorSpace = EGL_VG_COLORSPACE_sRGB;
    s->alphaFormat = EGL_VG_ALPHA_FORMAT_NONPRE;
    s->renderBuffer = EGL_SINGLE_BUFFER;
    s->height = pixmap->height;
    s->width = pixmap->width;
    // VG attributes are read after the defaults, so the caller's values win.
    readVgAttributes(attributes, s);
    s->kitSurface = nullptr;
    s->config = static_cast<std::uint32_t>(id);
    registerSurface(s);
    setError(EGL_SUCCESS);
    return s;
}

EGLSurface eglCreatePixmapSurfaceMRVLWrap(EGLDisplay display, EGLConfig config, NativePixmapDescriptor* pixmap,
                                          const EGLint* attributes) {
    // The display need not be initialised, and only the config's range is checked. This is why the
    // bindings pointer is tested below before it is used.
    EglDisplayRecord* d = checkDisplay("eglCreatePixmapSurfaceMRVLWrap", display, false);
    if (d == nullptr) return EGL_NO_SURFACE;
    const int id = configId(config);
    if (id == 0 || d->bindings == nullptr || pixmap == nullptr) {  // a caller of the slot itself
        setError(EGL_BAD_MATCH);
        return EGL_NO_SURFACE;
    }
    EglSurfaceRecord* s = newRecord();
    if (s == nullptr) {
        log(1, "Out of memory");
        setError(EGL_BAD_ALLOC);
        return EGL_NO_SURFACE;
    }
    // No surface lock is held here. The record is private until registerSurface publishes it.
    initializeSurface(display, s, kPixmap);
    log(2, "marvell eglCreatePixmapSurface");
    const std::uint32_t bpp = static_cast<std::uint32_t>(configValue(id, EGL_BUFFER_SIZE));
    if (bpp == 32) {
        log(2, "Creating RGBA8888 Pixmap Surface");
        s->kitPixmap.format = NATIVE_PIXFMT_RGBA8888;
    } else {
        log(2, "Creating RGB565 Pixmap Surface");
        s->kitPixmap.format = NATIVE_PIXFMT_RGB565;
    }
    // The kit descriptor lives inside the record. The address passed to the kit is therefore the
    // record's own storage, and it stays valid until the record is freed.
    s->kitPixmap.width = pixmap->width;
    s->kitPixmap.height = pixmap->height;
    s->kitPixmap.stride = pixmap->pitch;
    s->kitPixmap.pixels = pixmap->pixels;
    log(2, "wid: %d, heig: %d, data 0x%08x", pixmap->width, pixmap->height, low32(pixmap->pixels));
    EGLSurface kitSurface =
        gState.kit.eglCreatePixmapSurfaceMRVL(d->vendorDisplay, binding(d, id).kitConfig, &s->kitPixmap, attributes);
    copyKitError();
    // A failed kit call frees the unregistered record, and the kit's copied error stands.
    if (kitSurface == nullptr) {
        kdFree(s);
        return EGL_NO_SURFACE;
    }
    // The caller's descriptor is stored too, with auxiliary 0, so the caller's pixels are never
    // freed by the front-end.
    s->bitsPerPixel = bpp;
    s->kitSurface = kitSurface;
    s->auxiliary = 0;
    s->pixmap = *pixmap;
    s->config = static_cast<std::uint32_t>(id);
    registerSurface(s);
    return s;
}

EGLSurface eglCreatePbufferFromClientBuffer(EGLDisplay display, EGLenum type, EGLClientBuffer buffer,
                                            EGLConfig config, const EGLint* attributes) {
    static const char kName[] = "eglCreatePbufferFromClientBuffer";
    setError(EGL_SUCCESS);
    EglDisplayRecord* d = checkDisplay(kName, display, true);
    if (d == nullptr) return EGL_NO_SURFACE;
    const int id = checkConfig(kName, d, config);
    if (id == 0) return EGL_NO_SURFACE;
    if ((configValue(id, EGL_SURFACE_TYPE) & EGL_PBUFFER_BIT) == 0) {
        log(1, "eglCreatePbufferFromClientBuffer : config does not support rendering PBuffers");
        setError(EGL_BAD_MATCH);
        return EGL_NO_SURFACE;
    }
    const EglConfigBinding& b = binding(d, id);
    // Client-buffer pbuffers exist only for configs the kit backs. Other configs get
    // EGL_BAD_MATCH.
    if (b.hasKitConfig == 0) {
        setError(EGL_BAD_MATCH);
        return EGL_NO_SURFACE;
    }
    log(2, "Vndr eglCreatePbufferFromClientBuffer");
    EGLSurface kitSurface =
        gState.vendor.eglCreatePbufferFromClientBuffer(d->vendorDisplay, type, buffer, b.kitConfig, attributes);
    copyKitError();
    return wrapKitPbuffer(display, d, kitSurface, id);  // height and width stay 0
}

EGLBoolean eglDestroySurface(EGLDisplay display, EGLSurface surface) {
    setError(EGL_SUCCESS);
    // The display is checked before either lock is taken.
    EglDisplayRecord* d = checkDisplay("eglDestroySurface", display, true);
    if (d == nullptr) return EGL_FALSE;
    // Held across the kit call, so that two destroys of one surface cannot both pass the check.
    // The context lock first: records leave the live list under both locks, so that make-current
    // may read it (and the bound flags) under the context lock alone.
    Locker contextLock(gState.contextLock);
    Locker lock(gState.surfaceLock);
    EglSurfaceRecord* s = liveSurfaceLocked(surface);
    // A surface still bound to a context stays on the list, marked, after its destroy. A second
    // destroy then sees the mark and fails with EGL_BAD_SURFACE.
    if (s == nullptr || s->markedForDelete != 0) {  // unknown, or destroyed already
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    if (s->kitSurface != nullptr) {
        log(2, "Vdr eglDestroySurface");
        const EGLBoolean result = gState.vendor.eglDestroySurface(d->vendorDisplay, s->kitSurface);
        copyKitError();
        // When the kit refuses, the record stays live and unmarked, so the destroy can be tried
        // again.
        if (result == 0) {
            log(1, "Vendor eglDestroySurface failed");
            log(2, "Error 0x%04x", lastError());
            return EGL_FALSE;
        }
    }
    setError(EGL_SUCCESS);
    // The mark is set and the native window released before deciding whether to free, so a bound
    // surface is already out of use.
    s->markedForDelete = 1;
    if (s->window != nullptr) s->window->inUseByEgl = 0;
    // Only an unbound record is freed now. A bound one stays marked on the live list.
    if (s->bound == 0) {
        log(2, "eglDestroySurface: destroying 0x%08x", low32(s));
        freeSurfaceRecord(s);
    }
    return EGL_TRUE;
}

EGLBoolean eglQuerySurface(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLint* value) {
    // An attribute that is not answered leaves the caller's value as it was.
    EGLAttribKHR wide = value != nullptr ? *value : 0;
    // wide starts as the caller's value, so attributes that are not answered come back unchanged.
    // The answer is narrowed to an EGLint only on success.
    const EGLBoolean result = querySurface(display, surface, attribute, &wide, false);
    if (result != 0 && value != nullptr) *value = static_cast<EGLint>(wide);
    return result;
}

EGLBoolean eglQuerySurface64KHR(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLAttribKHR* value) {
    // The caller's 64-bit value is written in place. It is the only path that can return
    // EGL_BITMAP_POINTER_KHR.
    return querySurface(display, surface, attribute, value, true);
}

EGLBoolean eglSurfaceAttrib(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLint value) {
    setError(EGL_SUCCESS);
    EglDisplayRecord* d = checkDisplay("eglSurfaceAttrib", display, true);
    if (d == nullptr) return EGL_FALSE;
    EglSurfaceRecord* s = liveSurface(surface);
    if (s == nullptr) {
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    if (s->kitSurface != nullptr) {
        log(2, "vendor eglSurfaceAttrib");
        const EGLBoolean result = gState.vendor.eglSurfaceAttrib(d->vendorDisplay, s->kitSurface, attribute, value);
        copyKitError();
        return result;
    }
    log(2, "QOV eglSurfaceAttrib");
    // On the front-end path nothing is stored. The switch only validates the attribute against the
    // config, and success changes no state.
    const EGLint surfaceType = configValue(static_cast<int>(s->config), EGL_SURFACE_TYPE);
    EGLint error = EGL_SUCCESS;
    switch (attribute) {
        case EGL_MIPMAP_LEVEL:
            // A mipmap level is accepted only when the config's renderable type includes the
            // OpenGL ES bit.
            if ((configValue(static_cast<int>(s->config), EGL_RENDERABLE_TYPE) & EGL_OPENGL_ES_BIT) == 0)
                error = EGL_BAD_PARAMETER;
            break;
        case EGL_MULTISAMPLE_RESOLVE:
            if ((surfaceType & 0x200) == 0) error = EGL_BAD_MATCH;
            break;
        // EGL_BUFFER_PRESERVED needs the config bit tested below. EGL_BUFFER_DESTROYED is always
        // accepted, and any other value is EGL_BAD_ATTRIBUTE.
        case EGL_SWAP_BEHAVIOR:
            if (value == EGL_BUFFER_PRESERVED) {
                if ((surfaceType & 0x400) == 0) error = EGL_BAD_MATCH;
            } else if (value != EGL_BUFFER_DESTROYED) {
                error = EGL_BAD_ATTRIBUTE;
            }
            break;
        // Attributes not listed are accepted and ignored.
        default: break;
    }
    if (error != EGL_SUCCESS) {
        setError(error);
        return EGL_FALSE;
    }
    return EGL_TRUE;
}

EGLBoolean eglSwapBuffers(EGLDisplay, EGLSurface surface) {
    const EglSurfaceRecord* s = liveSurface(surface);
    // The call always returns EGL_FALSE. It logs only for window surfaces and leaves the thread's
    // error unchanged.
    if (s != nullptr && s->kind == kWindow) log(1, "eglSwapBuffers is not supported in usermode.");
    return EGL_FALSE;
}

EGLBoolean eglCopyBuffers(EGLDisplay display, EGLSurface surface, NativePixmapDescriptor* target) {
    setError(EGL_SUCCESS);
    // The ":" argument shapes the error line that checkDisplay writes for this name.
    EglDisplayRecord* d = checkDisplay("eglCopyBuffers", display, true, ":");
    if (d == nullptr) return EGL_FALSE;
    EglSurfaceRecord* s = liveSurface(surface);
    if (s == nullptr) {
        log(1, "eglCopyBuffers: surface 0x%08x", low32(surface));
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    if (target == nullptr) {
        log(1, "eglCopyBuffers: target 0x%08x", 0u);
        setError(EGL_BAD_PARAMETER);
        return EGL_FALSE;
    }
    if (target->pixels == nullptr || target->width == 0 || target->height == 0 || target->pitch == 0) {
        log(1, "eglCopyBuffers: target 0x%08x", low32(target));
        log(1, "                wide 0x%04x high 0x%04x stride 0x%04x data 0x%08x", target->width, target->height,
            target->pitch, low32(target->pixels));
        setError(EGL_BAD_NATIVE_PIXMAP);
        return EGL_FALSE;
    }
    if (s->kitSurface != nullptr) {
        const EGLBoolean result = gState.vendor.eglCopyBuffers(display, surface, target);
        copyKitError();
        return result;
    }
    // A front-end surface without a buffer, such as a pbuffer made from a client buffer, has
    // nothing to copy from.
    if (s->pixmap.pixels == nullptr) {
        log(1, "eglCopyBuffers: buffer 0x%08x", 0u);
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    // The copy covers the overlap of the two sizes. For example, a 320x240 surface into a 200x300
    // target copies 200x240.
    const std::uint32_t width = std::min<std::uint32_t>(target->width, static_cast<std::uint32_t>(s->width));
    const std::uint32_t height = std::min<std::uint32_t>(target->height, static_cast<std::uint32_t>(s->height));
    // The target is always written as 16-bit pixels, so its stride in pixels is half its pitch.
    // For example, pitch 400 gives 200 pixels per row.
    const std::uint32_t dstStride = target->pitch / 2u;
    // Only 32-bit and 16-bit sources are handled, and other depths fail before any pixel is
    // written.
    if (s->bitsPerPixel != 32 && s->bitsPerPixel != 16) {
        log(1, "Unknown bit depth %d", static_cast<int>(s->bitsPerPixel));
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    if (dstStride < width) {  // the target's rows cannot hold the copied width
        setError(EGL_BAD_NATIVE_PIXMAP);
        return EGL_FALSE;
    }
    // The source steps by its buffer's own pitch.
    auto* dst = static_cast<std::uint16_t*>(target->pixels);
    // A 32-bit source is converted from ARGB8888 to RGB565 as it is copied, stepping by its pitch
    // / 4 pixels per row. A 16-bit source is copied as is, stepping by its pitch / 2.
    if (s->bitsPerPixel == 32)
        RasterARGB8888ToRGB565Copy(static_cast<const std::uint32_t*>(s->pixmap.pixels), s->pixmap.pitch / 4u, 0, dst,
                                   dstStride, 0, width, height);
    else
        RasterCopyC16(static_cast<const std::uint16_t*>(s->pixmap.pixels), s->pixmap.pitch / 2u, 0, dst, dstStride, 0,
                      width, height);
    return EGL_TRUE;
}

EGLBoolean eglCopyBuffersMRVLWrap(EGLDisplay display, EGLSurface surface, NativePixmapDescriptor* target) {
    gatedLog(2, "eglCopyBuffersMRVLWrap");
    EglDisplayRecord* d = checkDisplay("eglCopyBuffersMRVLWrap", display, false, ":");
    if (d == nullptr) return 0;
    EglSurfaceRecord* s = liveSurface(surface);
    if (s == nullptr || target == nullptr) {
        setError(EGL_BAD_SURFACE);
        return 0;
    }
    // The kit's client rendering is waited for before the copy, so the copy sees finished pixels.
    gState.kit.eglWaitClientMRVL();
    KitPixmap pixmap{};
    // The kit format follows the depth that the display query reports for the target's format
    // code: 32 takes ARGB8888, and anything else takes RGB565.
    pixmap.format = zlibc::sys_display_query(static_cast<int>(target->format), 0) == 32 ? NATIVE_PIXFMT_ARGB8888
                                                                                        : NATIVE_PIXFMT_RGB565;
    pixmap.width = target->width;
    pixmap.height = target->height;
    // A negative stride starting at the target's last row makes the kit write the rows bottom to
    // top. For example, height 480 and pitch 1280 start at byte 479 * 1280 = 613120.
    pixmap.stride = -static_cast<std::int32_t>(target->pitch);
    // A zero height is kept at offset 0 instead of stepping one row before the buffer.
    pixmap.pixels = static_cast<std::uint8_t*>(target->pixels) +
                    static_cast<std::ptrdiff_t>(target->height > 0 ? target->height - 1 : 0) * target->pitch;
    gatedLog(2, "Copying 0x%x 0x%x", low32(pixmap.pixels), low32(target->pixels));
    // The kit's result is returned directly, and the kit's error is not copied into the thread's
    // last error.
    return gState.kit.eglCopyBuffersMRVL(d->vendorDisplay, s->kitSurface, &pixmap);
}

// One body serves bind and release. slot selects which vendor-table entry is called, and the
// surface's kit handle is passed on as it is.
static EGLBoolean texImage(const char* name, const char* line, EGLDisplay display, EGLSurface surface, EGLint buffer,
                           EGLBoolean (*EglVendorTable::*slot)(EGLDisplay, EGLSurface, EGLint)) {
    EglDisplayRecord* d = checkDisplay(name, display, true);
    if (d == nullptr) return EGL_FALSE;
    EglSurfaceRecord* s = liveSurface(surface);
    if (s == nullptr) {
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    log(2, "%s", line);
    const EGLBoolean result = (gState.vendor.*slot)(d->vendorDisplay, s->kitSurface, buffer);
    copyKitError();
    return result;
}

EGLBoolean eglBindTexImage(EGLDisplay display, EGLSurface surface, EGLint buffer) {
    return texImage("eglBindTexImage", "Vndr eglBindTexImage", display, surface, buffer, &EglVendorTable::eglBindTexImage);
}

EGLBoolean eglReleaseTexImage(EGLDisplay display, EGLSurface surface, EGLint buffer) {
    return texImage("eglReleaseTexImage", "Vndr eglReleaseTexImage", display, surface, buffer,
                    &EglVendorTable::eglReleaseTexImage);
}

EGLBoolean eglLockSurfaceKHR(EGLDisplay display, EGLSurface surface, const EGLint* attributes) {
    EglDisplayRecord* d = checkDisplay("eglLockSurfaceKHR", display, true);
    if (d == nullptr) return EGL_FALSE;
    EglSurfaceRecord* s = liveSurface(surface);
    if (s == nullptr) {
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    log(2, "Lock EGL surface KHR 0x%x", low32(s));
    // A second lock without an unlock fails with EGL_BAD_ACCESS, and the surface stays locked.
    if (s->locked != 0) {
        log(1, "Surface already locked");
        setError(EGL_BAD_ACCESS);
        return EGL_FALSE;
    }
    // The kit's lock is used only for surfaces whose config is not native renderable, and only
    // when the kit supplied that entry.
    if (gState.kitLock != nullptr && s->nativeRenderable == 0) {
        log(2, "Calling vendor eglLockSurfaceKHR");
        const EGLBoolean result = gState.kitLock(d->vendorDisplay, s->kitSurface, attributes);
        // The surface is marked locked only when the kit returns exactly 1. Any other result is
        // returned unchanged.
        if (result == 1)
            s->locked = 1;
        else
            log(2, "eglLockSurfaceKHR: egl lock failed");
        return result;
    }
    // For native renderable surfaces the lock is only this flag. It is what lets querySurface
    // answer the bitmap attributes.
    if (s->nativeRenderable != 0) {
        s->locked = 1;
        setError(EGL_SUCCESS);
        return EGL_TRUE;
    }
    // A surface that is neither native renderable nor lockable by the kit fails without a new
    // error being set.
    log(2, "Can't lock surface: no vendor function!");
    return EGL_FALSE;
}

EGLBoolean eglUnlockSurfaceKHR(EGLDisplay display, EGLSurface surface) {
    EglDisplayRecord* d = checkDisplay("eglUnlockSurfaceKHR", display, true);
    if (d == nullptr) return EGL_FALSE;
    EglSurfaceRecord* s = liveSurface(surface);
    if (s == nullptr) {
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    log(2, "Unlocking EGL surface KHR");
    // Unlocking a surface that is not locked fails with EGL_BAD_ACCESS.
    if (s->locked == 0) {
        log(2, "Surface not locked : cannot unlock");
        setError(EGL_BAD_ACCESS);
        return EGL_FALSE;
    }
    // The flag is cleared before the kit is asked. The surface therefore counts as unlocked even
    // if the kit's unlock then fails.
    s->locked = 0;
    setError(EGL_SUCCESS);
    if (gState.kitUnlock != nullptr && s->nativeRenderable == 0) {
        log(2, "Calling vendor eglUnlockSurfaceKHR");
        return gState.kitUnlock(d->vendorDisplay, s->kitSurface);
    }
    return EGL_TRUE;
}

EGLBoolean eglSetDirtyRegionQov(EGLDisplay display, EGLSurface surface, const NativeRect16* rectangle) {
    if (checkDisplay("eglSetDirtyRegionQov", display, true) == nullptr) return EGL_FALSE;
    EglSurfaceRecord* s = liveSurface(surface);
    if (s == nullptr) {
        log(1, "Current EGL Surface is NULL");
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    // Only pixmap surfaces record a rectangle. Other kinds, or a null rectangle, still return
    // EGL_TRUE and leave the full-display region from initializeSurface.
    if (s->kind == kPixmap && rectangle != nullptr) {
        log(2, "Setting dirty region to %d %d %d %d", rectangle->x, rectangle->y, rectangle->width, rectangle->height);
        s->dirty[0] = rectangle->x;
        s->dirty[1] = rectangle->y;
        s->dirty[2] = rectangle->width;
        s->dirty[3] = rectangle->height;
    }
    return EGL_TRUE;
}

}  // extern "C"
