// The player: one page the Java side drives, named by its handle in the player registry (main
// thread only). It owns the engine page, is the page's client, owns the page's canvas (a block in
// the shared graphics heap the Java side maps and reads under the canvas semaphore) and gives the
// page its web-storage directories.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/WebPage.h"
#include "engine/WebPageClient.h"
#include "memorymanagement/ZephrinMalloc.h"
#include "players/HandleTracked.h"
#include "players/WaitableObject.h"
#include "quemo/timer.h"

namespace hollowreed::bridge {
class DataListReader;
}

namespace Zephrin::Platform {
class HttpStreamDebugger;
namespace Graphics {
class WrapperBuffer;
}
}  // namespace Zephrin::Platform

namespace Zephrin::Runtime {

class PlayerGroup;
class PlayerJavaScriptDebugger;
class TouchTranslator;

// The canvas block: a 16-byte header, then the pixels.
// The answer to the list query 0xb01: three arrays of 0-terminated UTF-16 copies (null where the
// engine string was empty) and the values; the copies are released with the record.
struct ListQueryRecord {
    int playerId = 0;
    std::vector<char16_t*> first, second, third;
    std::vector<std::int32_t> values;
    ListQueryRecord() = default;
    ListQueryRecord(const ListQueryRecord&) = delete;
    ListQueryRecord& operator=(const ListQueryRecord&) = delete;
    ~ListQueryRecord();
};

struct CanvasHeader {
    std::int32_t width;
    std::int32_t stride;
    std::int32_t height;
    std::int32_t pixelOffset;  // from the base of the shared graphics heap
};
static_assert(sizeof(CanvasHeader) == 16);

// Bytes for a canvas that holds the page in either orientation: the larger of h x stride(w) and
// w x stride(h) for RGB565 rows. 0 for a negative size.
std::uint64_t canvasCapacity(std::int32_t width, std::int32_t height);

class Player final : public WebKit::WebPageClient, public hollowreed::HandleTrackedObject<Player> {
public:
    ZEPHRIN_MAIN_HEAP_OBJECT

    static constexpr std::int64_t kStorageLimit = 52428800;
    static constexpr std::int64_t kDefaultStorageGrant = 5242880;

    // A player with its canvas, or null when the canvas or the player cannot be had (nothing is
    // kept then). "ZephrinDebugger" always gets 800 x 600.
    static Player* create(int id, const char* name, int width, int height);
    // A bare player: registered, with the Java side's id and an optional engine page that stays
    // the caller's; no canvas, group or storage. For tests of what only needs the identity.
    Player(int id, WebKit::WebPage* page);
    ~Player();

    using HandleTrackedObject::find;
    // The registered players, in ascending handle order.
    static std::vector<Player*> all();

    int handle() override { return HandleTrackedObject::handle(); }
    int id() const { return id_; }
    WebKit::WebPage* webPage() const { return page_; }
    PlayerGroup* group() const { return group_; }
    Platform::Graphics::WrapperBuffer* canvasBuffer() const { return canvas_; }
    CanvasHeader* canvasBlock() const { return block_; }
    // The canvas block's offset from the base of the shared graphics heap.
    std::int32_t canvasOffset() const;
    // The process-wide canvas semaphore's name ("" before the first player).
    static const char* canvasSemaphoreName();
    bool hasIdleWork();
    void doIdleWork();
    // Deletes the player now, or once the engine ends its deferral (or once the player's waiting
    // callbacks have returned).
    void dispose();
    bool disposePending() const { return disposePending_; }
    bool layoutCommandsEnabled() const { return layoutCommandsEnabled_; }
    void setLayoutCommandsEnabled(bool enabled) { layoutCommandsEnabled_ = enabled; }
    std::int64_t storageLimit() const { return storageLimit_; }
    std::int64_t defaultStorageGrant() const { return defaultStorageGrant_; }
    void setStorageQuota(std::int64_t limit, std::int64_t grant) {
        storageLimit_ = limit;
        defaultStorageGrant_ = grant;
    }
    void stopLoading();
    // True while a script debugger link in mode 0 is attached.
    bool isDebugFilteringNeeded() const;
    Platform::HttpStreamDebugger* httpStreamDebugger() const;
    // The attached debugger link (0x700 to 0x701), or null; the 0x700 group's relays reach it.
    PlayerJavaScriptDebugger* debugger() const { return debugger_; }
    void attachDebugger();
    void detachDebugger();
    // Callbacks of this player that are waiting for the Java side.
    int waitingCallbacks() const { return static_cast<int>(waits_.size()); }

