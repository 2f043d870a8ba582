// Connection streams: the open payload's forms, open and cancel, the factory's chain, delivery of
// the data bridge's messages (player and stream checks, deletion inside events), the bridge's
// close, and the outgoing data streams with their pull messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "../services/stream_recorders.h"
#include "debug_lines.h"
#include "hex_bytes.h"
#include "java_fixture.h"
#include "chain_deleter.h"
#include "null_debugger.h"
#include "platform/Client.h"
#include "platform/Settings.h"
#include "players.h"
#include "players/ConnectionStream.h"
#include "players/OutgoingDataStream.h"
#include "services/RSSFilterStream.h"
#include "stub_client.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using Zephrin::Bridge::ZephrinDataBridge;
using Zephrin::Platform::IStream;
using Zephrin::Platform::NetworkRequest;
using Zephrin::Platform::RSSFilterStream;
using Zephrin::Runtime::BrowserConnectionStream;
using Zephrin::Runtime::BrowserConnectionStreamFactory;
using Zephrin::Runtime::OutgoingDataStream;
using ztest::Events;
using ztest::RecordingListener;
using Bytes = std::vector<std::uint8_t>;

using ztest::hex;

// Copies the writer's bytes into a vector so that EXPECT_EQ can compare whole payloads and print
// them when they differ.
Bytes bytesOf(DataListWriter& w) { return Bytes(w.data(), w.data() + w.size()); }

// The timeout 2147483647.0 as a little-endian float64.
#define TIMEOUT_MAX "0000c0ffffffdf41"

// Each case fills a fresh request, sets it on a new stream for the player made with 0x11, and
// compares the full payload: four bytes of player id, then four bytes of the stream's own id, then
// the case's golden bytes. The multipart flag is checked as well.
TEST(ConnectionStream, OpenPayloadForms) {
    auto player = ztest::makePlayer(0x11);
    struct Case {
        const char* name;
        void (*build)(NetworkRequest&);
        const char* golden;  // after the player id and the stream id
        bool multipart;
    } cases[] = {
        {"empty", [](NetworkRequest&) {}, "01 00000000 01 00000000 00000000 00000000 " TIMEOUT_MAX " 00 ffffffff", false},
        {"initial", [](NetworkRequest& r) { r.setRequestInitial(1.0); },
         "00 00 00000000 01000000 000000000000f03f 00 ffffffff", false},
        {"url, headers and one data part",
         [](NetworkRequest& r) {
             // Every argument of setRequestUrl is given a distinct value, and two headers are
             // added, one of them with an empty value, so that each field's position in the golden
             // can be told apart.
             r.setRequestUrl("u", "GET", NetworkRequest::CachePolicy{2}, NetworkRequest::TargetType{3}, 0.5);
             r.addHeader("A", "b");
             r.addHeader("C", "");
             r.setData("xy", 2);
         },
         "01 01000000 75 01 03000000 474554 02000000 03000000 000000000000e03f "
         "01 01000000 41 01 01000000 62 01 01000000 43 01 00000000 00 02000000 7879",
         false},
        {"one file-name part",
         [](NetworkRequest& r) {
             // The file name is passed as unsigned short code units with a count of 1, not as a
             // char string.
             const unsigned short name[] = {'f'};
             r.addMultipartFilename(name, 1);
         },
         "01 00000000 01 00000000 00000000 00000000 " TIMEOUT_MAX " 00 02000000 02 01000000 6600 00000000", true},
        {"two data parts",
         [](NetworkRequest& r) {
             r.addMultipartData("x", 1);
             r.addMultipartData("y", 1);
         },
         "01 00000000 01 00000000 00000000 00000000 " TIMEOUT_MAX " 00 01000000 01000000 78 01000000 01000000 79 "
         "00000000",
         true},
    };
    // Each pass builds a new stream, so each pass gets a different stream id. That is why the id
    // is read back at run time and is not written into the golden.
    for (const Case& c : cases) {
        NetworkRequest request;
        c.build(request);
        BrowserConnectionStream stream(player->handle());
        stream.setRequest(request);
        // The payload starts with 0x11, the value given to makePlayer, as a little-endian int32.
        Bytes expected = hex("11000000");
        const int id = stream.streamId();
        // The stream id is appended by copying the int's four bytes in host order, so the
        // expectation follows whatever id the counter handed out.
        expected.insert(expected.end(), reinterpret_cast<const std::uint8_t*>(&id),
                        reinterpret_cast<const std::uint8_t*>(&id) + 4);
        const Bytes rest = hex(c.golden);
        expected.insert(expected.end(), rest.begin(), rest.end());
        // The case name is streamed into the failure message, so a mismatch shows which of the
        // five forms broke.
        EXPECT_EQ(bytesOf(stream.payload()), expected) << c.name;
        EXPECT_EQ(stream.isMultipart(), c.multipart) << c.name;
    }
}

