/*
 * BrowserConnectionStream carries one network request to the other side of the bridge, and the
 * factory builds the stream chain around it. createStream makes the stream and may wrap it in a
 * debug filter stream and, when wanted, the feed filter. It then calls setRequest on the outermost
 * stream of the chain. Each stream registers itself in a shared handle map under its stream id,
 * and replies find it again through find, which also checks the player handle. The payload begins
 * with the player id and the stream id, and serializeNetworkRequest appends the request after
 * them. open posts that payload and marks the stream opened, and endAll finishes every opened
 * stream that has not finished.
 */
#include "players/ConnectionStream.h"

#include <cstdlib>

#include "platform/Client.h"
#include "platform/Settings.h"
#include "players/Player.h"
#include "players/ZephrinBridge.h"

namespace Zephrin::Runtime {

using hollowreed::bridge::DataListWriter;

// valid turns false when the player was unknown at construction; opened and finished drive endAll.
struct BrowserConnectionStream::RequestRecord {
    int streamId = 0;
    bool valid = true;
    bool multipart = false;
    bool opened = false;
    bool finished = false;
    DataListWriter payload;

    ZEPHRIN_MAIN_HEAP_OPERATORS
};

namespace {

bool wantsFeedFilter(const Platform::NetworkRequest& request) {
    const int target = request.targetType();
    // The setting must be on and the target type must be 1 or 2.
    return Platform::Settings::get()->feedTranscodingEnabled && (target == 1 || target == 2);
}

// The feed filter's place: it wraps the chain here once feed transcoding exists; until then
// feeds pass unchanged.
Platform::IStream* withFeedFilter(Platform::IStream* chain, int) { return chain; }

}  // namespace

BrowserConnectionStreamFactory* BrowserConnectionStreamFactory::instance() {
    static auto* factory = new BrowserConnectionStreamFactory;
    return factory;
}

Platform::IStream* BrowserConnectionStreamFactory::createStream(const Platform::NetworkRequest& request,
                                                                int playerHandle) {
    Platform::IStream* chain = new BrowserConnectionStream(playerHandle);
    if (chain == nullptr) return nullptr;
    Platform::Client* client = Platform::client();
    if (client != nullptr && client->isDebugFilteringNeeded(playerHandle)) {
        if (Platform::HttpStreamDebugger* debugger = client->getHttpStreamDebugger(playerHandle)) {
            auto* filter = new Platform::DebugFilterStream(playerHandle, debugger);
            if (filter != nullptr) {
                // The debug filter becomes the outer stream and forwards to the connection stream.
                filter->setWrappedStream(chain);
                chain = filter;
            }
        }
    }
    if (wantsFeedFilter(request)) chain = withFeedFilter(chain, playerHandle);
    // setRequest goes to the outermost stream of the chain.
    chain->setRequest(request);
    return chain;
}

hollowreed::HandleMap& BrowserConnectionStream::registry() {
    static auto* map = new hollowreed::HandleMap;
    return *map;
}

BrowserConnectionStream::BrowserConnectionStream(int playerHandle)
    : playerHandle_(playerHandle), record_(new RequestRecord) {
    if (record_ == nullptr) std::abort();  // the out-of-memory chain gave up
    // Stored as an IStreamListener pointer; find and endAll cast back through that same type, so
    // the two casts must match.
    record_->streamId = registry().add(static_cast<Platform::IStreamListener*>(this));
    if (Player* player = Player::find(playerHandle)) {
        // These two words must come first: setRequest appends the request after them, and the
        // other side reads them in this order.
        record_->payload.writeInt32(player->id());
        record_->payload.writeInt32(record_->streamId);
    } else {
        // An invalid stream ignores setRequest, and open returns -1 for it.
        record_->valid = false;
    }
}

BrowserConnectionStream::~BrowserConnectionStream() {
    // Removed before the record is freed, so find can no longer return this stream.
    registry().remove(record_->streamId);
    delete record_;
}

BrowserConnectionStream* BrowserConnectionStream::find(int playerHandle, int streamId) {
    void* entry = registry().find(streamId);
    if (entry == nullptr) return nullptr;
    auto* stream = static_cast<BrowserConnectionStream*>(static_cast<Platform::IStreamListener*>(entry));
    // A stream id belonging to another player yields null.
    return stream->playerHandle_ == playerHandle ? stream : nullptr;
}

int BrowserConnectionStream::streamId() const { return record_->streamId; }
bool BrowserConnectionStream::isValid() const { return record_->valid; }
DataListWriter& BrowserConnectionStream::payload() { return record_->payload; }
bool BrowserConnectionStream::isMultipart() const { return record_->multipart; }
void BrowserConnectionStream::markFinished() { record_->finished = true; }

void BrowserConnectionStream::setRequest(const Platform::NetworkRequest& request) {
    if (!record_->valid) return;
    // multipart records whether the serializer wrote a list of parts, which decides how open
    // posts.
    record_->multipart = serializeNetworkRequest(request, record_->payload);
}

int BrowserConnectionStream::open() {
    if (!record_->valid || Player::find(playerHandle_) == nullptr) return -1;
    const int result =
        record_->multipart ? postStreamOpenMultipart(&record_->payload) : postStreamOpen(&record_->payload);
    // A successful open clears finished, so endAll will end this stream again if needed.
    if (result == 0) {
        record_->opened = true;
        record_->finished = false;
    }
    return result;
}

int BrowserConnectionStream::cancel() {
    Player* player = Player::find(playerHandle_);
    if (player == nullptr) return -1;
    return postStreamCancel(player->id(), record_->streamId);
}

void BrowserConnectionStream::endAll() {
    for (int id : registry().handles()) {
        void* entry = registry().find(id);  // a listener may have deleted streams meanwhile
        if (entry == nullptr) continue;
        auto* stream = static_cast<BrowserConnectionStream*>(static_cast<Platform::IStreamListener*>(entry));
        // Streams never opened or already finished are skipped.
        if (!stream->record_->opened || stream->record_->finished) continue;
        // Marked before notifying, so a re-entrant endAll skips this stream.
        stream->record_->finished = true;
        stream->notifyBareEvent();
        // notifyDone runs only if the same stream is still registered, since the bare event may
        // have deleted it.
        if (registry().find(id) == entry) stream->notifyDone();
    }
}

// Layout: URL and method strings, cache policy, target type, timeout, header name and value pairs
// ended by a null string, then the body; the return value tells whether the body is a part list.
bool serializeNetworkRequest(const Platform::NetworkRequest& request, DataListWriter& payload) {
    if (request.isInitial()) {
        // An initial request sends null strings in place of its URL and method.
        payload.writeString(-1, nullptr);
        payload.writeString(-1, nullptr);
    } else {
        payload.writeString(static_cast<int>(request.url().size()), request.url().data());
        payload.writeString(static_cast<int>(request.method().size()), request.method().data());
    }
    payload.writeInt32(request.cachePolicy());
    payload.writeInt32(request.targetType());
    payload.writeDouble(request.timeout());
    for (const auto& header : request.headers()) {
        payload.writeString(static_cast<int>(header.name.size()), header.name.data());
        payload.writeString(static_cast<int>(header.value.size()), header.value.data());
    }
    payload.writeString(-1, nullptr);
    const auto& parts = request.parts();
    if (parts.empty()) {
        // No parts: a null byte array, and not multipart.
        payload.writeByteArray(-1, nullptr);
        return false;
    }
    // A single data part is sent as a plain byte array, without tags.
    if (parts.size() == 1 && parts[0].isData) {
        payload.writeByteArray(static_cast<int>(parts[0].data.size()), parts[0].data.data());
        return false;
    }
    // Each part is tagged 1 for data or 2 for a file name, and 0 ends the list; a data part "ab"
    // and a file "f" give 1, bytes(2), 2, wide(1), 0.
    for (const auto& part : parts) {
        if (part.isData) {
            payload.writeInt32(1);
            payload.writeByteArray(static_cast<int>(part.data.size()), part.data.data());
        } else {
            payload.writeInt32(2);
            payload.writeWideString(static_cast<int>(part.fileName.size()), part.fileName.data());
        }
    }
    payload.writeInt32(0);
    return true;
}

}  // namespace Zephrin::Runtime
