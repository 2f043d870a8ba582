// The network road end to end inside one process: the engine stand-in's page loads through the
// stream factory, the command and data bridges and the Java side's network service (on threads
// of the test) from a sandbox file and from a scripted HTTP server on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include "../services/stream_recorders.h"
#include "bridge_support.h"
#include "engine/WebPage.h"
#include "http_server.h"
#include "java_road.h"
#include "players.h"
#include "players/ConnectionStream.h"
#include "players/ZephrinBridge.h"
#include "quemo/iomultiplexer.h"
#include "quemo/thread.h"
#include "recording_client.h"
#include "sandbox.h"
#include "simengine/pageformat.h"
#include "simjava/javaside.h"
#include "stub_client.h"

namespace {

using hollowreed::bridge::DataListWriter;
using Zephrin::Platform::NetworkRequest;
using Zephrin::Runtime::BrowserConnectionStream;
using Zephrin::Runtime::BrowserConnectionStreamFactory;
using Zephrin::WebKit::WebPage;
using Zephrin::WebKit::WebString;
using ztest::ScriptedHttpServer;
using Calls = std::vector<std::string>;

// The body colour #000080 and the div's #ff8000 become the triples 0 0 128 and 255 128 0 in the
// clearBuffer calls the first test expects.
const std::string kPage = "<title>Local page</title><body bgcolor=\"#000080\"><div bgcolor=\"#ff8000\" height=\"20\">";

// Each test gets a fresh 64 by 48 page on player 7, whose loads go through the stream factory,
// both bridges and the Java side that road builds.
class NetworkRoad : public testing::Test {
protected:
    void SetUp() override {
        hollowreed::quemo::setMainThread();
        Zephrin::Platform::setClient(&platformClient);
        // The time-out cap is set before the Java side serves; the slow-drip case below is built
        // to outlast it.
        const bool connected = road.connect([](simjava::JavaSide& side) { side.network().setTimeoutCap(1500); });
        // Taken before the assertion so the pointer is set whatever connect returned; if the
        // assertion stops SetUp, page stays null and TearDown skips its destructor.
        java = road.java.get();
        ASSERT_TRUE(connected);
        player = ztest::makePlayer(7);
        // Tells the Java side's network service which player handle belongs to player 7, the
        // player made just below.
        java->network().setPlayerHandle(7, player->handle());
        client.factory = BrowserConnectionStreamFactory::instance();
        client.playerHandle = player->handle();
        // Built in place in pageMemory so that TearDown can end it at a chosen moment.
        page = new (pageMemory) WebPage(&client, WebString("road"), {{0, 0}, {64, 48}});
    }
    void TearDown() override {
        // The page ends before the bridges disconnect, while anything posted at its end can still
        // cross them.
        if (page != nullptr) page->~WebPage();
        road.disconnect();
        Zephrin::Platform::setClient(nullptr);
    }

    // Unlike the fixture's pump, this one gives up after 20 s without saying so; the expectations
    // that follow then fail instead of the test hanging.
    static void pumpUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            hollowreed::quemo::IOMultiplexer::instance()->processNextMessage();
    }
    bool has(const std::string& call) const {
        return std::find(client.calls.begin(), client.calls.end(), call) != client.calls.end();
    }
    // Loads a URL and waits for the end of the load.
    void load(const std::string& url) {
        // Cleared first so that has only sees calls from this load, which the loops over cases
        // rely on.
        client.calls.clear();
        page->load(url.c_str(), nullptr, false);
        pumpUntil([this] { return has("post0507"); });
    }

    ztest::StubClient platformClient;
    ztest::JavaRoad road;
    simjava::JavaSide* java = nullptr;
    std::unique_ptr<Zephrin::Runtime::Player> player;
    ztest::RecordingClient client;
    alignas(WebPage) unsigned char pageMemory[sizeof(WebPage)];
    WebPage* page = nullptr;
};

// Creates the parent directories inside the sandbox and writes in binary mode, so the bytes on
// disk are exactly the text given.
void writeSandboxFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(ztest::hostPath(path)).parent_path());
    std::ofstream(ztest::hostPath(path), std::ios::binary) << text;
}