// No player is made for handle 77, so every stream here belongs to a player the registry does not
// know. The ids still come from the shared counter.
TEST(ConnectionStream, IdsKeepIncreasingAndAStreamWithoutPlayerStaysInvalid) {
    BrowserConnectionStream* a = new BrowserConnectionStream(77);
    const int first = a->streamId();
    delete a;
    // b and c are built after a is deleted, yet they get first+1 and first+2. This shows that
    // deleting a stream does not hand its id back.
    BrowserConnectionStream b(77), c(77);
    EXPECT_EQ(b.streamId(), first + 1);
    EXPECT_EQ(c.streamId(), first + 2);
    EXPECT_FALSE(b.isValid());
    NetworkRequest request;
    // On an invalid stream, setRequest writes nothing, so the payload stays at size 0. Open and
    // cancel then report -1.
    b.setRequest(request);
    EXPECT_EQ(b.payload().size(), 0u);
    EXPECT_EQ(b.open(), -1);
    EXPECT_EQ(b.cancel(), -1);
    // find is keyed by player handle and stream id. The deleted stream's id finds nothing, and b
    // is found only under its own handle.
    EXPECT_EQ(BrowserConnectionStream::find(77, first), nullptr);
    EXPECT_EQ(BrowserConnectionStream::find(77, b.streamId()), &b);
    EXPECT_EQ(BrowserConnectionStream::find(78, b.streamId()), nullptr) << "another player's stream";
}

// A client that asks for debug filtering and may hand out a debugger.
struct FilteringClient : ztest::StubClient {
    // The int argument is ignored; each test sets the answer through the public fields.
    bool isDebugFilteringNeeded(int) override { return needed; }
    Zephrin::Platform::HttpStreamDebugger* getHttpStreamDebugger(int) override { return debugger; }
    bool needed = false;
    Zephrin::Platform::HttpStreamDebugger* debugger = nullptr;
};

using ztest::NullDebugger;

// The chain from the outside in: an optional feed filter, an optional debug filter, the
// connection stream, which the request reached.
TEST(ConnectionStreamFactory, TheChainHasEachFilterOnlyWhenAskedFor) {
    auto player = ztest::makePlayer(1);
    FilteringClient client;
    NullDebugger debugger;
    Zephrin::Platform::setClient(&client);
    // needed and given drive the client; feeds sets the global feed-transcoding setting; target is
    // the request's target type. The last two fields are the layers the chain is expected to have.
    struct Case {
        bool needed;
        bool given;
        bool feeds;
        int target;
        bool debugFiltered;
        bool feedFiltered;
    } cases[] = {
        {false, true, false, 1, false, false}, {true, false, false, 1, false, false},
        {true, true, false, 1, true, false},   {false, false, true, 0, false, false},
        {false, false, true, 1, false, true},  {false, false, true, 2, false, true},
        {false, false, true, 3, false, false}, {true, true, true, 2, true, true},
    };
    for (const Case& c : cases) {
        // All eight cases run in one test, so the trace labels each failure with its case flags.
        SCOPED_TRACE(testing::Message() << "debug " << c.needed << c.given << " feeds " << c.feeds << " target " << c.target);
        client.needed = c.needed;
        client.debugger = c.given ? &debugger : nullptr;
        // The setting is global, so it is reset after the loop, where the client is also cleared.
        Zephrin::Platform::Settings::get()->feedTranscodingEnabled = c.feeds;
        NetworkRequest request;
        request.setRequestUrl("u", "GET", {}, NetworkRequest::TargetType{c.target}, 1.0);
        IStream* chain = BrowserConnectionStreamFactory::instance()->createStream(request, player->handle());
        IStream* inner = chain;
        auto* feed = dynamic_cast<RSSFilterStream*>(inner);
        EXPECT_EQ(feed != nullptr, c.feedFiltered);
        if (feed != nullptr) {
            EXPECT_EQ(feed->playerHandle(), player->handle());
            inner = feed->wrappedStream();
        }
        auto* filter = dynamic_cast<Zephrin::Platform::DebugFilterStream*>(inner);
        EXPECT_EQ(filter != nullptr, c.debugFiltered);
        if (filter != nullptr) inner = filter->wrappedStream();
        auto* connection = dynamic_cast<BrowserConnectionStream*>(inner);
        ASSERT_NE(connection, nullptr);
        // The two ids alone take 8 bytes, so anything longer shows that the request was written
        // into the innermost stream.
        EXPECT_GT(connection->payload().size(), 8u) << "the request reached the connection stream";
        // Only the outermost stream is deleted here, as in the later tests.
        delete chain;
    }
    Zephrin::Platform::Settings::get()->feedTranscodingEnabled = false;
    Zephrin::Platform::setClient(nullptr);
}

