/*
 * Tracks geolocation traffic arriving on the command channel and sends the replies callers choose.
 * handle() decodes five message types into records kept under lock_: new trackers, drops, suspend
 * and resume counts, and permission questions. Each new tracker gets the next javaId and is
 * answered at once with 0xc01. The send methods write a handle plus their arguments on the channel
 * set by setCommandChannel and fail while it is null. The getters return copies.
 */
#include "simjava/geolocation.h"

#include "zlibc/stdlib.h"

namespace simjava {

using hollowreed::bridge::DataListWriter;

void GeolocationService::setCommandChannel(Channel* channel) {
    std::lock_guard guard(lock_);
    channel_ = channel;
}

// Does a linear search and is called with lock_ held. A javaId that was never issued gives null,
// so messages naming it change nothing.
GeolocationService::Tracker* GeolocationService::byJavaId(std::int32_t javaId) {
    for (Tracker& t : trackers_)
        if (t.javaId == javaId) return &t;
    return nullptr;
}

bool GeolocationService::handle(const Channel::Received& message) {
    const std::uint16_t type = message.header.type();
    if (type != 0xc00 && type != 0xc02 && type != 0xc04 && type != 0xc05 && type != 0xc08) return false;
    auto r = message.reader();
    std::unique_lock guard(lock_);
    // The player id is read before the switch because every accepted type starts with it.
    const std::int32_t playerId = r->readInt32();
    switch (type) {
    case 0xc00: {
        Tracker t;
        t.playerId = playerId;
        t.handle = r->readInt32();
        t.highAccuracy = r->readUInt8() != 0;
        t.timeout = r->readInt32();
        t.maximumAge = r->readInt32();
        // Each new tracker takes nextId_ and advances it by one.
        t.javaId = nextId_++;
        trackers_.push_back(t);
        DataListWriter w;
        w.writeInt32(t.handle);
        w.writeInt32(t.javaId);
        // send() takes lock_ itself, so the lock is released before sending.
        guard.unlock();
        send(0xc01, w);
        break;
    }
    case 0xc02: {
        const std::int32_t javaId = r->readInt32();
        // The drop is recorded even when no tracker has that id. A known tracker is only marked
        // destroyed and is never removed from trackers_.
        drops_.push_back({playerId, javaId});
        if (Tracker* t = byJavaId(javaId)) t->destroyed = true;
        break;
    }
    case 0xc04:
    case 0xc05:
        if (Tracker* t = byJavaId(r->readInt32())) {
            t->suspended = type == 0xc04;
            // 0xc04 suspends and 0xc05 resumes, and each bumps its own counter, so repeats are
            // counted every time.
            ++(type == 0xc04 ? t->suspends : t->resumes);
        }
        break;
    case 0xc08: {
        PermissionQuestion q;
        q.playerId = playerId;
        q.handle = r->readInt32();
        int n = 0;
        char* origin = r->readString(&n);
        // A null origin leaves the field empty, and a negative length is treated as zero.
        if (origin != nullptr) q.origin.assign(origin, static_cast<std::size_t>(n > 0 ? n : 0));
        zlibc::free(origin);
        questions_.push_back(q);
        break;
    }
    default:
        break;
    }
    return true;
}

// Holds lock_ across the send, so the channel cannot be cleared while it is in use.
bool GeolocationService::send(std::uint16_t type, const DataListWriter& payload) {
    std::lock_guard guard(lock_);
    return channel_ != nullptr && channel_->send(type, &payload);
}

bool GeolocationService::sendPosition(std::int32_t handle, const std::array<double, 6>& values) {
    DataListWriter w;
    w.writeInt32(handle);
    for (double v : values) w.writeDouble(v);
    return send(0xc07, w);
}

bool GeolocationService::sendError(std::int32_t handle, const std::string& message) {
    DataListWriter w;
    w.writeInt32(handle);
    w.writeString(static_cast<int>(message.size()), message.data());
    return send(0xc06, w);
}

bool GeolocationService::answerPermission(std::int32_t handle, bool allowed) {
    DataListWriter w;
    w.writeInt32(handle);
    w.writeUInt8(allowed ? 1 : 0);
    return send(0xc09, w);
}

bool GeolocationService::forgetId(std::int32_t handle) {
    DataListWriter w;
    w.writeInt32(handle);
    return send(0xc03, w);
}

bool GeolocationService::sendTrackerId(std::int32_t handle, std::int32_t javaId) {
    DataListWriter w;
    w.writeInt32(handle);
    w.writeInt32(javaId);
    return send(0xc01, w);
}

std::vector<GeolocationService::Tracker> GeolocationService::trackers() {
    std::lock_guard guard(lock_);
    return trackers_;
}

std::vector<GeolocationService::PermissionQuestion> GeolocationService::permissionQuestions() {
    std::lock_guard guard(lock_);
    return questions_;
}

std::vector<GeolocationService::Drop> GeolocationService::drops() {
    std::lock_guard guard(lock_);
    return drops_;
}

}  // namespace simjava
