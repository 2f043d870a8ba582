// Shared helpers of the codec tests: run a QPI file through the four entry points.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "system_stderr.h"
#include "encoders/qpiencoder.h"
#include "engine/MemReader.h"
#include "imagecodecs/codec.h"

namespace codectest {

using Bytes = std::vector<std::uint8_t>;

// An output writer's first allocation: the whole picture (at most 64 MiB), as the engine sizes it
// from the header. A writer grown row by row reallocates to each row's end, which under the
// address sanitizer copies the whole buffer every time.
inline int pictureCapacity(unsigned w, unsigned h) {
    const std::uint64_t bytes = std::uint64_t{w} * h * 3;
    return bytes <= (std::uint64_t{64} << 20) ? static_cast<int>(bytes) : 0;
}

struct QpiResult {
    bool gotSize = false, gotPixels = false;
    unsigned width = 0, height = 0;
    Bytes rgba;
    std::string stderrText;
};

// Birth, GetWH, GetRGB (into a buffer sized from the reported size), Death, with the reader
// placed past the signature. stderr is captured.
inline QpiResult decodeQpi(const Bytes& file, MemoryManager* memory = MemoryManager::S(true)) {
    QpiResult r;
    MemReader reader(file.data(), static_cast<int>(file.size()));
    reader.Seek(8);
    ztest::captureSystemStderr();
    void* handle = QpiBirth(memory, &reader);
    r.gotSize = QpiGetWH(handle, &r.width, &r.height);
    if (r.gotSize) {
        r.rgba.assign(std::size_t{r.width} * r.height * 4 + 1, 0xEE);  // one guard byte
        r.gotPixels = QpiGetRGB(handle, r.rgba.data());
        EXPECT_EQ(r.rgba.back(), 0xEE);
        r.rgba.pop_back();
    }
    QpiDeath(handle);
    r.stderrText = ztest::capturedSystemStderr();
    return r;
}

// Fails the n-th allocation (counting from 0) and passes every other one.
class FailingMemory : public MemoryManager {
public:
    explicit FailingMemory(int failAt) : MemoryManager(1), failAt_(failAt) {}
    void* Malloc(std::size_t size) override { return count_++ == failAt_ ? nullptr : MemoryManager::Malloc(size); }
    int allocations() const { return count_; }

private:
    int failAt_;
    int count_ = 0;
};

// The RGBA pixels a frame should decode to.
inline Bytes expectedRgba(const Bytes& indices, const Bytes& palette, const Bytes* alpha) {
    Bytes out;
    for (std::uint8_t k : indices) {
        out.insert(out.end(), palette.begin() + 3 * k, palette.begin() + 3 * k + 3);
        out.push_back(alpha ? (*alpha)[k] : 255);
    }
    return out;
}

}  // namespace codectest
