// Start-up and the main loop: the static objects, zephrin_main, the idle handler, the timer
// gate and the database key callback.
#pragma once

#include "quemo/iomultiplexer.h"
#include "services/SharedTimer.h"

// The library's start-up: builds and connects the bridges, installs the clients and handlers,
// then runs the event loop for ever.
[[noreturn]] void zephrin_main(int argc, char** argv);

// Step two of the start-up: argv[1], argv[2], ... as key/value pairs into the environment.
void zephrinApplyArguments(int argc, char** argv);

// The database layer's key callback: 1 with a key buffer from glibc's heap (release it with
// freeEncryptionInfo), -1 without.
int GetEncryptionInfoFromZephrinBridge(const char* path, void** key, int* keyLength, int* headerLength);

class ZephrinIdleTimeHandler final : public hollowreed::quemo::IdleTimeHandler {
public:
    bool hasIdleWork() override;
    // One unit of work for the first player (in handle order) that has some; the 30 ms budget
    // bounds only the search. Ends with the idle-time memory shrink.
    void doIdleWork() override;
};

// The platform timer's gate: false while a busy page does not allow timers.
class TimerClientImpl final : public Zephrin::Platform::TimerClient {
public:
    bool isReadyToFire() override;
};

namespace Zephrin::Runtime {
void freeEncryptionInfo(void* key);
// The library's objects (building them is the library's start-up: tests make their own).
ZephrinIdleTimeHandler& idleTimeHandler();
TimerClientImpl& timerClient();
}  // namespace Zephrin::Runtime
