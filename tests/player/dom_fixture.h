// What the DOM bridge tests share: wire bytes, one request or message through a bridge, object
// registration, and the fixture that checks every stand-in object is gone at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/DataList.h"
#include "debug_lines.h"
#include "dom/DOMBridge.h"
#include "simengine/dom.h"
#include "simhost/host.h"
#include "zlibc/stdlib.h"

namespace domtest {

using Zephrin::Bridge::DOMBridge;
using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
namespace dom = simengine::dom;
using Bytes = std::vector<std::uint8_t>;

inline const std::u16string kXhtml = u"http://www.w3.org/1999/xhtml";

// Wire bytes, little-endian.
struct Wire {
    // Bytes pile up in b in call order, and each writer returns the same Wire, so fields chain, as
    // in Wire().i32(h).str(u"x").b.
    Bytes b;
    Wire& u8(int v) {
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    // Low byte first, so u16(0x1234) appends 34 then 12.
    Wire& u16(int v) { return u8(v & 0xFF).u8((v >> 8) & 0xFF); }
    Wire& i32(std::int32_t v) {
        // Going through uint32 keeps the bit pattern of negatives: i32(-1) appends FF FF FF FF,
        // low half first.
        const auto u = static_cast<std::uint32_t>(v);
        return u16(static_cast<int>(u & 0xFFFF)).u16(static_cast<int>(u >> 16));
    }
    Wire& i64(std::int64_t v) {
        // The low 32 bits go first, then the high, so 0x123456789 becomes 89 67 45 23 01 00 00 00.
        return i32(static_cast<std::int32_t>(v & 0xFFFFFFFF)).i32(static_cast<std::int32_t>(v >> 32));
    }
    Wire& f32(float v) {
        std::uint32_t bits;
        // This copies the float's bit pattern rather than converting its value, so 1.5f goes out
        // as 00 00 C0 3F.
        std::memcpy(&bits, &v, 4);
        return i32(static_cast<std::int32_t>(bits));
    }
    Wire& str(const std::u16string& s) {
        // A tag byte 2, then the count of UTF-16 units, then each unit as a u16; str8 below uses
        // tag 1 and one byte per char.
        u8(2).i32(static_cast<std::int32_t>(s.size()));
        for (char16_t c : s) u16(c);
        return *this;
    }
    Wire& str8(const std::string& s) {
        u8(1).i32(static_cast<std::int32_t>(s.size()));
        for (char c : s) u8(static_cast<unsigned char>(c));
        return *this;
    }
};

// The reply to one request and how many payload bytes the bridge read.
struct Answer {
    Bytes reply;
    // How far the bridge's reader advanced, so a test can see a request that stopped before
    // reading its arguments.
    std::size_t read;
};

inline Answer send(DOMBridge& bridge, std::uint16_t id, const Bytes& payload) {
    // One byte more than the payload, so an empty payload still asks for a nonzero size; the
    // reader is told only payload.size().
    void* copy = zlibc::malloc(payload.size() + 1);
    if (!payload.empty()) std::memcpy(copy, payload.data(), payload.size());
    DataListReader reader(copy, payload.size());
    DataListWriter writer;
    bridge.onRequestReceived(id, reader, writer);
    const std::uint8_t* data = writer.data();
    // The writer's bytes are copied out before the writer leaves scope, and read is taken from the
    // reader after the request ran.
    return {Bytes(data, data + writer.size()), reader.position()};
}

inline void message(DOMBridge& bridge, std::uint16_t id, const Bytes& payload) {
    void* copy = zlibc::malloc(payload.size() + 1);
    if (!payload.empty()) std::memcpy(copy, payload.data(), payload.size());
    DataListReader reader(copy, payload.size());
    // Like send, but through onMessageReceived, which has no writer and so no reply.
    bridge.onMessageReceived(id, reader);
}

// Registers an object as writeObject does and answers its handle and written type.
inline std::pair<int, int> write(DOMBridge& bridge, void* object, std::uint16_t staticType) {
    DataListWriter w;
    bridge.writeObject(w, object, staticType);
    const std::uint8_t* d = w.data();
    // The handle is the first four bytes of writeObject's output, and the type is the two bytes
    // after it, low byte first.
    int handle = 0;
    std::memcpy(&handle, d, 4);
    return {handle, d[4] | (d[5] << 8)};
}

inline void freeHandles(DOMBridge& bridge, const std::vector<std::int32_t>& handles) {
    Wire w;
    // The count comes first, then each handle, all in one message.
    w.i32(static_cast<std::int32_t>(handles.size()));
    for (int h : handles) w.i32(h);
    message(bridge, 0x8001, w.b);
}

class DOMBridgeTest : public testing::Test {
protected:
    void SetUp() override {
        dom::resetProbe();
        simhost::clearDebugLines();
        // The baseline of live engine objects, taken after the probe reset, which TearDown
        // compares against.
        live = dom::liveObjects();
    }
    void TearDown() override {
        // The bridge goes first, so whatever it still holds is released before the count is
        // compared.
        bridge.reset();
        dom::resetProbe();
        dom::clearPageFixtures();
        EXPECT_EQ(dom::liveObjects(), live);
    }
    static bool logged(const std::string& text) {
        // Only a whole line that matches exactly counts.
        for (const auto& line : ztest::debugTexts())
            if (line == text) return true;
        return false;
    }
    std::unique_ptr<DOMBridge> bridge = std::make_unique<DOMBridge>();
    int live = 0;
};

}  // namespace domtest
