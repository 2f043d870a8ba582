// Context records, make-current and the current-object queries.
#include <cstring>

#include "egl_internal.h"
#include "graphics/Verbosity.h"
#include "quemo/log.h"
#include "zlibc/syscalls.h"

using graphics::gatedLog;
using hollowreed::quemo::log;
using namespace egl;

namespace {

// Keeps only the low 32 bits of a pointer, for the 0x%08x log format.
unsigned low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(p)); }

void unbind(EglSurfaceRecord* s) {
    if (s != nullptr) s->bound = 0;
}

// The records this thread found live, forgotten once any record has been freed since. Context
// lock held.
void forgetSeenIfFreed() {
    // recordsFreed goes up on every context free. Any free since this thread last looked clears
    // its cache, so a reused address cannot be taken for the old record.
    ThreadValues& t = tThread;
    if (t.seenAt == gState.recordsFreed) return;
    t.seenAt = gState.recordsFreed;
    for (unsigned i = 0; i < kSeenRecords; ++i) {
        t.seenSurfaces[i] = nullptr;
        t.seenContexts[i] = nullptr;
    }
    t.nextSeenSurface = 0;
    t.nextSeenContext = 0;
}

// The live record a handle names, or null: this thread's seen records first, then the live list.
// Context lock held, forgetSeenIfFreed done since the last free.
template <typename Record>
Record* seenOrLive(Record* (&seen)[kSeenRecords], std::uint8_t& next, void* handle, Record* (*live)(void*)) {
    if (handle == nullptr) return nullptr;
#pragma GCC unroll 4
    for (Record* r : seen)
        if (r == handle) return r;
    // The cache is a ring: next grows by one on each miss, and its remainder picks the slot to
    // overwrite.
    Record* r = live(handle);
    if (r != nullptr) seen[next++ % kSeenRecords] = r;
    return r;
}
EglSurfaceRecord* seenSurface(EGLSurface handle) {
    return seenOrLive(tThread.seenSurfaces, tThread.nextSeenSurface, handle, liveSurfaceLocked);
}
EglContextRecord* seenContext(EGLContext handle) {
    return seenOrLive(tThread.seenContexts, tThread.nextSeenContext, handle, liveContextLocked);
}

// The thread's current context, when it still is one: a context another thread took over, or one
// freed since, is no longer this thread's. Context lock held; `find` looks a handle up.
EglContextRecord* ownCurrentLocked(EglContextRecord* (*find)(EGLContext) = liveContextLocked) {
    EglContextRecord* c = currentContextValue();
    if (c == nullptr) return nullptr;
    // The thread's stored value is cleared here, so later calls on this thread see no current
    // context.
    if (find(c) == nullptr || c->owner != threadSelf()) {
        setCurrentContextValue(nullptr);
        return nullptr;
    }
    return c;
}

// Lets go of a context's surfaces and its current flag.
void release(EglContextRecord* c) {
    // Clears the bound flags of both surfaces before forgetting them. The same surface as draw and
    // read is simply cleared twice.
    c->current = 0;
    unbind(c->draw);
    unbind(c->read);
    c->draw = nullptr;
    c->read = nullptr;
}

// Fills a new, zeroed record (valid, not current, no surfaces) and makes it live.
EglContextRecord* registerNew(EglContextRecord* c, EglDisplayRecord* d, int id, EGLContext kitContext) {
    // Takes the context lock itself, so the record is filled and linked in a single step.
    Locker lock(gState.contextLock);
    c->kitContext = kitContext;
    c->display = d;
    c->api = currentApi();
    c->valid = 1;
    c->config = static_cast<std::uint32_t>(id);
    registerContext(c);
    return c;
}

