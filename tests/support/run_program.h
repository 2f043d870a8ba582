// Runs a program of the build as a child process and collects what a person would see: its exit
// code (or the signal that ended it), standard output and error, and its peak resident memory.
// An address-space limit (setrlimit in the child, before exec) keeps a runaway allocation from
// hurting the machine and makes it fail the way a small device would; a file-size limit stands in
// for a full device. A filter on the child's system calls can end it at its first removal of a
// file, as a kill at that moment would, or fail every removal.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace ztest {

struct ProgramRun {
    int exitCode = -1;  // -1 when a signal ended it
    int signal = 0;
    std::string out, err;
    long peakKiB = 0;   // the child's peak resident set (getrusage's ru_maxrss)

    // The first line of standard error, without its newline.
    std::string firstErrLine() const { return err.substr(0, err.find('\n')); }
    int errLines() const {
        int n = 0;
        for (char c : err) n += c == '\n';
        return n;
    }
};

// This process's environment with the variables given as "NAME=value" set in it (replacing the
// same names), for RunOptions::environment, which points into it while it lives.
class Environment {
public:
    explicit Environment(const std::vector<std::string>& set) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            bool replaced = false;
            for (const std::string& s : set) replaced |= entry.compare(0, s.find('=') + 1, s, 0, s.find('=') + 1) == 0;
            if (!replaced) entries_.push_back(entry);
        }
        entries_.insert(entries_.end(), set.begin(), set.end());
        for (std::string& e : entries_) pointers_.push_back(e.data());
        pointers_.push_back(nullptr);
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
    char* const* data() const { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// What a run may add to a plain start: limits set in the child before exec, standard input, the
// environment (null: the test's own).
struct RunOptions {
    rlim_t addressSpaceLimit = 0;  // RLIMIT_AS, 0 for none
    rlim_t fileSizeLimit = 0;      // RLIMIT_FSIZE in bytes (ulimit -f), 0 for none
    const std::string* input = nullptr;  // written to standard input, which then ends; null: no input
    char* const* environment = nullptr;
    const char* outputPath = nullptr;  // standard output goes to this file (such as /dev/full), not to `out`
    const char* inputPath = nullptr;   // standard input comes from this path (such as a directory), not `input`
    int outputDescriptor = -1;         // standard output is this descriptor (such as a pipe no one reads)
    int closedStandard = 0;            // descriptor n of 0-2 closed when bit n is set (a shell's <&-, >&-)
    rlim_t descriptorLimit = 0;        // RLIMIT_NOFILE (ulimit -n), 0 for none
    // The removal of a file (unlink, unlinkat): ends the process on the spot (SIGSYS, no core),
    // as SIGKILL would just before it, or fails with this errno.
    bool killAtFirstRemoval = false;
    int removalError = 0;
};

// In a child before exec: filters the removal of files as `options` asks (only async-signal-safe
// calls); false when the filter could not be set.
inline bool filterRemovals(const RunOptions& options) {
    if (!options.killAtFirstRemoval && options.removalError == 0) return true;
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
#ifdef __NR_unlink
    constexpr std::uint32_t kUnlink = __NR_unlink;
#else
    constexpr std::uint32_t kUnlink = __NR_unlinkat;
#endif
    const std::uint32_t action = options.killAtFirstRemoval
                                     ? SECCOMP_RET_KILL_PROCESS
                                     : SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(options.removalError) & SECCOMP_RET_DATA);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kUnlink, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, action),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    const rlimit noCore{0, 0};
    return ::setrlimit(RLIMIT_CORE, &noCore) == 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

inline ProgramRun runProgram(const std::vector<std::string>& args, const RunOptions& options) {
    ProgramRun run;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out[2], err[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
        for (int fd : {out[0], out[1], err[0], err[1], in[0], in[1]})
            if (fd >= 0) ::close(fd);
        return run;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {  // only async-signal-safe calls until exec
        if (options.addressSpaceLimit != 0) {
            const rlimit limit{options.addressSpaceLimit, options.addressSpaceLimit};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        if (options.fileSizeLimit != 0) {
            const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        const int source = options.inputPath != nullptr ? ::open(options.inputPath, O_RDONLY) : -1;
        ::dup2(source >= 0 ? source : in[0], 0);
        const int output = options.outputPath != nullptr ? ::open(options.outputPath, O_WRONLY | O_CREAT | O_TRUNC, 0600) : -1;
        ::dup2(output >= 0 ? output : options.outputDescriptor >= 0 ? options.outputDescriptor : out[1], 1);
        ::dup2(err[1], 2);
        for (int fd = 0; fd <= 2; ++fd)
            if (options.closedStandard & (1 << fd)) ::close(fd);
        if (options.descriptorLimit != 0) {
            const rlimit limit{options.descriptorLimit, options.descriptorLimit};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        struct sigaction byDefault {};  // SIGPIPE as a shell leaves it, whatever this process does with it
        byDefault.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &byDefault, nullptr);
        if (!filterRemovals(options)) ::_exit(126);
        if (options.environment != nullptr)
            ::execve(argv[0], argv.data(), options.environment);
        else
            ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::size_t written = 0;
    int input = in[1];
    if (options.input == nullptr || options.input->empty()) {
        ::close(input);
        input = -1;
    } else {
        ::fcntl(input, F_SETFL, O_NONBLOCK);
    }
    // A child that stops reading early makes the write fail with EPIPE, not end the test.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {input, POLLOUT, 0}};
    std::string* into[2] = {&run.out, &run.err};
    for (int open = 2; open > 0;) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            const ssize_t n = (fds[2].revents & POLLOUT) != 0
                                  ? ::write(fds[2].fd, options.input->data() + written, options.input->size() - written)
                                  : -1;
            if (n > 0) written += static_cast<std::size_t>(n);
            if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == options.input->size()) {
                ::close(fds[2].fd);
                fds[2].fd = -1;
            }
        }
    }
    if (fds[2].fd >= 0) ::close(fds[2].fd);
    ::sigaction(SIGPIPE, &previous, nullptr);
    int status = 0;
    rusage usage{};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        run.peakKiB = usage.ru_maxrss;
        if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    }
    return run;
}

inline ProgramRun runProgram(const std::vector<std::string>& args, rlim_t addressSpaceLimit = 0) {
    RunOptions options;
    options.addressSpaceLimit = addressSpaceLimit;
    return runProgram(args, options);
}

// Starts a program in the background with its standard output and error going to the file `log`
// (made anew, every write appended: the simulated system's writes to its standard error come at
// an offset of their own); its pid, or -1.
inline pid_t spawnLogged(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The words of a command line split at single spaces (no quoting).
inline std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    for (std::size_t at = 0, next; at <= line.size(); at = next + 1) {
        next = line.find(' ', at);
        if (next == std::string::npos) next = line.size();
        if (next > at) out.push_back(line.substr(at, next - at));
    }
    return out;
}

}  // namespace ztest
