// The EGL front-end: graphics start-up, the one display, the six built-in configs, surfaces,
// contexts and make-current, copies, surface locks and dirty regions. Everything that needs real
// rendering goes to the graphics kit through the vendor table; callers only ever see front-end
// handles. C linkage: the engine, the text engine and the kit call these by name.
//
// The kit lies above this library, so the front-end never names the kit's functions: whoever
// links both (the shared library, a tool, a test) hands the kit's entry points over with
// eglInstallKitQov before graphics starts; every start-up call then fills the vendor table from
// them.
#pragma once

#include <cstdint>

#include "graphics/Egl.h"
#include "graphics/KD.h"
#include "graphics/Native.h"

extern "C" {

using EGLAttribKHR = std::intptr_t;

// The options of initializeGraphics: a 32-bit verbosity and five pointer-width hooks; a null hook
// keeps the one in force.
struct GraphicsOptions {
    std::uint32_t verbosity;
    KDMallocHook allocate;
    KDReallocHook reallocate;
    KDFreeHook deallocate;
    KDMallocHook allocateExecutable;
    KDFreeHook deallocateExecutable;
};

// The native pixmap descriptor (EGLNativePixmapType points at one): 40 bytes the caller owns.
struct NativePixmapDescriptor {
    std::uint32_t format;  // 32-bit formats are 0x1C00 here; 0xC5 for 16 bits
    std::uint16_t width;
    std::uint16_t height;
    void* pixels;  // the first row
    std::uint16_t pitch;  // bytes per row
    std::uint8_t unread[22];
};
static_assert(sizeof(NativePixmapDescriptor) == 40);

// The kit's entry points, as the front-end needs them (the kit's own names with the suffix MRVL).
struct EglKit {
    EGLint (*eglGetErrorMRVL)();
    EGLDisplay (*eglGetDisplayMRVL)(EGLNativeDisplayType);
    EGLBoolean (*eglInitializeMRVL)(EGLDisplay, EGLint*, EGLint*);
    EGLBoolean (*eglTerminateMRVL)(EGLDisplay);
    const char* (*eglQueryStringMRVL)(EGLDisplay, EGLint);
    EGLBoolean (*eglGetConfigsMRVL)(EGLDisplay, EGLConfig*, EGLint, EGLint*);
    EGLBoolean (*eglChooseConfigMRVL)(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*);
    EGLBoolean (*eglGetConfigAttribMRVL)(EGLDisplay, EGLConfig, EGLint, EGLint*);
    EGLSurface (*eglCreateWindowSurfaceMRVL)(EGLDisplay, EGLConfig, EGLNativeWindowType, const EGLint*);
    EGLSurface (*eglCreatePbufferSurfaceMRVL)(EGLDisplay, EGLConfig, const EGLint*);
    EGLSurface (*eglCreatePixmapSurfaceMRVL)(EGLDisplay, EGLConfig, KitPixmap*, const EGLint*);
    EGLSurface (*eglCreatePbufferFromClientBufferMRVL)(EGLDisplay, EGLenum, EGLClientBuffer, EGLConfig,
                                                      const EGLint*);
    EGLBoolean (*eglDestroySurfaceMRVL)(EGLDisplay, EGLSurface);
    EGLBoolean (*eglQuerySurfaceMRVL)(EGLDisplay, EGLSurface, EGLint, EGLint*);
    EGLBoolean (*eglSurfaceAttribMRVL)(EGLDisplay, EGLSurface, EGLint, EGLint);
    EGLBoolean (*eglBindTexImageMRVL)(EGLDisplay, EGLSurface, EGLint);
    EGLBoolean (*eglReleaseTexImageMRVL)(EGLDisplay, EGLSurface, EGLint);
    EGLBoolean (*eglSwapIntervalMRVL)(EGLDisplay, EGLint);
    EGLBoolean (*eglBindAPIMRVL)(EGLenum);
    EGLenum (*eglQueryAPIMRVL)();
    EGLBoolean (*eglWaitClientMRVL)();
    EGLBoolean (*eglWaitGLMRVL)();
    EGLBoolean (*eglWaitNativeMRVL)(EGLint);
    EGLBoolean (*eglReleaseThreadMRVL)();
    EGLContext (*eglCreateContextMRVL)(EGLDisplay, EGLConfig, EGLContext, const EGLint*);
    EGLBoolean (*eglDestroyContextMRVL)(EGLDisplay, EGLContext);
    EGLBoolean (*eglMakeCurrentMRVL)(EGLDisplay, EGLSurface, EGLSurface, EGLContext);
    EGLContext (*eglGetCurrentContextMRVL)();
    EGLSurface (*eglGetCurrentSurfaceMRVL)(EGLint);
    EGLDisplay (*eglGetCurrentDisplayMRVL)();
    EGLBoolean (*eglQueryContextMRVL)(EGLDisplay, EGLContext, EGLint, EGLint*);
    EGLBoolean (*eglSwapBuffersMRVL)(EGLDisplay, EGLSurface);
    EGLBoolean (*eglCopyBuffersMRVL)(EGLDisplay, EGLSurface, KitPixmap*);
    void (*(*eglGetProcAddressMRVL)(const char*))();
};

// Hands the kit's entry points to the front-end (copied). Installed after the start-up, it
// refills the vendor table at once.
void eglInstallKitQov(const EglKit* kit);

// The 33 vendor slots, in slot order. Six hold the front-end's wrappers, which take front-end
// handles; the others the kit's functions.
struct EglVendorTable {
    EGLBoolean (*eglGetConfigs)(EGLDisplay, EGLConfig*, EGLint, EGLint*);
    const char* (*eglQueryString)(EGLDisplay, EGLint);
    EGLBoolean (*eglSwapBuffers)(EGLDisplay, EGLSurface);  // wrapper
    EGLBoolean (*eglQueryContext)(EGLDisplay, EGLContext, EGLint, EGLint*);
    EGLenum (*eglQueryAPI)();
    EGLSurface (*eglGetCurrentSurface)(EGLint);
    EGLint (*eglGetError)();
    EGLContext (*eglCreateContext)(EGLDisplay, EGLConfig, EGLContext, const EGLint*);
    EGLBoolean (*eglSurfaceAttrib)(EGLDisplay, EGLSurface, EGLint, EGLint);
    EGLSurface (*eglCreateWindowSurface)(EGLDisplay, EGLConfig, EGLNativeWindowType, const EGLint*);
    EGLBoolean (*eglCopyBuffers)(EGLDisplay, EGLSurface, NativePixmapDescriptor*);  // wrapper
    EGLBoolean (*eglInitialize)(EGLDisplay, EGLint*, EGLint*);                        // wrapper
    EGLBoolean (*eglGetConfigAttrib)(EGLDisplay, EGLConfig, EGLint, EGLint*);
    EGLBoolean (*eglReleaseTexImage)(EGLDisplay, EGLSurface, EGLint);
    EGLBoolean (*eglReleaseThread)();
    EGLDisplay (*eglGetCurrentDisplay)();
    EGLBoolean (*eglMakeCurrent)(EGLDisplay, EGLSurface, EGLSurface, EGLContext);  // wrapper
    EGLBoolean (*eglWaitClient)();
    EGLBoolean (*eglTerminate)(EGLDisplay);
    EGLBoolean (*eglWaitNative)(EGLint);
    EGLBoolean (*eglBindTexImage)(EGLDisplay, EGLSurface, EGLint);
    EGLSurface (*eglCreatePixmapSurface)(EGLDisplay, EGLConfig, NativePixmapDescriptor*, const EGLint*);  // wrapper
    EGLBoolean (*eglDestroySurface)(EGLDisplay, EGLSurface);
    EGLContext (*eglGetCurrentContext)();
    EGLSurface (*eglCreatePbufferFromClientBuffer)(EGLDisplay, EGLenum, EGLClientBuffer, EGLConfig, const EGLint*);
    EGLBoolean (*eglQuerySurface)(EGLDisplay, EGLSurface, EGLint, EGLint*);
    EGLBoolean (*eglSwapInterval)(EGLDisplay, EGLint);
    EGLBoolean (*eglChooseConfig)(EGLDisplay, const EGLint*, EGLConfig*, EGLint, EGLint*);
    EGLBoolean (*eglWaitGL)();
    EGLBoolean (*eglDestroyContext)(EGLDisplay, EGLContext);
    EGLDisplay (*eglGetDisplay)(EGLNativeDisplayType);  // wrapper
    EGLSurface (*eglCreatePbufferSurface)(EGLDisplay, EGLConfig, const EGLint*);
    EGLBoolean (*eglBindAPI)(EGLenum);
};
static_assert(sizeof(EglVendorTable) == 33 * sizeof(void*));

// The vendor table as the last start-up call filled it.
const EglVendorTable* eglVendorTableQov();

// Start-up.
void initializeGraphics(const GraphicsOptions* options);
void eglInitQov();
void fillEglVendorTable();

// Display level.
EGLint eglGetError();
EGLDisplay eglGetDisplay(EGLNativeDisplayType displayId);
EGLBoolean eglInitialize(EGLDisplay display, EGLint* major, EGLint* minor);
EGLBoolean eglTerminate(EGLDisplay display);
EGLBoolean eglBindAPI(EGLenum api);
EGLenum eglQueryAPI();
const char* eglQueryString(EGLDisplay display, EGLint name);
EGLBoolean eglSwapInterval(EGLDisplay display, EGLint interval);
EGLBoolean eglWaitClient();
EGLBoolean eglWaitGL();

// Configs.
EGLBoolean eglGetConfigs(EGLDisplay display, EGLConfig* configs, EGLint size, EGLint* count);
EGLBoolean eglGetConfigAttrib(EGLDisplay display, EGLConfig config, EGLint attribute, EGLint* value);
EGLBoolean eglChooseConfig(EGLDisplay display, const EGLint* attributes, EGLConfig* configs, EGLint size,
                           EGLint* count);

// Surfaces.
EGLSurface eglCreateWindowSurface(EGLDisplay display, EGLConfig config, EGLNativeWindowType window,
                                  const EGLint* attributes);
EGLSurface eglCreatePbufferSurface(EGLDisplay display, EGLConfig config, const EGLint* attributes);
EGLSurface eglCreatePixmapSurface(EGLDisplay display, EGLConfig config, NativePixmapDescriptor* pixmap,
                                  const EGLint* attributes);
EGLSurface eglCreatePbufferFromClientBuffer(EGLDisplay display, EGLenum type, EGLClientBuffer buffer,
                                            EGLConfig config, const EGLint* attributes);
EGLBoolean eglDestroySurface(EGLDisplay display, EGLSurface surface);
EGLBoolean eglQuerySurface(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLint* value);
// The lock-surface extension's pointer-width query: the same answers, EGL_BITMAP_POINTER_KHR too.
EGLBoolean eglQuerySurface64KHR(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLAttribKHR* value);
EGLBoolean eglSurfaceAttrib(EGLDisplay display, EGLSurface surface, EGLint attribute, EGLint value);

// Contexts.
EGLContext eglCreateContext(EGLDisplay display, EGLConfig config, EGLContext share, const EGLint* attributes);
EGLBoolean eglDestroyContext(EGLDisplay display, EGLContext context);
EGLBoolean eglQueryContext(EGLDisplay display, EGLContext context, EGLint attribute, EGLint* value);
EGLBoolean eglMakeCurrent(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context);
EGLContext eglGetCurrentContext();
EGLDisplay eglGetCurrentDisplay();
EGLSurface eglGetCurrentSurface(EGLint readdraw);

// Copies, texture binding, locks, dirty regions.
EGLBoolean eglSwapBuffers(EGLDisplay display, EGLSurface surface);
EGLBoolean eglCopyBuffers(EGLDisplay display, EGLSurface surface, NativePixmapDescriptor* target);
EGLBoolean eglBindTexImage(EGLDisplay display, EGLSurface surface, EGLint buffer);
EGLBoolean eglReleaseTexImage(EGLDisplay display, EGLSurface surface, EGLint buffer);
EGLBoolean eglLockSurfaceKHR(EGLDisplay display, EGLSurface surface, const EGLint* attributes);
EGLBoolean eglUnlockSurfaceKHR(EGLDisplay display, EGLSurface surface);
EGLBoolean eglSetDirtyRegionQov(EGLDisplay display, EGLSurface surface, const NativeRect16* rectangle);

// The vendor glue.
EGLDisplay eglGetDisplayMRVLWrap(EGLNativeDisplayType displayId);
EGLBoolean eglInitializeMRVLWrap(EGLDisplay display, EGLint* major, EGLint* minor);
EGLSurface eglCreatePixmapSurfaceMRVLWrap(EGLDisplay display, EGLConfig config, NativePixmapDescriptor* pixmap,
                                          const EGLint* attributes);
EGLBoolean eglCopyBuffersMRVLWrap(EGLDisplay display, EGLSurface surface, NativePixmapDescriptor* target);
EGLBoolean eglMakeCurrentMRVLWrap(EGLDisplay display, EGLSurface draw, EGLSurface read, EGLContext context);
EGLBoolean eglSwapBuffersMRVLWrap(EGLDisplay display, EGLSurface surface);
EGLBoolean initEglExtensions();
void updateLcd(std::uint8_t displayId, int x, int y, int width, int height);

}  // extern "C"

namespace graphics {

// Installs the graphics start-up (initializeGraphics with six zero words) as the memory
// start-up's graphics step; run at once when memory has already started.
void installGraphicsStartUp();

}  // namespace graphics
