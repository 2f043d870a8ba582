// Memory alone (no platform above it): its reports reach the hook table's defaults, the graphics
// step runs once, at start-up or at once when installed after it, and the shrink reaches the
// text engine's purge through its hook.
#include <gtest/gtest.h>

#include "debug_lines.h"
#include "memorymanagement/Memory.h"
#include "memorymanagement/MemoryHooks.h"
#include "memorymanagement/MemoryManager.h"
#include "memorymanagement/OutOfMemory.h"
#include "memorymanagement/ZephrinMalloc.h"
#include "zlibc/debuglog.h"

namespace {

using namespace Zephrin::Platform;

int gGraphicsStarts = 0;
bool gManagerSetWhenGraphicsStarted = false;
void startGraphics() {
    ++gGraphicsStarts;
    gManagerSetWhenGraphicsStarted = MemoryManager::instance() != nullptr;
}

TEST(MemoryHooks, TheGraphicsStepRunsOnceAtStartUp) {
    MemoryHooks hooks;
    hooks.startGraphics = startGraphics;
    setMemoryHooks(hooks);
    EXPECT_EQ(gGraphicsStarts, 0);
    initializeMemoryManagement();
    EXPECT_EQ(gGraphicsStarts, 1);
    EXPECT_TRUE(gManagerSetWhenGraphicsStarted);
    initializeMemoryManagement();
    zephrinFree(zephrinMalloc(16));
    EXPECT_EQ(gGraphicsStarts, 1);
}

TEST(MemoryHooks, AGraphicsStepInstalledAfterStartUpRunsAtOnce) {
    initializeMemoryManagement();
    MemoryHooks hooks;
    hooks.startGraphics = startGraphics;
    setMemoryHooks(hooks);
    EXPECT_EQ(gGraphicsStarts, 1);
}

int gPurges = 0;
unsigned purgeFontCaches() {
    ++gPurges;
    return 0;
}

TEST(MemoryHooks, ThePendingShrinkAsksTheTextEngineToPurge) {
    initializeMemoryManagement();
    shrinkMemoryUsage();  // nothing pending
    MemoryHooks hooks;
    hooks.purgeFontCaches = purgeFontCaches;
    setMemoryHooks(hooks);
    LowMemoryNotifier::instance().check();  // marks a shrink pending
    shrinkMemoryUsage();
    shrinkMemoryUsage();
    EXPECT_EQ(gPurges, 1);
}

// The defaults: a low-memory notice is logged; the out-of-memory report logs and ends the
// process; a fatal error logs the crash line and ends it.
TEST(MemoryHooks, DefaultsLogAndAbort) {
    zlibc::set_main_thread();
    LowMemoryNotifier::instance().check();
    simhost::clearDebugLines();
    LowMemoryNotifier::instance().deliver();
    EXPECT_EQ(ztest::debugTexts(), std::vector<std::string>{"Zephrin Low Memory!"});

    ztest::echoDebugLinesToStderr();
    EXPECT_DEATH(memoryhooks::reportOutOfMemory(), "0: Zephrin Report OOM!");
    EXPECT_DEATH(memoryhooks::fatal("webkitsupport/platform/Somewhere", 42, "Zephrin::Platform::something"),
                 "0: " + ztest::crashLine("Webkit", "webkitsupport/platform/Somewhere", 42,
                                          "Zephrin::Platform::something"));
}

}  // namespace
