// The sandbox root under which every simulated path resolves.
#include <cstdlib>
#include <mutex>

#include "internal.h"

namespace simhost {
namespace {
std::mutex gRootLock;
std::string* gRoot = nullptr;  // never destroyed: calls may arrive during exit
}  // namespace

void setRoot(const std::string& directory) {
    std::lock_guard g(gRootLock);
    if (gRoot == nullptr) gRoot = new std::string;
    *gRoot = directory;
}

std::string root() {
    std::lock_guard g(gRootLock);
    if (gRoot == nullptr) {
        gRoot = new std::string;
        if (const char* env = std::getenv("ZEPHRIN_ROOT")) *gRoot = env;
    }
    return *gRoot;
}

}  // namespace simhost
