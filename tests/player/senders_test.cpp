// Every outgoing id's fields in wire order: a hand-written table of golden bytes, checked against
// what reaches the Java side.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <mutex>
#include <string>

#include "hex_bytes.h"
#include "java_fixture.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;
using Zephrin::Bridge::ByteArray;
using Zephrin::Bridge::Int32Array;
using Zephrin::Bridge::Rect;
using Zephrin::Bridge::Text16;
using Zephrin::Bridge::Text16Array;
using Zephrin::Bridge::ZephrinBridge;
using Received = simjava::Peer::Received;
using Bytes = std::vector<std::uint8_t>;

using ztest::hex;

// Shared two-unit UTF-16 text for most rows; the golden count 02000000 shows that only its two
// units go out, not the terminating zero.
const char16_t kAb[] = u"ab";
// A one-element pointer array, so {kStrings, 1} is a string array of one, encoded as the count
// 01000000 followed by AB.
const char16_t* kStrings[] = {kAb};
// One byte, so {kBytes, 1} goes out as the count 01000000 then 07.
const std::uint8_t kBytes[] = {7};
// One int, so {kInts, 1} goes out as the count 01000000 then 08000000.
const std::int32_t kInts[] = {8};

// One sender call paired with the id and payload the Java side should receive for it.
struct Row {
    // Compared with the header type of the message received in the same position.
    std::uint16_t type;
    const char* golden;  // fields separated by blanks; ab = 02 02000000 61006200, xy = 01 02000000 7879
    // True when the post was accepted; the stream rows ignore the bridge and turn the runtime's 0
    // return code into true.
    std::function<bool(ZephrinBridge&)> send;
};

// The little-endian int32 1 that most senders take as their first field.
#define I1 "01000000"
// AB and XY join each row's golden through adjacent-literal concatenation, so every golden stays
// one string literal.
#define AB "02 02000000 61006200"
#define XY "01 02000000 7879"

