// The one way tests make players: a registered player with the Java side's id and an optional
// engine page (the caller's).
#pragma once

#include <memory>

#include "players/Player.h"

namespace ztest {

inline std::unique_ptr<Zephrin::Runtime::Player> makePlayer(int javaId, Zephrin::WebKit::WebPage* page = nullptr) {
    return std::make_unique<Zephrin::Runtime::Player>(javaId, page);
}

}  // namespace ztest
