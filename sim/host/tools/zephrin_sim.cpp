// zephrin-sim: the phone simulator's host executable. It exports the host's gate, sets the
// sandbox root, loads the library with dlopen(RTLD_NOW | RTLD_LOCAL) and calls its exported
// main on a thread of its own with the KEY VALUE pairs of its command line. The library never
// shuts down; the process is ended from outside, and this program is that outside: its first
// thread waits for SIGTERM, SIGINT or another signal that would end the process (SIGHUP, SIGQUIT,
// SIGUSR1, ...: simhost/ending_signals.h), for the end of the channels to the Java side (once the
// library had one and none is open any more, the Java side is gone), or for a fatal signal (the
// library's crash line ends in abort). Then nothing more is made or said by the library's threads,
// what the library's standard streams hold is written out, the host objects the process made are
// removed (its semaphores, shared memory and the bridges' named pipes; nothing of another
// process's), and the last line says why: "zephrin-sim: got SIGTERM; ending", "zephrin-sim: the
// Java side closed the channels; ending". The library's own exit (its exit call) ends it the same
// way: "zephrin-sim: the library exited with status 3; ending", exit 3. It ends with 0 (or the
// library's status), or as the fatal signal says; when the
// standard output lost what was written to it, it says so ("zephrin-sim: cannot write standard
// output: ...") and ends with 1. The library's output and the host's debug lines go to the log in
// whole lines (simhost::writeWholeLines).
//
// Before anything starts it checks that the sandbox root exists, that no other simulator runs on
// it (one per root: the root directory is locked for the simulator's life) and that a Java side
// listens at its "/services/jvm" (the library's start-up would otherwise end in its crash line):
// each failure is one line and exit 1, as is a file-size limit (ulimit -f) whose hard limit is
// below the library's largest file in /dev/shm (a soft one is raised). Those signals end it by
// its own road, with its last line, from the first lines of main on. Holding the lock, it
// removes what an earlier simulator on the root left (one killed by SIGKILL cannot remove it
// itself) and says so in one line; then it prints one line, "zephrin-sim: connected to the Java
// side at ...". A word in a key's place that starts with "-" is an unknown option (one line,
// exit 2).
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
#include <sys/resource.h>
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
#include "simhost/ending_signals.h"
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

// The fatal signals: the library's crash line ends in abort. The process's end is one thread's
// work, done once: the thread that began it (simhost::beginEnd) removes what the process made,
// writes out what it said and the last line, and ends the process; every other thread, the first
// one included, then waits for that end, since two ends at once would each skip the objects the
// other holds and the first to finish would cut the other short. A handler notes the signal,
// wakes the first thread and keeps its own thread where it is, and the first thread ends the
// process (endRun), while nothing else is made or said; the process then ends as the signal
// says. A thread interrupted inside a host call (it may hold one of the host's locks) goes on
// when the signal was sent. A fault there, or on the first thread, comes back when the handler
// returns, and the thread may hold a lock the first thread's end would wait for: that thread
// ends the process itself, in the handler, unless another thread began the end already.
constexpr int kFatal[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
struct sigaction gBefore[sizeof kFatal / sizeof kFatal[0]];
std::atomic<int> gFatalSignal{0};
std::atomic<pid_t> gEnding{0};  // the thread that ends the process
int gFatalWake = -1;  // an eventfd the first thread polls
pid_t gFirstThread = 0;

void restoreBefore(int signal) {
    for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i)
        if (kFatal[i] == signal) ::sigaction(signal, &gBefore[i], nullptr);
}

// Whether the calling thread ends the process: it began the end now, or did before.
bool endsHere() {
    const pid_t self = ::gettid();
    if (simhost::beginEnd()) {
        gEnding.store(self);
        return true;
    }
    return gEnding.load() == self;
}

[[noreturn]] void waitForTheEnd() {
    for (;;) ::pause();  // the thread that began the end ends the process
}

