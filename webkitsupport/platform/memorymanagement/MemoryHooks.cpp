// The hook table through which memory reports to the layers above it.
#include "memorymanagement/MemoryHooks.h"

#include <atomic>
#include <cstdlib>

#include "zlibc/debuglog.h"

namespace Zephrin::Platform {

namespace {

void defaultOutOfMemory() {
    zlibc::debug_log(0, "Zephrin Report OOM!");
    // Unless replaced, an out-of-memory report ends the process.
    std::abort();
}

void defaultLowMemory() { zlibc::debug_log(0, "Zephrin Low Memory!"); }

std::atomic<bool> gNoticesEnabled{true};
// The default getter and setter share one flag that starts enabled, so notices are on until
// someone turns them off.
bool defaultNoticesEnabled() { return gNoticesEnabled.load(std::memory_order_relaxed); }
void defaultSetNoticesEnabled(bool enabled) { gNoticesEnabled.store(enabled, std::memory_order_relaxed); }

void defaultFatal(const char* sourcePath, int line, const char* function) {
    zlibc::debug_crash("Webkit", sourcePath, line, function);
}

// Each slot starts at a default entry, so calls made before setMemoryHooks still have a target.
std::atomic<void (*)()> gOutOfMemory{defaultOutOfMemory};
std::atomic<void (*)()> gLowMemory{defaultLowMemory};
std::atomic<bool (*)()> gNoticesEnabledHook{defaultNoticesEnabled};
std::atomic<void (*)(bool)> gSetNoticesEnabled{defaultSetNoticesEnabled};
std::atomic<void (*)(const char*, int, const char*)> gFatal{defaultFatal};
unsigned defaultPurgeFontCaches() { return 0; }
std::atomic<unsigned (*)()> gPurgeFontCaches{defaultPurgeFontCaches};

template <typename F>
void install(std::atomic<F>& slot, F entry) {
    // A null entry leaves the slot as it is, so a table that sets only some fields replaces only
    // those. The release store pairs with the acquire loads in memoryhooks.
    if (entry != nullptr) slot.store(entry, std::memory_order_release);
}

}  // namespace

// Slots are replaced one by one, so a concurrent caller may see some new entries alongside old
// ones.
void setMemoryHooks(const MemoryHooks& hooks) {
    install(gOutOfMemory, hooks.reportOutOfMemory);
    install(gLowMemory, hooks.reportLowMemory);
    install(gNoticesEnabledHook, hooks.lowMemoryNotificationEnabled);
    install(gSetNoticesEnabled, hooks.setLowMemoryNotificationEnabled);
    install(gFatal, hooks.fatal);
    install(gPurgeFontCaches, hooks.purgeFontCaches);
    if (hooks.startGraphics != nullptr) startGraphicsNowOrAtStartUp(hooks.startGraphics);
}

namespace memoryhooks {

void reportOutOfMemory() { gOutOfMemory.load(std::memory_order_acquire)(); }
void reportLowMemory() { gLowMemory.load(std::memory_order_acquire)(); }
bool lowMemoryNotificationEnabled() { return gNoticesEnabledHook.load(std::memory_order_acquire)(); }
void setLowMemoryNotificationEnabled(bool enabled) { gSetNoticesEnabled.load(std::memory_order_acquire)(enabled); }

void fatal(const char* sourcePath, int line, const char* function) {
    gFatal.load(std::memory_order_acquire)(sourcePath, line, function);
    // This keeps fatal from returning even when the installed entry does, so callers can rely on
    // it ending the process.
    std::abort();  // a fatal entry that returned
}

unsigned purgeFontCaches() { return gPurgeFontCaches.load(std::memory_order_acquire)(); }

}  // namespace memoryhooks

}  // namespace Zephrin::Platform
