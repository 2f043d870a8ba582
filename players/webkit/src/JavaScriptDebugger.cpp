/*
 * Links one player's page to a script debugger over the command bridge. PlayerJavaScriptDebugger
 * drops stream events whose player handle is not its own, or that arrive after retire, and passes
 * the rest to its JavaScriptResourceManager. The manager keeps a response record for each resource
 * id, and each URL gets one id. Once setResourceContent gives a record a body, a stream that has
 * registered a listener can call openOverride. Its id is queued, and a zero-delay timer later
 * replays the stored status, headers and body to that listener through deliverPendingOverrides.
 * The remaining methods forward debugger commands to the page, or post to the bridge under the
 * player's id.
 */
#include "players/JavaScriptDebugger.h"

#include <algorithm>
#include <cstring>

#include "engine/WebPage.h"
#include "players/Player.h"
#include "players/ZephrinBridge.h"
#include "quemo/timer.h"
#include "zlibc/stdlib.h"

namespace Zephrin::Runtime {

namespace {

using Bridge::Text16;
using Bridge::Text8;

// Managers with queued deliveries, in the order they queued (a manager may be listed twice).
Platform::HeapVector<JavaScriptResourceManager*>& pendingManagers() {
    // Allocated once and never freed, like the device store, so it outlives every manager that
    // erases itself from it.
    static auto* list = new Platform::HeapVector<JavaScriptResourceManager*>;
    return *list;
}

// The managers a delivery pass took; a manager deleted during the pass leaves a null behind.
Platform::HeapVector<JavaScriptResourceManager*>* gDelivering = nullptr;

// Delivers the queue of every manager in one pass, not only the queue of the manager that armed
// the timer.
void deliveryTimerFired(hollowreed::quemo::Timer*, void*) { JavaScriptResourceManager::deliverPendingOverrides(); }

// The zero-delay timer that delivers queued overrides once the stream's open has returned.
void armDelivery() {
    // The timer is started only when it is not already active, so several openOverride calls in
    // one turn share one firing.
    static hollowreed::quemo::Timer* timer = new hollowreed::quemo::Timer(deliveryTimerFired, nullptr);
    if (timer != nullptr && !timer->isActive()) timer->start(0);
}

Bridge::ZephrinBridge* bridge() { return Bridge::commandBridge(); }

}  // namespace

// --- The resource manager ---------------------------------------------------------------------

JavaScriptResourceManager::~JavaScriptResourceManager() {
    // The manager owns its response records. Listeners are only borrowed, so clearing the map is
    // enough for them.
    for (auto& [id, response] : resources_) delete response;
    resources_.clear();
    overrideListeners_.clear();
    pending_.clear();
    // Drops every queued entry for this manager. Inside a running pass the entry is nulled rather
    // than removed, so the pass's indices stay valid and its checks skip this manager.
    std::erase(pendingManagers(), this);
    if (gDelivering != nullptr) std::replace(gDelivering->begin(), gDelivering->end(), this,
                                             static_cast<JavaScriptResourceManager*>(nullptr));
}

Platform::NetworkResponse* JavaScriptResourceManager::record(int resourceId) const {
    auto it = resources_.find(resourceId);
    return it == resources_.end() ? nullptr : it->second;
}

Platform::IStreamListener* JavaScriptResourceManager::listenerFor(int resourceId) const {
    auto it = overrideListeners_.find(resourceId);
    return it == overrideListeners_.end() ? nullptr : it->second;
}

void JavaScriptResourceManager::didReceiveStatus(int resourceId, int code, const char* text) {
    Platform::NetworkResponse* r = record(resourceId);
    if (r == nullptr) return;
    // A new status clears the record before marking it state 1, so the headers and data that
    // follow belong to this load alone.
    r->clear();
    r->setLoadState(1);
    r->setStatusCode(code);
    r->setStatusText(text);
}

void JavaScriptResourceManager::didReceiveHeader(int resourceId, const char* name, const char* value) {
    // Events for ids that have no record are ignored here and in the two methods below.
    if (Platform::NetworkResponse* r = record(resourceId)) r->addHeader(name, value);
}

void JavaScriptResourceManager::didReceiveData(int resourceId, const char* data, int length) {
    if (Platform::NetworkResponse* r = record(resourceId)) r->appendData(data, length);
}

void JavaScriptResourceManager::didFinishLoading(int resourceId) {
    // State 2 follows the state 1 set by didReceiveStatus.
    if (Platform::NetworkResponse* r = record(resourceId)) r->setLoadState(2);
}

// A null URL is treated as the empty URL. The search is linear and compares exact bytes, so a URL
// always maps to the id it first got. Ids come from nextId_ and are never reused within one
// manager.
int JavaScriptResourceManager::resourceIdForUrl(const char* url) {
    if (url == nullptr) url = "";
    const std::size_t length = std::strlen(url);
    for (auto& [id, response] : resources_)
        if (response->url().size() == length && std::memcmp(response->url().data(), url, length) == 0) return id;
    auto* response = new Platform::NetworkResponse;
    if (response == nullptr) return 0;
    response->setUrl(url);
    const int id = nextId_++;
    resources_[id] = response;
    return id;
}

bool JavaScriptResourceManager::shouldOverrideStream(int resourceId) {
    Platform::NetworkResponse* r = record(resourceId);
    // Only a record with a body can stand in for the real stream.
    return r != nullptr && r->hasBody();
}

void JavaScriptResourceManager::setOverrideListener(int resourceId, Platform::IStreamListener* listener) {
    // A null listener removes the entry, so a later openOverride for that id returns false.
    if (listener == nullptr)
        overrideListeners_.erase(resourceId);
    else
        overrideListeners_[resourceId] = listener;
}

bool JavaScriptResourceManager::openOverride(int resourceId) {
    // Opening the same id twice queues it twice, and this manager is appended to pendingManagers
    // again. The pass that reaches its first entry takes its whole queue, so later entries for it
    // find an empty queue.
    if (!shouldOverrideStream(resourceId) || listenerFor(resourceId) == nullptr) return false;
    pending_.push_back(resourceId);
    pendingManagers().push_back(this);
    armDelivery();
    return true;
}

// Each event goes out only while the same listener is still stored for the id: a listener may
// end its stream from inside an event (the stream's debug filter then removes it).
void JavaScriptResourceManager::deliverOverride(int resourceId) {
    Platform::IStreamListener* listener = listenerFor(resourceId);
    Platform::NetworkResponse* r = record(resourceId);
    if (r == nullptr || !r->hasBody() || listener == nullptr) return;
    // Compares both the listener and the record pointer, so a listener that is replaced or removed
    // during an event gets nothing more.
    auto still = [&] { return listenerFor(resourceId) == listener && record(resourceId) == r; };
    // The status goes out unconditionally once the checks above pass. Only headers, body pieces
    // and notifyDone depend on still().
    listener->notifyStatusReceived(r->statusCode(), r->statusText());
    for (std::size_t i = 0; still() && i < r->headers().size(); ++i) {
        const auto& h = r->headers()[i];
        listener->notifyHeaderReceived(h.name, h.value);
    }
    for (std::size_t i = 0; still() && i < r->bodyChunks().size(); ++i) {
        const auto& piece = r->bodyChunks()[i];
        listener->notifyDataReceived(piece.data, piece.length);
    }
    if (still()) listener->notifyDone();
}

bool JavaScriptResourceManager::cancelOverride(int resourceId) {
    // Removes only the first queued occurrence. Returns false when the id was never opened or has
    // already been delivered. A cancelled listener gets notifyDone and no data.
    auto it = std::find(pending_.begin(), pending_.end(), resourceId);
    if (it == pending_.end()) return false;
    pending_.erase(it);
    if (Platform::IStreamListener* listener = listenerFor(resourceId)) listener->notifyDone();
    return true;
}

void JavaScriptResourceManager::deliverPendingOverrides() {
    // Taking the list by swap means overrides opened during this pass land in a fresh list rather
    // than in the one being walked.
    Platform::HeapVector<JavaScriptResourceManager*> managers;
    managers.swap(pendingManagers());
    // The outer pointer is saved and restored, so a nested pass does not leave gDelivering
    // pointing at this pass's local list.
    Platform::HeapVector<JavaScriptResourceManager*>* outer = gDelivering;
    gDelivering = &managers;
    for (std::size_t m = 0; m < managers.size(); ++m) {
        JavaScriptResourceManager* manager = managers[m];
        if (manager == nullptr) continue;
        Platform::HeapVector<int> ids;
        // Taking the ids by swap lets a listener queue new ids on this manager without changing
        // the loop below.
        ids.swap(manager->pending_);
        for (int id : ids) {
            // Reads the slot rather than the local pointer, because the destructor nulls the slot.
            if (managers[m] == nullptr) break;  // deleted by a listener during the delivery
            manager->deliverOverride(id);
        }
    }
    gDelivering = outer;
}

void JavaScriptResourceManager::dropOverrides() {
    // Response records are kept, so listResources and setResourceContent still work on a retired
    // link.
    overrideListeners_.clear();
    pending_.clear();
    std::erase(pendingManagers(), this);
}

// --- The debugger link ------------------------------------------------------------------------

PlayerJavaScriptDebugger* PlayerJavaScriptDebugger::create(Player* player) {
    auto* manager = new JavaScriptResourceManager;
    if (manager == nullptr) return nullptr;
    auto* link = new PlayerJavaScriptDebugger(player, manager);
    if (link == nullptr) delete manager;
    return link;
}

// The link owns its manager, and with it every response record.
PlayerJavaScriptDebugger::~PlayerJavaScriptDebugger() { delete manager_; }

void PlayerJavaScriptDebugger::retire() {
    retired_ = true;
    // Nothing is delivered any more: the streams' filters cannot take their listeners back from
    // a silent link.
    manager_->dropOverrides();
}

bool PlayerJavaScriptDebugger::isOurs(int playerHandle) const {
    // A retired link ignores every stream event, even for its own player.
    return !retired_ && playerHandle == player_->handle();
}

void PlayerJavaScriptDebugger::didReceiveStatus(int playerHandle, int resourceId, int code, const char* message) {
    if (isOurs(playerHandle)) manager_->didReceiveStatus(resourceId, code, message);
}

void PlayerJavaScriptDebugger::didReceiveHeader(int playerHandle, int resourceId, const char* name,
                                                const char* value) {
    if (isOurs(playerHandle)) manager_->didReceiveHeader(resourceId, name, value);
}

void PlayerJavaScriptDebugger::didReceiveData(int playerHandle, int resourceId, const char* data, int length) {
    if (!isOurs(playerHandle)) return;
    // The flag stays set until post0713 consumes it in mode 0.
    dataSeen_ = true;
    manager_->didReceiveData(resourceId, data, length);
}

void PlayerJavaScriptDebugger::didFinishLoading(int playerHandle, int resourceId) {
    if (!isOurs(playerHandle)) return;
    manager_->didFinishLoading(resourceId);
    // A finished load is posted with the record's URL. Ids without a record post nothing.
    Platform::NetworkResponse* r = manager_->record(resourceId);
    if (r == nullptr) return;
    if (Bridge::ZephrinBridge* b = bridge())
        b->post0711(player_->id(), resourceId, Text8(r->url().c_str(), static_cast<int>(r->url().size())));
}

int PlayerJavaScriptDebugger::resourceIdForUrl(const char* url) {
    return live() ? manager_->resourceIdForUrl(url) : 0;
}

bool PlayerJavaScriptDebugger::shouldOverrideStream(int playerHandle, int resourceId) {
    return isOurs(playerHandle) && manager_->shouldOverrideStream(resourceId);
}

void PlayerJavaScriptDebugger::setOverrideListener(int playerHandle, int resourceId,
                                                   Platform::IStreamListener* listener) {
    if (isOurs(playerHandle)) manager_->setOverrideListener(resourceId, listener);
}

bool PlayerJavaScriptDebugger::openOverride(int playerHandle, int resourceId) {
    return isOurs(playerHandle) && manager_->openOverride(resourceId);
}

bool PlayerJavaScriptDebugger::cancelOverride(int playerHandle, int resourceId) {
    return isOurs(playerHandle) && manager_->cancelOverride(resourceId);
}

void PlayerJavaScriptDebugger::setDebuggerFlag(std::uint8_t value) {
    // Any nonzero value turns the flag on.
    if (WebKit::WebPage* page = player_->webPage()) page->setScriptDebuggerFlag(value != 0);
}

void PlayerJavaScriptDebugger::addBreakpoint(const unsigned short* text, int length, int value) {
    if (WebKit::WebPage* page = player_->webPage()) page->addScriptBreakpoint(text, length, value, 0, 0);
}

void PlayerJavaScriptDebugger::removeBreakpoint(const unsigned short* text, int length, int value) {
    if (WebKit::WebPage* page = player_->webPage()) page->removeScriptBreakpoint(text, length, value);
}

void PlayerJavaScriptDebugger::pause() {
    if (WebKit::WebPage* page = player_->webPage()) page->pauseScript();
}

void PlayerJavaScriptDebugger::resume() {
    if (WebKit::WebPage* page = player_->webPage()) page->resumeScript();
}

void PlayerJavaScriptDebugger::stepOver() {
    if (WebKit::WebPage* page = player_->webPage()) page->stepOverScript();
}

void PlayerJavaScriptDebugger::stepInto() {
    if (WebKit::WebPage* page = player_->webPage()) page->stepIntoScript();
}

void PlayerJavaScriptDebugger::stepOut() {
    if (WebKit::WebPage* page = player_->webPage()) page->stepOutOfScript();
}

void PlayerJavaScriptDebugger::listResources() {
    Bridge::ZephrinBridge* b = bridge();
    if (b == nullptr) return;
    std::size_t total = 0;
    // Counts each URL plus its newline.
    for (auto& [id, response] : manager_->records()) total += response->url().size() + 1;
    // A total at or above 0x7FFFFFFF could not be passed as the int length, so it is posted as an
    // empty list, the same as a failed allocation. For example, the URLs "a.js" and "b.js" give a
    // total of 10 and an 11-byte buffer.
    auto* list = total < 0x7FFFFFFF ? static_cast<char*>(zlibc::malloc(total + 1)) : nullptr;
    if (list == nullptr) {
        b->post070C(player_->id(), Text8());
        return;
    }
    char* p = list;
    for (auto& [id, response] : manager_->records()) {
        std::memcpy(p, response->url().data(), response->url().size());
        p += response->url().size();
        *p++ = '\n';
    }
    *p = 0;
    // The terminator is not counted in the posted length.
    b->post070C(player_->id(), Text8(list, static_cast<int>(total)));
    zlibc::free(list);
}

void PlayerJavaScriptDebugger::setResourceContent(int resourceId, const char* text, int length) {
    // Giving a record a body is what makes shouldOverrideStream true for it.
    if (Platform::NetworkResponse* r = manager_->record(resourceId)) r->setBody(text, length);
}

void PlayerJavaScriptDebugger::post0713(const unsigned short* a, int aLength, const unsigned short* b, int bLength) {
    if (retired_) return;
    // In mode 0, the first post0713 after any stream data pauses the script once and clears the
    // flag. Later posts do not pause again until more data arrives.
    if (mode_ == 0 && dataSeen_) {
        dataSeen_ = false;
        if (WebKit::WebPage* page = player_->webPage()) page->pauseScript();
    }
    if (Bridge::ZephrinBridge* br = bridge()) br->post0713(player_->id(), Text16(a, aLength), Text16(b, bLength));
}

void PlayerJavaScriptDebugger::post0714(const unsigned short* a, int aLength, const unsigned short* b, int bLength,
                                        int value) {
    // A retired link posts nothing, here and in the posts below.
    if (retired_) return;
    if (Bridge::ZephrinBridge* br = bridge())
        br->post0714(player_->id(), Text16(a, aLength), Text16(b, bLength), value);
}

void PlayerJavaScriptDebugger::post0715(const unsigned short* text, int length) {
    if (retired_) return;
    if (Bridge::ZephrinBridge* br = bridge()) br->post0715(player_->id(), Text16(text, length));
}

void PlayerJavaScriptDebugger::post0716() {
    if (retired_) return;
    if (Bridge::ZephrinBridge* br = bridge()) br->post0716(player_->id());
}

}  // namespace Zephrin::Runtime
