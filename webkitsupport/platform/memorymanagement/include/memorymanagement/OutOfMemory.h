// The out-of-memory chain and the low-memory notice.
//
// A failed allocation calls handleOOM: on the main thread the engine's handler is asked to free
// memory and the allocation is retried while it frees some; when nothing more can be freed, and
// at once on any other thread, the 4,096-byte emergency reserve goes back to glibc and the
// out-of-memory report installed by the platform runs (MemoryHooks.h; the player runtime's report
// ends the process).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "memorymanagement/Lock.h"

namespace Zephrin::Platform {

// Implemented by the engine and installed with setOOMHandler.
class OutOfMemoryHandlerInterface {
public:
    // Frees what it can for a request of `size` bytes; answers the bytes freed (0: nothing).
    virtual std::size_t handleOutOfMemory(std::size_t size) = 0;
    // Gives back what can be spared (the idle-time shrink).
    virtual void shrinkMemory() = 0;

protected:
    ~OutOfMemoryHandlerInterface() = default;
};

// Installs the engine's handler (a later call replaces it) and, the first time, the emergency
// reserve.
void setOOMHandler(OutOfMemoryHandlerInterface* handler);
// 1: memory was freed, retry; 0: give up (the client has been told). Fatal when the reserve is
// already gone (or was never made).
int handleOOM(std::size_t size);
// Whether the emergency reserve is held (for the memory status and tests).
bool emergencyReserveHeld();

// At most one notice per reset, never within 60 s of a reset. A check can run inside a growth of
// the main heap, with the heap's and the commit budget's locks held, where the client must not
// be called (it may allocate): a check only decides, and the notice it makes due is delivered by
// deliver() on the main thread (from handleOOM, or from the next idle pass's shrinkMemoryUsage).
class LowMemoryNotifier {
public:
    static LowMemoryNotifier& instance();
    LowMemoryNotifier() = default;  // the one object is instance()'s

    // Marks a shrink as pending; when no notice was given since the last reset and 60 s have
    // passed since it, a notice becomes due. Allocates nothing and calls nobody.
    void check();
    // Tells the client of a due notice, when notices are enabled in the settings.
    void deliver();
    void reset(bool enabled);

private:
    // Seconds of the tick clock since the last reset (under mutex_).
    double secondsSinceReset() const;

    MemoryLock mutex_;
    std::uint32_t resetTick_ = 0;
    bool wasReset_ = false;
    bool notified_ = false;
    std::atomic<bool> due_{false};
};

// Stores the setting, clears the notified flag and restarts the 60 s.
void resetLowMemoryNotification(bool enabled);
// The idle-time shrink: delivers a due notice, then, when a shrink is pending, asks the engine's
// handler and the text engine (its purgeFontCaches hook, MemoryHooks.h) to give memory back and
// logs what came back.
void shrinkMemoryUsage();

}  // namespace Zephrin::Platform