// Built once on first call and returned by reference; the tests index it by position, so the order
// of rows is the order the Java side must see. The three 0x300 rows set kAb, a default Text16() (a
// lone 00) and a zero-length text over kAb (02 00000000) side by side, so null and empty texts
// must be encoded apart.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {0x101, "00000000 07000000 " AB, [](ZephrinBridge& b) { return b.jvmUtilAsyncGetEncryptionInfo(7, kAb); }},
        {0x20a, I1 " 02000000 03000000", [](ZephrinBridge& b) { return b.post020A(1, 2, 3); }},
        {0x20b, I1 " 02000000 03000000", [](ZephrinBridge& b) { return b.post020B(1, 2, 3); }},
        {0x20c, I1 " 02000000 03000000 04000000 05000000 06000000 07000000",
         [](ZephrinBridge& b) { return b.post020C(1, 2, 3, 4, 5, 6, 7); }},
        {0x300, I1 " " AB, [](ZephrinBridge& b) { return b.post0300(1, kAb); }},
        {0x300, I1 " 00", [](ZephrinBridge& b) { return b.post0300(1, Text16()); }},
        {0x300, I1 " 02 00000000", [](ZephrinBridge& b) { return b.post0300(1, Text16(kAb, 0)); }},
        {0x301, I1, [](ZephrinBridge& b) { return b.post0301(1); }},
        {0x303, I1 " " XY " 00 " XY, [](ZephrinBridge& b) { return b.post0303(1, "xy", nullptr, "xy"); }},
        {0x305, "09000000", [](ZephrinBridge& b) {
             // The writer holds only the int32 9, and the golden is just 09000000, so its bytes
             // make up the whole payload.
             DataListWriter w;
             w.writeInt32(9);
             return b.post0305(&w);
         }},
        {0x306, "09000000", [](ZephrinBridge& b) {
             DataListWriter w;
             w.writeInt32(9);
             return b.post0306(&w);
         }},
        {0x308, I1 " 02000000 03000000 " XY " " XY, [](ZephrinBridge& b) { return b.post0308(1, 2, 3, "xy", "xy"); }},
        {0x30a, I1 " 01000000 " AB, [](ZephrinBridge& b) { return b.post030A(1, {kStrings, 1}); }},
        {0x30b, I1, [](ZephrinBridge& b) { return b.post030B(1); }},
        {0x500, I1, [](ZephrinBridge& b) { return b.post0500(1); }},
        {0x501, I1 " " AB " 00 " AB, [](ZephrinBridge& b) { return b.post0501(1, kAb, Text16(), kAb); }},
        {0x502, I1 " " AB " " AB " 00", [](ZephrinBridge& b) { return b.post0502(1, kAb, kAb, Text16()); }},
        {0x503, I1 " ffffffff", [](ZephrinBridge& b) { return b.post0503(1, -1); }},
        {0x504, I1 " 02000000", [](ZephrinBridge& b) { return b.post0504(1, 2); }},
        {0x505, I1 " " AB " " AB, [](ZephrinBridge& b) { return b.post0505(1, kAb, kAb); }},
        {0x506, I1, [](ZephrinBridge& b) { return b.post0506(1); }},
        {0x507, I1, [](ZephrinBridge& b) { return b.post0507(1); }},
        {0x508, I1 " " AB " " AB, [](ZephrinBridge& b) { return b.post0508(1, kAb, kAb); }},
        {0x601, I1, [](ZephrinBridge& b) { return b.post0601(1); }},
        {0x70c, I1 " " XY, [](ZephrinBridge& b) { return b.post070C(1, "xy"); }},
        {0x711, I1 " 02000000 " XY, [](ZephrinBridge& b) { return b.post0711(1, 2, "xy"); }},
        {0x713, I1 " " AB " " AB, [](ZephrinBridge& b) { return b.post0713(1, kAb, kAb); }},
        {0x714, I1 " " AB " " AB " 03000000", [](ZephrinBridge& b) { return b.post0714(1, kAb, kAb, 3); }},
        {0x715, I1 " " AB, [](ZephrinBridge& b) { return b.post0715(1, kAb); }},
        {0x716, I1, [](ZephrinBridge& b) { return b.post0716(1); }},
        {0x800, "00000000 78563412", [](ZephrinBridge& b) { return b.post0800(0x12345678); }},
        {0x801, "00000000", [](ZephrinBridge& b) { return b.post0801(); }},
        {0x803, "00000000 05000000", [](ZephrinBridge& b) { return b.post0803(5); }},
        {0x806, "00000000 01000000 " XY, [](ZephrinBridge& b) { return b.post0806(1, "xy"); }},
        {0x900, I1 " 02000000 03000000", [](ZephrinBridge& b) { return b.post0900(1, 2, 3); }},
        {0x902, I1 " 01", [](ZephrinBridge& b) { return b.post0902(1, true); }},
        {0x903, I1 " " AB, [](ZephrinBridge& b) { return b.post0903(1, kAb); }},
        {0x904, I1 " 02000000 " XY " 03000000 04000000", [](ZephrinBridge& b) { return b.post0904(1, 2, "xy", 3, 4); }},
        {0x905, I1 " 02000000 03000000 04000000 05000000 06000000 07000000",
         [](ZephrinBridge& b) { return b.post0905(1, 2, 3, 4, 5, 6, 7); }},
        {0x906, I1, [](ZephrinBridge& b) { return b.post0906(1); }},
        {0x907, I1 " 02000000 03000000 04000000 05000000 " AB,
         [](ZephrinBridge& b) { return b.post0907(1, 2, 3, 4, 5, kAb); }},
        {0x909, I1 " 02000000 03000000 04000000 05000000 " AB,
         [](ZephrinBridge& b) { return b.post0909(1, 2, 3, 4, 5, kAb); }},
        {0x90a, I1 " 02000000", [](ZephrinBridge& b) { return b.post090A(1, 2); }},
        {0x90b, I1 " 02000000 03000000 04000000 05000000", [](ZephrinBridge& b) { return b.post090B(1, 2, 3, 4, 5); }},
        {0x910, I1 " " AB, [](ZephrinBridge& b) { return b.post0910(1, kAb); }},
        {0x913, I1 " 01 00 01 000000000000f83f", [](ZephrinBridge& b) { return b.post0913(1, true, false, true, 1.5); }},
        {0x91b, I1 " 02000000 " XY " 00", [](ZephrinBridge& b) { return b.post091B(1, 2, "xy", nullptr); }},
        {0x91f, I1 " 01 01000000 " AB " 01000000 07 01000000 08000000 ffffffff",
         [](ZephrinBridge& b) {
             // The {nullptr, 0} array is the last field and is encoded as the count ffffffff (-1),
             // not 00000000, as the golden's final field shows; 0xb02 checks the same case in the
             // middle of a message.
             return b.post091F(1, true, {kStrings, 1}, {kBytes, 1}, {kInts, 1}, {nullptr, 0});
         }},
        {0x920, I1 " 02000000 " AB " 00 " AB " 0000000000000040",
         [](ZephrinBridge& b) { return b.post0920(1, 2, kAb, Text16(), kAb, 2.0); }},
        {0x925, I1 " 01000000 02000000 03000000 04000000 05000000 06000000 07000000 08000000",
         [](ZephrinBridge& b) { return b.post0925(1, Rect{1, 2, 3, 4}, Rect{5, 6, 7, 8}); }},
        {0x927, I1 " 08000000", [](ZephrinBridge& b) { return b.post0927(1, 8); }},
        {0x92b, I1 " 01000000 02000000 03000000 04000000 05000000 06000000 07000000 08000000",
         [](ZephrinBridge& b) { return b.post092B(1, Rect{1, 2, 3, 4}, Rect{5, 6, 7, 8}); }},
        {0x932, I1 " 00", [](ZephrinBridge& b) { return b.post0932(1, false); }},
        {0x933, I1 " 01", [](ZephrinBridge& b) { return b.post0933(1, true); }},
        {0x93b, I1 " 01000000 02000000 03000000 04000000", [](ZephrinBridge& b) { return b.post093B(1, Rect{1, 2, 3, 4}); }},
        {0x93d, I1 " " AB, [](ZephrinBridge& b) { return b.post093D(1, kAb); }},
        {0x93f, I1, [](ZephrinBridge& b) { return b.post093F(1); }},
        {0xa00, I1 " 02000000 03000000 04000000 05000000 06000000 07000000",
         [](ZephrinBridge& b) { return b.post0A00(1, 2, 3, 4, 5, 6, 7); }},
        {0xa02, I1, [](ZephrinBridge& b) { return b.post0A02(1); }},
        {0xa03, I1 " 02000000 " AB " " XY, [](ZephrinBridge& b) { return b.post0A03(1, 2, kAb, "xy"); }},
        {0xa05, I1 " 02000000 " AB " " XY, [](ZephrinBridge& b) { return b.post0A05(1, 2, kAb, "xy"); }},
        {0xa07, I1 " 02000000 " AB " " AB " " XY, [](ZephrinBridge& b) { return b.post0A07(1, 2, kAb, kAb, "xy"); }},
        {0xa09, I1 " 02000000", [](ZephrinBridge& b) { return b.post0A09(1, 2); }},
        {0xa0b, I1 " 02000000 " XY, [](ZephrinBridge& b) { return b.post0A0B(1, 2, "xy"); }},
        {0xa0d, I1 " " XY " " XY, [](ZephrinBridge& b) { return b.post0A0D(1, "xy", "xy"); }},
        {0xa0e, I1 " 02000000 01 " AB " 01000000 " AB,
         [](ZephrinBridge& b) { return b.post0A0E(1, 2, true, kAb, {kStrings, 1}); }},
        {0xb00, I1 " 02000000 03000000", [](ZephrinBridge& b) { return b.post0B00(1, 2, 3); }},
        {0xb02, I1 " 01000000 " AB " ffffffff 01000000 " AB " 01000000 08000000",
         [](ZephrinBridge& b) { return b.post0B02(1, {kStrings, 1}, {nullptr, 0}, {kStrings, 1}, {kInts, 1}); }},
        {0xc00, I1 " 02000000 01 03000000 04000000", [](ZephrinBridge& b) { return b.post0C00(1, 2, true, 3, 4); }},
        {0xc02, I1 " 02000000", [](ZephrinBridge& b) { return b.post0C02(1, 2); }},
        {0xc04, I1 " 02000000", [](ZephrinBridge& b) { return b.post0C04(1, 2); }},
        {0xc05, I1 " 02000000", [](ZephrinBridge& b) { return b.post0C05(1, 2); }},
        {0xc08, I1 " 02000000 " XY, [](ZephrinBridge& b) { return b.post0C08(1, 2, "xy"); }},
        {0xd00, I1 " 02000000 03000000 04000000 01000000 " AB " 01000000 " AB " " XY,
         [](ZephrinBridge& b) { return b.post0D00(1, 2, 3, 4, {kStrings, 1}, {kStrings, 1}, "xy"); }},
        {0xd02, I1 " 02000000 03000000 04000000 05000000 06000000",
         [](ZephrinBridge& b) { return b.post0D02(1, 2, Rect{3, 4, 5, 6}); }},
        {0xd03, I1 " 02000000", [](ZephrinBridge& b) { return b.post0D03(1, 2); }},
        {0xd05, I1 " 02000000", [](ZephrinBridge& b) { return b.post0D05(1, 2); }},
        {0xd06, I1 " 02000000", [](ZephrinBridge& b) { return b.post0D06(1, 2); }},
        {0xd0a, I1 " 02000000 fdffffffffffffff", [](ZephrinBridge& b) { return b.post0D0A(1, 2, -3); }},
        {0xd0b, I1 " 02000000 03000000", [](ZephrinBridge& b) { return b.post0D0B(1, 2, 3); }},
        {0xe01, I1 " 02000000 01000000 07", [](ZephrinBridge& b) { return b.post0E01(1, 2, {kBytes, 1}); }},
        {0xe03, I1 " 02000000 01", [](ZephrinBridge& b) { return b.post0E03(1, 2, true); }},
        {0x1001, I1 " 02000000 " AB " 0300000000000000 0400000000000000 0500000000000000",
         [](ZephrinBridge& b) { return b.post1001(1, 2, kAb, 3, 4, 5); }},
        {0xf00, "09000000", [](ZephrinBridge&) {
             // Stream senders are runtime functions that take no bridge; 0 means accepted, and the
             // unconnected test expects -1 when refused.
             DataListWriter w;
             w.writeInt32(9);
             return Zephrin::Runtime::postStreamOpen(&w) == 0;
         }},
        {0xf01, "09000000", [](ZephrinBridge&) {
             DataListWriter w;
             w.writeInt32(9);
             return Zephrin::Runtime::postStreamOpenMultipart(&w) == 0;
         }},
        {0xf02, I1 " 02000000", [](ZephrinBridge&) { return Zephrin::Runtime::postStreamCancel(1, 2) == 0; }},
    };
    return table;
}

