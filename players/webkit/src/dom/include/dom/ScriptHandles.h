// The numbers under which engine script values (contexts, global objects, objects handed to the
// Java side) travel on the wire. Engine values are pointer-wide; the wire carries 32 bits, so
// each value the Java side may name gets a handle from 0x40000000 up (DOM handles lie below),
// and every number that comes back is looked up here before it reaches the engine. An entry
// also records its owner (the handle of the player whose page the value belongs to), so a value
// of a page that is gone is never taken for a new one at the same address. A value keeps one
// handle while any of its roles holds. Main thread only.
#pragma once

#include <cstddef>
#include <vector>

#include "dom/FlatHashMap.h"

namespace Zephrin::Bridge {

constexpr int kFirstScriptHandle = 0x40000000;
constexpr int kLastScriptHandle = 0x7FFFFFFF;

class ScriptHandleTable {
public:
    // Why a value is in the table; an entry may hold several.
    enum Role : unsigned {
        kContext = 1,       // a page's script context
        kGlobalObject = 2,  // a frame's global object
        kProtected = 4,     // an object handed out by reference and protected for the Java side
    };
    struct Entry {
        void* value;
        unsigned roles;
        int owner;
    };

    // The value's handle with the role added, made on first use. A value entered under another
    // owner gets a new entry (the old one's handle goes). 0 for a null value, when every
    // handle is in use, or when the table cannot grow.
    int handleFor(void* value, unsigned role, int owner);
    // Null for a handle that is not in the table.
    const Entry* find(int handle) const;
    // 0 for a value that is not in the table.
    int handleOf(void* value) const;
    // Takes roles away; the entry (and its handle) goes with its last role.
    void dropRoles(int handle, unsigned roles);
    // Takes the roles away from every entry of the owner (its page is gone); entries left
    // without a role go.
    void dropOwnerRoles(int owner, unsigned roles);
    std::size_t size() const { return entries_.size(); }
    // The handles whose entries hold one of the roles, in no particular order.
    std::vector<int> handles(unsigned roles) const;

    // For tests: the number the next new handle is searched from.
    void setLastHandle(int handle) { last_ = handle; }

private:
    int newHandle();

    FlatHashMap<int, Entry, HandleHash> entries_;
    FlatHashMap<void*, int, PointerHash> handles_;
    int last_ = kFirstScriptHandle - 1;
};

}  // namespace Zephrin::Bridge
