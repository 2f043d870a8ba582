// The browser engine's stand-in: deterministic pages that record every call, answer as the test
// scripts, form groups by name, and load two built-in documents as idle units. Other URLs fail
// at once.
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "engine/WebPage.h"
#include "pieces.h"
#include "simengine/bandtext.h"
#include "services/SharedTimer.h"
#include "services/NetworkRequest.h"
#include "services/Stream.h"
#include "simengine/control.h"
#include "simengine/dom.h"
#include "simengine/pageformat.h"
#include "simengine/pictures.h"
#include "simengine/script.h"

namespace simengine {

// Eight RGB colours, drawn left to right by the about:test-pattern load as vertical bars of equal
// width, rounded to whole pixels.
const Colour kTestPatternBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};

namespace {

// Guards the call log. record, calls and clearCalls take it; answers() and result() read their
// scripted values without it.
std::mutex gLock;
// The log is made on first use and the code here does not free it, so calls made late in shutdown
// still have a vector to write to.
std::vector<std::string>& log() {
    static auto* lines = new std::vector<std::string>;
    return *lines;
}

}  // namespace

// Scripted replies that the WebPage methods return, such as busy, keyConsumed and the named
// results. Tests fill them in before calling the page.
Answers& answers() {
    static auto* a = new Answers;
    return *a;
}

// Returns a copy taken under the lock, so the caller can go through it while other threads keep
// recording.
std::vector<std::string> calls() {
    std::lock_guard lock(gLock);
    return log();
}

void clearCalls() {
    std::lock_guard lock(gLock);
    log().clear();
}

void record(const std::string& line) {
    std::lock_guard lock(gLock);
    log().push_back(line);
}

// Looks up the scripted result for `name`, or gives `fallback` when the test set none. For
// example, an unscripted command090D reads 1 and so returns true.
int result(const char* name, int fallback) {
    auto& r = answers().results;
    auto it = r.find(name);
    return it == r.end() ? fallback : it->second;
}

}  // namespace simengine