// The wrapper's make-current of three objects: the kit's when all are the kit's, nothing when none
// is, refused when they mix.
EGLBoolean makeCurrentRecords(const EglDisplayRecord& d, const EglSurfaceRecord* ds, const EglSurfaceRecord* rs,
                              const EglContextRecord* c) {
    // All three objects must carry kit objects for the kit's make-current to be called.
    if (ds->kitSurface != nullptr && rs->kitSurface != nullptr && c->kitContext != nullptr) {
        if (graphics::verbosity() >= 1) gatedLog(2, "eglMakeCurrentMRVL");
        const EGLBoolean result =
            gState.kit.eglMakeCurrentMRVL(d.vendorDisplay, ds->kitSurface, rs->kitSurface, c->kitContext);
        copyKitError();
        return result;
    }
    // Three front-end-only objects succeed with no kit call.
    if (ds->kitSurface == nullptr && rs->kitSurface == nullptr && c->kitContext == nullptr) return 1;
    log(1, "MRVL Can't mix surfaces and context from different EGL implementations");
    log(2, "Draw 0x%08x, read 0x%08x, ctx 0x%08x", low32(ds->kitSurface), low32(rs->kitSurface),
        low32(c->kitContext));
    setError(EGL_BAD_MATCH);
    return 0;
}

// Logs the line at level 1, sets the error and returns EGL_FALSE, so each refusal in
// eglMakeCurrent is one return.
EGLBoolean fail(const char* line, EGLint error) {
    log(1, "%s", line);
    setError(error);
    return EGL_FALSE;
}

}  // namespace

namespace egl {

// Pushes onto the head of the live list. The caller holds the context lock, as registerNew does.
void registerContext(EglContextRecord* context) {
    context->nextLive = gState.liveContexts;
    gState.liveContexts = context;
}

// A handle is live only if its address is on the list. The handle is never dereferenced before
// this match.
EglContextRecord* liveContextLocked(EGLContext handle) {
    if (handle == nullptr) return nullptr;
    for (EglContextRecord* c = gState.liveContexts; c != nullptr; c = c->nextLive)
        if (c == handle) return c;
    return nullptr;
}

// Unlinks the record if it is on the list. It then counts the free, so every thread's seen cache
// resets on its next make-current, and only then releases the memory.
void freeContextRecord(EglContextRecord* context) {
    for (EglContextRecord** p = &gState.liveContexts; *p != nullptr; p = &(*p)->nextLive) {
        if (*p == context) {
            *p = context->nextLive;
            break;
        }
    }
    ++gState.recordsFreed;
    context->markedForDelete = 0;
    kdFree(context);
}

}  // namespace egl

