// The Java side of the script bridge: script values as the Java side holds them, the requests
// that drive a page's scripts (0x8080-0x808B), a table of Java objects that pages see as
// extension objects (answering 0x8094-0x809B, and free to make requests of their own while
// answering), and the release of the script objects it was handed (0x8001).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "simjava/peer.h"

namespace simjava {

struct ScriptValue {
    enum Tag : std::uint8_t {
        kNull = 1,
        kUndefined = 2,
        kString = 3,
        kInt = 4,
        kTrue = 5,
        kFalse = 6,
        kNumber = 7,
        kArray = 8,
        kObject = 9,
        kJavaObject = 10,
        kFunction = 11,
        kJavaFunction = 12,
        kDate = 13,
        kDom = 14,
        kException = 15,
    };
    Tag tag = kUndefined;
    std::int32_t handle = 0;  // tag 4's number; the handle of tags 9-12 and 14
    std::int32_t global = 0;  // the frame of tags 10, 12 and 14 (sent to the native side only)
    std::uint16_t domType = 0;
    double number = 0;        // tag 7
    std::int64_t time = 0;    // tag 13, milliseconds
    std::u16string text;      // tag 3
    std::vector<ScriptValue> items;  // tag 8's elements; tag 15's one value

    static ScriptValue make(Tag t, std::int32_t h = 0, std::int32_t g = 0) {
        ScriptValue v;
        v.tag = t;
        v.handle = h;
        v.global = g;
        return v;
    }
    static ScriptValue null() { return make(kNull); }
    static ScriptValue undefined() { return make(kUndefined); }
    static ScriptValue string(std::u16string s);
    static ScriptValue integer(std::int32_t i);
    static ScriptValue boolean(bool b) { return make(b ? kTrue : kFalse); }
    static ScriptValue real(double d);
    static ScriptValue date(std::int64_t ms);
    static ScriptValue array(std::vector<ScriptValue> elements);
    static ScriptValue object(std::int32_t handle) { return make(kObject, handle); }
    static ScriptValue function(std::int32_t handle) { return make(kFunction, handle); }
    static ScriptValue javaObject(std::int32_t handle, std::int32_t global) { return make(kJavaObject, handle, global); }
    static ScriptValue javaFunction(std::int32_t handle, std::int32_t global) { return make(kJavaFunction, handle, global); }
    static ScriptValue dom(std::int32_t global, std::int32_t handle, std::uint16_t type);
    static ScriptValue exception(ScriptValue thrown);

    bool isException() const { return tag == kException; }
    // The thrown value's text (tag 15 around tag 3), else "".
    std::u16string message() const;
    bool operator==(const ScriptValue& other) const;
};

// Java to native form (tags 10, 12 and 14 carry the frame).
void writeScriptValue(hollowreed::bridge::DataListWriter& out, const ScriptValue& value);
// Native to Java form; false for a tag it does not know or nesting deeper than 64.
bool readScriptValue(hollowreed::bridge::DataListReader& in, ScriptValue& out);

class ScriptSide {
public:
    // A call of a Java function or constructor from a page.
    struct Call {
        std::int32_t playerId = 0;
        std::int32_t javaHandle = 0;
        std::int32_t global = 0;
        ScriptValue thisValue;  // null for constructors
        std::vector<ScriptValue> arguments;
        bool construct = false;
    };
    using Function = std::function<ScriptValue(ScriptSide& side, Peer& peer, const Call& call)>;

    // A Java object with these fields; its handle.
    std::int32_t addObject(std::map<std::u16string, ScriptValue> fields = {});
    // A Java function (and constructor).
    std::int32_t addFunction(Function function);
    // The object's fields now (empty for an unknown handle).
    std::map<std::u16string, ScriptValue> fields(std::int32_t handle);
    // Java handles the native side released (message 0x8002), in order.
    std::vector<std::int32_t> released();
    // Script object handles received by reference (tags 9 and 11) and not released yet.
    std::set<std::int32_t> held();

    // Answers 0x8094-0x809B; false for any other request.
    bool answer(Peer& peer, const Peer::Received& request, hollowreed::bridge::DataListWriter& reply);
    // Notes message 0x8002; false for any other message.
    bool note(const Peer::Received& message);

    // The requests. Each answers the reply's value: an exception (tag 15) for a failure or a
    // dead context; undefined when no reply came. Requests made while answering one of the
    // native side's go out under a new id of the Java side's.
    struct PageContext {
        std::int32_t context = 0;
        std::int32_t global = 0;
    };
    bool getPageContext(Peer& peer, std::int32_t player, PageContext& out);
    ScriptValue setPathProperty(Peer& peer, std::int32_t context, std::int32_t base, const std::u16string* path,
                                const ScriptValue& value);
    ScriptValue evaluate(Peer& peer, std::int32_t context, const std::u16string& script);
    ScriptValue getPrototype(Peer& peer, std::int32_t context, std::int32_t object);
    // The names, or an exception in `failure`.
    std::vector<std::u16string> getPropertyNames(Peer& peer, std::int32_t context, std::int32_t object,
                                                 ScriptValue* failure = nullptr);
    ScriptValue getProperty(Peer& peer, std::int32_t context, std::int32_t object, const std::u16string& name);
    // Done replies: true, or the exception.
    ScriptValue setProperty(Peer& peer, std::int32_t context, std::int32_t object, const std::u16string& name,
                            const ScriptValue& value);
    // The length as tag 4, or the exception.
    ScriptValue getLength(Peer& peer, std::int32_t context, std::int32_t object);
    ScriptValue getPropertyAtIndex(Peer& peer, std::int32_t context, std::int32_t object, std::int32_t index);
    ScriptValue setPropertyAtIndex(Peer& peer, std::int32_t context, std::int32_t object, std::int32_t index,
                                   const ScriptValue& value);
    ScriptValue callFunction(Peer& peer, std::int32_t context, std::int32_t function, const ScriptValue& thisValue,
                             const std::vector<ScriptValue>& arguments);
    ScriptValue callConstructor(Peer& peer, std::int32_t context, std::int32_t function,
                                const std::vector<ScriptValue>& arguments);
    // Message 0x8001 for the handles (all held ones when empty); they are no longer held.
    bool release(Peer& peer, std::vector<std::int32_t> handles = {});

    // A request with any payload and its raw reply (for tests of malformed requests).
    bool raw(Peer& peer, std::uint16_t id, const hollowreed::bridge::DataListWriter& payload, Peer::Received& reply);

private:
    struct JavaObject {
        std::map<std::u16string, ScriptValue> fields;
        Function function;
    };
    bool onObject(Peer& peer, std::uint16_t id, std::int32_t context, std::int32_t object,
                  const std::function<void(hollowreed::bridge::DataListWriter&)>& rest, Peer::Received& reply);
    ScriptValue valueReply(const Peer::Received& reply);
    ScriptValue doneReply(const Peer::Received& reply);
    void hold(const ScriptValue& value);

    std::mutex lock_;
    std::map<std::int32_t, JavaObject> objects_;
    std::int32_t nextHandle_ = 1;
    std::vector<std::int32_t> released_;
    std::set<std::int32_t> held_;
};

}  // namespace simjava
