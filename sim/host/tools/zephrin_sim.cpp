// zephrin-sim: the phone simulator's host executable. It exports the host's gate, sets the
// sandbox root, loads the library with dlopen(RTLD_NOW | RTLD_LOCAL) and calls its exported
// main on a thread of its own with the KEY VALUE pairs of its command line. The library never
// shuts down; the process is ended from outside, and this program is that outside: its first
// thread waits for SIGTERM or SIGINT, for the end of the channels to the Java side (once the
// library had one and none is open any more, the Java side is gone), or for a fatal signal (the
// library's crash line ends in abort). Then nothing more is made or said by the library's threads,
// what the library's standard streams hold is written out, the host objects the process made are
// removed (its semaphores, shared memory and the bridges' named pipes; nothing of another
// process's), and the last line says why: "zephrin-sim: got SIGTERM; ending", "zephrin-sim: the
// Java side closed the channels; ending". It ends with 0, or as the fatal signal says; when the
// standard output lost what was written to it, it says so ("zephrin-sim: cannot write standard
// output: ...") and ends with 1. The library's output and the host's debug lines go to the log in
// whole lines (simhost::writeWholeLines).
//
// Before anything starts it checks that the sandbox root exists, that no other simulator runs on
// it (one per root: the root directory is locked for the simulator's life) and that a Java side
// listens at its "/services/jvm" (the library's start-up would otherwise end in its crash line):
// each failure is one line and exit 1. Holding the lock, it removes what an earlier simulator on
// the root left (one killed by SIGKILL cannot remove it itself) and says so in one line; then it
// prints one line, "zephrin-sim: connected to the Java side at ...". A word in a key's place that
// starts with "-" is an unknown option (one line, exit 2).
//
//   zephrin-sim --root SANDBOX [--library PATH] [KEY VALUE]...
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "simhost/confined_socket.h"
#include "simhost/host.h"
#include "simhost/names.h"
#include "ztools/output.h"

namespace zlibc {
struct FILE;  // the library's stream record
}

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

// The fatal signals: the library's crash line ends in abort. The process's end is the first
// thread's work (endRun): a handler notes the signal, wakes that thread and keeps its own thread
// where it is, so that what the process made is removed, and what it said is written out, while
// nothing else is made or said; the process then ends as the signal says. A thread interrupted
// inside a host call (it may hold one of the host's locks) goes on when the signal was sent, and
// a fault there, or on the first thread, removes what the process made at once and ends the
// process as it would have.
constexpr int kFatal[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
struct sigaction gBefore[sizeof kFatal / sizeof kFatal[0]];
std::atomic<int> gFatalSignal{0};
int gFatalWake = -1;  // an eventfd the first thread polls
pid_t gFirstThread = 0;

void restoreBefore(int signal) {
    for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i)
        if (kFatal[i] == signal) ::sigaction(signal, &gBefore[i], nullptr);
}

void onFatalSignal(int signal, siginfo_t* info, void*) {
    const int saved = errno;
    int none = 0;
    gFatalSignal.compare_exchange_strong(none, signal);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(gFatalWake, &one, sizeof one);
    const bool fault = info->si_code > 0;
    if (::gettid() != gFirstThread && !simhost::insideHostCall()) {
        for (;;) ::pause();  // the first thread ends the process
    }
    if (fault) {  // it comes back when the handler returns: nothing can wait for the first thread
        simhost::removeCreatedObjects();
        simhost::flushConsole();
        restoreBefore(signal);
    }
    errno = saved;
}

void removeOnFatalSignals() {
    gFirstThread = ::gettid();
    gFatalWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i) {
        struct sigaction action {};
        action.sa_sigaction = onFatalSignal;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(kFatal[i], &action, &gBefore[i]);
    }
}

// What the library's standard streams hold (its standard error keeps 25 bytes, often a line's
// head) goes out when the process ends, as a C runtime's exit would write it: through the
// library's exported zlibc::fflush on its zlibc::stdout and zlibc::stderr (the stream record's
// type is the library's own: only pointers to it pass here).
struct LibraryStreams {
    int (*flush)(zlibc::FILE*) = nullptr;
    zlibc::FILE** out = nullptr;
    zlibc::FILE** err = nullptr;

