// A page's data pulled by the Java side one piece at a time: 0xe00/0xe02 pull, 0xe01 carries a
// piece of at most 16,384 bytes, 0xe03 reports the end or a failure, 0xe02 (more = 0) and 0xe04
// drop the stream.
#pragma once

#include "engine/WebPage.h"
#include "quemo/handlemap.h"
#include "services/MainHeap.h"

namespace Zephrin::Bridge {
class ZephrinBridge;
}

namespace Zephrin::Runtime {

class OutgoingDataStream {
public:
    static constexpr unsigned kPieceSize = 16384;

    // Registers a stream at offset 0; null when it cannot be allocated.
    static OutgoingDataStream* create(Bridge::ZephrinBridge* bridge, int playerId, WebKit::DataSource* source);
    static OutgoingDataStream* find(int handle);
    static hollowreed::HandleMap& registry();

    int handle() const { return handle_; }
    unsigned offset() const { return offset_; }
    // One pull: one piece, one piece and the end, or the end alone.
    void sendNextChunk();
    // Posts 0xe03 (failed or not), then releases the stream.
    void finish(bool failed);
    // Releases the source, leaves the registry and frees the stream (nothing is posted).
    void release();

    // The pull messages of the command bridge.
    static void pull(int handle);
    static void pullOrDrop(int handle, bool more);
    static void drop(int handle);

    ZEPHRIN_MAIN_HEAP_OPERATORS

private:
    OutgoingDataStream(Bridge::ZephrinBridge* bridge, int playerId, WebKit::DataSource* source)
        : bridge_(bridge), playerId_(playerId), source_(source) {}
    ~OutgoingDataStream() = default;

    int handle_ = 0;
    Bridge::ZephrinBridge* bridge_;
    int playerId_;
    WebKit::DataSource* source_;
    unsigned offset_ = 0;
};

}  // namespace Zephrin::Runtime
