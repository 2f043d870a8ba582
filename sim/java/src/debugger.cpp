/*
 * Keeps the debugger's half of the command channel. Each outgoing call packs a handle and its
 * arguments into a DataListWriter and sends it under lock_ on the channel that setCommandChannel
 * last set, returning false while none is set. handle() decodes the incoming payloads it accepts
 * into Event records and appends them to events_, and each append wakes waitForEvents through
 * arrived_. events() and waitForEvents return copies, so callers read a snapshot, and clearEvents
 * empties the list.
 */
#include "simjava/debugger.h"

#include <chrono>
#include <cstring>

#include "bridge/DataList.h"
#include "zlibc/stdlib.h"

namespace simjava {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;

namespace {

// Copies a wide string out of the reader and frees the reader's buffer. A null string and a length
// of zero or less both give an empty result, so callers cannot tell them apart.
std::u16string readText16(DataListReader& r) {
    int n = 0;
    char16_t* text = r.readWideString(&n);
    std::u16string out = text == nullptr || n <= 0 ? std::u16string() : std::u16string(text, static_cast<std::size_t>(n));
    zlibc::free(text);
    return out;
}

}  // namespace

void DebuggerSide::setCommandChannel(Channel* channel) {
    std::lock_guard guard(lock_);
    command_ = channel;
}

bool DebuggerSide::connected() {
    std::lock_guard guard(lock_);
    return command_ != nullptr;
}

// The lock is held across the send itself, so setCommandChannel(nullptr) cannot clear the pointer
// while a send on it is in progress.
bool DebuggerSide::send(std::uint16_t type, DataListWriter& payload) {
    std::lock_guard guard(lock_);
    return command_ != nullptr && command_->send(type, &payload);
}

// Shorthand for message types whose payload is the handle alone.
bool DebuggerSide::send(std::uint16_t type, std::int32_t handle) {
    DataListWriter w;
    w.writeInt32(handle);
    return send(type, w);
}

bool DebuggerSide::setMode(std::int32_t handle, std::int32_t mode) {
    DataListWriter w;
    w.writeInt32(handle);
    w.writeInt32(mode);
    return send(0x702, w);
}

bool DebuggerSide::setDebuggerFlag(std::int32_t handle, std::uint8_t value) {
    DataListWriter w;
    w.writeInt32(handle);
    w.writeUInt8(value);
    return send(0x703, w);
}

// The message type is the caller's. The payload is the handle, then the text with its length in
// UTF-16 units, then value.
bool DebuggerSide::breakpoint(std::uint16_t type, std::int32_t handle, const std::u16string& text,
                              std::int32_t value) {
    DataListWriter w;
    w.writeInt32(handle);
    w.writeWideString(static_cast<int>(text.size()), text.data());
    w.writeInt32(value);
    return send(type, w);
}

bool DebuggerSide::setResourceContent(std::int32_t handle, std::int32_t resourceId, const std::string& content) {
    DataListWriter w;
    w.writeInt32(handle);
    w.writeInt32(resourceId);
    w.writeString(static_cast<int>(content.size()), content.data());
    return send(0x710, w);
}

bool DebuggerSide::post070D(std::int32_t handle, std::int32_t value) {
    DataListWriter w;
    w.writeInt32(handle);
    w.writeInt32(value);
    return send(0x70d, w);
}

bool DebuggerSide::post070F(std::int32_t handle, const std::string& first, const std::string& second) {
    DataListWriter w;
    w.writeInt32(handle);
    w.writeString(static_cast<int>(first.size()), first.data());
    w.writeString(static_cast<int>(second.size()), second.data());
    return send(0x70f, w);
}

// Accepts 0x70c, 0x711 and 0x713 through 0x716, and returns false for any other type so the caller
// can try its next handler. The payload is copied into a zlibc buffer of at least one byte for the
// reader. If that allocation fails, the message is still claimed but dropped.
bool DebuggerSide::handle(std::uint16_t type, const std::vector<std::uint8_t>& payload) {
    if (type != 0x70c && type != 0x711 && (type < 0x713 || type > 0x716)) return false;
    void* copy = zlibc::malloc(payload.empty() ? 1 : payload.size());
    if (copy == nullptr) return true;
    if (!payload.empty()) std::memcpy(copy, payload.data(), payload.size());
    DataListReader r(copy, payload.size());
    Event e;
    e.type = type;
    // Each accepted type starts with the player id, and the fields after it depend on the type,
    // read in this fixed order. For 0x711 it is value then text, and for 0x714 two strings then
    // value. 0x716 carries the player id alone.
    e.playerId = r.readInt32();
    if (type == 0x711) e.value = r.readInt32();
    if (type == 0x70c || type == 0x711) {
        int n = 0;
        char* text = r.readString(&n);
        // textIsNull keeps a null string apart from an empty one, since both leave text empty.
        e.textIsNull = text == nullptr;
        if (text != nullptr && n > 0) e.text.assign(text, static_cast<std::size_t>(n));
        zlibc::free(text);
    }
    if (type == 0x713 || type == 0x714 || type == 0x715) e.first = readText16(r);
    if (type == 0x713 || type == 0x714) e.second = readText16(r);
    if (type == 0x714) e.value = r.readInt32();
    {
        std::lock_guard guard(lock_);
        events_.push_back(std::move(e));
    }
    // The notify comes after the lock is released, so a woken waiter can take lock_ at once.
    arrived_.notify_all();
    return true;
}

std::vector<DebuggerSide::Event> DebuggerSide::events() {
    std::lock_guard guard(lock_);
    return events_;
}

void DebuggerSide::clearEvents() {
    std::lock_guard guard(lock_);
    events_.clear();
}

// Returns once at least n events are stored or timeoutMs passes, so on timeout the caller gets a
// shorter list and must check its size. Events stored before the call count toward n; calling
// clearEvents first makes the wait count only new ones.
std::vector<DebuggerSide::Event> DebuggerSide::waitForEvents(std::size_t n, int timeoutMs) {
    std::unique_lock guard(lock_);
    arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return events_.size() >= n; });
    return events_;
}

}  // namespace simjava
