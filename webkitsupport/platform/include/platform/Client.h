// The one interface through which the platform layer reaches its embedder, and the registry of
// the installed client. The slot order is shared with the engine, which calls the client
// through its virtual table.
#pragma once

template <typename T>
class UnsharedArray;

namespace Zephrin::Platform {

class HttpStreamDebugger;

class Client {
public:
    virtual void reportOutOfMemory() = 0;
    virtual void reportLowMemory() = 0;
    virtual bool getCookieString(int player, const char* url, UnsharedArray<char>& cookies) = 0;
    virtual bool setCookieString(int player, const char* url, const char* cookie) = 0;
    virtual bool createGeoTracker(int player, int trackerHandle, bool highAccuracy, int timeout, int maximumAge) = 0;
    virtual void destroyGeoTracker(int player, int trackerId) = 0;
    virtual void suspendGeoTracker(int player, int trackerId) = 0;
    virtual void resumeGeoTracker(int player, int trackerId) = 0;
    virtual void willRunNestedEventLoop() = 0;
    virtual void processNextMessage() = 0;
    virtual void scheduleCallOnMainThread(void (*function)()) = 0;
    virtual void logEvent(unsigned level, const char* text) = 0;
    virtual bool isDebugFilteringNeeded(int player) = 0;
    virtual HttpStreamDebugger* getHttpStreamDebugger(int player) = 0;

protected:
    ~Client() = default;  // clients are never deleted through this interface
};

// The client installed until the player runtime installs its own: every request is fatal but
// the low-memory notice, which is only logged.
class DefaultClient final : public Client {
public:
    DefaultClient();
    void reportOutOfMemory() override;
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
    HttpStreamDebugger* getHttpStreamDebugger(int player) override;
};

// The installed client; never null.
Client* client();
// Installs a client (not owned; it must outlive its installation); null installs the default
// client again. Also connects memory's reports to the platform (installMemoryHooks).
void setClient(Client* client);

// Connects memory's reports (memorymanagement/MemoryHooks.h) to the platform: out of memory and
// low memory to the installed client, the notice setting to Settings, fatal errors to
// webkitCrash. The start-up calls it once; calling it again changes nothing.
void installMemoryHooks();

}  // namespace Zephrin::Platform