namespace Zephrin::WebKit {

using simengine::record;

namespace {

// The shared, reference-counted body of a WebString. `references` starts at 1 for its creating
// WebString, and each copy adds one.
struct StringImpl {
    int references;
    std::u16string text;
};

// Empty text gives no body at all, so an empty WebString and a default one both have a null impl
// and a length of 0.
StringImpl* makeString(std::u16string text) {
    if (text.empty()) return nullptr;
    return new StringImpl{1, std::move(text)};
}

// Keeps only the low byte of each UTF-16 unit, for log lines and map keys. For example, the unit
// 0x0141 becomes 0x41.
std::string narrow(const WebString& s) {
    std::string out;
    for (int i = 0; i < s.length(); ++i) out += static_cast<char>(s.characters()[i] & 0xFF);
    return out;
}

// A null C string is logged as "(null)". It also becomes the URL of load(nullptr), and that URL
// neither starts with about: nor is a set source, so it starts a network load.
std::string text(const char* s) { return s == nullptr ? "(null)" : s; }

struct Page;

class NetworkLoad;

// One named group of pages and the deferrals held on it.
struct Group {
    // The group's pages, in the order they were constructed.
    std::vector<Page*> pages;
    // The number of live PageDeferral objects on this group. isDeferred reads it, and it drives
    // beginGroupHold and endGroupHold.
    int holds = 0;
};

// Keyed by the page's narrowed name. Lookups through operator[] create an empty group for a name
// that has none.
std::map<std::string, Group>& groups() {
    static auto* g = new std::map<std::string, Group>;
    return *g;
}

struct Settings : WebSettings {};

// Runs a page's queued units one per runPendingWork call, oldest first. hasPendingWork stays false
// until start(), even while units wait.
class IdleQueue final : public IdleWorkSource {
public:
    bool hasPendingWork() override { return started && !units.empty(); }
    void runPendingWork() override {
        if (units.empty()) return;
        // The unit is moved out and popped before it runs. A unit whose client call reloads or
        // stops the page clears `units`, and the running function still stays alive.
        auto unit = std::move(units.front());
        units.pop_front();
        unit();
    }
    void start() override {
        record("IdleWorkSource::start");
        started = true;
    }
    bool started = false;
    std::deque<std::function<void()>> units;
};

}  // namespace

// Makes every WebSettings object in this code, for each page and for each entry of
// settingsForGroup.
struct WebSettingsAccess {
    static WebSettings* make() { return new WebSettings; }
};

namespace {

// The state behind one WebPage's impl_: its client, its group name, its rectangle, its frames, its
// loads and the document waiting to paint.
struct Page {
    WebPageClient* client = nullptr;
    std::string name;
    IntRect rect;
    // Each page owns its own settings, deleted in ~WebPage. These are separate from the objects
    // that settingsForGroup hands out.
    WebSettings* settings = WebSettingsAccess::make();
    IdleQueue idle;
    IntPoint scroll;
    double scale = 1.0;
    // Owned by the page and replaced on every queueLoad. It is stopped and deleted there, and
    // deleted in ~WebPage.
    NetworkLoad* network = nullptr;
    ScriptContext* script = nullptr;  // made on first use
    // The main frame's document and window (the page itself is the main frame) and the
    // sub-frames of its frame, iframe and object elements, nested, each with a document, a window
    // and a script context of its own; `children` lists every sub-frame after its parent frame.
    struct Frame {
        simengine::dom::Ref document;
        simengine::dom::Ref window;
        ScriptContext* script = nullptr;
        simengine::dom::Ref element;  // the frame's element in its parent frame's document
        Frame* parent = nullptr;      // null: a child of the main frame
        int depth = 0;                // the main frame's children are 1 deep
        std::string url;
    };
    Frame main;
    // False until the main frame's first window. It picks windowObjectCreated or documentCreated,
    // and it decides whether ~WebPage sends the main frame's frameDestroyed.
    bool mainAnnounced = false;
    // A frame's descendants always come after it here, so removing from the back drops each frame
    // before its parent.
    std::vector<std::unique_ptr<Frame>> children;
    // A loaded document waiting for the shared timer to paint it.
    bool paintPending = false;
    // What paintDocument draws. schedulePaint sets it, together with `images`.
    simengine::PageDocument document;
    std::vector<simengine::PageImage> images;  // the document's pictures, in its order
};

// The main frame's script context is created on its first use, by a document or by scriptContext()
// or globalObject(), and destroyed in ~WebPage.
ScriptContext* scriptOf(Page* p) {
    if (p->script == nullptr) p->script = simengine::createScriptContext();
    return p->script;
}

// Markup per URL, set by setPageSource. A URL found here loads through the idle units, even when
// it does not start with about:, and it is also what a frame element with that URL shows.
std::map<std::string, std::string>& pageSources() {
    static auto* sources = new std::map<std::string, std::string>;
    return *sources;
}

const char kBlankPage[] = "<html><head></head><body></body></html>";

// A URL without a set source gets the empty page, including any network URL a frame names; frames
// never open streams.
simengine::dom::Ref documentFor(const std::string& url) {
    auto it = pageSources().find(url);
    return simengine::dom::loadDocument(it != pageSources().end() ? it->second : kBlankPage, url);
}

// Frames nest at most this deep; a frame element deeper loads nothing.
constexpr int kMostFrameDepth = 8;

// The client hears frameDestroyed while the frame still has its document. Then the element lets go
// of its content document, and the window, document and script context are released. The frame
// itself is deleted when `child` leaves scope.
void dropFrame(Page* p, std::unique_ptr<Page::Frame> child) {
    if (p->client != nullptr) p->client->frameDestroyed(child.get());
    if (simengine::dom::Object* e = child->element.get()) {
        // Balances the ref taken in loadFrame when the element received this document.
        simengine::dom::deref(e->contentDocument);
        e->contentDocument = nullptr;
    }
    child->window = simengine::dom::Ref();
    child->document = simengine::dom::Ref();
    simengine::destroyScriptContext(child->script);
}

// The child frames go, each with a frameDestroyed, the deepest first, before their parent's
// document changes.
void destroyChildFrames(Page* p) {
    // Each frame is popped before the client hears of it, so a callback sees a list that no longer
    // holds that frame.
    while (!p->children.empty()) {
        std::unique_ptr<Page::Frame> child = std::move(p->children.back());
        p->children.pop_back();
        dropFrame(p, std::move(child));
    }
}

// True when `frame` is `ancestor` itself or lies anywhere below it on the parent chain.
bool within(const Page::Frame* frame, const Page::Frame* ancestor) {
    for (const Page::Frame* f = frame; f != nullptr; f = f->parent)
        if (f == ancestor) return true;
    return false;
}

// A frame and the frames inside it go, the innermost first.
void destroyFrame(Page* p, Page::Frame* frame) {
    // Walks backwards, so erasing index i moves only entries already visited, and descendants,
    // which sit after their parent, go before it.
    for (std::size_t i = p->children.size(); i-- > 0;) {
        if (!within(p->children[i].get(), frame)) continue;
        std::unique_ptr<Page::Frame> child = std::move(p->children[i]);
        p->children.erase(p->children.begin() + static_cast<long>(i));
        dropFrame(p, std::move(child));
    }
}

// The source of a frame or iframe element (src) or an object element (data); false for no frame.
bool frameSource(simengine::dom::Object* n, std::string& url) {
    using simengine::dom::attribute;
    // Only HTML elements count: nodeType 1 is an element, in the XHTML namespace.
    if (n->nodeType != 1 || n->namespaceURI != u"http://www.w3.org/1999/xhtml") return false;
    std::u16string src;
    // A frame or iframe always gets a sub-frame, even with no src. An object element gets one only
    // when it has data.
    if (n->localName == u"frame" || n->localName == u"iframe") {
        src = attribute(n, u"src");
    } else if (n->localName == u"object") {
        src = attribute(n, u"data");
        if (src.empty()) return false;
    } else {
        return false;
    }
    url.assign(src.begin(), src.end());
    // For example, an iframe with an empty or missing src loads "about:blank".
    if (url.empty()) url = "about:blank";
    return true;
}

void loadFramesOf(Page* p, Page::Frame* parent, simengine::dom::Object* document, int depth);

// Gives a frame element its sub-frame. One whose URL the frame itself or a frame around it
// shows stays empty: a page that frames itself would load for ever.
void loadFrame(Page* p, Page::Frame* parent, simengine::dom::Object* element, const std::string& url, int depth) {
    // A URL counts as shown when it is the main document's URI or the url of any enclosing frame.
    // Such a frame gets the empty page and loads no frames of its own.
    bool shown = p->main.document.get() != nullptr &&
                 p->main.document->documentURI == std::u16string(url.begin(), url.end());
    // For a child of the main frame, `parent` is null and the loop is skipped, so only the main
    // document is checked.
    for (Page::Frame* f = parent; f != nullptr; f = f->parent) shown = shown || f->url == url;
    auto child = std::make_unique<Page::Frame>();
    child->document = shown ? simengine::dom::loadDocument(kBlankPage, "about:blank") : documentFor(url);
    child->window = simengine::dom::makeWindow(child->document.get());
    child->script = simengine::createScriptContext();
    child->element = simengine::dom::Ref(element);
    child->parent = parent;
    child->depth = depth;
    child->url = url;
    // The element's old content document is released before it takes the new one and refs it.
    // dropFrame releases that ref again.
    simengine::dom::deref(element->contentDocument);
    element->contentDocument = child->document.get();
    simengine::dom::ref(element->contentDocument);
    Page::Frame* frame = child.get();
    // The frame is listed before the client hears of it and before its own frames load, which
    // keeps every sub-frame after its parent in `children`.
    p->children.push_back(std::move(child));
    if (p->client != nullptr)
        p->client->windowObjectCreated(frame, false, frame->document.get(), frame->script,
                                       ScriptContext::globalObject(frame->script));
    // The client may have disposed of the page's frames meanwhile.
    for (const auto& c : p->children)
        if (c.get() == frame) {
            // A shown URL stops here, so a page that frames itself ends after one empty frame.
            if (!shown) loadFramesOf(p, frame, frame->document.get(), depth);
            return;
        }
}

void loadFramesOf(Page* p, Page::Frame* parent, simengine::dom::Object* document, int depth) {
    // The main document loads at depth 0 and its frames at depth 1. A frame at depth 8 loads no
    // frames, so at most 8 levels nest.
    if (depth >= kMostFrameDepth) return;
    // Every frame element is collected before any of them loads, so client callbacks and the new
    // content documents made during loading do not disturb the walk.
    std::vector<std::pair<simengine::dom::Ref, std::string>> found;
    for (simengine::dom::Object* n : simengine::dom::descendants(document)) {
        std::string url;
        if (frameSource(n, url)) found.emplace_back(simengine::dom::Ref(n), url);
    }
    for (auto& [element, url] : found) loadFrame(p, parent, element.get(), url, depth + 1);
}

// The main frame gets the document: the client hears of the window the first time (a
// windowObjectCreated) and of each later document (a documentCreated); then each frame, iframe
// and object element of the document gets a sub-frame whose window the client hears of, and so
// on inside those.
void setMainDocument(Page* p, simengine::dom::Ref document) {
    // The old sub-frames go while the old main document is still in place, as the comment above
    // destroyChildFrames requires.
    destroyChildFrames(p);
    ScriptContext* context = scriptOf(p);
    ScriptObject* global = ScriptContext::globalObject(context);
    // The old window is released before the main document is replaced, so it never outlives the
    // document it was made for.
    p->main.window = simengine::dom::Ref();
    p->main.document = document;
    p->main.window = simengine::dom::makeWindow(document.get());
    if (p->client != nullptr) {
        if (p->mainAnnounced) p->client->documentCreated(p, true, document.get(), context, global);
        else p->client->windowObjectCreated(p, true, document.get(), context, global);
    }
    p->mainAnnounced = true;
    // Depth 0 gives the main frame's own frames a depth of 1.
    loadFramesOf(p, nullptr, document.get(), 0);
}

// A frame element's source changed: its sub-frame goes and a new one loads.
void frameSourceChanged(simengine::dom::Object* element) {
    // An element outside any document holds no frame, and it is ignored.
    if (element->document == nullptr) return;
    for (auto& [name, group] : groups()) {
        for (Page* p : group.pages) {
            Page::Frame* holder = nullptr;  // the frame whose document holds the element
            // A null `holder` means the main document holds the element; otherwise `holder` is the
            // sub-frame whose document does.
            bool found = p->main.document.get() == element->document;
            for (const auto& c : p->children)
                if (!found && c->document.get() == element->document) {
                    holder = c.get();
                    found = true;
                }
            if (!found) continue;
            // The element's current sub-frame, with every frame inside it, goes before the new
            // source loads.
            for (const auto& c : p->children)
                if (c->element.get() == element) {
                    destroyFrame(p, c.get());
                    break;
                }
            std::string url;
            const int depth = holder == nullptr ? 0 : holder->depth;
            // When the new source gives no frame, for example an object whose data was removed,
            // the element stays empty. At the depth limit it stays empty too.
            if (depth < kMostFrameDepth && frameSource(element, url)) loadFrame(p, holder, element, url, depth + 1);
            // Documents belong to one page, so the search ends at the first page that holds the
            // element.
            return;
        }
    }
}

// A load gives the main frame (the page itself) a window with the URL's document (the initial
// empty one while a network load waits for its bytes).
void announceWindow(Page* p, const std::string& url = "about:blank") { setMainDocument(p, documentFor(url)); }

// Pages whose paint waits for the shared timer, in the order they finished loading.
std::vector<Page*>& paintQueue() {
    // Each page appears at most once here: schedulePaint adds a page only when its paintPending is
    // false.
    static auto* q = new std::vector<Page*>;
    return *q;
}

// Called before a new load, on a failed load and in ~WebPage, so the shared timer cannot paint a
// page's old document or a deleted page.
void cancelPaint(Page* p) {
    p->paintPending = false;
    std::erase(paintQueue(), p);
}

// Paints a loaded document, then the pieces over it, and ends the load.
void paintDocument(Page* p) {
    // The whole area is cleared to the background first, and then the bands are drawn in document
    // order, clipped to the page height.
    WebPageClient* c = p->client;
    const simengine::PageDocument& doc = p->document;
    const int w = p->rect.size.width, h = p->rect.size.height;
    c->lockCanvas();
    c->clearBuffer(IntRect{{0, 0}, {w, h}}, doc.background.r, doc.background.g, doc.background.b);
    for (const simengine::Band& band : doc.bands) {
        // Stops at the first band that starts at or below the bottom edge; bands listed after it
        // are not drawn.
        if (band.top >= h) break;
        // For example, with h = 480, a band at top 400 that is 200 high is drawn 80 high.
        const int visible = band.top + band.height > h ? h - band.top : band.height;
        c->clearBuffer(IntRect{{0, band.top}, {w, visible}}, band.colour.r, band.colour.g, band.colour.b);
    }
    simengine::paintPictures(c, doc, p->images, w, h);
    simengine::paintBandText(c, doc, w, h);
    simengine::paintPieces(c, w, h);
    c->unlockCanvas();
    // These three posts are the same closing sequence as the last three units of a built-in load.
    c->post020C(0, 0, w, h);
    c->post0503(100);
    c->post0507();
}

// The shared timer's function: every page waiting paints.
void paintQueued() {
    std::vector<Page*> pages;
    // Swapping empties the shared queue first, so a paint scheduled from inside a callback waits
    // for the next timer call.
    pages.swap(paintQueue());
    for (Page* p : pages) {
        // A page cancelled during this loop, by another page's callbacks, is still in the local
        // list, and its cleared flag skips it here.
        if (!p->paintPending) continue;
        p->paintPending = false;
        paintDocument(p);
    }
}

// A new document replaces any document still waiting. The page is queued once, and the timer is
// started again with a zero delay.
void schedulePaint(Page* p, simengine::PageDocument doc, std::vector<simengine::PageImage> images = {}) {
    p->document = std::move(doc);
    p->images = std::move(images);
    if (!p->paintPending) paintQueue().push_back(p);
    p->paintPending = true;
    Zephrin::Platform::timerStart(0, paintQueued);
}

const unsigned short* utf16(const std::u16string& s) { return reinterpret_cast<const unsigned short*>(s.data()); }
// Widens each byte as Latin-1: byte values 0 to 255 become the same UTF-16 code units.
std::u16string widen(const std::string& s) {
    std::u16string out;
    for (char c : s) out += static_cast<char16_t>(static_cast<unsigned char>(c));
    return out;
}

class PictureLoad;

// Opens a GET stream for `url` through the page client's factory with `listener`, kept in `stream`
// from before its open; false, with `stream` deleted and null, when there is no factory or stream,
// or the open is refused (`why` says which).
bool openStream(WebPageClient* c, const std::string& url, int targetType, Zephrin::Platform::IStreamListener* listener,
                Zephrin::Platform::IStream*& stream, std::string& why) {
    // Without a factory, nothing is created and the load fails with "no network".
    Zephrin::Platform::NetworkStreamFactory* factory = c->networkStreamFactory();
    if (factory == nullptr) {
        why = "no network";
        return false;
    }
    Zephrin::Platform::NetworkRequest request;
    // Every request is a GET with cache policy 0 and the shared load timeout; only the target type
    // differs between pages and pictures.
    request.setRequestUrl(url.c_str(), "GET", Zephrin::Platform::NetworkRequest::CachePolicy{0},
                          Zephrin::Platform::NetworkRequest::TargetType{targetType}, simengine::kLoadTimeoutSeconds);
    stream = factory->createStream(request, c->handle());
    if (stream == nullptr) {
        why = "no stream";
        return false;
    }
    // The listener is set before open, so events delivered during open already reach it, and
    // `stream` already holds the stream when they do.
    stream->setListener(listener);
    // An open result of 0 means success. On any other result the stream is deleted without a
    // cancel.
    if (stream->open() == 0) return true;
    why = "could not open the connection";
    delete stream;
    stream = nullptr;
    return false;
}

// A page's request has target type 1; a picture's another (never read as a feed).
constexpr int kPageTargetType = 1;
constexpr int kPictureTargetType = 6;

// Reads a Content-Length value; -1 when it is not a number, above `most` + 1 when it is above `most`.
long long contentLength(const char* value, long long most) {
    // Leading spaces are skipped, and digits are read until the first non-digit, so "12abc" reads
    // as 12 and "-5" reads as -1.
    long long length = 0;
    const char* v = value;
    while (*v == ' ') ++v;
    if (*v < '0' || *v > '9') return -1;
    // The loop stops as soon as the value passes `most`, which keeps `length` from overflowing.
    // With most = 100, "250" passes at 250 and returns 101.
    for (; *v >= '0' && *v <= '9'; ++v)
        if ((length = length * 10 + (*v - '0')) > most) return most + 1;
    return length;
}

// Compares the header name without regard to case; a null name matches nothing.
bool isContentLength(const char* name) {
    std::string n = name == nullptr ? "" : name;
    for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return n == "content-length";
}

// A page loaded over the network road: the stand-in asks the page client's stream factory for
// a stream, listens to it and reads the body in the stand-in's page format (simengine/pageformat.h).
// Progress follows Content-Length; a status of 400 or more, status 0, a broken transfer or a body
// over the cap fail the load: an error band is painted and post0502 reports the URL and a reason.
// Once the body is in, the page's pictures load, and the page paints when they all have ended.
class NetworkLoad final : public Zephrin::Platform::IStreamListener {
public:
    // Made by queueLoad for a URL that is neither about: nor a set source. queueLoad then calls
    // start(); stop() or destruction ends it.
    NetworkLoad(Page* page, std::string url) : page_(page), url_(std::move(url)) {}
    ~NetworkLoad();
    NetworkLoad(const NetworkLoad&) = delete;
    NetworkLoad& operator=(const NetworkLoad&) = delete;

