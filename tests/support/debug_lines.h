// Helpers for tests that look at what reached the host's debug log.
#pragma once

#include <string>
#include <vector>

#include "simhost/host.h"

namespace ztest {

inline std::vector<std::string> debugTexts() {
    std::vector<std::string> out;
    for (const auto& l : simhost::debugLines()) out.push_back(l.text);
    return out;
}

// Inside a death statement: turns the host's own copy of every debug line to stderr
// ("level: text") back on (tests start quiet), so the death output can be matched.
inline void echoDebugLinesToStderr() { simhost::setDebugQuiet(false); }

}  // namespace ztest

namespace ztest {

// The last line of a fatal path: "<kind> Crashed @ <source>, <line>, <function>", kind "QUEMO"
// (the event-loop utilities and the bridge) or "Webkit" (the platform and memory).
inline std::string crashLine(const char* kind, const std::string& source, int line, const std::string& function) {
    return std::string(kind) + " Crashed @ " + source + ", " + std::to_string(line) + ", " + function;
}

// A death test's expected stderr (a regular expression): a level-0 line, later the crash line.
inline std::string loggedThenCrashed(const std::string& message, const std::string& crash) {
    return "0: " + message + "\n.*" + crash;
}

}  // namespace ztest
