// The unit of a bridge channel: a 28-byte datagram, little-endian.
//   0     flags: 0x80 system, 0x40 large payload (in the Fifo), 0x20 byte 3 carries a request
//         id, 0x10 request (only with 0x20; 0x20 without 0x10 is a reply)
//   1-2   type: message or request id, or the system type
//   3     request id (with 0x20, else 0)
//   4-27  inline payload, zero after the data (without 0x40)
//   4-7   with 0x40: payload length (int32); 8-27 zero
// Bytes 8-11 of a large datagram stay 0 on the wire: the buffer the receiver read the payload
// into is kept beside the 28 bytes, never inside them. The datagram owns that buffer (it is
// released with the datagram unless taken out), so a datagram moves but is never copied.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hollowreed::bridge {

class ChannelDatagram {
public:
    static constexpr std::size_t kSize = 28;
    static constexpr std::size_t kInlineSize = 24;
    static constexpr std::uint8_t kFlagSystem = 0x80;
    static constexpr std::uint8_t kFlagLarge = 0x40;
    static constexpr std::uint8_t kFlagRequestId = 0x20;
    static constexpr std::uint8_t kFlagRequest = 0x10;
    // System types (with kFlagSystem).
    static constexpr std::uint16_t kSystemConnect = 0;
    static constexpr std::uint16_t kSystemConnectAck = 1;
    static constexpr std::uint16_t kSystemClosed = 2;
    static constexpr std::uint16_t kSystemLogLevel = 3;

    ChannelDatagram() = default;
    explicit ChannelDatagram(const void* raw28);
    ChannelDatagram(ChannelDatagram&& other) noexcept;
    ChannelDatagram& operator=(ChannelDatagram&& other) noexcept;
    ChannelDatagram(const ChannelDatagram&) = delete;
    ChannelDatagram& operator=(const ChannelDatagram&) = delete;
    // Releases the large payload still held.
    virtual ~ChannelDatagram();

    // The 28 bytes.
    virtual std::uint8_t* data();
    const std::uint8_t* bytes() const { return bytes_; }

    bool isSystem() const { return (bytes_[0] & kFlagSystem) != 0; }
    void setSystem(bool on) { setFlag(kFlagSystem, on); }
    bool isLarge() const { return (bytes_[0] & kFlagLarge) != 0; }
    void setLarge(bool on) { setFlag(kFlagLarge, on); }
    bool hasRequestId() const { return (bytes_[0] & kFlagRequestId) != 0; }
    void setHasRequestId(bool on) { setFlag(kFlagRequestId, on); }
    // Reads flag 0x10 clear; writes flag 0x10 as the negation.
    bool isReply() const { return (bytes_[0] & kFlagRequest) == 0; }
    void setIsReply(bool reply) { setFlag(kFlagRequest, !reply); }
    std::uint16_t type() const;
    void setType(std::uint16_t type);
    std::uint8_t requestId() const { return bytes_[3]; }
    void setRequestId(std::uint8_t id) { bytes_[3] = id; }

    // Only with the large flag: 0 / null otherwise, and the length is not written otherwise.
    // Writing the length first zeroes bytes 4-27.
    std::int32_t largeLength() const;
    void setLargeLength(std::int32_t length);
    void* largePayload() const { return isLarge() ? largePayload_ : nullptr; }
    // Takes ownership of a buffer from zlibc::malloc (releasing the one held before); without the
    // large flag the buffer is released at once.
    void setLargePayload(void* buffer);
    // Hands the held buffer to the caller (release it with zlibc::free); null when none is held.
    void* takeLargePayload();
    // Only without the large flag: null / nothing otherwise. The write zeroes the 24 bytes and
    // copies at most 24.
    const std::uint8_t* inlinePayload() const { return isLarge() ? nullptr : bytes_ + 4; }
    void setInlinePayload(const void* payload, std::size_t n);

private:
    void setFlag(std::uint8_t flag, bool on) {
        bytes_[0] = static_cast<std::uint8_t>(on ? bytes_[0] | flag : bytes_[0] & ~flag);
    }

    std::uint8_t bytes_[kSize] = {};
    void* largePayload_ = nullptr;  // the receiver's buffer of a large payload; owned
};

// The datagram the bridge code passes around.
class BridgeDatagram : public ChannelDatagram {
public:
    using ChannelDatagram::ChannelDatagram;
};

// The header of a datagram of this type: a request id other than 0 sets flag 0x20 and the id,
// and flag 0x10 unless it is a reply; a payload of up to 24 bytes goes inline, a longer one only
// gives the large flag and length (its bytes travel through the Fifo).
BridgeDatagram datagramFor(std::uint16_t type, const void* payload, std::size_t n, std::uint8_t requestId,
                           bool isReply);

}  // namespace hollowreed::bridge