    void start();
    void stop();
    // A picture has its image (or failed); the page paints once every picture has.
    void pictureDone();

    void notifyStatusReceived(int code, const char* message) override;
    // A broken transfer fails the load without cancelling the stream.
    void notifyBareEvent() override { fail("transfer broke off", false); }
    void notifyHeaderReceived(const char* name, const char* value) override;
    void notifyDataReceived(const char* data, int length) override;
    void notifyDone() override;

private:
    // stream_ is cleared before the cancel, so any event that arrives during the cancel or the
    // delete finds no stream and is ignored.
    void dropStream(bool cancel) {
        Zephrin::Platform::IStream* s = stream_;
        stream_ = nullptr;
        if (s == nullptr) return;
        if (cancel) s->cancel();
        delete s;
    }
    void fail(const std::string& reason, bool cancel);
    void paintEnd(int height);
    void loadPictures(simengine::PageDocument doc);

    Page* page_;
    std::string url_;
    Zephrin::Platform::IStream* stream_ = nullptr;
    std::string body_;
    // -1 until a numeric Content-Length arrives. Progress is posted only while this is above 0.
    long long contentLength_ = -1;
    // The last percentage posted; posts are made only when it rises.
    int progress_ = 0;
    // The loaded document while its pictures load, one stream each.
    simengine::PageDocument document_;
    std::vector<std::unique_ptr<PictureLoad>> pictures_;
    std::vector<simengine::PageImage> images_;
    // The pictures still loading, plus one while loadPictures is starting them. 0 means this load
    // has no paint left to schedule.
    std::size_t picturesLeft_ = 0;
};

// One picture of a page over the network road: its bytes (at most kMaxPictureBytes), decoded at
// the end. Whatever stops it (a status of 400 or more, status 0, a broken transfer, too many bytes,
// no stream, bytes that do not decode) logs one line and leaves it without an image.
class PictureLoad final : public Zephrin::Platform::IStreamListener {
public:
    // `image` points into the owner's images_ slot for this picture. `under` is the colour of the
    // band the picture lies on, passed on to makePageImage.
    PictureLoad(NetworkLoad* owner, simengine::PageImage* image, std::string url, simengine::Colour under)
        : owner_(owner), image_(image), url_(std::move(url)), under_(under) {}
    ~PictureLoad() { dropStream(false); }
    PictureLoad(const PictureLoad&) = delete;
    PictureLoad& operator=(const PictureLoad&) = delete;

