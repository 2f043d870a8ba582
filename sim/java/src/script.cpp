/*
 * Carries tagged script values across the bridge and serves script access in both directions.
 * writeScriptValue and readValue encode a one-byte tag followed by that tag's fields, recursing
 * for arrays and exceptions. ScriptSide keeps a locked table of local objects and functions under
 * increasing handles. answer serves the remote side's reads, writes and calls on that table, while
 * the request methods send script operations the other way through raw. Object and function
 * handles seen in values are kept in held_ until release, and handles from release notices
 * collected by note go to released_.
 */
#include "simjava/script.h"

#include <cstring>

#include "zlibc/stdlib.h"

namespace simjava {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;

namespace {

// Caps array and exception nesting in readValue, so a deep payload fails instead of recursing
// without bound.
constexpr int kMaxNesting = 64;
// Receive timeout used for each request that raw sends.
constexpr int kTimeoutMs = 10000;

void writeText(DataListWriter& out, const std::u16string& s) {
    out.writeWideString(static_cast<int>(s.size()), s.data());
}

bool readText(DataListReader& in, std::u16string& out) {
    int n = 0;
    char16_t* chars = in.readWideString(&n);
    // A null string reads as empty and still counts as success.
    out = chars != nullptr ? std::u16string(chars, static_cast<std::size_t>(n)) : std::u16string();
    zlibc::free(chars);
    return true;
}

bool readValue(DataListReader& in, ScriptValue& out, int depth) {
    // Reset first so fields left over from a previous value do not survive into the new one.
    out = ScriptValue{};
    out.tag = static_cast<ScriptValue::Tag>(in.readUInt8());
    switch (out.tag) {
    case ScriptValue::kNull:
    case ScriptValue::kUndefined:
    case ScriptValue::kTrue:
    case ScriptValue::kFalse: return true;
    case ScriptValue::kString: return readText(in, out.text);
    case ScriptValue::kInt:
    case ScriptValue::kObject:
    case ScriptValue::kJavaObject:
    case ScriptValue::kFunction:
    case ScriptValue::kJavaFunction: out.handle = in.readInt32(); return true;
    case ScriptValue::kNumber: out.number = in.readDouble(); return true;
    case ScriptValue::kDate: out.time = in.readInt64(); return true;
    case ScriptValue::kDom:
        out.handle = in.readInt32();
        out.domType = in.readUInt16();
        return true;
    case ScriptValue::kArray: {
        const std::int32_t count = in.readInt32();
        // Every element needs at least its tag byte, so a count above the remaining bytes fails
        // before any allocation; e.g. count 1000 with 10 bytes left.
        if (count < 0 || static_cast<std::size_t>(count) > in.remaining() || depth >= kMaxNesting) return false;
        out.items.resize(static_cast<std::size_t>(count));
        for (auto& item : out.items)
            if (!readValue(in, item, depth + 1)) return false;
        return true;
    }
    case ScriptValue::kException:
        if (depth >= kMaxNesting) return false;
        out.items.resize(1);
        return readValue(in, out.items[0], depth + 1);
    // An unknown tag fails the whole read.
    default: return false;
    }
}

}  // namespace

ScriptValue ScriptValue::string(std::u16string s) {
    ScriptValue v = make(kString);
    v.text = std::move(s);
    return v;
}
ScriptValue ScriptValue::integer(std::int32_t i) { return make(kInt, i); }
ScriptValue ScriptValue::real(double d) {
    ScriptValue v = make(kNumber);
    v.number = d;
    return v;
}
ScriptValue ScriptValue::date(std::int64_t ms) {
    ScriptValue v = make(kDate);
    v.time = ms;
    return v;
}
ScriptValue ScriptValue::array(std::vector<ScriptValue> elements) {
    ScriptValue v = make(kArray);
    v.items = std::move(elements);
    return v;
}
ScriptValue ScriptValue::dom(std::int32_t global, std::int32_t handle, std::uint16_t type) {
    ScriptValue v = make(kDom, handle, global);
    v.domType = type;
    return v;
}
ScriptValue ScriptValue::exception(ScriptValue thrown) {
    ScriptValue v = make(kException);
    v.items.push_back(std::move(thrown));
    return v;
}

std::u16string ScriptValue::message() const {
    // Empty unless this is an exception whose thrown value is a string.
    return tag == kException && !items.empty() && items[0].tag == kString ? items[0].text : std::u16string();
}

bool ScriptValue::operator==(const ScriptValue& o) const {
    // memcmp compares bit patterns, so a NaN equals an identical NaN while 0.0 and -0.0 differ.
    return tag == o.tag && handle == o.handle && global == o.global && domType == o.domType &&
           std::memcmp(&number, &o.number, sizeof number) == 0 && time == o.time && text == o.text && items == o.items;
}

void writeScriptValue(DataListWriter& out, const ScriptValue& v) {
    out.writeUInt8(v.tag);
    switch (v.tag) {
    case ScriptValue::kString: writeText(out, v.text); break;
    case ScriptValue::kInt:
    case ScriptValue::kObject:
    case ScriptValue::kFunction: out.writeInt32(v.handle); break;
    case ScriptValue::kNumber: out.writeDouble(v.number); break;
    case ScriptValue::kDate: out.writeInt64(v.time); break;
    case ScriptValue::kJavaObject:
    case ScriptValue::kJavaFunction:
        out.writeInt32(v.handle);
        out.writeInt32(v.global);
        break;
    case ScriptValue::kDom:
        out.writeInt32(v.global);
        out.writeInt32(v.handle);
        out.writeUInt16(v.domType);
        break;
    case ScriptValue::kArray:
        out.writeInt32(static_cast<std::int32_t>(v.items.size()));
        for (const auto& item : v.items) writeScriptValue(out, item);
        break;
    // An exception writes its thrown value right after its own tag, or undefined if it holds none.
    case ScriptValue::kException: writeScriptValue(out, v.items.empty() ? ScriptValue::undefined() : v.items[0]); break;
    // Null, undefined and the booleans are written as the tag alone.
    default: break;
    }
}

bool readScriptValue(DataListReader& in, ScriptValue& out) { return readValue(in, out, 0); }

// ---- The table of Java objects ------------------------------------------------------------------

std::int32_t ScriptSide::addObject(std::map<std::u16string, ScriptValue> fields) {
    // Objects and functions share one handle counter, so each added entry gets the next number.
    std::lock_guard guard(lock_);
    objects_[nextHandle_].fields = std::move(fields);
    // The counter is read and bumped under the same lock, so concurrent adds get distinct handles.
    return nextHandle_++;
}

std::int32_t ScriptSide::addFunction(Function function) {
    std::lock_guard guard(lock_);
    objects_[nextHandle_].function = std::move(function);
    return nextHandle_++;
}

std::map<std::u16string, ScriptValue> ScriptSide::fields(std::int32_t handle) {
    std::lock_guard guard(lock_);
    auto it = objects_.find(handle);
    // A copy is returned; an unknown handle gives an empty map.
    return it == objects_.end() ? std::map<std::u16string, ScriptValue>() : it->second.fields;
}

std::vector<std::int32_t> ScriptSide::released() {
    std::lock_guard guard(lock_);
    return released_;
}

std::set<std::int32_t> ScriptSide::held() {
    std::lock_guard guard(lock_);
    return held_;
}

void ScriptSide::hold(const ScriptValue& v) {
    // Only object and function handles are recorded, but arrays and exceptions are walked for
    // nested ones. The lock is taken per insert, and answer drops lock_ before calling hold.
    if (v.tag == ScriptValue::kObject || v.tag == ScriptValue::kFunction) {
        std::lock_guard guard(lock_);
        held_.insert(v.handle);
    }
    for (const auto& item : v.items) hold(item);
}

bool ScriptSide::note(const Peer::Received& message) {
    // Only messages of type 0x8002 are consumed; false tells the caller this message was not
    // handled here.
    if (message.header.type() != 0x8002) return false;
    auto in = message.reader();
    // The leading int32 is skipped; the handle array follows it.
    in->readInt32();
    int count = 0;
    std::int32_t* handles = in->readInt32Array(&count);
    std::lock_guard guard(lock_);
    // Released handles accumulate, and released() returns the whole list so far as a copy.
    for (int i = 0; i < count; ++i) released_.push_back(handles[i]);
    zlibc::free(handles);
    return true;
}

bool ScriptSide::answer(Peer& peer, const Peer::Received& request, DataListWriter& reply) {
    const std::uint16_t type = request.header.type();
    // Only 0x8094-0x809B are served; false tells the caller the request was not handled.
    if (type < 0x8094 || type > 0x809B) return false;
    auto in = request.reader();
    Call call;
    call.playerId = in->readInt32();
    call.javaHandle = in->readInt32();
    // 0x8094 carries no global field; every other type does.
    if (type != 0x8094) call.global = in->readInt32();
    std::unique_lock guard(lock_);
    auto it = objects_.find(call.javaHandle);
    // The object is looked up once under the lock, and object points into objects_.
    JavaObject* object = it == objects_.end() ? nullptr : &it->second;
    switch (type) {
    case 0x8094:
        // An unknown handle lists zero names.
        reply.writeInt32(object != nullptr ? static_cast<std::int32_t>(object->fields.size()) : 0);
        if (object != nullptr)
            for (const auto& [name, value] : object->fields) writeText(reply, name);
        return true;
    case 0x8095: {
        std::u16string name;
        readText(*in, name);
        // A missing object or missing field answers undefined.
        auto field = object != nullptr ? object->fields.find(name) : std::map<std::u16string, ScriptValue>::iterator();
        writeScriptValue(reply, object != nullptr && field != object->fields.end() ? field->second : ScriptValue::undefined());
        return true;
    }
    case 0x8096: {
        std::u16string name;
        readText(*in, name);
        ScriptValue value;
        const bool read = readScriptValue(*in, value);
        // lock_ is dropped around hold, which takes it itself. Afterwards the entry is looked up
        // again rather than reached through object.
        guard.unlock();
        hold(value);
        guard.lock();
        if (read && object != nullptr) objects_[call.javaHandle].fields[name] = value;
        // The answer is 16 followed by a success byte, the same shape doneReply reads.
        reply.writeUInt8(16);
        reply.writeUInt8(read && object != nullptr ? 1 : 0);
        return true;
    }
    case 0x809A:
    case 0x809B: {
        call.construct = type == 0x809B;
        bool ok = true;
        // A construct call has no this value; its arguments follow directly.
        if (!call.construct) ok = readScriptValue(*in, call.thisValue);
        const std::int32_t count = in->readInt32();
        // Each argument takes at least one byte, so a count above the remaining bytes is rejected.
        ok = ok && count >= 0 && static_cast<std::size_t>(count) <= in->remaining();
        for (std::int32_t i = 0; ok && i < count; ++i) {
            call.arguments.emplace_back();
            ok = readScriptValue(*in, call.arguments.back());
        }
        // The function is copied under the lock and run after the lock is dropped, so it can call
        // back into this object.
        Function function = object != nullptr ? object->function : Function();
        guard.unlock();
        hold(call.thisValue);
        for (const auto& argument : call.arguments) hold(argument);
        // A malformed call answers with a bad call exception and a missing function with a not a
        // function exception; both cases still reply.
        ScriptValue result = !ok ? ScriptValue::exception(ScriptValue::string(u"bad call"))
                             : function ? function(*this, peer, call)
                                        : ScriptValue::exception(ScriptValue::string(u"not a function"));
        writeScriptValue(reply, result);
        return true;
    }
    default:
        // 0x8097-0x8099 are not used: answered with an exception.
        writeScriptValue(reply, ScriptValue::exception(ScriptValue::string(u"unsupported")));
        return true;
    }
}

// ---- Requests -----------------------------------------------------------------------------------

bool ScriptSide::raw(Peer& peer, std::uint16_t id, const DataListWriter& payload, Peer::Received& reply) {
    // newId forces a fresh id, so an outgoing script request never reuses the id of a request
    // being handled.
    return peer.call(id, &payload, reply, kTimeoutMs, true) == Peer::Status::kOk;
}

ScriptValue ScriptSide::valueReply(const Peer::Received& reply) {
    auto in = reply.reader();
    ScriptValue value;
    if (!readScriptValue(*in, value)) return ScriptValue::exception(ScriptValue::string(u"malformed reply"));
    // Handles in the result are recorded as held.
    hold(value);
    return value;
}

ScriptValue ScriptSide::doneReply(const Peer::Received& reply) {
    auto in = reply.reader();
    const int first = in->readUInt8();
    // 16 is followed by a success byte and 15 by a thrown value; any other first byte is treated
    // as malformed.
    if (first == 16) return ScriptValue::boolean(in->readUInt8() != 0);
    ScriptValue thrown;
    if (first != 15 || !readScriptValue(*in, thrown)) return ScriptValue::exception(ScriptValue::string(u"malformed reply"));
    return ScriptValue::exception(thrown);
}

bool ScriptSide::getPageContext(Peer& peer, std::int32_t player, PageContext& out) {
    DataListWriter w;
    w.writeInt32(player);
    Peer::Received reply;
    if (!raw(peer, 0x8080, w, reply)) return false;
    auto in = reply.reader();
    out.context = in->readInt32();
    out.global = in->readInt32();
    return true;
}

ScriptValue ScriptSide::setPathProperty(Peer& peer, std::int32_t context, std::int32_t base, const std::u16string* path,
                                        const ScriptValue& value) {
    DataListWriter w;
    w.writeInt32(context);
    w.writeInt32(base);
    // A missing path goes out as a wide string of length -1.
    if (path != nullptr)
        writeText(w, *path);
    else
        w.writeWideString(-1, nullptr);
    writeScriptValue(w, value);
    Peer::Received reply;
    if (!raw(peer, 0x8081, w, reply)) return ScriptValue::undefined();
    // An empty reply reads as null and a leading 16 as true; anything else is decoded from the
    // start as a value.
    if (reply.payload.empty()) return ScriptValue::null();
    auto in = reply.reader();
    if (in->readUInt8() == 16) return ScriptValue::boolean(true);
    return valueReply(reply);
}

ScriptValue ScriptSide::evaluate(Peer& peer, std::int32_t context, const std::u16string& script) {
    DataListWriter w;
    w.writeInt32(context);
    writeText(w, script);
    Peer::Received reply;
    // No reply gives undefined, which is distinct from an exception result.
    return raw(peer, 0x8082, w, reply) ? valueReply(reply) : ScriptValue::undefined();
}

// A request on an object: context, object, then the rest. False when no reply came.
bool ScriptSide::onObject(Peer& peer, std::uint16_t id, std::int32_t context, std::int32_t object,
                          const std::function<void(DataListWriter&)>& rest, Peer::Received& reply) {
    DataListWriter w;
    w.writeInt32(context);
    w.writeInt32(object);
    // rest may be empty, in which case only the context and object are sent.
    if (rest) rest(w);
    return raw(peer, id, w, reply);
}

ScriptValue ScriptSide::getPrototype(Peer& peer, std::int32_t context, std::int32_t object) {
    Peer::Received reply;
    return onObject(peer, 0x8083, context, object, nullptr, reply) ? valueReply(reply) : ScriptValue::undefined();
}

std::vector<std::u16string> ScriptSide::getPropertyNames(Peer& peer, std::int32_t context, std::int32_t object,
                                                         ScriptValue* failure) {
    Peer::Received reply;
    std::vector<std::u16string> names;
    // A lost reply and a remote exception both return an empty list. When failure is given, it is
    // set only in the exception case.
    if (!onObject(peer, 0x8084, context, object, nullptr, reply)) return names;
    // An exception record starts 15, 3 (a count that large cannot fit the payload).
    if (reply.payload.size() >= 2 && reply.payload[0] == 15 && reply.payload[1] == 3) {
        if (failure != nullptr) *failure = valueReply(reply);
        return names;
    }
    auto in = reply.reader();
    const std::int32_t count = in->readInt32();
    // Stops early if the payload runs out before count names are read.
    for (std::int32_t i = 0; i < count && in->remaining() > 0; ++i) {
        names.emplace_back();
        readText(*in, names.back());
    }
    return names;
}

ScriptValue ScriptSide::getProperty(Peer& peer, std::int32_t context, std::int32_t object, const std::u16string& name) {
    Peer::Received reply;
    return onObject(peer, 0x8085, context, object, [&](DataListWriter& w) { writeText(w, name); }, reply)
               ? valueReply(reply)
               : ScriptValue::undefined();
}

ScriptValue ScriptSide::setProperty(Peer& peer, std::int32_t context, std::int32_t object, const std::u16string& name,
                                    const ScriptValue& value) {
    Peer::Received reply;
    return onObject(peer, 0x8086, context, object,
                    [&](DataListWriter& w) {
                        writeText(w, name);
                        writeScriptValue(w, value);
                    },
                    reply)
               ? doneReply(reply)
               : ScriptValue::undefined();
}

ScriptValue ScriptSide::getLength(Peer& peer, std::int32_t context, std::int32_t object) {
    Peer::Received reply;
    if (!onObject(peer, 0x8087, context, object, nullptr, reply)) return ScriptValue::undefined();
    auto in = reply.reader();
    // 16 is followed by the length as an int32; otherwise the reply is decoded as a value, such as
    // an exception.
    if (in->readUInt8() == 16) return ScriptValue::integer(in->readInt32());
    return valueReply(reply);
}

ScriptValue ScriptSide::getPropertyAtIndex(Peer& peer, std::int32_t context, std::int32_t object, std::int32_t index) {
    Peer::Received reply;
    return onObject(peer, 0x8088, context, object, [&](DataListWriter& w) { w.writeInt32(index); }, reply)
               ? valueReply(reply)
               : ScriptValue::undefined();
}

ScriptValue ScriptSide::setPropertyAtIndex(Peer& peer, std::int32_t context, std::int32_t object, std::int32_t index,
                                           const ScriptValue& value) {
    Peer::Received reply;
    return onObject(peer, 0x8089, context, object,
                    [&](DataListWriter& w) {
                        w.writeInt32(index);
                        writeScriptValue(w, value);
                    },
                    reply)
               ? doneReply(reply)
               : ScriptValue::undefined();
}

ScriptValue ScriptSide::callFunction(Peer& peer, std::int32_t context, std::int32_t function,
                                     const ScriptValue& thisValue, const std::vector<ScriptValue>& arguments) {
    Peer::Received reply;
    return onObject(peer, 0x808A, context, function,
                    [&](DataListWriter& w) {
                        writeScriptValue(w, thisValue);
                        w.writeInt32(static_cast<std::int32_t>(arguments.size()));
                        for (const auto& a : arguments) writeScriptValue(w, a);
                    },
                    reply)
               ? valueReply(reply)
               : ScriptValue::undefined();
}

ScriptValue ScriptSide::callConstructor(Peer& peer, std::int32_t context, std::int32_t function,
                                        const std::vector<ScriptValue>& arguments) {
    Peer::Received reply;
    return onObject(peer, 0x808B, context, function,
                    [&](DataListWriter& w) {
                        // A null this slot keeps the same layout as a function call.
                        writeScriptValue(w, ScriptValue::null());
                        w.writeInt32(static_cast<std::int32_t>(arguments.size()));
                        for (const auto& a : arguments) writeScriptValue(w, a);
                    },
                    reply)
               ? valueReply(reply)
               : ScriptValue::undefined();
}

bool ScriptSide::release(Peer& peer, std::vector<std::int32_t> handles) {
    {
        std::lock_guard guard(lock_);
        // An empty list means every held handle; the chosen handles leave held_ before the notice
        // is sent.
        if (handles.empty()) handles.assign(held_.begin(), held_.end());
        for (std::int32_t h : handles) held_.erase(h);
    }
    // Having nothing to release sends nothing and reports success.
    if (handles.empty()) return true;
    DataListWriter w;
    w.writeInt32Array(static_cast<int>(handles.size()), handles.data());
    // Posted without waiting for a reply.
    return peer.post(0x8001, &w);
}

}  // namespace simjava
