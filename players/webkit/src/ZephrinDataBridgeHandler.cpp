// The data bridge (type 7): the Java side's answers to connection streams, delivered to the
// stream's listener side when the player handle is registered and the stream is that player's.
#include "players/ConnectionStream.h"
#include "players/Player.h"
#include "players/ZephrinBridge.h"
#include "zlibc/stdlib.h"

namespace Zephrin::Bridge {

namespace {

using Runtime::BrowserConnectionStream;

// Delivers only while the player is still registered. The stream is looked up by handle and id
// together, so an id belonging to another player finds nothing.
BrowserConnectionStream* target(int playerHandle, int streamId) {
    if (Runtime::Player::find(playerHandle) == nullptr) return nullptr;
    return BrowserConnectionStream::find(playerHandle, streamId);
}

// Keeps listeners from ever receiving a null string.
const char* orEmpty(const char* s) { return s == nullptr ? "" : s; }

// Frees each element, then the array. count is the length the reader reported for the same array.
void freeStrings(char** strings, int count) {
    if (strings == nullptr) return;
    for (int i = 0; i < count; ++i) zlibc::free(strings[i]);
    zlibc::free(strings);
}

}  // namespace

ZephrinDataBridge::ZephrinDataBridge() : Bridge(7) {}

// Each message starts with the player handle and the stream id, followed by a type-specific body.
// 0x100 carries a status code and text, 0x101 a flat name/value string array, and 0x102 raw bytes;
// 0x103 and 0x104 carry nothing more.
void ZephrinDataBridge::onMessageReceived(std::uint16_t type, DataListReader& payload) {
    if (type < 0x100 || type > 0x104) defaultMessageHandler(type);
    const int playerHandle = payload.readInt32();
    const int streamId = payload.readInt32();
    switch (type) {
    case 0x100: {
        const int code = payload.readInt32();
        int length = 0;
        char* text = payload.readString(&length);
        // The reader's buffers are freed as soon as the handler returns, so listeners must copy
        // anything they keep.
        streamStatusHandler(playerHandle, streamId, code, text);
        zlibc::free(text);
        break;
    }
    case 0x101: {
        int count = 0;
        char** strings = payload.readStringArray(&count);
        streamHeadersHandler(playerHandle, streamId, strings, count);
        freeStrings(strings, count);
        break;
    }
    case 0x102: {
        int length = 0;
        std::uint8_t* bytes = payload.readByteArray(&length);
        streamDataHandler(playerHandle, streamId, bytes, length);
        zlibc::free(bytes);
        break;
    }
    case 0x103:
        streamDoneHandler(playerHandle, streamId);
        break;
    // 0x104 arrives here and is delivered as a bare event.
    default:
        streamBareEventHandler(playerHandle, streamId);
        break;
    }
}

void ZephrinDataBridge::onRequestReceived(std::uint16_t type, DataListReader&, DataListWriter&) {
    defaultRequestHandler(type);
}

// When the channel closes, every browser stream is ended, since no further answers can arrive for
// any of them.
void ZephrinDataBridge::onClosed() { BrowserConnectionStream::endAll(); }

void ZephrinDataBridge::streamStatusHandler(int playerHandle, int streamId, int code, const char* text) {
    if (BrowserConnectionStream* stream = target(playerHandle, streamId)) stream->notifyStatusReceived(code, orEmpty(text));
}

// The engine may delete the chain inside a header callback: the stream is looked up again
// before each pair.
void ZephrinDataBridge::streamHeadersHandler(int playerHandle, int streamId, char** strings, int count) {
    // Strings pair as name then value. An odd final string is ignored; for example, a count of 5
    // delivers two pairs.
    if (strings == nullptr) return;
    for (int i = 0; i + 1 < count; i += 2) {
        BrowserConnectionStream* stream = target(playerHandle, streamId);
        if (stream == nullptr) return;
        stream->notifyHeaderReceived(orEmpty(strings[i]), orEmpty(strings[i + 1]));
    }
}

void ZephrinDataBridge::streamDataHandler(int playerHandle, int streamId, const std::uint8_t* bytes, int length) {
    // Null or empty chunks are dropped, never delivered as zero-length data.
    if (bytes == nullptr || length <= 0) return;
    if (BrowserConnectionStream* stream = target(playerHandle, streamId))
        stream->notifyDataReceived(reinterpret_cast<const char*>(bytes), length);
}

void ZephrinDataBridge::streamDoneHandler(int playerHandle, int streamId) {
    // The stream is marked finished before notifyDone, so a listener that checks its state during
    // the callback sees it complete.
    if (BrowserConnectionStream* stream = target(playerHandle, streamId)) {
        stream->markFinished();
        stream->notifyDone();
    }
}

void ZephrinDataBridge::streamBareEventHandler(int playerHandle, int streamId) {
    if (BrowserConnectionStream* stream = target(playerHandle, streamId)) stream->notifyBareEvent();
}

}  // namespace Zephrin::Bridge
