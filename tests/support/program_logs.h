// Watching a program that runs in the background through the log it writes (its contents, and a
// bounded wait for what it should come to) and the host objects its sandbox root has in /dev/shm.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "simhost/names.h"

namespace ztest {

// Whether a wait status is an exit with `code`.
inline bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Kills each child of these that is still running, and waits for it.
inline void killIfRunning(std::initializer_list<pid_t> children) {
    for (const pid_t pid : children)
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
}

// The whole file ("" when it cannot be read).
inline std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The last line of a log, without its line feed.
inline std::string lastLine(const std::string& text) {
    std::string body = text;
    if (!body.empty() && body.back() == '\n') body.pop_back();
    const std::size_t start = body.rfind('\n');
    return body.substr(start == std::string::npos ? 0 : start + 1);
}

// Looks up to `looks` times, 10 ms apart (generous: a loaded machine, a sanitizer's build).
inline bool waitFor(const std::function<bool()>& done, int looks = 6000) {
    for (int i = 0; i < looks; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The objects of the sandbox root `root` in /dev/shm (named with its token), in order.
inline std::vector<std::string> devShmObjects(const std::string& root) {
    const std::string prefix = "zephrin." + simhost::names::sandboxToken(root) + ".";
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string name = entry.path().filename();
        if (name.rfind(prefix, 0) == 0 || name.rfind("sem." + prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace ztest
