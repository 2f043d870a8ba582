// The sandbox of a benchmark program: made once (/tmp/zephrin-bench-XXXXXX), handed to the
// simulated host, and removed with the host objects named in it (/dev/shm) when the program
// exits (exit or quick_exit), and when SIGINT, SIGTERM or SIGHUP stops it (then it ends by that
// signal). Only the process that made it removes it.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "simhost/host.h"
#include "simhost/names.h"
#include "simhost/sandbox_removal.h"

namespace zbench {

namespace sandbox_detail {
inline char root[256];
inline char shmPrefix[64];
inline pid_t owner = 0;

inline void remove() {
    if (owner == ::getpid()) simhost::removeSandbox(root, shmPrefix);
}

inline void removeAndEnd(int signal) {
    remove();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}
}  // namespace sandbox_detail

inline const std::string& sandboxRoot() {
    static const std::string made = [] {
        namespace d = sandbox_detail;
        std::snprintf(d::root, sizeof d::root, "/tmp/zephrin-bench-XXXXXX");
        if (::mkdtemp(d::root) == nullptr) throw std::runtime_error("no sandbox directory");
        d::owner = ::getpid();
        std::snprintf(d::shmPrefix, sizeof d::shmPrefix, "zephrin.%s.", simhost::names::sandboxToken(d::root).c_str());
        std::atexit(d::remove);
        std::at_quick_exit(d::remove);
        for (int stop : {SIGINT, SIGTERM, SIGHUP}) std::signal(stop, d::removeAndEnd);
        simhost::setRoot(d::root);
        return std::string(d::root);
    }();
    return made;
}

}  // namespace zbench
