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

int ScriptHandleTable::handleFor(void* value, unsigned role, int owner) {
    if (value == nullptr) return 0;
    if (auto known = handles_.find(value); known != handles_.end()) {
        Entry& entry = entries_.at(known->second);
        if (entry.owner == owner) {
            entry.roles |= role;
            return known->second;
        }
        entries_.erase(known->second);
        handles_.erase(known);
    }
    const int handle = newHandle();
    if (handle == 0) return 0;
    entries_.emplace(handle, Entry{value, role, owner});
    handles_.emplace(value, handle);
    return handle;
}

const ScriptHandleTable::Entry* ScriptHandleTable::find(int handle) const {
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : &it->second;
}

int ScriptHandleTable::handleOf(void* value) const {
    auto it = handles_.find(value);
    return it == handles_.end() ? 0 : it->second;
}

std::vector<int> ScriptHandleTable::handles(unsigned roles) const {
    std::vector<int> out;
    for (const auto& [handle, entry] : entries_)
        if ((entry.roles & roles) != 0) out.push_back(handle);
    return out;
}

void ScriptHandleTable::dropRoles(int handle, unsigned roles) {
    auto it = entries_.find(handle);
    if (it == entries_.end()) return;
    it->second.roles &= ~roles;
    if (it->second.roles != 0) return;
    handles_.erase(it->second.value);
    entries_.erase(it);
}

void ScriptHandleTable::dropOwnerRoles(int owner, unsigned roles) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.owner != owner || (it->second.roles &= ~roles) != 0) {
            ++it;
            continue;
        }
        handles_.erase(it->second.value);
        it = entries_.erase(it);
    }
}

}  // namespace Zephrin::Bridge