    void find(void* library) {
        flush = reinterpret_cast<int (*)(zlibc::FILE*)>(::dlsym(library, "_ZN5zlibc6fflushEPNS_4FILEE"));
        out = static_cast<zlibc::FILE**>(::dlsym(library, "_ZN5zlibc6stdoutE"));
        err = static_cast<zlibc::FILE**>(::dlsym(library, "_ZN5zlibc6stderrE"));
    }
    void flushAll() const {
        if (flush == nullptr) return;
        for (zlibc::FILE** stream : {out, err})
            if (stream != nullptr && *stream != nullptr) flush(*stream);
    }
};
LibraryStreams gStreams;

// Ends the run on the first thread: the other threads make and say nothing more; what the
// library said goes out in whole lines, what the process made is removed, and the last line says
// why the simulator ends. A lost standard output makes the exit status 1 (with its line); a fatal
// signal ends the process as it says.
[[noreturn]] void endRun(const std::string& why) {
    simhost::beginEnd();
    gStreams.flushAll();
    simhost::flushConsole();
    simhost::removeCreatedObjects();
    std::fprintf(stderr, "zephrin-sim: %s; ending\n", why.c_str());
    int code = 0;
    if (const int error = simhost::standardOutputError(); error != 0) {
        ztools::reportWriteFailure("standard output", error);
        code = 1;
    }
    std::fflush(stderr);
    if (const int signal = gFatalSignal.load(); signal != 0) {
        ::signal(signal, SIG_DFL);
        sigset_t just;
        sigemptyset(&just);
        sigaddset(&just, signal);
        pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
        ::raise(signal);
    }
    ::_exit(code);  // the library never shuts down: no exit handlers run beside its threads
}

std::string signalName(int signal) {
    const char* abbreviation = ::sigabbrev_np(signal);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + std::to_string(signal);
}

// Locks the root for this simulator's life (the descriptor stays open; the lock goes with the
// process, however it ends). False when another simulator holds it; `locked` says whether this
// one does (a root it cannot open is reported by the root's own check).
bool lockRoot(const std::string& root, bool& locked) {
    locked = false;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return locked = true;
    ::close(fd);
    return false;
}

// Whether `name` is `pattern` whole, where "%d" stands for decimal digits, "%x" for lowercase hex
// digits, and "%P" and "%p" for a process id in decimal and in hex (put in `pid`).
bool namedByProcess(const char* name, const char* pattern, pid_t& pid) {
    pid = 0;
    while (*pattern != 0) {
        if (*pattern != '%') {
            if (*pattern++ != *name++) return false;
            continue;
        }
        const char kind = pattern[1];
        const bool hex = kind == 'x' || kind == 'p';
        const char* digits = name;
        long value = 0;
        for (;; ++name) {
            const int digit = *name >= '0' && *name <= '9' ? *name - '0'
                              : hex && *name >= 'a' && *name <= 'f' ? *name - 'a' + 10
                                                                      : -1;
            if (digit < 0) break;
            value = value * (hex ? 16 : 10) + digit;
            if (value > 0x7fffffff) return false;
        }
        if (name == digits) return false;
        if (kind == 'P' || kind == 'p') pid = static_cast<pid_t>(value);
        pattern += 2;
    }
    return *name == 0 && pid > 0;
}

// Whether a process other than this one runs under `pid` (a process of another user too).
bool anotherProcessRuns(pid_t pid) {
    return pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM);
}

// Removes the entries of the directory `dirFd` (closed here) of the type `type` named by one of
// `patterns` after a process that no longer runs; answers how many went.
int removeLeftEntries(int dirFd, mode_t type, const std::vector<std::string>& patterns) {
    DIR* dir = dirFd < 0 ? nullptr : ::fdopendir(dirFd);
    if (dir == nullptr) {
        if (dirFd >= 0) ::close(dirFd);
        return 0;
    }
    int removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        for (const std::string& pattern : patterns) {
            pid_t pid;
            struct stat st;
            if (!namedByProcess(entry->d_name, pattern.c_str(), pid)) continue;
            if (!anotherProcessRuns(pid) && ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                (st.st_mode & S_IFMT) == type && ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
                ++removed;
            break;
        }
    }
    ::closedir(dir);
    return removed;
}