// Records everything the simulated Java side receives so the tests can compare it with the
// expected bytes by position.
class SendersTest : public ztest::JavaFixture {
protected:
    // A Java side that keeps every message and answers the two requests.
    void connectRecorder() {
        // The handlers are registered on the peer before it starts serving, so nothing sent after
        // connecting goes unrecorded.
        connect([this](simjava::Peer& peer) {
            // Runs on the peer's side while the test thread polls count() and reads got, hence the
            // lock.
            peer.onMessage([this](simjava::Peer&, const Received& m) {
                std::lock_guard guard(lock);
                got.push_back(m);
            });
            // Requests go into the same vector as messages, so got holds both kinds in arrival
            // order; the request test reads got[0] and got[1] this way.
            peer.onRequest([this](simjava::Peer&, const Received& r, DataListWriter& reply) {
                {
                    // The inner block releases the lock before the reply is written.
                    std::lock_guard guard(lock);
                    got.push_back(r);
                }
                // This reply is read back by the request test as headerLength 5, keyLength 2 and
                // key[1] == 2.
                if (r.header.type() == 0x100) {
                    reply.writeInt32(5);
                    reply.writeByteArray(2, "\x01\x02");
                } else if (r.header.type() == 0xd09) {
                    // request0D09 stores this int64 into its ms argument, which the request test
                    // expects to be 2500.
                    reply.writeInt64(2500);
                }
                return true;
            });
            peer.serve(10000);
        });
    }
    // Taken under the lock because the peer's handlers append to got at the same time.
    std::size_t count() {
        std::lock_guard guard(lock);
        return got.size();
    }
    // The payload as sent: an inline one is 24 bytes whatever was written, so only a golden
    // prefix followed by zeros counts.
    static bool matches(const Received& m, const Bytes& golden, std::string& why) {
        // For a large message the payload must equal the golden exactly; for an inline one, whose
        // payload is 24 bytes, it must start with the golden and be zero after it. Example:
        // 0x301's golden is the 4 bytes of I1, so bytes 4 to 23 must all be 0.
        const Bytes& p = m.payload;
        const bool large = m.header.isLarge();
        // On the inline branch the size check comes first, so std::equal never reads past the end
        // of p.
        if (large ? p != golden : p.size() < golden.size() || !std::equal(golden.begin(), golden.end(), p.begin())) {
            why = "payload differs";
            return false;
        }
        // Skipped for large messages, which were already compared whole.
        for (std::size_t i = golden.size(); !large && i < p.size(); ++i)
            if (p[i] != 0) {
                why = "stray byte after the fields";
                return false;
            }
        return true;
    }

