// The script bridge the DOM bridge owns. Until script values cross the bridge it serves nothing:
// onRequest declines every id and objectFreed frees nothing (logging when it has no context).
#pragma once

#include <cstdint>

#include "bridge/DataList.h"

namespace Zephrin::Bridge {

class DOMBridge;

class ScriptBridge {
public:
    explicit ScriptBridge(DOMBridge* bridge) : bridge_(bridge) {}
    // True when the id was handled (its block is 0x8080 to 0x808B).
    bool onRequest(std::uint16_t id, hollowreed::bridge::DataListReader& payload,
                   hollowreed::bridge::DataListWriter& reply);
    // Releases the script object the Java side held under the handle; false when it could not.
    bool objectFreed(void* scriptContext, int handle);
    DOMBridge* domBridge() const { return bridge_; }

private:
    DOMBridge* bridge_;
};

}  // namespace Zephrin::Bridge
