// The page client: the engine calls it back through its virtual table, whose order the engine
// relies on. The player implements it.
#pragma once

#include <cstdint>

#include "engine/WebString.h"
#include "platform/Arrays.h"
#include "platform/Geometry.h"

namespace Zephrin::Platform {
class GeoTracker;
class NetworkRequest;
class NetworkStreamFactory;
namespace Graphics {
class Buffer;
}
}  // namespace Zephrin::Platform

namespace Zephrin::WebKit {

class WebPage;
using Platform::IntPoint;
using Platform::IntRect;
using Platform::IntSize;

// A value and a rectangle, passed by value to one callback.
struct ValueRect {
    std::int32_t value;
    IntRect rect;
};

class WebPageClient {
public:
    using UChar = unsigned short;

    WebPageClient() = default;
    // Copy construction and assignment are deleted, so a client is only ever handed around by
    // pointer or reference.
    WebPageClient(const WebPageClient&) = delete;
    WebPageClient& operator=(const WebPageClient&) = delete;

    virtual int handle() = 0;
    virtual bool post0500() = 0;
    // Text arrives as a UChar pointer followed by its own int length rather than as a WebString,
    // so these calls pass no reference-counted object across the interface.
    virtual bool post0501(const UChar* a, int aLength, const UChar* b, int bLength, const UChar* c, int cLength) = 0;
    virtual bool post0502(const UChar* a, int aLength, const UChar* b, int bLength, const UChar* c, int cLength) = 0;
    virtual bool post0505(const UChar* a, int aLength, const UChar* b, int bLength) = 0;
    // The numeric suffixes are not in order here (0505 before 0503, 0504 after 0507). Each slot is
    // fixed by the position of its declaration, so sorting the names would shift every later entry
    // the engine calls.
    virtual bool post0503(int value) = 0;
    virtual bool post0506(int unused) = 0;
    virtual bool post0507() = 0;
    virtual bool post0504(int value) = 0;
    virtual bool post0508(const UChar* a, int aLength, const UChar* b, int bLength) = 0;
    // The frame, document, script context and global object come as untyped pointers. This header
    // gives them no type, so an implementation can only store them or compare them.
    virtual void windowObjectCreated(void* frame, bool isMainFrame, void* document, void* scriptContext,
                                     void* globalObject) = 0;
    virtual void documentCreated(void* frame, bool isMainFrame, void* document, void* scriptContext,
                                 void* globalObject) = 0;
    virtual void frameDestroyed(void* frame) = 0;
    virtual bool post0601() = 0;
    // Unlike the text lengths, line is unsigned.
    virtual void addMessageToConsole(const UChar* message, int messageLength, const UChar* source, int sourceLength,
                                     unsigned line) = 0;
    // One argument pair is UTF-16 (UChar) and the other is a char pointer named latin1, each with
    // its own length.
    virtual void ask0A03(const UChar* text, int textLength, const char* latin1, int latin1Length) = 0;
    virtual bool ask0A05(const UChar* text, int textLength, const char* latin1, int latin1Length) = 0;
    // The answer text goes into the caller's WebString through the non-const reference. The bool
    // return is separate from it.
    virtual bool ask0A07(const UChar* text1, int text1Length, const UChar* text2, int text2Length, const char* latin1,
                         int latin1Length, WebString& result) = 0;
    virtual bool ask0A09() = 0;
    virtual void post0713(const UChar* a, int aLength, const UChar* b, int bLength) = 0;
    virtual void post0714(const UChar* a, int aLength, const UChar* b, int bLength, int value) = 0;
    virtual void post0715(const UChar* a, int aLength) = 0;
    virtual void post0716() = 0;
    virtual bool post020B(int a, int b) = 0;
    virtual bool post0900(int a, int b) = 0;
    virtual bool post0913(bool a, bool b, bool c, double value) = 0;
    virtual bool post0903(const UChar* a, int aLength) = 0;
    // The source buffer comes by pointer, while the point and rectangle come by const reference.
    virtual void blitToBuffer(const IntPoint& point, Platform::Graphics::Buffer* source, const IntRect& rect) = 0;
    virtual void blitToBufferFromDrawingSurface(const IntPoint& point, const IntRect& rect) = 0;
    virtual void stretchBlitToBuffer(const IntRect& destination, Platform::Graphics::Buffer* source,
                                     const IntRect& sourceRect) = 0;
    virtual void alphaBlendToBuffer(const IntPoint& point, Platform::Graphics::Buffer* source,
                                    Platform::Graphics::Buffer* mask, const IntRect& rect, bool flag) = 0;
    virtual void post020C(int x, int y, int width, int height) = 0;
    virtual void lockCanvas() = 0;
    virtual void unlockCanvas() = 0;
    // The colour comes as three separate ints with no alpha. clearBufferWhite takes no rectangle
    // at all.
    virtual void clearBuffer(const IntRect& rect, int r, int g, int b) = 0;
    virtual void clearBufferWhite() = 0;
    virtual bool post0905(int a, int b, int c, int d, int e, int f) = 0;
    virtual bool post0906(int unused1, int unused2) = 0;
    virtual bool post0907(int a, int b, const UChar* text, int textLength, int d, int e) = 0;
    virtual bool post0909(int a, int b, int unused1, int unused2, int c, int d, const UChar* text, int textLength) = 0;
    virtual bool post090A(int value) = 0;
    virtual bool post090B(int a, int b, int c, int d) = 0;
    virtual bool post0933(bool flag) = 0;
    // Both rectangles are copied in by value, like the ValueRect of post0D02.
    virtual bool post0925(IntRect first, IntRect second) = 0;
    virtual bool post0904(int a, const char* text, int b, int c) = 0;
    // cancel0C08 receives a GeoTracker pointer of the same type as post0C08, so an implementation
    // can pair the two by pointer.
    virtual bool post0C08(Platform::GeoTracker* tracker, const char* origin) = 0;
    virtual void cancel0C08(Platform::GeoTracker* tracker) = 0;
    virtual Platform::NetworkStreamFactory* networkStreamFactory() = 0;
    virtual bool post0300(const UChar* text, int textLength) = 0;
    virtual void sendNetworkRequest(Platform::NetworkRequest* request, const UChar* text, int textLength, bool flag) = 0;
    virtual bool post0B00(int a, int b) = 0;
    // A single count covers the four array pointers, and the signature gives no separate length
    // for any of them.
    virtual void post091F(bool flag, int count, const WebString* strings, const std::uint8_t* bytes1,
                          const std::int32_t* values, const std::uint8_t* bytes2) = 0;
    virtual int relayToPageA(int value) = 0;
    virtual int relayToPageB(int length, const std::uint8_t* bytes) = 0;
    virtual bool post0920(int value, const WebString& a, const WebString& b, const WebString& c, double number) = 0;
    virtual int relayToPageC(const WebString& text) = 0;
    virtual bool post093D(const WebString& text) = 0;
    virtual int relayToPageD(const WebString& text) = 0;
    // files and fileCount are out parameters, taken by non-const reference, next to the bool
    // result.
    virtual bool chooseFiles(bool multiple, const WebString& text, const WebString* items, int count,
                             SharedArray<WebString>& files, int& fileCount) = 0;
    virtual bool post0D00(int a, int b, int c, const WebString* first, const WebString* second, int count,
                          const char* text) = 0;
    virtual bool post0D02(ValueRect valueRect) = 0;
    virtual bool post0D03(int value) = 0;
    virtual bool post0D05(int value) = 0;
    virtual bool post0D06(int value) = 0;
    virtual float ask0D09(int value) = 0;
    virtual bool post0D0A(int value, float number) = 0;
    virtual bool post0D0BNumber(int value, float number) = 0;
    virtual bool post0D0BFlag(int value, bool flag) = 0;
    // The result is a raw WebPage pointer, and the signature states no ownership for it.
    virtual WebPage* ask0A00(int a, int b, int c, int d, int e) = 0;
    virtual bool post0A02() = 0;
    // The three trailing values and the result are 64-bit, while the name arrives as UTF-16 with
    // an int length.
    virtual std::int64_t ask1001(const UChar* name, int nameLength, int unused1, int unused2, std::int64_t u,
                                 std::int64_t v, std::int64_t w) = 0;
    virtual bool post0303(const char* a, const char* b, const char* c) = 0;
    virtual WebString ask0308(int count, const char* a, const char* b) = 0;
    virtual void beginGroupHold() = 0;
    virtual void endGroupHold() = 0;
    virtual void post030A(const WebString* strings, int count) = 0;
    virtual bool post030B() = 0;

protected:
    // The destructor is protected and non-virtual, so code holding only a WebPageClient pointer
    // cannot delete through it. Whoever owns the derived object must destroy it as that type.
    ~WebPageClient() = default;  // the engine never deletes its client
};

}  // namespace Zephrin::WebKit
