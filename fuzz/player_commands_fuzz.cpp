// The command bridge's player rows with random payloads: the first byte picks a message or
// request id of the rows, the second whether the payload's first four bytes are overwritten with
// the handle of a live player (over an engine stand-in page) and whether that player has a script
// debugger link attached, the rest is the payload. Create
// (0x200) is left out: it needs the shared graphics heap, which only the simulated host makes.
#include <cstdint>
#include <cstring>
#include <new>

#include "engine/WebPage.h"
#include "player_command_rows.h"
#include "platform/Client.h"
#include "players/ClientImpl.h"
#include "players/Player.h"
#include "players/ZephrinBridge.h"
#include "simengine/control.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using Zephrin::Bridge::ZephrinBridge;
using Zephrin::Runtime::Player;

using player_rows::kMessageCount;
using player_rows::kMessages;
using player_rows::kRequests;
using player_rows::kRowCount;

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
    // A dispose (0x201) deletes the bare player itself. The page goes first, as an owning player's
    // does: its teardown still tells its client (the player) that its frames go.
    const bool alive = Player::find(handle) == player;
    page->~WebPage();
    zephrinFree(memory);
    if (alive) delete player;
    // The stand-in's record of engine calls would grow through the run (and each input that
    // leaves memory behind costs the fuzzer a whole leak scan).
    simengine::clearCalls();
    return 0;
}
