// Filter streams: ownership of the inner stream, forwarding in both directions, the debug filter's
// reports and its override path.
#include <gtest/gtest.h>

#include "stream_recorders.h"

namespace {

using namespace Zephrin::Platform;
using ztest::Events;
using ztest::RecordingListener;
using ztest::RecordingStream;

// Setting the inner stream and then clearing it makes the filter delete the stream it held, and
// the recorder logs that deletion as detached. After that the request has nowhere to go: no
// setRequest is recorded, and open and cancel both answer -1.
TEST(FilterStream, WithoutAnInnerStreamOpenAndCancelFailAndTheRequestGoesNowhere) {
    Events events;
    FilterStream filter;
    auto* inner = new RecordingStream(events, "inner");
    filter.setWrappedStream(inner);
    filter.setWrappedStream(nullptr);
    NetworkRequest request;
    filter.setRequest(request);
    EXPECT_EQ(filter.open(), -1);
    EXPECT_EQ(filter.cancel(), -1);
    EXPECT_EQ(filter.wrappedStream(), nullptr);
    EXPECT_EQ(events, (Events{"inner deleted detached"}));
}

// The event list fixes the order. The first inner stream is deleted as soon as the second is set,
// before the second is asked for anything, and deleting the filter deletes whichever inner stream
// it holds at that moment.
TEST(FilterStream, ReplacingTheInnerStreamDetachesAndDeletesTheOldOneFirst) {
    Events events;
    auto* filter = new FilterStream;
    auto* first = new RecordingStream(events, "first");
    filter->setWrappedStream(first);
    // Setting an inner stream makes the filter that stream's listener, which is how the inner
    // stream's events reach the filter.
    EXPECT_EQ(first->listener(), static_cast<IStreamListener*>(filter));
    auto* second = new RecordingStream(events, "second");
    filter->setWrappedStream(second);
    EXPECT_EQ(second->listener(), static_cast<IStreamListener*>(filter));
    // The filter returns the inner stream's result unchanged: -1 from open here, and 0 from cancel
    // below.
    second->openResult = -1;
    EXPECT_EQ(filter->open(), -1);
    EXPECT_EQ(filter->cancel(), 0);
    delete filter;
    EXPECT_EQ(events, (Events{"first deleted detached", "second open", "second cancel", "second deleted detached"}));
}

// Each filter listens to the one inside it and forwards to its own listener, so events raised on
// inner pass through outer to engine. Once outer has no listener, the second done stops at outer
// and is not recorded.
TEST(FilterStream, EventsTravelOutwardThroughEveryFilterAndStopWithoutAListener) {
    Events events;
    RecordingListener engine(events, "engine");
    FilterStream inner, outer;
    inner.setListener(&outer);
    outer.setListener(&engine);
    inner.notifyStatusReceived(200, "OK");
    inner.notifyHeaderReceived("A", "b");
    // Only the given length is forwarded, so 2 bytes of "xyz" reach engine as "xy".
    inner.notifyDataReceived("xyz", 2);
    inner.notifyBareEvent();
    inner.notifyDone();
    outer.setListener(nullptr);
    inner.notifyDone();
    EXPECT_EQ(events, (Events{"engine status 200 OK", "engine header A=b", "engine data xy", "engine bare",
                              "engine done"}));
}

// The debugger's network view, recording into the same list as the listeners.
struct RecordingDebugger : HttpStreamDebugger {
    explicit RecordingDebugger(Events& e) : events(e) {}
    void didReceiveStatus(int p, int r, int code, const char* m) override {
        events.push_back("debugger status " + ids(p, r) + std::to_string(code) + " " + m);
    }
    void didReceiveHeader(int p, int r, const char* n, const char* v) override {
        events.push_back("debugger header " + ids(p, r) + n + "=" + v);
    }
    // Only the length is recorded, so the debugger's entries show how many bytes were reported,
    // not which ones.
    void didReceiveData(int p, int r, const char*, int length) override {
        events.push_back("debugger data " + ids(p, r) + std::to_string(length));
    }
    void didFinishLoading(int p, int r) override { events.push_back("debugger done " + ids(p, r)); }
    // Records the URL it was asked about and answers with the configured resourceId. That id then
    // appears after the page id in every later report.
    int resourceIdForUrl(const char* url) override {
        events.push_back(std::string("debugger resourceIdForUrl ") + url);
        return resourceId;
    }
    bool shouldOverrideStream(int, int) override { return override; }
    void setOverrideListener(int p, int r, IStreamListener* l) override {
        // Logs null, engine (the listener held in expected) or other, so the expected lists can
        // show which listener was handed over.
        events.push_back("debugger setOverrideListener " + ids(p, r) + (l == nullptr ? "null" : l == expected ? "engine" : "other"));
    }
    bool openOverride(int p, int r) override {
        events.push_back("debugger openOverride " + ids(p, r));
        return answer;
    }
    bool cancelOverride(int p, int r) override {
        events.push_back("debugger cancelOverride " + ids(p, r));
        return answer;
    }
    // For example, ids(3, 9) gives "3/9 ", trailing space included.
    static std::string ids(int p, int r) { return std::to_string(p) + "/" + std::to_string(r) + " "; }
    Events& events;
    int resourceId = 0;
    bool override = false;
    bool answer = true;
    IStreamListener* expected = nullptr;
};

// Runs once for resource id 0 and once for 9. In both runs every event except the bare one reaches
// the debugger first and engine second. Only a nonzero id makes the filter clear the debugger's
// override listener when it is destroyed, which happens before it deletes conn.
TEST(DebugFilterStream, ReportsEveryEventButTheBareOneBeforeForwardingIt) {
    for (int resourceId : {0, 9}) {
        Events events;
        RecordingDebugger debugger(events);
        debugger.resourceId = resourceId;
        RecordingListener engine(events, "engine");
        debugger.expected = &engine;
        {
            DebugFilterStream filter(3, &debugger);
            filter.setWrappedStream(new RecordingStream(events, "conn"));
            NetworkRequest request;
            request.setRequestUrl("http://a/", "GET", {}, {}, 5.0);
            // The debugger is asked for the URL's resource id before conn receives the request.
            filter.setRequest(request);
            filter.setListener(&engine);
            EXPECT_EQ(filter.open(), 0);
            filter.notifyStatusReceived(200, "OK");
            filter.notifyHeaderReceived("A", "b");
            filter.notifyDataReceived("xy", 2);
            filter.notifyBareEvent();
            filter.notifyDone();
        }
        const std::string r = "3/" + std::to_string(resourceId) + " ";
        Events expected{"debugger resourceIdForUrl http://a/", "conn setRequest http://a/", "conn open",
                        "debugger status " + r + "200 OK", "engine status 200 OK",
                        "debugger header " + r + "A=b", "engine header A=b",
                        "debugger data " + r + "2", "engine data xy", "engine bare",
                        "debugger done " + r, "engine done"};
        if (resourceId != 0) expected.push_back("debugger setOverrideListener " + r + "null");
        expected.push_back("conn deleted detached");
        EXPECT_EQ(events, expected) << "resource id " << resourceId;
    }
}

// When the debugger overrides, conn is never given the request and is never opened or cancelled.
// Open and cancel answer 0 or -1 according to whether answer is true or false. The override
// listener is cleared once the resource id is known, set to engine by setListener, and cleared
// again on destruction.
TEST(DebugFilterStream, AnOverridingFilterLeavesTheInnerStreamAloneAndAnswersByTheDebugger) {
    for (bool answer : {true, false}) {
        Events events;
        RecordingDebugger debugger(events);
        debugger.resourceId = 4;
        debugger.override = true;
        debugger.answer = answer;
        RecordingListener engine(events, "engine");
        debugger.expected = &engine;
        {
            DebugFilterStream filter(3, &debugger);
            filter.setWrappedStream(new RecordingStream(events, "conn"));
            NetworkRequest request;
            filter.setRequest(request);
            EXPECT_TRUE(filter.overriding());
            filter.setListener(&engine);
            EXPECT_EQ(filter.open(), answer ? 0 : -1);
            EXPECT_EQ(filter.cancel(), answer ? 0 : -1);
        }
        EXPECT_EQ(events, (Events{"debugger resourceIdForUrl ", "debugger setOverrideListener 3/4 null",
                                  "debugger setOverrideListener 3/4 engine", "debugger openOverride 3/4 ",
                                  "debugger cancelOverride 3/4 ", "debugger setOverrideListener 3/4 null",
                                  "conn deleted detached"}));
    }
}

// A listener that deletes the whole chain from inside each kind of event: nothing may touch a
// deleted filter afterwards (the sanitizer build checks).
TEST(FilterStream, ListenersMayDeleteTheChainInsideAnyEvent) {
    // Each kind names one event type, and the deleter deletes the whole chain from inside exactly
    // that event. The event is raised on inner, so both filters are still on the call stack when
    // their owner is deleted.
    for (int kind = 0; kind < 5; ++kind) {
        struct Deleter : IStreamListener {
            void notifyStatusReceived(int, const char*) override { fire(0); }
            void notifyBareEvent() override { fire(1); }
            void notifyHeaderReceived(const char*, const char*) override { fire(2); }
            void notifyDataReceived(const char*, int) override { fire(3); }
            void notifyDone() override { fire(4); }
            // Clears chain after deleting it, so each run deletes at most once and the check below
            // can see that the deletion happened.
            void fire(int k) {
                if (k == kind) {
                    delete chain;
                    chain = nullptr;
                }
            }
            int kind = 0;
            IStream* chain = nullptr;
        } deleter;
        Events events;
        RecordingDebugger debugger(events);
        auto* inner = new FilterStream;
        // outer owns inner through setWrappedStream, so deleting outer deletes inner too. The
        // debugger answers with resource id 0 and no override.
        auto* outer = new DebugFilterStream(1, &debugger);
        outer->setWrappedStream(inner);
        outer->setListener(&deleter);
        deleter.kind = kind;
        deleter.chain = outer;
        switch (kind) {
        case 0: inner->notifyStatusReceived(200, "OK"); break;
        case 1: inner->notifyBareEvent(); break;
        case 2: inner->notifyHeaderReceived("a", "b"); break;
        case 3: inner->notifyDataReceived("a", 1); break;
        default: inner->notifyDone(); break;
        }
        // A null chain shows that the event of this kind passed through both filters and reached
        // the deleter.
        EXPECT_EQ(deleter.chain, nullptr) << kind;
    }
}

}  // namespace
