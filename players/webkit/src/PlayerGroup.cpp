/*
 * Keeps one PlayerGroup per name in a process-wide map and pairs each with a
 * GroupActivityController that puts a WebKit::PageDeferral on the group's first player's page and
 * takes it off again on a timer. named creates a group on first use; dropIfIdle erases it once it
 * has no players and its controller reports idle, which destroys the controller and its timer too.
 * setActive and setAwake start the cycle, and timerFired then alternates between taking and
 * dropping the deferral, with each deferral's interval chosen by level_. holdBegun and holdEnded
 * count holds that postpone any change; the postponed change waits in pending_ and runs from a
 * zero-delay timer once the last hold ends.
 */
#include "players/PlayerGroup.h"

#include <algorithm>
#include <map>
#include <memory>

#include "memorymanagement/ZephrinMalloc.h"
#include "players/Player.h"

namespace Zephrin::Runtime {

namespace {

std::map<std::string, std::unique_ptr<PlayerGroup>>& groups() {
    // The map is allocated and never destroyed, so it stays usable during static destruction.
    static auto* map = new std::map<std::string, std::unique_ptr<PlayerGroup>>;
    return *map;
}

}  // namespace

PlayerGroup* PlayerGroup::named(const char* name) {
    // A null name uses the empty-string key. The group is built after insertion so it can keep the
    // key's c_str(), which lives as long as the map node.
    auto [it, added] = groups().try_emplace(name == nullptr ? std::string() : std::string(name));
    if (added) it->second = std::make_unique<PlayerGroup>(it->first.c_str());
    return it->second.get();
}

void PlayerGroup::dropIfIdle(PlayerGroup* group) {
    if (group == nullptr || !group->players_.empty() || !group->controller_.idle()) return;
    // Erasing destroys the group and its controller, so the caller's pointer is invalid
    // afterwards.
    groups().erase(group->name_);
}

std::size_t PlayerGroup::count() { return groups().size(); }

void PlayerGroup::removePlayer(Player* player) {
    auto it = std::find(players_.begin(), players_.end(), player);
    // Removes only the first match and does nothing when the player is absent.
    if (it != players_.end()) players_.erase(it);
}

// The timer is given this, which timerFired casts back.
GroupActivityController::GroupActivityController(PlayerGroup* group) : group_(group), timer_(timerFired, this) {}

GroupActivityController::~GroupActivityController() {
    dropDeferral();
}

// The deferral was placement-constructed in zephrinMalloc memory, so it is destroyed explicitly
// and then freed.
void GroupActivityController::dropDeferral() {
    if (deferral_ == nullptr) return;
    deferral_->~PageDeferral();
    zephrinFree(deferral_);
    deferral_ = nullptr;
}

void GroupActivityController::deferStep() {
    if (deferral_ == nullptr) {
        if (pending_) return;
        // While holds are active no deferral is taken; the step is marked pending and is retried
        // when the last hold ends.
        if (holds_ > 0) {
            pending_ = true;
            return;
        }
        Player* first = group_->firstPlayer();
        if (first == nullptr || first->webPage() == nullptr) return;
        // Holds that begin or end while the deferral is built are not counted.
        inTransition_ = true;
        void* memory = zephrinMalloc(sizeof(WebKit::PageDeferral));
        dropDeferral();
        if (memory != nullptr) deferral_ = new (memory) WebKit::PageDeferral(first->webPage());
        inTransition_ = false;
    }
    // level_ only takes the values 0 to 3, so intervals needs four entries.
    timer_.start(intervals[level_]);
    pending_ = false;
}

void GroupActivityController::undefer(bool restart) {
    // A deferral under a hold is kept; without restart the drop is queued as pending.
    if (deferral_ != nullptr && holds_ > 0) {
        if (!restart) pending_ = true;
        return;
    }
    if (deferral_ != nullptr) {
        inTransition_ = true;
        dropDeferral();
        inTransition_ = false;
    }
    // With restart the page runs for kRunningWindow before the next deferral; otherwise the cycle
    // stops.
    if (restart)
        timer_.start(kRunningWindow);
    else
        timer_.release();
    pending_ = false;
}

void GroupActivityController::timerFired(hollowreed::quemo::Timer*, void* argument) {
    auto* self = static_cast<GroupActivityController*>(argument);
    if (self->pending_) {
        self->pending_ = false;
        if (self->deferral_ != nullptr)
            self->undefer(false);
        else
            self->deferStep();
        return;
    }
    if (self->deferral_ != nullptr) {
        self->undefer(true);
        return;
    }
    // Each deferral step counts toward the level, and 60 steps at one level move to the next,
    // stopping at 3.
    if (self->level_ < 3 && ++self->count_ == 60) {
        self->count_ = 0;
        ++self->level_;
    }
    self->deferStep();
    PlayerGroup::dropIfIdle(self->group_);  // last: the group may go, and the timer with it
}

void GroupActivityController::setActive(bool active) {
    if (active == active_) return;
    active_ = active;
    if (active) {
        if (awake_) undefer(false);
        return;
    }
    if (!awake_) return;
    level_ = 0;
    count_ = 0;
    deferStep();
}

void GroupActivityController::setAwake(bool awake) {
    if (awake == awake_) return;
    awake_ = awake;
    if (awake) {
        if (active_) undefer(false);
        return;
    }
    level_ = 3;
    count_ = 0;
    deferStep();
}

void GroupActivityController::holdBegun() {
    if (!inTransition_) ++holds_;
}

void GroupActivityController::holdEnded() {
    if (inTransition_) return;
    --holds_;
    // A zero-delay timer lets timerFired apply the postponed change.
    if (holds_ == 0 && pending_ && !timer_.isActive()) timer_.start(0);
}

}  // namespace Zephrin::Runtime