extern "C" {

EGLContext eglCreateContext(EGLDisplay display, EGLConfig config, EGLContext share, const EGLint* attributes) {
    static const char kName[] = "eglCreateContext";
    setError(EGL_SUCCESS);
    EglDisplayRecord* d = checkDisplay(kName, display, true);
    if (d == nullptr) return EGL_NO_CONTEXT;
    const int id = checkConfig(kName, d, config);
    if (id == 0) return EGL_NO_CONTEXT;
    const EglConfigBinding& b = binding(d, id);
    if (b.hasKitConfig != 0) {
        EGLContext kitShare = nullptr;
        // A share context is honoured only on the kit path. It must be live and carry a kit
        // context, otherwise the error is EGL_BAD_CONTEXT or EGL_BAD_MATCH.
        if (share != nullptr) {
            Locker lock(gState.contextLock);
            const EglContextRecord* s = liveContextLocked(share);
            if (s == nullptr || s->kitContext == nullptr) {
                setError(s == nullptr ? EGL_BAD_CONTEXT : EGL_BAD_MATCH);
                return EGL_NO_CONTEXT;
            }
            kitShare = s->kitContext;
        }
        EGLContext kitContext = gState.vendor.eglCreateContext(d->vendorDisplay, b.kitConfig, kitShare, attributes);
        copyKitError();
        if (kitContext == nullptr) return EGL_NO_CONTEXT;
        log(2, "Vndr eglCreateContext, 0x%08x", low32(kitContext));
        auto* c = static_cast<EglContextRecord*>(kdMalloc(sizeof(EglContextRecord)));
        if (c == nullptr) {
            log(1, "eglCreateContext : falied to allocate");
            // Destroys the kit context on allocation failure, so no kit context is left without a
            // record.
            gState.vendor.eglDestroyContext(d->vendorDisplay, kitContext);  // not left behind
            setError(EGL_BAD_ALLOC);
            return EGL_NO_CONTEXT;
        }
        std::memset(c, 0, sizeof *c);
        EGLint renderable = 0;
        // EGL_RENDERABLE_TYPE is a table attribute, so this reads the front-end table and not the
        // vendor.
        eglGetConfigAttrib(display, config, EGL_RENDERABLE_TYPE, &renderable);
        // openGLES2 is set only when the renderable type is exactly the ES2 bit, not when that bit
        // is combined with others.
        c->openGLES2 = renderable == EGL_OPENGL_ES2_BIT ? 1 : 0;
        log(2, "Pipeline id is 0x%x", c->openGLES2);
        return registerNew(c, d, id, kitContext);
    }
    log(2, "Creating context for config %d", id);
    if (share != nullptr) log(1, "eglCreateContext: Ignoring share_context");
    if (attributes != nullptr && attributes[0] != EGL_NONE) log(1, "eglCreateContext: Ignoring attrib_list");
    auto* c = static_cast<EglContextRecord*>(kdMalloc(sizeof(EglContextRecord)));
    if (c == nullptr) {
        log(1, "eglCreateContext : failed to allocate");
        setError(EGL_BAD_ALLOC);
        return EGL_NO_CONTEXT;
    }
    // The share context and attribute list are logged and then dropped on this path.
    setError(EGL_SUCCESS);
    std::memset(c, 0, sizeof *c);
    return registerNew(c, d, id, nullptr);
}

EGLBoolean eglDestroyContext(EGLDisplay display, EGLContext context) {
    setError(EGL_SUCCESS);
    EglDisplayRecord* d = checkDisplay("eglDestroyContext", display, true);
    if (d == nullptr) return EGL_FALSE;
    // Held across the kit call, so that two destroys of one context cannot both pass the check.
    Locker lock(gState.contextLock);
    EglContextRecord* c = liveContextLocked(context);
    // A record already marked but still current is refused, so the kit destroy cannot run twice
    // for it.
    if (c == nullptr || c->markedForDelete != 0) {  // unknown, or destroyed already
        setError(EGL_BAD_CONTEXT);
        return EGL_FALSE;
    }
    if (c->kitContext != nullptr) {
        log(2, "Vdr eglDestroyContext");
        const EGLBoolean result = gState.vendor.eglDestroyContext(d->vendorDisplay, c->kitContext);
        copyKitError();
        if (result == 0) {
            log(1, "Vendor eglDestroyContext failed");
            log(2, "Error 0x%04x", lastError());
            return EGL_FALSE;
        }
    }
    setError(EGL_SUCCESS);
    // A current context is only marked here. It is freed later, when its thread next calls
    // eglMakeCurrent.
    c->markedForDelete = 1;
    if (c->current == 0) {
        log(2, "eglDestroyContext: destroying 0x%08x", low32(c));
        freeContextRecord(c);
    }
    return EGL_TRUE;
}

// The two fields are copied under the lock, and the vendor is called after the lock is dropped.
EGLBoolean eglQueryContext(EGLDisplay display, EGLContext context, EGLint attribute, EGLint* value) {
    setError(EGL_SUCCESS);
    EglDisplayRecord* d = checkDisplay("eglQueryContext", display, true);
    if (d == nullptr) return EGL_FALSE;
    EGLContext kitContext = nullptr;
    std::uint32_t config = 0;
    {
        Locker lock(gState.contextLock);
        const EglContextRecord* c = liveContextLocked(context);
        if (c == nullptr) {
            setError(EGL_BAD_CONTEXT);
            return EGL_FALSE;
        }
        kitContext = c->kitContext;
        config = c->config;
    }
    // EGL_CONFIG_ID is answered from the record. Every other attribute goes to the vendor, even
    // for a context with no kit context.
    if (attribute == EGL_CONFIG_ID) {
        *value = static_cast<EGLint>(config);
        return EGL_TRUE;
    }
    const EGLBoolean result = gState.vendor.eglQueryContext(d->vendorDisplay, kitContext, attribute, value);
    copyKitError();
    return result;
}

EGLBoolean eglMakeCurrent(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context) {
    setError(EGL_SUCCESS);
    if (checkDisplay("eglMakeCurrent", display, true) == nullptr) return EGL_FALSE;
    // The handles are checked and the flags changed under the context lock; the deferred frees of
    // surfaces take the surface lock too.
    DirectLocker contextLock(gState.contextLock);
    // Must run before the seen lookups below, or a freed record could still be found in the cache.
    forgetSeenIfFreed();
    EglSurfaceRecord* ds = seenSurface(draw);
    // When draw and read are the same handle, a single lookup is done.
    EglSurfaceRecord* rs = read == draw ? ds : seenSurface(read);
    if ((draw != nullptr && ds == nullptr) || (read != nullptr && rs == nullptr)) {
        setError(EGL_BAD_SURFACE);
        return EGL_FALSE;
    }
    EglContextRecord* c = seenContext(context);
    if (context != nullptr) {
        if (c == nullptr || c->valid == 0 || c->markedForDelete != 0)
            return fail("Uninitialized or marked for delete context", EGL_BAD_CONTEXT);
        // OpenVG and OpenGL contexts need the draw surface and the read surface to be the same.
        if ((c->api == EGL_OPENVG_API || c->api == EGL_OPENGL_API) && ds != rs) return fail("Egl bad match", EGL_BAD_MATCH);
        // A surface bound elsewhere is refused unless it is already this context's own draw or
        // read surface.
        if (ds != nullptr && ds != c->draw && ds->bound != 0)
            return fail("draw buffer is already bound to some other context", EGL_BAD_ACCESS);
        // The rs != ds test keeps a shared draw/read surface from being checked twice.
        if (rs != nullptr && rs != c->read && rs->bound != 0 && rs != ds)
            return fail("read buffer is already bound to some other context", EGL_BAD_ACCESS);
    }
    if (rs != nullptr && rs->markedForDelete != 0) return fail("Read surface marked for delete", EGL_BAD_SURFACE);
    if (ds != nullptr && ds->markedForDelete != 0) return fail("Draw surface marked for delete", EGL_BAD_SURFACE);

    // Deferred deletions of the thread's current context.
    EglContextRecord* old = ownCurrentLocked(seenContext);
    if (old != nullptr) {
        if (old->draw != nullptr && old->draw->markedForDelete != 0) {
            gatedLog(2, "deleting draw surface");
            EglSurfaceRecord* gone = old->draw;
            freeSurfaceRecord(gone);
            old->draw = nullptr;
            // Clears read when it pointed at the surface just freed, so the read step below cannot
            // free it again.
            if (old->read == gone) old->read = nullptr;
        }
        if (old->read != nullptr && old->read->markedForDelete != 0) {
            gatedLog(2, "deleting read surface");
            freeSurfaceRecord(old->read);
            old->read = nullptr;
        }
        // A marked context cannot be the new one, because the checks above refused marked
        // contexts.
        if (old->markedForDelete != 0) {
            gatedLog(2, "Deleting context");
            unbind(old->draw);
            unbind(old->read);
            freeContextRecord(old);
            old = nullptr;
            setCurrentContextValue(nullptr);
        }
    }

    if (c == nullptr) {
        if (ds != nullptr || rs != nullptr) return fail("Switching to EGL_NO_CONTEXT with valid buffers", EGL_BAD_MATCH);
        if (old != nullptr) release(old);
        setCurrentContextValue(nullptr);
        // Releasing under the OpenGL API makes no vendor call.
        if (currentApi() == EGL_OPENGL_API) return EGL_TRUE;
        return gState.vendor.eglMakeCurrent(display, nullptr, nullptr, nullptr);
    }

    // A context needs both a draw surface and a read surface.
    if (ds == nullptr || rs == nullptr) return fail("Switching to EGL_NO_SURFACE with valid context", EGL_BAD_MATCH);
    // The vendor slot holds the wrapper, which takes these records as they were checked above (and
    // has nothing to do for three front-end objects).
    if (gState.vendor.eglMakeCurrent != eglMakeCurrentMRVLWrap) {
        if (gState.vendor.eglMakeCurrent(display, ds, rs, c) == 0) return EGL_FALSE;
    } else if (ds->kitSurface != nullptr || rs->kitSurface != nullptr || c->kitContext != nullptr) {
        if (makeCurrentRecords(gState.display, ds, rs, c) == 0) return EGL_FALSE;
    }
    // Every old flag goes before the new ones are set: a surface kept across the switch stays bound.
    if (old != nullptr && old != c) release(old);
    c->owner = threadSelf();
    c->current = 1;
    // Clears the new context's previous surfaces first, then binds the new ones.
    unbind(c->draw);
    unbind(c->read);
    c->draw = ds;
    c->read = rs;
    ds->bound = 1;
    rs->bound = 1;
    // Making the same context current again leaves the thread's stored value as it was.
    if (old == c) return EGL_TRUE;
    if (hollowreed::quemo::willLog(2)) log(2, "Replacing old current context with new context");
    setCurrentContextValue(c);
    return EGL_TRUE;
}

EGLBoolean eglMakeCurrentMRVLWrap(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context) {
    setError(EGL_SUCCESS);
    EglDisplayRecord* d = checkDisplay("eglMakeCurrentMRVLWrap", display, false);
    if (d == nullptr) return 0;
    // Only all-null or all-set handles are handled. Any mix logs at level 0 and ends the process
    // with status 1.
    if (draw == nullptr && read == nullptr && context == nullptr) {
        const EGLBoolean result = gState.kit.eglMakeCurrentMRVL(d->vendorDisplay, nullptr, nullptr, nullptr);
        copyKitError();
        return result;
    }
    if (draw != nullptr && read != nullptr && context != nullptr) {
        EglSurfaceRecord* ds = liveSurface(draw);
        EglSurfaceRecord* rs = liveSurface(read);
        EglContextRecord* c = nullptr;
        {
            Locker lock(gState.contextLock);
            c = liveContextLocked(context);
        }
        if (ds == nullptr || rs == nullptr || c == nullptr) {
            // A missing context is reported before missing surfaces.
            setError(c == nullptr ? EGL_BAD_CONTEXT : EGL_BAD_SURFACE);
            return 0;
        }
        return makeCurrentRecords(*d, ds, rs, c);
    }
    log(0, "broken promise in eglMakeCurrentMRVLWrap");
    zlibc::_exit(1);
}

EGLContext eglGetCurrentContext() {
    if (graphics::verbosity() >= 1) gatedLog(2, "Returning current context");
    // Before start-up this returns no context without reading thread storage.
    if (!gState.started) return EGL_NO_CONTEXT;  // the kit may ask before graphics started
    return currentContextValue();
}

// There is one display, so any current context maps to its single handle.
EGLDisplay eglGetCurrentDisplay() {
    log(2, "Returning current display");
    if (currentContextValue() == nullptr) return EGL_NO_DISPLAY;
    return reinterpret_cast<EGLDisplay>(gState.display.handle);
}

EGLSurface eglGetCurrentSurface(EGLint readdraw) {
    gatedLog(2, "eglgetcurrentsurface");
    setError(EGL_SUCCESS);
    Locker lock(gState.contextLock);
    // A context that is freed, or taken over by another thread, reads as none, and the thread's
    // value is cleared.
    const EglContextRecord* c = ownCurrentLocked();
    if (c == nullptr) return EGL_NO_SURFACE;
    if (readdraw == EGL_DRAW) return c->draw;
    if (readdraw == EGL_READ) return c->read;
    // A readdraw other than EGL_DRAW or EGL_READ returns no surface and leaves the error at
    // success.
    return EGL_NO_SURFACE;
}

}  // extern "C"
