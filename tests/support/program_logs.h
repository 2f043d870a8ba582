// What tests of programs run in the background read as the programs go: a file's text (a log,
// a transcript; empty while it is missing), and a bounded wait for something to show.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace ztest {

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Looks up to `looks` times, 10 ms apart (generous: a loaded machine, a sanitizer's build).
inline bool waitFor(const std::function<bool()>& done, int looks = 6000) {
    for (int i = 0; i < looks; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace ztest