    // Commands from the Java side (the command bridge's handlers call them).
    void load(const char* url, const char* second, bool flag);
    void loadExtended(const char* s1, const char* s2, const char* s3, int n, const std::uint8_t* bytes, int byteCount,
                      const char* const* list, int listCount, bool flag);
    void onDisplay();
    void onUndisplay();
    void onMouseMove(int x, int y, int x2, int y2);
    void onMousePressed(int x, int y, int x2, int y2);
    void onMouseReleased(int x, int y, int x2, int y2);
    void onNavigationMoveEvent(unsigned short character, bool shift, bool alt);
    bool onKeyboardEvent(int type, unsigned short character, bool flag);
    void onMouseAborted();
    // Touch: request 0x406 (true when the page consumed it), messages 0x407 and 0x40a.
    bool onTouchEvent(const std::int32_t (&values)[10]);
    void onTouchCancel();
    void onTouchCancelAndClearFocusedNode();
    TouchTranslator* touchTranslator() const { return touch_; }
    void onInputLocaleChanged(bool value);
    void enterDebuggerLayout();
    void onViewportChanged(int x, int y, int width, int height, bool flag);
    void command0908(int a, int b, int c, int d);
    void setInputCaretPosition(int a, int b, int position);
    bool command090D(int value);
    void command090EOn();
    void command090EOff();
    void selectionCopyRequest();
    void selectionCancelled();
    void zoom(int x, int y, double scale, bool finished);
    void blockZoom(int x, int y);
    void clickZoom(int x, int y);
    void onScreenRotated(int width, int height, int a, int b, int rx, int ry, int rw, int rh);
    void setScreenOrientation(int orientation);
    void onZoomToFitWidthChanged(int value);
    void selectAtPoint(int x, int y);
    void command0924(int x1, int y1, int x2, int y2);
    bool command0928(int kind, int value);
    // Styled text (0x926): reads the rest of the payload, calls the page, posts 0x927.
    void command0926(hollowreed::bridge::DataListReader& reader);
    // The list query (0xb01): the page's entries, copied for 0xb02.
    void command0B01(ListQueryRecord& record);
    // A 0-terminated copy on the main heap; null for an empty string.
    static char16_t* copyWebString(const WebKit::WebString& s);
    void getCaretRenderLocation(int p1, int p2);
    void setVirtualViewportSize(int width, int height);
    void setResetVirtualViewportSizeOnCommitted(bool value);
    bool find(const char* text);
    void setPlatformScreenSize(int width, int height);
    void setDefaultLayoutSize(int width, int height);
    void command0937(bool flag);
    void setApplicationViewSize(int width, int height);
    void command0939();
    void command093C(int value);
    void command0D07(int value);
    void command0D08();
    void command0D0D(int a, int b);

    // The engine's callbacks, in the order of its table.
    bool post0500() override;
    bool post0501(const UChar* a, int aLength, const UChar* b, int bLength, const UChar* c, int cLength) override;
    bool post0502(const UChar* a, int aLength, const UChar* b, int bLength, const UChar* c, int cLength) override;
    bool post0505(const UChar* a, int aLength, const UChar* b, int bLength) override;
    bool post0503(int value) override;
    bool post0506(int unused) override;
    bool post0507() override;
    bool post0504(int value) override;
    bool post0508(const UChar* a, int aLength, const UChar* b, int bLength) override;
    void windowObjectCreated(void* frame, bool isMainFrame, void* document, void* scriptContext,
                             void* globalObject) override;
    void documentCreated(void* frame, bool isMainFrame, void* document, void* scriptContext,
                         void* globalObject) override;
    void frameDestroyed(void* frame) override;
    bool post0601() override;
    void addMessageToConsole(const UChar* message, int messageLength, const UChar* source, int sourceLength,
                             unsigned line) override;
    void ask0A03(const UChar* text, int textLength, const char* latin1, int latin1Length) override;
    bool ask0A05(const UChar* text, int textLength, const char* latin1, int latin1Length) override;
    bool ask0A07(const UChar* text1, int text1Length, const UChar* text2, int text2Length, const char* latin1,
                 int latin1Length, WebKit::WebString& result) override;
    bool ask0A09() override;
    void post0713(const UChar* a, int aLength, const UChar* b, int bLength) override;
    void post0714(const UChar* a, int aLength, const UChar* b, int bLength, int value) override;
    void post0715(const UChar* a, int aLength) override;
    void post0716() override;
    bool post020B(int a, int b) override;
    bool post0900(int a, int b) override;
    bool post0913(bool a, bool b, bool c, double value) override;
    bool post0903(const UChar* a, int aLength) override;
    void blitToBuffer(const WebKit::IntPoint& point, Platform::Graphics::Buffer* source,
                      const WebKit::IntRect& rect) override;
    void blitToBufferFromDrawingSurface(const WebKit::IntPoint& point, const WebKit::IntRect& rect) override;
    void stretchBlitToBuffer(const WebKit::IntRect& destination, Platform::Graphics::Buffer* source,
                             const WebKit::IntRect& sourceRect) override;
    void alphaBlendToBuffer(const WebKit::IntPoint& point, Platform::Graphics::Buffer* source,
                            Platform::Graphics::Buffer* mask, const WebKit::IntRect& rect, bool flag) override;
    void post020C(int x, int y, int width, int height) override;
    void lockCanvas() override;
    void unlockCanvas() override;
    void clearBuffer(const WebKit::IntRect& rect, int r, int g, int b) override;
    void clearBufferWhite() override;
    bool post0905(int a, int b, int c, int d, int e, int f) override;
    bool post0906(int unused1, int unused2) override;
    bool post0907(int a, int b, const UChar* text, int textLength, int d, int e) override;
    bool post0909(int a, int b, int unused1, int unused2, int c, int d, const UChar* text, int textLength) override;
    bool post090A(int value) override;
    bool post090B(int a, int b, int c, int d) override;
    bool post0933(bool flag) override;
    bool post0925(WebKit::IntRect first, WebKit::IntRect second) override;
    bool post0904(int a, const char* text, int b, int c) override;
    bool post0C08(Platform::GeoTracker* tracker, const char* origin) override;
    void cancel0C08(Platform::GeoTracker* tracker) override;
    Platform::NetworkStreamFactory* networkStreamFactory() override;
    bool post0300(const UChar* text, int textLength) override;
    void sendNetworkRequest(Platform::NetworkRequest* request, const UChar* text, int textLength, bool flag) override;
    bool post0B00(int a, int b) override;
    void post091F(bool flag, int count, const WebKit::WebString* strings, const std::uint8_t* bytes1,
                  const std::int32_t* values, const std::uint8_t* bytes2) override;
    int relayToPageA(int value) override;
    int relayToPageB(int length, const std::uint8_t* bytes) override;
    bool post0920(int value, const WebKit::WebString& a, const WebKit::WebString& b, const WebKit::WebString& c,
                  double number) override;
    int relayToPageC(const WebKit::WebString& text) override;
    bool post093D(const WebKit::WebString& text) override;
    int relayToPageD(const WebKit::WebString& text) override;
    bool chooseFiles(bool multiple, const WebKit::WebString& text, const WebKit::WebString* items, int count,
                     SharedArray<WebKit::WebString>& files, int& fileCount) override;
    bool post0D00(int a, int b, int c, const WebKit::WebString* first, const WebKit::WebString* second, int count,
                  const char* text) override;
    bool post0D02(WebKit::ValueRect valueRect) override;
    bool post0D03(int value) override;
    bool post0D05(int value) override;
    bool post0D06(int value) override;
    float ask0D09(int value) override;
    bool post0D0A(int value, float number) override;
    bool post0D0BNumber(int value, float number) override;
    bool post0D0BFlag(int value, bool flag) override;
    WebKit::WebPage* ask0A00(int a, int b, int c, int d, int e) override;
    bool post0A02() override;
    std::int64_t ask1001(const UChar* name, int nameLength, int unused1, int unused2, std::int64_t u, std::int64_t v,
                         std::int64_t w) override;
    bool post0303(const char* a, const char* b, const char* c) override;
    WebKit::WebString ask0308(int count, const char* a, const char* b) override;
    void beginGroupHold() override;
    void endGroupHold() override;
    void post030A(const WebKit::WebString* strings, int count) override;
    bool post030B() override;

