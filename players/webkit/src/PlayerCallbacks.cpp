// The engine's callbacks into a player: messages to the Java side, questions that wait for its
// answer while the event loop runs, drawing into the canvas and values passed back to the page.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "players/ConnectionStream.h"
#include "players/DeviceInfo.h"
#include "players/JavaScriptDebugger.h"
#include "dom/DOMBridge.h"
#include "players/Player.h"
#include "players/PlayerGroup.h"
#include "players/ZephrinBridge.h"
#include "quemo/log.h"
#include "services/GeoTracker.h"
#include "services/Graphics.h"
#include "zlibc/stdlib.h"

namespace Zephrin::Runtime {

namespace {

using Bridge::Text16;
using Bridge::Text8;
namespace G = Platform::Graphics;

// Every post in this file goes through this accessor; it can return null, and post() treats that
// as a failed send.
Bridge::ZephrinBridge* bridge() { return Bridge::commandBridge(); }

// Runs f against the command bridge only when one exists. It returns false with no bridge, and
// otherwise whatever f returns, so each post wrapper reports the bridge's own result.
template <typename F>
bool post(F f) {
    Bridge::ZephrinBridge* b = bridge();
    return b != nullptr && f(*b);
}

// When the engine string has no character buffer, this points Text16 at a single zero instead of
// null. The length still comes from the string, so an empty string gives a zero-length text with a
// valid pointer.
Text16 text16(const WebKit::WebString& s) {
    const unsigned short* chars = s.characters();
    // Static, so the pointer handed out stays valid after text16 returns.
    static const unsigned short kEmpty = 0;
    return Text16(chars == nullptr ? &kEmpty : chars, s.length());
}

// Engine strings as 0-terminated UTF-16 copies on the main heap, freed when the holder goes.
class StringCopies {
public:
    // A null array or negative count leaves count_ at 0 and copies_ null, so array() reports
    // {nullptr, -1}. A count of 0 with a real array still allocates one slot, so array() reports
    // an empty list {copies_, 0} rather than an absent one.
    StringCopies(const WebKit::WebString* strings, int count) : count_(strings == nullptr || count < 0 ? 0 : count) {
        if (strings == nullptr || count < 0) return;
        // calloc zeroes the slots, so any string whose copy cannot be allocated stays a null
        // entry.
        copies_ = static_cast<char16_t**>(zlibc::calloc(count_ == 0 ? 1 : static_cast<std::size_t>(count_), sizeof(char16_t*)));
        if (copies_ == nullptr) return;
        for (int i = 0; i < count_; ++i) {
            int length = strings[i].length();
            // Each copy is two bytes per code unit plus one unit for the terminator, so a 3-unit
            // string takes 8 bytes.
            auto* copy = static_cast<char16_t*>(zlibc::malloc((static_cast<std::size_t>(length) + 1) * 2));
            // A failed copy leaves its slot null and the loop moves on, so the other strings are
            // still copied.
            if (copy == nullptr) continue;
            if (length > 0) std::memcpy(copy, strings[i].characters(), static_cast<std::size_t>(length) * 2);
            copy[length] = 0;
            copies_[i] = copy;
        }
    }
    ~StringCopies() { release(); }
    StringCopies(const StringCopies&) = delete;
    StringCopies& operator=(const StringCopies&) = delete;
    // copies_ is reset to null, so a second call, including the one from the destructor, frees
    // nothing. This lets chooseFiles free the copies early.
    void release() {
        if (copies_ == nullptr) return;
        for (int i = 0; i < count_; ++i) zlibc::free(copies_[i]);
        zlibc::free(copies_);
        copies_ = nullptr;
    }
    Bridge::Text16Array array() const {
        // A count of -1 marks an absent list, which is kept distinct from an empty one with count
        // 0.
        if (copies_ == nullptr) return {nullptr, -1};
        return {copies_, count_};
    }

private:
    int count_;
    char16_t** copies_ = nullptr;
};

std::string narrowForLog(const unsigned short* text, int length) {
    std::string out;
    for (int i = 0; text != nullptr && i < length; ++i) out += text[i] > 127 ? '?' : static_cast<char>(text[i]);
    return out;
}

// Float to integer, truncated toward zero and saturated; NaN gives 0.
template <typename Int>
Int saturate(float value) {
    if (std::isnan(value)) return 0;
    // The limits are compared as floats. For int32 the maximum rounds to 2147483648.0f, so 3e9f
    // returns INT32_MAX. Inside the range the cast truncates: 2.9f gives 2 and -2.9f gives -2.
    if (value <= static_cast<float>(std::numeric_limits<Int>::min())) return std::numeric_limits<Int>::min();
    if (value >= static_cast<float>(std::numeric_limits<Int>::max())) return std::numeric_limits<Int>::max();
    return static_cast<Int>(value);
}

}  // namespace

// Posts the question tagged with the waitable's handle and blocks in wait() until the answer
// arrives. If the post fails it returns false without waiting. The waitable sits in waits_ for the
// length of the wait, so a dispose requested meanwhile is deferred. A true result means answered
// and not disposed, and only then may callers read result().
template <typename Post>
bool Player::askAndWait(WaitableObjectBase& waitable, Post postQuestion) {
    if (!postQuestion(waitable.handle())) return false;
    waits_.push_back(&waitable);
    bool answered = waitable.wait();
    waits_.erase(std::find(waits_.begin(), waits_.end(), &waitable));
    // Read before finishDisposeAfterWait runs, so the return value reflects a dispose requested
    // during this wait.
    bool disposed = disposePending_;
    finishDisposeAfterWait();
    return answered && !disposed;
}

// Origin is the page's scroll position and size is the canvas size. A missing page or canvas
// contributes zeros.
WebKit::IntRect Player::reportedRect() {
    WebKit::IntPoint scroll = page_ != nullptr ? page_->scrollPosition() : WebKit::IntPoint{};
    WebKit::IntSize size = canvas_ != nullptr ? canvas_->size : WebKit::IntSize{};
    return {scroll, size};
}

// These wrappers prepend the player's id_ and forward their arguments unchanged. Each returns
// false when no bridge exists.
bool Player::post0500() { return post([&](auto& b) { return b.post0500(id_); }); }
bool Player::post0501(const UChar* a, int al, const UChar* b, int bl, const UChar* c, int cl) {
    return post([&](auto& br) { return br.post0501(id_, Text16(a, al), Text16(b, bl), Text16(c, cl)); });
}
bool Player::post0502(const UChar* a, int al, const UChar* b, int bl, const UChar* c, int cl) {
    return post([&](auto& br) { return br.post0502(id_, Text16(a, al), Text16(b, bl), Text16(c, cl)); });
}
bool Player::post0505(const UChar* a, int al, const UChar* b, int bl) {
    return post([&](auto& br) { return br.post0505(id_, Text16(a, al), Text16(b, bl)); });
}
bool Player::post0503(int value) { return post([&](auto& b) { return b.post0503(id_, value); }); }
// The int argument is not sent.
bool Player::post0506(int) { return post([&](auto& b) { return b.post0506(id_); }); }
bool Player::post0507() { return post([&](auto& b) { return b.post0507(id_); }); }
bool Player::post0504(int value) { return post([&](auto& b) { return b.post0504(id_, value); }); }
bool Player::post0508(const UChar* a, int al, const UChar* b, int bl) {
    return post([&](auto& br) { return br.post0508(id_, Text16(a, al), Text16(b, bl)); });
}

// A main frame with a script context gets the device-information objects; the DOM bridge, when
// there is one, hears of every frame's window, document and end.
void Player::windowObjectCreated(void* frame, bool isMainFrame, void* document, void* scriptContext,
                                 void* globalObject) {
    if (isMainFrame && scriptContext != nullptr) {
        auto* context = static_cast<WebKit::ScriptContext*>(scriptContext);
        WebKit::ScriptValue* exception = nullptr;
        WebKit::ScriptObject* global =
            WebKit::ScriptValue::toObject(context, static_cast<WebKit::ScriptObject*>(globalObject), &exception);
        // The same exception slot is handed from the global-object conversion to
        // installDeviceObjects.
        installDeviceObjects(context, global, &exception);
    }
    if (Bridge::DOMBridge* dom = Bridge::DOMBridge::instance())
        dom->windowObjectCreated(id_, this, frame, isMainFrame, document, scriptContext, globalObject);
}
void Player::documentCreated(void* frame, bool isMainFrame, void* document, void* scriptContext, void* globalObject) {
    if (Bridge::DOMBridge* dom = Bridge::DOMBridge::instance())
        dom->documentCreated(id_, this, frame, isMainFrame, document, scriptContext, globalObject, false);
}
void Player::frameDestroyed(void* frame) {
    if (Bridge::DOMBridge* dom = Bridge::DOMBridge::instance()) dom->documentDestroyed(id_, frame);
}

// Turns layout commands back on before posting. enterDebuggerLayout turns them off, and the
// viewport, screen-size, layout-size and view-size commands check this flag.
bool Player::post0601() {
    layoutCommandsEnabled_ = true;
    return post([&](auto& b) { return b.post0601(id_); });
}

// Only logs, at level 2. Nothing is sent to the bridge.
void Player::addMessageToConsole(const UChar* message, int messageLength, const UChar* source, int sourceLength,
                                 unsigned line) {
    hollowreed::quemo::log(2, "addMessageToConsole(%s: %s: %u)", narrowForLog(message, messageLength).c_str(),
                           narrowForLog(source, sourceLength).c_str(), line);
}

// Waits for the answer but discards it along with success or failure, so this returns once
// answered, disposed or unposted. The UTF-16 text is cut to kDialogTextLimit; the Latin-1 text is
// sent whole.
void Player::ask0A03(const UChar* text, int textLength, const char* latin1, int latin1Length) {
    WaitableObject<int> waitable;
    askAndWait(waitable, [&](int handle) {
        return post([&](auto& b) {
            return b.post0A03(id_, handle, Text16(text, textLength).cut(Bridge::kDialogTextLimit),
                              Text8(latin1, latin1Length));
        });
    });
}

// Returns false when posting fails, the wait goes unanswered, or the player was disposed during
// the wait.
bool Player::ask0A05(const UChar* text, int textLength, const char* latin1, int latin1Length) {
    WaitableObject<bool> waitable;
    if (!askAndWait(waitable, [&](int handle) {
            return post([&](auto& b) {
                return b.post0A05(id_, handle, Text16(text, textLength).cut(Bridge::kDialogTextLimit),
                                  Text8(latin1, latin1Length));
            });
        }))
        return false;
    return waitable.result();
}

bool Player::ask0A07(const UChar* text1, int text1Length, const UChar* text2, int text2Length, const char* latin1,
                     int latin1Length, WebKit::WebString& result) {
    WaitableObject<SharedArray<unsigned short>> waitable;
    if (!askAndWait(waitable, [&](int handle) {
            return post([&](auto& b) {
                return b.post0A07(id_, handle, Text16(text1, text1Length).cut(Bridge::kDialogTextLimit),
                                  Text16(text2, text2Length).cut(Bridge::kDialogTextLimit), Text8(latin1, latin1Length));
            });
        }))
        return false;
    // The answer is a zero-terminated array, measured up to its first zero: "ab\0" gives length 2.
    // A null answer counts as failure and leaves result untouched.
    const unsigned short* answer = waitable.result().get();
    if (answer == nullptr) return false;
    int length = 0;
    while (answer[length] != 0) ++length;
    result = WebKit::WebString(answer, length);
    return true;
}

// Unlike ask0A05, a failed or interrupted question yields true here.
bool Player::ask0A09() {
    WaitableObject<bool> waitable;
    if (!askAndWait(waitable, [&](int handle) { return post([&](auto& b) { return b.post0A09(id_, handle); }); }))
        return true;
    return waitable.result();
}

// Through the player's script debugger link (attachDebugger); while none is attached these send
// nothing.
void Player::post0713(const UChar* a, int al, const UChar* b, int bl) {
    if (debugger_ != nullptr) debugger_->post0713(a, al, b, bl);
}
void Player::post0714(const UChar* a, int al, const UChar* b, int bl, int value) {
    if (debugger_ != nullptr) debugger_->post0714(a, al, b, bl, value);
}
void Player::post0715(const UChar* a, int al) {
    if (debugger_ != nullptr) debugger_->post0715(a, al);
}
void Player::post0716() {
    if (debugger_ != nullptr) debugger_->post0716();
}

bool Player::post020B(int a, int b) { return post([&](auto& br) { return br.post020B(id_, a, b); }); }
bool Player::post0900(int a, int b) { return post([&](auto& br) { return br.post0900(id_, a, b); }); }
bool Player::post0913(bool a, bool b, bool c, double value) {
    return post([&](auto& br) { return br.post0913(id_, a, b, c, value); });
}
bool Player::post0903(const UChar* a, int al) { return post([&](auto& b) { return b.post0903(id_, Text16(a, al)); }); }

// All drawing calls target canvas_ and are forwarded to the graphics service as they are.
void Player::blitToBuffer(const WebKit::IntPoint& point, G::Buffer* source, const WebKit::IntRect& rect) {
    G::blitToBuffer(canvas_, point, source, rect);
}
void Player::blitToBufferFromDrawingSurface(const WebKit::IntPoint& point, const WebKit::IntRect& rect) {
    G::blitToBufferFromDrawingSurface(canvas_, point, rect);
}
void Player::stretchBlitToBuffer(const WebKit::IntRect& destination, G::Buffer* source,
                                 const WebKit::IntRect& sourceRect) {
    G::stretchBlitToBuffer(canvas_, destination, source, sourceRect);
}
// The flag is not used: the blend never inverts the mask.
void Player::alphaBlendToBuffer(const WebKit::IntPoint& point, G::Buffer* source, G::Buffer* mask,
                                const WebKit::IntRect& rect, bool) {
    G::alphaBlitToBuffer(canvas_, point, source, mask, rect);
}

void Player::post020C(int x, int y, int width, int height) {
    // Empty or negative sizes and a missing page send nothing.
    if (width <= 0 || height <= 0 || page_ == nullptr) return;
    int sx = page_->scrollPosition().x;
    int sy = page_->scrollPosition().y;
    // The rectangle is shifted by the scroll position, and the scroll is sent as well. With x=10,
    // y=20 and scroll (0,200), the posted origin is (10,220).
    post([&](auto& b) { return b.post020C(id_, x + sx, y + sy, width, height, sx, sy); });
}

void Player::clearBuffer(const WebKit::IntRect& rect, int r, int g, int b) {
    G::clearBuffer(canvas_, rect, static_cast<unsigned char>(r), static_cast<unsigned char>(g),
                   static_cast<unsigned char>(b));
}
void Player::clearBufferWhite() { G::clearBufferWhite(canvas_); }

namespace {
// Flattens a rectangle into x, y, width, height for the bridge.
Bridge::Rect wire(const WebKit::IntRect& r) { return {r.location.x, r.location.y, r.size.width, r.size.height}; }
}  // namespace

bool Player::post0905(int a, int b, int c, int d, int e, int f) {
    // This result is ignored. The method returns the outcome of the 093B rectangle post that
    // always follows.
    post([&](auto& br) { return br.post0905(id_, a, b, c, d, e, f); });
    WebKit::IntRect rect = reportedRect();
    return post([&](auto& br) { return br.post093B(id_, wire(rect)); });
}
// Both ints are dropped.
bool Player::post0906(int, int) { return post([&](auto& b) { return b.post0906(id_); }); }
bool Player::post0907(int a, int b, const UChar* text, int textLength, int d, int e) {
    // The text argument is moved last when forwarded.
    return post([&](auto& br) { return br.post0907(id_, a, b, d, e, Text16(text, textLength)); });
}
// The third and fourth ints are not sent.
bool Player::post0909(int a, int b, int, int, int c, int d, const UChar* text, int textLength) {
    return post([&](auto& br) { return br.post0909(id_, a, b, c, d, Text16(text, textLength)); });
}
bool Player::post090A(int value) { return post([&](auto& b) { return b.post090A(id_, value); }); }
bool Player::post090B(int a, int b, int c, int d) { return post([&](auto& br) { return br.post090B(id_, a, b, c, d); }); }
bool Player::post0933(bool flag) {
    if (flag) {
        // When the flag is set, the current rectangle is posted before 0933 so it goes out first;
        // that post's result is ignored.
        WebKit::IntRect rect = reportedRect();
        post([&](auto& b) { return b.post093B(id_, wire(rect)); });
    }
    return post([&](auto& b) { return b.post0933(id_, flag); });
}
bool Player::post0925(WebKit::IntRect first, WebKit::IntRect second) {
    return post([&](auto& b) { return b.post0925(id_, wire(first), wire(second)); });
}
bool Player::post0904(int a, const char* text, int b, int c) {
    return post([&](auto& br) { return br.post0904(id_, a, Text8(text), b, c); });
}

// The engine's trackers are the platform's (GeoTracker::create makes only GeoTrackerImpl).
bool Player::post0C08(Platform::GeoTracker* tracker, const char* origin) {
    // This cast relies on the rule stated above the method.
    auto* impl = static_cast<Platform::GeoTrackerImpl*>(tracker);
    if (impl == nullptr) return false;
    // Marked pending before posting. cancel0C08 is the counterpart that clears the mark.
    impl->setPermissionPending(true);
    return post([&](auto& b) { return b.post0C08(id_, impl->handle(), Text8(origin)); });
}
void Player::cancel0C08(Platform::GeoTracker* tracker) {
    if (tracker != nullptr) static_cast<Platform::GeoTrackerImpl*>(tracker)->setPermissionPending(false);
}
Platform::NetworkStreamFactory* Player::networkStreamFactory() { return BrowserConnectionStreamFactory::instance(); }

// The payload is built in this order: player id, flag byte, then the UTF-16 text, with -1 length
// for null text. serializeNetworkRequest then takes the same payload. Message 0306 is sent if it
// succeeds and 0305 otherwise, carrying what was written.
void Player::sendNetworkRequest(Platform::NetworkRequest* request, const UChar* text, int textLength, bool flag) {
    Bridge::ZephrinBridge* b = bridge();
    if (b == nullptr || request == nullptr) return;
    hollowreed::bridge::DataListWriter payload;
    payload.writeInt32(id_);
    payload.writeUInt8(flag ? 1 : 0);
    payload.writeWideString(text == nullptr ? -1 : textLength, reinterpret_cast<const char16_t*>(text));
    if (serializeNetworkRequest(*request, payload))
        b->post0306(&payload);
    else
        b->post0305(&payload);
}

bool Player::post0300(const UChar* text, int textLength) {
    return post([&](auto& b) { return b.post0300(id_, Text16(text, textLength)); });
}
bool Player::post0B00(int a, int b) { return post([&](auto& br) { return br.post0B00(id_, a, b); }); }

void Player::post091F(bool flag, int count, const WebKit::WebString* strings, const std::uint8_t* bytes1,
                      const std::int32_t* values, const std::uint8_t* bytes2) {
    // All four arrays share count. A null byte or value array goes as length -1. The copies live
    // until the method returns, covering the post.
    StringCopies copies(strings, count);
    post([&](auto& b) {
        return b.post091F(id_, flag, copies.array(), {bytes1, bytes1 == nullptr ? -1 : count},
                          {values, values == nullptr ? -1 : count}, {bytes2, bytes2 == nullptr ? -1 : count});
    });
}

// The relays return 0 when there is no page.
int Player::relayToPageA(int value) { return page_ != nullptr ? page_->relayedA(value) : 0; }
int Player::relayToPageB(int length, const std::uint8_t* bytes) {
    return page_ != nullptr ? page_->relayedB(length, bytes) : 0;
}
bool Player::post0920(int value, const WebKit::WebString& a, const WebKit::WebString& b, const WebKit::WebString& c,
                      double number) {
    return post([&](auto& br) { return br.post0920(id_, value, text16(a), text16(b), text16(c), number); });
}
int Player::relayToPageC(const WebKit::WebString& text) { return page_ != nullptr ? page_->relayedC(text) : 0; }
bool Player::post093D(const WebKit::WebString& text) {
    return post([&](auto& b) { return b.post093D(id_, text16(text)); });
}
int Player::relayToPageD(const WebKit::WebString& text) { return page_ != nullptr ? page_->relayedD(text) : 0; }

bool Player::chooseFiles(bool multiple, const WebKit::WebString& text, const WebKit::WebString* items, int count,
                         SharedArray<WebKit::WebString>& files, int& fileCount) {
    WaitableObject<Bridge::ZephrinBridge::ChooseFilesResult> waitable;
    // Copies are made before asking and freed inside the lambda right after the post, so they are
    // not held through the wait. This relies on the post having finished with them.
    StringCopies copies(items, count);
    if (!askAndWait(waitable, [&](int handle) {
            bool posted =
                post([&](auto& b) { return b.post0A0E(id_, handle, multiple, text16(text), copies.array()); });
            copies.release();
            return posted;
        }))
        return false;
    // The file list and count are written only after a successful, undisposed wait; the return
    // value is the answer's flag.
    fileCount = waitable.result().count;
    files = waitable.result().files;
    return waitable.result().flag != 0;
}

bool Player::post0D00(int a, int b, int c, const WebKit::WebString* first, const WebKit::WebString* second, int count,
                      const char* text) {
    // Both lists are copied with the same count.
    StringCopies one(first, count), two(second, count);
    return post([&](auto& br) { return br.post0D00(id_, a, b, c, one.array(), two.array(), Text8(text)); });
}
bool Player::post0D02(WebKit::ValueRect valueRect) {
    return post([&](auto& b) { return b.post0D02(id_, valueRect.value, wire(valueRect.rect)); });
}
bool Player::post0D03(int value) { return post([&](auto& b) { return b.post0D03(id_, value); }); }
bool Player::post0D05(int value) { return post([&](auto& b) { return b.post0D05(id_, value); }); }
bool Player::post0D06(int value) { return post([&](auto& b) { return b.post0D06(id_, value); }); }

float Player::ask0D09(int value) {
    std::int64_t milliseconds = 0;
    Bridge::ZephrinBridge* b = bridge();
    if (b == nullptr) return 0.0f;
    // A placeholder in the wait list, so that a dispose meanwhile takes the pending path.
    WaitableObject<int> marker;
    waits_.push_back(&marker);
    // This is a direct blocking request with the player's own handle(), not askAndWait. Failure
    // resets the milliseconds to 0.
    if (!b->request0D09(id_, value, handle(), milliseconds)) milliseconds = 0;
    waits_.erase(std::find(waits_.begin(), waits_.end(), &marker));
    // A dispose during the request also yields 0.
    if (disposePending_) milliseconds = 0;
    finishDisposeAfterWait();
    // Milliseconds become seconds: 1500 gives 1.5f.
    return static_cast<float>(static_cast<double>(milliseconds) / 1000.0);
}

bool Player::post0D0A(int value, float number) {
    // The number is truncated and clamped to int64, or to int32 in post0D0BNumber: 2.7f sends 2
    // and NaN sends 0.
    return post([&](auto& b) { return b.post0D0A(id_, value, saturate<std::int64_t>(number)); });
}
bool Player::post0D0BNumber(int value, float number) {
    return post([&](auto& b) { return b.post0D0B(id_, value, saturate<std::int32_t>(number)); });
}
bool Player::post0D0BFlag(int value, bool flag) {
    // The same message as post0D0BNumber, carrying 1 or 0.
    return post([&](auto& b) { return b.post0D0B(id_, value, flag ? 1 : 0); });
}

WebKit::WebPage* Player::ask0A00(int a, int b, int c, int d, int e) {
    WaitableObject<int> waitable;
    if (!askAndWait(waitable,
                    [&](int handle) { return post([&](auto& br) { return br.post0A00(id_, handle, a, b, c, d, e); }); }))
        return nullptr;
    // The answer is a player id. An unknown id, or a failed wait, gives a null page.
    Player* other = Player::find(waitable.result());
    return other == nullptr ? nullptr : other->webPage();
}

bool Player::post0A02() { return post([&](auto& b) { return b.post0A02(id_); }); }

std::int64_t Player::ask1001(const UChar* name, int nameLength, int, int, std::int64_t u, std::int64_t v,
                             std::int64_t w) {
    const auto U = static_cast<std::uint64_t>(u), V = static_cast<std::uint64_t>(v), W = static_cast<std::uint64_t>(w);
    const auto L = static_cast<std::uint64_t>(storageLimit_), G = static_cast<std::uint64_t>(defaultStorageGrant_);
    // s = v + w and t = s + u, all unsigned. With L=100, G=30, u=10, v=5 and w=5: s=10 and t=20 ≤
    // L. Since s < G and G+u=40 ≤ L, the result is G=30. With v=25 and w=15 instead, s=40 ≥ G, so
    // 40 is returned.
    const std::uint64_t s = V + W, t = s + U;
    if (t <= L) {
        if (s >= G) return static_cast<std::int64_t>(s);
        return static_cast<std::int64_t>(G + U > L ? s : G);
    }
    constexpr std::uint64_t kUnit = 52428800;
    // Over the limit, the request is t rounded up to a multiple of kUnit: t = kUnit + 1 asks for 2
    // * kUnit. A zero or missing answer falls through to the computed fallback.
    const std::uint64_t need = ((t + kUnit - 1) / kUnit) * kUnit;
    WaitableObject<std::int64_t> waitable;
    if (askAndWait(waitable, [&](int handle) {
            return post([&](auto& b) {
                return b.post1001(id_, handle, Text16(name, nameLength), u, v, static_cast<std::int64_t>(need));
            });
        }) &&
        waitable.result() != 0)
        return waitable.result();
    // L - u + v, stopping at 0 instead of wrapping.
    const std::uint64_t kept = L + V;
    // kept >= V catches L+V wrapping past 2^64. kept >= U keeps the subtraction from going
    // negative. Example: L=100, V=5, U=200 gives 105 < 200, so 0.
    return static_cast<std::int64_t>(kept >= U && kept >= V ? kept - U : 0);
}

bool Player::post0303(const char* a, const char* b, const char* c) {
    return post([&](auto& br) { return br.post0303(id_, Text8(a), Text8(b), Text8(c)); });
}

WebKit::WebString Player::ask0308(int count, const char* a, const char* b) {
    // Counts above 999 return an empty string without asking.
    if (count > 999) return WebKit::WebString();
    WaitableObject<std::u16string> waitable;
    if (!askAndWait(waitable,
                    [&](int handle) { return post([&](auto& br) { return br.post0308(id_, handle, count, Text8(a), Text8(b)); }); }))
        return WebKit::WebString();
    const std::u16string& s = waitable.result();
    return WebKit::WebString(reinterpret_cast<const unsigned short*>(s.data()), static_cast<int>(s.size()));
}

void Player::post030A(const WebKit::WebString* strings, int count) {
    // The copies live only for the duration of the post.
    StringCopies copies(strings, count);
    post([&](auto& b) { return b.post030A(id_, copies.array()); });
}
bool Player::post030B() { return post([&](auto& b) { return b.post030B(id_); }); }

}  // namespace Zephrin::Runtime
