/*
 * Owns one page and the shared-memory canvas it draws into. create sizes a block in the shared
 * graphics allocator as a 16-byte header followed by the pixels. The constructor builds the page
 * in zephrinMalloc memory, fills the header and joins the player's named group. lockCanvas and
 * unlockCanvas guard the pixels with one named semaphore that all players of the process share.
 * Debugger links are retired rather than deleted until the player goes, so late stream reports
 * still reach an object. dispose deletes the player at once, or defers the deletion to a
 * zero-delay timer while the page is deferred or waits remain.
 */
#include "players/Player.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "dom/DOMBridge.h"
#include "dom/ScriptBridge.h"
#include "memorymanagement/SharedGraphicsMemoryAllocator.h"
#include "platform/Crash.h"
#include "players/JavaScriptDebugger.h"
#include "players/PlayerGroup.h"
#include "players/TouchTranslator.h"
#include "quemo/format.h"
#include "quemo/log.h"
#include "services/Graphics.h"
#include "zlibc/misc.h"
#include "zlibc/syscalls.h"

namespace Zephrin::Runtime {

namespace {

constexpr const char* kSource = "players/webkit/src/Player";
constexpr const char* kDebuggerName = "ZephrinDebugger";

// Filled once by openCanvasSemaphore, and handed out by canvasSemaphoreName.
char gCanvasSemaphoreName[48];
zlibc::sem_t* gCanvasSemaphore = nullptr;

std::uint64_t stride16(std::int32_t n) {
    return Platform::Graphics::bufferStride(n, 0);
}

void openCanvasSemaphore() {
    // One semaphore per process: players created later reuse the one already open.
    if (gCanvasSemaphore != nullptr) return;
    unsigned long random = 0;
    zlibc::getEntropyBytes(&random, sizeof random);
    hollowreed::quemo::format(gCanvasSemaphoreName, sizeof gCanvasSemaphoreName, "/sys/sem/canvas%lu-%lu",
                              static_cast<unsigned long>(zlibc::getpid()), random % 4294967296UL);
    // Created exclusively (0x600) and readable and writable by the Java side of the same user only.
    zlibc::sem_t* s = zlibc::sem_open(gCanvasSemaphoreName, 0x600, 0600, 1);
    // Both a null result and the -1 failure value end the process through webkitCrash.
    if (s == nullptr || s == reinterpret_cast<zlibc::sem_t*>(-1)) webkitCrash(kSource, 140, "Zephrin::Runtime::Player::Player");
    gCanvasSemaphore = s;
}

std::string gStorageRoot;
int gStorageMedium = 0;

}  // namespace

std::uint64_t canvasCapacity(std::int32_t width, std::int32_t height) {
    if (width < 0 || height < 0) return 0;
    auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
    // Takes the larger of height rows at the width's stride and width rows at the height's stride.
    return std::max(h * stride16(width), w * stride16(height));
}

Player* Player::create(int id, const char* name, int width, int height) {
    // The debugger page is always 800 by 600, whatever size was asked for.
    if (name != nullptr && std::strcmp(name, kDebuggerName) == 0) {
        width = 800;
        height = 600;
    }
    if (width < 0 || height < 0) return nullptr;
    std::uint64_t capacity = canvasCapacity(width, height);
    // The header's words and the wrapper's capacity are 32-bit; the heap holds far less anyway.
    if (capacity > Platform::SharedGraphicsMemoryAllocator::kSize) return nullptr;
    // The 16 extra bytes are the CanvasHeader placed before the pixels.
    void* block = Platform::SharedGraphicsMemoryAllocator::allocate(static_cast<std::size_t>(capacity) + 16);
    if (block == nullptr) return nullptr;
    auto* player = new Player(id, name, width, height, static_cast<CanvasHeader*>(block),
                              static_cast<std::uint32_t>(capacity));
    if (player == nullptr) {
        Platform::SharedGraphicsMemoryAllocator::free(block);
        return nullptr;
    }
    return player;
}

// Wraps a page made elsewhere: no group, canvas or block is set, and ownsPage_ is not set here, so
// the destructor frees only the touch translator and the debugger links.
Player::Player(int id, WebKit::WebPage* page)
    : id_(id), page_(page), touch_(new TouchTranslator(this)), disposeTimer_(disposeTimerFired, this) {}

Player::Player(int id, const char* name, int width, int height, CanvasHeader* block, std::uint32_t capacity)
    : id_(id), group_(PlayerGroup::named(name)), ownsPage_(true), disposeTimer_(disposeTimerFired, this) {
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player ctor %d", id);
    // If this allocation fails, page_ stays null, and storage setup and idle work are skipped.
    if (void* memory = zephrinMalloc(sizeof(WebKit::WebPage))) {
        WebKit::WebString pageName(name);
        page_ = new (memory) WebKit::WebPage(this, pageName, {{0, 0}, {width, height}});
    }
    if (page_ != nullptr) setUpStorage(name);
    touch_ = new TouchTranslator(this);
    block_ = block;
    canvas_ = new Platform::Graphics::WrapperBuffer(reinterpret_cast<std::uint8_t*>(block) + 16, capacity,
                                                    {width, height}, 0);
    // Stored as an offset from the allocator's base rather than as a pointer. canvasOffset gives
    // the header's offset, which is 16 bytes lower.
    block_->pixelOffset = static_cast<std::int32_t>(reinterpret_cast<std::uint8_t*>(block) + 16 -
                                                    static_cast<std::uint8_t*>(Platform::SharedGraphicsMemoryAllocator::base()));
    block_->width = width;
    block_->stride = static_cast<std::int32_t>(stride16(width));
    block_->height = height;
    // Every pixel byte starts as 0xFF.
    std::memset(reinterpret_cast<std::uint8_t*>(block) + 16, 0xFF, capacity);
    openCanvasSemaphore();
    if (page_ != nullptr) {
        if (WebKit::IdleWorkSource* source = page_->idleWorkSource()) source->start();
        if (name != nullptr && std::strcmp(name, kDebuggerName) == 0) {
            page_->setDefaultLayoutSize(800, 600);
            page_->setResetVirtualViewportSizeOnCommitted(false);
            page_->setVirtualViewportSize(800, 600);
            layoutCommandsEnabled_ = false;
        }
    }
    group_->addPlayer(this);
}

Player::~Player() {
    if (group_ != nullptr) group_->removePlayer(this);
    // The script bridge hears the player's handle is gone before any teardown.
    if (Bridge::DOMBridge* dom = Bridge::DOMBridge::instance(); dom != nullptr && dom->scriptBridge() != nullptr)
        dom->scriptBridge()->playerGone(handle());
    // A wrapping player has no page, canvas or block to free.
    if (!ownsPage_) {
        delete touch_;
        deleteDebuggers();
        return;
    }
    hollowreed::quemo::log(2, "Zephrin::Runtime::Player dtor");
    // The link goes silent here; the page's streams may still report to it while they go.
    retireDebugger();
    delete touch_;
    if (page_ != nullptr) {
        // The page was built with placement new, so its destructor is called explicitly before
        // zephrinFree.
        page_->~WebPage();
        zephrinFree(page_);
        page_ = nullptr;
    }
    deleteDebuggers();
    delete canvas_;
    if (block_ != nullptr) Platform::SharedGraphicsMemoryAllocator::free(block_);
    disposeTimer_.stop();
    // Last: the page's teardown may still have reached the group's controller.
    PlayerGroup::dropIfIdle(group_);
}

bool Player::isDebugFilteringNeeded() const {
    // Filtering is needed only while an attached link is in mode 0.
    return debugger_ != nullptr && debugger_->mode() == 0;
}

Platform::HttpStreamDebugger* Player::httpStreamDebugger() const {
    return debugger_;
}

void Player::attachDebugger() {
    if (debugger_ != nullptr) return;
    debugger_ = PlayerJavaScriptDebugger::create(this);
    if (debugger_ != nullptr && page_ != nullptr) page_->attachScriptDebugger();
}

void Player::detachDebugger() {
    if (debugger_ == nullptr) return;
    if (page_ != nullptr) page_->detachScriptDebugger();
    retireDebugger();
}

void Player::retireDebugger() {
    if (debugger_ == nullptr) return;
    debugger_->retire();
    // Retired links are kept until deleteDebuggers, because the page's streams may still report to
    // them.
    retiredDebuggers_.push_back(debugger_);
    debugger_ = nullptr;
}

void Player::deleteDebuggers() {
    retireDebugger();
    for (PlayerJavaScriptDebugger* link : retiredDebuggers_) delete link;
    retiredDebuggers_.clear();
}

std::vector<Player*> Player::all() {
    std::vector<Player*> players;
    // Only handles that still resolve to a player are returned.
    for (int handle : registry().handles())
        if (Player* p = find(handle)) players.push_back(p);
    return players;
}

std::int32_t Player::canvasOffset() const {
    return static_cast<std::int32_t>(reinterpret_cast<std::uint8_t*>(block_) -
                                     static_cast<std::uint8_t*>(Platform::SharedGraphicsMemoryAllocator::base()));
}

const char* Player::canvasSemaphoreName() {
    return gCanvasSemaphoreName;
}

bool Player::hasIdleWork() {
    if (page_ == nullptr) return false;
    WebKit::IdleWorkSource* source = page_->idleWorkSource();
    return source != nullptr && source->hasPendingWork();
}

void Player::doIdleWork() {
    if (page_ == nullptr) return;
    if (WebKit::IdleWorkSource* source = page_->idleWorkSource()) source->runPendingWork();
}

void Player::setUpStorage(const char* name) {
    const std::string& root = storageRoot();
    std::string escaped = name == nullptr ? std::string() : std::string(name);
    WebKit::WebSettings* settings = page_->settings();
    if (settings == nullptr) return;
    settings->setLocalStorageEnabled(true);
    settings->setLocalStoragePath(WebKit::WebString(localStoragePath(root, escaped).c_str()));
    settings->setDatabaseEnabled(true);
    settings->setDatabasePath(WebKit::WebString(databasePath(root, escaped).c_str()));
    settings->setApplicationCacheEnabled(true);
    settings->setApplicationCachePath(WebKit::WebString(appCachePath(root, escaped).c_str()));
    settings->setStorageLimit(kDefaultStorageGrant);
}

void Player::lockCanvas() {
    // Nested locks are only counted, so only the outermost lock waits on the semaphore. A wrapping
    // player counts its locks but takes no semaphore.
    if (++lockCount_ > 1) return;
    if (canvas_ == nullptr) return;  // a bare player has no canvas to guard
    if (zlibc::sem_wait(gCanvasSemaphore) != 0) webkitCrash(kSource, 944, "Zephrin::Runtime::Player::lockCanvas");
    // While the semaphore is held, the canvas follows the page's contents size and the header is
    // rewritten to match.
    if (page_ != nullptr) canvas_->resize({page_->contentsWidth(), page_->contentsHeight()});
    block_->width = canvas_->size.width;
    block_->stride = static_cast<std::int32_t>(canvas_->stride);
    block_->height = canvas_->size.height;
}

void Player::unlockCanvas() {
    if (--lockCount_ > 0) return;
    // An unlock without a matching lock ends the process.
    if (lockCount_ < 0) webkitCrash(kSource, 960, "Zephrin::Runtime::Player::unlockCanvas");
    if (canvas_ == nullptr) return;
    if (zlibc::sem_post(gCanvasSemaphore) != 0) webkitCrash(kSource, 963, "Zephrin::Runtime::Player::unlockCanvas");
}

void Player::dispose() {
    bool deferred = page_ != nullptr && page_->isDeferred();
    // With no deferral and nothing waiting, the player is deleted immediately.
    if (!deferred && waits_.empty()) {
        delete this;
        return;
    }
    disposePending_ = true;
    // Loading stops and every waiter is released, so the waiting callbacks can return to the
    // engine.
    stopLoading();
    for (WaitableObjectBase* waitable : waits_) waitable->setDone();
    // Deleted by the dispose timer: when the deferral ends, or when the last waiting callback has
    // returned to the engine.
}

void Player::disposeTimerFired(hollowreed::quemo::Timer*, void* argument) {
    auto* player = static_cast<Player*>(argument);
    if (!player->waits_.empty()) return;  // the last waiting callback starts the timer again
    delete player;
}

bool Player::finishDisposeAfterWait() {
    if (!disposePending_ || !waits_.empty()) return false;
    // While the page is deferred, the timer is left for the end of the deferral to start.
    if (page_ != nullptr && page_->isDeferred()) return false;  // the deferral's end starts the timer
    disposeTimer_.start(0);
    return true;
}

void Player::beginGroupHold() {
    if (group_ != nullptr) group_->controller().holdBegun();
    // A group hold stops a pending disposal, and endGroupHold restarts it once nothing waits.
    if (disposePending_) disposeTimer_.stop();
}

void Player::endGroupHold() {
    if (disposePending_ && waits_.empty()) disposeTimer_.start(0);
    if (group_ != nullptr) group_->controller().holdEnded();
}

const std::string& storageRoot() {
    // Chosen once: /media/mmc (medium 2) if it is mounted, otherwise /media/usd (medium 1).
    if (gStorageMedium == 0) {
        gStorageRoot = "/media/usd";
        gStorageMedium = 1;
        if (zlibc::ismount("/media/mmc", nullptr) == 1) {
            gStorageRoot = "/media/mmc";
            gStorageMedium = 2;
        }
        gStorageRoot += "/Hollowreed/system/appdata/qov/webstorage/";
    }
    return gStorageRoot;
}

int storageMedium() {
    return gStorageMedium;
}

bool isNameCharacter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Keeps letters, digits and underscores, and writes every other byte as two lowercase hex digits
// between dashes. For example, "a.b" becomes "a-2e-b".
std::string escapeStorageName(const char* name) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    if (name == nullptr) return out;
    for (const char* p = name; *p != 0; ++p) {
        auto b = static_cast<unsigned char>(*p);
        if (isNameCharacter(b)) {
            out += static_cast<char>(b);
        } else {
            out += '-';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
            out += '-';
        }
    }
    return out;
}

std::string localStoragePath(const std::string& root, const std::string& escapedName) {
    return root + escapedName + "/localstorage";
}
std::string appCachePath(const std::string& root, const std::string& escapedName) {
    return root + escapedName + "/appcache";
}
std::string databasePath(const std::string& root, const std::string& escapedName) {
    return root + escapedName + "/database";
}

void storageMediumChanged(int medium, int state) {
    // Medium 0 means no root has been chosen yet. Events for other media are ignored, and so are
    // states other than 1 (mounted) and 0 (unmounted).
    if (gStorageMedium == 0 || medium != gStorageMedium) return;
    if (state == 1) {
        WebKit::storageMediumMountedA();
        WebKit::storageMediumMountedB();
        WebKit::storageMediumMountedC();
    } else if (state == 0) {
        WebKit::storageMediumUnmountedA();
        WebKit::storageMediumUnmountedB();
    }
}

}  // namespace Zephrin::Runtime
