// Attaching to a peer's shared block: the input is the block (control block, both ring
// descriptors and the data areas) as the peer left it, followed by a script of transfers. The
// attach must accept only a block with the magic and version, every transfer must check the ring
// descriptor out of the block before using it (refusing indices, sizes and counts that do not fit
// the segment), move no more than asked or held, and touch nothing outside the block (ASan).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge/Fifo.h"

using hollowreed::bridge::Fifo;
using hollowreed::bridge::SharedRingDescriptor;

namespace {

// Two semaphores standing for the ones the bridge would open by name (no host here: taking and
// releasing them answers 0).
zlibc::sem_t* fakeSemaphore(int n) { return reinterpret_cast<zlibc::sem_t*>(static_cast<std::intptr_t>(n)); }

// The check a transfer must make, stated on its own: the descriptor names a ring of the segment's
// data-area size, both indices lie inside it and the count agrees with them.
bool acceptable(const SharedRingDescriptor& d, std::size_t blockSize) {
    const std::uint32_t area = Fifo::dataSize(blockSize);
    if (d.maxSize != area || d.headIdx >= area || d.tailIdx >= area) return false;
    if (d.headIdx != d.tailIdx) return d.count == (d.tailIdx + area - d.headIdx) % area;
    return d.count == 0 || d.count == area;
}

SharedRingDescriptor descriptorAt(const std::uint8_t* block, std::size_t at) {
    SharedRingDescriptor d;
    std::memcpy(&d, block + at, sizeof d);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first byte sets how many script bytes close the input; the block is what lies between.
    const std::size_t scriptLength = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::size_t blockSize = size - 1 - scriptLength;
    const std::uint8_t* script = data + 1 + blockSize;
    // The block as an exact-size heap copy: ASan reports any access beyond it.
    std::uint8_t* block = static_cast<std::uint8_t*>(std::malloc(blockSize == 0 ? 1 : blockSize));
    if (blockSize != 0) std::memcpy(block, data + 1, blockSize);

    Fifo fifo;
    fifo.initialize(false, 5, 1234, block, blockSize,
                    {.attach = true, .writeSemaphore = fakeSemaphore(1), .readSemaphore = fakeSemaphore(2)});
    int code = -1;
    const bool attached = fifo.isInitialized(&code);
    std::uint32_t magic = 0, version = 0;
    if (blockSize >= Fifo::kControlSize) {
        std::memcpy(&magic, block, 4);
        std::memcpy(&version, block + 4, 4);
    }
    const bool wellFormed = blockSize >= Fifo::kControlSize && magic == Fifo::kMagic && version == Fifo::kVersion;
    if (attached != wellFormed) std::abort();
    if (!attached) {
        std::free(block);
        return 0;
    }
    std::vector<std::uint8_t> buffer(64);
    for (std::size_t i = 0; i < scriptLength; ++i) {
        const int n = script[i] >> 2;  // 0 to 63 bytes
        int moved = -1;
        const bool reading = (script[i] & 1) == 0;
        // Endpoint 1 reads ring 0 (descriptor at 8) and writes ring 1 (descriptor at 32).
        const std::size_t at = reading ? 8 : 32;
        const SharedRingDescriptor before = descriptorAt(block, at);
        int result;
        if (!reading)
            result = fifo.write(buffer.data(), 0, n, &moved);
        else if ((script[i] & 2) != 0)
            result = fifo.read(buffer.data(), 0, n, &moved);
        else
            result = fifo.peek(0, buffer.data(), n, &moved);
        if (!acceptable(before, blockSize)) {
            // Refused: nothing moved and the descriptor is as the peer left it.
            if (result != Fifo::kInvalidRing || std::memcmp(block + at, &before, sizeof before) != 0) std::abort();
            continue;
        }
        if (result != Fifo::kOk || moved < 0 || moved > n) std::abort();
        const std::uint32_t held = before.count;
        if (reading ? static_cast<std::uint32_t>(moved) > held : static_cast<std::uint32_t>(moved) > before.maxSize - held)
            std::abort();
        // What goes back into the block is a descriptor the next check accepts.
        if (!acceptable(descriptorAt(block, at), blockSize)) std::abort();
    }
    std::free(block);
    return 0;
}
