// Takes what reached the host's debug log, for the graphics tests.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "debug_lines.h"

namespace gtestlines {

// The texts logged so far; the log is emptied.
inline std::vector<std::string> take() {
    std::vector<std::string> out = ztest::debugTexts();
    simhost::clearDebugLines();
    return out;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

}  // namespace gtestlines
