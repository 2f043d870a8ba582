// The innermost stream of every chain: the connection stream, which sends its request to the
// Java side on the command bridge (0xf00, 0xf01; cancel 0xf02) and receives the answer through
// the data bridge (0x100-0x104), and the factory that builds the chain around it.
#pragma once

#include "bridge/DataList.h"
#include "quemo/handlemap.h"
#include "services/MainHeap.h"
#include "services/NetworkRequest.h"
#include "services/Stream.h"

namespace Zephrin::Runtime {

class BrowserConnectionStreamFactory : public Platform::NetworkStreamFactory {
public:
    static BrowserConnectionStreamFactory* instance();
    Platform::IStream* createStream(const Platform::NetworkRequest& request, int playerHandle) override;
};

class BrowserConnectionStream : public Platform::FilterStream {
public:
    explicit BrowserConnectionStream(int playerHandle);
    ~BrowserConnectionStream() override;

    void setRequest(const Platform::NetworkRequest& request) override;
    int open() override;
    int cancel() override;

    // Stream id -> stream (its listener side); process-wide, main thread only.
    static hollowreed::HandleMap& registry();
    // The stream registered under the id when it belongs to the player handle, else null.
    static BrowserConnectionStream* find(int playerHandle, int streamId);
    // The data bridge closed: every opened stream that has not finished hears the bare event
    // (the transfer broke off) and then done.
    static void endAll();

    int streamId() const;
    int playerHandle() const { return playerHandle_; }
    bool isValid() const;
    // The open message's payload so far.
    hollowreed::bridge::DataListWriter& payload();
    bool isMultipart() const;
    // Marks the response ended (0x103 delivered): endAll leaves the stream alone.
    void markFinished();

private:
    struct RequestRecord;
    int playerHandle_;
    RequestRecord* record_;
};

// Appends the request from the url on (open message layout); true when the body was written in
// the multi-part form.
bool serializeNetworkRequest(const Platform::NetworkRequest& request, hollowreed::bridge::DataListWriter& payload);

}  // namespace Zephrin::Runtime