    // Guards got between the peer's handlers and the test thread.
    std::mutex lock;
    std::vector<Received> got;
};

// Sends every row, waits until as many messages have arrived, then checks them by position against
// the table.
TEST_F(SendersTest, EverySenderWritesItsFieldsInOrder) {
    connectRecorder();
    // ASSERT stops at the first refused send and prints its id in hex.
    for (const Row& row : rows()) ASSERT_TRUE(row.send(*bridge)) << std::hex << row.type;
    while (count() < rows().size()) std::this_thread::yield();
    // Pairing is by index, so a message that arrives out of order shows up as a type mismatch on
    // the rows involved.
    for (std::size_t i = 0; i < rows().size(); ++i) {
        const Row& row = rows()[i];
        SCOPED_TRACE(testing::Message() << "id 0x" << std::hex << row.type << " (row " << std::dec << i << ")");
        EXPECT_EQ(got[i].header.type(), row.type);
        // Posts are plain messages, so they must carry no request id.
        EXPECT_FALSE(got[i].header.hasRequestId()) << "a message";
        std::string why;
        EXPECT_TRUE(matches(got[i], hex(row.golden), why)) << why;
    }
}

TEST_F(SendersTest, RequestsCarryTheirFieldsAndReadTheReply) {
    connectRecorder();
    ZephrinBridge::UtilGetEncryptionInfo_out out;
    // The reply set up for id 0x100 in connectRecorder supplies these values.
    ASSERT_TRUE(bridge->jvmUtilGetEncryptionInfo(kAb, out));
    EXPECT_EQ(out.headerLength, 5);
    // ASSERT rather than EXPECT, so key[1] is never read when the key is shorter.
    ASSERT_EQ(out.keyLength, 2);
    EXPECT_EQ(out.key[1], 2);
    // The key buffer is released with zlibc::free after the test has read it.
    zlibc::free(out.key);
    std::int64_t ms = 0;
    ASSERT_TRUE(bridge->request0D09(1, 2, 3, ms));
    EXPECT_EQ(ms, 2500);
    std::string why;
    // got[0] is the encryption-info request itself: a zero int32, then the AB text.
    EXPECT_TRUE(matches(got[0], hex("00000000 " AB), why)) << why;
    EXPECT_TRUE(matches(got[1], hex(I1 " 02000000"), why)) << why;
    // The recorded 0D09 message is the request, carrying a request id, not its reply.
    EXPECT_TRUE(got[1].header.hasRequestId() && !got[1].header.isReply());
}

