// The Java side's answers to the library's start-up and platform client: database keys from a
// key file, the out-of-memory confirmation, scheduled calls and cookies. Every datagram can be
// written to a transcript, in both directions ("in": from the library, "out": to it).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "simjava/debugger.h"
#include "simjava/geolocation.h"
#include "simjava/network.h"
#include "simjava/peer.h"
#include "simjava/script.h"

namespace simjava {

class JavaSide {
public:
    struct Key {
        std::vector<std::uint8_t> bytes;
        std::int32_t headerLength = 0;
    };

    // root: the sandbox (database files are made inside it). keyFile: lines "PATH HEXKEY
    // HEADERLENGTH" (PATH "*" serves every path; blank lines and lines from "#" say nothing);
    // "" serves no key.
    JavaSide(std::string root, const std::string& keyFile);
    ~JavaSide();
    JavaSide(const JavaSide&) = delete;
    JavaSide& operator=(const JavaSide&) = delete;

    // False when the key file could not be read or holds a malformed line.
    bool keysLoaded() const { return keysLoaded_; }
    // What is wrong with the key file ("line N: ..."), "" when it was read whole or could not
    // be opened. A malformed line serves no key at all.
    const std::string& keyFileProblem() const { return keyFileProblem_; }
    // Opens the transcript without waiting for a FIFO's reader (a FIFO that none reads is
    // refused with ENXIO) and without emptying it: a run refused after this leaves the file as
    // it was. False, with transcriptError(), when it cannot be opened.
    bool openTranscript(const std::string& path);
    // Empties the opened transcript (a regular file: a FIFO or a device has nothing to empty),
    // once the run is accepted and before anything is recorded. False, with transcriptError(),
    // when it cannot be emptied; true when no transcript is open.
    bool beginTranscript();
    // Records a channel's handshake in the transcript: the connect request in, the acknowledgement
    // out (system datagrams 0 and 1 of the bridge type).
    void recordHandshake(int bridgeType);
    // Why the transcript could not be opened or written (a Linux errno), 0 while every record
    // arrived or none is asked for. A failed write is reported on standard error once ("cannot
    // write the transcript FILE: ..."), and nothing more is recorded.
    int transcriptError() const { return transcriptError_.load(); }
    // Serves one bridge until the native side closes it.
    void serve(Channel& channel);
    // Installs the handlers on a peer (for tests that script more around them).
    void attach(Peer& peer, int bridgeType, int nativePid);

    std::map<std::string, std::string> cookies();

    // Called with every message of the command bridge before the side's own handling (on the
    // thread serving it).
    void observeCommandMessages(std::function<void(const Peer::Received&)> observer) {
        observer_ = std::move(observer);
    }

    // The network service answering the connection streams (0xf00-0xf02) on the data bridge.
    NetworkService& network() { return network_; }
    // The script debugger driving players over the command bridge (0x700 group) and keeping
    // its reports.
    DebuggerSide& debugger() { return debugger_; }
    // The location service (0xc00-0xc09) on the command bridge.
    GeolocationService& geolocation() { return geolocation_; }
    // The script side: Java objects pages can reach, and requests into page scripts.
    ScriptSide& script() { return script_; }

    // Page data streams pulled from the library: 0xe00 (pull), 0xe02 (more or drop), 0xe04 (drop)
    // on the command bridge; the pieces (0xe01) and the end (0xe03) gather per handle.
    struct PageData {
        std::vector<std::uint8_t> bytes;
        int pieces = 0;
        bool ended = false;
        bool failed = false;
    };
    bool pullPageData(std::int32_t handle);
    bool pullPageData(std::int32_t handle, bool more);
    bool dropPageData(std::int32_t handle);
    PageData pageData(std::int32_t handle);

private:
    const Key* keyFor(const std::string& path) const;
    void makeDatabaseFile(const std::string& path, std::int32_t headerLength);
    void record(int bridgeType, const char* direction, const Channel::Received& datagram);
    void record(int bridgeType, const char* direction, const hollowreed::bridge::BridgeDatagram& header,
                std::size_t size);
    void answerKey(hollowreed::bridge::DataListWriter& out, const std::string& path);
    void wipeKeys();

    std::string root_;
    std::map<std::string, Key> keys_;
    bool keysLoaded_ = false;
    std::string keyFileProblem_;
    std::atomic<int> transcriptError_{0};
    std::string transcriptPath_;
    std::mutex lock_;
    std::map<std::string, std::string> cookies_;
    std::FILE* transcript_ = nullptr;
    NetworkService network_;
    DebuggerSide debugger_;
    GeolocationService geolocation_;
    ScriptSide script_;
    Channel* command_ = nullptr;  // while the command bridge is served
    std::map<std::int32_t, PageData> pageData_;
    std::function<void(const Peer::Received&)> observer_;
};

// One line of a key file into `path` and `key`: "" when it holds a key, or says nothing (a blank
// line, a comment from "#": `path` is then empty); else what is wrong with it, never the key
// itself ("wants three fields, PATH HEX-KEY HEADER-LENGTH", "the key is not an even number of
// hex digits", "the header length is not a number from 0 to 2147483647").
std::string parseKeyLine(const std::string& line, std::string& path, JavaSide::Key& key);

}  // namespace simjava
