// Death tests see only stderr: this copies every host debug-log line there as "level: text".
#pragma once

#include <cstdio>

#include "simhost/host.h"
#include "zlibc/host_abi.h"

namespace ztest {

inline void echoHostLog() {
    simhost::setHook(zlibc::host::kDebugPrint, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
        std::fprintf(stderr, "%d: %s\n", static_cast<int>(a.a[0]), reinterpret_cast<const char*>(a.a[1]));
        return std::nullopt;
    });
}

}  // namespace ztest