// Dialog texts are cut to 10,240 units (the count only); other strings go out whole.
TEST_F(SendersTest, DialogTextsAreCut) {
    // Sends three texts of 20000 units, over the 10,240 cap.
    connectRecorder();
    // One buffer of 20000 'q' units is shared by all three calls.
    const std::u16string text(20000, u'q');
    ASSERT_TRUE(bridge->post0A03(1, 2, Text16(text.data(), 20000), "xy"));
    ASSERT_TRUE(bridge->post0A07(1, 2, Text16(text.data(), 20000), Text16(text.data(), 5), "xy"));
    ASSERT_TRUE(bridge->post0903(1, Text16(text.data(), 20000)));
    while (count() < 3) std::this_thread::yield();
    // Skips the leading int32 fields before reading the text: two for 0A03 and 0A07, one for 0903.
    for (int i = 0; i < 3; ++i) {
        auto r = got[static_cast<std::size_t>(i)].reader();
        r->readInt32();
        if (i < 2) r->readInt32();
        int n = 0;
        // readWideString reports the unit count through n and returns a buffer that must be freed.
        zlibc::free(r->readWideString(&n));
        // The two dialog texts come back cut to 10240 units; the 0903 text keeps all 20000.
        EXPECT_EQ(n, i < 2 ? 10240 : 20000);
        // 0A07's second text, 5 units long, is below the cap and comes back unchanged.
        if (i == 1) {
            zlibc::free(r->readWideString(&n));
            EXPECT_EQ(n, 5);
        }
    }
}

