// The sandbox root under which every simulated path resolves.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "internal.h"

namespace simhost {
namespace {
std::mutex gRootLock;
std::string* gRoot = nullptr;  // never destroyed: calls may arrive during exit
std::atomic<std::uint32_t> gRootGeneration{0};
}  // namespace

void setRoot(const std::string& directory) {
    std::lock_guard g(gRootLock);
    if (gRoot == nullptr) gRoot = new std::string;
    *gRoot = directory;
    gRootGeneration.fetch_add(1, std::memory_order_release);
}

namespace detail {
std::uint32_t rootGeneration() { return gRootGeneration.load(std::memory_order_acquire); }
}  // namespace detail

std::string root() {
    std::lock_guard g(gRootLock);
    if (gRoot == nullptr) {
        gRoot = new std::string;
        if (const char* env = std::getenv("ZEPHRIN_ROOT")) *gRoot = env;
    }
    return *gRoot;
}

}  // namespace simhost
