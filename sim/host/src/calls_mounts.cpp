// Mount points of the simulated phone's media cards and the ismount call (0x4e).
//
// "/media/mmc" and "/media/usd" are sandbox directories, mounted from the start. Each mount gives
// the point a new two-word identity (a process-wide mount serial and a hash of the point's name),
// so a caller that compares identities before and after an operation sees a remount in between.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace simhost {
namespace h = zlibc::host;
using namespace detail;

namespace {

struct MountPoint {
    std::string path;
    bool mounted = false;
    std::uint32_t identity[2] = {0, 0};
};

struct Mounts {
    std::mutex lock;
    std::vector<MountPoint> points;
    std::uint32_t serial = 0;
};

std::uint32_t nameHash(const std::string& s) {
    std::uint32_t x = 2166136261u;
    for (unsigned char c : s) x = (x ^ c) * 16777619u;
    return x;
}

// Under the lock.
void mountLocked(Mounts& m, MountPoint& p) {
    p.mounted = true;
    p.identity[0] = ++m.serial;
    p.identity[1] = nameHash(p.path);
}

Mounts& mounts() {
    static Mounts* m = [] {
        auto* t = new Mounts;  // never destroyed: calls may arrive during exit
        for (const char* p : {"/media/mmc", "/media/usd"}) {
            t->points.push_back(MountPoint{p});
            mountLocked(*t, t->points.back());
        }
        return t;
    }();
    return *m;
}

MountPoint* find(Mounts& m, const std::string& path) {
    for (auto& p : m.points)
        if (p.path == path) return &p;
    return nullptr;
}

// Makes the point's directory beneath the sandbox root (and its parents).
void makeDirectory(const std::string& point) {
    const std::string r = root();
    if (r.empty()) return;
    std::string path = r;
    std::size_t from = 1;
    while (from <= point.size()) {
        std::size_t slash = point.find('/', from);
        if (slash == std::string::npos) slash = point.size();
        path = r + point.substr(0, slash);
        ::mkdir(path.c_str(), 0700);
        from = slash + 1;
    }
}

// 1 with the identity when the point is mounted; 0 when it is known and not mounted; -1 with 22
// for a path that is no mount point.
std::intptr_t ismountCall(const Args& a) {
    const char* point = ptr<const char>(a.a[0]);
    auto* identity = ptr<std::uint32_t>(a.a[1]);
    if (point == nullptr) return fail(h::kEFAULT);
    Mounts& m = mounts();
    bool mounted;
    std::string path;
    {
        std::lock_guard g(m.lock);
        MountPoint* p = find(m, point);
        if (p == nullptr) return fail(h::kEINVAL);
        mounted = p->mounted;
        if (mounted && identity != nullptr) std::memcpy(identity, p->identity, sizeof p->identity);
        path = p->path;
    }
    if (mounted) makeDirectory(path);
    return mounted ? 1 : 0;
}

}  // namespace

void mount(const std::string& point) {
    Mounts& m = mounts();
    std::lock_guard g(m.lock);
    MountPoint* p = find(m, point);
    if (p == nullptr) {
        m.points.push_back(MountPoint{point});
        p = &m.points.back();
    }
    mountLocked(m, *p);
}

void unmount(const std::string& point) {
    Mounts& m = mounts();
    std::lock_guard g(m.lock);
    if (MountPoint* p = find(m, point)) p->mounted = false;
}

void remount(const std::string& point) {
    unmount(point);
    mount(point);
}

namespace detail {

void registerMountCalls(Table& t) { t[h::kIsMount] = ismountCall; }

}  // namespace detail
}  // namespace simhost