// A bridge that is not connected refuses: senders answer false, stream senders -1, and a failed
// request leaves the caller's result alone.
TEST(SendersUnconnected, RefusedPostsReportFailure) {
    // A bridge that never connects, created on the stack.
    ZephrinBridge bridge;
    // Registered as the command bridge while the stream senders below run, and cleared at the end
    // so that nothing keeps pointing at this local once it is destroyed.
    Zephrin::Bridge::setCommandBridge(&bridge);
    EXPECT_FALSE(bridge.post0500(1));
    ZephrinBridge::UtilGetEncryptionInfo_out out;
    // The sentinel 77 shows that a failed request leaves out untouched.
    out.headerLength = 77;
    EXPECT_FALSE(bridge.jvmUtilGetEncryptionInfo(kAb, out));
    EXPECT_EQ(out.headerLength, 77);
    // The sentinel 42 shows the same for request0D09's ms.
    std::int64_t ms = 42;
    EXPECT_FALSE(bridge.request0D09(1, 2, 3, ms));
    EXPECT_EQ(ms, 42);
    // An empty writer is enough, since each stream call is expected to return -1 here.
    DataListWriter w;
    EXPECT_EQ(Zephrin::Runtime::postStreamOpen(&w), -1);
    EXPECT_EQ(Zephrin::Runtime::postStreamOpenMultipart(&w), -1);
    EXPECT_EQ(Zephrin::Runtime::postStreamCancel(1, 2), -1);
    Zephrin::Bridge::setCommandBridge(nullptr);
}

}  // namespace
