/*
 * Tests the BridgeManager singleton. Bridges register per type with a segment size,
 * lockBridgeManager lays the segments out in one shared block and attaches it, and the getters
 * answer only after locking. The host's ftok, shmget, shmat and shmdt calls are answered by a fake
 * backed by a 4 MiB vector, which records the arguments and counts detaches. Death tests match the
 * log line and crash report that each broken rule or attach failure produces on stderr.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge/BridgeManager.h"
#include "debug_lines.h"
#include "simhost/host.h"
#include "simhost/names.h"
#include "zlibc/gate.h"
#include "zlibc/syscalls.h"

namespace {

using hollowreed::bridge::BridgeManager;
namespace h = zlibc::host;

// The host's shared-memory calls answered from a block of this process.
struct FakeSharedMemory {
    // 4 MiB covers the largest block these tests lay out, 0x200000.
    std::vector<std::uint8_t> block = std::vector<std::uint8_t>(4 << 20);
    std::string ftokPath;
    int ftokId = 0;
    std::size_t size = 0;
    int flags = 0;
    int detached = 0;
};
FakeSharedMemory* gShm = nullptr;

// Installs a fresh record and fresh hooks. It must run before lockBridgeManager, since locking is
// what calls these.
void fakeSharedMemory() {
    gShm = new FakeSharedMemory;
    // Always returns key 0x4242, which shmget below insists on.
    simhost::setHook(h::kFtok, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        gShm->ftokPath = reinterpret_cast<const char*>(a.a[0]);
        gShm->ftokId = static_cast<int>(a.a[1]);
        return 0x4242;
    });
    simhost::setHook(h::kShmGet, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        if (a.a[0] != 0x4242) return -1;
        gShm->size = a.a[1];
        gShm->flags = static_cast<int>(a.a[2]);
        return 9;
    });
    // Accepts only id 9 with a null address and zero flags, and returns the vector's data as the
    // attached block.
    simhost::setHook(h::kShmAt, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        if (a.a[0] != 9 || a.a[1] != 0 || a.a[2] != 0) return -1;
        return reinterpret_cast<std::intptr_t>(gShm->block.data());
    });
    // Counts a detach only for the address shmat handed out.
    simhost::setHook(h::kShmDt, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        if (reinterpret_cast<std::uint8_t*>(a.a[0]) != gShm->block.data()) return -1;
        ++gShm->detached;
        return 0;
    });
}

// Two 0x80000 segments sit back to back at offsets 0 and 0x80000, giving a 0x100000 block. Locking
// twice must attach once, and only unregistering the last bridge detaches.
TEST(BridgeManager, TwoBridgesShareAOneMegabyteBlock) {
    fakeSharedMemory();
    BridgeManager& m = BridgeManager::instance();
    m.registerBridge(5, 0x80000, nullptr);
    m.registerBridge(7, 0x80000, nullptr);
    m.lockBridgeManager();
    m.lockBridgeManager();  // once only
    EXPECT_EQ(gShm->ftokPath, "BridgeManager");
    EXPECT_EQ(gShm->ftokId, zlibc::getpid());
    EXPECT_EQ(gShm->size, 0x100000u);
    EXPECT_EQ(gShm->flags, 0x41000);
    EXPECT_EQ(simhost::callCount(h::kShmAt), 1u);
    EXPECT_EQ(m.getShmemSize(), 0x100000);
    EXPECT_EQ(m.getOffset(5), 0);
    EXPECT_EQ(m.getOffset(7), 0x80000);
    EXPECT_EQ(m.getSegmentSize(7), 0x80000);
    EXPECT_EQ(m.getBridgeMemoryAddress(5), gShm->block.data());
    EXPECT_EQ(m.getBridgeMemoryAddress(7), gShm->block.data() + 0x80000);
    m.unregisterBridge(5);
    EXPECT_EQ(gShm->detached, 0);
    m.unregisterBridge(7);  // the last one detaches the block
    EXPECT_EQ(gShm->detached, 1);
}

// Worked layout: 0x4001 rounds up to 0x5000, so type 2 starts there. 0xFF000 is page-aligned and
// ends at 0x104000, where type 3 starts. Type 3's 0x4000 ends at 0x108000, which rounds up to a
// 0x200000 block.
TEST(BridgeManager, SegmentsAreRoundedToPagesAndTheBlockToMegabytes) {
    fakeSharedMemory();
    BridgeManager& m = BridgeManager::instance();
    m.registerBridge(1, 0x4001, nullptr);
    m.registerBridge(2, 0xFF000, nullptr);
    m.registerBridge(3, 0x4000, nullptr);
    m.lockBridgeManager();
    EXPECT_EQ(m.getOffset(2), 0x5000);
    EXPECT_EQ(m.getOffset(3), 0x104000);
    EXPECT_EQ(m.getShmemSize(), 0x200000);
}

// Each fatal path logs its line at level 0, then "QUEMO Crashed @ <path>, <line>, <function>".
std::string crashed(const char* message, int line, const char* function) {
    // Builds the regex EXPECT_DEATH matches on stderr: the logged message first, then the crash
    // report naming the source path, reported line and qualified function.
    return ztest::loggedThenCrashed(message, ztest::crashLine("QUEMO", "bridge/src/BridgeManager", line,
                                                              std::string("hollowreed::bridge::BridgeManager::") + function));
}

// Order matters here. The not-valid-until-locked errors need type 5 registered but unlocked. The
// locked-state errors need lockBridgeManager to succeed, which needs fakeSharedMemory installed
// first.
TEST(BridgeManagerDeathTest, BrokenInvariantsEndTheProcess) {
    // Death tests see only stderr, so debug lines are copied there for the regex.
    ztest::echoDebugLinesToStderr();
    BridgeManager& m = BridgeManager::instance();
    EXPECT_DEATH(m.lockBridgeManager(), crashed("BridgeManager::lockBridgeManager : no bridges registered", 78, "lockBridgeManager"));
    EXPECT_DEATH(m.getShmemSize(), crashed("BridgeManager::getShmemSize : shmem not allocated", 100, "getShmemSize"));
    // 0x3FFF is one byte under 0x4000, a size another test registers successfully.
    EXPECT_DEATH(m.registerBridge(5, 0x3FFF, nullptr),
                 crashed("BridgeManager::registerBridge m_segmentSize is too small", 48, "registerBridge"));
    m.registerBridge(5, 0x80000, nullptr);
    EXPECT_DEATH(m.registerBridge(5, 0x80000, nullptr),
                 crashed("BridgeManager::registerBridge bridge type already registered", 53, "registerBridge"));
    EXPECT_DEATH(m.getOffset(5),
                 crashed("BridgeManager::getOffset : offset is not valid until bridgemanager is locked", 140, "getOffset"));
    EXPECT_DEATH(m.getSegmentSize(5),
                 crashed("BridgeManager::getSegmentSize : segmentSize is not valid until bridgemanager is locked", 124,
                         "getSegmentSize"));
    EXPECT_DEATH(m.getBridgeMemoryAddress(5),
                 crashed("BridgeManager::getBridgeMemoryAddress : memory is not valid until BridgeManager is locked", 108,
                         "getBridgeMemoryAddress"));
    fakeSharedMemory();
    m.lockBridgeManager();
    EXPECT_DEATH(m.registerBridge(7, 0x80000, nullptr),
                 crashed("BridgeManager::registerBridge bridgeManager already locked", 43, "registerBridge"));
    EXPECT_DEATH(m.getOffset(7), crashed("BridgeManager::getOffset bridge type not found", 147, "getOffset"));
    EXPECT_DEATH(m.getSegmentSize(7), crashed("BridgeManager::getSegmentSize bridge type not found", 131, "getSegmentSize"));
    EXPECT_DEATH(m.getBridgeMemoryAddress(7),
                 crashed("BridgeManager::getBridgeMemoryAddress bridge type not found", 115, "getBridgeMemoryAddress"));
}

// Each host call in the attach sequence is made to fail once with ENOENT. Its code appears in the
// logged message, and each failure ends the process inside attachSharedMemory.
TEST(BridgeManagerDeathTest, AttachFailuresEndTheProcess) {
    ztest::echoDebugLinesToStderr();
    BridgeManager& m = BridgeManager::instance();
    m.registerBridge(5, 0x80000, nullptr);
    fakeSharedMemory();
    const struct {
        std::uint32_t call;
        const char* message;
        int line;
    } cases[] = {{h::kFtok, "ftok error: 2", 160}, {h::kShmGet, "shmget error: 2", 166}, {h::kShmAt, "shmat error: 2", 172}};
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                simhost::failNext(c.call, h::kENOENT, c.call == h::kShmAt ? 0 : -1);
                m.lockBridgeManager();
            },
            crashed(c.message, c.line, "attachSharedMemory"));
    }
}

// A shared block name that is taken and cannot be removed (here a directory in its place, as
// another user's object would be) ends the process at the fatal line, with the cause first.
TEST(BridgeManagerDeathTest, ASquattedBlockNameLogsTheCauseFirst) {
    ztest::echoDebugLinesToStderr();
    // Derives the name the simulated host uses for this block and pid, so the directory below
    // occupies exactly that name.
    const std::string name = simhost::names::sharedMemoryName(simhost::root(), "BridgeManager", zlibc::getpid());
    ASSERT_EQ(::mkdir(("/dev/shm" + name).c_str(), 0700), 0);
    // The regex requires the cause line before the crash report, and any lines in between are
    // matched by (.|\n)*.
    EXPECT_DEATH(
        {
            BridgeManager& m = BridgeManager::instance();
            m.registerBridge(5, 0x80000, nullptr);
            m.lockBridgeManager();
        },
        "the shared memory's name is held by another user(.|\n)*" + crashed("shmget error: 17", 166, "attachSharedMemory"));
    ::rmdir(("/dev/shm" + name).c_str());
}

// A failing shmdt is logged at level 0 with its error code, and the process carries on.
TEST(BridgeManager, AFailedDetachIsLogged) {
    fakeSharedMemory();
    BridgeManager& m = BridgeManager::instance();
    m.registerBridge(5, 0x80000, nullptr);
    m.lockBridgeManager();
    simhost::clearDebugLines();
    simhost::failNext(h::kShmDt, h::kEINVAL);
    m.unregisterBridge(5);
    bool logged = false;
    for (const auto& l : simhost::debugLines()) logged |= l.level == 0 && l.text == "shmdt error: 22";
    EXPECT_TRUE(logged);
}

}  // namespace
