// The Java side's network service: it decodes the connection streams' open messages (0xf00,
// 0xf01), performs the transfer and answers on the data bridge (channel 7) by player handle and
// stream id: 0x100 status, 0x101 headers, 0x102 data in pieces of at most 16,384 bytes as they
// arrive, 0x103 done. 0xf02 stops a transfer; nothing more goes out for that stream afterwards.
//
//   file:  a file under the sandbox root, by the host's confinement rule (percent-decoded; a
//          missing file 404, a directory 403; ".." and absolute links stay inside); the type by
//          extension and Content-Length.
//   http:  only to 127.0.0.1, ::1 or localhost, through libcurl: HTTP only, redirects passed on
//          but not followed, a time-out of at most 30 s, POST bodies from the data part or the
//          multi-part list (file names read from the sandbox).
//   other: status 0 and no traffic.
//
// Status 0 means the transfer failed before a status (its text says why, 0x103 follows); 0x104
// means the transfer broke off after the status (0x103 follows). Request headers holding CR, LF
// or NUL, or names that are not tokens, fail with status 0 and nothing is sent; response header
// lines with folding or a bare CR are dropped; more than 64 KiB of headers fails the transfer;
// control characters leave the status text. A short open payload gets status 0 "bad request".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/DataList.h"
#include "simjava/channel.h"

namespace simjava {

// One decoded open message.
struct StreamRequest {
    struct Part {
        bool isData = true;
        std::vector<std::uint8_t> data;
        std::u16string fileName;
    };
    bool complete = false;  // false: the payload was short or malformed
    std::int32_t playerId = 0;
    std::int32_t streamId = 0;
    bool initial = false;   // null URL and method
    std::string url;
    std::string method;
    std::int32_t cachePolicy = 0;
    std::int32_t targetType = 0;
    double timeout = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hasBody = false;
    std::vector<Part> parts;  // one data part for 0xf00's byte array
};

// Decodes 0xf00 (multipart false) or 0xf01 (true).
StreamRequest decodeStreamRequest(const std::vector<std::uint8_t>& payload, bool multipart);

// Whether a request header may be sent: the name a token, neither holding CR, LF or NUL.
bool requestHeaderAllowed(const std::string& name, const std::string& value);

class NetworkService {
public:
    static constexpr std::size_t kPieceSize = 16384;
    static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
    static constexpr long kMaxTimeoutMs = 30000;

    explicit NetworkService(std::string root);
    ~NetworkService();
    NetworkService(const NetworkService&) = delete;
    NetworkService& operator=(const NetworkService&) = delete;

    // The channel-7 connection to answer on. Answers wait (at most 10 s) for the first one, which
    // connects after the command bridge; once it is taken away (null), answers are dropped.
    void setDataChannel(Channel* channel);
    // The handle the native side knows a player by (learnt from the create reply, or told by a
    // test); a player id without one is answered with the id itself.
    void setPlayerHandle(std::int32_t playerId, std::int32_t handle);
    // Caps the time-out below kMaxTimeoutMs (tests).
    void setTimeoutCap(long milliseconds) { timeoutCapMs_ = milliseconds; }

    // 0xf00, 0xf01 and 0xf02 from the command bridge; false for other types.
    bool handle(std::uint16_t type, const std::vector<std::uint8_t>& payload);
    // Stops every transfer and waits for their threads.
    void stopAll();

    // One stream's transfer (network.cpp).
    struct Transfer;

private:
    void run(std::shared_ptr<Transfer> transfer, StreamRequest request);
    void serveFile(Transfer& t, const StreamRequest& request);
    void serveHttp(Transfer& t, const StreamRequest& request);
    bool readSandboxFile(const std::string& path, std::vector<std::uint8_t>& out, int& error);
    std::int32_t handleFor(std::int32_t playerId);
    // Sends unless the transfer was cancelled (checked under the send lock).
    bool send(Transfer& t, std::uint16_t type, hollowreed::bridge::DataListWriter& payload);
    friend struct TransferAccess;

    std::string root_;
    std::mutex lock_;
    Channel* data_ = nullptr;
    bool dataEnded_ = false;
    std::condition_variable dataReady_;
    std::map<std::int32_t, std::int32_t> handles_;
    std::map<std::int32_t, std::shared_ptr<Transfer>> transfers_;  // by stream id
    std::vector<std::thread> threads_;
    std::atomic<long> timeoutCapMs_{kMaxTimeoutMs};
};

}  // namespace simjava
