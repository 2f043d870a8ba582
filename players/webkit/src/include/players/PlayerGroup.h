// Players that share a name form a group. While the Java side reports the group inactive or
// hibernating, the group's controller defers its pages through an engine page deferral and lets
// them run for a second after each deferral period; the periods grow the longer the group stays
// inactive. Deferrals that others begin on the group's pages hold the controller's changes back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/WebPage.h"
#include "quemo/timer.h"

namespace Zephrin::Runtime {

class Player;
class PlayerGroup;

class GroupActivityController {
public:
    static constexpr std::uint32_t intervals[4] = {10000, 60000, 1800000, 64800000};
    static constexpr std::uint32_t kRunningWindow = 1000;

    explicit GroupActivityController(PlayerGroup* group);
    ~GroupActivityController();
    GroupActivityController(const GroupActivityController&) = delete;
    GroupActivityController& operator=(const GroupActivityController&) = delete;

    void setAwake(bool awake);
    void setActive(bool active);
    void holdBegun();
    void holdEnded();

    // For tests and the dispatch.
    bool deferred() const { return deferral_ != nullptr; }
    bool timerActive() const { return timer_.isActive(); }
    std::uint32_t level() const { return level_; }
    std::uint32_t count() const { return count_; }
    int holds() const { return holds_; }
    bool pending() const { return pending_; }
    // Nothing deferred, held, pending or timed: the controller's state matters to no page.
    bool idle() const { return deferral_ == nullptr && holds_ == 0 && !pending_ && !timer_.isActive(); }
    static void timerFired(hollowreed::quemo::Timer* timer, void* controller);

private:
    void deferStep();
    void undefer(bool restart);
    void dropDeferral();

    PlayerGroup* group_;
    hollowreed::quemo::Timer timer_;
    WebKit::PageDeferral* deferral_ = nullptr;
    std::uint32_t level_ = 0;
    std::uint32_t count_ = 0;
    int holds_ = 0;
    bool pending_ = false;
    bool inTransition_ = false;
    bool awake_ = true;
    bool active_ = true;
};

class PlayerGroup {
public:
    // The group of a name, made on first use. A group is removed once it holds no player and its
    // controller is idle (`dropIfIdle`): names the Java side reports activity for, or pages it
    // closed, keep nothing. A name's activity and hibernation state goes with its group then; its
    // next player starts active and awake, as a first one does.
    static PlayerGroup* named(const char* name);
    // Removes the group when it holds no player and its controller is idle; the pointer is then
    // no longer valid. Called where nothing of the group is used afterwards.
    static void dropIfIdle(PlayerGroup* group);
    // Groups in the process.
    static std::size_t count();
    void addPlayer(Player* player) { players_.push_back(player); }
    void removePlayer(Player* player);
    Player* firstPlayer() const { return players_.empty() ? nullptr : players_.front(); }
    GroupActivityController& controller() { return controller_; }
    const char* name() const { return name_; }

    explicit PlayerGroup(const char* name) : name_(name), controller_(this) {}

private:
    const char* name_;
    GroupActivityController controller_;
    std::vector<Player*> players_;
};

}  // namespace Zephrin::Runtime
