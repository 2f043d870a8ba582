/*
 * Checks the platform client hook. The default client only logs a low-memory notice, and it ends
 * the process on out-of-memory and on each other request. setClient sends the free hook functions
 * to an installed client until null brings the default back. Recording appends one string per
 * call, so the order of calls can be compared as one vector. The death tests echo debug lines to
 * stderr inside the child, so EXPECT_DEATH can match the logged text and the crash line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/Client.h"
#include "platform/Platform.h"
#include "debug_lines.h"
#include "simhost/host.h"
#include "stub_client.h"

namespace {

using namespace Zephrin::Platform;

// Only the source position and function change from case to case. The leading "0: " matches how an
// echoed level-0 debug line looks, as in the out-of-memory expectation.
std::string crashLine(int line, const char* function) {
    return "0: " + ztest::crashLine("Webkit", "webkitsupport/platform/ZephrinPlatformClient", line, function);
}

struct Recording final : ztest::StubClient {
    std::vector<std::string> calls;
    void reportOutOfMemory() override { calls.push_back("reportOutOfMemory"); }
    void reportLowMemory() override { calls.push_back("reportLowMemory"); }
    void willRunNestedEventLoop() override { calls.push_back("willRunNestedEventLoop"); }
    void processNextMessage() override { calls.push_back("processNextMessage"); }
    // Runs the function at once instead of queueing it, so the counter it bumps is already updated
    // when the hook returns.
    void scheduleCallOnMainThread(void (*function)()) override {
        calls.push_back("scheduleCallOnMainThread");
        function();
    }
    void logEvent(unsigned level, const char* text) override {
        calls.push_back("logEvent " + std::to_string(level) + " " + text);
    }
};

// A plain function pointer cannot capture, so the callback counts into this global; the hook test
// expects exactly 1 after its single call.
int gScheduled = 0;
void scheduled() {
    ++gScheduled;
}

TEST(PlatformClient, DefaultClientOnlyLogsTheLowMemoryNotice) {
    Client* first = client();
    ASSERT_NE(first, nullptr);
    simhost::clearDebugLines();
    first->reportLowMemory();
    const auto lines = simhost::debugLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[0].text, "Zephrin Low Memory!");
}

// The free functions forward to client methods with other names: willRunEventLoop reaches
// willRunNestedEventLoop and processNextEvent reaches processNextMessage.
TEST(PlatformClient, HooksReachTheInstalledClientAndNullRestoresTheDefault) {
    Client* fallback = client();
    Recording recording;
    setClient(&recording);
    EXPECT_EQ(client(), &recording);
    willRunEventLoop();
    processNextEvent();
    scheduleCallOnMainThread(scheduled);
    EXPECT_EQ(gScheduled, 1);
    EXPECT_EQ(recording.calls,
              (std::vector<std::string>{"willRunNestedEventLoop", "processNextMessage", "scheduleCallOnMainThread"}));
    // Restores the default before recording goes out of scope, so later tests in this process
    // never reach a dangling client.
    setClient(nullptr);
    EXPECT_EQ(client(), fallback);
}

TEST(PlatformClient, LogAndReportKeepsTextsThatFitAndFallsBackToTheFormat) {
    Recording recording;
    setClient(&recording);
    const std::string fits(127, 'a');
    const std::string tooLong(128, 'b');
    simhost::clearDebugLines();
    logAndReport(0, "%s", fits.c_str());
    // Skipping the first 'b' leaves 127 characters, so with the 'x' the result is 128. That is one
    // more than the 127 that fit, so logEvent receives the format "x%s" itself.
    logAndReport(0, "x%s", tooLong.c_str() + 1);
    logAndReport(0, "%d%%", 5);
    ASSERT_EQ(recording.calls.size(), 3u);
    EXPECT_EQ(recording.calls[0], "logEvent 0 " + fits);
    EXPECT_EQ(recording.calls[1], "logEvent 0 x%s");
    EXPECT_EQ(recording.calls[2], "logEvent 0 5%");
    const auto lines = simhost::debugLines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back().text, "5%");  // logged as data, not as a format
    setClient(nullptr);
}

TEST(PlatformClientDeathTest, ReportOutOfMemoryLogsAndEnds) {
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            client()->reportOutOfMemory();
        },
        "0: Zephrin Report OOM!\n" + crashLine(17, "Zephrin::Platform::DefaultClient::reportOutOfMemory"));
}

// Each request runs in its own death-test child with the default client still installed. The
// expected function name tells which default method must crash.
TEST(PlatformClientDeathTest, EveryOtherRequestOfTheDefaultClientIsFatal) {
    // The holder type is only declared here; the default client never touches it.
    alignas(16) static char holderBytes[32];
    // Static storage lets the captureless lambdas use it; a lambda must capture nothing to convert
    // to the call field's function pointer.
    static auto* noHolder = reinterpret_cast<UnsharedArray<char>*>(holderBytes);
    const struct {
        int line;
        const char* function;
        void (*call)(Client*);
    } cases[] = {
        {26, "Zephrin::Platform::DefaultClient::getCookieString", [](Client* c) { c->getCookieString(1, "u", *noHolder); }},
        {31, "Zephrin::Platform::DefaultClient::setCookieString", [](Client* c) { c->setCookieString(1, "u", "k=v"); }},
        {36, "Zephrin::Platform::DefaultClient::createGeoTracker", [](Client* c) { c->createGeoTracker(1, 2, true, 3, 4); }},
        {41, "Zephrin::Platform::DefaultClient::destroyGeoTracker", [](Client* c) { c->destroyGeoTracker(1, 2); }},
        {45, "Zephrin::Platform::DefaultClient::suspendGeoTracker", [](Client* c) { c->suspendGeoTracker(1, 2); }},
        {49, "Zephrin::Platform::DefaultClient::resumeGeoTracker", [](Client* c) { c->resumeGeoTracker(1, 2); }},
        {57, "Zephrin::Platform::DefaultClient::willRunNestedEventLoop", [](Client*) { willRunEventLoop(); }},
        {53, "Zephrin::Platform::DefaultClient::processNextMessage", [](Client*) { processNextEvent(); }},
        {61, "Zephrin::Platform::DefaultClient::scheduleCallOnMainThread", [](Client*) { scheduleCallOnMainThread(scheduled); }},
        {65, "Zephrin::Platform::DefaultClient::logEvent", [](Client*) { logAndReport(0, "event"); }},
        {69, "Zephrin::Platform::DefaultClient::isDebugFilteringNeeded", [](Client* c) { c->isDebugFilteringNeeded(1); }},
        {74, "Zephrin::Platform::DefaultClient::getHttpStreamDebugger", [](Client* c) { c->getHttpStreamDebugger(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        EXPECT_DEATH(
            {
                ztest::echoDebugLinesToStderr();
                c.call(client());
            },
            crashLine(c.line, c.function));
    }
}

}  // namespace
