// Atomic counters, string helpers, raise, the locale query and random bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "simhost/host.h"
#include "zlibc/errno.h"
#include "zlibc/locale.h"
#include "zlibc/misc.h"
#include "zlibc/signal.h"
#include "zlibc/string.h"

namespace {

namespace h = zlibc::host;

TEST(Helpers, CountersAndStrings) {
    std::int32_t counter = 1;
    EXPECT_EQ(zlibc::atomic_decr(&counter), 0);
    EXPECT_EQ(zlibc::atomic_decr(&counter), -1);
    EXPECT_EQ(zlibc::atomic_incr(&counter), 0);
    EXPECT_EQ(counter, 0);

    struct {
        const char* a;
        const char* b;
        std::size_t n;  // 0 with `whole`: strcasecmp
        bool whole;
        int sign;
    } compares[] = {
        {"ABCdef", "abcXYZ", 3, false, 0},
        {"ABCdef", "abcXYZ", 0, true, -1},
        {"abc", "ABC", 0, true, 0},
        {"a", "ab", 0, true, -1},
        {"Zebra", "apple", 0, true, 1},
        {"x", "y", 0, false, 0},  // n = 0
        {"\xC4", "\xE4", 0, true, -1},  // only ASCII letters fold; bytes compare unsigned
    };
    for (const auto& c : compares) {
        SCOPED_TRACE(std::string(c.a) + "/" + c.b);
        const int r = c.whole ? zlibc::strcasecmp(c.a, c.b) : zlibc::strncasecmp(c.a, c.b, c.n);
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
    EXPECT_EQ(zlibc::strcasecmp("ABCdef", "abcXYZ"), 'd' - 'x');

    const std::string long600(600, 'q');
    char buf[512];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(zlibc::copy_string_bounded(buf, long600.c_str(), sizeof buf), 511u);
    EXPECT_EQ(std::strlen(buf), 511u);
    EXPECT_EQ(zlibc::copy_string_bounded(buf, "abc", sizeof buf), 3u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(zlibc::copy_string_bounded(buf, "abc", 0), 0u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(zlibc::copy_string_bounded(buf, "abc", 1), 0u);
    EXPECT_STREQ(buf, "");
}

std::uint32_t gMaskInHandler = 0;
int gHandled = 0;
void handler(int s) {
    gHandled = s;
    gMaskInHandler = GetTcb()->signalMask;
}

TEST(Raise, HandlerRunsWithItsMaskAdded) {
    h::Ucb* u = GetUcb();
    h::Tcb* t = GetTcb();
    u->signalAction[10] = reinterpret_cast<h::Word>(&handler);
    u->signalMask[10] = 0x30;
    t->signalMask = 0x2;
    EXPECT_EQ(zlibc::raise(10), 0);
    EXPECT_EQ(gHandled, 10);
    EXPECT_EQ(gMaskInHandler, 0x32u);
    EXPECT_EQ(t->signalMask, 0x2u);

    // Blocked: dropped without running.
    gHandled = 0;
    t->signalMask = 1u << 10;
    EXPECT_EQ(zlibc::raise(10), 0);
    EXPECT_EQ(gHandled, 0);

    u->signalAction[12] = h::kSigIgnore;
    EXPECT_EQ(zlibc::raise(12), 0);
    for (int bad : {0, 32, -1}) {
        zlibc::set_errno(0);
        EXPECT_EQ(zlibc::raise(bad), -1);
        EXPECT_EQ(zlibc::get_errno(), h::kEINVAL);
    }
}

TEST(RaiseDeathTest, DefaultActionEndsTheProcessWithTheSignalNumber) {
    EXPECT_EXIT(zlibc::raise(7), ::testing::ExitedWithCode(7), "");
}

class Locale : public ::testing::Test {
protected:
    // Writes the locale file with a given modification time.
    void file(const std::string& text, time_t mtime) {
        ztest::writeFile("/etc/default/locale", text);
        const struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, ztest::hostPath("/etc/default/locale").c_str(), t, 0), 0);
    }
};

TEST_F(Locale, ReadsTheSystemLocaleOnlyWhenTheFileMovesForward) {
    EXPECT_STREQ(zlibc::setlocale(0, nullptr), "POSIX");  // no file
    struct {
        const char* text;
        time_t mtime;
        const char* answer;
        int opens;  // opens of the file by this query
    } steps[] = {
        {"LANG=old\n", 0, "", 0},                         // never after the cache's time 0
        {"LANG=en_US.UTF-8", 100, "POSIX", 1},            // no line feed after the value
        {"LANG=abcdefghijklmnop\n", 200, "POSIX", 1},     // 16 characters
        {"NOTHING\n", 300, "POSIX", 1},                   // no "="
        {"A=1\nLANG=abcdefghijklmno\n", 400, "1", 1},     // the first "="
        {"LANG=en_US.UTF-8\n", 500, "en_US.UTF-8", 1},
        {"LANG=de_DE.UTF-8\n", 500, "en_US.UTF-8", 0},    // same time: the cache
        {"LANG=fr_FR.UTF-8\n", 450, "en_US.UTF-8", 0},    // time went back: the cache
        {"LANG=abcdefghijklmno\n", 600, "abcdefghijklmno", 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.text);
        file(s.text, s.mtime);
        const auto before = simhost::callCount(h::kOpen);
        EXPECT_STREQ(zlibc::setlocale(0, nullptr), s.answer);
        EXPECT_EQ(simhost::callCount(h::kOpen) - before, static_cast<std::uint64_t>(s.opens));
    }
    // A failed open answers "POSIX" and leaves the cache to be refreshed by the next query.
    file("LANG=C.UTF-8\n", 700);
    simhost::failNext(h::kOpen, h::kEIO);
    EXPECT_STREQ(zlibc::setlocale(2, nullptr), "POSIX");
    EXPECT_STREQ(zlibc::setlocale(2, nullptr), "C.UTF-8");
}

TEST_F(Locale, CategoriesAndRequestsToChange) {
    file("LANG=en_US.UTF-8\n", 100);
    EXPECT_STREQ(zlibc::setlocale(0, nullptr), "en_US.UTF-8");
    for (int category : {1, 3, 4}) EXPECT_STREQ(zlibc::setlocale(category, nullptr), "POSIX");
    EXPECT_STREQ(zlibc::setlocale(5, nullptr), "en_US.UTF-8");
    EXPECT_EQ(zlibc::setlocale(0, "C"), nullptr);
    EXPECT_EQ(zlibc::setlocale(1, ""), nullptr);
}

// An answer keeps its text when the locale changes later, and threads that query while the file
// changes see only whole names.
TEST_F(Locale, AnswersAreNeverRewritten) {
    file("LANG=en_US.UTF-8\n", 100);
    const char* english = zlibc::setlocale(0, nullptr);
    file("LANG=de_DE.UTF-8\n", 200);
    const char* german = zlibc::setlocale(0, nullptr);
    EXPECT_STREQ(english, "en_US.UTF-8");
    EXPECT_STREQ(german, "de_DE.UTF-8");

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const std::string name = zlibc::setlocale(0, nullptr);
                if (name != "en_US.UTF-8" && name != "de_DE.UTF-8" && name != "POSIX") ++torn;
            }
        });
    // Each version appears whole with its time (written beside the file, then renamed over it).
    for (int i = 0; i < 200; ++i) {
        ztest::writeFile("/etc/default/next", i % 2 == 0 ? "LANG=en_US.UTF-8\n" : "LANG=de_DE.UTF-8\n");
        const struct timespec t[2] = {{300 + i, 0}, {300 + i, 0}};
        const std::string next = ztest::hostPath("/etc/default/next");
        ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), t, 0), 0);
        ASSERT_EQ(std::rename(next.c_str(), ztest::hostPath("/etc/default/locale").c_str()), 0);
    }
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_STREQ(english, "en_US.UTF-8");
}

TEST(Entropy, Limits) {
    static unsigned char buf[65537];
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(zlibc::getEntropyBytes(buf, 65536), 0);
    int nonZero = 0;
    for (int i = 0; i < 1024; ++i) nonZero += buf[i] != 0;
    EXPECT_GT(nonZero, 900);

    const auto opens = simhost::callCount(h::kOpen);
    EXPECT_EQ(zlibc::getEntropyBytes(buf, 65537), -1);
    EXPECT_EQ(zlibc::getEntropyBytes(buf, 0), -1);
    EXPECT_EQ(zlibc::getEntropyBytes(nullptr, 16), -1);
    EXPECT_EQ(simhost::callCount(h::kOpen), opens);

    simhost::shortenNext(h::kRead, 100);  // a short read is not retried
    EXPECT_EQ(zlibc::getEntropyBytes(buf, 200), -1);
    simhost::failNext(h::kOpen, h::kENOENT);
    EXPECT_EQ(zlibc::getEntropyBytes(buf, 16), -1);
    EXPECT_EQ(simhost::callCount(h::kClose), simhost::callCount(h::kOpen) - 1);  // every open closed
}

}  // namespace
