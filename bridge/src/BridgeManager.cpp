/*
 * Lays out one shared-memory block for all registered bridge types and hands each type its slice.
 * registerBridge gives a type an offset equal to the running total of the earlier segments, each
 * rounded up to whole 4096-byte pages. lockBridgeManager then raises the block size in 1 MB steps
 * until it covers that total, creates and attaches the block once, and freezes registration. The
 * getters answer only after locking and fail through detail::fail for unknown types. Unregistering
 * the last type detaches the block.
 */
#include "bridge/BridgeManager.h"

#include "Internal.h"
#include "quemo/log.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"

namespace hollowreed::bridge {

namespace {

constexpr const char* kSource = "bridge/src/BridgeManager";
// Segments below this size (16384 bytes) are refused at registration.
constexpr int kSmallestSegment = 0x4000;
constexpr int kPage = 4096;
// The block grows in steps of this many bytes (1 MB) until it covers every page-rounded segment.
constexpr int kBlockStep = 0x100000;
constexpr int kShmFlags = 0x41000;

}  // namespace

BridgeManager& BridgeManager::instance() {
    // Built on the first call and reached through a function-local static pointer, so no
    // destructor runs for it at exit.
    static BridgeManager* manager = new BridgeManager;
    return *manager;
}

void BridgeManager::registerBridge(int type, int segmentSize, Bridge* bridge) {
    static const char* const fn = "hollowreed::bridge::BridgeManager::registerBridge";
    if (locked_) detail::fail(kSource, 43, fn, "BridgeManager::registerBridge bridgeManager already locked");
    if (segmentSize < kSmallestSegment)
        detail::fail(kSource, 48, fn, "BridgeManager::registerBridge m_segmentSize is too small");
    if (entries_.count(type) != 0)
        detail::fail(kSource, 53, fn, "BridgeManager::registerBridge bridge type already registered");
    // The offset is the total before this segment. A first segment of 20000 bytes gets offset 0
    // and rounds up to 5 pages, so total_ becomes 20480 and the next type starts at 20480.
    entries_[type] = {bridge, segmentSize, total_};
    total_ += (segmentSize + kPage - 1) / kPage * kPage;
    ++count_;
}

void BridgeManager::unregisterBridge(int type) {
    // Unknown types are ignored. total_ is not reduced, so the offsets of the remaining types stay
    // as registered.
    if (entries_.erase(type) == 0) return;
    --count_;
    // Dropping the last type detaches the block and clears base_. locked_ keeps its value, so
    // registration stays closed.
    if (count_ == 0 && base_ != nullptr) {
        if (zlibc::shmdt(base_) == -1) quemo::log(0, "shmdt error: %d", zlibc::get_errno());
        base_ = nullptr;
    }
}

void BridgeManager::lockBridgeManager() {
    if (count_ == 0)
        detail::fail(kSource, 78, "hollowreed::bridge::BridgeManager::lockBridgeManager",
                     "BridgeManager::lockBridgeManager : no bridges registered");
    // A second lock returns here, after the count check, without attaching again.
    if (locked_) return;
    // Below, shmemSize_ climbs in kBlockStep steps until it reaches total_. Starting from zero,
    // segments totalling 36864 bytes take one step, giving 1048576 bytes.
    quemo::log(2, "BridgeManager::registerBridge attaching to shmem of size %d", total_);
    while (shmemSize_ < total_) shmemSize_ += kBlockStep;
    attachSharedMemory();
    locked_ = true;
    quemo::log(2, "BridgeManager::registerBridge attached to shmem");
}

void BridgeManager::attachSharedMemory() {
    static const char* const fn = "hollowreed::bridge::BridgeManager::attachSharedMemory";
    // The key depends on this process's id as well as the name.
    const zlibc::key_t key = zlibc::ftok("BridgeManager", zlibc::getpid());
    if (key == -1) detail::fail(kSource, 160, fn, "ftok error: %d", zlibc::get_errno());
    const int id = zlibc::shmget(key, static_cast<std::size_t>(shmemSize_), kShmFlags);
    if (id == -1) {
        const int error = zlibc::get_errno();
        // The cause first, then the fatal line.
        if (error == zlibc::host::kEEXIST)
            quemo::log(0, "BridgeManager: the shared memory's name is held by another user and cannot be removed");
        detail::fail(kSource, 166, fn, "shmget error: %d", error);
    }
    void* base = zlibc::shmat(id, nullptr, 0);
    // shmat reports failure as (void*)-1; a null address is treated as a failure too.
    if (base == nullptr || base == reinterpret_cast<void*>(-1))
        detail::fail(kSource, 172, fn, "shmat error: %d", zlibc::get_errno());
    base_ = static_cast<std::uint8_t*>(base);
}

int BridgeManager::getShmemSize() const {
    if (!locked_)
        detail::fail(kSource, 100, "hollowreed::bridge::BridgeManager::getShmemSize",
                     "BridgeManager::getShmemSize : shmem not allocated");
    return shmemSize_;
}

// Shared lookup for the getters. The lock is checked before the type, and each caller passes its
// own messages, line and function name, so the fatal report names that caller.
const BridgeManager::Entry& BridgeManager::entry(int type, int notLockedLine, const char* notLocked, int notFoundLine,
                                                 const char* notFound, const char* function) const {
    if (!locked_) detail::fail(kSource, notLockedLine, function, "%s", notLocked);
    auto it = entries_.find(type);
    if (it == entries_.end()) detail::fail(kSource, notFoundLine, function, "%s", notFound);
    return it->second;
}

std::uint8_t* BridgeManager::getBridgeMemoryAddress(int type) const {
    const Entry& e =
        entry(type, 108, "BridgeManager::getBridgeMemoryAddress : memory is not valid until BridgeManager is locked",
              115, "BridgeManager::getBridgeMemoryAddress bridge type not found",
              "hollowreed::bridge::BridgeManager::getBridgeMemoryAddress");
    // Address = block start + offset fixed at registration.
    return base_ + e.offset;
}

int BridgeManager::getSegmentSize(int type) const {
    return entry(type, 124, "BridgeManager::getSegmentSize : segmentSize is not valid until bridgemanager is locked",
                 131, "BridgeManager::getSegmentSize bridge type not found",
                 "hollowreed::bridge::BridgeManager::getSegmentSize")
        .segmentSize;
}

int BridgeManager::getOffset(int type) const {
    return entry(type, 140, "BridgeManager::getOffset : offset is not valid until bridgemanager is locked", 147,
                 "BridgeManager::getOffset bridge type not found", "hollowreed::bridge::BridgeManager::getOffset")
        .offset;
}

}  // namespace hollowreed::bridge
