#include "dom/ScriptBridge.h"

namespace Zephrin::Bridge {

bool ScriptBridge::onRequest(std::uint16_t, hollowreed::bridge::DataListReader&, hollowreed::bridge::DataListWriter&) {
    return false;
}

bool ScriptBridge::objectFreed(void*, int) { return false; }

}  // namespace Zephrin::Bridge
