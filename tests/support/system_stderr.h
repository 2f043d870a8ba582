// Captures what the system library writes to its own stderr (zlibc::stderr), the way GoogleTest
// captures the process's: the stream is pointed at a file in the sandbox until read back.
#pragma once

#include <string>

#include "sandbox.h"
#include "zlibc/stdio.h"

namespace ztest {

inline constexpr const char* kSystemStderrFile = "/tmp/system-stderr.txt";

// Sets up the standard streams once, as the player's main does first (it logs two lines).
inline void startSystemStdio() {
    static const bool started = (zlibc::_initio(), true);
    (void)started;
}

inline void captureSystemStderr() {
    startSystemStdio();
    zlibc::fflush(zlibc::stderr);
    zlibc::freopen(kSystemStderrFile, "w", zlibc::stderr);
}

inline std::string capturedSystemStderr() {
    zlibc::fflush(zlibc::stderr);
    std::string text = readFile(kSystemStderrFile);
    zlibc::freopen("/dev/null", "w", zlibc::stderr);
    return text;
}

}  // namespace ztest
