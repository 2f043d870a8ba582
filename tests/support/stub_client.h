// A platform client that does nothing: tests derive from it and override what they record.
#pragma once

#include "platform/Client.h"

namespace ztest {

// Each override has an empty body or answers false or null.
struct StubClient : Zephrin::Platform::Client {
    void reportOutOfMemory() override {}
    void reportLowMemory() override {}
    // Answering false reports that there is no cookie, and the output array is left as it was.
    bool getCookieString(int, const char*, UnsharedArray<char>&) override { return false; }
    bool setCookieString(int, const char*, const char*) override { return false; }
    bool createGeoTracker(int, int, bool, int, int) override { return false; }
    void destroyGeoTracker(int, int) override {}
    void suspendGeoTracker(int, int) override {}
    void resumeGeoTracker(int, int) override {}
    void willRunNestedEventLoop() override {}
    void processNextMessage() override {}
    // The function is dropped and never called, so work scheduled for the main thread does not run
    // unless a derived client runs it.
    void scheduleCallOnMainThread(void (*)()) override {}
    void logEvent(unsigned, const char*) override {}
    bool isDebugFilteringNeeded(int) override { return false; }
    Zephrin::Platform::HttpStreamDebugger* getHttpStreamDebugger(int) override { return nullptr; }
};

}  // namespace ztest
