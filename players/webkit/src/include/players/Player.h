// The player: one page the Java side drives, named by its handle in the player registry (main
// thread only). Only its identity so far: handle, the Java side's id, the engine page and its
// idle work.
#pragma once

#include <vector>

#include "engine/WebPage.h"
#include "players/HandleTracked.h"

namespace Zephrin::Platform {
class HttpStreamDebugger;
}

namespace Zephrin::Runtime {

class Player : public hollowreed::HandleTrackedObject<Player> {
public:
    // The page is the caller's (the player does not destroy it); null for a player without one.
    Player(int id, WebKit::WebPage* page) : id_(id), page_(page) {}
    virtual ~Player() = default;

    using HandleTrackedObject::find;
    using HandleTrackedObject::handle;
    // The registered players, in ascending handle order.
    static std::vector<Player*> all();

    int id() const { return id_; }
    WebKit::WebPage* webPage() const { return page_; }
    bool hasIdleWork();
    void doIdleWork();
    // True only while a script debugger link in mode 0 is attached (none can be yet).
    bool isDebugFilteringNeeded() const { return false; }
    Platform::HttpStreamDebugger* httpStreamDebugger() const { return nullptr; }

private:
    int id_;
    WebKit::WebPage* page_;
};

}  // namespace Zephrin::Runtime
