// Reads the process's memory map.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace ztest {

// The permissions column ("rwxp") of the mapping holding an address, or "" when none does.
inline std::string protectionAt(const void* address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::uintptr_t from = 0, to = 0;
        char dash = 0;
        std::string perms;
        in >> std::hex >> from >> dash >> to >> perms;
        if (a >= from && a < to) return perms;
    }
    return "";
}

}  // namespace ztest
