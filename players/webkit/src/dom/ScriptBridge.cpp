#include "dom/ScriptBridge.h"

#include "quemo/log.h"

namespace Zephrin::Bridge {

bool ScriptBridge::onRequest(std::uint16_t, hollowreed::bridge::DataListReader&, hollowreed::bridge::DataListWriter&) {
    return false;
}

// No script object is held yet; without a context the release could not even be tried.
bool ScriptBridge::objectFreed(void* scriptContext, int) {
    if (scriptContext == nullptr) hollowreed::quemo::log(0, "ScriptBridge::objectFreed unable to unprotect object; no context");
    return false;
}

}  // namespace Zephrin::Bridge
