// The JavaScript debugger link of a player and its resource manager. The link relays the Java
// side's debugger commands to the engine page, the engine's debugger notifications to the Java
// side (0x713-0x716), and is the network view the player's debug filters report to: every
// response is recorded per URL, the Java side lists the records (0x70c) and may replace one's
// content (0x710), and a later load of that URL is then served from the record. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "services/MainHeap.h"
#include "services/NetworkResponse.h"
#include "services/Stream.h"

namespace Zephrin::Runtime {

class Player;

template <typename K, typename V>
using HeapMap = std::map<K, V, std::less<K>, Platform::MainHeapAllocator<std::pair<const K, V>>>;

// One record per URL seen, under ids from 1 that are never reused.
class JavaScriptResourceManager final {
public:
    ZEPHRIN_MAIN_HEAP_OPERATORS

    JavaScriptResourceManager() = default;
    // Deletes every record and leaves the process-wide list of managers waiting for delivery.
    ~JavaScriptResourceManager();
    JavaScriptResourceManager(const JavaScriptResourceManager&) = delete;
    JavaScriptResourceManager& operator=(const JavaScriptResourceManager&) = delete;

    virtual void didReceiveStatus(int resourceId, int code, const char* text);
    virtual void didReceiveHeader(int resourceId, const char* name, const char* value);
    virtual void didReceiveData(int resourceId, const char* data, int length);
    virtual void didFinishLoading(int resourceId);
    // The id of the URL's record, made on first sight; 0 when no record can be made.
    virtual int resourceIdForUrl(const char* url);
    virtual bool shouldOverrideStream(int resourceId);
    // A null listener removes the id's entry.
    virtual void setOverrideListener(int resourceId, Platform::IStreamListener* listener);
    // Queues the record's delivery to its listener; delivery runs from a zero-delay timer.
    virtual bool openOverride(int resourceId);
    virtual void deliverOverride(int resourceId);
    virtual bool cancelOverride(int resourceId);

    // Delivers what every manager has queued (the timer's work; tests call it directly).
    static void deliverPendingOverrides();
    // Drops every override listener and queued delivery (the link is being retired).
    void dropOverrides();

    // Null when the id has no record.
    Platform::NetworkResponse* record(int resourceId) const;
    const HeapMap<int, Platform::NetworkResponse*>& records() const { return resources_; }
    const Platform::HeapVector<int>& pending() const { return pending_; }

private:
    Platform::IStreamListener* listenerFor(int resourceId) const;

    HeapMap<int, Platform::NetworkResponse*> resources_;
    HeapMap<int, Platform::IStreamListener*> overrideListeners_;
    Platform::HeapVector<int> pending_;
    int nextId_ = 1;
};

class PlayerJavaScriptDebugger final : public Platform::HttpStreamDebugger {
public:
    ZEPHRIN_MAIN_HEAP_OPERATORS

    // Null when the link or its manager cannot be allocated.
    static PlayerJavaScriptDebugger* create(Player* player);
    ~PlayerJavaScriptDebugger();
    PlayerJavaScriptDebugger(const PlayerJavaScriptDebugger&) = delete;
    PlayerJavaScriptDebugger& operator=(const PlayerJavaScriptDebugger&) = delete;

    // The network view, called by the player's debug filters. An operation for another
    // player's stream does nothing and answers false; so does every one of a retired link.
    void didReceiveStatus(int playerHandle, int resourceId, int code, const char* message) override;
    void didReceiveHeader(int playerHandle, int resourceId, const char* name, const char* value) override;
    void didReceiveData(int playerHandle, int resourceId, const char* data, int length) override;
    void didFinishLoading(int playerHandle, int resourceId) override;
    int resourceIdForUrl(const char* url) override;
    bool shouldOverrideStream(int playerHandle, int resourceId) override;
    void setOverrideListener(int playerHandle, int resourceId, Platform::IStreamListener* listener) override;
    bool openOverride(int playerHandle, int resourceId) override;
    bool cancelOverride(int playerHandle, int resourceId) override;

    // The Java side's commands (0x702-0x70b, 0x710).
    void setMode(int mode) { mode_ = mode; }
    void setDebuggerFlag(std::uint8_t value);
    void addBreakpoint(const unsigned short* text, int length, int value);
    void removeBreakpoint(const unsigned short* text, int length, int value);
    void pause();
    void resume();
    void stepOver();
    void stepInto();
    void stepOut();
    void listResources();
    void setResourceContent(int resourceId, const char* text, int length);

    // The engine's notifications, posted with the counts the engine gave.
    void post0713(const unsigned short* a, int aLength, const unsigned short* b, int bLength);
    void post0714(const unsigned short* a, int aLength, const unsigned short* b, int bLength, int value);
    void post0715(const unsigned short* text, int length);
    void post0716();

    // Detached by 0x701 while streams may still point at it: from now on it is silent, and the
    // player deletes it after the engine page and its streams are gone.
    void retire();
    bool retired() const { return retired_; }

    int mode() const { return mode_; }
    bool dataSeen() const { return dataSeen_; }
    JavaScriptResourceManager* manager() const { return manager_; }

private:
    PlayerJavaScriptDebugger(Player* player, JavaScriptResourceManager* manager)
        : player_(player), manager_(manager) {}
    bool isOurs(int playerHandle) const;
    bool live() const { return !retired_; }

    Player* player_;
    JavaScriptResourceManager* manager_;
    int mode_ = 1;
    bool dataSeen_ = false;
    bool retired_ = false;
};

}  // namespace Zephrin::Runtime
