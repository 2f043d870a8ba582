// A stand-in for the simulator and its library in tests of the Java side's ends: it connects to
// the Java side of ROOT as the simulator and the library's start-up do, step by step, and kills
// itself (SIGKILL: nothing of its own is closed or said) once STEP is done, or holds on:
//   probe           the simulator's check that a Java side listens (a connection that says nothing)
//   silent          then a channel opened through the host that never sends its connect request
//   command         then the command bridge (5), its handshake done
//   command+silent  then, beside the command bridge, a channel that never sends its request
//   data            then the data bridge (7) alone, its handshake done
//   both            then the command and the data bridge, as the library's start-up
//   hold            then the command and the data bridge, says so in one line and waits until it
//                   is killed
//
//   fake_native_side ROOT STEP
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/Bridge.h"
#include "simhost/confined_socket.h"
#include "simhost/host.h"
#include "zlibc/syscalls.h"

namespace {

bool probe(const std::string& root) {
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int dirFd = rootFd < 0 ? -1 : simhost::confined::openBeneath(rootFd, "/services", O_DIRECTORY);
    const bool live = dirFd >= 0 && simhost::confined::listensAt(dirFd, "jvm");
    for (const int fd : {dirFd, rootFd})
        if (fd >= 0) ::close(fd);
    return live;
}

int failed(const char* what) {
    std::fprintf(stderr, "fake_native_side: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return failed("usage: fake_native_side ROOT STEP");
    const std::string root = argv[1], step = argv[2];
    simhost::setRoot(root);
    if (!probe(root)) return failed("no Java side listens");
    if (step == "probe") ::raise(SIGKILL);
    hollowreed::bridge::Bridge command(5), data(7);  // both registered first, as the library does
    if (step == "silent") {
        if (zlibc::open("/services/jvm", zlibc::host::kOpenReadWrite) < 0) return failed("cannot open the channel");
        ::raise(SIGKILL);
    }
    if (step != "data" && !command.connect()) return failed("the command bridge did not connect");
    if (step == "command") ::raise(SIGKILL);
    if (step == "command+silent") {
        if (zlibc::open("/services/jvm", zlibc::host::kOpenReadWrite) < 0) return failed("cannot open the channel");
        ::raise(SIGKILL);
    }
    if (!data.connect()) return failed("the data bridge did not connect");
    if (step == "data" || step == "both") ::raise(SIGKILL);
    if (step == "hold") {
        std::fprintf(stderr, "fake_native_side: both channels are up\n");
        for (;;) ::pause();
    }
    return failed("unknown step");
}