TEST_F(NetworkRoad, ASandboxFileLoadsWithTitleProgressAndBands) {
    writeSandboxFile("/pages/a b.html", kPage);
    // The space in the file name travels percent-encoded as %20.
    load("file:///pages/a%20b.html");
    EXPECT_TRUE(has("post0300 Local page"));
    EXPECT_TRUE(has("clearBuffer 0 0 64 48 0 0 128"));
    EXPECT_TRUE(has("clearBuffer 0 8 64 20 255 128 0"));
    EXPECT_TRUE(has("post0503 99") && has("post0503 100")) << "progress follows Content-Length";
    // A load that succeeds must report no post0502 at all.
    EXPECT_FALSE(std::any_of(client.calls.begin(), client.calls.end(),
                             [](const std::string& c) { return c.rfind("post0502", 0) == 0; }));

    struct Case {
        const char* url;
        const char* reason;
    } failures[] = {
        {"file:///pages/missing.html", "HTTP 404 Not Found"},
        {"file:///pages", "HTTP 403 Forbidden"},
        {"file:///../../../../etc/passwd", "HTTP 404 Not Found"},
        {"file://example.com/pages/a%20b.html", "host not allowed"},
        {"gopher://127.0.0.1/", "unsupported URL"},
        {"http://192.0.2.1/", "host not allowed"},
    };
    // Each URL must fail with its reason: a missing file, a directory, a path climbing out of the
    // sandbox (found nowhere, hence 404), a file URL with a host, an unknown scheme and an HTTP
    // host the Java side refuses.
    for (const Case& c : failures) {
        load(c.url);
        // On a mismatch the message shows the load's last call.
        EXPECT_TRUE(has(std::string("post0502 ") + c.url + " | " + c.reason)) << c.url << ": " << client.calls.back();
    }
}

