/*
 * Gtest cases for the KD layer: allocation hooks, per-thread storage, recursive owned mutexes,
 * executable memory, message logging, library loading and abort. The fixture sets the logger level
 * and graphics verbosity and empties the captured lines before each case, so later take or
 * contains calls see only that case's output. The counting malloc hook lets a case count calls
 * that reach the hook and make one chosen call return null. Host-log checks read
 * simhost::debugLines or gtestlines directly, and several cases lower the log level to show the
 * output bypasses the logger.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "graphics/KD.h"
#include "graphics/Verbosity.h"
#include "lines.h"
#include "maps.h"
#include "quemo/log.h"
#include "zlibc/host_abi.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"

namespace {

class Kd : public ::testing::Test {
protected:
    void SetUp() override {
        hollowreed::quemo::setLogLevel(2);
        graphics::setVerbosity(1);
        // Drops lines captured before the case, so the case's assertions only match its own
        // output.
        gtestlines::take();
    }
};

// Shared by every case and never reset here, so the later case compares against a value read just
// before its call.
std::atomic<int> gAllocations{0};
// -1 never matches, since the count is 1 on the first call.
std::atomic<int> gFailAt{-1};
void* countingMalloc(std::size_t size) {
    // Pre-increment gives the first call n=1; with gFailAt at 3 the third call returns nullptr
    // without calling zlibc::malloc, and the count still advances.
    const int n = ++gAllocations;
    return n == gFailAt.load() ? nullptr : zlibc::malloc(size);
}

}  // namespace

TEST_F(Kd, AllocationHooksAndZeroSizes) {
    // Installs the counting hook so later kdMalloc calls can be counted and made to fail.
    kdRegisterMallocQov(countingMalloc);
    EXPECT_EQ(kdMalloc(0), nullptr);
    EXPECT_EQ(gAllocations.load(), 0);  // size 0 never reaches the hook
    void* p = kdMalloc(16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(gAllocations.load(), 1);
    // Though null comes back, p is still a live 16-byte block, which is why index 15 can be
    // written and p reallocated below.
    EXPECT_EQ(kdRealloc(p, 0), nullptr);  // the block stays allocated
    static_cast<char*>(p)[15] = 1;
    p = kdRealloc(p, 64);
    ASSERT_NE(p, nullptr);
    kdFree(p);

    // The hook fails the second allocation: the mutex creation reports it, and a later success
    // leaves the KD error alone.
    kdSetError(0);
    // Arms failure for the very next call through the hook, which the mutex creation below makes.
    gFailAt = gAllocations.load() + 1;
    gtestlines::take();
    EXPECT_EQ(kdThreadMutexCreate(nullptr), nullptr);
    EXPECT_EQ(kdGetError(), KD_ENOMEM);
    EXPECT_TRUE(gtestlines::contains(gtestlines::take(), "kdThreadMutexCreate failed"));
    KDThreadMutex* m = kdThreadMutexCreate(nullptr);
    ASSERT_NE(m, nullptr);
    // The successful creation leaves KD_ENOMEM in place: the error is only set on failure, not
    // cleared on success.
    EXPECT_EQ(kdGetError(), KD_ENOMEM);
    EXPECT_EQ(kdThreadMutexFree(m), 0);
}

TEST_F(Kd, NullRegistrationsAreRefusedStraightToTheHostLog) {
    kdRegisterMallocQov(countingMalloc);
    struct {
        void (*call)();
        const char* line;
    } cases[] = {
        {[] { kdRegisterMallocQov(nullptr); }, "kdRegisterMallocQov NULL funtion pointer not allowed"},
        {[] { kdRegisterReallocQov(nullptr); }, "kdRegisterReallocQov NULL funtion pointer not allowed"},
        {[] { kdRegisterFreeQov(nullptr); }, "kdRegisterFreeQov NULL funtion pointer not allowed"},
        {[] { kdRegisterExecMallocQov(nullptr); }, "kdRegisterExecMallocQov NULL funtion pointer not allowed"},
        {[] { kdRegisterExecFreeQov(nullptr); }, "kdRegisterExecFreeQov NULL funtion pointer not allowed"},
    };
    hollowreed::quemo::setLogLevel(0);  // not through the logger: the level does not matter
    for (const auto& c : cases) {
        gtestlines::take();
        // Each refused registration must write exactly one level-1 line to the host log.
        c.call();
        const auto lines = simhost::debugLines();
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_EQ(lines[0].text, c.line);
        EXPECT_EQ(lines[0].level, 1);
    }
    const int before = gAllocations.load();
    kdFree(kdMalloc(8));
    EXPECT_EQ(gAllocations.load(), before + 1);  // the hook stays in force
    // With verbosity 0 the refusal writes nothing, so this output follows graphics verbosity even
    // though it ignores the log level.
    graphics::setVerbosity(0);
    gtestlines::take();
    kdRegisterFreeQov(nullptr);
    EXPECT_TRUE(gtestlines::take().empty());
}

TEST_F(Kd, ThreadStorageIsPerThread) {
    const KDThreadStorageKeyKHR key = kdMapThreadStorageKHR(nullptr);
    // A zero key counts as failure.
    ASSERT_NE(key, 0u);
    int mine = 1, theirs = 2;
    EXPECT_EQ(kdSetThreadStorageKHR(key, &mine), 0);
    std::thread([&] {
        // A fresh thread sees null for the key even though the main thread has set it.
        EXPECT_EQ(kdGetThreadStorageKHR(key), nullptr);
        EXPECT_EQ(kdSetThreadStorageKHR(key, &theirs), 0);
        EXPECT_EQ(kdGetThreadStorageKHR(key), &theirs);
    }).join();
    EXPECT_EQ(kdGetThreadStorageKHR(key), &mine);
    kdUnMapThreadStorageKHR(key);
    kdSetError(0);
    kdUnMapThreadStorageKHR(key);  // twice: the key no longer exists
    EXPECT_EQ(kdGetError(), KD_ENOENT);
    // After unmapping, setting the key returns 1 and reports KD_ENOMEM rather than KD_ENOENT.
    EXPECT_EQ(kdSetThreadStorageKHR(key, &mine), 1);
    EXPECT_EQ(kdGetError(), KD_ENOMEM);
}

TEST_F(Kd, MutexesAreRecursiveAndOwned) {
    KDThreadMutex* m = kdThreadMutexCreate(nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kdThreadMutexLock(m), 0);
    EXPECT_EQ(kdThreadMutexLock(m), 0);  // recursive
    gtestlines::take();
    // A thread that does not own m gets KD_EPERM, and the main thread's kdGetError then reports it
    // too.
    std::thread([&] { EXPECT_EQ(kdThreadMutexUnlock(m), KD_EPERM); }).join();
    EXPECT_EQ(kdGetError(), KD_EPERM);
    EXPECT_TRUE(gtestlines::contains(gtestlines::take(), "kdThreadMutexUnlock EPERM error"));
    EXPECT_EQ(kdThreadMutexUnlock(m), 0);
    EXPECT_EQ(kdThreadMutexUnlock(m), 0);

    // Freeing a mutex another thread holds is refused and keeps the block.
    std::atomic<int> stage{0};
    // Handshake: the holder locks and publishes 1, the main thread waits for 1 so the free happens
    // while m is held, and setting 2 lets the holder unlock.
    std::thread holder([&] {
        kdThreadMutexLock(m);
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        kdThreadMutexUnlock(m);
    });
    while (stage.load() != 1) std::this_thread::yield();
    EXPECT_EQ(kdThreadMutexFree(m), KD_EINVAL);
    EXPECT_EQ(kdGetError(), KD_EINVAL);
    EXPECT_TRUE(gtestlines::contains(gtestlines::take(), "kdThreadMutexFree EINVAL error"));
    stage = 2;
    holder.join();
    // One the caller holds is destroyed and freed.
    EXPECT_EQ(kdThreadMutexLock(m), 0);
    EXPECT_EQ(kdThreadMutexFree(m), 0);
}

TEST_F(Kd, ExecutableMemory) {
    const std::uint32_t page = static_cast<std::uint32_t>(zlibc::getpagesize());
    // Sizes straddle a page boundary: with a 4096-byte page, 1 rounds to 4096, 4096 stays, 4097
    // rounds to 8192.
    for (std::uint32_t size : {1u, page, page + 1}) {
        KDExecMemory record{};
        ASSERT_EQ(kdAllocExecMemory(&record, size), 1);
        EXPECT_EQ(record.size, (size + page - 1) / page * page);
        EXPECT_EQ(record.pExec, record.pFree);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(record.pExec) % page, 0u);
        ASSERT_EQ(kdValidExecMemory(&record), 1);
        // The mapping must be readable and executable once validated.
        EXPECT_EQ(ztest::protectionAt(record.pExec).substr(0, 3), "r-x");
        kdFreeExecMemory(&record);
        EXPECT_EQ(record.size, 0u);
        EXPECT_EQ(record.pExec, nullptr);
    }
    // Refusals go straight to the host's log.
    KDExecMemory none{};
    gtestlines::take();
    EXPECT_EQ(kdValidExecMemory(&none), 0);
    kdFreeExecMemory(&none);
    // Fields are size, pExec, pFree; pExec is nonzero but 8 bytes past a page start, so the
    // alignment refusal fires rather than the null one.
    KDExecMemory odd{page, reinterpret_cast<void*>(std::uintptr_t{page} + 8), nullptr};
    EXPECT_EQ(kdValidExecMemory(&odd), 0);
    const auto lines = gtestlines::take();
    for (const char* l : {"Executable memory pointer is null, kdValidExecMemory failed",
                          "Executable memory pointer is null, kdFreeExecMemory failed",
                          "pExec is not page aligned, kdValidExecMemory failed"})
        EXPECT_TRUE(gtestlines::contains(lines, l)) << l;
    // A refused mprotect is reported, not answered as success.
    KDExecMemory record{};
    ASSERT_EQ(kdAllocExecMemory(&record, page), 1);
    // The next mprotect fails with EACCES, which kdValidExecMemory must surface as 0.
    simhost::failNext(zlibc::host::kMprotect, zlibc::host::kEACCES);
    EXPECT_EQ(kdValidExecMemory(&record), 0);
    kdFreeExecMemory(&record);
}

TEST_F(Kd, LogMessages) {
    graphics::setVerbosity(0);
    // At verbosity 0 nothing is written and 0 is returned.
    EXPECT_EQ(kdLogMessagefKHR("quiet %d", 1), 0);
    kdLogMessage("quiet");
    EXPECT_TRUE(gtestlines::take().empty());
    graphics::setVerbosity(1);
    hollowreed::quemo::setLogLevel(0);  // straight to the host, whatever the log level
    gtestlines::take();
    const std::string longText(300, 'x');
    // The return is the full formatted length, 300, though the host line keeps only the first 254
    // characters.
    EXPECT_EQ(kdLogMessagefKHR("%s", longText.c_str()), 300);
    EXPECT_EQ(kdLogMessagefKHR("n=%d", 7), 3);
    const auto lines = simhost::debugLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, std::string(254, 'x'));
    EXPECT_EQ(lines[1].text, "n=7");
    // Logged messages go out at level 2, while the refusals earlier are at level 1.
    EXPECT_EQ(lines[1].level, 2);
}

TEST_F(Kd, LoadsLibraries) {
    // Loads the test plugin and resolves an exported function through the returned handle.
    void* module = kdLoadLibrary(GRAPHICS_TEST_PLUGIN);
    ASSERT_NE(module, nullptr);
    auto answer = reinterpret_cast<int (*)()>(kdGetProcAddress(module, "graphicsTestPluginAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(kdGetProcAddress(module, "noSuchSymbol"), nullptr);
    kdFreeLibrary(module);
    // A path that does not exist yields null rather than aborting.
    EXPECT_EQ(kdLoadLibrary("/no/such/library.so"), nullptr);
}

TEST_F(Kd, GraphicsAbortLogsItsTextAsText) {
    // The death runs in a child that turns host debug output back on; the '%' sequences must
    // appear literally, so the text is printed as text, not used as a format.
    EXPECT_DEATH(
        {
            simhost::setDebugQuiet(false);
            graphicsAbort("bad table %s %n");
        },
        "bad table %s %n");
}