// Removes what an earlier simulator on `root` left when it could not remove it itself (SIGKILL):
// called with the root's lock held and before the library starts, so no simulator runs on the
// root and this one has made nothing yet. The library names each such object after the process
// that made it: in /dev/shm, after the root's "zephrin.<token>." (see simhost/names.h), the
// bridges' block, the graphics heap and the semaphores of the rings, the out-of-memory
// confirmation and the canvas; in the sandbox, the bridges' wake-up pipes. An object goes only
// when the process it is named after no longer runs (or has this one's id, taken over from a
// process that ended): the objects of a Java side on the root, of a test or a tool that runs the
// library on it, are named after a process that runs and stay. (The Java side itself makes only
// ring semaphores, when it attaches to a bridge whose semaphore is missing, named after the
// simulator: once that simulator is gone they are its run's leftovers too.) Says how many went,
// in one line.
void removeWhatAnEarlierRunLeft(const std::string& root) {
    const std::string token = simhost::names::sandboxToken(root);
    if (token.empty()) return;
    const std::string sem = "sem.zephrin." + token + ".sys.sem.", shm = "zephrin." + token + ".shm.";
    int removed = removeLeftEntries(::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC), S_IFREG,
                                    {shm + "BridgeManager.%P", shm + "ZephrinWebKitHeap.%P", sem + "Fifo.%x.%P.O2I",
                                     sem + "Fifo.%x.%P.I2O", sem + "OOM.%P.%d", sem + "canvas%P-%d"});
    removed += removeLeftEntries(simhost::openConfined(root, "/sys/fifo", O_RDONLY | O_DIRECTORY, 0), S_IFIFO,
                                 {"bridge_%x_%p", "bridge_%x_%p_stop"});
    if (removed > 0)
        std::fprintf(stderr, "zephrin-sim: removed %d objects an earlier run on %s left\n", removed, root.c_str());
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
    "listens there (start zephrin-java --root SANDBOX first); one simulator per root. SIGINT or\n"
    "SIGTERM ends it, and so does the end of the Java side; it then removes the semaphores, shared\n"
    "memory and bridges' pipes it made (what a simulator killed by SIGKILL left on the root goes\n"
    "when the next one starts).\n"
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
        const bool option = std::strcmp(argv[i], "--root") == 0 || std::strcmp(argv[i], "--library") == 0;
        // The library's keys are names: a word in a key's place that looks like an option is one.
        if (!option && argv[i][0] == '-' && argv[i][1] != 0) return usage(std::string("unknown option ") + argv[i]);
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
    bool locked = false;
    if (struct stat st; ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !lockRoot(root, locked)) {
        std::fprintf(stderr, "zephrin-sim: another simulator runs on %s\n", root.c_str());
        return 1;
    }
    if (const std::string problem = cannotStart(root); !problem.empty()) {
        std::fprintf(stderr, "zephrin-sim: %s\n", problem.c_str());
        return 1;
    }
    if (locked) removeWhatAnEarlierRunLeft(root);
    std::fprintf(stderr, "zephrin-sim: connected to the Java side at %s%s\n", root.c_str(),
                 simhost::channelSocket().c_str());

    // Every thread, the library's included, inherits the mask: the signals reach sigwait only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
    const int channelsEnded = simhost::channelsEndedDescriptor();
    removeOnFatalSignals();
    if (signals < 0 || channelsEnded < 0 || gFatalWake < 0) {
        std::fprintf(stderr, "zephrin-sim: cannot wait for the end: %s\n", std::strerror(errno));
        return 1;
    }
    simhost::writeWholeLines();  // the log gets lines of many threads: none inside another

    simhost::setRoot(root);  // the library's static initialisers already call the host
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "zephrin-sim: %s\n", ::dlerror());
        return 1;  // the objects made meanwhile go at exit
    }
    start.entry = reinterpret_cast<LibraryMain>(::dlsym(handle, "main"));
    if (start.entry == nullptr) {
        std::fprintf(stderr, "zephrin-sim: %s\n", ::dlerror());
        return 1;
    }

    gStreams.find(handle);

    pthread_t thread;
    if (pthread_create(&thread, nullptr, &runLibrary, &start) != 0) {
        std::fprintf(stderr, "zephrin-sim: cannot start the library's thread\n");
        return 1;
    }
    pollfd ends[3] = {{signals, POLLIN, 0}, {channelsEnded, POLLIN, 0}, {gFatalWake, POLLIN, 0}};
    while (gFatalSignal.load() == 0 && ::poll(ends, 3, -1) < 0 && errno == EINTR) {
    }
    if (const int fatal = gFatalSignal.load(); fatal != 0) endRun("got " + signalName(fatal));
    if (ends[0].revents != 0) {
        signalfd_siginfo got{};
        const bool read = ::read(signals, &got, sizeof got) == static_cast<ssize_t>(sizeof got);
        endRun("got " + signalName(read ? static_cast<int>(got.ssi_signo) : SIGTERM));
    }
    endRun("the Java side closed the channels");
}
