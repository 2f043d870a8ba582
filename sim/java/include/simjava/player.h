// The Java side's view of a player: the create request and the commands that drive a page, and
// the canvas reader (the graphics heap mapped read-only, copied under the canvas semaphore).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "simjava/peer.h"

namespace simjava {

// The block the library makes for a page's canvas: a 16-byte header and RGB565 rows of
// (2 x width + 3) & ~3 bytes, with room for the page turned either way.
std::int64_t canvasBlockBytes(std::int32_t width, std::int32_t height);
// The largest block the library's shared graphics heap gives a canvas. The heap's 3,466,240
// bytes are handed to its allocator in whole 64 KB units (3,407,872 bytes), less 88 bytes of the
// allocator's own. A larger page gets no player (the create request answers zeros): at most
// 1304 x 1306, 480 x 3548 or 4096 x 414.
constexpr std::int64_t kLargestCanvasBlock = 3407784;

struct CreatedPlayer {
    std::int32_t handle = 0;
    std::int32_t canvasOffset = 0;
    std::string semaphoreName;  // empty when no player was made
};

// Request 0x200 on the command bridge; waits for its reply (dispatching what comes meanwhile).
bool createPlayer(Peer& peer, std::int32_t javaId, const std::string& name, std::int32_t width,
                  std::int32_t height, CreatedPlayer& out, int timeoutMs = 10000);
// Messages with a player handle followed by int32 values (0x20d, 0x934, 0x935, 0x938, ...).
bool postPlayerCommand(Peer& peer, std::uint16_t type, std::int32_t handle, std::vector<std::int32_t> values = {});
// 0x202: load a URL.
bool loadUrl(Peer& peer, std::int32_t handle, const std::string& url);

// A copy of a canvas: width, stride in bytes, height, RGB565 pixels.
struct Canvas {
    std::int32_t width = 0;
    std::int32_t stride = 0;
    std::int32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

class CanvasReader {
public:
    // root: the sandbox; nativePid: the library's process (the heap is named after it).
    CanvasReader(const std::string& root, int nativePid, const std::string& semaphoreName);
    ~CanvasReader();
    CanvasReader(const CanvasReader&) = delete;
    CanvasReader& operator=(const CanvasReader&) = delete;
    bool ready() const { return view_ != nullptr && semaphore_ != nullptr; }
    // Copies the canvas at the offset under the semaphore. False for a header that does not fit
    // the heap.
    bool read(std::int32_t canvasOffset, Canvas& out);

private:
    const std::uint8_t* view_ = nullptr;
    std::size_t size_ = 0;
    void* semaphore_ = nullptr;
};

// RGB565 widened to 8 bits a channel by bit replication, written whole or not at all; false (with
// the reason) when the file cannot be written.
bool writePng(const Canvas& canvas, const std::string& path, std::string* error = nullptr);
// One pixel widened the same way.
void widen565(std::uint16_t pixel, std::uint8_t rgb[3]);

}  // namespace simjava
