// The data bridge's dispatch with random payloads: the first byte picks the message (0x100-0x104),
// the second whether the payload names the live player and stream (written over its first eight
// bytes) and in which event the listener deletes the chain.
#include <cstdint>
#include <cstring>

#include "players/ConnectionStream.h"
#include "players/Player.h"
#include "players/ZephrinBridge.h"
#include "zlibc/stdlib.h"

namespace {

using Zephrin::Runtime::BrowserConnectionStream;

// Reads every byte each callback hands it, so ASan reports a pointer into freed memory. It deletes
// the filter chain from inside the first callback whose kind equals deleteIn: status 0, header 1,
// data 2, done 3, bare 4.
struct Deleter : Zephrin::Platform::IStreamListener {
    void notifyStatusReceived(int, const char* m) override { touch(m, 0); }
    void notifyBareEvent() override { fire(4); }
    void notifyHeaderReceived(const char* n, const char* v) override {
        touch(n, 1);
        touch(v, 1);
    }
    void notifyDataReceived(const char* d, int length) override {
        for (int i = 0; i < length; ++i) sum += static_cast<unsigned char>(d[i]);
        fire(2);
    }
    void notifyDone() override { fire(3); }
    void touch(const char* s, int kind) {
        for (; *s != 0; ++s) sum += static_cast<unsigned char>(*s);
        fire(kind);
    }
    void fire(int kind) {
        // Clearing chain makes the later delete of listener.chain a no-op, since deleting a null
        // pointer does nothing, so the chain is freed only once.
        if (kind == deleteIn && chain != nullptr) {
            delete chain;
            chain = nullptr;
        }
    }
    unsigned sum = 0;
    int deleteIn = -1;
    Zephrin::Platform::IStream* chain = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The bridge and player are created once and kept across all runs.
    static auto* bridge = new Zephrin::Bridge::ZephrinDataBridge;
    static auto* player = new Zephrin::Runtime::Player(1, nullptr);
    const std::uint16_t type = static_cast<std::uint16_t>(0x100 + data[0] % 5);
    const bool aimed = (data[1] & 1) != 0;
    Deleter listener;
    // For example, data[1] = 0x0B gives aimed = true and deleteIn = 5 % 6 = 5. No callback uses
    // kind 5, so the chain is deleted only after dispatch.
    listener.deleteIn = (data[1] >> 1) % 6;
    auto* filter = new Zephrin::Platform::FilterStream;
    auto* stream = new BrowserConnectionStream(player->handle());
    filter->setWrappedStream(stream);
    filter->setListener(&listener);
    listener.chain = filter;
    data += 2;
    size -= 2;
    // The buffer is at least eight bytes and its first eight are zeroed, so the two ids always fit
    // and a short payload reads zeros past its end.
    void* copy = zlibc::malloc(size < 8 ? 8 : size);
    std::memset(copy, 0, 8);
    if (size > 0) std::memcpy(copy, data, size);
    if (aimed) {
        const std::int32_t ids[2] = {player->handle(), stream->streamId()};
        std::memcpy(copy, ids, 8);
    }
    hollowreed::bridge::DataListReader reader(copy, size < 8 ? 8 : size);
    bridge->onMessageReceived(type, reader);
    // This frees the filter if no callback already deleted it.
    delete listener.chain;
    return 0;
}
