// Connecting to the Java side's socket through the sandbox's confined resolution (the path
// opened with openat2 inside the root, O_PATH | O_NOFOLLOW, checked with fstat, connected
// through its /proc path) against a plain connect to the same path, in
// the same run. A thread accepts and closes every connection.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_sandbox.h"
#include "ratio_reporter.h"
#include "simhost/confined_socket.h"

namespace {

struct Sandbox {
    std::string root;
    int listener = -1;
    int rootFd = -1;  // the root stays open, as a long-running peer keeps it
    Sandbox() {
        root = zbench::sandboxRoot();
        std::filesystem::create_directories(root + "/services");
        listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/services/jvm", root.c_str());
        if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 128) != 0)
            std::abort();
        rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        std::thread([fd = listener] {
            for (;;) {
                const int c = ::accept(fd, nullptr, nullptr);
                if (c >= 0) ::close(c);
            }
        }).detach();
    }
};

const Sandbox& sandbox() {
    static const Sandbox* s = new Sandbox;
    return *s;
}

void BM_ConfinedConnect(benchmark::State& state) {
    const Sandbox& s = sandbox();
    for (auto _ : state) {
        const int target = simhost::confined::openBeneath(s.rootFd, "/services/jvm", O_NOFOLLOW);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (simhost::confined::connectTo(fd, target) != 0) state.SkipWithError("connect failed");
        ::close(fd);
        ::close(target);
    }
}
BENCHMARK(BM_ConfinedConnect);

void BM_PlainConnect(benchmark::State& state) {
    const Sandbox& s = sandbox();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s/services/jvm", s.root.c_str());
    for (auto _ : state) {
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            state.SkipWithError("connect failed");
        ::close(fd);
    }
}
BENCHMARK(BM_PlainConnect);

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("confined / plain connect time ratio (goal <= 1.2)", "BM_ConfinedConnect", "BM_PlainConnect");
    return 0;
}