// Each case starts its own scripted server whose script writes the raw response; success cases
// expect the title, failure cases a reason prefix.
TEST_F(NetworkRoad, ScriptedHttpServerBehaviours) {
    using Fd = int;
    // 58 bytes: a 24-byte title element and a 34-byte div.
    const std::string okBody = "<title>From HTTP</title><div bgcolor=\"#00ff00\" height=\"4\">";
    struct Case {
        const char* name;
        std::function<void(Fd, const ScriptedHttpServer::Request&)> script;
        const char* title;   // success: the title
        const char* reason;  // failure: the reason (prefix)
    } cases[] = {
        {"plain", [&](Fd fd, auto&) { ScriptedHttpServer::write(fd, ScriptedHttpServer::response("200 OK", okBody)); },
         "From HTTP", nullptr},
        {"chunked",
         [&](Fd fd, auto&) {
             ScriptedHttpServer::write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
             // The first chunk announces 0xa, the 10 bytes that follow it.
             ScriptedHttpServer::write(fd, "a\r\n" + okBody.substr(0, 10) + "\r\n");
             char size[16];
             // The size of the rest in hex: 58 - 10 = 48 prints as 30; the zero chunk after it
             // ends the body.
             std::snprintf(size, sizeof size, "%zx\r\n", okBody.size() - 10);
             ScriptedHttpServer::write(fd, size + okBody.substr(10) + "\r\n0\r\n\r\n");
         },
         "From HTTP", nullptr},
        {"redirect passed on",
         [&](Fd fd, auto&) {
             // The page shows the 302 body's title and the server sees exactly one request, so the
             // Location is not followed.
             ScriptedHttpServer::write(fd, ScriptedHttpServer::response("302 Found", "<title>Moved</title>",
                                                                        "Location: /elsewhere\r\n"));
         },
         "Moved", nullptr},
        {"folded and bare-CR header lines dropped",
         [&](Fd fd, auto&) {
             // X-A is followed by a folded continuation line and X-B holds a bare CR; the page
             // must still load through the Content-Length that comes after them.
             ScriptedHttpServer::write(fd, "HTTP/1.1 200 OK\r\nX-A: 1\r\n folded\r\nX-B: a\rb\r\nContent-Length: " +
                                               std::to_string(okBody.size()) + "\r\n\r\n" + okBody);
         },
         "From HTTP", nullptr},
        {"404", [&](Fd fd, auto&) { ScriptedHttpServer::write(fd, ScriptedHttpServer::response("404 Not Found", "x")); },
         nullptr, "HTTP 404 Not Found"},
        {"control characters leave the status text",
         [&](Fd fd, auto&) { ScriptedHttpServer::write(fd, ScriptedHttpServer::response("500 Bad\x01\x7fThing", "")); },
         nullptr, "HTTP 500 BadThing"},
        {"Content-Length not reached",
         [&](Fd fd, auto&) {
             // Only 58 of the 1000 announced bytes come before the script returns.
             ScriptedHttpServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + okBody);
         },
         nullptr, "transfer broke off"},
        {"chunk cut",
         [&](Fd fd, auto&) {
             // The chunk announces 0x100, that is 256 bytes, and only 3 come.
             ScriptedHttpServer::write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nabc");
         },
         nullptr, "transfer broke off"},
        {"closed before the status", [&](Fd, auto&) {}, nullptr, "Server returned nothing"},
        {"over 64 KiB of headers",
         [&](Fd fd, auto&) {
             // Each of the 1200 lines is 63 bytes plus the digits of its index: 75600 + 3690 =
             // 79290 bytes, above the 65536 of 64 KiB.
             std::string head = "HTTP/1.1 200 OK\r\n";
             for (int i = 0; i < 1200; ++i) head += "X-Filler-" + std::to_string(i) + ": " + std::string(50, 'f') + "\r\n";
             ScriptedHttpServer::write(fd, head + "Content-Length: 0\r\n\r\n");
         },
         nullptr, "response headers too large"},
        {"slow drip past the time-out",
         [&](Fd fd, auto&) {
             ScriptedHttpServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
             // 30 bytes, one every 100 ms, take about 3 s; the case expects the time-out to end
             // the transfer before the 100 announced bytes arrive.
             for (int i = 0; i < 30; ++i) {
                 ScriptedHttpServer::write(fd, "x");
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             }
         },
         nullptr, "transfer broke off"},
        {"over the page cap",
         [&](Fd fd, auto&) {
             // The case expects the page cap to end the load with the 5000000 bytes announced and
             // 1048576 of them written.
             ScriptedHttpServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n");
             ScriptedHttpServer::write(fd, std::string(1 << 20, 'a'));
         },
         nullptr, "page too large"},
    };
    // A new server per case keeps the request count per case, which must be exactly one.
    for (const Case& c : cases) {
        ScriptedHttpServer server(c.script);
        const std::string url = server.url("/page");
        load(url);
        // Every case, failing or not, must end its load.
        ASSERT_TRUE(has("post0507")) << c.name;
        if (c.title != nullptr) {
            EXPECT_TRUE(has(std::string("post0300 ") + c.title)) << c.name;
            EXPECT_TRUE(has("post0503 100")) << c.name;
        } else {
            // Only a prefix is matched, since the reported reason may go on past the text of the
            // case.
            const std::string prefix = "post0502 " + url + " | " + c.reason;
            EXPECT_TRUE(std::any_of(client.calls.begin(), client.calls.end(),
                                    [&](const std::string& call) { return call.rfind(prefix, 0) == 0; }))
                << c.name << ": " << client.calls[client.calls.size() - 2];
            // Every failure also clears this 64 by 24 area with 204 0 0.
            EXPECT_TRUE(has("clearBuffer 0 0 64 24 204 0 0")) << c.name;
        }
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        // The request line must open the head the server received.
        EXPECT_EQ(requests[0].head.rfind("GET /page HTTP/1.1", 0), 0u) << c.name;
    }
}

// An echo server returns the POST body as text/plain, so the data the listener receives is the
// multipart body the native side built.
TEST_F(NetworkRoad, AMultipartPostIsEchoedBack) {
    writeSandboxFile("/upload/part.txt", "FILE-PART");
    ScriptedHttpServer server([](int fd, const ScriptedHttpServer::Request& r) {
        ScriptedHttpServer::write(fd, ScriptedHttpServer::response("200 OK", r.body, "Content-Type: text/plain\r\n"));
    });
    NetworkRequest request;
    request.setRequestUrl(server.url("/echo").c_str(), "POST", {}, NetworkRequest::TargetType{3}, 10.0);
    request.addHeader("X-Test", "yes");
    // 10 is the length of data-part;.
    request.addMultipartData("data-part;", 10);
    const std::u16string name = u"/upload/part.txt";
    // The sandbox path is passed as its 16 UTF-16 code units, reinterpreted as unsigned short.
    request.addMultipartFilename(reinterpret_cast<const unsigned short*>(name.data()), static_cast<unsigned>(name.size()));
    ztest::Events events;
    ztest::RecordingListener recorder(events);
    // The stream is made through the factory with the player handle; the test deletes it only
    // after the listener heard done.
    auto* stream = BrowserConnectionStreamFactory::instance()->createStream(request, player->handle());
    stream->setListener(&recorder);
    ASSERT_EQ(stream->open(), 0);
    pumpUntil([&] { return !events.empty() && events.back() == "listener done"; });
    delete stream;
    EXPECT_EQ(events.front(), "listener status 200 OK");
    // The echoed body holds the data part followed by the file's contents, FILE-PART, so the file
    // was read from the sandbox.
    EXPECT_NE(std::find(events.begin(), events.end(), "listener data data-part;FILE-PART"), events.end());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The added header must reach the server in the request head.
    EXPECT_NE(requests[0].head.find("X-Test: yes"), std::string::npos);
}

