// The EGL front-end over the kit stand-in: start-up, configs, surfaces, contexts, copies, locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "egl_internal.h"
#include "gfxkit/Kit.h"
#include "graphics/EglFrontEnd.h"
#include "graphics/Verbosity.h"
#include "lines.h"
#include "memorymanagement/Memory.h"
#include "quemo/log.h"
#include "simhost/host.h"
#include "zlibc/stdlib.h"

using gtestlines::contains;

namespace {

// Config handles are the config numbers cast to pointers; ids 1 to 6 are valid. This helper turns
// a number into such a handle.
EGLConfig cfg(int id) { return reinterpret_cast<EGLConfig>(static_cast<std::uintptr_t>(id)); }

// Counts how often a kit function name appears in the calls recorded since the last clearCalls.
int count(const std::vector<std::string>& calls, const std::string& name) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

class Egl : public ::testing::Test {
protected:
    // The kit is installed and the graphics start-up registered before the memory start-up runs,
    // because that start-up is what brings up EGL. After the display is initialised, debug lines
    // and kit calls are cleared so that each test sees only its own.
    void SetUp() override {
        hollowreed::quemo::setLogLevel(2);
        simgfxkit::installInFrontEnd();
        graphics::installGraphicsStartUp();  // step 7 of the memory start-up
        Zephrin::Platform::initializeMemoryManagement();
        ASSERT_TRUE(egl::gState.started);
        display = eglGetDisplay(0xFF);
        ASSERT_NE(display, EGL_NO_DISPLAY);
        ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
        gtestlines::take();
        simgfxkit::clearCalls();
    }
    // Makes a native window through the platform call. On failure it records a test failure and
    // returns 0.
    std::uint32_t window() {
        std::uint32_t handle = 0;
        const NativeCreateParams params{0};
        EXPECT_EQ(NativeCreateWindow(&handle, &params), NATIVE_SUCCESS);
        return handle;
    }
    // The attribute list always carries EGL_WIDTH and EGL_HEIGHT, 0 unless given.
    EGLSurface pbuffer(int config, EGLint w = 0, EGLint h = 0) {
        const EGLint list[] = {EGL_WIDTH, w, EGL_HEIGHT, h, EGL_NONE};
        return eglCreatePbufferSurface(display, cfg(config), list);
    }
    EGLDisplay display = nullptr;
};

// A pixmap descriptor over a vector of its own.
struct Pixmap {
    // The pitch defaults to w * bytes, and the vector holds pitch * h bytes, so d.pixels points
    // into this object's own storage. For example, 4x4 at 2 bytes gives pitch 8 and a 32-byte
    // buffer.
    Pixmap(std::uint16_t w, std::uint16_t h, std::uint16_t bytes, std::uint16_t pitch = 0)
        : pixels(static_cast<std::size_t>(pitch != 0 ? pitch : w * bytes) * h) {
        std::memset(&d, 0, sizeof d);
        d.format = bytes == 4 ? 0x1C00 : 0xC5;
        d.width = w;
        d.height = h;
        d.pitch = pitch != 0 ? pitch : static_cast<std::uint16_t>(w * bytes);
        d.pixels = pixels.data();
    }
    std::vector<std::uint8_t> pixels;
    NativePixmapDescriptor d;
};

}  // namespace

