// A page client for the engine stand-in's tests: records the name of every callback (with the
// arguments of the ones the tests look at) and answers neutrally.
#pragma once

#include <string>
#include <vector>

#include "engine/WebPage.h"

namespace ztest {

using namespace Zephrin::WebKit;  // the client's parameter types
namespace Platform = Zephrin::Platform;
using Zephrin::Platform::IntPoint;
using Zephrin::Platform::IntRect;

// Every callback appends to calls in the order it is invoked. Most record only their name;
// post0502, post0503, post020B, post020C, post0300 and clearBuffer also record arguments. bool
// callbacks return true, int and float ones return 0, pointer ones return null, and ask0308
// returns an empty WebString.
class RecordingClient : public WebPageClient {
public:
    // Tests compare these strings exactly, so a change in any recorded format changes what they
    // must expect.
    std::vector<std::string> calls;
    // Takes the string by value and moves it into the list.
    void record(std::string call) { calls.push_back(std::move(call)); }

    // What networkStreamFactory and handle answer.
    Platform::NetworkStreamFactory* factory = nullptr;
    // Returned by handle(); it stays 0 until a test sets it.
    int playerHandle = 0;
    // Copies up to n units, casting each to char, so anything outside ASCII is cut down to its low
    // byte. A null pointer gives an empty string whatever n is, and n is a count, not a search for
    // a terminator.
    static std::string narrow(const UChar* s, int n) {
        std::string out;
        for (int i = 0; s != nullptr && i < n; ++i) out += static_cast<char>(s[i]);
        return out;
    }

