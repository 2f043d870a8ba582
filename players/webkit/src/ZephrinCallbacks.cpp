// The start-up's callbacks: the idle handler, the timer gate, the database key callback and
// the argument pairs.
#include "players/Zephrin.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "memorymanagement/Memory.h"
#include "memorymanagement/OutOfMemory.h"
#include "platform/Crash.h"
#include "platform/Platform.h"
#include "players/ClientImpl.h"
#include "players/Player.h"
#include "players/WaitableObject.h"
#include "players/ZephrinBridge.h"
#include "quemo/log.h"
#include "quemo/thread.h"
#include "zlibc/multibyte.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

namespace {
using Zephrin::Bridge::ZephrinBridge;
using EncryptionInfo = ZephrinBridge::UtilGetEncryptionInfo_out;

// Overwrites the key bytes before releasing them, so the key does not stay in freed memory. It
// then nulls the fields so info no longer points at the released block.
void wipeAndFree(EncryptionInfo& info) {
    if (info.key != nullptr && info.keyLength > 0) explicit_bzero(info.key, static_cast<std::size_t>(info.keyLength));
    zlibc::free(info.key);
    info.key = nullptr;
    info.keyLength = 0;
}

// The path as 0-terminated UTF-16; null when it is not UTF-8 or no memory is left.
char16_t* widen(const char* path) {
    // The buffer holds n+1 units because decoding never yields more characters than input bytes,
    // and calloc zeroes the terminator. For example, "é/a" is 4 UTF-8 bytes and gives 3 units.
    const std::size_t n = strlen(path);
    auto* wide = static_cast<char16_t*>(zlibc::calloc(n + 1, sizeof(char16_t)));
    if (wide == nullptr) return nullptr;
    std::size_t in = 0, out = 0;
    while (in < n) {
        // mbtowc returns the number of bytes it consumed. A result of 0 or below, for an invalid
        // or cut-off sequence, rejects the whole path.
        const int used = zlibc::mbtowc(&wide[out], path + in, n - in);
        if (used <= 0) {
            zlibc::free(wide);
            return nullptr;
        }
        in += static_cast<std::size_t>(used);
        ++out;
    }
    return wide;
}

// On the main thread the bridge is asked directly and answers before returning.
bool askOnMainThread(ZephrinBridge* bridge, const char16_t* path, EncryptionInfo& info) {
    hollowreed::quemo::log(2, "entering jvmUtilGetEncryptionInfo");
    const bool ok = bridge->jvmUtilGetEncryptionInfo(path, info);
    hollowreed::quemo::log(2, "exiting jvmUtilGetEncryptionInfo");
    return ok;
}

// Off the main thread the request is posted with the waitable's handle and this thread blocks in
// wait. The mutex is locked before posting and held into the wait.
bool askFromThread(ZephrinBridge* bridge, const char16_t* path, EncryptionInfo& info) {
    Zephrin::Runtime::ThreadWaitableObject<EncryptionInfo> waitable;
    hollowreed::quemo::MutexLocker lock(waitable.mutex());
    if (!bridge->jvmUtilAsyncGetEncryptionInfo(waitable.handle(), path)) return false;
    hollowreed::quemo::log(2, "waiting for jvmUtilAsyncGetEncryptionInfo");
    const bool answered = waitable.wait();
    hollowreed::quemo::log(2, "jvmUtilAsyncGetEncryptionInfo returned");
    // info is copied only when the wait reports an answer; otherwise it keeps its defaults, which
    // the caller then rejects.
    if (answered) info = waitable.result().result;
    return answered;
}

}  // namespace

namespace Zephrin::Runtime {
// Releases keys handed out by GetEncryptionInfoFromZephrinBridge, which allocates them with
// ::malloc. malloc_usable_size can exceed the key length, so the whole block is zeroed, not just
// the key.
void freeEncryptionInfo(void* key) {
    if (key == nullptr) return;
    explicit_bzero(key, malloc_usable_size(key));
    ::free(key);
}
}  // namespace Zephrin::Runtime

