// A stand-in for the library that zephrin-sim loads (--library): its main reads one KEY VALUE
// pair, "MODE" and what it does.
//   MODE idle    waits for ever (the simulator's own start-up and end are what is looked at);
//   MODE say     writes a line to its standard output, then makes a semaphore (the sign that it
//                wrote), and waits for ever;
//   MODE fault   eight threads make and remove semaphores, shared-memory blocks and named pipes
//                without pause, and once each made a few, the main thread faults inside a host
//                call (a semaphore wait whose deadline lies at an address that is not mapped).
#include <atomic>
#include <cstdint>
#include <cstdio>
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
    if (std::strcmp(mode, "fault") != 0) idle();
    zlibc::mkdir("/sys", 0700);
    zlibc::mkdir("/sys/fifo", 0700);
    zlibc::sem_t* sem = zlibc::sem_open("/sys/sem/standin.main", h::kOpenCreate, 0600, 0);
    for (int i = 0; i < kThreads; ++i) {
        zlibc::pthread_t thread;
        zlibc::pthread_create(&thread, nullptr, makeAndRemove, reinterpret_cast<void*>(static_cast<std::intptr_t>(i)));
    }
    while (gRounds.load() < kThreads * kBlocksPerThread) pauseBriefly();
    const auto* unmapped = reinterpret_cast<const zlibc::timespec*>(std::uintptr_t{8});
    zlibc::sem_timedwait(sem, unmapped);
    idle();
}
