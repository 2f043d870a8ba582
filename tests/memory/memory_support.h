// Shared by the memory tests: a platform client and an engine handler that record what reaches
// them, and the host log.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "debug_lines.h"
#include "memorymanagement/OutOfMemory.h"
#include "platform/Client.h"
#include "stub_client.h"

namespace mtest {

struct RecordingClient final : ztest::StubClient {
    int outOfMemory = 0;
    int lowMemory = 0;
    void reportOutOfMemory() override { ++outOfMemory; }
    void reportLowMemory() override { ++lowMemory; }
};

// Answers the scripted byte counts in turn (0 once the script is used up).
struct ScriptedHandler final : Zephrin::Platform::OutOfMemoryHandlerInterface {
    explicit ScriptedHandler(std::vector<std::size_t> script) : frees(std::move(script)) {}
    std::vector<std::size_t> frees;
    std::vector<std::size_t> sizes;  // the size of every call
    int shrinks = 0;
    std::size_t handleOutOfMemory(std::size_t size) override {
        const std::size_t n = sizes.size();
        sizes.push_back(size);
        return n < frees.size() ? frees[n] : 0;
    }
    void shrinkMemory() override { ++shrinks; }
};

inline long linesEqualTo(const std::string& text) {
    const auto lines = ztest::debugTexts();
    return std::count(lines.begin(), lines.end(), text);
}

inline long linesStartingWith(const std::string& prefix) {
    const auto lines = ztest::debugTexts();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

}  // namespace mtest
