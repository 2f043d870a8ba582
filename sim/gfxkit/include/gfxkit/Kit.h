// Stand-in for the graphics kit: EGL 1.3 entry points with the suffix MRVL (and the
// EGL_KHR_lock_surface functions that eglGetProcAddressMRVL hands out), over the porting layer and
// the native window layer. Pixels live in memory stores; a window's store reaches the host's
// frame buffer on eglSwapBuffersMRVL. OpenVG (gfxkit/VG.h) draws on the draw surface of the
// thread's current OpenVG context (bottom-left origin); no OpenGL ES rendering.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graphics/Egl.h"
#include "graphics/EglFrontEnd.h"
#include "gfxkit/VG.h"

extern "C" {

EGLint eglGetErrorMRVL();
EGLDisplay eglGetDisplayMRVL(EGLNativeDisplayType displayId);
EGLBoolean eglInitializeMRVL(EGLDisplay display, EGLint* major, EGLint* minor);
EGLBoolean eglTerminateMRVL(EGLDisplay display);
const char* eglQueryStringMRVL(EGLDisplay display, EGLint name);
EGLBoolean eglGetConfigsMRVL(EGLDisplay display, EGLConfig* configs, EGLint size, EGLint* count);
EGLBoolean eglChooseConfigMRVL(EGLDisplay display, const EGLint* attributes, EGLConfig* configs, EGLint size,
                               EGLint* count);
EGLBoolean eglGetConfigAttribMRVL(EGLDisplay display, EGLConfig config, EGLint attribute, EGLint* value);
EGLSurface eglCreateWindowSurfaceMRVL(EGLDisplay display, EGLConfig config, EGLNativeWindowType window,
                                      const EGLint* attributes);
EGLSurface eglCreatePbufferSurfaceMRVL(EGLDisplay display, EGLConfig config, const EGLint* attributes);
EGLSurface eglCreatePixmapSurfaceMRVL(EGLDisplay display, EGLConfig config, KitPixmap* pixmap,
                                      const EGLint* attributes);
EGLSurface eglCreatePbufferFromClientBufferMRVL(EGLDisplay display, EGLenum type, EGLClientBuffer buffer,
                                                EGLConfig config, const EGLint* attributes);
EGLBoolean eglDestroySurfaceMRVL(EGLDisplay display, EGLSurface surface);
EGLBoolean eglQuerySurfaceMRVL(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLint* value);
EGLBoolean eglSurfaceAttribMRVL(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLint value);
EGLBoolean eglBindTexImageMRVL(EGLDisplay display, EGLSurface surface, EGLint buffer);
EGLBoolean eglReleaseTexImageMRVL(EGLDisplay display, EGLSurface surface, EGLint buffer);
EGLBoolean eglSwapIntervalMRVL(EGLDisplay display, EGLint interval);
EGLBoolean eglBindAPIMRVL(EGLenum api);
EGLenum eglQueryAPIMRVL();
EGLBoolean eglWaitClientMRVL();
EGLBoolean eglWaitGLMRVL();
EGLBoolean eglWaitNativeMRVL(EGLint engine);
EGLBoolean eglReleaseThreadMRVL();
EGLContext eglCreateContextMRVL(EGLDisplay display, EGLConfig config, EGLContext share, const EGLint* attributes);
EGLBoolean eglDestroyContextMRVL(EGLDisplay display, EGLContext context);
EGLBoolean eglMakeCurrentMRVL(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context);
EGLContext eglGetCurrentContextMRVL();
EGLSurface eglGetCurrentSurfaceMRVL(EGLint readdraw);
EGLDisplay eglGetCurrentDisplayMRVL();
EGLBoolean eglQueryContextMRVL(EGLDisplay display, EGLContext context, EGLint attribute, EGLint* value);
EGLBoolean eglSwapBuffersMRVL(EGLDisplay display, EGLSurface surface);
EGLBoolean eglCopyBuffersMRVL(EGLDisplay display, EGLSurface surface, KitPixmap* target);
void (*eglGetProcAddressMRVL(const char* name))();

// The lock-surface extension, handed out by eglGetProcAddressMRVL under the names
// "eglLockSurfaceKHR" and "eglUnlockSurfaceKHR" (the system's front-end owns those names).
EGLBoolean eglLockSurfaceKHRMRVL(EGLDisplay display, EGLSurface surface, const EGLint* attributes);
EGLBoolean eglUnlockSurfaceKHRMRVL(EGLDisplay display, EGLSurface surface);

}  // extern "C"

// Controls for tests and tools.
namespace simgfxkit {

// vgReadPixels with a plain int format: the shape of the graphics buffers' read-back hook.
void readPixels(void* data, std::int32_t stride, std::int32_t format, std::int32_t x, std::int32_t y,
                std::int32_t width, std::int32_t height);

// The kit's entry points for the system's front-end, and their installation there.
const EglKit& entryPoints();
void installInFrontEnd();

// The names of the kit functions called, in order.
std::vector<std::string> calls();
void clearCalls();
// The next call of `function` (its name without arguments) fails with `error`.
void failNext(const std::string& function, EGLint error);
// eglChooseConfigMRVL finds nothing while set.
void setNoChooserMatch(bool on);
// eglGetProcAddressMRVL answers null for the lock functions while set.
void setLockFunctionsHidden(bool on);

// A surface's pixel store: the first row (the bottom one) and the signed distance to the next row
// up, in bytes. Format: NATIVE_PIXFMT_RGB565 or NATIVE_PIXFMT_ARGB8888 (or a pixmap's own).
struct StoreView {
    void* firstRow;
    std::int32_t stride;
    std::int32_t width;
    std::int32_t height;
    std::int32_t format;
};
// A zeroed view for a handle that names no kit surface.
StoreView surfaceStore(EGLSurface surface);

}  // namespace simgfxkit
