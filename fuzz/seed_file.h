// How the seed writers write a seed: fuzz/corpus/DIR/seedN made whole or not at all
// (ztools::writeWholeFile), its directory made first. A seed that cannot be written ends the
// build step with one line and exit 1: a corpus is never left short without a word.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ztools/files.h"

namespace zseeds {

inline void writeBytes(const std::filesystem::path& dir, int n, const void* data, std::size_t size) {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const std::string path = (dir / ("seed" + std::to_string(n))).string();
    std::string error;
    if (!ztools::writeWholeFile(path, data, size, &error)) {
        std::fprintf(stderr, "fuzz seeds: cannot write %s: %s\n", path.c_str(), error.c_str());
        std::exit(1);
    }
}

inline void write(const std::filesystem::path& dir, int n, const std::vector<std::uint8_t>& bytes) {
    writeBytes(dir, n, bytes.data(), bytes.size());
}

// Any other contiguous container of bytes (std::string).
template <typename Bytes>
void write(const std::filesystem::path& dir, int n, const Bytes& bytes) {
    writeBytes(dir, n, bytes.data(), bytes.size());
}

}  // namespace zseeds
