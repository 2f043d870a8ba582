// A stand-in for the library that zephrin-sim loads (--library): its main reads the KEY VALUE
// pair "MODE" and what it does (with one more pair for an exit and a fault).
//   MODE idle    waits for ever (the simulator's own start-up and end are what is looked at);
//   MODE say     writes a line to its standard output, then makes a semaphore (the sign that it
//                wrote), and waits for ever;
//   MODE exit    makes a semaphore, a shared-memory block and a named pipe, then ends through its
//                exit call with the status that STATUS N after it gives;
//   MODE fault   eight threads make and remove semaphores, shared-memory blocks and named pipes
//                without pause, and once each made a few, the main thread faults inside a host
//                call (a semaphore wait whose deadline lies at an address that is not mapped);
//                with TERM N after it, a thread of its own sends the process SIGTERM N
//                microseconds after (N negative: before) the fault's moment.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zlibc/host_abi.h"
#include "zlibc/pthread.h"
#include "zlibc/stdio.h"
#include "zlibc/syscalls.h"

namespace {

namespace h = zlibc::host;

constexpr int kThreads = 8;
constexpr int kBlocksPerThread = 4;  // each a new object in /dev/shm, removed only at the end
std::atomic<int> gRounds{0};

void pauseBriefly() {
    const zlibc::timespec step{0, 1000000};
    zlibc::nanosleep(&step, nullptr);
}

void* makeAndRemove(void* argument) {
    const int thread = static_cast<int>(reinterpret_cast<std::intptr_t>(argument));
    for (int round = 0;; ++round) {
        char name[64];
        std::snprintf(name, sizeof name, "/sys/sem/standin.%d.%d", thread, round);
        zlibc::sem_t* sem = zlibc::sem_open(name, h::kOpenCreate | h::kOpenExclusive, 0600, 0);
        char pipe[64];
        std::snprintf(pipe, sizeof pipe, "/sys/fifo/standin_%d_%d", thread, round);
        const int piped = zlibc::mkfifo(pipe, 0600);
        if (round < kBlocksPerThread) {
            char path[32];
            std::snprintf(path, sizeof path, "standin.%d", thread);
            zlibc::shmget(zlibc::ftok(path, round), 4096, 0x41000);
        }
        if (sem != nullptr) {
            zlibc::sem_close(sem);
            zlibc::sem_unlink(name);
        }
        if (piped == 0) zlibc::unlink(pipe);
        if (sem == nullptr || piped != 0) pauseBriefly();  // refused: the process is ending
        gRounds.fetch_add(1);
    }
}

// The monotonic clock in microseconds.
std::int64_t nowUs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void waitUntilUs(std::int64_t when) {
    while (nowUs() < when) {
    }
}

std::int64_t gTermAtUs = 0;

void* sendTerm(void*) {
    waitUntilUs(gTermAtUs);
    ::kill(::getpid(), SIGTERM);
    return nullptr;
}

[[noreturn]] void idle() {
    for (;;) {
        const zlibc::timespec second{1, 0};
        zlibc::nanosleep(&second, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc >= 3 && std::strcmp(argv[1], "MODE") == 0 ? argv[2] : "idle";
    if (std::strcmp(mode, "say") == 0) {
        zlibc::_initio();
        zlibc::fputs("standin: a line for standard output\n", zlibc::stdout);
        zlibc::fflush(zlibc::stdout);
        zlibc::sem_open("/sys/sem/standin.say", h::kOpenCreate, 0600, 0);
        idle();
    }
    if (std::strcmp(mode, "exit") == 0) {
        zlibc::mkdir("/sys", 0700);
        zlibc::mkdir("/sys/fifo", 0700);
        zlibc::sem_open("/sys/sem/standin.exit", h::kOpenCreate, 0600, 0);
        zlibc::shmget(zlibc::ftok("standin.exit", 1), 4096, 0x41000);
        zlibc::mkfifo("/sys/fifo/standin_exit", 0600);
        zlibc::_exit(argc >= 5 && std::strcmp(argv[3], "STATUS") == 0 ? std::atoi(argv[4]) : 0);
    }
    if (std::strcmp(mode, "fault") != 0) idle();
    zlibc::mkdir("/sys", 0700);
    zlibc::mkdir("/sys/fifo", 0700);
    zlibc::sem_t* sem = zlibc::sem_open("/sys/sem/standin.main", h::kOpenCreate, 0600, 0);
    for (int i = 0; i < kThreads; ++i) {
        zlibc::pthread_t thread;
        zlibc::pthread_create(&thread, nullptr, makeAndRemove, reinterpret_cast<void*>(static_cast<std::intptr_t>(i)));
    }
    while (gRounds.load() < kThreads * kBlocksPerThread) pauseBriefly();
    // The fault comes 2 ms from now (time for the sending thread to start), SIGTERM around it.
    const std::int64_t faultAtUs = nowUs() + 2000;
    if (argc >= 5 && std::strcmp(argv[3], "TERM") == 0) {
        gTermAtUs = faultAtUs + std::atoll(argv[4]);
        zlibc::pthread_t thread;
        zlibc::pthread_create(&thread, nullptr, sendTerm, nullptr);
    }
    waitUntilUs(faultAtUs);
    const auto* unmapped = reinterpret_cast<const zlibc::timespec*>(std::uintptr_t{8});
    zlibc::sem_timedwait(sem, unmapped);
    idle();
}
