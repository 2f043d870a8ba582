// libZephrinWebKit.so starts graphics as step 7 of its memory start-up, over the kit it links.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "graphics/Egl.h"

TEST(GraphicsLibrary, TheMemoryStartUpStartsGraphicsOverTheKit) {
    void* library = dlopen(ZEPHRIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto getDisplay = reinterpret_cast<EGLDisplay (*)(EGLNativeDisplayType)>(dlsym(library, "eglGetDisplay"));
    auto initialize = reinterpret_cast<EGLBoolean (*)(EGLDisplay, EGLint*, EGLint*)>(dlsym(library, "eglInitialize"));
    auto allocate = reinterpret_cast<void* (*)(unsigned long)>(dlsym(library, "_Z13zephrinMallocm"));
    ASSERT_TRUE(getDisplay != nullptr && initialize != nullptr && allocate != nullptr);
    ASSERT_NE(allocate(16), nullptr);  // memory starts, and with it graphics
    EGLDisplay display = getDisplay(0xFF);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(display), 0x36360000u);
    EGLint major = 0, minor = 0;
    EXPECT_EQ(initialize(display, &major, &minor), EGL_TRUE);  // through the kit's binding
    EXPECT_EQ(major * 10 + minor, 13);  // the kit is handed the pointers after the front-end's 1.2
    EXPECT_EQ(initialize(display, &major, &minor), EGL_TRUE);
    EXPECT_EQ(major * 10 + minor, 12);
}
