// One sender per outgoing id: the fields in wire order, posted on the command bridge.
#include <cstring>

#include "players/ZephrinBridge.h"

namespace Zephrin::Bridge {

namespace {

// Counts char16_t units before the terminating zero. s must not be null, and Text16 checks that
// before calling.
int lengthOf(const char16_t* s) {
    int n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// The argument's static type picks the encoding. Callers must pass exactly int, std::int64_t, bool
// or double for numbers, since other integer types would make the overload choice ambiguous or
// pick a different width.
void put(DataListWriter& w, int v) { w.writeInt32(v); }
void put(DataListWriter& w, std::int64_t v) { w.writeInt64(v); }
// A bool goes as one unsigned byte, 1 or 0.
void put(DataListWriter& w, bool v) { w.writeUInt8(v ? 1 : 0); }
void put(DataListWriter& w, double v) { w.writeDouble(v); }
void put(DataListWriter& w, Text16 s) { w.writeWideString(s.count, s.chars); }
void put(DataListWriter& w, Text8 s) { w.writeString(s.count, s.chars); }
void put(DataListWriter& w, Text16Array a) { w.writeWideStringArray(a.count, a.strings); }
void put(DataListWriter& w, ByteArray a) { w.writeByteArray(a.count, a.bytes); }
void put(DataListWriter& w, Int32Array a) { w.writeInt32Array(a.count, a.values); }
// A Rect goes as four Int32 values in the order x, y, width, height.
void put(DataListWriter& w, Rect r) {
    w.writeInt32(r.x);
    w.writeInt32(r.y);
    w.writeInt32(r.width);
    w.writeInt32(r.height);
}

// The comma fold writes fields strictly left to right, so the wire order equals the argument
// order. For example, post(this, 0x20a, id, a, b) writes id, then a, then b. It returns
// postDatagram's result.
template <typename... Fields>
bool post(ZephrinBridge* bridge, std::uint16_t type, Fields... fields) {
    DataListWriter w;
    (put(w, fields), ...);
    return bridge->postDatagram(type, &w);
}

}  // namespace

// A null pointer gives count -1, which keeps an absent string apart from an empty one of count 0.
// For example, u"ab" gives 2.
Text16::Text16(const char16_t* z) : chars(z), count(z == nullptr ? -1 : lengthOf(z)) {}
// Same rule as Text16, using strlen: null gives -1, and "abc" gives 3.
Text8::Text8(const char* z) : chars(z), count(z == nullptr ? -1 : static_cast<int>(std::strlen(z))) {}

// Sends request 0x100 with a leading 0 and the path, then blocks for the reply. On failure it
// returns false and leaves out untouched. On success the caller owns out.key.
bool ZephrinBridge::jvmUtilGetEncryptionInfo(Text16 path, UtilGetEncryptionInfo_out& out) {
    DataListWriter w;
    put(w, 0);
    put(w, path);
    DataListReader reply;
    if (!sendRequest(0x100, &w, &reply)) return false;
    out.headerLength = reply.readInt32();
    out.key = reply.readByteArray(&out.keyLength);
    // A null key forces a length of 0, so callers can trust keyLength alone.
    if (out.key == nullptr) out.keyLength = 0;
    reply.wipe();  // the key is also in the reply's payload
    return true;
}

// The handle is what filterDatagram reads first from a 0x102 datagram to find the waitable it
// completes.
bool ZephrinBridge::jvmUtilAsyncGetEncryptionInfo(int handle, Text16 path) { return post(this, 0x101, 0, handle, path); }
bool ZephrinBridge::post020A(int id, int a, int b) { return post(this, 0x20a, id, a, b); }
bool ZephrinBridge::post020B(int id, int a, int b) { return post(this, 0x20b, id, a, b); }
bool ZephrinBridge::post020C(int id, int x, int y, int w, int h, int sx, int sy) {
    return post(this, 0x20c, id, x, y, w, h, sx, sy);
}
bool ZephrinBridge::post0300(int id, Text16 s) { return post(this, 0x300, id, s); }
bool ZephrinBridge::post0301(int id) { return post(this, 0x301, id); }
bool ZephrinBridge::post0303(int id, Text8 a, Text8 b, Text8 c) { return post(this, 0x303, id, a, b, c); }
// These two post a payload the caller has already built, unchanged.
bool ZephrinBridge::post0305(DataListWriter* payload) { return postDatagram(0x305, payload); }
bool ZephrinBridge::post0306(DataListWriter* payload) { return postDatagram(0x306, payload); }
bool ZephrinBridge::post0308(int id, int handle, int n, Text8 a, Text8 b) { return post(this, 0x308, id, handle, n, a, b); }
bool ZephrinBridge::post030A(int id, Text16Array strings) { return post(this, 0x30a, id, strings); }
bool ZephrinBridge::post030B(int id) { return post(this, 0x30b, id); }
bool ZephrinBridge::post0500(int id) { return post(this, 0x500, id); }
bool ZephrinBridge::post0501(int id, Text16 a, Text16 b, Text16 c) { return post(this, 0x501, id, a, b, c); }
bool ZephrinBridge::post0502(int id, Text16 a, Text16 b, Text16 c) { return post(this, 0x502, id, a, b, c); }
bool ZephrinBridge::post0503(int id, int value) { return post(this, 0x503, id, value); }
bool ZephrinBridge::post0504(int id, int value) { return post(this, 0x504, id, value); }
bool ZephrinBridge::post0505(int id, Text16 a, Text16 b) { return post(this, 0x505, id, a, b); }
bool ZephrinBridge::post0506(int id) { return post(this, 0x506, id); }
bool ZephrinBridge::post0507(int id) { return post(this, 0x507, id); }
bool ZephrinBridge::post0508(int id, Text16 a, Text16 b) { return post(this, 0x508, id, a, b); }
bool ZephrinBridge::post0601(int id) { return post(this, 0x601, id); }
bool ZephrinBridge::post070C(int id, Text8 s) { return post(this, 0x70c, id, s); }
bool ZephrinBridge::post0711(int id, int value, Text8 s) { return post(this, 0x711, id, value, s); }
bool ZephrinBridge::post0713(int id, Text16 a, Text16 b) { return post(this, 0x713, id, a, b); }
bool ZephrinBridge::post0714(int id, Text16 a, Text16 b, int value) { return post(this, 0x714, id, a, b, value); }
bool ZephrinBridge::post0715(int id, Text16 s) { return post(this, 0x715, id, s); }
bool ZephrinBridge::post0716(int id) { return post(this, 0x716, id); }
// 0x801, 0x803 and 0x806 carry 0 in the first field, where the other senders carry id.
bool ZephrinBridge::post0801() { return post(this, 0x801, 0); }
bool ZephrinBridge::post0803(int callHandle) { return post(this, 0x803, 0, callHandle); }
bool ZephrinBridge::post0806(int level, Text8 text) { return post(this, 0x806, 0, level, text); }
bool ZephrinBridge::post0900(int id, int a, int b) { return post(this, 0x900, id, a, b); }
bool ZephrinBridge::post0902(int id, bool flag) { return post(this, 0x902, id, flag); }
bool ZephrinBridge::post0903(int id, Text16 s) { return post(this, 0x903, id, s); }
bool ZephrinBridge::post0904(int id, int a, Text8 s, int b, int c) { return post(this, 0x904, id, a, s, b, c); }
bool ZephrinBridge::post0905(int id, int a, int b, int c, int d, int e, int f) {
    return post(this, 0x905, id, a, b, c, d, e, f);
}
bool ZephrinBridge::post0906(int id) { return post(this, 0x906, id); }
bool ZephrinBridge::post0907(int id, int a, int b, int c, int d, Text16 s) { return post(this, 0x907, id, a, b, c, d, s); }
bool ZephrinBridge::post0909(int id, int a, int b, int c, int d, Text16 s) { return post(this, 0x909, id, a, b, c, d, s); }
bool ZephrinBridge::post090A(int id, int value) { return post(this, 0x90a, id, value); }
bool ZephrinBridge::post090B(int id, int a, int b, int c, int d) { return post(this, 0x90b, id, a, b, c, d); }
bool ZephrinBridge::post0910(int id, Text16 s) { return post(this, 0x910, id, s); }
// The three flags go as single bytes, ahead of the double.
bool ZephrinBridge::post0913(int id, bool a, bool b, bool c, double value) { return post(this, 0x913, id, a, b, c, value); }
bool ZephrinBridge::post091B(int id, int streamHandle, Text8 a, Text8 b) { return post(this, 0x91b, id, streamHandle, a, b); }
// Arrays and byte blocks go in argument order. Each of them carries its own count from the
// wrapper.
bool ZephrinBridge::post091F(int id, bool flag, Text16Array strings, ByteArray bytes1, Int32Array values,
                             ByteArray bytes2) {
    return post(this, 0x91f, id, flag, strings, bytes1, values, bytes2);
}
bool ZephrinBridge::post0920(int id, int value, Text16 a, Text16 b, Text16 c, double number) {
    return post(this, 0x920, id, value, a, b, c, number);
}
bool ZephrinBridge::post0925(int id, Rect first, Rect second) { return post(this, 0x925, id, first, second); }
bool ZephrinBridge::post0927(int id, int result) { return post(this, 0x927, id, result); }
bool ZephrinBridge::post092B(int id, Rect first, Rect second) { return post(this, 0x92b, id, first, second); }
bool ZephrinBridge::post0932(int id, bool result) { return post(this, 0x932, id, result); }
bool ZephrinBridge::post0933(int id, bool flag) { return post(this, 0x933, id, flag); }
bool ZephrinBridge::post093B(int id, Rect rect) { return post(this, 0x93b, id, rect); }
bool ZephrinBridge::post093D(int id, Text16 s) { return post(this, 0x93d, id, s); }
bool ZephrinBridge::post093F(int id) { return post(this, 0x93f, id); }
bool ZephrinBridge::post0A00(int id, int handle, int a, int b, int c, int d, int e) {
    return post(this, 0xa00, id, handle, a, b, c, d, e);
}
bool ZephrinBridge::post0A02(int id) { return post(this, 0xa02, id); }
bool ZephrinBridge::post0A03(int id, int handle, Text16 text, Text8 s) {
    // Only the wide text is cut to kDialogTextLimit before posting. The narrow string s goes as
    // given.
    return post(this, 0xa03, id, handle, text.cut(kDialogTextLimit), s);
}
bool ZephrinBridge::post0A05(int id, int handle, Text16 text, Text8 s) {
    return post(this, 0xa05, id, handle, text.cut(kDialogTextLimit), s);
}
bool ZephrinBridge::post0A07(int id, int handle, Text16 text1, Text16 text2, Text8 s) {
    // Both wide texts are cut to the same limit, each on its own.
    return post(this, 0xa07, id, handle, text1.cut(kDialogTextLimit), text2.cut(kDialogTextLimit), s);
}
bool ZephrinBridge::post0A09(int id, int handle) { return post(this, 0xa09, id, handle); }
bool ZephrinBridge::post0A0B(int id, int handle, Text8 url) { return post(this, 0xa0b, id, handle, url); }
bool ZephrinBridge::post0A0D(int id, Text8 url, Text8 cookie) { return post(this, 0xa0d, id, url, cookie); }
bool ZephrinBridge::post0A0E(int id, int handle, bool flag, Text16 s, Text16Array strings) {
    return post(this, 0xa0e, id, handle, flag, s, strings);
}
bool ZephrinBridge::post0B00(int id, int a, int b) { return post(this, 0xb00, id, a, b); }
bool ZephrinBridge::post0B02(int id, Text16Array a, Text16Array b, Text16Array c, Int32Array values) {
    return post(this, 0xb02, id, a, b, c, values);
}
bool ZephrinBridge::post0C00(int id, int trackerHandle, bool highAccuracy, int timeout, int maximumAge) {
    return post(this, 0xc00, id, trackerHandle, highAccuracy, timeout, maximumAge);
}
bool ZephrinBridge::post0C02(int id, int trackerId) { return post(this, 0xc02, id, trackerId); }
bool ZephrinBridge::post0C04(int id, int trackerId) { return post(this, 0xc04, id, trackerId); }
bool ZephrinBridge::post0C05(int id, int trackerId) { return post(this, 0xc05, id, trackerId); }
bool ZephrinBridge::post0C08(int id, int trackerHandle, Text8 origin) { return post(this, 0xc08, id, trackerHandle, origin); }
bool ZephrinBridge::post0D00(int id, int a, int b, int c, Text16Array first, Text16Array second, Text8 s) {
    return post(this, 0xd00, id, a, b, c, first, second, s);
}
bool ZephrinBridge::post0D02(int id, int value, Rect rect) { return post(this, 0xd02, id, value, rect); }
bool ZephrinBridge::post0D03(int id, int value) { return post(this, 0xd03, id, value); }
bool ZephrinBridge::post0D05(int id, int value) { return post(this, 0xd05, id, value); }
bool ZephrinBridge::post0D06(int id, int value) { return post(this, 0xd06, id, value); }
// Sends a modal request that waits for its reply under cancelKey. milliseconds is written only
// when the request succeeds.
bool ZephrinBridge::request0D09(int id, int value, int cancelKey, std::int64_t& milliseconds) {
    DataListWriter w;
    put(w, id);
    put(w, value);
    DataListReader reply;
    if (!sendModalRequest(0xd09, &w, &reply, cancelKey)) return false;
    milliseconds = reply.readInt64();
    return true;
}
bool ZephrinBridge::post0D0A(int id, int value, std::int64_t number) { return post(this, 0xd0a, id, value, number); }
bool ZephrinBridge::post0D0B(int id, int value, int number) { return post(this, 0xd0b, id, value, number); }
bool ZephrinBridge::post0E01(int id, int streamHandle, ByteArray data) { return post(this, 0xe01, id, streamHandle, data); }
bool ZephrinBridge::post0E03(int id, int streamHandle, bool flag) { return post(this, 0xe03, id, streamHandle, flag); }
bool ZephrinBridge::post1001(int id, int handle, Text16 name, std::int64_t u, std::int64_t v, std::int64_t need) {
    return post(this, 0x1001, id, handle, name, u, v, need);
}

// 0x800 is built on the stack: the process is out of memory when it goes out.
bool ZephrinBridge::post0800(int oomToken) {
    // The first four bytes stay zero and the token is copied in host byte order into bytes 4 to 7.
    // No writer or heap allocation is involved.
    std::uint8_t payload[8] = {};
    std::memcpy(payload + 4, &oomToken, 4);
    return postBytes(0x800, payload, sizeof payload);
}

}  // namespace Zephrin::Bridge

namespace Zephrin::Runtime {

namespace {
// Maps a post's outcome to the stream layer's codes: 0 when posted, -1 otherwise.
int streamResult(bool posted) { return posted ? 0 : -1; }
}  // namespace

int postStreamOpen(hollowreed::bridge::DataListWriter* payload) {
    Bridge::ZephrinBridge* bridge = Bridge::commandBridge();
    // A missing bridge gives -1 without posting. The short-circuit means postDatagram is never
    // called on null.
    return streamResult(bridge != nullptr && bridge->postDatagram(0xf00, payload));
}

int postStreamOpenMultipart(hollowreed::bridge::DataListWriter* payload) {
    Bridge::ZephrinBridge* bridge = Bridge::commandBridge();
    return streamResult(bridge != nullptr && bridge->postDatagram(0xf01, payload));
}

int postStreamCancel(int id, int streamId) {
    Bridge::ZephrinBridge* bridge = Bridge::commandBridge();
    // The null check comes before the writer is built, so a missing bridge costs no encoding.
    if (bridge == nullptr) return -1;
    hollowreed::bridge::DataListWriter w;
    w.writeInt32(id);
    w.writeInt32(streamId);
    // The payload is the request id then the stream id, in that order.
    return streamResult(bridge->postDatagram(0xf02, &w));
}

}  // namespace Zephrin::Runtime
