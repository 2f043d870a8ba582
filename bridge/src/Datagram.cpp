/*
 * Holds a fixed header of kSize raw bytes plus an optional heap payload that the object owns and
 * frees with zlibc::free, so a move hands the pointer over and leaves the source empty. The type
 * is stored little-endian in bytes 1 and 2. From byte 4 the header carries either up to
 * kInlineSize inline payload bytes or, for a large datagram, its 32-bit length. datagramFor picks
 * between the two by payload size.
 */
#include "bridge/Datagram.h"

#include <algorithm>
#include <cstring>

#include "zlibc/stdlib.h"

namespace hollowreed::bridge {

ChannelDatagram::ChannelDatagram(const void* raw28) { std::memcpy(bytes_, raw28, kSize); }

ChannelDatagram::ChannelDatagram(ChannelDatagram&& other) noexcept : largePayload_(other.largePayload_) {
    std::memcpy(bytes_, other.bytes_, kSize);
    other.largePayload_ = nullptr;
}

ChannelDatagram& ChannelDatagram::operator=(ChannelDatagram&& other) noexcept {
    if (this == &other) return *this;
    zlibc::free(largePayload_);
    std::memcpy(bytes_, other.bytes_, kSize);
    largePayload_ = other.largePayload_;
    other.largePayload_ = nullptr;
    return *this;
}

ChannelDatagram::~ChannelDatagram() { zlibc::free(largePayload_); }

std::uint8_t* ChannelDatagram::data() { return bytes_; }

// Example: bytes 1 and 2 holding 0x34 and 0x12 give type 0x1234.
std::uint16_t ChannelDatagram::type() const { return static_cast<std::uint16_t>(bytes_[1] | bytes_[2] << 8); }

void ChannelDatagram::setType(std::uint16_t type) {
    bytes_[1] = static_cast<std::uint8_t>(type);
    bytes_[2] = static_cast<std::uint8_t>(type >> 8);
}

std::int32_t ChannelDatagram::largeLength() const {
    if (!isLarge()) return 0;
    std::int32_t length;
    std::memcpy(&length, bytes_ + 4, 4);
    return length;
}

void ChannelDatagram::setLargeLength(std::int32_t length) {
    if (!isLarge()) return;
    // Clears the whole inline area first so no old payload bytes trail the length.
    std::memset(bytes_ + 4, 0, kInlineSize);
    std::memcpy(bytes_ + 4, &length, 4);
}

void ChannelDatagram::setLargePayload(void* buffer) {
    zlibc::free(largePayload_);
    largePayload_ = nullptr;
    // Ownership of buffer always passes in: a datagram that is not large frees it at once instead
    // of keeping it.
    if (isLarge())
        largePayload_ = buffer;
    else
        zlibc::free(buffer);
}

void* ChannelDatagram::takeLargePayload() {
    void* buffer = largePayload_;
    largePayload_ = nullptr;
    return buffer;
}

void ChannelDatagram::setInlinePayload(const void* payload, std::size_t n) {
    if (isLarge()) return;
    std::memset(bytes_ + 4, 0, kInlineSize);
    if (payload != nullptr) std::memcpy(bytes_ + 4, payload, std::min(n, kInlineSize));
}

BridgeDatagram datagramFor(std::uint16_t type, const void* payload, std::size_t n, std::uint8_t requestId,
                           bool isReply) {
    BridgeDatagram d;
    d.setType(type);
    if (requestId != 0) {
        d.setHasRequestId(true);
        d.setRequestId(requestId);
        d.setIsReply(isReply);
    }
    // For a large payload only the length is recorded, not the bytes. Example: n = kInlineSize + 1
    // marks it large, while n = 0 leaves the inline area untouched.
    if (n > ChannelDatagram::kInlineSize) {
        d.setLarge(true);
        d.setLargeLength(static_cast<std::int32_t>(n));
    } else if (n > 0) {
        d.setInlinePayload(payload, n);
    }
    return d;
}

}  // namespace hollowreed::bridge
