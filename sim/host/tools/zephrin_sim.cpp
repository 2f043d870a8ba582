// zephrin-sim: the phone simulator's host executable. It exports the host's gate, sets the
// sandbox root, loads the library with dlopen(RTLD_NOW | RTLD_LOCAL) and calls its exported
// main on a thread of its own with the KEY VALUE pairs of its command line. The first thread
// waits for SIGTERM or SIGINT, removes the host objects of its sandbox (its semaphores, shared
// memory and the bridges' named pipes) and ends with 0.
//
// Before anything starts it checks that the sandbox root exists and that a Java side listens at
// its "/services/jvm" (the library's start-up would otherwise end in its crash line and leave a
// semaphore behind): either failure is one line and exit 1; then it prints one line,
// "zephrin-sim: connected to the Java side at ...".
//
//   zephrin-sim --root SANDBOX [--library PATH] [KEY VALUE]...
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "simhost/confined_socket.h"
#include "simhost/host.h"
#include "simhost/names.h"
#include "ztools/output.h"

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

// The bridges' wake-up and stop pipes of this process in the sandbox's "/sys/fifo":
// "bridge_<type>_<pid>" and "bridge_<type>_<pid>_stop" (hexadecimal), FIFOs only.
void removeBridgePipes(const std::string& root) {
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int dirFd = rootFd < 0 ? -1 : simhost::confined::openBeneath(rootFd, "/sys/fifo", O_DIRECTORY);
    if (rootFd >= 0) ::close(rootFd);
    const int listFd = dirFd < 0 ? -1 : ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (dir == nullptr) {
        if (listFd >= 0) ::close(listFd);
        if (dirFd >= 0) ::close(dirFd);
        return;
    }
    char pid[16];
    std::snprintf(pid, sizeof pid, "_%x", static_cast<unsigned>(::getpid()));
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("bridge_", 0) != 0) continue;
        const std::size_t at = name.find(pid, 7);
        const std::string rest = at == std::string::npos ? "x" : name.substr(at + std::strlen(pid));
        if (rest.empty() || rest == "_stop") names.push_back(name);
    }
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(st.st_mode))
            ::unlinkat(dirFd, name.c_str(), 0);
    }
    ::closedir(dir);
    ::close(dirFd);
}

// Why the library cannot start in `root`: the root is missing, or no Java side listens at its
// channel socket. Empty when it can.
std::string cannotStart(const std::string& root) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) return "the sandbox root " + root + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "the sandbox root " + root + ": Not a directory";
    const std::string socket = simhost::channelSocket();
    std::string dir, name;
    const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int dirFd = rootFd < 0 || !simhost::confined::splitLast(socket, dir, name)
                          ? -1
                          : simhost::confined::openBeneath(rootFd, dir.c_str(), O_DIRECTORY);
    bool live = dirFd >= 0 && simhost::confined::listensAt(dirFd, name.c_str());
    // A socket that is there but refuses may be a Java side between its bind and its listen:
    // asked again for up to 2 s (a stale one stays refused).
    for (int tries = 0; !live && dirFd >= 0 && tries < 20; ++tries) {
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) break;
        ::usleep(100000);
        live = simhost::confined::listensAt(dirFd, name.c_str());
    }
    if (dirFd >= 0) ::close(dirFd);
    if (rootFd >= 0) ::close(rootFd);
    if (!live)
        return "no Java side listens at " + root + socket + " (start zephrin-java --root " + root + " first)";
    return "";
}

constexpr const char* kHelp =
    "usage: zephrin-sim --root SANDBOX [--library PATH] [KEY VALUE]...\n"
    "Runs the library on the simulated host in the sandbox root SANDBOX, against the Java side that\n"
    "listens there (start zephrin-java --root SANDBOX first). SIGINT or SIGTERM ends it and removes\n"
    "the sandbox's semaphores, shared memory and the bridges' pipes.\n"
    "  --root SANDBOX   the sandbox root (required)\n"
    "  --library PATH   the library to load (default " ZEPHRIN_LIBRARY ")\n"
    "  KEY VALUE        pairs handed to the library's main (its environment, such as HEAP_LIMIT 1000)\n"
    "  --help           print this and exit\n";

int usage(const std::string& message) {
    std::fprintf(stderr, "zephrin-sim: %s (zephrin-sim --help says more)\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ztools::checkOutputAtExit("zephrin-sim");
    std::string root, library = ZEPHRIN_LIBRARY;
    Start start;
    static char program[] = "ZephrinWebKit";
    start.argv.push_back(program);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        }
        if (i + 1 >= argc) return usage(std::string(argv[i]) + " needs a value");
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
    if (root.empty()) return usage("no sandbox root: give --root SANDBOX");
    if (const std::string problem = cannotStart(root); !problem.empty()) {
        std::fprintf(stderr, "zephrin-sim: %s\n", problem.c_str());
        return 1;
    }
    std::fprintf(stderr, "zephrin-sim: connected to the Java side at %s%s\n", root.c_str(),
                 simhost::channelSocket().c_str());

    // Every thread, the library's included, inherits the mask: the signals reach sigwait only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    simhost::setRoot(root);  // the library's static initialisers already call the host
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "zephrin-sim: %s\n", ::dlerror());
        removeHostObjects(root);
        return 1;
    }
    start.entry = reinterpret_cast<LibraryMain>(::dlsym(handle, "main"));
    if (start.entry == nullptr) {
        std::fprintf(stderr, "zephrin-sim: %s\n", ::dlerror());
        removeHostObjects(root);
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
    removeBridgePipes(root);
    ::_exit(0);  // the library never shuts down: no exit handlers run beside its threads
}