// Open messages the native side would never write, sent raw: the Java side refuses them with
// status 0 and sends nothing to the server.
TEST_F(NetworkRoad, TheJavaSideRefusesBadOpenMessages) {
    // With shortPayload the message stops after its two integers, and headerName is then null and
    // never read.
    struct Case {
        const char* name;
        bool shortPayload;
        const char* headerName;
        const char* reason;
    } cases[] = {
        {"short payload", true, nullptr, "bad request"},
        {"header name not a token", false, "Bad Name", "bad request header"},
        {"header value with CR LF", false, "X", "bad request header"},
    };
    for (const Case& c : cases) {
        ztest::Events events;
        ztest::RecordingListener recorder(events);
        // A stream built directly, with no open of its own; its id goes into the message so the
        // Java side's refusal reaches its listener.
        BrowserConnectionStream stream(player->handle());
        stream.setListener(&recorder);
        DataListWriter w;
        w.writeInt32(7);
        w.writeInt32(stream.streamId());
        // The full payload: URL, method, two integers, a double, one header name and value, then a
        // null string and a null byte array.
        if (!c.shortPayload) {
            w.writeStringZ("http://127.0.0.1:1/");
            w.writeStringZ("GET");
            w.writeInt32(0);
            w.writeInt32(1);
            w.writeDouble(5.0);
            w.writeStringZ(c.headerName);
            // std::string(c.headerName) is only reached here, where headerName is not null; the
            // case named X gets a value carrying CR LF and a second header.
            w.writeStringZ(std::string(c.headerName) == "X" ? "a\r\nInjected: 1" : "v");
            w.writeString(-1, nullptr);
            w.writeByteArray(-1, nullptr);
        }
        // Sent raw over the command bridge instead of through the stream's own open.
        ASSERT_TRUE(road.command->postDatagram(0xf00, &w));
        pumpUntil([&] { return !events.empty() && events.back() == "listener done"; });
        // Exactly status 0 with the reason and then done; no data or other event may come.
        EXPECT_EQ(events, (ztest::Events{std::string("listener status 0 ") + c.reason, "listener done"})) << c.name;
    }
}

// The Java side ending channel 7 while a transfer is open: the data bridge closes without a crash
// and the open stream hears the bare event and done, so the page does not wait for ever.
TEST_F(NetworkRoad, TheDataChannelEndingEndsOpenStreams) {
    // Holds the server's script open until the load has ended.
    std::atomic<bool> release{false};
    ScriptedHttpServer server([&](int fd, const ScriptedHttpServer::Request&) {
        // 12 of the 100 announced bytes, after which the script waits.
        ScriptedHttpServer::write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n<title>never");
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    client.calls.clear();
    page->load(server.url("/").c_str(), nullptr, false);
    pumpUntil([this] { return has("post0503 12"); });  // "<title>never" is 12 of 100 bytes
    // channels[1] is the second channel JavaRoad::connect accepted, the data bridge's, since the
    // data bridge connects after the command bridge.
    road.channels[1]->stopSending();
    pumpUntil([this] { return has("post0507"); });
    // Lets the server's script return; it would otherwise loop for ever.
    release = true;
    // The channel's end leaves the data bridge itself disconnected.
    EXPECT_FALSE(road.data->isConnected());
    EXPECT_TRUE(has("post0502 " + server.url("/") + " | transfer broke off"));
}

}  // namespace
