// The numbers under which engine script values (contexts, global objects, objects handed to the
// Java side) travel on the wire. Engine values are pointer-wide; the wire carries 32 bits, so
// each value the Java side may name gets a handle from 0x40000000 up (DOM handles lie below),
// and every number that comes back is looked up here before it reaches the engine. A value
// keeps one handle while any of its roles holds. Main thread only.
#pragma once

#include <cstddef>
#include <unordered_map>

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

    // The value's handle, made on first use, with the role added. 0 for a null value, or when
    // every handle is in use.
    int handleFor(void* value, unsigned role);
    // The value under the handle when its entry holds one of the roles; null otherwise.
    void* lookup(int handle, unsigned roles) const;
    unsigned roles(int handle) const;
    // Takes a role away; the entry (and its handle) goes with its last role.
    void dropRole(int handle, unsigned role);
    std::size_t size() const { return entries_.size(); }

    // For tests: the number the next new handle is searched from.
    void setLastHandle(int handle) { last_ = handle; }

private:
    struct Entry {
        void* value;
        unsigned roles;
    };
    int newHandle();

    std::unordered_map<int, Entry> entries_;
    std::unordered_map<void*, int> handles_;
    int last_ = kFirstScriptHandle - 1;
};

}  // namespace Zephrin::Bridge
