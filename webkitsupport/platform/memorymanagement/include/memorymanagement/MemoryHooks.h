// What memory reports to the layers above it, and what it asks of them (the start-up's graphics
// step, the text engine's cache purge). Memory is below the platform layer, the graphics front end
// and the text engine: they install their entries at start-up (the platform with
// Zephrin::Platform::installMemoryHooks, also done by setClient). An entry never installed keeps
// its default. Nothing here depends on which objects the linker extracts.
#pragma once

namespace Zephrin::Platform {

struct MemoryHooks {
    // The out-of-memory report, once the emergency reserve went back. Default: logs
    // "Zephrin Report OOM!" at level 0 and aborts.
    void (*reportOutOfMemory)() = nullptr;
    // The low-memory notice. Default: logs "Zephrin Low Memory!" at level 0.
    void (*reportLowMemory)() = nullptr;
    // Whether low-memory notices are on, and storing it. Default: a flag of memory's own, on.
    bool (*lowMemoryNotificationEnabled)() = nullptr;
    void (*setLowMemoryNotificationEnabled)(bool enabled) = nullptr;
    // A fatal error; must not return. Default: logs "Webkit Crashed @ <path>, <line>, <function>"
    // at level 0, traps under a debugger and aborts (the platform's webkitCrash).
    void (*fatal)(const char* sourcePath, int line, const char* function) = nullptr;
    // Empties the text engine's caches (Text::purgeFontCaches) in the idle-time shrink; answers
    // a count of what was freed. Default: nothing to purge, 0.
    unsigned (*purgeFontCaches)() = nullptr;
    // The graphics start-up, run once by memory's start-up. Default: nothing. Installed after
    // memory started, it runs at once.
    void (*startGraphics)() = nullptr;
};

// Installs the entries of `hooks` that are not null; the others stay as they are.
void setMemoryHooks(const MemoryHooks& hooks);

// For memory's own code: the installed entries, or their defaults.
namespace memoryhooks {
void reportOutOfMemory();
void reportLowMemory();
bool lowMemoryNotificationEnabled();
void setLowMemoryNotificationEnabled(bool enabled);
[[noreturn]] void fatal(const char* sourcePath, int line, const char* function);
unsigned purgeFontCaches();
}  // namespace memoryhooks

// Runs the graphics step now when memory has started, else keeps it for the start-up
// (ZephrinPlatformMemory.cpp).
void startGraphicsNowOrAtStartUp(void (*startGraphics)());

}  // namespace Zephrin::Platform
