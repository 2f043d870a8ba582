// The command bridge (type 5) and the data bridge (type 7) to the Java side: the message and
// request dispatch, the answers that complete waitables, and one sender per outgoing id.
#pragma once

#include <cstdint>

#include "bridge/Bridge.h"
#include "engine/WebString.h"
#include "platform/Arrays.h"

namespace Zephrin::Bridge {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;

// A UTF-16 string field: 0-terminated (measured) or pointer and count. Null goes out absent; a
// count of 0 as a present empty string.
struct Text16 {
    const char16_t* chars = nullptr;
    int count = -1;
    Text16() = default;
    Text16(const char16_t* z);  // NOLINT: the 0-terminated overload
    Text16(const unsigned short* z) : Text16(reinterpret_cast<const char16_t*>(z)) {}  // NOLINT
    Text16(const char16_t* p, int n) : chars(p), count(p == nullptr ? -1 : n) {}
    Text16(const unsigned short* p, int n) : Text16(reinterpret_cast<const char16_t*>(p), n) {}
    Text16 cut(int limit) const { return Text16(chars, count > limit ? limit : count); }
};
// An 8-bit string field, the same two ways.
struct Text8 {
    const char* chars = nullptr;
    int count = -1;
    Text8() = default;
    Text8(const char* z);  // NOLINT
    Text8(const char* p, int n) : chars(p), count(p == nullptr ? -1 : n) {}
};
// Arrays: a null pointer goes out as the absent array (count -1).
struct Text16Array {
    const char16_t* const* strings;
    int count;
};
struct ByteArray {
    const std::uint8_t* bytes;
    int count;
};
struct Int32Array {
    const std::int32_t* values;
    int count;
};
struct Rect {
    std::int32_t x, y, width, height;
};

// Dialog texts go out cut to this many UTF-16 units.
constexpr int kDialogTextLimit = 10240;

class ZephrinBridge : public hollowreed::bridge::Bridge {
public:
    struct UtilGetEncryptionInfo_out {
        std::int32_t headerLength = 0;
        std::uint8_t* key = nullptr;  // from the reader; wiped and freed by whoever took it
        std::int32_t keyLength = 0;
    };
    struct ChooseFilesResult {
        std::uint8_t flag = 0;
        SharedArray<WebKit::WebString> files;
        std::int32_t count = 0;
    };

    ZephrinBridge();
    void onMessageReceived(std::uint16_t type, DataListReader& payload) override;
    void onRequestReceived(std::uint16_t type, DataListReader& payload, DataListWriter& reply) override;
    std::int64_t interfaceStamp() override { return 1290187279862; }
    void shrinkMemory() override;
    // The Java side closed: waits for its answers end.
    void onClosed() override;

    // Hands filterDatagram to the worker: 0x102 is completed there.
    void installDatagramFilter();
    static bool filterDatagram(hollowreed::bridge::BridgeDatagram& datagram, void* bridge);
    // Replies 1 to every unreplied key, touch or page-action request, innermost first.
    void answerPendingInputRequests();

