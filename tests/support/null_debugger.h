// A script debugger's network view that is told everything and serves nothing.
#pragma once

#include "services/Stream.h"

namespace ztest {

// Every notification is ignored, and resourceIdForUrl returns 0 for every URL. Every override
// question answers false, so no stream is taken over. A listener given to setOverrideListener is
// neither stored nor called.
struct NullDebugger : Zephrin::Platform::HttpStreamDebugger {
    void didReceiveStatus(int, int, int, const char*) override {}
    void didReceiveHeader(int, int, const char*, const char*) override {}
    void didReceiveData(int, int, const char*, int) override {}
    void didFinishLoading(int, int) override {}
    int resourceIdForUrl(const char*) override { return 0; }
    bool shouldOverrideStream(int, int) override { return false; }
    void setOverrideListener(int, int, Zephrin::Platform::IStreamListener*) override {}
    bool openOverride(int, int) override { return false; }
    bool cancelOverride(int, int) override { return false; }
};

}  // namespace ztest
