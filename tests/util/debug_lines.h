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
