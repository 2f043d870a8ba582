// zephrin-sim: the phone simulator's host executable. It exports the host's gate, sets the
// sandbox root, loads the library with dlopen(RTLD_NOW | RTLD_LOCAL) and calls its exported
// main on a thread of its own with the KEY VALUE pairs of its command line. The first thread
// waits for SIGTERM or SIGINT, removes the host objects of its sandbox and ends with 0.
//
//   zephrin-sim --root SANDBOX [--library PATH] [KEY VALUE]...
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "simhost/host.h"
#include "simhost/names.h"

namespace {

using LibraryMain = int (*)(int, char**);

struct Start {
    LibraryMain entry;
    std::vector<char*> argv;
};

void* runLibrary(void* argument) {
    auto* start = static_cast<Start*>(argument);
    start->entry(static_cast<int>(start->argv.size()) - 1, start->argv.data());
    return nullptr;
}

// The semaphores and shared memory of this sandbox in /dev/shm: "sem.zephrin.<token>.*" and
// "zephrin.<token>.*".
void removeHostObjects(const std::string& root) {
    const std::string token = simhost::names::sandboxToken(root);
    if (token.empty()) return;
    const std::string prefix = "zephrin." + token + ".";
    DIR* dir = ::opendir("/dev/shm");
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) == 0 || name.rfind("sem." + prefix, 0) == 0) names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) ::unlink(("/dev/shm/" + name).c_str());
}

int usage() {
    std::fprintf(stderr, "usage: zephrin-sim --root SANDBOX [--library PATH] [KEY VALUE]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, library = ZEPHRIN_LIBRARY;
    Start start;
    static char program[] = "ZephrinWebKit";
    start.argv.push_back(program);
    for (int i = 1; i < argc; ++i) {
        if (i + 1 >= argc) return usage();
        if (std::strcmp(argv[i], "--root") == 0) {
            root = argv[++i];
        } else if (std::strcmp(argv[i], "--library") == 0) {
            library = argv[++i];
        } else {
            start.argv.push_back(argv[i]);
            start.argv.push_back(argv[++i]);
        }
    }
    start.argv.push_back(nullptr);
    if (root.empty()) return usage();

    // Every thread, the library's included, inherits the mask: the signals reach sigwait only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    simhost::setRoot(root);  // the library's static initialisers already call the host
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 1;
    }
    start.entry = reinterpret_cast<LibraryMain>(::dlsym(handle, "main"));
    if (start.entry == nullptr) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 1;
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, &runLibrary, &start) != 0) {
        std::fprintf(stderr, "zephrin-sim: cannot start the library's thread\n");
        return 1;
    }
    int signal = 0;
    sigwait(&stop, &signal);
    removeHostObjects(root);
    ::_exit(0);  // the library never shuts down: no exit handlers run beside its threads
}
