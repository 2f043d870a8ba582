// The host's debug log as plain texts, for the graphics tests.
#pragma once

#include <string>
#include <vector>

#include "simhost/host.h"

namespace gtestlines {

inline std::vector<std::string> take() {
    std::vector<std::string> out;
    for (const auto& l : simhost::debugLines()) out.push_back(l.text);
    simhost::clearDebugLines();
    return out;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l == text) return true;
    return false;
}

}  // namespace gtestlines
