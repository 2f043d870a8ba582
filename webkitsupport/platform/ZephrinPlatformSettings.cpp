/*
 * Builds the single Settings record from fixed defaults plus the HEAP_LIMIT and TILE_NUMBER
 * environment keys. Those keys are read only in the constructor, so setEnvironment must come
 * before the first Settings::get.
 */
#include <cstddef>
#include <cstdlib>

#include "memorymanagement/MemoryManager.h"
#include "platform/Platform.h"
#include "platform/Settings.h"

namespace Zephrin::Platform {

static_assert(offsetof(Settings, sizeForHeapLimit) == 4 && offsetof(Settings, feedTranscodingEnabled) == 8 &&
              offsetof(Settings, lowMemoryNotificationEnabled) == 9 && offsetof(Settings, tileCount) == 12 &&
              offsetof(Settings, maxWorkers) == 16);

Settings::Settings()
    : firstValue(0x10000),
      sizeForHeapLimit(0),
      feedTranscodingEnabled(false),
      lowMemoryNotificationEnabled(true),
      tileCount(24),
      maxWorkers(4) {
    const char* heapText = environment("HEAP_LIMIT");
    // strtoul with base 0 takes decimal, 0x hex or leading-0 octal, and an unset key counts as
    // 0x2000000; for example, HEAP_LIMIT=0x3000000 falls in the second band and gives 0x40000.
    const unsigned long heapLimit = heapText != nullptr ? std::strtoul(heapText, nullptr, 0) : 0x2000000ul;
    if (heapLimit <= 0x2000000ul)
        sizeForHeapLimit = 0x20000;
    else if (heapLimit <= 0x4000000ul)
        sizeForHeapLimit = 0x40000;
    else if (heapLimit <= 0x6000000ul)
        sizeForHeapLimit = 0x80000;
    else
        sizeForHeapLimit = 0x100000;

    if (const char* tileText = environment("TILE_NUMBER")) {
        const unsigned long tiles = std::strtoul(tileText, nullptr, 0);
        // A value of zero, which includes text strtoul cannot parse, keeps the default of 24.
        if (tiles != 0) tileCount = static_cast<std::int32_t>(tiles);
    }
}

Settings* Settings::get() {
    static Settings* settings = new Settings;
    return settings;
}

unsigned Settings::getSuggestedCacheCapacity(unsigned extra) const {
    const auto available = static_cast<std::uint32_t>(MemoryManager::availableCommit());
    const auto reserve = static_cast<std::uint32_t>(MemoryManager::commitReserve());
    if (available <= reserve) return 0;
    const std::uint32_t above = available + extra - reserve;
    // The mask rounds down to a multiple of 0x100000: available 0x10000000, reserve 0x4000000 and
    // extra 0 give 0xC000000, and a quarter of that is 0x3000000.
    return static_cast<std::uint32_t>(above * 0.25) & 0xFFF00000u;
}

}  // namespace Zephrin::Platform
