// The Java side's script debugger: it attaches a debugger to a player and drives it with the
// 0x700 group on the command bridge, and keeps what the library reports back: the resource list
// (0x70c), finished resources (0x711) and the engine's debugger notifications (0x713-0x716).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "simjava/channel.h"

namespace simjava {

class DebuggerSide {
public:
    // One report from the library, as it came.
    struct Event {
        std::uint16_t type = 0;
        std::int32_t playerId = 0;
        std::int32_t value = 0;       // 0x711's resource id, 0x714's number
        bool textIsNull = false;      // 0x70c, 0x711: the 8-bit string was the null string
        std::string text;             // 0x70c's list, 0x711's URL
        std::u16string first, second;  // 0x713-0x715
    };

    // The command bridge to send on (null: sends fail).
    void setCommandChannel(Channel* channel);
    // Whether a command bridge is being served (sends can go out).
    bool connected();

    bool attach(std::int32_t handle) { return send(0x700, handle); }
    bool detach(std::int32_t handle) { return send(0x701, handle); }
    bool setMode(std::int32_t handle, std::int32_t mode);
    bool setDebuggerFlag(std::int32_t handle, std::uint8_t value);
    bool addBreakpoint(std::int32_t handle, const std::u16string& text, std::int32_t value) {
        return breakpoint(0x704, handle, text, value);
    }
    bool removeBreakpoint(std::int32_t handle, const std::u16string& text, std::int32_t value) {
        return breakpoint(0x705, handle, text, value);
    }
    bool pause(std::int32_t handle) { return send(0x706, handle); }
    bool resume(std::int32_t handle) { return send(0x707, handle); }
    bool stepOver(std::int32_t handle) { return send(0x708, handle); }
    bool stepInto(std::int32_t handle) { return send(0x709, handle); }
    bool stepOut(std::int32_t handle) { return send(0x70a, handle); }
    bool listResources(std::int32_t handle) { return send(0x70b, handle); }
    bool setResourceContent(std::int32_t handle, std::int32_t resourceId, const std::string& content);
    // 0x70d and 0x70f, which the library reads and drops.
    bool post070D(std::int32_t handle, std::int32_t value);
    bool post070F(std::int32_t handle, const std::string& first, const std::string& second);

    // Keeps the reports (0x70c, 0x711, 0x713-0x716); false for any other message.
    bool handle(std::uint16_t type, const std::vector<std::uint8_t>& payload);
    std::vector<Event> events();
    void clearEvents();
    // Waits until at least n reports came (at most timeoutMs); what came.
    std::vector<Event> waitForEvents(std::size_t n, int timeoutMs = 10000);

private:
    bool breakpoint(std::uint16_t type, std::int32_t handle, const std::u16string& text, std::int32_t value);
    bool send(std::uint16_t type, std::int32_t handle);
    bool send(std::uint16_t type, hollowreed::bridge::DataListWriter& payload);

    std::mutex lock_;
    std::condition_variable arrived_;
    Channel* command_ = nullptr;
    std::vector<Event> events_;
};

}  // namespace simjava
