// Streams and listeners that write what happens to them into one shared event list.
#pragma once

#include <string>
#include <vector>

#include "services/NetworkRequest.h"
#include "services/Stream.h"

namespace ztest {

using Events = std::vector<std::string>;

// Appends one line per callback, prefixed with its name, to the shared list, so tests can compare
// the order of events across several objects.
struct RecordingListener : Zephrin::Platform::IStreamListener {
    explicit RecordingListener(Events& e, std::string n = "listener") : events(e), name(std::move(n)) {}
    void notifyStatusReceived(int code, const char* m) override {
        // m is joined as a C string, so it must not be null.
        events.push_back(name + " status " + std::to_string(code) + " " + m);
    }
    void notifyBareEvent() override { events.push_back(name + " bare"); }
    void notifyHeaderReceived(const char* n, const char* v) override {
        events.push_back(name + " header " + n + "=" + v);
    }
    void notifyDataReceived(const char* d, int length) override {
        // Copies exactly length bytes, so d need not be zero-terminated.
        events.push_back(name + " data " + std::string(d, static_cast<std::size_t>(length)));
    }
    void notifyDone() override { events.push_back(name + " done"); }
    Events& events;
    std::string name;
};

// An innermost stream: answers open and cancel as told and records what it is asked.
struct RecordingStream : Zephrin::Platform::IStream {
    RecordingStream(Events& e, std::string n) : events(e), name(std::move(n)) {}
    ~RecordingStream() override {
        // Records whether a listener was still attached when the stream was destroyed.
        events.push_back(name + " deleted" + (listener() == nullptr ? " detached" : " attached"));
    }
    void setRequest(const Zephrin::Platform::NetworkRequest& r) override {
        events.push_back(name + " setRequest " + std::string(r.url().c_str()));
    }
    int open() override {
        events.push_back(name + " open");
        // Returns whatever a test stored in openResult; cancel does the same with cancelResult,
        // and both default to 0.
        return openResult;
    }
    int cancel() override {
        events.push_back(name + " cancel");
        return cancelResult;
    }
    Events& events;
    std::string name;
    int openResult = 0;
    int cancelResult = 0;
};

}  // namespace ztest
