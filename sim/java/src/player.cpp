/*
 * Builds the messages that create and drive a remote player, and reads its rendered canvas back
 * out of a shared-memory heap. createPlayer returns the handle, canvas offset and semaphore name
 * that CanvasReader and read need. read copies a 16-bit-per-pixel frame while holding that
 * semaphore, and writePng widens each pixel to RGB and saves the image.
 */
#include "simjava/player.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "simhost/names.h"
#include "zlibc/stdlib.h"
#include "zlibc/syscalls.h"
#include "ztools/png_output.h"

namespace simjava {

using hollowreed::bridge::DataListWriter;

namespace {
constexpr std::size_t kHeapSize = 3466240;
}

std::int64_t canvasBlockBytes(std::int32_t width, std::int32_t height) {
    // Each row takes 2 bytes per pixel, rounded up to a multiple of 4. The larger of the two
    // orientations plus a 16-byte header is returned; e.g. 3x2 gives max(2*8, 3*4)+16 = 32.
    auto stride = [](std::int64_t n) { return (2 * n + 3) & ~std::int64_t{3}; };
    const std::int64_t w = width, h = height;
    return 16 + std::max(h * stride(w), w * stride(h));
}

bool createPlayer(Peer& peer, std::int32_t javaId, const std::string& name, std::int32_t width, std::int32_t height,
                  CreatedPlayer& out, int timeoutMs) {
    DataListWriter w;
    w.writeInt32(javaId);
    w.writeString(static_cast<int>(name.size()), name.data());
    w.writeInt32(width);
    w.writeInt32(height);
    Peer::Received reply;
    if (peer.call(0x200, &w, reply, timeoutMs) != Channel::Status::kOk) return false;
    auto r = reply.reader();
    out.handle = r->readInt32();
    out.canvasOffset = r->readInt32();
    int n = 0;
    char* semaphore = r->readString(&n);
    // A null string comes back as empty; the buffer is freed either way.
    out.semaphoreName = semaphore == nullptr ? "" : std::string(semaphore, static_cast<std::size_t>(n));
    zlibc::free(semaphore);
    return true;
}

bool postPlayerCommand(Peer& peer, std::uint16_t type, std::int32_t handle, std::vector<std::int32_t> values) {
    DataListWriter w;
    w.writeInt32(handle);
    for (std::int32_t v : values) w.writeInt32(v);
    return peer.post(type, &w);
}

bool loadUrl(Peer& peer, std::int32_t handle, const std::string& url) {
    DataListWriter w;
    w.writeInt32(handle);
    w.writeString(static_cast<int>(url.size()), url.data());
    // The url is followed by a null string (length -1) and a zero byte; the post does not wait for
    // a reply.
    w.writeString(-1, nullptr);
    w.writeUInt8(0);
    return peer.post(0x202, &w);
}

CanvasReader::CanvasReader(const std::string& root, int nativePid, const std::string& semaphoreName) {
    const std::string name = simhost::names::sharedMemoryName(root, "ZephrinWebKitHeap", nativePid);
    const int fd = shm_open(name.c_str(), O_RDONLY, 0);
    if (fd >= 0) {
        // The descriptor is closed right after mmap, which is fine because the mapping stays valid
        // until munmap in the destructor.
        void* view = mmap(nullptr, kHeapSize, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (view != MAP_FAILED) {
            view_ = static_cast<const std::uint8_t*>(view);
            size_ = kHeapSize;
        }
    }
    zlibc::sem_t* s = zlibc::sem_open(semaphoreName.c_str(), 0, 0, 0);
    // The semaphore must already exist, since no create flag is passed; only a usable handle is
    // kept.
    if (s != nullptr && s != reinterpret_cast<zlibc::sem_t*>(-1)) semaphore_ = s;
}

CanvasReader::~CanvasReader() {
    if (view_ != nullptr) munmap(const_cast<std::uint8_t*>(view_), size_);
    if (semaphore_ != nullptr) zlibc::sem_close(static_cast<zlibc::sem_t*>(semaphore_));
}

bool CanvasReader::read(std::int32_t canvasOffset, Canvas& out) {
    if (!ready() || canvasOffset < 0 || static_cast<std::size_t>(canvasOffset) + 16 > size_) return false;
    auto* s = static_cast<zlibc::sem_t*>(semaphore_);
    if (zlibc::sem_wait(s) != 0) return false;
    std::int32_t header[4];
    std::memcpy(header, view_ + canvasOffset, 16);
    // The header is width, stride, height and pixel offset as int32s; e.g. stride 200 and height
    // 50 give 10000 pixel bytes.
    const std::int64_t bytes = std::int64_t{header[1]} * header[2];
    // All four values must be non-negative, a row must hold 2 bytes per pixel, and the pixels must
    // lie inside the mapping; otherwise out is left unchanged.
    const bool fits = header[0] >= 0 && header[1] >= 0 && header[2] >= 0 && header[3] >= 0 &&
                      std::int64_t{header[0]} * 2 <= header[1] && std::uint64_t(header[3]) + std::uint64_t(bytes) <= size_;
    if (fits) {
        out.width = header[0];
        out.stride = header[1];
        out.height = header[2];
        out.pixels.assign(view_ + header[3], view_ + header[3] + bytes);
    }
    // Posted on both paths so a bad header does not leave the semaphore taken.
    zlibc::sem_post(s);
    return fits;
}

void widen565(std::uint16_t pixel, std::uint8_t rgb[3]) {
    const unsigned r = pixel >> 11, g = (pixel >> 5) & 0x3F, b = pixel & 0x1F;
    // Copying the top bits into the low bits maps full scale to 255 and 0 to 0; e.g. r=31 gives
    // 248|7 = 255.
    rgb[0] = static_cast<std::uint8_t>((r << 3) | (r >> 2));
    rgb[1] = static_cast<std::uint8_t>((g << 2) | (g >> 4));
    rgb[2] = static_cast<std::uint8_t>((b << 3) | (b >> 2));
}

bool writePng(const Canvas& canvas, const std::string& path, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (canvas.width <= 0 || canvas.height <= 0) {
        *error = "an empty canvas";
        return false;
    }
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(canvas.width) * static_cast<std::size_t>(canvas.height) * 3);
    for (int y = 0; y < canvas.height; ++y) {
        const std::uint8_t* src = canvas.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(canvas.stride);
        for (int x = 0; x < canvas.width; ++x) {
            std::uint16_t p;
            // memcpy reads each pixel in host byte order without needing 2-byte alignment.
            std::memcpy(&p, src + x * 2, 2);
            widen565(p, &rgb[(static_cast<std::size_t>(y) * static_cast<std::size_t>(canvas.width) + static_cast<std::size_t>(x)) * 3]);
        }
    }
    return ztools::writePng(path, static_cast<unsigned>(canvas.width), static_cast<unsigned>(canvas.height), 3, rgb,
                            error);
}

}  // namespace simjava