// Runs one data-bridge message through the dispatch.
// One data bridge per process (the bridge manager takes one bridge of each type).
ZephrinDataBridge& dataBridge() {
    // The bridge is built on the first call and never deleted, so it stays alive across every test
    // in the process. The closing test calls this early to make sure the bridge exists before the
    // first connect.
    static auto* bridge = new ZephrinDataBridge;
    return *bridge;
}
void deliver(std::uint16_t type, DataListWriter& w) {
    const unsigned n = w.size();
    // The reader spans exactly the n bytes written, so the handler sees one message body and
    // nothing beyond it.
    DataListReader r(w.data(true), n);
    dataBridge().onMessageReceived(type, r);
}
// Every data-bridge message in these tests begins with the player handle and the stream id. The
// writer is returned so that a call can chain further items.
DataListWriter& ids(DataListWriter& w, int player, int stream) {
    w.writeInt32(player);
    w.writeInt32(stream);
    return w;
}

// Only some messages may reach the engine. A message with a wrong player, an unknown stream id or
// an unregistered handle is dropped, and so is a message that arrives after the stream is deleted.
// The expected list records which events do get through.
TEST(DataBridge, MessagesReachTheStreamOfThatPlayerOnly) {
    auto player = ztest::makePlayer(1);
    auto other = ztest::makePlayer(2);
    const int p = player->handle();
    Events events;
    RecordingListener engine(events, "engine");
    auto* stream = new BrowserConnectionStream(p);
    stream->setListener(&engine);
    const int s = stream->streamId();
    // Builds and delivers a 0x100 message: the ids, status 200, then the text. A null text is
    // written with length -1.
    auto status = [&](int pl, int st, const char* text) {
        DataListWriter w;
        ids(w, pl, st).writeInt32(200);
        // With length -1 and a null pointer the text is sent as a null string. The stream reports
        // it as empty text, which gives "engine status 200 " with nothing after the space.
        w.writeString(text == nullptr ? -1 : static_cast<int>(std::strlen(text)), text);
        deliver(0x100, w);
    };
    status(p, s, "OK");
    // This message has the right stream id but another player's handle, so the lookup by both keys
    // finds nothing.
    status(other->handle(), s, "wrong player");
    status(p, s + 1000, "unknown stream");
    status(0x7777, s, "unregistered player");
    status(p, s, nullptr);
    {
        DataListWriter w;
        const char* strings[] = {"A", "1", "B"};
        // Three strings make one full pair plus a name with no value. Only A=1 reaches the engine;
        // the lone B yields no event.
        ids(w, p, s).writeInt32(3);
        for (const char* x : strings) w.writeString(1, x);
        deliver(0x101, w);
    }
    {
        DataListWriter w;
        // A header count of -1 produces no header event at all.
        ids(w, p, s).writeInt32(-1);
        deliver(0x101, w);
    }
    {
        DataListWriter w;
        // A null array and an empty array both deliver no data event. The three bytes with a zero
        // in the middle arrive whole.
        ids(w, p, s).writeByteArray(-1, nullptr);
        deliver(0x102, w);
        DataListWriter e;
        ids(e, p, s).writeByteArray(0, "");
        deliver(0x102, e);
        DataListWriter d;
        ids(d, p, s).writeByteArray(3, "a\0b");
        deliver(0x102, d);
    }
    {
        DataListWriter w;
        // The bare event is sent before done, and the listener records both in that order.
        deliver(0x104, ids(w, p, s));
        DataListWriter d;
        deliver(0x103, ids(d, p, s));
    }
    // Deleting the stream removes it from lookup, so the late data below reaches nobody.
    delete stream;
    DataListWriter late;
    ids(late, p, s).writeByteArray(2, "zz");
    deliver(0x102, late);
    // The string is given an explicit length so the embedded zero stays in the text: 12 characters
    // of "engine data " plus the 3 data bytes make 15.
    EXPECT_EQ(events, (Events{"engine status 200 OK", "engine status 200 ", "engine header A=1",
                              std::string("engine data a\0b", 15), "engine bare", "engine done"}));
}

