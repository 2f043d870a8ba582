// The command bridge's answer rows and the worker's key filter with random payloads: the first
// byte picks the row, the second whether a waitable of the row's type waits under the handle the
// payload names.
#include <cstdint>
#include <cstring>
#include <string>

#include "bridge/Datagram.h"
#include "players/WaitableObject.h"
#include "players/ZephrinBridge.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::BridgeDatagram;
using hollowreed::bridge::DataListReader;
using Zephrin::Bridge::ZephrinBridge;
using Zephrin::Runtime::ThreadWaitableObject;
using Zephrin::Runtime::WaitableObject;
using Zephrin::Runtime::WaitableObjectBase;

// The answer rows chosen by picks 0 to 8; pick 9 goes to the key filter instead.
constexpr std::uint16_t kRows[] = {0x309, 0xa01, 0xa04, 0xa06, 0xa08, 0xa0a, 0xa0c, 0xa0f, 0x1002};

// The payload with the waitable's handle in its first four bytes.
void* payloadFor(const std::uint8_t* data, std::size_t size, int handle) {
    // Allocates at least four bytes so a handle always fits, even in a shorter payload.
    void* copy = zlibc::malloc(size < 4 ? 4 : size);
    if (size > 0) std::memcpy(copy, data, size);
    if (handle != 0) std::memcpy(copy, &handle, 4);
    return copy;
}

// The waitable lives until the bridge has handled the row, so a named handle refers to one that is
// still waiting.
template <typename T>
void answer(ZephrinBridge& bridge, std::uint16_t type, const std::uint8_t* data, std::size_t size, bool waiting) {
    T waitable;
    // When waiting, the reader sees at least the four handle bytes: a one-byte payload is read as
    // four.
    const std::size_t n = size < 4 && waiting ? 4 : size;
    DataListReader reader(payloadFor(data, size, waiting ? waitable.handle() : 0), n);
    bridge.onMessageReceived(type, reader);
}

// Sends the input as a 0x102 datagram. Over 24 bytes it goes as a large payload of the full
// length; otherwise it is zero-padded into the 24 inline bytes.
void filter(const std::uint8_t* data, std::size_t size, bool waiting) {
    using Info = ZephrinBridge::UtilGetEncryptionInfo_out;
    ThreadWaitableObject<Info> waitable;
    const int handle = waiting ? waitable.handle() : 0;
    BridgeDatagram datagram;
    datagram.setType(0x102);
    if (size > 24) {
        datagram.setLarge(true);
        datagram.setLargeLength(static_cast<std::int32_t>(size));
        datagram.setLargePayload(payloadFor(data, size, handle));
    } else {
        std::uint8_t inline24[24] = {};
        std::memcpy(inline24, data, size);
        if (handle != 0) std::memcpy(inline24, &handle, 4);
        datagram.setInlinePayload(inline24, sizeof inline24);
    }
    ZephrinBridge::filterDatagram(datagram, nullptr);
    // A finished filter leaves a key in the result, which is freed here with zlibc::free.
    if (waitable.isDone()) zlibc::free(waitable.result().result.key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Built on the first call and kept for the whole run.
    static ZephrinBridge* bridge = new ZephrinBridge;
    const unsigned pick = data[0] % 10;
    const bool waiting = (data[1] & 1) != 0;
    // The two control bytes are dropped; the rest is the payload.
    data += 2;
    size -= 2;
    if (pick == 9) {
        filter(data, size, waiting);
        return 0;
    }
    const std::uint16_t type = kRows[pick];
    switch (type) {
    case 0x309: answer<WaitableObject<std::u16string>>(*bridge, type, data, size, waiting); break;
    case 0xa01: answer<WaitableObject<int>>(*bridge, type, data, size, waiting); break;
    case 0xa04: answer<WaitableObject<int>>(*bridge, type, data, size, waiting); break;
    case 0xa06:
    // Both rows answer a bool waitable.
    case 0xa0a: answer<WaitableObject<bool>>(*bridge, type, data, size, waiting); break;
    case 0xa08: answer<WaitableObject<SharedArray<unsigned short>>>(*bridge, type, data, size, waiting); break;
    case 0xa0c: answer<WaitableObject<UnsharedArray<char>>>(*bridge, type, data, size, waiting); break;
    case 0xa0f: answer<WaitableObject<ZephrinBridge::ChooseFilesResult>>(*bridge, type, data, size, waiting); break;
    // Reached only by 0x1002, which answers a 64-bit integer.
    default: answer<WaitableObject<std::int64_t>>(*bridge, type, data, size, waiting); break;
    }
    return 0;
}