// Writes `text` to standard error (async-signal-safe).
void say(const char* text) {
    for (std::size_t n = std::strlen(text); n > 0;) {
        const ssize_t w = ::write(2, text, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

// The end in the handler of a fault that comes back when the handler returns (async-signal-safe:
// the library's streams keep what they hold, and the host's held pieces stay unsaid when the
// interrupted thread holds their lock). The fault then ends the process as it would have.
void endInHandler(int signal) {
    simhost::removeCreatedObjects();
    simhost::flushConsole();
    const char* abbreviation = ::sigabbrev_np(signal);
    say("zephrin-sim: got SIG");
    say(abbreviation != nullptr ? abbreviation : "NAL");
    say("; ending\n");
    if (const int error = simhost::standardOutputError(); error != 0) {
        const char* cause = ::strerrordesc_np(error);
        say("zephrin-sim: cannot write standard output: ");
        say(cause != nullptr ? cause : "Input/output error");
        say("\n");
    }
    restoreBefore(signal);
}

void onFatalSignal(int signal, siginfo_t* info, void*) {
    const int saved = errno;
    int none = 0;
    gFatalSignal.compare_exchange_strong(none, signal);
    const bool fault = info->si_code > 0;
    const bool firstThread = ::gettid() == gFirstThread;
    if (fault && (firstThread || simhost::insideHostCall())) {
        if (!endsHere()) waitForTheEnd();
        endInHandler(signal);
        errno = saved;
        return;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t woken = ::write(gFatalWake, &one, sizeof one);
    if (!firstThread && !simhost::insideHostCall()) waitForTheEnd();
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

// Ends the run on the calling thread (the first thread, or the library's thread that called its
// exit), unless another thread began the end (then it waits for that end): the other threads make
// and say nothing more; what the library said goes out in whole lines, what the process made is
// removed, and the last line says why the simulator ends. The exit status is `status` (the
// library's own), or 1 when the standard output lost a write (with its line) and `status` is 0;
// `fatal`, the fatal signal this end is for, ends the process as it says. The end that began
// first (its simhost::beginEnd) decides both the line and the way the process ends: a fault that
// comes once this end began, and one that came while the first thread was on its way here, waits
// for this end and changes neither.
[[noreturn]] void endRun(const std::string& why, int fatal = 0, int status = 0) {
    if (!endsHere()) waitForTheEnd();
    gStreams.flushAll();
    simhost::flushConsole();
    simhost::removeCreatedObjects();
    std::fprintf(stderr, "zephrin-sim: %s; ending\n", why.c_str());
    int code = status;
    if (const int error = simhost::standardOutputError(); error != 0) {
        ztools::reportWriteFailure("standard output", error);
        if (code == 0) code = 1;
    }
    std::fflush(stderr);
    if (fatal != 0) {
        ::signal(fatal, SIG_DFL);
        sigset_t just;
        sigemptyset(&just);
        sigaddset(&just, fatal);
        pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
        ::raise(fatal);
    }
    ::_exit(code);  // the library never shuts down: no exit handlers run beside its threads
}

using simhost::signalName;

// The library's own exit (its out-of-memory report ends with it, or any status): the simulator's
// end with the library's status, its last line saying so.
[[noreturn]] void endForTheLibrary(int status) {
    const int code = status & 0xff;  // what the process's exit status holds
    endRun("the library exited with status " + std::to_string(code), 0, code);
}

// SIGTERM, SIGINT and every other signal that would end the process by its default action
// (simhost::endingSignals) end the simulator by its own road from the first lines of main on:
// blocked in every thread (the library's inherit the mask), they reach the first thread through a
// descriptor it reads at each step of the start-up and then in its wait for the end. SIGPIPE is
// ignored: a write to a pipe whose reader went away fails (a lost standard output is said at the
// end), as the Java side's does.
int gStopSignals = -1;
int gStopSignalsError = 0;  // why the descriptor could not be made

void takeStopSignals() {
    const sigset_t stop = simhost::blockEndingSignals();
    gStopSignals = ::signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
    if (gStopSignals < 0) gStopSignalsError = errno;
}

// Ends the run when one of those signals came, waiting up to `ms` for one.
void endIfStopped(int ms = 0) {
    pollfd stop{gStopSignals, POLLIN, 0};
    if (::poll(&stop, gStopSignals < 0 ? 0 : 1, ms) <= 0) return;
    signalfd_siginfo got{};
    const bool read = ::read(gStopSignals, &got, sizeof got) == static_cast<ssize_t>(sizeof got);
    endRun("got " + signalName(read ? static_cast<int>(got.ssi_signo) : SIGTERM));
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
// digits (any number of them: the library's numbers are unsigned, and a name may hold one past
// what it would make), and "%P" and "%p" for a process id in decimal and in hex (put in `pid`;
// one past the largest a process can have is no process id).
bool namedByProcess(const char* name, const char* pattern, pid_t& pid) {
    pid = 0;
    while (*pattern != 0) {
        if (*pattern != '%') {
            if (*pattern++ != *name++) return false;
            continue;
        }
        const char kind = pattern[1];
        const bool hex = kind == 'x' || kind == 'p', processId = kind == 'P' || kind == 'p';
        const char* digits = name;
        long value = 0;
        for (;; ++name) {
            const int digit = *name >= '0' && *name <= '9' ? *name - '0'
                              : hex && *name >= 'a' && *name <= 'f' ? *name - 'a' + 10
                                                                      : -1;
            if (digit < 0) break;
            if (!processId) continue;
            value = value * (hex ? 16 : 10) + digit;
            if (value > 0x7fffffff) return false;
        }
        if (name == digits) return false;
        if (processId) pid = static_cast<pid_t>(value);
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
// confirmation and the canvas, and the drafts of semaphores being made ("..making.<pid>.<n>",
// the host's own temporary name: a process killed while it made one leaves it); in the sandbox,
// the bridges' wake-up pipes. An object goes only
// when the process it is named after no longer runs (or has this one's id, taken over from a
// process that ended): the objects of a Java side on the root, of a test or a tool that runs the
// library on it, are named after a process that runs and stay. (The Java side itself makes only
// ring semaphores, when it attaches to a bridge whose semaphore is missing, named after the
// simulator: once that simulator is gone they are its run's leftovers too; their drafts are named
// after the Java side, and go once it no longer runs.) Says how many went, in one line.
void removeWhatAnEarlierRunLeft(const std::string& root) {
    const std::string token = simhost::names::sandboxToken(root);
    if (token.empty()) return;
    const std::string sem = "sem.zephrin." + token + ".sys.sem.", shm = "zephrin." + token + ".shm.";
    const std::string draft = "sem.zephrin." + token + "..making.%P.%d";
    int removed = removeLeftEntries(::open("/dev/shm", O_RDONLY | O_DIRECTORY | O_CLOEXEC), S_IFREG,
                                    {shm + "BridgeManager.%P", shm + "ZephrinWebKitHeap.%P", sem + "Fifo.%x.%P.O2I",
                                     sem + "Fifo.%x.%P.I2O", sem + "OOM.%P.%d", sem + "canvas%P-%d", draft});
    removed += removeLeftEntries(simhost::openConfined(root, "/sys/fifo", O_RDONLY | O_DIRECTORY, 0), S_IFIFO,
                                 {"bridge_%x_%p", "bridge_%x_%p_stop"});
    if (removed > 0)
        std::fprintf(stderr, "zephrin-sim: removed %d objects an earlier run on %s left\n", removed, root.c_str());
}

// The library's largest object in /dev/shm is its shared graphics heap, one file of this size (the
// bridges' rings share a block of 1 MiB, the canvases lie inside the heap, a semaphore is a file of
// 32 bytes). A file-size limit (ulimit -f) below it would end the library's start-up in its crash
// line (shmget failing with 27). The simulator stands beside the library and sees none of its
// headers: the size is the library's, and the simulator's tests check that the two agree.
constexpr rlim_t kLargestSharedObject = 3466240;

// Raises the soft file-size limit to what the shared memory needs when the hard limit allows it;
// why the library cannot start when it does not (empty when the limit is large enough).
std::string fileSizeLimitProblem() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= kLargestSharedObject)
        return "";
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= kLargestSharedObject) {
        limit.rlim_cur = kLargestSharedObject;
        if (::setrlimit(RLIMIT_FSIZE, &limit) == 0) return "";
    }
    return "the file-size limit (ulimit -f) allows files of at most " + std::to_string(limit.rlim_max) +
           " bytes, and the library's shared graphics heap is a file of " + std::to_string(kLargestSharedObject) +
           " bytes in /dev/shm";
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
        endIfStopped(100);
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
    "listens there (start zephrin-java --root SANDBOX first); one simulator per root. SIGINT,\n"
    "SIGTERM, SIGHUP, SIGQUIT or another signal that would end a process ends it, and so does the\n"
    "end of the Java side; it then removes the semaphores, shared memory and bridges' pipes it made\n"
    "(what a simulator killed by SIGKILL left on the root goes when the next one starts).\n"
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
    takeStopSignals();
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
    endIfStopped();
    bool locked = false;
    if (struct stat st; ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !lockRoot(root, locked)) {
        std::fprintf(stderr, "zephrin-sim: another simulator runs on %s\n", root.c_str());
        return 1;
    }
    if (const std::string problem = cannotStart(root); !problem.empty()) {
        std::fprintf(stderr, "zephrin-sim: %s\n", problem.c_str());
        return 1;
    }
    // After the Java side was asked whether it listens: it watches the process that asked, so a
    // refusal here ends a Java side waiting for this run too.
    if (const std::string problem = fileSizeLimitProblem(); !problem.empty()) {
        std::fprintf(stderr, "zephrin-sim: %s\n", problem.c_str());
        return 1;
    }
    if (locked) removeWhatAnEarlierRunLeft(root);
    endIfStopped();
    std::fprintf(stderr, "zephrin-sim: connected to the Java side at %s%s\n", root.c_str(),
                 simhost::channelSocket().c_str());

    const int signals = gStopSignals;
    const int channelsEnded = simhost::channelsEndedDescriptor();
    removeOnFatalSignals();
    if (signals < 0 || channelsEnded < 0 || gFatalWake < 0) {
        std::fprintf(stderr, "zephrin-sim: cannot wait for the end: %s\n",
                     std::strerror(signals < 0 ? gStopSignalsError : errno));
        return 1;
    }
    simhost::writeWholeLines();  // the log gets lines of many threads: none inside another

    simhost::onLibraryExit(endForTheLibrary);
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
    if (const int fatal = gFatalSignal.load(); fatal != 0) endRun("got " + signalName(fatal), fatal);
    if (ends[0].revents != 0) {
        signalfd_siginfo got{};
        const bool read = ::read(signals, &got, sizeof got) == static_cast<ssize_t>(sizeof got);
        endRun("got " + signalName(read ? static_cast<int>(got.ssi_signo) : SIGTERM));
    }
    endRun("the Java side closed the channels");
}
