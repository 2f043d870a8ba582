/*
 * Checks the revents bits zlibc::poll reports for host descriptors built on real pipes. It also
 * checks that a poll cut short by signals finishes inside the host without surfacing an error.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "simhost/host.h"
#include "zlibc/gate.h"
#include "zlibc/syscalls.h"

namespace {

namespace h = zlibc::host;

// A Linux pipe whose two ends the host has taken over: r and w are host descriptors.
struct Pipe {
    // -1 marks an end already closed by hand, so the destructor closes only what is still open.
    int r = -1, w = -1;
    Pipe() {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        r = simhost::adoptDescriptor(p[0]);
        w = simhost::adoptDescriptor(p[1]);
    }
    ~Pipe() {
        if (r >= 0) zlibc::close(r);
        if (w >= 0) zlibc::close(w);
    }
};

TEST(HostPoll, EventBitsAreTheHosts) {
    Pipe readable, hungUp, idle;
    ASSERT_EQ(zlibc::write(readable.w, "x", 1), 1);
    zlibc::close(hungUp.w);
    hungUp.w = -1;
    Pipe closed;
    // The number is kept after closing, so it names no descriptor and its record reports
    // kPollNval.
    const int stale = closed.r;
    zlibc::close(closed.r);
    closed.r = -1;
    zlibc::pollfd records[] = {
        {readable.r, h::kPollIn, 0},
        {hungUp.r, h::kPollIn, 0},
        {idle.w, h::kPollOut, 0},
        {idle.r, h::kPollIn, 0},
        {stale, h::kPollIn, 0},
    };
    // Four records have events; the idle read end, with nothing written to it, has none.
    EXPECT_EQ(zlibc::poll(records, 5, 0), 4);
    EXPECT_EQ(records[0].revents, h::kPollIn);
    EXPECT_EQ(records[1].revents, h::kPollHup);
    EXPECT_EQ(records[2].revents, h::kPollOut);
    EXPECT_EQ(records[3].revents, 0);
    EXPECT_EQ(records[4].revents, h::kPollNval);
}

std::atomic<int> gSignals{0};

TEST(HostPoll, AnInterruptedPollIsResumedInsideTheHost) {
    struct sigaction sa {};
    sa.sa_handler = [](int) { gSignals++; };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no automatic restart: poll sees EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
    Pipe p;
    const pthread_t target = pthread_self();
    std::atomic<bool> stop{false};
    std::thread interrupter([&] {
        while (!stop) {
            pthread_kill(target, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    zlibc::pollfd record{p.r, h::kPollIn, 0};
    zlibc::gate::tcb()->err = 0;
    // SIGUSR1 arrives every 5 ms and the handler does not restart calls, yet the 100 ms poll of an
    // empty pipe answers 0 with err untouched.
    EXPECT_EQ(zlibc::poll(&record, 1, 100), 0);
    EXPECT_EQ(zlibc::gate::tcb()->err, 0);
    stop = true;
    interrupter.join();
    EXPECT_GT(gSignals, 0);
}

}  // namespace