    // Senders: true when the bridge took the message (for a request: when its reply came).
    bool jvmUtilGetEncryptionInfo(Text16 path, UtilGetEncryptionInfo_out& out);
    bool jvmUtilAsyncGetEncryptionInfo(int handle, Text16 path);
    bool post020A(int id, int first, int second);
    bool post020B(int id, int a, int b);
    bool post020C(int id, int x, int y, int width, int height, int scrollX, int scrollY);
    bool post0300(int id, Text16 s);
    bool post0301(int id);
    bool post0303(int id, Text8 a, Text8 b, Text8 c);
    bool post0305(DataListWriter* payload);
    bool post0306(DataListWriter* payload);
    bool post0308(int id, int handle, int n, Text8 a, Text8 b);
    bool post030A(int id, Text16Array strings);
    bool post030B(int id);
    bool post0500(int id);
    bool post0501(int id, Text16 a, Text16 b, Text16 c);
    bool post0502(int id, Text16 a, Text16 b, Text16 c);
    bool post0503(int id, int value);
    bool post0504(int id, int value);
    bool post0505(int id, Text16 a, Text16 b);
    bool post0506(int id);
    bool post0507(int id);
    bool post0508(int id, Text16 a, Text16 b);
    bool post0601(int id);
    bool post070C(int id, Text8 s);
    bool post0711(int id, int value, Text8 s);
    bool post0713(int id, Text16 a, Text16 b);
    bool post0714(int id, Text16 a, Text16 b, int value);
    bool post0715(int id, Text16 s);
    bool post0716(int id);
    bool post0800(int oomToken);
    bool post0801();
    bool post0803(int callHandle);
    bool post0806(int level, Text8 text);
    bool post0900(int id, int a, int b);
    bool post0902(int id, bool flag);
    bool post0903(int id, Text16 s);
    bool post0904(int id, int a, Text8 s, int b, int c);
    bool post0905(int id, int a, int b, int c, int d, int e, int f);
    bool post0906(int id);
    bool post0907(int id, int a, int b, int c, int d, Text16 s);
    bool post0909(int id, int a, int b, int c, int d, Text16 s);
    bool post090A(int id, int value);
    bool post090B(int id, int a, int b, int c, int d);
    bool post0910(int id, Text16 s);
    bool post0913(int id, bool a, bool b, bool c, double value);
    bool post091B(int id, int streamHandle, Text8 a, Text8 b);
    bool post091F(int id, bool flag, Text16Array strings, ByteArray bytes1, Int32Array values, ByteArray bytes2);
    bool post0920(int id, int value, Text16 a, Text16 b, Text16 c, double number);
    bool post0925(int id, Rect first, Rect second);
    bool post0927(int id, int result);
    bool post092B(int id, Rect first, Rect second);
    bool post0932(int id, bool result);
    bool post0933(int id, bool flag);
    bool post093B(int id, Rect rect);
    bool post093D(int id, Text16 s);
    bool post093F(int id);
    bool post0A00(int id, int handle, int a, int b, int c, int d, int e);
    bool post0A02(int id);
    bool post0A03(int id, int handle, Text16 text, Text8 s);
    bool post0A05(int id, int handle, Text16 text, Text8 s);
    bool post0A07(int id, int handle, Text16 text1, Text16 text2, Text8 s);
    bool post0A09(int id, int handle);
    bool post0A0B(int id, int handle, Text8 url);
    bool post0A0D(int id, Text8 url, Text8 cookie);
    bool post0A0E(int id, int handle, bool flag, Text16 s, Text16Array strings);
    bool post0B00(int id, int a, int b);
    bool post0B02(int id, Text16Array a, Text16Array b, Text16Array c, Int32Array values);
    bool post0C00(int id, int trackerHandle, bool highAccuracy, int timeout, int maximumAge);
    bool post0C02(int id, int trackerId);
    bool post0C04(int id, int trackerId);
    bool post0C05(int id, int trackerId);
    bool post0C08(int id, int trackerHandle, Text8 origin);
    bool post0D00(int id, int a, int b, int c, Text16Array first, Text16Array second, Text8 s);
    bool post0D02(int id, int value, Rect rect);
    bool post0D03(int id, int value);
    bool post0D05(int id, int value);
    bool post0D06(int id, int value);
    // Modal, with the player's handle as the cancel key; the reply's int64 into milliseconds.
    bool request0D09(int id, int value, int cancelKey, std::int64_t& milliseconds);
    bool post0D0A(int id, int value, std::int64_t number);
    bool post0D0B(int id, int value, int number);
    bool post0E01(int id, int streamHandle, ByteArray data);
    bool post0E03(int id, int streamHandle, bool flag);
    bool post1001(int id, int handle, Text16 name, std::int64_t u, std::int64_t v, std::int64_t need);

private:
    bool send(std::uint16_t type, DataListWriter& payload) { return postDatagram(type, &payload); }
};

class ZephrinDataBridge : public hollowreed::bridge::Bridge {
public:
    ZephrinDataBridge();
    void onMessageReceived(std::uint16_t type, DataListReader& payload) override;
    void onRequestReceived(std::uint16_t type, DataListReader& payload, DataListWriter& reply) override;
    std::int64_t interfaceStamp() override { return 1288126915124; }
    // The Java side closed: every open connection stream ends (bare event, then done).
    void onClosed() override;

    // The five stream messages, delivered when the player handle is registered and the stream id
    // is a stream of that player.
    static void streamStatusHandler(int playerHandle, int streamId, int code, const char* text);
    static void streamHeadersHandler(int playerHandle, int streamId, char** strings, int count);
    static void streamDataHandler(int playerHandle, int streamId, const std::uint8_t* bytes, int length);
    static void streamDoneHandler(int playerHandle, int streamId);
    static void streamBareEventHandler(int playerHandle, int streamId);
    [[noreturn]] static void defaultMessageHandler(int type);
    [[noreturn]] static void defaultRequestHandler(int type);
};

// The process's bridges, set once by the start-up (null before).
ZephrinBridge* commandBridge();
ZephrinDataBridge* dataBridge();
void setCommandBridge(ZephrinBridge* bridge);
void setDataBridge(ZephrinDataBridge* bridge);

}  // namespace Zephrin::Bridge

namespace Zephrin::Runtime {
// The connection stream's messages: 0 when the bridge took them, -1 otherwise.
int postStreamOpen(hollowreed::bridge::DataListWriter* payload);
int postStreamOpenMultipart(hollowreed::bridge::DataListWriter* payload);
int postStreamCancel(int id, int streamId);
}  // namespace Zephrin::Runtime
