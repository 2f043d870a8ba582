#include "dom/ScriptHandles.h"

namespace Zephrin::Bridge {

// The next free number after the last one given out, wrapping within the script range, so a
// freed number comes back only after the others have been tried.
int ScriptHandleTable::newHandle() {
    constexpr long long kSpan = static_cast<long long>(kLastScriptHandle) - kFirstScriptHandle + 1;
    if (static_cast<long long>(entries_.size()) >= kSpan) return 0;
    do {
        last_ = last_ >= kLastScriptHandle || last_ < kFirstScriptHandle ? kFirstScriptHandle : last_ + 1;
    } while (entries_.count(last_) != 0);
    return last_;
}

int ScriptHandleTable::handleFor(void* value, unsigned role) {
    if (value == nullptr) return 0;
    auto known = handles_.find(value);
    if (known != handles_.end()) {
        entries_[known->second].roles |= role;
        return known->second;
    }
    const int handle = newHandle();
    if (handle == 0) return 0;
    entries_.emplace(handle, Entry{value, role});
    handles_.emplace(value, handle);
    return handle;
}

void* ScriptHandleTable::lookup(int handle, unsigned roles) const {
    auto it = entries_.find(handle);
    return it != entries_.end() && (it->second.roles & roles) != 0 ? it->second.value : nullptr;
}

unsigned ScriptHandleTable::roles(int handle) const {
    auto it = entries_.find(handle);
    return it == entries_.end() ? 0 : it->second.roles;
}

void ScriptHandleTable::dropRole(int handle, unsigned role) {
    auto it = entries_.find(handle);
    if (it == entries_.end()) return;
    it->second.roles &= ~role;
    if (it->second.roles != 0) return;
    handles_.erase(it->second.value);
    entries_.erase(it);
}

}  // namespace Zephrin::Bridge
