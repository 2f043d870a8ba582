/*
 * Holds the process-wide platform client behind an atomic pointer, which starts at a built-in
 * default. The default's low-memory report only logs, its out-of-memory report logs and then
 * crashes, and every other call crashes through webkitCrash. setClient swaps in a caller's client,
 * with null bringing back the default, and then reinstalls the memory hooks. The hooks look the
 * client up through client() at each call, so they follow whichever client is current. The release
 * store and acquire load make a client set on one thread fully visible to another thread that
 * loads it.
 */
#include <atomic>

#include "platform/Client.h"
#include "memorymanagement/MemoryHooks.h"
#include "platform/Crash.h"
#include "platform/Platform.h"
#include "platform/Settings.h"

namespace Zephrin::Platform {

namespace {

constexpr const char* kSourcePath = "webkitsupport/platform/ZephrinPlatformClient";

// Sends this file's fixed path with the caller's number and function name, so that each default
// stub's crash report can be told apart.
[[noreturn]] void fatal(int line, const char* function) {
    webkitCrash(kSourcePath, line, function);
}

DefaultClient gDefaultClient;
// Never null, because setClient stores the default in place of a null client.
std::atomic<Client*> gClient{&gDefaultClient};

}  // namespace

DefaultClient::DefaultClient() = default;

void DefaultClient::reportOutOfMemory() {
    log(ErrorLevel, "Zephrin Report OOM!");
    // The log line is written first, so the report is recorded before the crash.
    fatal(17, "Zephrin::Platform::DefaultClient::reportOutOfMemory");
}

void DefaultClient::reportLowMemory() {
    log(ErrorLevel, "Zephrin Low Memory!");
}

// The cookie, geolocation, event-loop, event-log, debug-filter and stream-debugger calls have no
// default behaviour: reaching any of them while the default client is installed crashes.
bool DefaultClient::getCookieString(int, const char*, UnsharedArray<char>&) {
    fatal(26, "Zephrin::Platform::DefaultClient::getCookieString");
}

bool DefaultClient::setCookieString(int, const char*, const char*) {
    fatal(31, "Zephrin::Platform::DefaultClient::setCookieString");
}

bool DefaultClient::createGeoTracker(int, int, bool, int, int) {
    fatal(36, "Zephrin::Platform::DefaultClient::createGeoTracker");
}

void DefaultClient::destroyGeoTracker(int, int) {
    fatal(41, "Zephrin::Platform::DefaultClient::destroyGeoTracker");
}

void DefaultClient::suspendGeoTracker(int, int) {
    fatal(45, "Zephrin::Platform::DefaultClient::suspendGeoTracker");
}

void DefaultClient::resumeGeoTracker(int, int) {
    fatal(49, "Zephrin::Platform::DefaultClient::resumeGeoTracker");
}

void DefaultClient::willRunNestedEventLoop() {
    fatal(57, "Zephrin::Platform::DefaultClient::willRunNestedEventLoop");
}

void DefaultClient::processNextMessage() {
    fatal(53, "Zephrin::Platform::DefaultClient::processNextMessage");
}

void DefaultClient::scheduleCallOnMainThread(void (*)()) {
    fatal(61, "Zephrin::Platform::DefaultClient::scheduleCallOnMainThread");
}

void DefaultClient::logEvent(unsigned, const char*) {
    fatal(65, "Zephrin::Platform::DefaultClient::logEvent");
}

bool DefaultClient::isDebugFilteringNeeded(int) {
    fatal(69, "Zephrin::Platform::DefaultClient::isDebugFilteringNeeded");
}

HttpStreamDebugger* DefaultClient::getHttpStreamDebugger(int) {
    fatal(74, "Zephrin::Platform::DefaultClient::getHttpStreamDebugger");
}

Client* client() {
    return gClient.load(std::memory_order_acquire);
}

void setClient(Client* installed) {
    gClient.store(installed != nullptr ? installed : &gDefaultClient, std::memory_order_release);
    // Rebuilds the hooks on every set, so they are in place even if they were never installed
    // before.
    installMemoryHooks();
}

void installMemoryHooks() {
    MemoryHooks hooks;
    hooks.reportOutOfMemory = [] { client()->reportOutOfMemory(); };
    hooks.reportLowMemory = [] { client()->reportLowMemory(); };
    // The low-memory flag is read from and written to Settings at each call, not kept in the
    // hooks.
    hooks.lowMemoryNotificationEnabled = [] { return Settings::get()->lowMemoryNotificationEnabled; };
    hooks.setLowMemoryNotificationEnabled = [](bool enabled) { Settings::get()->lowMemoryNotificationEnabled = enabled; };
    // Fatal errors in memory management take the same crash path as the default stubs.
    hooks.fatal = webkitCrash;
    setMemoryHooks(hooks);
}

}  // namespace Zephrin::Platform
