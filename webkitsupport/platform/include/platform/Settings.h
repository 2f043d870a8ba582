// The platform's tunable values. The engine reads the fields directly: their order and widths
// are part of its interface.
#pragma once

#include <cstdint>

namespace Zephrin::Platform {

class Settings {
public:
    // The process-wide record, created (from the environment) on the first call.
    static Settings* get();

    // A quarter of the commit available above the reserve plus `extra`, in whole megabytes; 0
    // when nothing is available above the reserve.
    unsigned getSuggestedCacheCapacity(unsigned extra) const;
    void setMaxWorkers(unsigned count) { maxWorkers = count; }
    void setFeedTranscodingEnabled(bool enabled) { feedTranscodingEnabled = enabled; }

    std::int32_t firstValue;  // for the engine; 0x10000
    std::uint32_t sizeForHeapLimit;
    bool feedTranscodingEnabled;
    bool lowMemoryNotificationEnabled;
    std::int32_t tileCount;
    std::uint32_t maxWorkers;

private:
    Settings();
};

}  // namespace Zephrin::Platform