    // Not recorded, unlike the other callbacks, so asking for the handle never shows up in calls.
    int handle() override { return playerHandle; }
    bool post0500() override { record("post0500"); return true; }
    bool post0501([[maybe_unused]] const UChar* a, [[maybe_unused]] int aLength, [[maybe_unused]] const UChar* b, [[maybe_unused]] int bLength, [[maybe_unused]] const UChar* c, [[maybe_unused]] int cLength) override { record("post0501"); return true; }
    // Only the first and third texts are recorded, joined by " | ". With a as "x" and c as "y" the
    // entry is "post0502 x | y", and b is never read.
    bool post0502([[maybe_unused]] const UChar* a, [[maybe_unused]] int aLength, [[maybe_unused]] const UChar* b, [[maybe_unused]] int bLength, [[maybe_unused]] const UChar* c, [[maybe_unused]] int cLength) override { record("post0502 " + narrow(a, aLength) + " | " + narrow(c, cLength)); return true; }
    bool post0505([[maybe_unused]] const UChar* a, [[maybe_unused]] int aLength, [[maybe_unused]] const UChar* b, [[maybe_unused]] int bLength) override { record("post0505"); return true; }
    // Records its value, so a call with 3 shows as "post0503 3".
    bool post0503(int value) override { record("post0503 " + std::to_string(value)); return true; }
    bool post0506([[maybe_unused]] int unused) override { record("post0506"); return true; }
    bool post0507() override { record("post0507"); return true; }
    bool post0504([[maybe_unused]] int value) override { record("post0504"); return true; }
    bool post0508([[maybe_unused]] const UChar* a, [[maybe_unused]] int aLength, [[maybe_unused]] const UChar* b, [[maybe_unused]] int bLength) override { record("post0508"); return true; }
    // Frame lifecycle callbacks are recorded by name only, letting tests check their order without
    // the frame or document pointers.
    void windowObjectCreated([[maybe_unused]] void* frame, [[maybe_unused]] bool isMainFrame, [[maybe_unused]] void* document, [[maybe_unused]] void* scriptContext, [[maybe_unused]] void* globalObject) override { record("windowObjectCreated"); }
    void documentCreated([[maybe_unused]] void* frame, [[maybe_unused]] bool isMainFrame, [[maybe_unused]] void* document, [[maybe_unused]] void* scriptContext, [[maybe_unused]] void* globalObject) override { record("documentCreated"); }
    void frameDestroyed([[maybe_unused]] void* frame) override { record("frameDestroyed"); }
    bool post0601() override { record("post0601"); return true; }
    void addMessageToConsole([[maybe_unused]] const UChar* message, [[maybe_unused]] int messageLength, [[maybe_unused]] const UChar* source, [[maybe_unused]] int sourceLength, [[maybe_unused]] unsigned line) override { record("addMessageToConsole"); }
    void ask0A03([[maybe_unused]] const UChar* text, [[maybe_unused]] int textLength, [[maybe_unused]] const char* latin1, [[maybe_unused]] int latin1Length) override { record("ask0A03"); }
    bool ask0A05([[maybe_unused]] const UChar* text, [[maybe_unused]] int textLength, [[maybe_unused]] const char* latin1, [[maybe_unused]] int latin1Length) override { record("ask0A05"); return true; }
    // Returns true and leaves result as the caller passed it.
    bool ask0A07([[maybe_unused]] const UChar* text1, [[maybe_unused]] int text1Length, [[maybe_unused]] const UChar* text2, [[maybe_unused]] int text2Length, [[maybe_unused]] const char* latin1, [[maybe_unused]] int latin1Length, [[maybe_unused]] WebString& result) override { record("ask0A07"); return true; }
    bool ask0A09() override { record("ask0A09"); return true; }
    void post0713([[maybe_unused]] const UChar* a, [[maybe_unused]] int aLength, [[maybe_unused]] const UChar* b, [[maybe_unused]] int bLength) override { record("post0713"); }
    void post0714([[maybe_unused]] const UChar* a, [[maybe_unused]] int aLength, [[maybe_unused]] const UChar* b, [[maybe_unused]] int bLength, [[maybe_unused]] int value) override { record("post0714"); }
    void post0715([[maybe_unused]] const UChar* a, [[maybe_unused]] int aLength) override { record("post0715"); }
    void post0716() override { record("post0716"); }
    // Records both arguments in order: post020B(4, 5) gives "post020B 4 5".
    bool post020B(int a, int b) override { record("post020B " + std::to_string(a) + " " + std::to_string(b)); return true; }
    bool post0900([[maybe_unused]] int a, [[maybe_unused]] int b) override { record("post0900"); return true; }
    bool post0913([[maybe_unused]] bool a, [[maybe_unused]] bool b, [[maybe_unused]] bool c, [[maybe_unused]] double value) override { record("post0913"); return true; }
    bool post0903([[maybe_unused]] const UChar* a, [[maybe_unused]] int aLength) override { record("post0903"); return true; }
    // The blit callbacks record only their names. Buffers and rectangles are not inspected, so a
    // test can check that a blit happened but not what it copied.
    void blitToBuffer([[maybe_unused]] const IntPoint& point, [[maybe_unused]] Platform::Graphics::Buffer* source, [[maybe_unused]] const IntRect& rect) override { record("blitToBuffer"); }
    void blitToBufferFromDrawingSurface([[maybe_unused]] const IntPoint& point, [[maybe_unused]] const IntRect& rect) override { record("blitToBufferFromDrawingSurface"); }
    void stretchBlitToBuffer([[maybe_unused]] const IntRect& destination, [[maybe_unused]] Platform::Graphics::Buffer* source, [[maybe_unused]] const IntRect& sourceRect) override { record("stretchBlitToBuffer"); }
    void alphaBlendToBuffer([[maybe_unused]] const IntPoint& point, [[maybe_unused]] Platform::Graphics::Buffer* source, [[maybe_unused]] Platform::Graphics::Buffer* mask, [[maybe_unused]] const IntRect& rect, [[maybe_unused]] bool flag) override { record("alphaBlendToBuffer"); }
    // Records x, y, width and height separated by spaces, in argument order.
    void post020C(int x, int y, int width, int height) override {
        record("post020C " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) + " " + std::to_string(height));
    }
    // Lock and unlock are recorded as separate entries, so a test can check they come in pairs and
    // in order.
    void lockCanvas() override { record("lockCanvas"); }
    void unlockCanvas() override { record("unlockCanvas"); }
    // Records the rectangle's location, its size, then the three color values. A rectangle at (1,
    // 2) of size 3x4 cleared with 5, 6, 7 gives "clearBuffer 1 2 3 4 5 6 7".
    void clearBuffer(const IntRect& r, int red, int green, int blue) override {
        record("clearBuffer " + std::to_string(r.location.x) + " " + std::to_string(r.location.y) + " " +
               std::to_string(r.size.width) + " " + std::to_string(r.size.height) + " " + std::to_string(red) + " " +
               std::to_string(green) + " " + std::to_string(blue));
    }
    void clearBufferWhite() override { record("clearBufferWhite"); }
    bool post0905([[maybe_unused]] int a, [[maybe_unused]] int b, [[maybe_unused]] int c, [[maybe_unused]] int d, [[maybe_unused]] int e, [[maybe_unused]] int f) override { record("post0905"); return true; }
    bool post0906([[maybe_unused]] int unused1, [[maybe_unused]] int unused2) override { record("post0906"); return true; }
    bool post0907([[maybe_unused]] int a, [[maybe_unused]] int b, [[maybe_unused]] const UChar* text, [[maybe_unused]] int textLength, [[maybe_unused]] int d, [[maybe_unused]] int e) override { record("post0907"); return true; }
    bool post0909([[maybe_unused]] int a, [[maybe_unused]] int b, [[maybe_unused]] int unused1, [[maybe_unused]] int unused2, [[maybe_unused]] int c, [[maybe_unused]] int d, [[maybe_unused]] const UChar* text, [[maybe_unused]] int textLength) override { record("post0909"); return true; }
    bool post090A([[maybe_unused]] int value) override { record("post090A"); return true; }
    bool post090B([[maybe_unused]] int a, [[maybe_unused]] int b, [[maybe_unused]] int c, [[maybe_unused]] int d) override { record("post090B"); return true; }
    bool post0933([[maybe_unused]] bool flag) override { record("post0933"); return true; }
    // The two rectangles are taken by value and not recorded.
    bool post0925([[maybe_unused]] IntRect first, [[maybe_unused]] IntRect second) override { record("post0925"); return true; }
    bool post0904([[maybe_unused]] int a, [[maybe_unused]] const char* text, [[maybe_unused]] int b, [[maybe_unused]] int c) override { record("post0904"); return true; }
    // Returns true without using the tracker; cancel0C08 below also only records its name.
    bool post0C08([[maybe_unused]] Platform::GeoTracker* tracker, [[maybe_unused]] const char* origin) override { record("post0C08"); return true; }
    void cancel0C08([[maybe_unused]] Platform::GeoTracker* tracker) override { record("cancel0C08"); }
    // Records the call and returns whatever the test put in factory, which is null by default.
    Platform::NetworkStreamFactory* networkStreamFactory() override { record("networkStreamFactory"); return factory; }
    // Reads length units straight from text with no null check, so text must point at that many
    // units whenever length is above zero. Each unit is cast to char, as narrow() does.
    bool post0300(const UChar* text, int length) override {
        std::string s;
        for (int i = 0; i < length; ++i) s += static_cast<char>(text[i]);
        record("post0300 " + s);
        return true;
    }
    void sendNetworkRequest([[maybe_unused]] Platform::NetworkRequest* request, [[maybe_unused]] const UChar* text, [[maybe_unused]] int textLength, [[maybe_unused]] bool flag) override { record("sendNetworkRequest"); }
    bool post0B00([[maybe_unused]] int a, [[maybe_unused]] int b) override { record("post0B00"); return true; }
    // None of the arrays are read, so count is never checked against them.
    void post091F([[maybe_unused]] bool flag, [[maybe_unused]] int count, [[maybe_unused]] const WebString* strings, [[maybe_unused]] const std::uint8_t* bytes1, [[maybe_unused]] const std::int32_t* values, [[maybe_unused]] const std::uint8_t* bytes2) override { record("post091F"); }
    // The relay callbacks all return 0 and record only their names.
    int relayToPageA([[maybe_unused]] int value) override { record("relayToPageA"); return 0; }
    int relayToPageB([[maybe_unused]] int length, [[maybe_unused]] const std::uint8_t* bytes) override { record("relayToPageB"); return 0; }
    bool post0920([[maybe_unused]] int value, [[maybe_unused]] const WebString& a, [[maybe_unused]] const WebString& b, [[maybe_unused]] const WebString& c, [[maybe_unused]] double number) override { record("post0920"); return true; }
    int relayToPageC([[maybe_unused]] const WebString& text) override { record("relayToPageC"); return 0; }
    bool post093D([[maybe_unused]] const WebString& text) override { record("post093D"); return true; }
    int relayToPageD([[maybe_unused]] const WebString& text) override { record("relayToPageD"); return 0; }
    // Reports success while leaving files and fileCount as the caller passed them.
    bool chooseFiles([[maybe_unused]] bool multiple, [[maybe_unused]] const WebString& text, [[maybe_unused]] const WebString* items, [[maybe_unused]] int count, [[maybe_unused]] SharedArray<WebString>& files, [[maybe_unused]] int& fileCount) override { record("chooseFiles"); return true; }
    bool post0D00([[maybe_unused]] int a, [[maybe_unused]] int b, [[maybe_unused]] int c, [[maybe_unused]] const WebString* first, [[maybe_unused]] const WebString* second, [[maybe_unused]] int count, [[maybe_unused]] const char* text) override { record("post0D00"); return true; }
    bool post0D02([[maybe_unused]] ValueRect valueRect) override { record("post0D02"); return true; }
    bool post0D03([[maybe_unused]] int value) override { record("post0D03"); return true; }
    bool post0D05([[maybe_unused]] int value) override { record("post0D05"); return true; }
    bool post0D06([[maybe_unused]] int value) override { record("post0D06"); return true; }
    // Answers 0 for any value.
    float ask0D09([[maybe_unused]] int value) override { record("ask0D09"); return 0; }
    bool post0D0A([[maybe_unused]] int value, [[maybe_unused]] float number) override { record("post0D0A"); return true; }
    bool post0D0BNumber([[maybe_unused]] int value, [[maybe_unused]] float number) override { record("post0D0BNumber"); return true; }
    bool post0D0BFlag([[maybe_unused]] int value, [[maybe_unused]] bool flag) override { record("post0D0BFlag"); return true; }
    // Returns no page, so a caller asking for a new page gets null.
    WebPage* ask0A00([[maybe_unused]] int a, [[maybe_unused]] int b, [[maybe_unused]] int c, [[maybe_unused]] int d, [[maybe_unused]] int e) override { record("ask0A00"); return nullptr; }
    bool post0A02() override { record("post0A02"); return true; }
    // Returns 0 whatever the name and numbers.
    std::int64_t ask1001([[maybe_unused]] const UChar* name, [[maybe_unused]] int nameLength, [[maybe_unused]] int unused1, [[maybe_unused]] int unused2, [[maybe_unused]] std::int64_t u, [[maybe_unused]] std::int64_t v, [[maybe_unused]] std::int64_t w) override { record("ask1001"); return 0; }
    bool post0303([[maybe_unused]] const char* a, [[maybe_unused]] const char* b, [[maybe_unused]] const char* c) override { record("post0303"); return true; }
    // Returns a default-constructed WebString after recording its name.
    WebString ask0308([[maybe_unused]] int count, [[maybe_unused]] const char* a, [[maybe_unused]] const char* b) override { record("ask0308"); return WebString(); }
    // Begin and end of a group hold are recorded separately, so a test can see what was recorded
    // between them.
    void beginGroupHold() override { record("beginGroupHold"); }
    void endGroupHold() override { record("endGroupHold"); }
    // The strings are not read; only the name is recorded.
    void post030A([[maybe_unused]] const WebString* strings, [[maybe_unused]] int count) override { record("post030A"); }
    bool post030B() override { record("post030B"); return true; }
};

}  // namespace ztest
