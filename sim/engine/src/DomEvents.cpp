// The engine stand-in's events: the fields of the four event kinds, the time stamp from a settable
// clock, the mouse offsets from the page's node rectangles. Dispatch itself is the core's.
#include "dom_internal.h"

namespace simengine::dom {
namespace {

// Milliseconds set through setEventClock. Each event's timeStamp copies this value once, when its
// data is first made, so a later clock change leaves older events as they were.
long long gClock = 0;

// Field storage shared by all four event kinds, hung on the event's extra slot. A UI event leaves
// the mouse and mutation fields at their defaults, and the getters report those defaults.
struct EventData : Extra {
    Ref view;
    long long detail = 0, screenX = 0, screenY = 0, clientX = 0, clientY = 0;
    bool ctrl = false, alt = false, shift = false, meta = false;
    long long button = 0;
    Ref relatedTarget;
    Ref relatedNode;
    Zephrin::WebKit::DOMStringValue prevValue, newValue, attrName;
    long long attrChange = 0;
    long long timeStamp = 0;
};

// The data is made lazily on first use, so every event gets a non-null result. A non-event gets
// null and is left untouched, and so does an event whose extra already holds some other Extra
// type, because the cast fails.
EventData* data(Object* e) {
    if (e->kind != Kind::Event) return nullptr;
    if (e->extra == nullptr) {
        auto made = std::make_unique<EventData>();
        made->timeStamp = gClock;
        e->extra = std::move(made);
    }
    return dynamic_cast<EventData*>(e->extra.get());
}

// Every event member: the event's data, or nothing for an object that is no event.
template <typename F>
Member eventMember(F) {
    // F serves only as a type: F{} builds a fresh instance on each call, which works because every
    // lambda passed here captures nothing. A member called on a non-event returns none() without
    // reading any field.
    return [](Object* s, const Args& a) {
        EventData* d = data(s);
        return d == nullptr ? none() : F{}(s, *d, a);
    };
}

// Anything other than a window, including a node, is stored as a null view.
Object* windowArg(const Args& a, std::size_t i) {
    Object* o = objectArg(a, i);
    return o != nullptr && o->kind == Kind::Window ? o : nullptr;
}

// The init members refuse an event in dispatch (its type, flags and fields stay).
bool initBase(Object* e, const Args& a) {
    // Returning false lets the typed init members skip their own fields too, so a refused call
    // changes nothing on the event.
    if (e->dispatching) {
        raise(kInvalidState);
        return false;
    }
    // Arguments 0 to 2 are type, bubbles and cancelable; any non-zero number counts as true.
    initEvent(e, textArg(a, 0), numberArg(a, 1) != 0, numberArg(a, 2) != 0);
    return true;
}

// The offset is the client coordinate minus the target node's rectangle origin: clientX 150 over a
// rectangle at x 100 gives 50. Zero is returned when there is no target, the target is no node, or
// nodeRectangle finds no rectangle.
long long offset(Object* e, const EventData& d, bool x) {
    Zephrin::Platform::IntRect rect;
    if (e->eventTarget == nullptr || e->eventTarget->kind != Kind::Node || !nodeRectangle(e->eventTarget, rect)) return 0;
    return x ? d.clientX - rect.location.x : d.clientY - rect.location.y;
}

}  // namespace

void setEventClock(long long milliseconds) { gClock = milliseconds; }

void addEventMembers(std::map<std::string, Member>& table) {
    // Event.type through Event.cancelable read the core object's own fields rather than the event
    // data, so they answer on any object.
    const std::pair<const char*, Member> entries[] = {
        {"Event.initEvent", eventMember([](Object* s, EventData&, const Args& a) {
             // The refusal result is dropped here; initEvent returns none either way.
             initBase(s, a);
             return none();
         })},
        {"Event.type", [](Object* s, const Args&) { return str(s->eventType); }},
        {"Event.target", [](Object* s, const Args&) { return obj(s->eventTarget); }},
        {"Event.currentTarget", [](Object* s, const Args&) { return obj(s->currentTarget); }},
        {"Event.eventPhase", [](Object* s, const Args&) { return num(s->phase); }},
        {"Event.bubbles", [](Object* s, const Args&) { return num(s->bubbles); }},
        {"Event.cancelable", [](Object* s, const Args&) { return num(s->cancelable); }},
        {"Event.timeStamp", eventMember([](Object*, EventData& d, const Args&) { return num(d.timeStamp); })},
        {"UIEvent.initUIEvent", eventMember([](Object* s, EventData& d, const Args& a) {
             if (!initBase(s, a)) return none();
             // Argument 3 is the view and argument 4 the detail, the same slots the mouse init
             // uses.
             d.view = Ref(windowArg(a, 3));
             d.detail = numberArg(a, 4);
             return none();
         })},
        {"UIEvent.view", eventMember([](Object*, EventData& d, const Args&) { return obj(d.view.get()); })},
        {"UIEvent.detail", eventMember([](Object*, EventData& d, const Args&) { return num(d.detail); })},
        // The modifiers come in the order ctrl, alt, shift, meta.
        {"MouseEvent.initMouseEvent", eventMember([](Object* s, EventData& d, const Args& a) {
             if (!initBase(s, a)) return none();
             d.view = Ref(windowArg(a, 3));
             d.detail = numberArg(a, 4);
             d.screenX = numberArg(a, 5);
             d.screenY = numberArg(a, 6);
             d.clientX = numberArg(a, 7);
             d.clientY = numberArg(a, 8);
             d.ctrl = numberArg(a, 9) != 0;
             d.alt = numberArg(a, 10) != 0;
             d.shift = numberArg(a, 11) != 0;
             d.meta = numberArg(a, 12) != 0;
             // Argument 13 is stored as given, with no range check.
             d.button = numberArg(a, 13);
             // Argument 14 is kept as relatedTarget only if it is a node or a window; any other
             // object, or none, clears it.
             Object* related = objectArg(a, 14);
             d.relatedTarget = Ref(related != nullptr && (related->kind == Kind::Node || related->kind == Kind::Window) ? related : nullptr);
             return none();
         })},
        {"MouseEvent.screenX", eventMember([](Object*, EventData& d, const Args&) { return num(d.screenX); })},
        {"MouseEvent.screenY", eventMember([](Object*, EventData& d, const Args&) { return num(d.screenY); })},
        {"MouseEvent.clientX", eventMember([](Object*, EventData& d, const Args&) { return num(d.clientX); })},
        {"MouseEvent.clientY", eventMember([](Object*, EventData& d, const Args&) { return num(d.clientY); })},
        {"MouseEvent.ctrlKey", eventMember([](Object*, EventData& d, const Args&) { return num(d.ctrl); })},
        {"MouseEvent.shiftKey", eventMember([](Object*, EventData& d, const Args&) { return num(d.shift); })},
        {"MouseEvent.altKey", eventMember([](Object*, EventData& d, const Args&) { return num(d.alt); })},
        {"MouseEvent.metaKey", eventMember([](Object*, EventData& d, const Args&) { return num(d.meta); })},
        {"MouseEvent.button", eventMember([](Object*, EventData& d, const Args&) { return num(d.button); })},
        {"MouseEvent.offsetX", eventMember([](Object* s, EventData& d, const Args&) { return num(offset(s, d, true)); })},
        {"MouseEvent.offsetY", eventMember([](Object* s, EventData& d, const Args&) { return num(offset(s, d, false)); })},
        {"MouseEvent.relatedTarget", eventMember([](Object*, EventData& d, const Args&) { return obj(d.relatedTarget.get()); })},
        {"MutationEvent.initMutationEvent", eventMember([](Object* s, EventData& d, const Args& a) {
             if (!initBase(s, a)) return none();
             d.relatedNode = Ref(nodeArg(a, 3));
             // A missing argument in slots 4 to 6 resets that string to a default-constructed
             // value instead of keeping the old one.
             d.prevValue = a.size() > 4 ? a[4].string() : Zephrin::WebKit::DOMStringValue();
             d.newValue = a.size() > 5 ? a[5].string() : Zephrin::WebKit::DOMStringValue();
             d.attrName = a.size() > 6 ? a[6].string() : Zephrin::WebKit::DOMStringValue();
             d.attrChange = numberArg(a, 7);
             return none();
         })},
        {"MutationEvent.relatedNode", eventMember([](Object*, EventData& d, const Args&) { return obj(d.relatedNode.get()); })},
        {"MutationEvent.prevValue", eventMember([](Object*, EventData& d, const Args&) { return Value::ofString(d.prevValue); })},
        {"MutationEvent.newValue", eventMember([](Object*, EventData& d, const Args&) { return Value::ofString(d.newValue); })},
        {"MutationEvent.attrName", eventMember([](Object*, EventData& d, const Args&) { return Value::ofString(d.attrName); })},
        {"MutationEvent.attrChange", eventMember([](Object*, EventData& d, const Args&) { return num(d.attrChange); })},
    };
    // Assignment replaces any entry already registered under the same key.
    for (const auto& [key, member] : entries) table[key] = member;
    // A new event is stamped with the clock.
    static Member create = table["Document.createEvent"];
    // The previous createEvent member is captured once, in a function-local static. A second call
    // to addEventMembers therefore still wraps the original member, not this wrapper, and the
    // lambda needs no capture to reach it.
    table["Document.createEvent"] = [](Object* d, const Args& a) {
        Value made = create(d, a);
        // Forcing the data right after creation fixes timeStamp to the clock at creation instead
        // of at first member access. A non-event result passes through unchanged, since data
        // returns null for it.
        if (auto* e = static_cast<Object*>(made.object())) data(e);
        return made;
    };
}

}  // namespace simengine::dom
