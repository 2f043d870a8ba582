// Bases that give each object of a class a handle in the class's process-wide registry for as
// long as the object lives. The registry is made on first use and never destroyed.
#pragma once

#include "quemo/handlemap.h"
#include "quemo/thread.h"

namespace hollowreed {

// No lock: for classes whose objects live on the main thread only.
template <typename T>
class HandleTrackedObject {
public:
    static HandleMap& registry() {
        static HandleMap* map = new HandleMap;
        return *map;
    }
    // The object registered under the handle, or null.
    static T* find(int handle) {
        void* entry = registry().find(handle);
        return entry == nullptr ? nullptr : static_cast<T*>(static_cast<HandleTrackedObject*>(entry));
    }

    HandleTrackedObject() : handle_(registry().add(this)) {}
    ~HandleTrackedObject() { registry().remove(handle_); }
    HandleTrackedObject(const HandleTrackedObject&) = delete;
    HandleTrackedObject& operator=(const HandleTrackedObject&) = delete;

    int handle() const { return handle_; }

private:
    int handle_;
};

// A registry and the mutex every add, remove and find takes.
struct GuardedRegistry {
    HandleMap map;
    quemo::Mutex mutex;
};

template <typename T>
class SafeHandleTrackedObject {
public:
    static GuardedRegistry& registry() {
        static GuardedRegistry* r = new GuardedRegistry;
        return *r;
    }
    // Callers that keep using the object hold registry().mutex across the find and the use.
    static T* findLocked(int handle) {
        void* entry = registry().map.find(handle);
        return entry == nullptr ? nullptr : static_cast<T*>(static_cast<SafeHandleTrackedObject*>(entry));
    }
    static T* find(int handle) {
        quemo::MutexLocker lock(&registry().mutex);
        return findLocked(handle);
    }

    SafeHandleTrackedObject() {
        quemo::MutexLocker lock(&registry().mutex);
        handle_ = registry().map.add(this);
    }
    ~SafeHandleTrackedObject() {
        quemo::MutexLocker lock(&registry().mutex);
        registry().map.remove(handle_);
    }
    SafeHandleTrackedObject(const SafeHandleTrackedObject&) = delete;
    SafeHandleTrackedObject& operator=(const SafeHandleTrackedObject&) = delete;

    int handle() const { return handle_; }

private:
    int handle_ = 0;
};

}  // namespace hollowreed