TEST_F(Egl, StartUpDisplayAndApis) {
    using egl::gState;
    // The start-up: the display record, the wrappers in their six slots, the bindings.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(display), 0x36360000u);
    // The vendor table's six wrapped slots point at the wrappers. Its bindAPI slot points straight
    // at the kit's function.
    const EglVendorTable* t = eglVendorTableQov();
    EXPECT_EQ(t->eglSwapBuffers, eglSwapBuffersMRVLWrap);
    EXPECT_EQ(t->eglCopyBuffers, eglCopyBuffersMRVLWrap);
    EXPECT_EQ(t->eglInitialize, eglInitializeMRVLWrap);
    EXPECT_EQ(t->eglMakeCurrent, eglMakeCurrentMRVLWrap);
    EXPECT_EQ(t->eglCreatePixmapSurface, eglCreatePixmapSurfaceMRVLWrap);
    EXPECT_EQ(t->eglGetDisplay, eglGetDisplayMRVLWrap);
    EXPECT_EQ(t->eglBindAPI, eglBindAPIMRVL);
    // Configs 1 and 3 have no kit config after start-up; the other four each have one.
    for (int id = 1; id <= 6; ++id) EXPECT_EQ(gState.display.bindings[id - 1].hasKitConfig, id != 1 && id != 3) << id;

    // The start-up thread's API is OpenGL; another thread starts with 0 and no last error.
    EXPECT_EQ(eglQueryAPI(), EGL_OPENGL_API);
    // The API is per thread: a new thread reads 0. On such a thread the first eglGetError answers
    // 0 and the next answers EGL_SUCCESS.
    std::thread([] {
        EXPECT_EQ(eglQueryAPI(), 0u);
        EXPECT_EQ(eglGetError(), 0);
        EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    }).join();

    // 0xFF and 0x100 reach the same display. An unknown id returns no display, logs a line, and
    // leaves the error at success.
    EXPECT_EQ(eglGetDisplay(0x100), display);  // only the low byte counts
    EXPECT_EQ(eglGetDisplay(3), EGL_NO_DISPLAY);
    EXPECT_EQ(eglGetError(), EGL_SUCCESS);
    EXPECT_TRUE(contains(gtestlines::take(), "No display found for display_id 3"));

    EGLint major = 0, minor = 0;
    simgfxkit::clearCalls();
    // A second initialise returns at once without reaching the kit. It still reports version 1.2,
    // which matches EGL_VERSION below.
    EXPECT_EQ(eglInitialize(display, &major, &minor), EGL_TRUE);  // again: at once
    EXPECT_EQ(major * 10 + minor, 12);
    EXPECT_TRUE(simgfxkit::calls().empty());
    // A handle one past the display record is refused as a bad display.
    EXPECT_EQ(eglInitialize(reinterpret_cast<EGLDisplay>(0x36360001), nullptr, nullptr), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_DISPLAY);
    EXPECT_TRUE(contains(gtestlines::take(), "eglInitialize : bad display"));

    // Binding OpenGL stays in the front-end. An unsupported API is refused with EGL_BAD_PARAMETER
    // and leaves the current API as it was. OpenVG is passed to the kit exactly once.
    EXPECT_EQ(eglBindAPI(EGL_OPENGL_API), EGL_TRUE);
    EXPECT_TRUE(simgfxkit::calls().empty());
    EXPECT_EQ(eglBindAPI(0x30A3), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_TRUE(contains(gtestlines::take(), "Setting EGL current API to unsupported 0x30a3"));
    EXPECT_EQ(eglQueryAPI(), EGL_OPENGL_API);
    EXPECT_EQ(eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
    EXPECT_EQ(count(simgfxkit::calls(), "eglBindAPIMRVL"), 1);

    EXPECT_STREQ(eglQueryString(display, EGL_VERSION), "1.2");
    EXPECT_STREQ(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_lock_surface");
    EXPECT_EQ(eglSwapInterval(display, 3), EGL_TRUE);

    // Terminate: the bindings go; a second terminate does not reach the kit.
    ASSERT_EQ(eglTerminate(display), EGL_TRUE);
    // Terminate frees the bindings array, so the second terminate finds nothing to hand to the
    // kit.
    EXPECT_EQ(gState.display.bindings, nullptr);
    simgfxkit::clearCalls();
    EXPECT_EQ(eglTerminate(display), EGL_TRUE);
    EXPECT_TRUE(simgfxkit::calls().empty());
    // After terminate, config queries fail with EGL_NOT_INITIALIZED until the display is
    // initialised again.
    EXPECT_EQ(eglGetConfigAttrib(display, cfg(1), EGL_BUFFER_SIZE, &major), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_NOT_INITIALIZED);
    EXPECT_TRUE(contains(gtestlines::take(), "eglGetConfigAttrib : display not initialized"));
    // A kit that cannot initialise leaves the display uninitialised.
    simgfxkit::failNext("eglInitializeMRVL", EGL_BAD_ALLOC);
    // Getting the display again comes first. The kit's failure code is then passed on as the EGL
    // error, and the display's initialised flag stays 0.
    EXPECT_EQ(eglGetDisplay(0), display);
    EXPECT_EQ(eglInitialize(display, nullptr, nullptr), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ALLOC);
    EXPECT_EQ(gState.display.initialised, 0u);
}

TEST_F(Egl, BindingAsksTheKitForFourConfigsWithTwentyTwoPairs) {
    // Terminating and initialising again runs the binding step once more, this time with kit calls
    // recorded.
    ASSERT_EQ(eglTerminate(display), EGL_TRUE);
    ASSERT_EQ(eglGetDisplay(0), display);
    simgfxkit::clearCalls();
    ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    const auto calls = simgfxkit::calls();
    // Binding costs four chooser calls and two proc-address lookups, and logs that configs 1 and 3
    // found no match.
    EXPECT_EQ(count(calls, "eglChooseConfigMRVL"), 4);
    EXPECT_EQ(count(calls, "eglGetProcAddressMRVL"), 2);
    const auto lines = gtestlines::take();
    EXPECT_TRUE(contains(lines, "No config to match our 1 ( 0x3000 )"));
    EXPECT_TRUE(contains(lines, "No config to match our 3 ( 0x3000 )"));
    // Each kit config has exactly the 22 values of its own config.
    static const EGLint pairs[] = {EGL_BUFFER_SIZE, EGL_ALPHA_SIZE, EGL_BLUE_SIZE, EGL_GREEN_SIZE, EGL_RED_SIZE,
                                   EGL_DEPTH_SIZE, EGL_STENCIL_SIZE, EGL_CONFIG_CAVEAT, EGL_NATIVE_VISUAL_TYPE,
                                   EGL_SAMPLES, EGL_SAMPLE_BUFFERS, EGL_SURFACE_TYPE, EGL_TRANSPARENT_TYPE,
                                   EGL_TRANSPARENT_BLUE_VALUE, EGL_TRANSPARENT_GREEN_VALUE,
                                   EGL_TRANSPARENT_RED_VALUE, EGL_MIN_SWAP_INTERVAL, EGL_MAX_SWAP_INTERVAL,
                                   EGL_LUMINANCE_SIZE, EGL_ALPHA_MASK_SIZE, EGL_COLOR_BUFFER_TYPE,
                                   EGL_RENDERABLE_TYPE};
    for (int id : {2, 4, 5, 6}) {
        const egl::EglConfigBinding& b = egl::gState.display.bindings[id - 1];
        ASSERT_EQ(b.hasKitConfig, 1u);
        EXPECT_TRUE(contains(lines, "Found native config 0x" +
                                        [&] {
                                            char hex[32];
                                            std::snprintf(hex, sizeof hex, "%x",
                                                          static_cast<unsigned>(
                                                              reinterpret_cast<std::uintptr_t>(b.kitConfig)));
                                            return std::string(hex);
                                        }() +
                                        " to match our " + std::to_string(id)));
        for (EGLint a : pairs) {
            EGLint v = 0;
            // Each of the 22 attributes is read straight from the kit and compared with the
            // front-end's own table value for the same config.
            ASSERT_EQ(eglGetConfigAttribMRVL(egl::gState.display.vendorDisplay, b.kitConfig, a, &v), EGL_TRUE);
            EXPECT_EQ(v, egl::configValue(id, a)) << id << " 0x" << std::hex << a;
        }
    }
    // A kit that matches nothing leaves every config to the front-end.
    ASSERT_EQ(eglTerminate(display), EGL_TRUE);
    // The kit's chooser now matches nothing, so after initialising again none of the six configs
    // has a kit config.
    simgfxkit::setNoChooserMatch(true);
    ASSERT_EQ(eglGetDisplay(0), display);
    ASSERT_EQ(eglInitialize(display, nullptr, nullptr), EGL_TRUE);
    for (int id = 1; id <= 6; ++id) EXPECT_EQ(egl::gState.display.bindings[id - 1].hasKitConfig, 0u);
}

TEST_F(Egl, ConfigAttributesAndChoice) {
    // value is the attribute's value on success or the expected error on failure. kit says whether
    // the query must reach the kit once.
    struct Attr {
        int config;
        EGLint attribute;
        EGLBoolean result;
        EGLint value;  // or the error
        bool kit;
    };
    // Only config 4's buffer size is answered by the kit; EGL_CONFIG_ID comes from the front-end
    // even for a kit config. Configs 0 and 7 lie outside 1 to 6, so they fail with EGL_BAD_CONFIG.
    const Attr attrs[] = {
        {1, EGL_BUFFER_SIZE, EGL_TRUE, 16, false},       {4, EGL_BUFFER_SIZE, EGL_TRUE, 32, true},
        {4, EGL_CONFIG_ID, EGL_TRUE, 4, false},          {2, EGL_SURFACE_TYPE, EGL_TRUE, 0x87, false},
        {5, EGL_BIND_TO_TEXTURE_RGB, EGL_TRUE, 1, false}, {6, EGL_RENDERABLE_TYPE, EGL_TRUE, 1, false},
        {2, EGL_NATIVE_RENDERABLE, EGL_TRUE, 1, false},  {2, EGL_LEVEL, EGL_TRUE, 0, false},
        {1, EGL_PRESERVED_RESOURCES, EGL_FALSE, EGL_BAD_ATTRIBUTE, false},
        {1, EGL_NONE, EGL_FALSE, EGL_BAD_ATTRIBUTE, false}, {1, 0x3041, EGL_FALSE, EGL_BAD_ATTRIBUTE, false},
        {7, EGL_BUFFER_SIZE, EGL_FALSE, EGL_BAD_CONFIG, false}, {0, EGL_BUFFER_SIZE, EGL_FALSE, EGL_BAD_CONFIG, false},
    };
    for (const Attr& a : attrs) {
        simgfxkit::clearCalls();
        // -5 is a marker value; on failure the test checks only the error, not v.
        EGLint v = -5;
        ASSERT_EQ(eglGetConfigAttrib(display, cfg(a.config), a.attribute, &v), a.result) << a.config;
        if (a.result == EGL_TRUE)
            EXPECT_EQ(v, a.value) << a.config << " 0x" << std::hex << a.attribute;
        else
            EXPECT_EQ(eglGetError(), a.value);
        EXPECT_EQ(count(simgfxkit::calls(), "eglGetConfigAttribMRVL"), a.kit ? 1 : 0);
    }

    // want holds the ids that must be written, in order. With no array, only its length, the count
    // returned, is checked.
    struct Choice {
        std::vector<EGLint> list;
        EGLint size;
        bool withArray;
        std::vector<int> want;  // the ids written, or (no array) only their number
    };
    // An empty list returns all six in the order 1, 2, 5, 3, 4, 6, and a size of 2 keeps the first
    // two of that order. With no array, size 0 still counts all six. A negative size writes
    // nothing and returns 0. EGL_CONFIG_ID selects one config alone. EGL_PIXMAP_BIT leaves 1, 2
    // and 4. No config has a depth of 17.
    const std::vector<Choice> choices = {
        {{EGL_NONE}, 6, true, {1, 2, 5, 3, 4, 6}},
        {{EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_ALPHA_MASK_SIZE, 1,
          EGL_LUMINANCE_SIZE, EGL_DONT_CARE, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT,
          EGL_NONE},
         1, true, {4}},
        {{EGL_NONE}, 0, false, {1, 2, 5, 3, 4, 6}},
        {{EGL_NONE}, 2, true, {1, 2}},
        {{EGL_NONE}, -1, true, {}},  // a negative size writes nothing
        {{EGL_CONFIG_ID, 3, EGL_NONE}, 6, true, {3}},
        {{EGL_SURFACE_TYPE, EGL_PIXMAP_BIT, EGL_MATCH_NATIVE_PIXMAP, 1234, EGL_NONE}, 6, true, {1, 2, 4}},
        {{EGL_DEPTH_SIZE, 17, EGL_NONE}, 6, true, {}},
    };
    for (const Choice& c : choices) {
        EGLConfig out[8] = {};
        EGLint n = -1;
        ASSERT_EQ(eglChooseConfig(display, c.list.data(), c.withArray ? out : nullptr, c.size, &n), EGL_TRUE);
        ASSERT_EQ(n, static_cast<EGLint>(c.want.size()));
        if (c.withArray) {
            for (EGLint i = 0; i < n; ++i) EXPECT_EQ(out[i], cfg(c.want[i]));
        }
    }
    EGLint n = -1;
    // An unsupported attribute fails with EGL_BAD_ATTRIBUTE but still sets the count to 0. A null
    // num_config fails with EGL_BAD_PARAMETER.
    const EGLint bad[] = {EGL_CONFORMANT, 1, EGL_NONE};
    EXPECT_EQ(eglChooseConfig(display, bad, nullptr, 0, &n), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(eglChooseConfig(display, nullptr, nullptr, 0, nullptr), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);

    // eglGetConfigs: an array without room gets nothing.
    EGLConfig guard[8];
    // guard is filled with an invalid handle, so any write into it shows.
    std::fill(std::begin(guard), std::end(guard), cfg(99));
    for (EGLint size : {0, -3}) {
        ASSERT_EQ(eglGetConfigs(display, guard, size, &n), EGL_TRUE);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(guard[0], cfg(99));
    }
    ASSERT_EQ(eglGetConfigs(display, nullptr, 0, &n), EGL_TRUE);
    EXPECT_EQ(n, 6);
    // A size of 4 writes configs 1 to 4 in id order, not in chooser order, and leaves guard[4]
    // untouched.
    ASSERT_EQ(eglGetConfigs(display, guard, 4, &n), EGL_TRUE);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(guard[3], cfg(4));
    EXPECT_EQ(guard[4], cfg(99));
    EXPECT_EQ(eglGetConfigs(display, guard, 4, nullptr), EGL_FALSE);
    EXPECT_TRUE(contains(gtestlines::take(), "eglGetConfigs : num_config is NULL"));
}

// Every config x surface kind x API: which succeed, and which reach the kit.
TEST_F(Egl, CreationMatrix) {
    enum Kind { kWindow, kPbuffer, kPixmap };
    // run goes over each config and surface kind under the given API. bound means the config has a
    // kit config, and is32 means 32-bit pixels.
    const auto run = [&](EGLenum api) {
        for (int id = 1; id <= 6; ++id) {
            for (Kind kind : {kWindow, kPbuffer, kPixmap}) {
                const bool bound = id != 1 && id != 3;
                const bool is32 = egl::configValue(id, EGL_BUFFER_SIZE) == 32;
                if (kind == kPbuffer && api == EGL_OPENGL_API && !is32) continue;  // ends the process
                // Each window case makes and later destroys its own window, because a window holds
                // only one surface at a time.
                std::uint32_t win = kind == kWindow ? window() : 0;
                Pixmap pix(16, 8, is32 ? 4 : 2);
                simgfxkit::clearCalls();
                EGLSurface s = kind == kWindow    ? eglCreateWindowSurface(display, cfg(id), win, nullptr)
                               : kind == kPbuffer ? pbuffer(id, 16, 8)
                                                  : eglCreatePixmapSurface(display, cfg(id), &pix.d, nullptr);
                const auto calls = simgfxkit::calls();
                bool kitAsked = false, ok = true;
                // Windows reach the kit for bound configs, but bound 32-bit configs fail. Pbuffers
                // reach the kit only when bound and the API is not OpenGL. Pixmaps succeed only if
                // the config's surface type has the pixmap bit, and reach the kit when also bound.
                switch (kind) {
                    case kWindow:
                        kitAsked = bound;
                        ok = !(bound && is32);  // the kit draws windows in RGB565 only
                        EXPECT_EQ(count(calls, "eglCreateWindowSurfaceMRVL"), kitAsked ? 1 : 0);
                        break;
                    case kPbuffer:
                        kitAsked = bound && api != EGL_OPENGL_API;
                        EXPECT_EQ(count(calls, "eglCreatePbufferSurfaceMRVL"), kitAsked ? 1 : 0);
                        break;
                    case kPixmap:
                        ok = (egl::configValue(id, EGL_SURFACE_TYPE) & EGL_PIXMAP_BIT) != 0;
                        kitAsked = ok && bound;
                        EXPECT_EQ(count(calls, "eglCreatePixmapSurfaceMRVL"), kitAsked ? 1 : 0);
                        break;
                }
                const std::string where = "config " + std::to_string(id) + " kind " + std::to_string(kind) +
                                          " api " + std::to_string(api);
                ASSERT_EQ(s != EGL_NO_SURFACE, ok) << where;
                if (!ok) {
                    EXPECT_EQ(eglGetError(), EGL_BAD_MATCH) << where;
                } else {
                    EGLint v = 0;
                    EXPECT_EQ(eglQuerySurface(display, s, EGL_CONFIG_ID, &v), EGL_TRUE);
                    EXPECT_EQ(v, id) << where;
                    EXPECT_EQ(eglQuerySurface(display, s, EGL_WIDTH, &v), EGL_TRUE);
                    // A window takes the display's width, 240; pbuffers and pixmaps keep the 16
                    // they were given.
                    EXPECT_EQ(v, kind == kWindow ? 240 : 16) << where;
                    simgfxkit::clearCalls();
                    EXPECT_EQ(eglDestroySurface(display, s), EGL_TRUE) << where;
                    // Destroy reaches the kit exactly when creation did.
                    EXPECT_EQ(count(simgfxkit::calls(), "eglDestroySurfaceMRVL"), kitAsked ? 1 : 0) << where;
                }
                if (win != 0) {
                    EXPECT_EQ(NativeDestroyWindow(win), NATIVE_SUCCESS) << where;
                }
            }
        }
    };
    run(EGL_OPENGL_API);
    ASSERT_EQ(eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
    run(EGL_OPENVG_API);
    // A new thread's API is 0, so the 16-bit pbuffers skipped under OpenGL are made there as well.
    std::thread([&] { run(0); }).join();
    // Every surface made was destroyed, so the live list is empty.
    EXPECT_EQ(egl::gState.liveSurfaces, nullptr);
}

TEST_F(Egl, SurfaceEdges) {
    ASSERT_EQ(eglBindAPI(EGL_OPENVG_API), EGL_TRUE);  // 16-bit pbuffers under OpenGL end the process
    // A default pbuffer is display-sized; resolutions are unknown off windows.
    EGLSurface p = eglCreatePbufferSurface(display, cfg(3), nullptr);
    ASSERT_NE(p, EGL_NO_SURFACE);
    EGLint v = 0;
    eglQuerySurface(display, p, EGL_WIDTH, &v);
    EXPECT_EQ(v, 240);
    eglQuerySurface(display, p, EGL_HEIGHT, &v);
    EXPECT_EQ(v, 320);
    eglQuerySurface(display, p, EGL_HORIZONTAL_RESOLUTION, &v);
    EXPECT_EQ(v, EGL_UNKNOWN);
    // An attribute the query does not answer still returns EGL_TRUE and leaves v untouched.
    v = 77;
    EXPECT_EQ(eglQuerySurface(display, p, 0x3999, &v), EGL_TRUE);  // unanswered: untouched
    EXPECT_EQ(v, 77);
    // The lock attributes: the pointer does not fit an EGLint, the pointer-width query has it.
    ASSERT_EQ(eglLockSurfaceKHR(display, p, nullptr), EGL_TRUE);
    EXPECT_EQ(eglQuerySurface(display, p, EGL_BITMAP_POINTER_KHR, &v), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ATTRIBUTE);
    EGLAttribKHR pointer = 0;
    EXPECT_EQ(eglQuerySurface64KHR(display, p, EGL_BITMAP_POINTER_KHR, &pointer), EGL_TRUE);
    EXPECT_EQ(reinterpret_cast<void*>(pointer), static_cast<egl::EglSurfaceRecord*>(p)->pixmap.pixels);
    struct Lock {
        EGLint attribute, value;
    };
    for (Lock l : {Lock{EGL_BITMAP_PITCH_KHR, 960}, Lock{EGL_BITMAP_ORIGIN_KHR, EGL_UPPER_LEFT_KHR},
                   Lock{EGL_BITMAP_PIXEL_RED_OFFSET_KHR, 16}, Lock{EGL_BITMAP_PIXEL_GREEN_OFFSET_KHR, 8},
                   Lock{EGL_BITMAP_PIXEL_BLUE_OFFSET_KHR, 0}, Lock{EGL_BITMAP_PIXEL_ALPHA_OFFSET_KHR, 24}}) {
        ASSERT_EQ(eglQuerySurface(display, p, l.attribute, &v), EGL_TRUE);
        EXPECT_EQ(v, l.value) << std::hex << l.attribute;
    }
    // Locking twice fails with EGL_BAD_ACCESS, and so does unlocking twice.
    EXPECT_EQ(eglLockSurfaceKHR(display, p, nullptr), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ACCESS);
    EXPECT_TRUE(contains(gtestlines::take(), "Surface already locked"));
    EXPECT_EQ(eglUnlockSurfaceKHR(display, p), EGL_TRUE);
    EXPECT_EQ(eglUnlockSurfaceKHR(display, p), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_ACCESS);
    EXPECT_EQ(eglDestroySurface(display, p), EGL_TRUE);

    // Pitches: a window's raised to 8 bytes, a pbuffer's not.
    simhost::setDisplayMode({3, 320, 160, 160});
    std::uint32_t w = window();
    EGLSurface ws = eglCreateWindowSurface(display, cfg(1), w, nullptr);
    ASSERT_NE(ws, EGL_NO_SURFACE);
    EXPECT_EQ(static_cast<egl::EglSurfaceRecord*>(ws)->pixmap.pitch, 8);
    eglQuerySurface(display, ws, EGL_HORIZONTAL_RESOLUTION, &v);
    EXPECT_EQ(v, 160000);
    // A 3x2 pbuffer of 16-bit config 1 gets a pitch of 3 * 2 = 6 bytes, with no rounding up.
    EGLSurface p3 = pbuffer(1, 3, 2);
    ASSERT_NE(p3, EGL_NO_SURFACE);
    EXPECT_EQ(static_cast<egl::EglSurfaceRecord*>(p3)->pixmap.pitch, 6);
    // The window is taken until its surface goes, even while the record waits.
    EXPECT_EQ(eglCreateWindowSurface(display, cfg(1), w, nullptr), EGL_NO_SURFACE);
    EXPECT_EQ(eglGetError(), EGL_BAD_NATIVE_WINDOW);
    EGLContext c = eglCreateContext(display, cfg(1), nullptr, nullptr);
    ASSERT_EQ(eglMakeCurrent(display, ws, ws, c), EGL_TRUE);
    // ws is current, so its record waits. Yet creating a surface on the same window works right
    // after the destroy, so the window is freed at destroy time.
    ASSERT_EQ(eglDestroySurface(display, ws), EGL_TRUE);
    EGLSurface ws2 = eglCreateWindowSurface(display, cfg(1), w, nullptr);
    EXPECT_NE(ws2, EGL_NO_SURFACE);

    // Sizes: negative is a bad parameter; what the descriptor cannot hold is a bad alloc.
    struct Size {
        int config;
        EGLint w, h, error;
    };
    // Config 1 at 70000 wide and any height of 65536 do not fit 16 bits. Config 3's 4-byte pixels
    // make 20000 pixels 80000 bytes per row.
    for (Size s : {Size{1, -1, 4, EGL_BAD_PARAMETER}, Size{1, 4, -2, EGL_BAD_PARAMETER},
                   Size{1, 70000, 1, EGL_BAD_ALLOC}, Size{3, 20000, 1, EGL_BAD_ALLOC},
                   Size{1, 1, 65536, EGL_BAD_ALLOC}}) {
        EXPECT_EQ(pbuffer(s.config, s.w, s.h), EGL_NO_SURFACE) << s.w << "x" << s.h;
        EXPECT_EQ(eglGetError(), s.error) << s.w << "x" << s.h;
    }

    // Pixmap descriptors that are refused.
    Pixmap good(4, 4, 2);
    // noData is good with a null pixel pointer. wrongDepth has 4-byte pixels against 16-bit config
    // 1.
    Pixmap noData = good;
    noData.d.pixels = nullptr;
    Pixmap wrongDepth(4, 4, 4);
    for (NativePixmapDescriptor* d : {static_cast<NativePixmapDescriptor*>(nullptr), &noData.d, &wrongDepth.d}) {
        EXPECT_EQ(eglCreatePixmapSurface(display, cfg(1), d, nullptr), EGL_NO_SURFACE);
        EXPECT_EQ(eglGetError(), EGL_BAD_NATIVE_PIXMAP);
    }
    const auto lines = gtestlines::take();
    EXPECT_TRUE(contains(lines, "eglCreatePixmapSurface : invalid pixmap - 0x00000000"));
    // The stride of 8 is 4 pixels times 2 bytes.
    EXPECT_TRUE(contains(lines, "eglCreatePixmapSurface : invalid pixmap - stride 8 wide 4 high 4 data 0x00000000"));
    EXPECT_TRUE(contains(lines, "eglCreatePixmapSurface : pixmap does not match the config"));

    // Surface attributes of front-end surfaces.
    EXPECT_EQ(eglSurfaceAttrib(display, p3, EGL_SWAP_BEHAVIOR, EGL_BUFFER_DESTROYED), EGL_TRUE);
    EXPECT_EQ(eglSurfaceAttrib(display, p3, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_MATCH);
    EXPECT_EQ(eglSurfaceAttrib(display, p3, EGL_MIPMAP_LEVEL, 0), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    EXPECT_EQ(eglSurfaceAttrib(display, nullptr, EGL_MIPMAP_LEVEL, 0), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
}

// The platform's start-up: config 4 and a display-sized kit pbuffer.
TEST_F(Egl, PlatformStartUpSequence) {
    ASSERT_EQ(eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
    const EGLint wanted[] = {EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8,
                             EGL_ALPHA_MASK_SIZE, 1, EGL_LUMINANCE_SIZE, EGL_DONT_CARE, EGL_SURFACE_TYPE,
                             EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENVG_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint n = 0;
    // The chooser returns config 4 first for this list, the same result as in
    // ConfigAttributesAndChoice.
    ASSERT_EQ(eglChooseConfig(display, wanted, &config, 1, &n), EGL_TRUE);
    ASSERT_EQ(config, cfg(4));
    const EGLint list[] = {EGL_WIDTH, 240, EGL_HEIGHT, 320, EGL_VG_COLORSPACE, EGL_VG_COLORSPACE_sRGB,
                           EGL_VG_ALPHA_FORMAT, EGL_VG_ALPHA_FORMAT_PRE, EGL_NONE};
    simgfxkit::clearCalls();
    // Config 4 is bound and the API is OpenVG, so the pbuffer is made by the kit. Its alpha-format
    // answer also comes from the kit.
    EGLSurface s = eglCreatePbufferSurface(display, config, list);
    ASSERT_NE(s, EGL_NO_SURFACE);
    EXPECT_EQ(count(simgfxkit::calls(), "eglCreatePbufferSurfaceMRVL"), 1);
    EGLint w = 0, h = 0, alpha = 0;
    EXPECT_EQ(eglQuerySurface(display, s, EGL_WIDTH, &w), EGL_TRUE);
    EXPECT_EQ(eglQuerySurface(display, s, EGL_HEIGHT, &h), EGL_TRUE);
    EXPECT_EQ(eglQuerySurface(display, s, EGL_VG_ALPHA_FORMAT, &alpha), EGL_TRUE);  // the kit's answer
    EXPECT_EQ(w * 1000 + h, 240320);
    EXPECT_EQ(alpha, EGL_VG_ALPHA_FORMAT_PRE);
}

TEST_F(Egl, MakeCurrentEdges) {
    ASSERT_EQ(eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
    EGLContext vg = eglCreateContext(display, cfg(3), nullptr, nullptr);  // front-end, OpenVG
    ASSERT_NE(vg, EGL_NO_CONTEXT);
    EGLSurface a = pbuffer(3, 4, 4), b = pbuffer(3, 4, 4), kitPb = pbuffer(4, 4, 4);
    ASSERT_TRUE(a && b && kitPb);
    struct Case {
        EGLSurface draw, read;
        EGLContext context;
        EGLint error;
        const char* line;
    };
    // An OpenVG context needs the same draw and read surface and both present. A kit surface
    // cannot pair with a front-end context. No context cannot come with surfaces.
    const Case cases[] = {
        {a, b, vg, EGL_BAD_MATCH, "Egl bad match"},
        {kitPb, kitPb, vg, EGL_BAD_MATCH, "MRVL Can't mix surfaces and context from different EGL implementations"},
        {a, nullptr, vg, EGL_BAD_MATCH, "Egl bad match"},
        {a, a, nullptr, EGL_BAD_MATCH, "Switching to EGL_NO_CONTEXT with valid buffers"},
    };
    for (const Case& c : cases) {
        gtestlines::take();
        EXPECT_EQ(eglMakeCurrent(display, c.draw, c.read, c.context), EGL_FALSE) << c.line;
        EXPECT_EQ(eglGetError(), c.error) << c.line;
        EXPECT_TRUE(contains(gtestlines::take(), c.line)) << c.line;
    }
    // An OpenGL ES context (API 0 here: the other thread never bound one) takes two surfaces.
    EGLContext es = nullptr;
    // The context is made on a fresh thread whose API is 0, so draw and read may differ for it.
    std::thread([&] { es = eglCreateContext(display, cfg(1), nullptr, nullptr); }).join();
    ASSERT_EQ(eglMakeCurrent(display, a, b, es), EGL_TRUE);
    // Draw without read is refused, and the pair made current before stays in place.
    EXPECT_EQ(eglMakeCurrent(display, a, nullptr, es), EGL_FALSE);
    EXPECT_TRUE(contains(gtestlines::take(), "Switching to EGL_NO_SURFACE with valid context"));
    EXPECT_EQ(eglGetCurrentSurface(EGL_READ), b);
    // An unknown "which" value returns no surface.
    EXPECT_EQ(eglGetCurrentSurface(0x1234), EGL_NO_SURFACE);
    EXPECT_EQ(eglGetCurrentDisplay(), display);
    gtestlines::take();
    // Making the same triple current again does not log a replacement.
    ASSERT_EQ(eglMakeCurrent(display, a, b, es), EGL_TRUE);  // again: not replaced
    EXPECT_FALSE(contains(gtestlines::take(), "Replacing old current context with new context"));

    // Destroying the current context defers its free to the release.
    ASSERT_EQ(eglDestroyContext(display, es), EGL_TRUE);
    EXPECT_EQ(eglGetCurrentContext(), es);
    // The destroyed context stays current but is marked. Naming it again is refused.
    EXPECT_EQ(eglMakeCurrent(display, a, b, es), EGL_FALSE);
    EXPECT_TRUE(contains(gtestlines::take(), "Uninitialized or marked for delete context"));
    simgfxkit::clearCalls();
    // This release also frees es, the context that was marked for delete. The display, context and
    // surfaces all read as none afterwards.
    ASSERT_EQ(eglMakeCurrent(display, nullptr, nullptr, nullptr), EGL_TRUE);  // OpenVG: the kit hears it
    EXPECT_EQ(count(simgfxkit::calls(), "eglMakeCurrentMRVL"), 1);
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    EXPECT_EQ(eglGetCurrentDisplay(), EGL_NO_DISPLAY);
    EXPECT_EQ(eglGetCurrentSurface(EGL_DRAW), EGL_NO_SURFACE);
    // a can be drawn on again, so releasing es let go of its surfaces.
    ASSERT_EQ(eglMakeCurrent(display, a, a, vg), EGL_TRUE);  // a is free again
    // Under OpenGL the release does not reach the kit.
    ASSERT_EQ(eglBindAPI(EGL_OPENGL_API), EGL_TRUE);
    simgfxkit::clearCalls();
    ASSERT_EQ(eglMakeCurrent(display, nullptr, nullptr, nullptr), EGL_TRUE);
    EXPECT_TRUE(simgfxkit::calls().empty());

    // A surface that is draw and read of the current context is freed once by the next switch.
    graphics::setVerbosity(1);
    ASSERT_EQ(eglMakeCurrent(display, b, b, vg), EGL_TRUE);
    ASSERT_EQ(eglDestroySurface(display, b), EGL_TRUE);
    EXPECT_EQ(eglMakeCurrent(display, b, b, vg), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    gtestlines::take();
    // b was both draw and read of the current context, yet only one "deleting draw surface" line
    // appears, so it is freed once.
    ASSERT_EQ(eglMakeCurrent(display, a, a, vg), EGL_TRUE);
    const auto lines = gtestlines::take();
    EXPECT_TRUE(contains(lines, "deleting draw surface"));
    EXPECT_FALSE(contains(lines, "deleting read surface"));
    graphics::setVerbosity(0);

    // Stale and foreign handles answer as null ones; a second destroy is refused.
    int foreign = 0;
    // foreign is a plain int whose address was never a record. Like the freed b and es, it is
    // refused with the matching bad-handle error.
    EXPECT_EQ(eglDestroySurface(display, b), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(eglDestroySurface(display, &foreign), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(eglQuerySurface(display, b, EGL_WIDTH, &foreign), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(eglDestroyContext(display, es), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_CONTEXT);
    EXPECT_EQ(eglMakeCurrent(display, a, a, &foreign), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_CONTEXT);
    EXPECT_EQ(eglQueryContext(display, &foreign, EGL_CONFIG_ID, &foreign), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_CONTEXT);

    // Contexts: the attribute-list warning, a front-end share for a kit config.
    gtestlines::take();
    const EGLint empty[] = {EGL_NONE};
    const EGLint version[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // An empty list gives no warning, while a list with entries logs that it is ignored. A
    // front-end context cannot share with a kit config's context.
    EGLContext quiet = eglCreateContext(display, cfg(1), nullptr, empty);
    EXPECT_FALSE(contains(gtestlines::take(), "eglCreateContext: Ignoring attrib_list"));
    EGLContext noisy = eglCreateContext(display, cfg(1), nullptr, version);
    EXPECT_TRUE(contains(gtestlines::take(), "eglCreateContext: Ignoring attrib_list"));
    EXPECT_EQ(eglCreateContext(display, cfg(4), quiet, nullptr), EGL_NO_CONTEXT);
    EXPECT_EQ(eglGetError(), EGL_BAD_MATCH);
    EGLint id = 0;
    EXPECT_EQ(eglQueryContext(display, noisy, EGL_CONFIG_ID, &id), EGL_TRUE);
    EXPECT_EQ(id, 1);
}

// The bound flag survives a make-current that keeps the draw surface and changes the read one.
TEST_F(Egl, KeptDrawSurfaceStaysBound) {
    EGLContext es = nullptr;
    // A context made on a thread with API 0 may take a different draw and read surface.
    std::thread([&] { es = eglCreateContext(display, cfg(1), nullptr, nullptr); }).join();  // API 0
    EGLSurface a = pbuffer(3, 4, 4), b = pbuffer(3, 4, 4);
    ASSERT_EQ(eglMakeCurrent(display, a, a, es), EGL_TRUE);
    ASSERT_EQ(eglMakeCurrent(display, a, b, es), EGL_TRUE);
    // a stays bound after read moves to b, because it is still the draw surface.
    EXPECT_EQ(static_cast<egl::EglSurfaceRecord*>(a)->bound, 1);
    ASSERT_EQ(eglDestroySurface(display, a), EGL_TRUE);  // waits: it is the draw surface
    EXPECT_NE(egl::liveSurface(a), nullptr);
    // Releasing frees a, the surface left waiting; liveSurface no longer finds it.
    ASSERT_EQ(eglMakeCurrent(display, nullptr, nullptr, nullptr), EGL_TRUE);  // frees a, once
    EXPECT_EQ(egl::liveSurface(a), nullptr);
}

namespace {

// Bound exactly while draw or read of a current context; a context not current has no surfaces.
void checkInvariant() {
    using namespace egl;
    // held collects the draw and read surfaces of each current context on the live list. A
    // non-current context must have neither.
    std::set<const EglSurfaceRecord*> held;
    for (const EglContextRecord* c = gState.liveContexts; c != nullptr; c = c->nextLive) {
        if (c->current == 0) {
            ASSERT_EQ(c->draw, nullptr);
            ASSERT_EQ(c->read, nullptr);
            continue;
        }
        // (A failed switch may leave a current context without the surfaces it freed.)
        if (c->draw != nullptr) held.insert(c->draw);
        if (c->read != nullptr) held.insert(c->read);
    }
    for (const EglSurfaceRecord* s = gState.liveSurfaces; s != nullptr; s = s->nextLive)
        ASSERT_EQ(s->bound != 0, held.count(s) != 0);
    // Each held surface must still be on the live list.
    for (const EglSurfaceRecord* s : held) ASSERT_NE(liveSurface(const_cast<EglSurfaceRecord*>(s)), nullptr);
}

}  // namespace

TEST_F(Egl, RandomSequencesKeepTheInvariant) {
    // Two threads take turns; neither makes a context current that the other holds.
    std::vector<EGLSurface> surfaces;
    std::vector<EGLContext> contexts;
    // One generator is shared by both threads; it is only used while the turn lock is held.
    std::mt19937 random(1234);
    std::thread threads[2];
    std::mutex turnLock;
    std::condition_variable turnChanged;
    int turn = 0;
    const int steps = 600;
    EGLContext currentOf[2] = {nullptr, nullptr};
    auto body = [&](int me) {
        for (int step = 0; step < steps; ++step) {
            std::unique_lock<std::mutex> g(turnLock);
            // Each thread waits for its turn, so steps alternate strictly and the vectors and
            // generator are used by one thread at a time.
            turnChanged.wait(g, [&] { return turn == me; });
            // The six ops are: add a pbuffer (up to 6), add a context (up to 4), destroy a
            // surface, destroy a context, make current, and release.
            const int op = static_cast<int>(random() % 6);
            auto pick = [&](auto& v) { return v.empty() ? nullptr : v[random() % v.size()]; };
            switch (op) {
                case 0:
                    if (surfaces.size() < 6) surfaces.push_back(pbuffer(3, 2, 2));
                    break;
                case 1:
                    if (contexts.size() < 4) contexts.push_back(eglCreateContext(display, cfg(3), nullptr, nullptr));
                    break;
                case 2: {
                    EGLSurface s = pick(surfaces);
                    // A handle leaves the vector only when destroy succeeds, so the test never
                    // names it again.
                    if (s != nullptr && eglDestroySurface(display, s) == EGL_TRUE)
                        surfaces.erase(std::find(surfaces.begin(), surfaces.end(), s));
                    break;
                }
                case 3: {
                    EGLContext c = pick(contexts);
                    if (c != nullptr && eglDestroyContext(display, c) == EGL_TRUE)
                        contexts.erase(std::find(contexts.begin(), contexts.end(), c));
                    break;
                }
                case 4: {
                    EGLContext c = pick(contexts);
                    // Half the time read equals draw; otherwise it is picked on its own. Either
                    // may be null.
                    EGLSurface d = pick(surfaces), r = random() % 2 ? d : pick(surfaces);
                    // Making a context current on two threads is skipped here, not tested.
                    if (c != nullptr && c == currentOf[1 - me]) break;  // EGL's rule
                    if (eglMakeCurrent(display, d, r, c) == EGL_TRUE) currentOf[me] = c;
                    break;
                }
                case 5:
                    if (eglMakeCurrent(display, nullptr, nullptr, nullptr) == EGL_TRUE) currentOf[me] = nullptr;
                    break;
            }
            // Checked under the lock, so the other thread has no change under way.
            checkInvariant();
            turn = 1 - me;
            turnChanged.notify_all();
        }
    };
    // The threads start with API 0 (OpenGL ES rules: draw and read may differ).
    threads[0] = std::thread(body, 0);
    threads[1] = std::thread(body, 1);
    threads[0].join();
    threads[1].join();
}

// Make-current runs without the context lock while another thread creates, destroys and makes
// current: the other thread's stale handles (destroyed records), foreign ones (never records) and
// reused ones (a new record at a freed one's address names the new record) are answered as if the
// two threads took turns.
TEST_F(Egl, MakeCurrentBesideDestroysWithStaleForeignAndReusedHandles) {
    // Log level 0 keeps the many expected failures out of the output.
    hollowreed::quemo::setLogLevel(0);
    std::atomic<bool> ready{false}, done{false};
    std::atomic<int> failures{0};
    std::thread switcher([&] {
        EGLSurface page = pbuffer(3, 4, 4), glyphs = pbuffer(3, 4, 4);
        EGLContext a = eglCreateContext(display, cfg(3), nullptr, nullptr);
        EGLContext b = eglCreateContext(display, cfg(3), nullptr, nullptr);
        ready = true;  // (so that no address the other thread frees comes back here)
        // The loop runs at least 2000 times, and on until the churner is done, so the switching
        // overlaps all of its work.
        for (int k = 0; !done.load() || k < 2000; ++k) {
            // Each switch must succeed, and after the second one a and page must be current again.
            if (eglMakeCurrent(display, glyphs, glyphs, b) != EGL_TRUE) ++failures;
            if (eglMakeCurrent(display, page, page, a) != EGL_TRUE) ++failures;
            if (eglGetCurrentContext() != a || eglGetCurrentSurface(EGL_DRAW) != page) ++failures;
        }
        eglMakeCurrent(display, nullptr, nullptr, nullptr);
        eglDestroyContext(display, a);
        eglDestroyContext(display, b);
        eglDestroySurface(display, page);
        eglDestroySurface(display, glyphs);
    });
    std::thread churner([&] {
        while (!ready.load()) std::this_thread::yield();
        int foreign = 0;
        // eglGetError is read on every check, so no error carries over into the next check.
        auto expect = [&](EGLBoolean result, EGLBoolean wanted, EGLint error) {
            if (result != wanted || eglGetError() != error) ++failures;
        };
        for (int k = 0; k < 300; ++k) {
            EGLSurface s = pbuffer(3, 2, 2);
            EGLContext c = eglCreateContext(display, cfg(3), nullptr, nullptr);
            expect(eglMakeCurrent(display, s, s, c), EGL_TRUE, EGL_SUCCESS);
            // Even rounds destroy while the pair is current, so the free is deferred to the
            // release. Odd rounds release first, so the free is immediate.
            if (k % 2 == 0) {
                // Destroyed while current: freed by the next make-current of this thread.
                expect(eglDestroyContext(display, c), EGL_TRUE, EGL_SUCCESS);
                expect(eglDestroySurface(display, s), EGL_TRUE, EGL_SUCCESS);
                expect(eglMakeCurrent(display, nullptr, nullptr, nullptr), EGL_TRUE, EGL_SUCCESS);
            } else {
                expect(eglMakeCurrent(display, nullptr, nullptr, nullptr), EGL_TRUE, EGL_SUCCESS);
                expect(eglDestroyContext(display, c), EGL_TRUE, EGL_SUCCESS);
                expect(eglDestroySurface(display, s), EGL_TRUE, EGL_SUCCESS);
            }
            // s and c are both freed, and the error is EGL_BAD_SURFACE, so the surface is checked
            // before the context.
            expect(eglMakeCurrent(display, s, s, c), EGL_FALSE, EGL_BAD_SURFACE);  // stale
            EGLSurface fresh = pbuffer(3, 2, 2);
            EGLContext again = eglCreateContext(display, cfg(3), nullptr, nullptr);
            // If the new context landed at c's freed address, c names it and the call succeeds.
            // Otherwise c is stale.
            if (again != c) expect(eglMakeCurrent(display, fresh, fresh, c), EGL_FALSE, EGL_BAD_CONTEXT);
            else expect(eglMakeCurrent(display, fresh, fresh, c), EGL_TRUE, EGL_SUCCESS);  // reused
            // A foreign surface with a live context fails as a surface. A foreign context with a
            // live surface fails as a context.
            expect(eglMakeCurrent(display, &foreign, &foreign, again), EGL_FALSE, EGL_BAD_SURFACE);
            expect(eglMakeCurrent(display, fresh, fresh, reinterpret_cast<EGLContext>(&foreign)), EGL_FALSE,
                   EGL_BAD_CONTEXT);
            expect(eglMakeCurrent(display, fresh, fresh, again), EGL_TRUE, EGL_SUCCESS);
            expect(eglMakeCurrent(display, nullptr, nullptr, nullptr), EGL_TRUE, EGL_SUCCESS);
            expect(eglDestroyContext(display, again), EGL_TRUE, EGL_SUCCESS);
            expect(eglDestroySurface(display, fresh), EGL_TRUE, EGL_SUCCESS);
        }
        done = true;
    });
    churner.join();
    switcher.join();
    EXPECT_EQ(failures.load(), 0);
    checkInvariant();
}

// Two threads make current at once, round after round, naming one surface with two contexts (one
// wins, the other is refused with EGL_BAD_ACCESS), or one context with two surfaces (both win, the
// later takes the context over): each round ends as if the two had taken turns.
TEST_F(Egl, TwoThreadsMakeCurrentTheSameRecordsAtOnce) {
    hollowreed::quemo::setLogLevel(0);
    constexpr int kRounds = 400;
    EGLSurface shared = pbuffer(3, 2, 2), own[2] = {pbuffer(3, 2, 2), pbuffer(3, 2, 2)};
    EGLContext contexts[2] = {nullptr, nullptr}, one = nullptr;
    // The contexts are made on a thread with API 0, so draw and read may differ.
    std::thread([&] {  // API 0: OpenGL ES rules, draw and read may differ
        contexts[0] = eglCreateContext(display, cfg(3), nullptr, nullptr);
        contexts[1] = eglCreateContext(display, cfg(3), nullptr, nullptr);
        one = eglCreateContext(display, cfg(3), nullptr, nullptr);
    }).join();
    std::barrier sync(2);
    struct Outcome {
        EGLBoolean result;
        EGLint error;
        EGLSurface drawAfter;
    };
    // Indexed by variant, then round, then thread.
    Outcome outcomes[3][kRounds][2] = {};
    auto body = [&](int me) {
        for (int round = 0; round < kRounds; ++round) {
            for (int variant = 0; variant < 3; ++variant) {
                // In variant 0 both threads use the shared surface, each with its own context. In
                // variant 1 both use one context with their own surface. In variant 2, thread 1
                // draws to its own surface and reads the shared one.
                EGLSurface draw = shared, read = shared;
                EGLContext context = contexts[me];
                if (variant == 1) {  // one context, a surface each
                    draw = read = own[me];
                    context = one;
                } else if (variant == 2 && me == 1) {  // the shared surface as read only
                    draw = own[1];
                }
                // The first barrier starts both make-currents together. The second holds both
                // until each has finished, before the current surface is read. The third holds the
                // release until the invariant check is done.
                sync.arrive_and_wait();
                const EGLBoolean result = eglMakeCurrent(display, draw, read, context);
                const EGLint error = eglGetError();
                sync.arrive_and_wait();
                outcomes[variant][round][me] = {result, error, eglGetCurrentSurface(EGL_DRAW)};
                // Only thread 0 checks, between barriers, while neither thread changes state.
                if (me == 0) checkInvariant();
                sync.arrive_and_wait();
                EXPECT_EQ(eglMakeCurrent(display, nullptr, nullptr, nullptr), EGL_TRUE);
            }
        }
    };
    std::thread first(body, 0), second(body, 1);
    first.join();
    second.join();
    int wins[3][2] = {};
    for (int variant = 0; variant < 3; ++variant) {
        for (int round = 0; round < kRounds; ++round) {
            const Outcome* o = outcomes[variant][round];
            if (variant == 1) {
                // Both succeed; the context ends on one thread, which sees its own surface.
                ASSERT_EQ(o[0].result, EGL_TRUE);
                ASSERT_EQ(o[1].result, EGL_TRUE);
                ASSERT_EQ((o[0].drawAfter == own[0]) + (o[1].drawAfter == own[1]), 1) << round;
                ASSERT_EQ((o[0].drawAfter == nullptr) + (o[1].drawAfter == nullptr), 1) << round;
                wins[1][o[0].drawAfter == own[0] ? 0 : 1]++;
                continue;
            }
            // Exactly one thread wins. The loser gets EGL_BAD_ACCESS and has no draw surface. The
            // winner draws on shared, unless variant 2 was won by thread 1, which draws on own[1].
            ASSERT_EQ(o[0].result + o[1].result, 1) << variant << " " << round;
            const int winner = o[0].result == EGL_TRUE ? 0 : 1;
            ++wins[variant][winner];
            ASSERT_EQ(o[winner].error, EGL_SUCCESS);
            ASSERT_EQ(o[1 - winner].error, EGL_BAD_ACCESS);
            ASSERT_EQ(o[winner].drawAfter, variant == 2 && winner == 1 ? own[1] : shared);
            ASSERT_EQ(o[1 - winner].drawAfter, nullptr);
        }
    }
    checkInvariant();
    for (EGLContext c : {contexts[0], contexts[1], one}) EXPECT_EQ(eglDestroyContext(display, c), EGL_TRUE);
    for (EGLSurface s : {shared, own[0], own[1]}) EXPECT_EQ(eglDestroySurface(display, s), EGL_TRUE);
}

// Make-current remembers the records its thread found live until any record is freed: a surface
// this thread has used, destroyed by another thread, is refused here; one made at its address
// afterwards is the new surface; a context made there is no surface.
TEST_F(Egl, AHandleUsedHereAndFreedElsewhereIsLookedUpAgain) {
    hollowreed::quemo::setLogLevel(0);
    EGLSurface x = pbuffer(3, 2, 2), keep = pbuffer(3, 2, 2);
    EGLContext c = eglCreateContext(display, cfg(3), nullptr, nullptr);
    ASSERT_EQ(eglMakeCurrent(display, x, x, c), EGL_TRUE);
    // After the switch, x is unbound, so another thread's destroy frees it at once.
    ASSERT_EQ(eglMakeCurrent(display, keep, keep, c), EGL_TRUE);  // x unbound, still remembered
    std::thread([&] { EXPECT_EQ(eglDestroySurface(display, x), EGL_TRUE); }).join();
    // The remembered x is looked up again and found freed, and the current surface stays keep.
    EXPECT_EQ(eglMakeCurrent(display, x, x, c), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EXPECT_EQ(eglGetCurrentSurface(EGL_DRAW), keep);

    ASSERT_EQ(eglMakeCurrent(display, keep, keep, c), EGL_TRUE);  // keep and c remembered again
    EGLSurface fresh = nullptr, old = keep;
    EGLContext other = nullptr;
    // Releasing first lets the other thread's destroys free keep and c at once.
    ASSERT_EQ(eglMakeCurrent(display, nullptr, nullptr, nullptr), EGL_TRUE);
    std::thread([&] {
        EXPECT_EQ(eglDestroySurface(display, keep), EGL_TRUE);
        EXPECT_EQ(eglDestroyContext(display, c), EGL_TRUE);
        other = eglCreateContext(display, cfg(3), nullptr, nullptr);  // may land where keep was
        fresh = pbuffer(3, 2, 2);  // may land where keep or c was
    }).join();
    // If fresh landed at keep's old address, old names fresh and succeeds; otherwise old is stale.
    EXPECT_EQ(eglMakeCurrent(display, old, old, other), old == fresh ? EGL_TRUE : EGL_FALSE);
    EXPECT_EQ(eglGetError(), old == fresh ? EGL_SUCCESS : EGL_BAD_SURFACE);
    // c succeeds only if other landed at c's freed address.
    EXPECT_EQ(eglMakeCurrent(display, fresh, fresh, c), c == other ? EGL_TRUE : EGL_FALSE);
    EXPECT_EQ(eglGetError(), c == other ? EGL_SUCCESS : EGL_BAD_CONTEXT);
    ASSERT_EQ(eglMakeCurrent(display, fresh, fresh, other), EGL_TRUE);
    EXPECT_EQ(eglGetCurrentSurface(EGL_DRAW), fresh);
    ASSERT_EQ(eglMakeCurrent(display, nullptr, nullptr, nullptr), EGL_TRUE);
    checkInvariant();
    EXPECT_EQ(eglDestroyContext(display, other), EGL_TRUE);
    EXPECT_EQ(eglDestroySurface(display, fresh), EGL_TRUE);
}

namespace {

// Counts the blocks handed out through the KD hooks, and fails the Nth.
struct Counting {
    // calls counts allocations since the last reset. failAt of 0 never matches, because calls is
    // at least 1 after the increment. live holds the blocks not yet released.
    static inline int failAt = 0;
    static inline int calls = 0;
    static inline std::set<void*> live;
    static void* allocate(std::size_t size) {
        // The Nth call returns null without allocating, so it does not count as live.
        if (++calls == failAt) return nullptr;
        void* p = zlibc::malloc(size);
        live.insert(p);
        return p;
    }
    static void release(void* p) {
        live.erase(p);
        zlibc::free(p);
    }
};

}  // namespace

TEST_F(Egl, EveryAllocationFailureIsAnsweredWithoutLeaks) {
    ASSERT_EQ(eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
    const std::uint32_t win = window();
    Pixmap pix16(8, 8, 2);
    Pixmap pix32(8, 8, 4);
    struct Path {
        const char* name;
        std::function<void*()> create;
        std::function<void(void*)> destroy;
    };
    auto surface = [&](void* s) { EXPECT_EQ(eglDestroySurface(display, s), EGL_TRUE); };
    auto context = [&](void* c) { EXPECT_EQ(eglDestroyContext(display, c), EGL_TRUE); };
    // Each of window, pbuffer, pixmap and context is made once through the kit and once by the
    // front-end. The kit paths use bound configs: 16-bit config 2 for the window, and 32-bit
    // config 4 with the OpenVG API for the pbuffer and pixmap.
    const Path paths[] = {
        {"kit window", [&] { return eglCreateWindowSurface(display, cfg(2), win, nullptr); }, surface},
        {"front-end window", [&] { return eglCreateWindowSurface(display, cfg(1), win, nullptr); }, surface},
        {"kit pbuffer", [&] { return pbuffer(4, 8, 8); }, surface},
        {"front-end pbuffer", [&] { return pbuffer(3, 8, 8); }, surface},
        {"kit pixmap", [&] { return eglCreatePixmapSurface(display, cfg(4), &pix32.d, nullptr); }, surface},
        {"front-end pixmap", [&] { return eglCreatePixmapSurface(display, cfg(1), &pix16.d, nullptr); }, surface},
        {"kit context", [&] { return eglCreateContext(display, cfg(2), nullptr, nullptr); }, context},
        {"front-end context", [&] { return eglCreateContext(display, cfg(1), nullptr, nullptr); }, context},
    };
    // Registering the hooks routes the front-end's allocations through Counting.
    kdRegisterMallocQov(Counting::allocate);
    kdRegisterFreeQov(Counting::release);
    for (const Path& path : paths) {
        // Allocation n fails for n = 1, 2 and so on, until creation needs no more and succeeds.
        // Each failure must give EGL_BAD_ALLOC and leave the live count unchanged. The one window
        // is reused on every attempt, so a failed creation must also free it.
        for (int n = 1;; ++n) {
            Counting::calls = 0;
            Counting::failAt = n;
            const std::size_t before = Counting::live.size();
            void* made = path.create();
            Counting::failAt = 0;
            if (made != nullptr) {
                path.destroy(made);
                EXPECT_EQ(Counting::live.size(), before) << path.name;
                break;
            }
            EXPECT_EQ(eglGetError(), EGL_BAD_ALLOC) << path.name << " failing allocation " << n;
            EXPECT_EQ(Counting::live.size(), before) << path.name << " failing allocation " << n;
            ASSERT_LT(n, 20) << path.name;
        }
    }
}

TEST_F(Egl, CopiesLocksAndDirtyRegions) {
    // Red at the lock's red offset of a 32-bit front-end pbuffer copies to RGB565 red.
    EGLSurface p = pbuffer(3, 4, 2);
    ASSERT_EQ(eglLockSurfaceKHR(display, p, nullptr), EGL_TRUE);
    EGLAttribKHR pointer = 0;
    EGLint red = 0;
    ASSERT_EQ(eglQuerySurface64KHR(display, p, EGL_BITMAP_POINTER_KHR, &pointer), EGL_TRUE);
    ASSERT_EQ(eglQuerySurface(display, p, EGL_BITMAP_PIXEL_RED_OFFSET_KHR, &red), EGL_TRUE);
    auto* pixels = reinterpret_cast<std::uint32_t*>(pointer);
    pixels[0] = 0xFFu << red;
    // Green sits at bit 8 and alpha at bit 24.
    pixels[5] = 0xFF00FF00u;  // second row: green
    ASSERT_EQ(eglUnlockSurfaceKHR(display, p), EGL_TRUE);
    Pixmap target(4, 2, 2);
    ASSERT_EQ(eglCopyBuffers(display, p, &target.d), EGL_TRUE);
    const auto* out = reinterpret_cast<const std::uint16_t*>(target.pixels.data());
    // Full red becomes 0xF800 in RGB565, and full green 0x07E0, at the same row and column of the
    // 4-wide 16-bit target.
    EXPECT_EQ(out[0], 0xF800);
    EXPECT_EQ(out[5], 0x07E0);
    // A target too narrow for the copied width is refused; a bad one names the fields.
    Pixmap narrow(4, 2, 2, 6);
    EXPECT_EQ(eglCopyBuffers(display, p, &narrow.d), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_NATIVE_PIXMAP);
    Pixmap empty(4, 2, 2);
    empty.d.height = 0;
    gtestlines::take();
    EXPECT_EQ(eglCopyBuffers(display, p, &empty.d), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_NATIVE_PIXMAP);
    const auto lines = gtestlines::take();
    // The refusal writes two lines, and the second one lists the descriptor's fields.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].substr(0, 26), "                wide 0x000");
    EXPECT_EQ(eglCopyBuffers(display, nullptr, &target.d), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_SURFACE);
    EXPECT_TRUE(contains(gtestlines::take(), "eglCopyBuffers: surface 0x00000000"));

    // A kit surface copies through the kit, bottom-up record and all: its top row lands on row 0.
    ASSERT_EQ(eglBindAPI(EGL_OPENVG_API), EGL_TRUE);
    EGLSurface kp = pbuffer(2, 4, 2);
    EGLContext kc = eglCreateContext(display, cfg(2), nullptr, nullptr);
    ASSERT_EQ(eglMakeCurrent(display, kp, kp, kc), EGL_TRUE);
    const simgfxkit::StoreView store = simgfxkit::surfaceStore(eglGetCurrentSurfaceMRVL(EGL_DRAW));
    ASSERT_EQ(store.height, 2);
    *reinterpret_cast<std::uint16_t*>(static_cast<std::uint8_t*>(store.firstRow) + store.stride) = 0x1234;  // top row
    simgfxkit::clearCalls();
    Pixmap kitTarget(4, 2, 2);
    ASSERT_EQ(eglCopyBuffers(display, kp, &kitTarget.d), EGL_TRUE);
    const auto calls = simgfxkit::calls();
    ASSERT_GE(calls.size(), 2u);
    // Before copying, the front-end first waits for the kit client to finish drawing.
    EXPECT_EQ(calls[0], "eglWaitClientMRVL");
    EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(kitTarget.pixels.data())[0], 0x1234);

    // Locks: a kit pbuffer locks through the kit's function; without it, not at all.
    ASSERT_EQ(eglMakeCurrent(display, nullptr, nullptr, nullptr), EGL_TRUE);
    simgfxkit::clearCalls();
    EXPECT_EQ(eglLockSurfaceKHR(display, kp, nullptr), EGL_TRUE);
    EXPECT_EQ(count(simgfxkit::calls(), "eglLockSurfaceKHRMRVL"), 1);
    EXPECT_EQ(eglUnlockSurfaceKHR(display, kp), EGL_TRUE);
    EXPECT_EQ(count(simgfxkit::calls(), "eglUnlockSurfaceKHRMRVL"), 1);
    // Clearing the kit's lock function makes locking a kit surface fail.
    egl::gState.kitLock = nullptr;
    EXPECT_EQ(eglLockSurfaceKHR(display, kp, nullptr), EGL_FALSE);
    EXPECT_TRUE(contains(gtestlines::take(), "Can't lock surface: no vendor function!"));

    // Swaps are refused, windows with a line, and the last error stays.
    const std::uint32_t win = window();
    EGLSurface ws = eglCreateWindowSurface(display, cfg(1), win, nullptr);
    // 0x1 is not a valid API, so the error becomes EGL_BAD_PARAMETER. The swaps below leave it as
    // is, and only the window swap logs a line.
    eglBindAPI(0x1);  // leaves EGL_BAD_PARAMETER
    for (EGLSurface s : {ws, p, static_cast<EGLSurface>(nullptr)}) EXPECT_EQ(eglSwapBuffers(display, s), EGL_FALSE);
    EXPECT_EQ(eglGetError(), EGL_BAD_PARAMETER);
    const auto swapLines = gtestlines::take();
    EXPECT_EQ(std::count(swapLines.begin(), swapLines.end(), "eglSwapBuffers is not supported in usermode."), 1);

    // Dirty regions: pixmaps only.
    Pixmap pix(8, 8, 2);
    EGLSurface ps = eglCreatePixmapSurface(display, cfg(1), &pix.d, nullptr);
    const NativeRect16 rect{1, 2, 3, 4};
    for (EGLSurface s : {ps, p, ws}) EXPECT_EQ(eglSetDirtyRegionQov(display, s, &rect), EGL_TRUE);
    // The pixmap keeps the rectangle's third value. The pbuffer does not take it.
    EXPECT_EQ(static_cast<egl::EglSurfaceRecord*>(ps)->dirty[2], 3);
    EXPECT_EQ(static_cast<egl::EglSurfaceRecord*>(p)->dirty[2], 240);
    EXPECT_EQ(eglSetDirtyRegionQov(display, nullptr, &rect), EGL_FALSE);
    EXPECT_TRUE(contains(gtestlines::take(), "Current EGL Surface is NULL"));
}

TEST_F(Egl, SwapWrapperUpdatesTheClippedRectangleCountedFromTheBottom) {
    const std::uint32_t win = window();
    // On the 320-row display, the bottom-counted y is 320 - 20 - 50 = 250, while x, width and
    // height stay as given.
    const NativeRect16 clip{10, 20, 100, 50};
    ASSERT_EQ(NativeSetClipRect(win, &clip), NATIVE_SUCCESS);
    EGLSurface s = eglCreateWindowSurface(display, cfg(2), win, nullptr);
    ASSERT_NE(s, EGL_NO_SURFACE);
    ASSERT_EQ(eglVendorTableQov()->eglSwapBuffers(display, s), EGL_TRUE);
    const auto updates = simhost::displayUpdates();
    ASSERT_FALSE(updates.empty());
    const simhost::DisplayUpdate& u = updates.back();
    EXPECT_EQ(std::vector<int>({u.x, u.y, u.width, u.height}), std::vector<int>({10, 250, 100, 50}));
}

TEST_F(Egl, FailuresReportedAsSuccessNowEndWithStatusOne) {
    // Each block runs in a child process. The debug lines are echoed to stderr so the message can
    // be matched. The main thread's API is OpenGL, so a pbuffer of 16-bit config 1 ends the child
    // with status 1.
    EXPECT_EXIT(
        {
            ztest::echoDebugLinesToStderr();
            pbuffer(1, 4, 4);  // OpenGL and 16 bits
        },
        ::testing::ExitedWithCode(1), "Using front buffer directly is not supported in user mode");
    EGLSurface s = pbuffer(3, 4, 4);
    // The wrapper is called directly with a draw surface but no read surface or context. That ends
    // the child with status 1.
    EXPECT_EXIT(
        {
            ztest::echoDebugLinesToStderr();
            eglMakeCurrentMRVLWrap(display, s, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(1), "broken promise in eglMakeCurrentMRVLWrap");
}
