/*
 * Checks the kit's EGL entry points (the functions ending in MRVL) against the simulated host,
 * using the simgfxkit hooks to inspect surface stores, record calls and force failures. Before
 * every test the fixture empties the native window slots, then gets and initializes display 0, so
 * each test starts from a live display with no windows. The helpers build on each other:
 * bindingList gives an attribute list, mirror() asks the chooser for exactly one config matching
 * it, and pbuffer() creates a pbuffer surface of that config. Errors are read through
 * eglGetErrorMRVL after each failing call, and each read also clears the error for the next check.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "gfxkit/Kit.h"
#include "graphics/Native.h"
#include "simhost/host.h"

namespace {

// The system's built-in configs 2, 4, 5 and 6 as the binding step lists them: 22 pairs each.
std::vector<EGLint> bindingList(int config) {
    // One row per built-in config, in the order its fields appear in the returned list; the two
    // 16-bit rows use 5-6-5 colour sizes, the two 32-bit rows 8 bits per channel, and the last two
    // rows add a 16-bit depth and a 4-bit stencil.
    struct Row {
        EGLint buffer, alpha, blue, green, red, depth, stencil, surface, alphaMask, renderable;
    };
    const Row rows[] = {{16, 0, 5, 6, 5, 0, 0, 0x87, 8, 2},
                        {32, 8, 8, 8, 8, 0, 0, 0x87, 8, 2},
                        {16, 0, 5, 6, 5, 16, 4, 0x05, 0, 1},
                        {32, 8, 8, 8, 8, 16, 4, 0x05, 0, 1}};
    // Configs 2, 4 and 5 pick rows 0 to 2; any other number, 6 included, falls through to row 3,
    // so an unlisted config silently yields config 6's values.
    const Row& r = rows[config == 2 ? 0 : config == 4 ? 1 : config == 5 ? 2 : 3];
    // 22 attribute/value pairs followed by a lone EGL_NONE key, 45 entries in all; EGL_NONE also
    // appears as a value (caveat, visual type, transparency), so a reader must stop only on
    // EGL_NONE in a key position.
    return {EGL_BUFFER_SIZE, r.buffer, EGL_ALPHA_SIZE, r.alpha, EGL_BLUE_SIZE, r.blue, EGL_GREEN_SIZE, r.green,
            EGL_RED_SIZE, r.red, EGL_DEPTH_SIZE, r.depth, EGL_STENCIL_SIZE, r.stencil, EGL_CONFIG_CAVEAT, EGL_NONE,
            EGL_NATIVE_VISUAL_TYPE, EGL_NONE, EGL_SAMPLES, 0, EGL_SAMPLE_BUFFERS, 0, EGL_SURFACE_TYPE, r.surface,
            EGL_TRANSPARENT_TYPE, EGL_NONE, EGL_TRANSPARENT_BLUE_VALUE, 0, EGL_TRANSPARENT_GREEN_VALUE, 0,
            EGL_TRANSPARENT_RED_VALUE, 0, EGL_MIN_SWAP_INTERVAL, 0, EGL_MAX_SWAP_INTERVAL, 0, EGL_LUMINANCE_SIZE, 0,
            EGL_ALPHA_MASK_SIZE, r.alphaMask, EGL_COLOR_BUFFER_TYPE, EGL_RGB_BUFFER, EGL_RENDERABLE_TYPE,
            r.renderable, EGL_NONE};
}

class Kit : public ::testing::Test {
protected:
    // Clearing the window slots first keeps handles from an earlier test from surviving; the
    // ASSERTs end the test if display 0 cannot be reached or initialized.
    void SetUp() override {
        NativeClearWindowSlots();
        display = eglGetDisplayMRVL(0);
        ASSERT_NE(display, EGL_NO_DISPLAY);
        ASSERT_EQ(eglInitializeMRVL(display, nullptr, nullptr), EGL_TRUE);
    }
    // Only one config is asked for, so count is expected to be 1 even for the 16-bit lists that
    // match two configs. EXPECT rather than ASSERT lets the calling test carry on with a null
    // config.
    EGLConfig mirror(int config) {
        EGLConfig found = nullptr;
        EGLint count = 0;
        EXPECT_EQ(eglChooseConfigMRVL(display, bindingList(config).data(), &found, 1, &count), EGL_TRUE);
        EXPECT_EQ(count, 1);
        return found;
    }
    // The size list is terminated by EGL_NONE; the returned surface is not checked here, so
    // callers compare it with EGL_NO_SURFACE themselves.
    EGLSurface pbuffer(int config, EGLint w, EGLint h) {
        const EGLint list[] = {EGL_WIDTH, w, EGL_HEIGHT, h, EGL_NONE};
        return eglCreatePbufferSurfaceMRVL(display, mirror(config), list);
    }
    EGLDisplay display = nullptr;
};

}  // namespace

TEST_F(Kit, ErrorsAreReadAndResetPerThread) {
    EXPECT_EQ(eglGetErrorMRVL(), EGL_SUCCESS);
    EXPECT_EQ(eglInitializeMRVL(reinterpret_cast<EGLDisplay>(0x10), nullptr, nullptr), EGL_FALSE);
    // The failure above was recorded only for this thread: a new thread still reads EGL_SUCCESS,
    // and reading it there does not clear the main thread's error.
    std::thread([] { EXPECT_EQ(eglGetErrorMRVL(), EGL_SUCCESS); }).join();
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_DISPLAY);
    // The previous read reset the error, so a second read returns EGL_SUCCESS.
    EXPECT_EQ(eglGetErrorMRVL(), EGL_SUCCESS);
    EXPECT_EQ(eglGetDisplayMRVL(5), EGL_NO_DISPLAY);  // the host has display 0 only

    // Bad handles of every kind.
    int bogus = 0;
    EGLint value = 0;
    EGLConfig config = mirror(2);
    // Each case pairs a call that must fail with the error it must leave; &bogus is a pointer the
    // kit never returned, so it is an unknown handle of whatever type the call expects.
    struct Case {
        std::function<bool()> call;  // true: the call answered failure
        EGLint error;
    };
    const Case cases[] = {
        {[&] { return !eglQuerySurfaceMRVL(display, &bogus, EGL_WIDTH, &value); }, EGL_BAD_SURFACE},
        {[&] { return !eglDestroySurfaceMRVL(display, &bogus); }, EGL_BAD_SURFACE},
        {[&] { return !eglDestroyContextMRVL(display, &bogus); }, EGL_BAD_CONTEXT},
        {[&] { return !eglQueryContextMRVL(display, nullptr, EGL_CONFIG_ID, &value); }, EGL_BAD_CONTEXT},
        {[&] { return !eglGetConfigAttribMRVL(display, &bogus, EGL_BUFFER_SIZE, &value); }, EGL_BAD_CONFIG},
        {[&] { return !eglSwapBuffersMRVL(&bogus, &bogus); }, EGL_BAD_DISPLAY},
        {[&] { return !eglCreatePbufferFromClientBufferMRVL(display, EGL_OPENVG_IMAGE, &bogus, config, nullptr); },
         EGL_BAD_PARAMETER},
    };
    // Each eglGetErrorMRVL read clears the error, so every case sees only the code its own call
    // left.
    for (const Case& c : cases) {
        EXPECT_TRUE(c.call());
        EXPECT_EQ(eglGetErrorMRVL(), c.error);
    }
    ASSERT_EQ(eglTerminateMRVL(display), EGL_TRUE);
    // The config was chosen while the display was live; after termination the same config is
    // refused with EGL_NOT_INITIALIZED rather than a config error.
    EXPECT_EQ(eglCreatePbufferSurfaceMRVL(display, config, nullptr), EGL_NO_SURFACE);
    EXPECT_EQ(eglGetErrorMRVL(), EGL_NOT_INITIALIZED);
}

TEST_F(Kit, EachBindingListFindsItsMirrorFirst) {
    for (int config : {2, 4, 5, 6}) {
        EGLConfig found[4] = {};
        EGLint count = 0;
        // Asks for up to four matches per list; found[0] must be the mirror itself.
        ASSERT_EQ(eglChooseConfigMRVL(display, bindingList(config).data(), found, 4, &count), EGL_TRUE);
        ASSERT_GE(count, 1);
        // The first has exactly the listed values.
        const auto list = bindingList(config);
        // Walks key positions only (step 2) and stops at the terminating key, so the EGL_NONE
        // values inside the list are compared rather than ending the walk.
        for (std::size_t i = 0; list[i] != EGL_NONE; i += 2) {
            EGLint v = 0;
            ASSERT_EQ(eglGetConfigAttribMRVL(display, found[0], list[i], &v), EGL_TRUE);
            EXPECT_EQ(v, list[i + 1]) << "config " << config << " attribute 0x" << std::hex << list[i];
        }
        EXPECT_EQ(count, config == 2 || config == 5 ? 2 : 1);  // the 16-bit lists also match the 32-bit mirror
    }
    EGLint count = -1;
    const EGLint bad[] = {0x3042 + 0x100, 1, EGL_NONE};
    // An unknown attribute key makes the call fail even though no configs are asked for (null
    // array, size 0).
    EXPECT_EQ(eglChooseConfigMRVL(display, bad, nullptr, 0, &count), EGL_FALSE);
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_ATTRIBUTE);
    // A null list means EGL's default attributes; with a null array and size 0 the call only
    // reports the number of matches in count.
    EXPECT_EQ(eglChooseConfigMRVL(display, nullptr, nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 2);  // EGL's defaults: window-capable OpenGL ES configs
    // Forces the chooser to match nothing: the call still succeeds and count comes back 0, so
    // callers must look at count, not just the return value.
    simgfxkit::setNoChooserMatch(true);
    EXPECT_EQ(eglChooseConfigMRVL(display, bindingList(4).data(), nullptr, 0, &count), EGL_TRUE);
    EXPECT_EQ(count, 0);
}

TEST_F(Kit, ContextsFollowTheBoundApiAndOneThreadAtATime) {
    // Desktop OpenGL is refused with EGL_BAD_PARAMETER, while OpenVG binds below.
    EXPECT_EQ(eglBindAPIMRVL(EGL_OPENGL_API), EGL_FALSE);
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_PARAMETER);
    ASSERT_EQ(eglBindAPIMRVL(EGL_OPENVG_API), EGL_TRUE);
    // Under OpenVG config 5 is refused with EGL_BAD_CONFIG, while config 4 is accepted further
    // down.
    EXPECT_EQ(eglCreateContextMRVL(display, mirror(5), nullptr, nullptr), EGL_NO_CONTEXT);
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_CONFIG);
    int notAContext = 0;
    // A share context that is not a context fails with EGL_BAD_CONTEXT.
    EXPECT_EQ(eglCreateContextMRVL(display, mirror(4), &notAContext, nullptr), EGL_NO_CONTEXT);
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_CONTEXT);

    EGLContext vg = eglCreateContextMRVL(display, mirror(4), nullptr, nullptr);
    ASSERT_NE(vg, EGL_NO_CONTEXT);
    EGLSurface a = pbuffer(4, 8, 8), b = pbuffer(4, 8, 8);
    EXPECT_EQ(eglMakeCurrentMRVL(display, a, b, vg), EGL_FALSE);  // OpenVG draws and reads one surface
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_MATCH);
    // A null read surface with a real draw surface is also EGL_BAD_MATCH; the call succeeds only
    // with draw equal to read.
    EXPECT_EQ(eglMakeCurrentMRVL(display, a, nullptr, vg), EGL_FALSE);
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_MATCH);
    ASSERT_EQ(eglMakeCurrentMRVL(display, a, a, vg), EGL_TRUE);
    EXPECT_EQ(eglGetCurrentContextMRVL(), vg);
    EXPECT_EQ(eglGetCurrentSurfaceMRVL(EGL_DRAW), a);
    EXPECT_EQ(eglGetCurrentDisplayMRVL(), display);

    // The new thread's state starts empty: no current context and the OpenGL ES API, whatever the
    // main thread bound.
    std::thread([&] {
        EXPECT_EQ(eglGetCurrentContextMRVL(), EGL_NO_CONTEXT);
        EXPECT_EQ(eglQueryAPIMRVL(), static_cast<EGLenum>(EGL_OPENGL_ES_API));
        ASSERT_EQ(eglBindAPIMRVL(EGL_OPENVG_API), EGL_TRUE);
        EXPECT_EQ(eglMakeCurrentMRVL(display, b, b, vg), EGL_FALSE);  // current on the other thread
        EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_ACCESS);
        // vg may serve as the share context although it is current on the main thread.
        EGLContext mine = eglCreateContextMRVL(display, mirror(4), vg, nullptr);
        ASSERT_NE(mine, EGL_NO_CONTEXT);
        EXPECT_EQ(eglMakeCurrentMRVL(display, a, a, mine), EGL_FALSE);  // a is bound over there
        EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_ACCESS);
        ASSERT_EQ(eglMakeCurrentMRVL(display, b, b, mine), EGL_TRUE);
        EXPECT_EQ(eglGetCurrentContextMRVL(), mine);
        // Releasing the thread drops its current context; mine is destroyed afterwards.
        EXPECT_EQ(eglReleaseThreadMRVL(), EGL_TRUE);
        EXPECT_EQ(eglDestroyContextMRVL(display, mine), EGL_TRUE);
    }).join();
    // The other thread's release left the main thread's binding untouched.
    EXPECT_EQ(eglGetCurrentContextMRVL(), vg);

    // Destroying what is current waits until it is released.
    EXPECT_EQ(eglDestroySurfaceMRVL(display, a), EGL_TRUE);
    EXPECT_EQ(eglDestroyContextMRVL(display, vg), EGL_TRUE);
    // The destroyed surface is still reported as the current draw surface, while queries through
    // vg already fail.
    EXPECT_EQ(eglGetCurrentSurfaceMRVL(EGL_DRAW), a);
    EGLint value = 0;
    EXPECT_EQ(eglQueryContextMRVL(display, vg, EGL_CONFIG_ID, &value), EGL_FALSE);  // already gone for callers
    // Making nothing current releases a and vg; b was only current on the other thread, which
    // released it, so it is destroyed directly.
    ASSERT_EQ(eglMakeCurrentMRVL(display, nullptr, nullptr, nullptr), EGL_TRUE);
    EXPECT_EQ(eglGetCurrentContextMRVL(), EGL_NO_CONTEXT);
    EXPECT_EQ(eglDestroySurfaceMRVL(display, b), EGL_TRUE);
}

TEST_F(Kit, CopiesIntoBothPixmapFormats) {
    // A 3 x 2 pbuffer of config 2, the 16-bit RGB565 mirror.
    EGLSurface s = pbuffer(2, 3, 2);
    ASSERT_NE(s, EGL_NO_SURFACE);
    const simgfxkit::StoreView view = simgfxkit::surfaceStore(s);
    ASSERT_EQ(view.format, NATIVE_PIXFMT_RGB565);
    // 3 pixels x 2 bytes, negative: firstRow is the bottom row and each step of stride moves one
    // row up in memory.
    ASSERT_EQ(view.stride, -6);
    // Bottom row {red, green, blue}, top row {white, black, 0x8410}.
    const std::uint16_t bottom[3] = {0xF800, 0x07E0, 0x001F}, top[3] = {0xFFFF, 0x0000, 0x8410};
    std::memcpy(view.firstRow, bottom, 6);
    // firstRow + stride is therefore the row above, the top one.
    std::memcpy(static_cast<std::uint8_t*>(view.firstRow) + view.stride, top, 6);

    // Targets described bottom-up, as the front-end's wrapper does: first row = last in memory.
    std::uint16_t t16[6] = {};
    // t16 + 3 with stride -6 puts the first (bottom) row at t16[3..5] and the top row at
    // t16[0..2], which is why the expected vector starts with the top row.
    KitPixmap p16{NATIVE_PIXFMT_RGB565, 3, 2, -6, t16 + 3};
    ASSERT_EQ(eglCopyBuffersMRVL(display, s, &p16), EGL_TRUE);
    EXPECT_EQ(std::vector<std::uint16_t>(t16, t16 + 6), (std::vector<std::uint16_t>{0xFFFF, 0, 0x8410, 0xF800, 0x07E0, 0x001F}));
    std::uint32_t t32[6] = {};
    KitPixmap p32{NATIVE_PIXFMT_ARGB8888, 3, 2, -12, t32 + 3};
    ASSERT_EQ(eglCopyBuffersMRVL(display, s, &p32), EGL_TRUE);
    // Conversion to ARGB8888 shifts each channel up without replicating its high bits and sets
    // alpha to 0xFF: 0xFFFF becomes F8 FC F8, and 0x8410 (r 16, g 32, b 16) becomes 80 80 80.
    EXPECT_EQ(std::vector<std::uint32_t>(t32, t32 + 6),
              (std::vector<std::uint32_t>{0xFFF8FCF8, 0xFF000000, 0xFF808080, 0xFFF80000, 0xFF00FC00, 0xFF0000F8}));
    KitPixmap rgba{NATIVE_PIXFMT_RGBA8888, 3, 2, -12, t32 + 3};
    // RGBA8888 is not one of the two accepted pixmap formats and is refused with
    // EGL_BAD_NATIVE_PIXMAP.
    EXPECT_EQ(eglCopyBuffersMRVL(display, s, &rgba), EGL_FALSE);
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_NATIVE_PIXMAP);
}

TEST_F(Kit, SwapChangesTheFrameNotTheScreen) {
    std::uint32_t window = 0;
    const NativeCreateParams params{0};
    ASSERT_EQ(NativeCreateWindow(&window, &params), NATIVE_SUCCESS);
    // The window is 16-bit, so a config 4 window surface fails with EGL_BAD_MATCH.
    EXPECT_EQ(eglCreateWindowSurfaceMRVL(display, mirror(4), window, nullptr), EGL_NO_SURFACE);  // 32-bit
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_MATCH);
    // A handle that names no created window is refused with EGL_BAD_NATIVE_WINDOW.
    EXPECT_EQ(eglCreateWindowSurfaceMRVL(display, mirror(2), 0x07000001, nullptr), EGL_NO_SURFACE);
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_NATIVE_WINDOW);
    EGLSurface s = eglCreateWindowSurfaceMRVL(display, mirror(2), window, nullptr);
    ASSERT_NE(s, EGL_NO_SURFACE);
    const simgfxkit::StoreView view = simgfxkit::surfaceStore(s);
    ASSERT_EQ(view.width, 240);
    ASSERT_EQ(view.height, 320);
    // 240 pixels x 2 bytes, negative because the store is kept bottom-up, as for pbuffers.
    ASSERT_EQ(view.stride, -480);
    static_cast<std::uint16_t*>(view.firstRow)[0] = 0xF800;  // bottom-left
    ASSERT_EQ(eglSwapBuffersMRVL(display, s), EGL_TRUE);
    const std::uint16_t* frame = simhost::displayFrameBuffer();
    // The host frame buffer is top-down, so the store's bottom-left pixel lands at row 319, column
    // 0, index 319 * 240, and the top-left stays 0.
    EXPECT_EQ(frame[319 * 240], 0xF800);
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(simhost::displayScreen()[319 * 240], 0);  // the screen waits for the host call
    EXPECT_EQ(eglDestroySurfaceMRVL(display, s), EGL_TRUE);
}

TEST_F(Kit, ControlsAndLocks) {
    simgfxkit::clearCalls();
    // The injected failure hits the next pbuffer creation only; the retry below succeeds.
    simgfxkit::failNext("eglCreatePbufferSurfaceMRVL", EGL_BAD_ALLOC);
    EXPECT_EQ(pbuffer(2, 4, 4), EGL_NO_SURFACE);
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_ALLOC);
    EGLSurface s = pbuffer(2, 4, 4);
    ASSERT_NE(s, EGL_NO_SURFACE);
    const auto calls = simgfxkit::calls();
    ASSERT_GE(calls.size(), 3u);
    // The log starts with the chooser call made by mirror() inside pbuffer(), then the failed
    // creation, which is recorded although it returned no surface.
    EXPECT_EQ(calls[1], "eglCreatePbufferSurfaceMRVL");

    // The lock entry point is looked up by name; unknown names give null.
    auto lock = reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLSurface, const EGLint*)>(
        eglGetProcAddressMRVL("eglLockSurfaceKHR"));
    ASSERT_NE(lock, nullptr);
    EXPECT_NE(eglGetProcAddressMRVL("eglUnlockSurfaceKHR"), nullptr);
    EXPECT_EQ(eglGetProcAddressMRVL("eglSomethingElse"), nullptr);
    ASSERT_EQ(lock(display, s, nullptr), EGL_TRUE);
    // A surface can be locked once; locking it again fails with EGL_BAD_ACCESS.
    EXPECT_EQ(lock(display, s, nullptr), EGL_FALSE);
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_ACCESS);
    EGLint pitch = 0, origin = 0;
    EXPECT_EQ(eglQuerySurfaceMRVL(display, s, EGL_BITMAP_PITCH_KHR, &pitch), EGL_TRUE);
    // A 4-pixel RGB565 row is 8 bytes; the pitch is negative and the origin lower-left, matching
    // the bottom-up store.
    EXPECT_EQ(pitch, -8);
    EXPECT_EQ(eglQuerySurfaceMRVL(display, s, EGL_BITMAP_ORIGIN_KHR, &origin), EGL_TRUE);
    EXPECT_EQ(origin, EGL_LOWER_LEFT_KHR);
    EXPECT_EQ(eglUnlockSurfaceKHRMRVL(display, s), EGL_TRUE);
    // Unlocking a surface that is not locked fails with EGL_BAD_PARAMETER.
    EXPECT_EQ(eglUnlockSurfaceKHRMRVL(display, s), EGL_FALSE);
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_PARAMETER);
    EXPECT_EQ(lock(display, pbuffer(5, 4, 4), nullptr), EGL_FALSE);  // no lock-surface bit
    EXPECT_EQ(eglGetErrorMRVL(), EGL_BAD_ACCESS);
    // Hides the lock functions, so looking them up by name gives null, as for unknown names.
    simgfxkit::setLockFunctionsHidden(true);
    EXPECT_EQ(eglGetProcAddressMRVL("eglLockSurfaceKHR"), nullptr);
}
