#include "players/Player.h"

namespace Zephrin::Runtime {

std::vector<Player*> Player::all() {
    std::vector<Player*> players;
    for (int handle : registry().handles())
        if (Player* p = find(handle)) players.push_back(p);
    return players;
}

bool Player::hasIdleWork() {
    if (page_ == nullptr) return false;
    WebKit::IdleWorkSource* source = page_->idleWorkSource();
    return source != nullptr && source->hasPendingWork();
}

void Player::doIdleWork() {
    if (page_ == nullptr) return;
    if (WebKit::IdleWorkSource* source = page_->idleWorkSource()) source->runPendingWork();
}

}  // namespace Zephrin::Runtime
