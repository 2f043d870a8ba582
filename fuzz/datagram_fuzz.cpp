// The datagram header a peer sends: the input's first 28 bytes are the header, the rest what the
// peer put into its ring. Every field must decode from its own bytes whatever the flags say, and a
// large payload the ring holds must arrive whole and unchanged through the receive path (the
// ring read into a growing buffer); nothing is read outside the header or the block (ASan).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bridge/BridgeConnection.h"
#include "bridge/Datagram.h"
#include "bridge/Fifo.h"
#include "zlibc/stdlib.h"

using hollowreed::bridge::BridgeConnection;
using hollowreed::bridge::BridgeDatagram;
using hollowreed::bridge::ChannelDatagram;
using hollowreed::bridge::Fifo;

namespace {

zlibc::sem_t* fakeSemaphore(int n) { return reinterpret_cast<zlibc::sem_t*>(static_cast<std::intptr_t>(n)); }

constexpr std::size_t kRingData = 1024;
constexpr std::size_t kSegment = Fifo::kControlSize + 2 * kRingData;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < ChannelDatagram::kSize) return 0;
    auto* raw = static_cast<std::uint8_t*>(std::malloc(ChannelDatagram::kSize));
    std::memcpy(raw, data, ChannelDatagram::kSize);
    BridgeDatagram datagram(raw);
    std::free(raw);

    const std::uint8_t flags = data[0];
    if (datagram.isSystem() != ((flags & 0x80) != 0) || datagram.isLarge() != ((flags & 0x40) != 0) ||
        datagram.hasRequestId() != ((flags & 0x20) != 0) || datagram.isReply() != ((flags & 0x10) == 0))
        std::abort();
    if (datagram.type() != (data[1] | data[2] << 8) || datagram.requestId() != data[3]) std::abort();
    if (std::memcmp(datagram.bytes(), data, ChannelDatagram::kSize) != 0) std::abort();
    std::int32_t length = 0;
    std::memcpy(&length, data + 4, 4);
    if (!datagram.isLarge()) {
        if (datagram.largeLength() != 0 || datagram.largePayload() != nullptr) std::abort();
        if (std::memcmp(datagram.inlinePayload(), data + 4, ChannelDatagram::kInlineSize) != 0) std::abort();
        return 0;
    }
    if (datagram.inlinePayload() != nullptr || datagram.largeLength() != length) std::abort();

    // The peer (endpoint 1) writes what follows the header into its ring; the receive path of
    // endpoint 0 reads the announced length when the ring holds it (a longer wait would back off
    // for seconds and then end the process, as a lost payload does).
    const std::size_t carried = std::min(size - ChannelDatagram::kSize, kRingData);
    if (length < 0 || static_cast<std::size_t>(length) > carried) return 0;
    auto* block = static_cast<std::uint8_t*>(std::malloc(kSegment));
    Fifo native;
    native.initialize(true, 5, 1234, block, kSegment,
                      {.writeSemaphore = fakeSemaphore(1), .readSemaphore = fakeSemaphore(2)});
    Fifo peer;
    peer.initialize(false, 5, 1234, block, kSegment,
                    {.attach = true, .writeSemaphore = fakeSemaphore(2), .readSemaphore = fakeSemaphore(1)});
    int moved = 0;
    if (!native.isInitialized(nullptr) || !peer.isInitialized(nullptr) ||
        peer.write(data + ChannelDatagram::kSize, 0, static_cast<int>(carried), &moved) != Fifo::kOk ||
        static_cast<std::size_t>(moved) != carried)
        std::abort();
    BridgeConnection::readFifoForDatagram(native, datagram);
    const void* payload = datagram.largePayload();
    if (payload == nullptr || std::memcmp(payload, data + ChannelDatagram::kSize, static_cast<std::size_t>(length)) != 0)
        std::abort();
    std::free(block);
    return 0;
}