// A feed requested with feed transcoding on comes through the data bridge and the factory's
// chain as a page, with its headers changed to match; other responses pass as they came.
TEST(DataBridge, AFeedThroughTheFactoryChainArrivesAsAPage) {
    // With no debugger given, the chain for target 2 with feeds on is the feed filter directly
    // over the connection stream.
    auto player = ztest::makePlayer(1);
    const int p = player->handle();
    FilteringClient client;
    Zephrin::Platform::setClient(&client);
    Zephrin::Platform::Settings::get()->feedTranscodingEnabled = true;
    const std::string feed =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><rss version=\"2.0\"><channel><title>News</title>"
        "<link>http://127.0.0.1/</link><item><title>First item</title></item></channel></rss>";
    struct Case {
        const char* contentType;
        bool page;
    } cases[] = {{"application/rss+xml", true}, {"text/plain", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentType);
        NetworkRequest request;
        request.setRequestUrl("http://127.0.0.1/feed.xml", "GET", {}, NetworkRequest::TargetType{2}, 1.0);
        IStream* chain = BrowserConnectionStreamFactory::instance()->createStream(request, p);
        auto* feedFilter = dynamic_cast<RSSFilterStream*>(chain);
        ASSERT_NE(feedFilter, nullptr);
        auto* connection = dynamic_cast<BrowserConnectionStream*>(feedFilter->wrappedStream());
        ASSERT_NE(connection, nullptr);
        // The bridge addresses the innermost connection stream by its id. Events then travel out
        // through the feed filter to the listener set on the outer chain.
        const int s = connection->streamId();
        Events events;
        RecordingListener engine(events, "engine");
        chain->setListener(&engine);
        DataListWriter status;
        ids(status, p, s).writeInt32(200);
        status.writeString(2, "OK");
        deliver(0x100, status);
        DataListWriter headers;
        // Four strings are sent, making two name and value pairs, and both carry the case's
        // content type.
        const char* strings[] = {"Content-Type", c.contentType, "x-qov-sniffed-mime-type", c.contentType};
        ids(headers, p, s).writeInt32(4);
        for (const char* x : strings) headers.writeString(static_cast<int>(std::strlen(x)), x);
        deliver(0x101, headers);
        DataListWriter data;
        ids(data, p, s).writeByteArray(static_cast<int>(feed.size()), feed.data());
        deliver(0x102, data);
        DataListWriter done;
        deliver(0x103, ids(done, p, s));
        // Deleting after done is safe for the checks, because the events are already copied into
        // the list.
        delete chain;
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front(), "engine status 200 OK");
        EXPECT_EQ(events.back(), "engine done");
        // The next-to-last event, the one just before done, is read as the whole body. A page
        // split across several data events would fail this check.
        const std::string body = events[events.size() - 2];
        // A page is recognised by the rewritten header Content-Type=text/html; charset=utf-8
        // reaching the engine.
        const bool asPage = std::find(events.begin(), events.end(), "engine header Content-Type=text/html; charset=utf-8") != events.end();
        EXPECT_EQ(asPage, c.page);
        if (c.page) {
            EXPECT_NE(body.find("First item"), std::string::npos) << body;
            EXPECT_EQ(body.find("<rss"), std::string::npos) << "the feed itself is not delivered";
        } else {
            EXPECT_EQ(body, "engine data " + feed);
        }
    }
    Zephrin::Platform::Settings::get()->feedTranscodingEnabled = false;
    Zephrin::Platform::setClient(nullptr);
}

TEST(DataBridge, AListenerDeletingTheChainInAHeaderStopsThePairs) {
    auto player = ztest::makePlayer(1);
    struct Deleter : RecordingListener {
        using RecordingListener::RecordingListener;
        // The listener records the first header and then deletes the whole chain while the bridge
        // is still in the middle of the header list.
        void notifyHeaderReceived(const char* n, const char* v) override {
            RecordingListener::notifyHeaderReceived(n, v);
            delete chain;
        }
        IStream* chain = nullptr;
    };
    Events events;
    // Built without a name, the listener's events carry the prefix "listener", as the expected
    // list shows.
    Deleter engine(events);
    auto* filter = new Zephrin::Platform::FilterStream;
    auto* stream = new BrowserConnectionStream(player->handle());
    filter->setWrappedStream(stream);
    filter->setListener(&engine);
    engine.chain = filter;
    DataListWriter w;
    ids(w, player->handle(), stream->streamId()).writeInt32(4);
    // Two pairs are sent, but the chain is gone after the first, so B=2 must never be delivered.
    for (const char* x : {"A", "1", "B", "2"}) w.writeString(1, x);
    deliver(0x101, w);
    EXPECT_EQ(events, (Events{"listener header A=1"}));
}

