// Helpers for tests that look at what reached the host's debug log.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "simhost/host.h"

namespace ztest {

inline std::vector<std::string> debugTexts() {
    std::vector<std::string> out;
    for (const auto& l : simhost::debugLines()) out.push_back(l.text);
    return out;
}

// Inside a death statement: copies every debug line to stderr as "level: text" (the host's own
// copy is off in tests), so the death output can be matched.
inline void echoDebugLinesToStderr() {
    simhost::setHook(zlibc::host::kDebugPrint, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        std::fprintf(stderr, "%d: %s\n", static_cast<int>(a.a[0]), reinterpret_cast<const char*>(a.a[1]));
        return std::nullopt;
    });
}

}  // namespace ztest
