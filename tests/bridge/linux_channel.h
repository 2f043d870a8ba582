// Until the simulated host serves the channel, tests forward the host's read, write and poll
// calls to Linux descriptors (writes never raise SIGPIPE).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "simhost/host.h"
#include "zlibc/gate.h"

namespace ztest {

// Converts a Linux return value to the host convention. A non-negative value passes through;
// otherwise the Linux errno is mapped to the host code, stored in the thread's err, and -1 is
// returned.
inline std::intptr_t linuxResult(long r) {
    if (r >= 0) return r;
    zlibc::gate::tcb()->err = simhost::hostErrno(errno);
    return -1;
}

inline void forwardChannelCallsToLinux() {
    namespace h = zlibc::host;
    simhost::setHook(h::kRead, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        return linuxResult(::read(static_cast<int>(a.a[0]), reinterpret_cast<void*>(a.a[1]), a.a[2]));
    });
    // Because send is used, the descriptor must be a socket, and a failed send reaches the caller
    // as -1 through linuxResult.
    simhost::setHook(h::kWrite, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        return linuxResult(
            ::send(static_cast<int>(a.a[0]), reinterpret_cast<const void*>(a.a[1]), a.a[2], MSG_NOSIGNAL));
    });
    simhost::setHook(h::kPoll, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        auto* records = reinterpret_cast<h::PollRecord*>(a.a[0]);
        // Host records are copied into pollfd entries with revents cleared, and after ::poll only
        // revents is copied back.
        std::vector<pollfd> p(a.a[1]);
        for (std::size_t i = 0; i < p.size(); ++i) p[i] = {records[i].fd, records[i].events, 0};
        const int r = ::poll(p.data(), p.size(), static_cast<int>(a.a[2]));
        for (std::size_t i = 0; i < p.size(); ++i) records[i].revents = p[i].revents;
        return linuxResult(r);
    });
}

}  // namespace ztest