// The engine deleting the whole chain inside each kind of event, with more messages for the
// stream behind it: nothing touches the deleted streams (the sanitizer build checks).
TEST(DataBridge, TheChainMayBeDeletedInsideEveryEvent) {
    auto player = ztest::makePlayer(1);
    const int p = player->handle();
    // Each kind from 0x100 to 0x104 gets a fresh chain, which the listener deletes at the first
    // event of that kind.
    for (std::uint16_t kind = 0x100; kind <= 0x104; ++kind) {
        struct Deleter : Zephrin::Platform::IStreamListener {
            void notifyStatusReceived(int, const char*) override { fire(0x100); }
            void notifyHeaderReceived(const char*, const char*) override { fire(0x101); }
            void notifyDataReceived(const char*, int) override { fire(0x102); }
            void notifyDone() override { fire(0x103); }
            void notifyBareEvent() override { fire(0x104); }
            // Every event is counted. The chain is deleted once on the matching kind and then set
            // to null, so a later event of that kind cannot delete it again.
            void fire(std::uint16_t k) {
                ++events;
                if (k == kind && chain != nullptr) {
                    delete chain;
                    chain = nullptr;
                }
            }
            std::uint16_t kind = 0;
            IStream* chain = nullptr;
            int events = 0;
        } deleter;
        auto* filter = new Zephrin::Platform::FilterStream;
        auto* stream = new BrowserConnectionStream(p);
        const int s = stream->streamId();
        filter->setWrappedStream(stream);
        filter->setListener(&deleter);
        deleter.kind = kind;
        deleter.chain = filter;
        // One message of each type is sent in order, so done (0x103) goes out before the bare
        // event (0x104). Done and bare carry only the ids.
        for (std::uint16_t type = 0x100; type <= 0x104; ++type) {
            DataListWriter w;
            ids(w, p, s);
            if (type == 0x100) {
                w.writeInt32(200);
                w.writeStringZ("OK");
            } else if (type == 0x101) {
                w.writeInt32(4);
                for (const char* x : {"A", "1", "B", "2"}) w.writeStringZ(x);
            } else if (type == 0x102) {
                w.writeByteArray(2, "ab");
            }
            deliver(type, w);
        }
        // Every kind is sent, so the chain is always deleted. The count is all events up to and
        // including the deleting one. For example, 0x100 gives 1; 0x101 gives 2, since the second
        // header pair is cut off; 0x102 gives 2+2=4; 0x103 gives 5; 0x104 gives 6.
        EXPECT_EQ(deleter.chain, nullptr) << std::hex << kind;
        // Two header events come before the later kinds.
        EXPECT_EQ(deleter.events, kind - 0x100 + (kind > 0x101 ? 2 : 1)) << std::hex << kind << ": nothing after the deletion";
    }
}