    void start(WebPageClient* c) {
        std::string why;
        // An open that fails reports at once through fail, and so through pictureDone, before
        // start returns.
        if (!openStream(c, url_, kPictureTargetType, this, stream_, why)) fail(why, false);
    }
    // The load stops: the stream is cancelled and nothing more is heard.
    void cancel() {
        // The stream is dropped while done_ is still false, because dropStream skips the cancel
        // once the load is done. No pictureDone is sent.
        dropStream(true);
        done_ = true;
    }

    void notifyStatusReceived(int code, const char* message) override {
        const std::string text = message == nullptr ? "" : message;
        // Status 0 fails without a cancel and 400 or more fails with one. Other codes, such as 200
        // or 304, let the load go on.
        if (code == 0)
            fail(text.empty() ? "no response" : text, false);
        else if (code >= 400)
            fail("HTTP " + std::to_string(code) + (text.empty() ? "" : " " + text), true);
    }
    void notifyBareEvent() override { fail("transfer broke off", false); }
    void notifyHeaderReceived(const char* name, const char* value) override {
        // A value that is not a number reads as -1, which is under the cap, so it is ignored.
        if (done_ || value == nullptr || !isContentLength(name)) return;
        if (contentLength(value, simengine::kMaxPictureBytes) > static_cast<long long>(simengine::kMaxPictureBytes))
            fail("picture too large", true);
    }
    void notifyDataReceived(const char* data, int length) override {
        if (done_ || length <= 0) return;
        // The cap is checked before appending, so a body of exactly kMaxPictureBytes is accepted
        // and one more byte fails.
        if (body_.size() + static_cast<std::size_t>(length) > simengine::kMaxPictureBytes) {
            fail("picture too large", true);
            return;
        }
        body_.append(data, static_cast<std::size_t>(length));
    }
    void notifyDone() override {
        // Events after a failure or a cancel are ignored.
        if (done_) return;
        dropStream(false);
        *image_ = simengine::makePageImage(url_, reinterpret_cast<const std::uint8_t*>(body_.data()), body_.size(),
                                           under_);
        finish();
    }

private:
    void dropStream(bool cancel) {
        Zephrin::Platform::IStream* s = stream_;
        stream_ = nullptr;
        if (s == nullptr) return;
        // A finished load's stream is deleted without a cancel.
        if (cancel && !done_) s->cancel();
        delete s;
    }
    void fail(const std::string& reason, bool cancel) {
        // Once done_ is set, later failures are ignored, so each picture logs at most one line and
        // calls pictureDone at most once.
        if (done_) return;
        dropStream(cancel);
        simengine::logPictureFailure(url_, reason);
        finish();
    }
    void finish() {
        // done_ is set before the owner is told, because pictureDone may schedule the paint and
        // reset the owner's images.
        done_ = true;
        body_.clear();
        body_.shrink_to_fit();
        owner_->pictureDone();
    }

