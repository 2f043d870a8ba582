/*
 * Maps opaque value pointers to integer handles in the script range and back, each entry holding a
 * role bitmask and an owner. handleFor reuses or creates a handle, newHandle picks the number, and
 * dropRoles or dropOwnerRoles clear role bits. An entry leaves both maps once no role bit remains,
 * so the two maps stay paired.
 */
#include "dom/ScriptHandles.h"

namespace Zephrin::Bridge {

// The next free number after the last one given out, wrapping within the script range, so a
// freed number comes back only after the others have been tried.
int ScriptHandleTable::newHandle() {
    constexpr long long kSpan = static_cast<long long>(kLastScriptHandle) - kFirstScriptHandle + 1;
    // With every number in the range taken, 0 is returned instead of searching forever.
    if (static_cast<long long>(entries_.size()) >= kSpan) return 0;
    do {
        // A last_ outside the range, such as 0 before the first call, restarts at
        // kFirstScriptHandle.
        last_ = last_ >= kLastScriptHandle || last_ < kFirstScriptHandle ? kFirstScriptHandle : last_ + 1;
    } while (entries_.find(last_) != nullptr);
    return last_;
}

int ScriptHandleTable::handleFor(void* value, unsigned role, int owner) {
    if (value == nullptr) return 0;
    if (const int* known = handles_.find(value)) {
        const int old = *known;
        Entry* entry = entries_.find(old);
        // The same owner keeps the handle and gains the role; another owner's value loses its old
        // entry and gets a fresh number.
        if (entry->owner == owner) {
            entry->roles |= role;
            return old;
        }
        entries_.erase(old);
        handles_.erase(value);
    }
    const int handle = newHandle();
    if (handle == 0 || !entries_.insert(handle, Entry{value, role, owner})) return 0;
    // A failed reverse insert removes the forward entry so neither map holds half a pair.
    if (!handles_.insert(value, handle)) {
        entries_.erase(handle);
        return 0;
    }
    return handle;
}

const ScriptHandleTable::Entry* ScriptHandleTable::find(int handle) const { return entries_.find(handle); }

int ScriptHandleTable::handleOf(void* value) const {
    const int* handle = handles_.find(value);
    return handle == nullptr ? 0 : *handle;
}

std::vector<int> ScriptHandleTable::handles(unsigned roles) const {
    std::vector<int> out;
    entries_.forEach([&](int handle, const Entry& entry) {
        if ((entry.roles & roles) != 0) out.push_back(handle);
    });
    return out;
}

void ScriptHandleTable::dropRoles(int handle, unsigned roles) {
    Entry* entry = entries_.find(handle);
    if (entry == nullptr) return;
    entry->roles &= ~roles;
    if (entry->roles != 0) return;
    handles_.erase(entry->value);
    entries_.erase(handle);
}

void ScriptHandleTable::dropOwnerRoles(int owner, unsigned roles) {
    // Handles are gathered first because dropRoles erases from entries_, which must not happen
    // inside forEach.
    std::vector<int> owned;
    entries_.forEach([&](int handle, const Entry& entry) {
        if (entry.owner == owner) owned.push_back(handle);
    });
    for (int handle : owned) dropRoles(handle, roles);
}

}  // namespace Zephrin::Bridge