// The factory's whole chain (feed filter, debug filter, connection stream) fed by the data bridge,
// with the engine deleting it inside its k-th event, for every k of a feed made a page and of a
// response passed through: nothing reaches the engine afterwards, nothing touches a deleted
// stream (the sanitizer build checks).
TEST(DataBridge, TheFactoryChainMayBeDeletedInsideEveryEvent) {
    auto player = ztest::makePlayer(1);
    const int p = player->handle();
    FilteringClient client;
    NullDebugger debugger;
    // Both debug conditions are on and feeds are on, so the target-1 chain has all three layers.
    client.needed = true;
    client.debugger = &debugger;
    Zephrin::Platform::setClient(&client);
    Zephrin::Platform::Settings::get()->feedTranscodingEnabled = true;
    using Deleter = ztest::ChainDeleter;
    const std::string feed = "<rss version=\"2.0\"><channel><title>T</title><item><title>I</title></item></channel></rss>";
    for (const char* type : {"application/rss+xml", "text/plain"}) {
        int events = -1;
        // Pass 0 is a dry run that deletes nothing and counts the events. Later passes delete at
        // each event from 1 to that count. Because events starts at -1, only the 0 part of the
        // condition lets the loop begin.
        for (int deleteAt = 0; deleteAt == 0 || deleteAt <= events; ++deleteAt) {
            SCOPED_TRACE(testing::Message() << type << ", event " << deleteAt);
            Deleter engine;
            engine.deleteAt = deleteAt;
            NetworkRequest request;
            request.setRequestUrl("http://127.0.0.1/feed.xml", "GET", {}, NetworkRequest::TargetType{1}, 1.0);
            engine.chain = BrowserConnectionStreamFactory::instance()->createStream(request, p);
            auto* feedFilter = dynamic_cast<RSSFilterStream*>(engine.chain);
            ASSERT_NE(feedFilter, nullptr);
            auto* debug = dynamic_cast<Zephrin::Platform::DebugFilterStream*>(feedFilter->wrappedStream());
            ASSERT_NE(debug, nullptr);
            // The layer under the debug filter is the connection stream, as the factory test
            // checks, so a static_cast is used.
            const int s = static_cast<BrowserConnectionStream*>(debug->wrappedStream())->streamId();
            engine.chain->setListener(&engine);
            DataListWriter status;
            ids(status, p, s).writeInt32(200);
            status.writeStringZ("OK");
            deliver(0x100, status);
            DataListWriter headers;
            ids(headers, p, s).writeInt32(6);
            for (const char* x : {"Content-Type", type, "Server", "s", "Date", "d"}) headers.writeStringZ(x);
            deliver(0x101, headers);
            // The 88-byte feed goes out in 40-byte pieces of 40, 40 and 8, giving three data
            // messages.
            for (std::size_t at = 0; at < feed.size(); at += 40) {
                DataListWriter data;
                const std::string piece = feed.substr(at, 40);
                ids(data, p, s).writeByteArray(static_cast<int>(piece.size()), piece.data());
                deliver(0x102, data);
            }
            DataListWriter done;
            deliver(0x103, ids(done, p, s));
            // On the dry run nothing deleted the chain, so the test deletes it itself. It also
            // requires more than 4 events, so that later passes cover several deletion points.
            if (deleteAt == 0) {
                events = engine.seen;
                ASSERT_GT(events, 4);
                delete engine.chain;
                continue;
            }
            // After deleting at event k, the engine must have seen exactly k events and no late
            // ones, and its chain pointer must be cleared.
            EXPECT_EQ(engine.chain, nullptr);
            EXPECT_EQ(engine.seen, deleteAt);
            EXPECT_EQ(engine.late, 0);
        }
    }
    Zephrin::Platform::Settings::get()->feedTranscodingEnabled = false;
    Zephrin::Platform::setClient(nullptr);
}

TEST(DataBridgeDeathTest, OtherMessagesAndEveryRequestEndTheProcess) {
    // The child echoes debug lines to stderr so that EXPECT_DEATH, which matches stderr, sees the
    // logged text. The log prints the type in decimal, so 0x105 shows as 261.
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            DataListWriter w;
            deliver(0x105, ids(w, 1, 1));
        },
        ztest::loggedThenCrashed("an unknown message was received: 261", ztest::crashLine("Webkit", "players/webkit/src/ZephrinDataBridgeHandler", 110, "Zephrin::Bridge::ZephrinDataBridge::defaultMessageHandler")));
    // Any request, here type 0x100, ends the process; the log shows its type as 256.
    EXPECT_DEATH(
        {
            ztest::echoDebugLinesToStderr();
            DataListReader r;
            DataListWriter reply;
            dataBridge().onRequestReceived(0x100, r, reply);
        },
        ztest::loggedThenCrashed("an unknown request was received: 256", ztest::crashLine("Webkit", "players/webkit/src/ZephrinDataBridgeHandler", 117, "Zephrin::Bridge::ZephrinDataBridge::defaultRequestHandler")));
}

class ConnectionStreamBridge : public ztest::JavaFixture {};

TEST_F(ConnectionStreamBridge, OpenAndCancelPostAndNothingGoesOutAtDestruction) {
    connectRecorder();
    auto player = ztest::makePlayer(0x21);
    auto* stream = new BrowserConnectionStream(player->handle());
    NetworkRequest request;
    stream->setRequest(request);
    // Each successful open posts a message and returns 0.
    EXPECT_EQ(stream->open(), 0);
    EXPECT_EQ(stream->open(), 0) << "each open posts the payload again";
    EXPECT_EQ(stream->cancel(), 0);
    const int id = stream->streamId();
    // Deleting the stream sends nothing. That is why exactly three messages are expected: two
    // opens and one cancel.
    delete stream;
    auto* late = new BrowserConnectionStream(player->handle());
    // Once the player is gone, open and cancel on a stream of that player return -1 and post
    // nothing.
    player.reset();
    EXPECT_EQ(late->open(), -1) << "the player is gone";
    EXPECT_EQ(late->cancel(), -1);
    delete late;
    auto got = recordedMessages(3);
    bridge->disconnect();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].header.type(), 0xf00);
    EXPECT_EQ(got[1].header.type(), 0xf00);
    // Both opens carry the same payload, since the request is unchanged between them.
    EXPECT_EQ(got[0].payload, got[1].payload);
    EXPECT_EQ(got[2].header.type(), 0xf02);
    auto r = got[2].reader();
    // The cancel message body is the player id given to makePlayer, 0x21, followed by the stream
    // id.
    EXPECT_EQ(r->readInt32(), 0x21);
    EXPECT_EQ(r->readInt32(), id);
}

