// Process-wide state of the memory code: built on first use in static storage (never on the main
// heap, which may not exist yet or may be exhausted) and never destroyed (other threads may use
// it while the process exits).
#pragma once

#include <new>

namespace Zephrin::Platform {

// One object per (T, Tag): two objects of one type need two tags.
template <typename T, typename Tag = T>
T& lasting() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T;
    return *object;
}

}  // namespace Zephrin::Platform