    NetworkLoad* owner_;
    simengine::PageImage* image_;
    std::string url_;
    simengine::Colour under_;
    Zephrin::Platform::IStream* stream_ = nullptr;
    std::string body_;
    bool done_ = false;
};

NetworkLoad::~NetworkLoad() {
    // Closes the page stream without a cancel. Clearing pictures_ destroys each PictureLoad, and
    // each one drops its own stream without a cancel.
    dropStream(false);
    pictures_.clear();
}

void NetworkLoad::stop() {
    dropStream(true);
    // Zeroed first, so the load schedules no paint after stop, even from a pictureDone made later.
    picturesLeft_ = 0;
    for (auto& picture : pictures_) picture->cancel();
    pictures_.clear();
}

void NetworkLoad::loadPictures(simengine::PageDocument doc) {
    WebPageClient* c = page_->client;
    document_ = std::move(doc);
    images_.clear();
    // images_ is sized before any PictureLoad takes a pointer into it, and it is not resized while
    // they live, so those pointers stay valid.
    images_.resize(document_.pictures.size());
    pictures_.clear();
    // One more than the pictures, released below, so that pictures failing at once cannot paint
    // before every load has started.
    picturesLeft_ = document_.pictures.size() + 1;
    for (std::size_t i = 0; i < document_.pictures.size(); ++i) {
        const simengine::Picture& picture = document_.pictures[i];
        pictures_.push_back(std::make_unique<PictureLoad>(
            this, &images_[i], simengine::resolvePictureUrl(url_, picture.src), document_.bands[picture.band].colour));
    }
    // The loop also ends when picturesLeft_ reaches 0. stop() sets that from inside a callback,
    // and it also empties pictures_.
    for (std::size_t i = 0; i < pictures_.size() && picturesLeft_ > 0; ++i) pictures_[i]->start(c);
    // Releases the extra count. With no pictures, the count goes from 1 to 0 and the paint is
    // scheduled at once. With two pictures that both fail at start, it goes 3, 2, 1 and then 0
    // here.
    if (picturesLeft_ > 0) pictureDone();
}

void NetworkLoad::pictureDone() {
    // Calls made after the count reached 0, or after stop, change nothing.
    if (picturesLeft_ == 0 || --picturesLeft_ > 0) return;
    schedulePaint(page_, std::move(document_), std::move(images_));
    // The moved-from members are reset so the next load starts from empty ones.
    images_.clear();
    document_ = simengine::PageDocument{};
}

void NetworkLoad::start() {
    WebPageClient* c = page_->client;
    // The load is announced, and the main frame gets the empty document, before the stream opens.
    // The window therefore exists while the bytes are awaited.
    c->post0500();
    announceWindow(page_);
    std::string why;
    if (!openStream(c, url_, kPageTargetType, this, stream_, why)) fail(why, false);
}

void NetworkLoad::notifyStatusReceived(int code, const char* message) {
    const std::string text = message == nullptr ? "" : message;
    if (code == 0)
        fail(text.empty() ? "no response" : text, false);
    else if (code >= 400)
        fail("HTTP " + std::to_string(code) + (text.empty() ? "" : " " + text), true);
}

void NetworkLoad::notifyHeaderReceived(const char* name, const char* value) {
    if (!isContentLength(name) || value == nullptr) return;
    const long long length = contentLength(value, static_cast<long long>(simengine::kMaxPageBytes));
    // A value that is not a number is ignored, and progress stays off.
    if (length < 0) return;
    if (length > static_cast<long long>(simengine::kMaxPageBytes)) {
        fail("page too large", true);
        return;
    }
    contentLength_ = length;
}

void NetworkLoad::notifyDataReceived(const char* data, int length) {
    // A null stream means the load already ended by failure, completion or stop, so late data is
    // dropped.
    if (stream_ == nullptr || length <= 0) return;
    if (body_.size() + static_cast<std::size_t>(length) > simengine::kMaxPageBytes) {
        fail("page too large", true);
        return;
    }
    body_.append(data, static_cast<std::size_t>(length));
    if (contentLength_ > 0) {
        // For example, 500 of 2000 bytes posts 25. The value stops at 99, so only the paint posts
        // 100.
        long long p = static_cast<long long>(body_.size()) * 100 / contentLength_;
        if (p > 99) p = 99;
        if (p > progress_) {
            progress_ = static_cast<int>(p);
            page_->client->post0503(progress_);
        }
    }
}

void NetworkLoad::notifyDone() {
    // Runs at most once: dropStream clears stream_, and any later done or data events are ignored.
    if (stream_ == nullptr) return;
    dropStream(false);
    WebPageClient* c = page_->client;
    // The same body is read twice: as page format for painting, and as markup for the main frame's
    // DOM. setMainDocument tells the client and loads the frames before the title is posted.
    simengine::PageDocument doc = simengine::parsePage(body_);
    setMainDocument(page_, simengine::dom::loadDocument(body_, url_));
    const int w = page_->rect.size.width, h = page_->rect.size.height;
    if (doc.hasTitle) {
        const std::u16string title = widen(doc.title);
        c->post0300(utf16(title), static_cast<int>(title.size()));
    } else {
        c->post0300(nullptr, 0);
    }
    // The height posted is the larger of the content and the view: content of 1200 in a 480-high
    // view posts 1200, and content of 300 posts 480.
    c->post020B(w, doc.contentHeight > h ? doc.contentHeight : h);
    loadPictures(std::move(doc));
}

void NetworkLoad::paintEnd(int height) { page_->client->post020C(0, 0, page_->rect.size.width, height); }

// The error screen is white with a red band at the top, clipped to the page height. The paint end
// covers the full height, and post0502 carries the URL, no second text, and the reason.
void NetworkLoad::fail(const std::string& reason, bool cancel) {
    dropStream(cancel);
    // A paint already scheduled is cancelled, so the timer cannot paint over the error screen.
    cancelPaint(page_);
    WebPageClient* c = page_->client;
    const int w = page_->rect.size.width, h = page_->rect.size.height;
    c->lockCanvas();
    c->clearBufferWhite();
    const auto& red = simengine::kErrorBandColour;
    c->clearBuffer(IntRect{{0, 0}, {w, simengine::kErrorBandHeight < h ? simengine::kErrorBandHeight : h}}, red.r,
                   red.g, red.b);
    c->unlockCanvas();
    paintEnd(h);
    const std::u16string u = widen(url_), why = widen(reason);
    c->post0502(utf16(u), static_cast<int>(u.size()), nullptr, 0, utf16(why), static_cast<int>(why.size()));
    c->post0507();
}

// impl_ always holds the Page made in the WebPage constructor.
Page* pageOf(void* impl) { return static_cast<Page*>(impl); }

// The built-in documents, one idle unit per step.
void queueLoad(Page* p, const std::string& url) {
    WebPageClient* c = p->client;
    const int w = p->rect.size.width, h = p->rect.size.height;
    // Any earlier network load is stopped and deleted, and its pending paint cancelled, before the
    // new URL is looked at.
    if (p->network != nullptr) p->network->stop();
    delete p->network;
    p->network = nullptr;
    cancelPaint(p);
    const bool known = pageSources().count(url) != 0;
    // Neither an about: URL nor one set with setPageSource, so it goes over the network, and the
    // queued built-in units are dropped.
    if (url.rfind("about:", 0) != 0 && !known) {
        p->idle.units.clear();
        p->network = new NetworkLoad(p, url);
        p->network->start();
        return;
    }
    // Any other about: URL fails at once, inside this call, with a start post, an error and an end
    // post, and no idle units.
    if (url != "about:blank" && url != "about:test-pattern" && !known) {
        static const char16_t kFailure[] = u"unsupported URL";
        const std::u16string u(url.begin(), url.end());
        c->post0500();
        c->post0502(reinterpret_cast<const unsigned short*>(u.data()), static_cast<int>(u.size()), nullptr, 0,
                    reinterpret_cast<const unsigned short*>(kFailure), 15);
        c->post0507();
        return;
    }
    const bool pattern = url == "about:test-pattern";
    auto& units = p->idle.units;
    units.clear();
    // The units capture raw client and page pointers. stopLoading and each later queueLoad clear
    // them. The first unit gives the main frame the URL's document, from a set source or the empty
    // page.
    units.push_back([c, p, url] {
        c->post0500();
        announceWindow(p, url);
    });
    units.push_back([c] { c->post0503(50); });
    units.push_back([c, pattern] {
        static const char16_t kPattern[] = u"Test pattern";
        if (pattern)
            c->post0300(reinterpret_cast<const unsigned short*>(kPattern), 12);
        else
            c->post0300(nullptr, 0);
    });
    units.push_back([c, w, h] { c->post020B(w, h); });
    // A built-in load paints white, or the bars for the test pattern; a set source's markup only
    // fills the DOM and is not drawn.
    units.push_back([c, w, h, pattern] {
        c->lockCanvas();
        c->clearBufferWhite();
        if (pattern) {
            for (int i = 0; i < 8; ++i) {
                // Bar edges use integer division, so the bars tile the full width. With w = 100,
                // bar 0 covers 0 to 12 and bar 1 covers 12 to 25.
                const int x0 = w * i / 8, x1 = w * (i + 1) / 8;
                const auto& colour = simengine::kTestPatternBars[i];
                c->clearBuffer(IntRect{{x0, 0}, {x1 - x0, h}}, colour.r, colour.g, colour.b);
            }
        }
        c->unlockCanvas();
    });
    units.push_back([c, w, h] { c->post020C(0, 0, w, h); });
    units.push_back([c] { c->post0503(100); });
    units.push_back([c] { c->post0507(); });
}

}  // namespace

WebString::WebString() : impl_(nullptr) {}
// Each byte is widened as Latin-1, and an empty string leaves the impl null.
WebString::WebString(const char* latin1) : impl_(nullptr) {
    if (latin1 == nullptr) return;
    std::u16string t;
    for (const char* p = latin1; *p != 0; ++p) t += static_cast<char16_t>(static_cast<unsigned char>(*p));
    impl_ = makeString(std::move(t));
}
WebString::WebString(const unsigned short* characters, int length) : impl_(nullptr) {
    // A null pointer or a length of 0 or less gives an empty string.
    if (characters == nullptr || length <= 0) return;
    impl_ = makeString(std::u16string(reinterpret_cast<const char16_t*>(characters), static_cast<std::size_t>(length)));
}
WebString::WebString(const WebString& other) : impl_(other.impl_) {
    // A copy shares the body and adds a reference to it.
    if (impl_ != nullptr) ++static_cast<StringImpl*>(impl_)->references;
}
WebString::~WebString() {
    auto* s = static_cast<StringImpl*>(impl_);
    // The body is deleted when its last WebString goes.
    if (s != nullptr && --s->references == 0) delete s;
    impl_ = nullptr;
}
WebString& WebString::operator=(const WebString& other) {
    if (this == &other) return *this;
    // Copy and swap: the copy takes a reference, the swap hands the old body to the copy, and the
    // copy's destructor releases that body.
    WebString copy(other);
    std::swap(impl_, copy.impl_);
    return *this;
}
const unsigned short* WebString::characters() const {
    auto* s = static_cast<StringImpl*>(impl_);
    // Null for an empty string. The units are not followed by a terminator, so callers must pair
    // them with length().
    return s == nullptr ? nullptr : reinterpret_cast<const unsigned short*>(s->text.data());
}
int WebString::length() const {
    auto* s = static_cast<StringImpl*>(impl_);
    return s == nullptr ? 0 : static_cast<int>(s->text.size());
}
bool WebString::equals(const char* latin1) const { return equals(WebString(latin1)); }
bool WebString::equals(const WebString& other) const {
    // Strings of different lengths are unequal. Empty strings are equal without comparing any
    // units, so a null characters() is never passed to memcmp.
    return length() == other.length() &&
           (length() == 0 || std::memcmp(characters(), other.characters(), sizeof(unsigned short) * length()) == 0);
}

// Each setter only records "WebSettings::<name> <value>". A bool logs as 0 or 1, and a double logs
// in std::to_string form, so 1.5 logs as 1.500000.
#define SETTER(name, type) \
    void WebSettings::name(type value) { record(std::string("WebSettings::" #name " ") + std::to_string(value)); }
#define SETTER_TEXT(name) \
    void WebSettings::name(const char* value) { record(std::string("WebSettings::" #name " ") + text(value)); }
SETTER(setKey01, bool)
SETTER(setKey02, bool)
SETTER(setKey03, int)
SETTER(setKey04, int)
SETTER(setKey05, int)
SETTER_TEXT(setKey06)
SETTER_TEXT(setKey07)
SETTER_TEXT(setKey08)
SETTER_TEXT(setKey09)
SETTER_TEXT(setKey10)
SETTER(setKey11, bool)
SETTER(setKey12, bool)
SETTER(setKey13, bool)
SETTER(setKey14, bool)
SETTER(setKey15, bool)
SETTER_TEXT(setKey17)
SETTER(setKey18, bool)
SETTER(setKey19, bool)
SETTER(setKey20, bool)
SETTER_TEXT(setKey21)
SETTER(setKey22, bool)
SETTER(setKey23, int)
SETTER(setKey24, int)
SETTER(setKey27, bool)
SETTER(setKey28, int)
SETTER(setKey29, bool)
SETTER(setKey31, bool)
SETTER(setKey32, bool)
SETTER(setKey34, bool)
SETTER(setKey35, int)
SETTER(setKey100, int)
SETTER(setKey101, double)
SETTER(setKey102, bool)
SETTER(setShouldHandlePatternUrls, bool)
SETTER(setIsCookieCacheEnabled, bool)
SETTER(setUseWebKitCache, bool)
SETTER(setLocalStorageEnabled, bool)
SETTER(setDatabaseEnabled, bool)
SETTER(setApplicationCacheEnabled, bool)
SETTER(setStorageLimit, std::int64_t)
#undef SETTER
#undef SETTER_TEXT
void WebSettings::setLocalStoragePath(const WebString& p) { record("WebSettings::setLocalStoragePath " + narrow(p)); }
void WebSettings::setDatabasePath(const WebString& p) { record("WebSettings::setDatabasePath " + narrow(p)); }
void WebSettings::setApplicationCachePath(const WebString& p) { record("WebSettings::setApplicationCachePath " + narrow(p)); }

// Finds the page that owns these settings and returns its group name. Objects from
// settingsForGroup belong to no page, and for them it returns an empty WebString.
WebString WebSettings::groupName() const {
    for (auto& [name, group] : groups())
        for (Page* p : group.pages)
            if (p->settings == this) return WebString(name.c_str());
    return WebString();
}
bool WebSettings::isEmailMode() const { return false; }
WebSettings* WebSettings::settingsForGroup(const WebString& name) {
    static auto* perGroup = new std::map<std::string, WebSettings*>;
    // One object per narrowed name, made on the first request and then kept. Names that differ
    // only above the low byte of their units share one object.
    WebSettings*& s = (*perGroup)[narrow(name)];
    if (s == nullptr) s = WebSettingsAccess::make();
    return s;
}

WebPage::WebPage(WebPageClient* client, const WebString& name, const IntRect& rect) {
    // The hook is installed on every construction, so frame source changes reach
    // frameSourceChanged.
    simengine::dom::setFrameSourceHook(&frameSourceChanged);
    auto* p = new Page;
    p->client = client;
    p->name = narrow(name);
    p->rect = rect;
    impl_ = p;
    // Pages with the same name join one group, which is what deferrals and groupName act on.
    groups()[p->name].pages.push_back(p);
    record("WebPage " + p->name + " " + std::to_string(rect.size.width) + "x" + std::to_string(rect.size.height));
}

WebPage::~WebPage() {
    Page* p = pageOf(impl_);
    record("~WebPage " + p->name);
    // The page leaves its group first, so frame source changes and deferrals made during the
    // teardown do not reach it.
    auto& pages = groups()[p->name].pages;
    std::erase(pages, p);
    cancelPaint(p);
    // Deleting the network load drops its streams without a cancel; a stop is not called here.
    delete p->network;
    p->network = nullptr;
    destroyChildFrames(p);
    // The main frame's frameDestroyed comes after every sub-frame's, and only when the client was
    // told of its window.
    if (p->mainAnnounced && p->client != nullptr) p->client->frameDestroyed(p);
    p->main.window = simengine::dom::Ref();
    p->main.document = simengine::dom::Ref();
    delete p->settings;
    simengine::destroyScriptContext(p->script);
    delete p;
    impl_ = nullptr;
}

WebSettings* WebPage::settings() { return pageOf(impl_)->settings; }
int WebPage::contentsWidth() { return pageOf(impl_)->rect.size.width; }
int WebPage::contentsHeight() { return pageOf(impl_)->rect.size.height; }
IntPoint WebPage::scrollPosition() { return pageOf(impl_)->scroll; }
IdleWorkSource* WebPage::idleWorkSource() { return &pageOf(impl_)->idle; }
bool WebPage::isBusy() { return simengine::answers().busy; }
bool WebPage::allowsTimersWhenBusy() { return simengine::answers().allowsTimersWhenBusy; }
// True while any PageDeferral on the page's group is alive.
bool WebPage::isDeferred() { return groups()[pageOf(impl_)->name].holds > 0; }

void WebPage::load(const char* url, const char* second, bool flag) {
    record("load " + text(url) + " " + text(second) + " " + std::to_string(flag));
    // Only the URL drives the load; `second` and `flag` are only recorded.
    queueLoad(pageOf(impl_), text(url));
}
void WebPage::loadExtended(const char* s1, const char* s2, const char* s3, int n, const std::uint8_t*, int byteCount,
                           const char* const*, int listCount, bool flag) {
    record("loadExtended " + text(s1) + " " + text(s2) + " " + text(s3) + " " + std::to_string(n) + " " +
           std::to_string(byteCount) + " " + std::to_string(listCount) + " " + std::to_string(flag));
    // Only s1 is loaded. The other arguments are recorded, and the byte and list pointers are not
    // read.
    queueLoad(pageOf(impl_), text(s1));
}
void WebPage::stopLoading() {
    record("stopLoading");
    // Pending built-in units are dropped. The network load is stopped but kept until the next load
    // or the page's destruction.
    pageOf(impl_)->idle.units.clear();
    if (NetworkLoad* n = pageOf(impl_)->network) n->stop();
}
void WebPage::setVisible(bool v) { record("setVisible " + std::to_string(v)); }
void WebPage::mouseEvent(int kind, IntPoint p, IntPoint s) {
    record("mouseEvent " + std::to_string(kind) + " " + std::to_string(p.x) + "," + std::to_string(p.y) + " " +
           std::to_string(s.x) + "," + std::to_string(s.y));
}
void WebPage::navigationMoveEvent(unsigned short c, bool shift, bool alt) {
    record("navigationMoveEvent " + std::to_string(c) + " " + std::to_string(shift) + " " + std::to_string(alt));
}
bool WebPage::keyboardEvent(int type, unsigned short c, bool flag, int extra) {
    record("keyboardEvent " + std::to_string(type) + " " + std::to_string(c) + " " + std::to_string(flag) + " " +
           std::to_string(extra));
    // Returns the scripted answer whatever the key was.
    return simengine::answers().keyConsumed;
}
void WebPage::inputLocaleChanged(bool v) { record("inputLocaleChanged " + std::to_string(v)); }
bool WebPage::touchEvent(const TouchEvent& e) {
    // For example, type 1 with one point, id 0, state 2, at 10,20 logs "touchEvent 1 1 {0,2
    // 10,20}".
    std::string line = "touchEvent " + std::to_string(e.type) + " " + std::to_string(e.points.size());
    for (const TouchPoint& p : e.points)
        line += " {" + std::to_string(p.id) + "," + std::to_string(p.state) + " " + std::to_string(p.position.x) + "," +
                std::to_string(p.position.y) + "}";
    record(line);
    return simengine::answers().touchConsumed;
}
bool WebPage::mouseEventFromTouch(const TouchMouseEvent& e) {
    record("mouseEventFromTouch " + std::to_string(e.type) + " " + std::to_string(e.position.x) + "," +
           std::to_string(e.position.y));
    return simengine::answers().mouseFromTouchConsumed;
}
bool WebPage::touchCancel(const TouchEvent&) {
    record("touchCancel");
    // Both cancel calls return true after recording.
    return true;
}
bool WebPage::touchCancelAndClearFocusedNode(const TouchEvent&) {
    record("touchCancelAndClearFocusedNode");
    return true;
}
void WebPage::zoom(int x, int y, double scale, bool finished) {
    record("zoom " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(scale) + " " +
           std::to_string(finished));
    // Stored so that currentScale reports the last zoom.
    pageOf(impl_)->scale = scale;
}
void WebPage::negativeScaleZoom() { record("negativeScaleZoom"); }
bool WebPage::blockZoom(int x, int y) {
    record("blockZoom " + std::to_string(x) + "," + std::to_string(y));
    return simengine::answers().blockZoomResult;
}
bool WebPage::zoomFlag1() { return false; }
bool WebPage::zoomFlag2() { return false; }
bool WebPage::zoomFlag3() { return false; }
double WebPage::currentScale() { return pageOf(impl_)->scale; }

// Each generated method records its name and the two values, for example "setViewportSize
// 320,240".
#define RECORD2(name)                                                             \
    void WebPage::name(int a, int b) {                                            \
        record(#name " " + std::to_string(a) + "," + std::to_string(b));          \
    }
RECORD2(setViewportSize)
RECORD2(setVirtualViewportSize)
RECORD2(setPlatformScreenSize)
RECORD2(setDefaultLayoutSize)
RECORD2(setApplicationViewSize)
RECORD2(command0D0D)
#undef RECORD2
void WebPage::setViewportPosition(IntPoint p) {
    // The position is stored and returned by scrollPosition.
    record("setViewportPosition " + std::to_string(p.x) + "," + std::to_string(p.y));
    pageOf(impl_)->scroll = p;
}
void WebPage::setResetVirtualViewportSizeOnCommitted(bool v) {
    record("setResetVirtualViewportSizeOnCommitted " + std::to_string(v));
}
void WebPage::setScreenOrientation(int o) { record("setScreenOrientation " + std::to_string(o)); }
void WebPage::screenRotated(IntSize s, IntPoint, IntRect) {
    record("screenRotated " + std::to_string(s.width) + "x" + std::to_string(s.height));
}
void WebPage::selectAtPoint(IntPoint p) { record("selectAtPoint " + std::to_string(p.x) + "," + std::to_string(p.y)); }
void WebPage::cancelSelection() { record("cancelSelection"); }
WebString WebPage::selectedText() {
    record("selectedText");
    // Records the call and always returns an empty string.
    return WebString();
}
IntRect WebPage::caretRect(int position) {
    record("caretRect " + std::to_string(position));
    // A fixed caret 1 wide and 16 high, at x = position.
    return IntRect{{position, 0}, {1, 16}};
}
void WebPage::setInputCaretPosition(int a, int b, int position) {
    record("setInputCaretPosition " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(position));
}
bool WebPage::find(const char* t) {
    record("find " + text(t));
    return simengine::answers().findResult;
}
void WebPage::command0304(const unsigned short*, int length) { record("command0304 " + std::to_string(length)); }
void WebPage::command0600() { record("command0600"); }
void WebPage::command0908(int a, int b, int c, int d) {
    record("command0908 " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c) + " " +
           std::to_string(d));
}
bool WebPage::command090D(int value) {
    record("command090D " + std::to_string(value));
    // With nothing scripted this returns true, because the fallback is 1. The other scripted
    // commands below fall back to 0.
    return simengine::result("command090D", 1) != 0;
}
void WebPage::command090EOn() { record("command090EOn"); }
void WebPage::command090EOff() { record("command090EOff"); }
DataSource* WebPage::command091A() {
    record("command091A");
    return nullptr;
}
void WebPage::command0924(IntPoint a, IntPoint b) {
    record("command0924 " + std::to_string(a.x) + "," + std::to_string(a.y) + " " + std::to_string(b.x) + "," +
           std::to_string(b.y));
}
int WebPage::command0926(const std::int32_t* block, const StyledText& t) {
    std::string line = "command0926";
    // Exactly eight values are read from `block`, so callers must pass at least eight.
    for (int i = 0; i < 8; ++i) line += " " + std::to_string(block[i]);
    line += " |";
    // The text is logged narrowed to its low bytes between bars, and then each run is logged as
    // a,b,c.
    for (int i = 0; i < t.textLength; ++i) line += static_cast<char>(t.text[i] & 0xFF);
    line += "|";
    for (int i = 0; i < t.runCount; ++i)
        line += " " + std::to_string(t.runs[i].a) + "," + std::to_string(t.runs[i].b) + "," + std::to_string(t.runs[i].c);
    record(line);
    return simengine::result("command0926", 0);
}
bool WebPage::command0928(std::uint8_t kind, int value) {
    record("command0928 " + std::to_string(kind) + " " + std::to_string(value));
    return simengine::result("command0928", 0) != 0;
}
void WebPage::command092C(std::vector<std::int32_t>&, std::vector<WebString>&) { record("command092C"); }
void WebPage::command0936(int v) { record("command0936 " + std::to_string(v)); }
void WebPage::command0937(bool f) { record("command0937 " + std::to_string(f)); }
void WebPage::command0939() { record("command0939"); }
void WebPage::command093C(int v) { record("command093C " + std::to_string(v)); }
void WebPage::command0B01(std::vector<ListEntry>& entries) {
    record("command0B01");
    // The scripted entries are appended after whatever `entries` already holds.
    for (const auto& e : simengine::answers().listEntries) {
        ListEntry entry;
        entry.first = WebString(e.first.c_str());
        entry.second = WebString(e.second.c_str());
        entry.third = WebString(e.third.c_str());
        entry.value = e.value;
        entries.push_back(entry);
    }
}
void WebPage::command0B03(int v) { record("command0B03 " + std::to_string(v)); }
void WebPage::command0D07(int v) { record("command0D07 " + std::to_string(v)); }
void WebPage::command0D08() { record("command0D08"); }
int WebPage::relayedA(int v) {
    record("relayedA " + std::to_string(v));
    return simengine::result("relayedA", 0);
}
int WebPage::relayedB(int length, const std::uint8_t*) {
    record("relayedB " + std::to_string(length));
    return simengine::result("relayedB", 0);
}
int WebPage::relayedC(const WebString& t) {
    record("relayedC " + narrow(t));
    return simengine::result("relayedC", 0);
}
int WebPage::relayedD(const WebString& t) {
    record("relayedD " + narrow(t));
    return simengine::result("relayedD", 0);
}
void WebPage::clearLocalStorage() { record("clearLocalStorage"); }
// Both accessors create the main frame's script context on first use.
void* WebPage::scriptContext() { return scriptOf(pageOf(impl_)); }
void* WebPage::globalObject() { return ScriptContext::globalObject(scriptOf(pageOf(impl_))); }
void WebPage::attachScriptDebugger() { record("attachScriptDebugger"); }
void WebPage::detachScriptDebugger() { record("detachScriptDebugger"); }
void WebPage::setScriptDebuggerFlag(bool v) { record("setScriptDebuggerFlag " + std::to_string(v)); }
// Breakpoints are recorded with their text (the counted units, narrowed) and values.
static std::string breakpointText(const unsigned short* text, int length) {
    // Null text or a length of 0 or less logs as empty, while the length itself is still recorded.
    return text == nullptr || length <= 0 ? std::string() : narrow(WebString(text, length));
}
void WebPage::addScriptBreakpoint(const unsigned short* t, int length, int value, int option1, int option2) {
    record("addScriptBreakpoint " + breakpointText(t, length) + " " + std::to_string(length) + " " +
           std::to_string(value) + " " + std::to_string(option1) + " " + std::to_string(option2));
}
void WebPage::removeScriptBreakpoint(const unsigned short* t, int length, int value) {
    record("removeScriptBreakpoint " + breakpointText(t, length) + " " + std::to_string(length) + " " +
           std::to_string(value));
}
void WebPage::pauseScript() { record("pauseScript"); }
void WebPage::resumeScript() { record("resumeScript"); }
void WebPage::stepOverScript() { record("stepOverScript"); }
void WebPage::stepIntoScript() { record("stepIntoScript"); }
void WebPage::stepOutOfScript() { record("stepOutOfScript"); }

// A deferral holds the page's whole group: each page's client hears beginGroupHold when the
// group's first hold begins and endGroupHold when its last one ends.
PageDeferral::PageDeferral(WebPage* page) : impl_(nullptr) {
    Page* p = pageOf(page->impl_);
    // The group name is copied, so the destructor works even after the page is gone.
    impl_ = new std::string(p->name);
    record("PageDeferral " + p->name);
    Group& g = groups()[p->name];
    // Only the first hold notifies. The member list is copied, so a callback that adds or removes
    // pages does not disturb the loop.
    if (g.holds++ == 0)
        for (Page* member : std::vector<Page*>(g.pages))
            if (member->client != nullptr) member->client->beginGroupHold();
}

PageDeferral::~PageDeferral() {
    auto* name = static_cast<std::string*>(impl_);
    record("~PageDeferral " + *name);
    Group& g = groups()[*name];
    // With two nested deferrals, beginGroupHold comes with the first and endGroupHold only when
    // the second one ends.
    if (--g.holds == 0)
        for (Page* member : std::vector<Page*>(g.pages))
            if (member->client != nullptr) member->client->endGroupHold();
    delete name;
    impl_ = nullptr;
}

// These global calls only record their name and arguments; none of them changes page state.
void setOnlineStatus(bool online) { record("setOnlineStatus " + std::to_string(online)); }
void clearLocalStorage(const WebString& n) { record("clearLocalStorage " + narrow(n)); }
void clearStoredDataFlag01() { record("clearStoredDataFlag01"); }
void clearStoredDataFlag02() { record("clearStoredDataFlag02"); }
void clearApplicationCache(const WebString& n) { record("clearApplicationCache " + narrow(n)); }
void clearStoredDataFlag10(const WebString& n) { record("clearStoredDataFlag10 " + narrow(n)); }
void command0D01(const char* t) { record("command0D01 " + text(t)); }
int engineVersionFirst() { return 534; }
int engineVersionSecond() { return 1; }
void storageMediumMountedA() { record("storageMediumMountedA"); }
void storageMediumMountedB() { record("storageMediumMountedB"); }
void storageMediumMountedC() { record("storageMediumMountedC"); }
void storageMediumUnmountedA() { record("storageMediumUnmountedA"); }
void storageMediumUnmountedB() { record("storageMediumUnmountedB"); }

// A test's fixture document stands in for the main frame's.
WebDOMDocument WebPage::document() {
    // When this page's test fixture has a document, that document is returned; otherwise the main
    // frame's document is returned, which may be null before the first load.
    if (simengine::dom::Object* fixture = simengine::dom::pageFixture(this).document.get()) return WebDOMDocument(fixture);
    return WebDOMDocument(pageOf(impl_)->main.document.get());
}

}  // namespace Zephrin::WebKit

namespace simengine {

// A later source for the same URL replaces the earlier one, and it takes effect for loads and
// frames made after the call.
void setPageSource(const std::string& url, const std::string& text) { Zephrin::WebKit::pageSources()[url] = text; }
// After this, only about:blank and about:test-pattern load as built-in pages, and frames get the
// empty page.
void clearPageSources() { Zephrin::WebKit::pageSources().clear(); }

}  // namespace simengine