TEST_F(ConnectionStreamBridge, ClosingTheDataBridgeEndsEveryOpenUnfinishedStream) {
    dataBridge();  // before the manager locks at the first connect
    connectRecorder();
    auto player = ztest::makePlayer(1);
    const int p = player->handle();
    Events events;
    RecordingListener first(events, "first"), second(events, "second"), idle(events, "idle");
    // a ends up open and unfinished, b is opened and finished, and c is never opened.
    BrowserConnectionStream a(p), b(p), c(p);
    a.setListener(&first);
    b.setListener(&second);
    c.setListener(&idle);
    NetworkRequest request;
    a.setRequest(request);
    b.setRequest(request);
    ASSERT_EQ(a.open(), 0);
    ASSERT_EQ(b.open(), 0);
    DataListWriter done;
    // b receives done before the close, which is the "second done" in the expected list.
    deliver(0x103, ids(done, p, b.streamId()));
    // On close, only a, which is open and not finished, gets a bare event and then done. b is
    // already finished and c was never opened, so neither gets anything more.
    dataBridge().onClosed();
    EXPECT_EQ(events, (Events{"second done", "first bare", "first done"}));
}

// A page's data: offers everything from the offset, at most `offer` bytes, or `extra` bytes more
// than it holds.
struct TestSource : Zephrin::WebKit::DataSource {
    // The vector holds 64 bytes beyond n, so that reads reporting up to 64 extra bytes stay inside
    // it. total keeps n, the size the source reports.
    explicit TestSource(unsigned n) : bytes(n + 64) {
        for (unsigned i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        total = n;
    }
    const char* firstString() override { return "first"; }
    const char* secondString() override { return "second"; }
    void release() override { ++released; }
    unsigned read(const char** data, unsigned offset) override {
        // A failed read returns 0 without setting *data.
        if (failReads) return 0;
        *data = bytes.data() + offset;
        // The result is the bytes from offset to the end, plus extra, capped at offer. For size 10
        // with extra 50, the first read returns 60, yet the expected pieces show only 10 bytes
        // sent.
        const unsigned left = total - offset + extra;
        return offer < left ? offer : left;
    }
    unsigned size() override { return total; }
    std::vector<char> bytes;
    unsigned total;
    // The default cap of 0xFFFFFFFF never limits a read.
    unsigned offer = 0xFFFFFFFF;
    unsigned extra = 0;
    bool failReads = false;
    int released = 0;
};

struct Sent {
    std::uint16_t type;
    int id;
    int handle;
    int length;  // 0xe01: the piece's length; 0xe03: the failed flag
};

// Each message starts with two int32s, the id and the handle. A 0xe01 message then carries a byte
// array, of which only the length is kept and the buffer is freed with zlibc::free. Every other
// type carries one uint8.
std::vector<Sent> decode(const std::vector<simjava::Peer::Received>& got) {
    std::vector<Sent> out;
    for (const auto& m : got) {
        auto r = m.reader();
        Sent s{m.header.type(), r->readInt32(), r->readInt32(), 0};
        if (s.type == 0xe01) {
            std::uint8_t* b = r->readByteArray(&s.length);
            zlibc::free(b);
        } else {
            s.length = r->readUInt8();
        }
        out.push_back(s);
    }
    return out;
}

// Sends a command-bridge message holding the handle, plus one byte when more is 0 or greater. The
// default of -1 leaves the byte out.
void pull(std::uint16_t type, int handle, int more = -1) {
    DataListWriter w;
    w.writeInt32(handle);
    if (more >= 0) w.writeUInt8(static_cast<std::uint8_t>(more));
    const unsigned n = w.size();
    DataListReader r(w.data(true), n);
    Zephrin::Bridge::commandBridge()->onMessageReceived(type, r);
}

class OutgoingDataStreams : public ztest::JavaFixture {};

TEST_F(OutgoingDataStreams, PiecesOfAtMost16KBThenTheEnd) {
    connectRecorder();
    struct Case {
        const char* name;
        unsigned size;
        unsigned offer;
        unsigned extra;
        std::vector<int> pieces;  // lengths; the last pull also posts 0xe03 (0)
    } cases[] = {
        {"empty", 0, 0xFFFFFFFF, 0, {}},
        {"40000 bytes", 40000, 0xFFFFFFFF, 0, {16384, 16384, 7232}},
        {"offers 1000 at a time", 2500, 1000, 0, {1000, 1000, 500}},
        {"offers more than it holds", 10, 0xFFFFFFFF, 50, {10}},
    };
    // Messages from all cases are read back only after the loop, so the expected list grows across
    // the cases.
    std::size_t expectedCount = 0;
    std::vector<Sent> expected;
    for (const Case& c : cases) {
        TestSource source(c.size);
        source.offer = c.offer;
        source.extra = c.extra;
        OutgoingDataStream* stream = OutgoingDataStream::create(bridge.get(), 5, &source);
        ASSERT_NE(stream, nullptr);
        const int h = stream->handle();
        // An empty source still needs one pull to post its end message.
        const std::size_t pulls = c.pieces.empty() ? 1 : c.pieces.size();
        // Pulls alternate between 0xe00 with no byte and 0xe02 with the byte 1. For 40000 bytes,
        // three pulls send 16384, 16384 and 7232, which total 40000, and the last pull also ends
        // the stream.
        for (std::size_t i = 0; i < pulls; ++i) pull(i % 2 == 0 ? 0xe00 : 0xe02, h, i % 2 == 0 ? -1 : 1);
        for (int n : c.pieces) expected.push_back({0xe01, 5, h, n});
        expected.push_back({0xe03, 5, h, 0});
        // After the end, each source has been released once and its handle no longer resolves.
        EXPECT_EQ(source.released, 1) << c.name;
        EXPECT_EQ(OutgoingDataStream::find(h), nullptr) << c.name;
        expectedCount = expected.size();
    }
    const auto got = decode(recordedMessages(expectedCount));
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].type, expected[i].type) << i;
        EXPECT_EQ(got[i].id, expected[i].id) << i;
        EXPECT_EQ(got[i].handle, expected[i].handle) << i;
        EXPECT_EQ(got[i].length, expected[i].length) << i;
    }
}

