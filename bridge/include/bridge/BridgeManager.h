// The bridge manager: gives every bridge type a segment of one shared-memory block per process.
// Bridges register (type and segment size) when they are constructed; the first connect attaches
// the block, after which nothing more can register. Offsets follow the order of registration,
// each segment rounded up to 4096 bytes; the block grows in steps of 1 MB. Main thread only.
#pragma once

#include <cstdint>
#include <map>

namespace hollowreed::bridge {

class Bridge;

class BridgeManager {
public:
    // The process's one manager, created on first use and never destroyed.
    static BridgeManager& instance();

    void registerBridge(int type, int segmentSize, Bridge* bridge);
    // The last removal detaches the block.
    void unregisterBridge(int type);
    // Attaches the block the first time.
    void lockBridgeManager();

    // Only once locked, and only for registered types.
    int getShmemSize() const;
    std::uint8_t* getBridgeMemoryAddress(int type) const;
    int getSegmentSize(int type) const;
    int getOffset(int type) const;

private:
    struct Entry {
        Bridge* bridge;
        int segmentSize;
        int offset;
    };
    BridgeManager() = default;
    void attachSharedMemory();
    const Entry& entry(int type, int notLockedLine, const char* notLocked, int notFoundLine, const char* notFound,
                       const char* function) const;

    std::map<int, Entry> entries_;
    bool locked_ = false;
    int total_ = 0;
    int count_ = 0;
    int shmemSize_ = 0;
    std::uint8_t* base_ = nullptr;
};

}  // namespace hollowreed::bridge
