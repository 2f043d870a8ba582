// The Java side's location service on the command bridge. A tracker the library starts (0xc00)
// gets an id of this side's at once (0xc01); suspends (0xc04), resumes (0xc05), drops (0xc02)
// and permission questions (0xc08) are recorded. Positions (0xc07), errors (0xc06), permission
// answers (0xc09) and forgotten ids (0xc03) go out only on a test's word.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "simjava/channel.h"

namespace simjava {

class GeolocationService {
public:
    struct Tracker {
        std::int32_t playerId = 0;
        std::int32_t handle = 0;  // the library's tracker handle
        std::int32_t javaId = 0;  // this side's id, sent back in 0xc01
        bool highAccuracy = false;
        std::int32_t timeout = 0;
        std::int32_t maximumAge = 0;
        bool suspended = false;
        bool destroyed = false;
        int suspends = 0;
        int resumes = 0;
    };
    struct PermissionQuestion {
        std::int32_t playerId = 0;
        std::int32_t handle = 0;
        std::string origin;
    };
    struct Drop {  // a 0xc02 as it came
        std::int32_t playerId = 0;
        std::int32_t javaId = 0;
    };

    // The first id this side hands out; later trackers count up from it.
    static constexpr std::int32_t kFirstJavaId = 7001;

    void setCommandChannel(Channel* channel);
    // Takes the location messages (0xc00, 0xc02, 0xc04, 0xc05, 0xc08); false for any other.
    bool handle(const Channel::Received& message);

    // The test's word, by the library's tracker handle.
    bool sendPosition(std::int32_t handle, const std::array<double, 6>& values);
    bool sendError(std::int32_t handle, const std::string& message);
    bool answerPermission(std::int32_t handle, bool allowed);
    bool forgetId(std::int32_t handle);
    // A 0xc01 of the test's own (for a handle the library may not know).
    bool sendTrackerId(std::int32_t handle, std::int32_t javaId);

    std::vector<Tracker> trackers();
    std::vector<PermissionQuestion> permissionQuestions();
    std::vector<Drop> drops();

private:
    bool send(std::uint16_t type, const hollowreed::bridge::DataListWriter& payload);
    Tracker* byJavaId(std::int32_t javaId);

    std::mutex lock_;
    Channel* channel_ = nullptr;
    std::int32_t nextId_ = kFirstJavaId;
    std::vector<Tracker> trackers_;
    std::vector<PermissionQuestion> questions_;
    std::vector<Drop> drops_;
};

}  // namespace simjava