TEST_F(OutgoingDataStreams, DropsFailuresAndPullsForGoneStreams) {
    connectRecorder();
    TestSource dropped(100), dropped2(100), failing(100);
    failing.failReads = true;
    // Every source has 100 bytes. Only the third fails its reads; the first two are dropped before
    // any read.
    const int a = OutgoingDataStream::create(bridge.get(), 5, &dropped)->handle();
    const int b = OutgoingDataStream::create(bridge.get(), 5, &dropped2)->handle();
    const int c = OutgoingDataStream::create(bridge.get(), 5, &failing)->handle();
    pull(0xe02, a, 0);  // dropped: nothing posted
    pull(0xe04, b);     // dropped: nothing posted
    pull(0xe04, b);     // gone: nothing
    pull(0xe02, b, 0);  // gone: nothing
    pull(0xe00, a);     // gone: (0, a, 1)
    pull(0xe02, b, 1);  // gone: (0, b, 1)
    pull(0xe00, c);     // read fails: (5, c, 1)
    // Each of the three sources is released exactly once, whether it was dropped or failed.
    EXPECT_EQ(dropped.released + dropped2.released + failing.released, 3);
    const auto got = decode(recordedMessages(3));
    ASSERT_EQ(got.size(), 3u);
    // For a handle that is no longer registered, the end message carries id 0 where 5 would be.
    // The failing stream still has id 5. All three end messages carry the failed flag 1.
    const Sent expected[] = {{0xe03, 0, a, 1}, {0xe03, 0, b, 1}, {0xe03, 5, c, 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].type, expected[i].type);
        EXPECT_EQ(got[i].id, expected[i].id);
        EXPECT_EQ(got[i].handle, expected[i].handle);
        EXPECT_EQ(got[i].length, expected[i].length);
    }
}

TEST(OutgoingDataStream, ARefusedPieceEndsTheStreamAsFailed) {
    TestSource source(100);
    Zephrin::Bridge::ZephrinBridge unconnected;
    // The bridge is never connected, so posting the first piece is refused.
    OutgoingDataStream* stream = OutgoingDataStream::create(&unconnected, 5, &source);
    const int h = stream->handle();
    // The refusal ends the stream at once: it drops out of lookup and its source is released.
    stream->sendNextChunk();
    EXPECT_EQ(OutgoingDataStream::find(h), nullptr);
    EXPECT_EQ(source.released, 1);
}

}  // namespace
