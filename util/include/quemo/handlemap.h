// The registry that hands out integer handles for objects the Java side names.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace hollowreed {

// Handles run 1, 2, 3, ... through every 32-bit value except 0 (negative numbers past
// 0x7FFFFFFF), skip handles still in use and wrap to 1. 0 means "none". No lock of its own.
class HandleMap {
public:
    // The next free handle after the last one given out; 0 when every handle is taken.
    int add(void* object);
    // The stored pointer, or null for a handle that is not in the map.
    void* find(int handle) const;
    // Erases the entry; an unknown handle is ignored.
    void remove(int handle);
    // The handles in use, in ascending (unsigned) order.
    std::vector<int> handles() const;

private:
    friend struct HandleMapTestAccess;
    // Keyed in unsigned order, so the search for a free handle walks the same order as the
    // handles are counted, across 0x7FFFFFFF -> 0x80000000 and the wrap to 1.
    std::map<std::uint32_t, void*> entries_;
    std::uint32_t last_ = 0;
};

}  // namespace hollowreed
