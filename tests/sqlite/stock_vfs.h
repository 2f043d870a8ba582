// Debian's own "unix" VFS as a reference beside the layer's: it stays in SQLite's list behind ours
// and is registered again under the name "stock-unix" (tests and benchmarks).
#pragma once

#include <sqlite3.h>

#include <cstring>

namespace ztest {

inline const char* stockVfs() {
    static sqlite3_vfs copy = [] {
        sqlite3_initialize();
        sqlite3_vfs* ours = sqlite3_vfs_find("unix");
        sqlite3_vfs* found = ours;  // the layer is not registered in this process
        for (sqlite3_vfs* v = sqlite3_vfs_find(nullptr); v != nullptr; v = v->pNext)
            if (v != ours && std::strcmp(v->zName, "unix") == 0) found = v;
        sqlite3_vfs c = *found;
        c.zName = "stock-unix";
        c.pNext = nullptr;
        return c;
    }();
    static const bool registered = (sqlite3_vfs_register(&copy, 0), true);
    (void)registered;
    return "stock-unix";
}

}  // namespace ztest
