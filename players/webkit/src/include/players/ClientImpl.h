// The platform client over the bridge: every operation becomes a message to the Java side, a
// question answered through a waitable, an event-loop call or a player lookup.
#pragma once

#include <cstdint>

#include "platform/Client.h"
#include "zlibc/types.h"

namespace Zephrin::Runtime {

class ClientImpl final : public Platform::Client {
public:
    // Draws the out-of-memory id and creates the semaphore the Java side posts to confirm a
    // report.
    ClientImpl();
    ~ClientImpl();
    ClientImpl(const ClientImpl&) = delete;
    ClientImpl& operator=(const ClientImpl&) = delete;

    [[noreturn]] void reportOutOfMemory() override;
    void reportLowMemory() override;
    bool getCookieString(int player, const char* url, UnsharedArray<char>& cookies) override;
    bool setCookieString(int player, const char* url, const char* cookie) override;
    bool createGeoTracker(int player, int trackerHandle, bool highAccuracy, int timeout, int maximumAge) override;
    void destroyGeoTracker(int player, int trackerId) override;
    void suspendGeoTracker(int player, int trackerId) override;
    void resumeGeoTracker(int player, int trackerId) override;
    void willRunNestedEventLoop() override;
    void processNextMessage() override;
    void scheduleCallOnMainThread(void (*function)()) override;
    void logEvent(unsigned level, const char* text) override;
    bool isDebugFilteringNeeded(int player) override;
    Platform::HttpStreamDebugger* getHttpStreamDebugger(int player) override;

    // The Java side's id of the player with this handle; 0 for none.
    static int playerIdForHandle(int handle);
    // Message 0x804: runs and forgets the scheduled call; an unknown handle does nothing.
    static void runScheduledCall(int handle);

    std::uint32_t oomId() const { return oomId_; }
    bool hasOomSemaphore() const { return oomSemaphore_ != nullptr; }

private:
    zlibc::sem_t* oomSemaphore_ = nullptr;
    std::uint32_t oomId_ = 0;
};

// The process's one client (built by the static initialisers).
ClientImpl& clientImpl();

}  // namespace Zephrin::Runtime
