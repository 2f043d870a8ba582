// The engine's page and what hangs off it: settings, deferral, idle work, touch records, data
// sources and the process-wide operations. A page, a deferral and a string are each one
// pointer-sized handle in memory the caller provides (construct in place, destroy, then free).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/WebPageClient.h"
#include "engine/WebString.h"
#include "platform/Geometry.h"

class WebDOMDocument;
class WebDOMNode;
class WebDOMObject;

namespace Zephrin::WebKit {

struct TouchPoint {
    std::int32_t id;
    std::int32_t state;
    IntPoint second;  // rx, ry
    IntPoint position;
};

struct TouchEvent {
    std::int32_t type;
    bool flag1 = false;
    bool flag2 = false;
    std::vector<TouchPoint> points;
};

struct TouchMouseEvent {
    std::int32_t type;
    IntPoint second;
    IntPoint position;
};

// Styled text handed to command0926: runs of three values.
struct StyledRun {
    std::int32_t a;
    std::int32_t b;
    std::int64_t c;
};
struct StyledText {
    std::int32_t textLength;
    const unsigned short* text;
    std::int32_t runCount;
    const StyledRun* runs;
};

// One entry of the list query (command0B01).
struct ListEntry {
    WebString first;
    WebString second;
    WebString third;
    std::int32_t value = 0;
};

// The page's queue of deferred work, one unit at a time.
class IdleWorkSource {
public:
    virtual bool hasPendingWork() = 0;
    virtual void runPendingWork() = 0;
    virtual void start() = 0;

protected:
    ~IdleWorkSource() = default;
};

// A source the Java side pulls a page's data from in pieces.
class DataSource {
public:
    virtual const char* firstString() = 0;
    virtual const char* secondString() = 0;
    virtual void release() = 0;
    // The bytes available at the offset: *data points at them (the source keeps them); 0 when none.
    virtual unsigned read(const char** data, unsigned offset) = 0;
    // Total bytes.
    virtual unsigned size() = 0;

protected:
    ~DataSource() = default;
};

class WebSettings {
public:
    // One setter per settings key (the key's number in the name), then the named ones.
    void setKey01(bool value);
    void setKey02(bool value);
    void setKey03(int value);
    void setKey04(int value);
    void setKey05(int value);
    void setKey06(const char* value);
    void setKey07(const char* value);
    void setKey08(const char* value);
    void setKey09(const char* value);
    void setKey10(const char* value);
    void setKey11(bool value);
    void setKey12(bool value);
    void setKey13(bool value);
    void setKey14(bool value);
    void setKey15(bool value);
    void setKey17(const char* value);
    void setKey18(bool value);
    void setKey19(bool value);
    void setKey20(bool value);
    void setKey21(const char* value);
    void setKey22(bool value);
    void setKey23(int value);
    void setKey24(int value);
    void setKey27(bool value);
    void setKey28(int value);
    void setKey29(bool value);
    void setKey31(bool value);
    void setKey32(bool value);
    void setKey34(bool value);
    void setKey35(int value);
    void setKey100(int value);
    void setKey101(double value);
    void setKey102(bool value);
    void setShouldHandlePatternUrls(bool value);
    void setIsCookieCacheEnabled(bool value);
    void setUseWebKitCache(bool value);

    void setLocalStorageEnabled(bool value);
    void setLocalStoragePath(const WebString& path);
    void setDatabaseEnabled(bool value);
    void setDatabasePath(const WebString& path);
    void setApplicationCacheEnabled(bool value);
    void setApplicationCachePath(const WebString& path);
    void setStorageLimit(std::int64_t bytes);

    WebString groupName() const;
    bool isEmailMode() const;
    // The settings shared by the pages of a group.
    static WebSettings* settingsForGroup(const WebString& groupName);

private:
    WebSettings() = default;
    friend struct WebSettingsAccess;
};

class WebPage {
public:
    WebPage(WebPageClient* client, const WebString& name, const IntRect& rect);
    ~WebPage();
    WebPage(const WebPage&) = delete;
    WebPage& operator=(const WebPage&) = delete;

    WebSettings* settings();
    int contentsWidth();
    int contentsHeight();
    IntPoint scrollPosition();
    IdleWorkSource* idleWorkSource();
    bool isBusy();
    bool allowsTimersWhenBusy();
    bool isDeferred();

    void load(const char* url, const char* second, bool flag);
    void loadExtended(const char* s1, const char* s2, const char* s3, int n, const std::uint8_t* bytes,
                      int byteCount, const char* const* list, int listCount, bool flag);
    void stopLoading();
    void setVisible(bool visible);

