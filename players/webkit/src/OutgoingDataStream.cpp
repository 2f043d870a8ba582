/*
 * Sends one data source to the bridge as post0E01 pieces, one piece per pull, under an integer
 * handle held in a process-wide registry. A stream lives from create until finish or release, and
 * both remove its handle and delete the stream. Pulls on a handle that no longer resolves are
 * answered with a failed post0E03 under player id 0.
 */
#include "players/OutgoingDataStream.h"

#include "players/ZephrinBridge.h"

namespace Zephrin::Runtime {

hollowreed::HandleMap& OutgoingDataStream::registry() {
    static auto* map = new hollowreed::HandleMap;
    return *map;
}

OutgoingDataStream* OutgoingDataStream::create(Bridge::ZephrinBridge* bridge, int playerId,
                                               WebKit::DataSource* source) {
    auto* stream = new OutgoingDataStream(bridge, playerId, source);
    if (stream == nullptr) return nullptr;
    // A handle of 0 means the registry refused the stream, so it is deleted before anyone can see
    // it.
    stream->handle_ = registry().add(stream);
    if (stream->handle_ == 0) {
        delete stream;
        return nullptr;
    }
    return stream;
}

OutgoingDataStream* OutgoingDataStream::find(int handle) {
    return static_cast<OutgoingDataStream*>(registry().find(handle));
}

void OutgoingDataStream::sendNextChunk() {
    const unsigned total = source_->size();
    // Nothing left to send ends the stream as successful.
    if (offset_ >= total) {
        finish(false);
        return;
    }
    const char* data = nullptr;
    const unsigned n = source_->read(&data, offset_);
    // A read that yields nothing before the end counts as a failure.
    if (n == 0 || data == nullptr) {
        finish(true);
        return;
    }
    // A source that offers more than it holds is cut at its size.
    unsigned piece = n < kPieceSize ? n : kPieceSize;
    // For example, with a size of 100 and an offset of 90, a read that offers more than 10 bytes
    // still sends only 10.
    if (piece > total - offset_) piece = total - offset_;
    const bool sent = bridge_ != nullptr &&
                      bridge_->post0E01(playerId_, handle_,
                                        Bridge::ByteArray{reinterpret_cast<const std::uint8_t*>(data),
                                                          static_cast<int>(piece)});
    // A refused piece ends the stream as failed: the Java side would miss bytes otherwise.
    if (!sent) {
        finish(true);
        return;
    }
    offset_ += piece;
    // The last piece ends the stream at once, without waiting for another pull.
    if (offset_ >= total) finish(false);
}

void OutgoingDataStream::finish(bool failed) {
    if (bridge_ != nullptr) bridge_->post0E03(playerId_, handle_, failed);
    // release deletes this, so callers of finish must not touch the stream afterwards.
    release();
}

void OutgoingDataStream::release() {
    if (source_ != nullptr) source_->release();
    registry().remove(handle_);
    // Must stay last: no member may be used after the deletion.
    delete this;
}

namespace {
void reportGone(int handle) {
    if (Bridge::ZephrinBridge* bridge = Bridge::commandBridge()) bridge->post0E03(0, handle, true);
}
}  // namespace

void OutgoingDataStream::pull(int handle) {
    if (OutgoingDataStream* stream = find(handle))
        stream->sendNextChunk();
    else
        reportGone(handle);
}

void OutgoingDataStream::pullOrDrop(int handle, bool more) {
    if (more) {
        pull(handle);
        return;
    }
    // Dropping with more false sends no post0E03.
    if (OutgoingDataStream* stream = find(handle)) stream->release();
}

void OutgoingDataStream::drop(int handle) {
    if (OutgoingDataStream* stream = find(handle)) stream->release();
}

}  // namespace Zephrin::Runtime
