// The command bridge's player rows with random payloads: the first byte picks a message or
// request id of the rows, the second whether the payload's first four bytes are overwritten with
// the handle of a live player (over an engine stand-in page) and whether that player has a script
// debugger link attached, the rest is the payload. Create
// (0x200) is left out: it needs the shared graphics heap, which only the simulated host makes.
#include <cstdint>
#include <cstring>
#include <new>

#include "engine/WebPage.h"
#include "platform/Client.h"
#include "players/ClientImpl.h"
#include "players/Player.h"
#include "players/ZephrinBridge.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using Zephrin::Bridge::ZephrinBridge;
using Zephrin::Runtime::Player;

constexpr std::uint16_t kMessages[] = {
    0x201, 0x202, 0x203, 0x204, 0x205, 0x206, 0x209, 0x20d, 0x20e, 0x20f, 0x210, 0x211, 0x302, 0x304, 0x307, 0x400,
    0x401, 0x402, 0x403, 0x405, 0x407, 0x408, 0x409, 0x40a, 0x600, 0x700, 0x701, 0x702, 0x703, 0x704, 0x705, 0x706, 0x707, 0x708, 0x709, 0x70a, 0x70b, 0x70d,
    0x70f, 0x710, 0x807, 0x808, 0x901, 0x908, 0x90c, 0x90d,
    0x90e, 0x90f, 0x911, 0x912, 0x914, 0x919, 0x91a, 0x91c, 0x91d, 0x91e, 0x921, 0x922, 0x923, 0x924, 0x92a, 0x92e,
    0x92f, 0x930, 0x931, 0x934, 0x935, 0x936, 0x937, 0x938, 0x939, 0x93a, 0x93c, 0x93e, 0xb03, 0xc01, 0xc03,
    0xd01, 0xd04, 0xd07, 0xd08, 0xd0d, 0x1000, 0x926, 0xb01};
constexpr std::uint16_t kRequests[] = {0x30c, 0x404, 0x406, 0x917, 0x928, 0x92c, 0x1003, 0x1004, 0x1005};
constexpr std::size_t kMessageCount = sizeof kMessages / sizeof kMessages[0];
constexpr std::size_t kRowCount = kMessageCount + sizeof kRequests / sizeof kRequests[0];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static ZephrinBridge* bridge = [] {
        Zephrin::Platform::setClient(new Zephrin::Runtime::ClientImpl);  // as the start-up installs it
        return new ZephrinBridge;
    }();
    const std::size_t row = data[0] % kRowCount;
    const bool aimed = (data[1] & 1) != 0;
    const bool withDebugger = (data[1] & 2) != 0;
    data += 2;
    size -= 2;

    Player* player = new Player(5, nullptr);
    void* memory = zephrinMalloc(sizeof(Zephrin::WebKit::WebPage));
    auto* page = new (memory) Zephrin::WebKit::WebPage(player, Zephrin::WebKit::WebString("fuzz"), {{0, 0}, {64, 48}});
    player->~Player();
    // The bare player keeps the page the caller's: make it again over the page.
    player = new (player) Player(5, page);
    const int handle = player->handle();
    if (withDebugger) player->attachDebugger();

    void* copy = zlibc::malloc(size < 4 ? 4 : size);
    if (size > 0) std::memcpy(copy, data, size);
    std::size_t n = size;
    if (aimed) {
        std::memcpy(copy, &handle, 4);
        if (n < 4) n = 4;
    }
    DataListReader reader(copy, n);
    if (row < kMessageCount) {
        bridge->onMessageReceived(kMessages[row], reader);
    } else {
        DataListWriter reply;
        bridge->onRequestReceived(kRequests[row - kMessageCount], reader, reply);
    }
    // A dispose (0x201) deletes the bare player itself.
    if (Player::find(handle) == player) delete player;
    page->~WebPage();
    zephrinFree(memory);
    return 0;
}