    // kind 0 move, 1 press, 2 release, 3 abort.
    void mouseEvent(int kind, IntPoint point, IntPoint second);
    void navigationMoveEvent(unsigned short character, bool shift, bool alt);
    bool keyboardEvent(int type, unsigned short character, bool flag, int extra);
    void inputLocaleChanged(bool value);
    bool touchEvent(const TouchEvent& event);
    bool mouseEventFromTouch(const TouchMouseEvent& event);
    bool touchCancel(const TouchEvent& event);
    bool touchCancelAndClearFocusedNode(const TouchEvent& event);

    void zoom(int x, int y, double scale, bool finished);
    void negativeScaleZoom();
    bool blockZoom(int x, int y);
    bool zoomFlag1();
    bool zoomFlag2();
    bool zoomFlag3();
    double currentScale();

    void setViewportPosition(IntPoint point);
    void setViewportSize(int width, int height);
    void setVirtualViewportSize(int width, int height);
    void setResetVirtualViewportSizeOnCommitted(bool value);
    void setPlatformScreenSize(int width, int height);
    void setDefaultLayoutSize(int width, int height);
    void setApplicationViewSize(int width, int height);
    void setScreenOrientation(int orientation);
    void screenRotated(IntSize size, IntPoint pair, IntRect rect);

    void selectAtPoint(IntPoint point);
    void cancelSelection();
    WebString selectedText();
    IntRect caretRect(int position);
    void setInputCaretPosition(int a, int b, int position);
    bool find(const char* text);

    void command0304(const unsigned short* characters, int length);
    void command0600();
    void command0908(int a, int b, int c, int d);
    bool command090D(int value);
    void command090EOn();
    void command090EOff();
    DataSource* command091A();
    void command0924(IntPoint first, IntPoint second);
    int command0926(const std::int32_t* parameters, const StyledText& text);
    bool command0928(std::uint8_t kind, int value);
    void command092C(std::vector<std::int32_t>& values, std::vector<WebString>& strings);
    void command0936(int value);
    void command0937(bool flag);
    void command0939();
    void command093C(int value);
    void command0B01(std::vector<ListEntry>& entries);
    void command0B03(int value);
    void command0D07(int value);
    void command0D08();
    void command0D0D(int a, int b);
    int relayedA(int value);
    int relayedB(int length, const std::uint8_t* bytes);
    int relayedC(const WebString& text);
    int relayedD(const WebString& text);
    void clearLocalStorage();

    // DOM queries of the page: the main frame's document, the node at a point, a node's
    // rectangle, and the per-node states the Java side sets and reads.
    WebDOMDocument document();
    WebDOMNode nodeAtPoint(int x, int y);
    bool getNodeRect(const WebDOMNode& node, IntRect& rect);
    bool setNodeInputState(const WebDOMObject& node, bool flag);
    bool setNodeState(const WebDOMNode& node, bool flag);
    bool nodeHasState(const WebDOMNode& node);

    void* scriptContext();
    void* globalObject();
    void attachScriptDebugger();
    void detachScriptDebugger();
    void setScriptDebuggerFlag(bool value);
    // The last two are the engine's own options; the system passes 0 for both.
    void addScriptBreakpoint(const unsigned short* text, int length, int value, int option1, int option2);
    void removeScriptBreakpoint(const unsigned short* text, int length, int value);
    void pauseScript();
    void resumeScript();
    void stepOverScript();
    void stepIntoScript();
    void stepOutOfScript();

private:
    friend class PageDeferral;
    void* impl_;
};

// Holds a page's group deferred while it lives.
class PageDeferral {
public:
    explicit PageDeferral(WebPage* page);
    ~PageDeferral();
    PageDeferral(const PageDeferral&) = delete;
    PageDeferral& operator=(const PageDeferral&) = delete;

private:
    void* impl_;
};

// Process-wide operations.
void setOnlineStatus(bool online);
void clearLocalStorage(const WebString& groupName);
void clearStoredDataFlag01();
void clearStoredDataFlag02();
void clearApplicationCache(const WebString& groupName);
void clearStoredDataFlag10(const WebString& groupName);
void command0D01(const char* text);
int engineVersionFirst();
int engineVersionSecond();
void storageMediumMountedA();
void storageMediumMountedB();
void storageMediumMountedC();
void storageMediumUnmountedA();
void storageMediumUnmountedB();

}  // namespace Zephrin::WebKit