// True when at least one player has pending idle work.
bool ZephrinIdleTimeHandler::hasIdleWork() {
    for (Zephrin::Runtime::Player* player : Zephrin::Runtime::Player::all())
        if (player->hasIdleWork()) return true;
    return false;
}

void ZephrinIdleTimeHandler::doIdleWork() {
    // The budget is 30 ms worth of ticks, computed once on the first call. At 1000 ticks per
    // second that is 30 ticks.
    static const std::uint32_t budget = static_cast<std::uint32_t>(zlibc::sys_tick_frequency() * 0.03);
    const std::uint32_t start = zlibc::sys_tick_count();
    // Runs at most one player's idle work per call: the first player that has some. The tick check
    // only limits the scan past players with none. The unsigned subtraction keeps the elapsed
    // count right when the tick counter wraps.
    for (Zephrin::Runtime::Player* player : Zephrin::Runtime::Player::all()) {
        if (player->hasIdleWork()) {
            player->doIdleWork();
            break;
        }
        if (zlibc::sys_tick_count() - start >= budget) break;
    }
    // Memory is trimmed after every pass, even when no work ran.
    Zephrin::Platform::shrinkMemoryUsage();
}

// Timers are held back while any page is busy and does not allow timers while busy. With no
// players, or no pages, timers may fire.
bool TimerClientImpl::isReadyToFire() {
    bool ready = true;
    for (Zephrin::Runtime::Player* player : Zephrin::Runtime::Player::all()) {
        Zephrin::WebKit::WebPage* page = player->webPage();
        if (page != nullptr && page->isBusy() && !page->allowsTimersWhenBusy()) ready = false;
    }
    return ready;
}

// Returns 1 and fills all three outputs, or returns -1 and leaves the outputs untouched. *key is a
// ::malloc block that freeEncryptionInfo can wipe and release.
int GetEncryptionInfoFromZephrinBridge(const char* path, void** key, int* keyLength, int* headerLength) {
    hollowreed::quemo::log(2, "mossgrind: GetEncryptionInfoFromZephrinBridge entered");
    if (path == nullptr || key == nullptr || keyLength == nullptr || headerLength == nullptr) return -1;
    ZephrinBridge* bridge = Zephrin::Bridge::commandBridge();
    if (bridge == nullptr) return -1;
    char16_t* wide = widen(path);
    if (wide == nullptr) return -1;
    EncryptionInfo info;
    const bool ok = hollowreed::quemo::isMainThread() ? askOnMainThread(bridge, wide, info)
                                                      : askFromThread(bridge, wide, info);
    zlibc::free(wide);
    // Rejects a failed call, a missing or empty key, and a negative header length. info is wiped
    // on every exit, success included.
    if (!ok || info.key == nullptr || info.keyLength <= 0 || info.headerLength < 0) {
        wipeAndFree(info);
        return -1;
    }
    // The key is copied into a ::malloc block for the caller, so the bridge's zlibc buffer can be
    // wiped and freed here.
    void* buffer = ::malloc(static_cast<std::size_t>(info.keyLength));
    if (buffer == nullptr) {
        wipeAndFree(info);
        return -1;
    }
    memcpy(buffer, info.key, static_cast<std::size_t>(info.keyLength));
    *key = buffer;
    *keyLength = info.keyLength;
    *headerLength = info.headerLength;
    wipeAndFree(info);
    hollowreed::quemo::log(2, "GetEncryptionInfoFromZephrinBridge success");
    return 1;
}

// Arguments after the program name are taken as name/value pairs, and a trailing unpaired one is
// ignored. With argc 4, argv[1] is set to argv[2] and argv[3] is dropped.
void zephrinApplyArguments(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) Zephrin::Platform::setEnvironment(argv[i], argv[i + 1]);
}