    // The rectangle 0x93b reports (the page's visible rectangle).
    WebKit::IntRect reportedRect();

private:
    Player(int id, const char* name, int width, int height, CanvasHeader* block, std::uint32_t capacity);
    void setUpStorage(const char* name);
    static void disposeTimerFired(hollowreed::quemo::Timer* timer, void* player);
    // Posts a question and waits for its answer. False when the post failed, or when the player
    // was disposed during the wait (its questions then end with their failure values); the last
    // waiting callback to return lets a pending dispose go on.
    template <typename Post>
    bool askAndWait(WaitableObjectBase& waitable, Post post);
    bool finishDisposeAfterWait();
    // Makes the attached link silent and keeps it until the page's streams are gone.
    void retireDebugger();
    void deleteDebuggers();

    int id_;
    CanvasHeader* block_ = nullptr;
    Platform::Graphics::WrapperBuffer* canvas_ = nullptr;
    int lockCount_ = 0;
    std::int64_t storageLimit_ = kStorageLimit;
    std::int64_t defaultStorageGrant_ = kDefaultStorageGrant;
    PlayerGroup* group_ = nullptr;
    WebKit::WebPage* page_ = nullptr;
    bool ownsPage_ = false;
    TouchTranslator* touch_ = nullptr;
    hollowreed::quemo::Timer disposeTimer_;
    bool disposePending_ = false;
    bool layoutCommandsEnabled_ = true;
    std::vector<WaitableObjectBase*> waits_;
    PlayerJavaScriptDebugger* debugger_ = nullptr;
    // Links detached while the page's streams may still report to them; deleted in teardown
    // after the engine page.
    std::vector<PlayerJavaScriptDebugger*> retiredDebuggers_;
};

// Web storage: the root on the phone's media (computed once), the escaped directory names and
// the paths under them.
const std::string& storageRoot();
// 0 until the root is computed, then 1 ("/media/usd") or 2 ("/media/mmc").
int storageMedium();
bool isNameCharacter(unsigned char c);
std::string escapeStorageName(const char* name);
std::string localStoragePath(const std::string& root, const std::string& escapedName);
std::string appCachePath(const std::string& root, const std::string& escapedName);
std::string databasePath(const std::string& root, const std::string& escapedName);
void storageMediumChanged(int medium, int state);

}  // namespace Zephrin::Runtime
