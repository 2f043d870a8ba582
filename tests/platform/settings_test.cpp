/*
 * Checks the Settings record: the values derived from HEAP_LIMIT and TILE_NUMBER, its fixed
 * defaults, its setters and the suggested cache capacity. Settings::get returns one shared record
 * that is read once per process. Each parameter case therefore sets its variables before the first
 * get.
 */
#include <gtest/gtest.h>

#include <string>

#include "memorymanagement/VirtualMemoryArena.h"
#include "platform/Platform.h"
#include "platform/Settings.h"

namespace {

using namespace Zephrin::Platform;

struct EnvironmentCase {
    const char* name;
    const char* heapLimit;  // null: not set
    const char* tileNumber;
    std::uint32_t sizeForHeapLimit;
    std::int32_t tileCount;
};

// Test lists and failures show the case's name, not the record's bytes.
void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

// Settings are read once per process; every case runs in a process of its own.
class SettingsFromEnvironment : public testing::TestWithParam<EnvironmentCase> {};

TEST_P(SettingsFromEnvironment, DerivesItsValues) {
    const EnvironmentCase& c = GetParam();
    if (c.heapLimit != nullptr) setEnvironment("HEAP_LIMIT", c.heapLimit);
    if (c.tileNumber != nullptr) setEnvironment("TILE_NUMBER", c.tileNumber);
    const Settings* s = Settings::get();
    EXPECT_EQ(s, Settings::get());
    EXPECT_EQ(s->firstValue, 0x10000);
    EXPECT_EQ(s->sizeForHeapLimit, c.sizeForHeapLimit);
    EXPECT_EQ(s->tileCount, c.tileCount);
    EXPECT_FALSE(s->feedTranscodingEnabled);
    EXPECT_TRUE(s->lowMemoryNotificationEnabled);
    EXPECT_EQ(s->maxWorkers, 4u);
}

// Unset or exactly 32 MB gives 0x20000, exactly 64 MB gives 0x40000, and just above 64 MB or
// 100,000,000 gives 0x80000. Just above 96 MB gives 0x100000. TILE_NUMBER follows C integer
// prefixes, so "0x20" is 32 and "010" is 8, and "12abc" reads as 12. "0" and "tiles" keep 24.
INSTANTIATE_TEST_SUITE_P(Cases, SettingsFromEnvironment,
                         testing::Values(EnvironmentCase{"Defaults", nullptr, nullptr, 0x20000, 24},
                                         EnvironmentCase{"At32MBTile0", "0x2000000", "0", 0x20000, 24},
                                         EnvironmentCase{"At64MBHexTile", "0x4000000", "0x20", 0x40000, 32},
                                         EnvironmentCase{"Above64MBOctalTile", "0x4000001", "010", 0x80000, 8},
                                         // 100,000,000 is below 96 MB (100,663,296)
                                         EnvironmentCase{"Decimal1e8TextTile", "100000000", "tiles", 0x80000, 24},
                                         EnvironmentCase{"Above96MB", "100663297", "12abc", 0x100000, 12}),
                         [](const testing::TestParamInfo<EnvironmentCase>& param) { return std::string(param.param.name); });

// Changes made through the setters stay in the shared record for the rest of the process.
TEST(Settings, SwitchesAndWorkerLimitCanBeChanged) {
    Settings* s = Settings::get();
    s->setMaxWorkers(7);
    s->setFeedTranscodingEnabled(true);
    EXPECT_EQ(s->maxWorkers, 7u);
    EXPECT_TRUE(s->feedTranscodingEnabled);
    // Later environment changes do not reach the record.
    setEnvironment("TILE_NUMBER", "99");
    EXPECT_EQ(Settings::get()->tileCount, 24);
}

TEST(Settings, SuggestedCacheCapacityIsAQuarterAboveTheReserveInWholeMegabytes) {
    constexpr std::size_t kMB = 1u << 20;
    ASSERT_TRUE(initializeArena(kMB, 10 * kMB));  // 10 MB available, 4 MB reserve
    const Settings* s = Settings::get();
    EXPECT_EQ(s->getSuggestedCacheCapacity(0), kMB);  // 6 MB / 4, cut to whole megabytes
    // Passing 2 MB yields 2 MB here, though the quarter is only 1 MB.
    EXPECT_EQ(s->getSuggestedCacheCapacity(2 * kMB), 2 * kMB);
    ASSERT_TRUE(initializeArena(kMB, 4 * kMB));  // available equals the reserve
    // With nothing above the reserve the result is 0, whatever size is passed.
    EXPECT_EQ(s->getSuggestedCacheCapacity(0), 0u);
    EXPECT_EQ(s->getSuggestedCacheCapacity(100 * kMB), 0u);
}

}  // namespace
