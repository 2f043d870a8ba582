// A listener that counts the events it hears and deletes the whole stream chain inside its k-th
// one (none for 0); events after the deletion are counted as late.
#pragma once

#include "services/Stream.h"

namespace ztest {

struct ChainDeleter : Zephrin::Platform::IStreamListener {
    void notifyStatusReceived(int, const char*) override { event(); }
    void notifyBareEvent() override { event(); }
    void notifyHeaderReceived(const char*, const char*) override { event(); }
    void notifyDataReceived(const char*, int) override { event(); }
    void notifyDone() override { event(); }
    void event() {
        if (chain == nullptr) ++late;
        if (++seen == deleteAt) {
            delete chain;
            chain = nullptr;
        }
    }
    int seen = 0, deleteAt = 0, late = 0;
    Zephrin::Platform::IStream* chain = nullptr;
};

}  // namespace ztest
