/*
 * Supports the command-line tools' file handling. An OutputFile writes to a hidden temporary
 * beside its target, and commit flushes, syncs and renames it into place. On every failure, and in
 * the destructor, discard closes and unlinks the temporary instead. Each temporary is also
 * entered, when a slot is free, in a table of atomic path pointers; a SIGINT, SIGTERM or SIGHUP
 * handler unlinks those paths before letting the signal end the program, and commit or discard
 * takes the entry out again. The input side reads regular files up to a size limit, or standard
 * input to its end.
 */
#include "ztools/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ztools {

namespace {

// ---- Removal on a signal ------------------------------------------------------------------------
// A fixed table the handler can read without locks: each slot holds a path of its own
// (allocated once, never freed while registered) or null.
constexpr int kSlots = 256;
// A slot is free while it is null; removeOnSignal claims one by swapping null for its copy, so two
// registrations never land in the same slot.
std::atomic<char*> gPaths[kSlots];
std::atomic<bool> gInstalled{false};

// Runs as the handler with every signal blocked. unlink, then rmdir when that fails, covers files
// and empty directories. Afterwards the default action is restored and the signal is unblocked and
// raised again, so the program ends as that signal would have ended it.
void removeAll(int signal) {
    for (int i = kSlots - 1; i >= 0; --i) {
        const char* path = gPaths[i].load();
        if (path != nullptr && ::unlink(path) != 0) ::rmdir(path);
    }
    // Ends the program with the signal's own default action.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
}

void installHandler() {
    // exchange lets only the first caller install the handlers, even when two threads arrive
    // together.
    if (gInstalled.exchange(true)) return;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        ::sigaction(signal, nullptr, &old);
        if (old.sa_handler == SIG_IGN) continue;  // started in the background with it ignored
        struct sigaction action {};
        action.sa_handler = removeAll;
        // Blocking every signal while the handler runs keeps a second signal from interrupting the
        // walk over the table.
        sigfillset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    // A file-size limit (ulimit -f) makes a write fail with EFBIG instead of ending the program
    // before it can clean up.
    ::signal(SIGXFSZ, SIG_IGN);
}

// errno 0 becomes "unknown error" rather than the system's text for no error.
std::string reason(int error) { return error == 0 ? "unknown error" : std::strerror(error); }

}  // namespace

int removeOnSignal(const std::string& path) {
    installHandler();
    // The table keeps its own copy, so the caller's string may go away. Running out of memory or
    // slots answers -1, and the path is then not removed on a signal.
    char* copy = ::strdup(path.c_str());
    if (copy == nullptr) return -1;
    for (int i = 0; i < kSlots; ++i) {
        char* expected = nullptr;
        if (gPaths[i].compare_exchange_strong(expected, copy)) return i;
    }
    std::free(copy);
    return -1;
}

void forgetRemoval(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    // The slot is cleared before its path is freed; -1 and other out-of-range slots are ignored.
    std::free(gPaths[slot].exchange(nullptr));
}

// ---- Output ---------------------------------------------------------------------------------------

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string& target, std::string* error) {
    // Dropping any earlier temporary lets an OutputFile be opened again.
    discard();
    target_ = target;
    installHandler();
    mode_t mode = 0;
    struct stat st;
    // lstat, not stat, so a link is judged as itself and refused instead of followed; an existing
    // file's permission and special bits are kept.
    if (::lstat(target.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *error = "not a regular file";
            return false;
        }
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        *error = reason(errno);
        return false;
    } else {
        // umask has no read-only form, so it is set to 0 and put straight back; with umask 022 a
        // new file gets 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // "out/a.png" gives the pattern "out/.a.png.XXXXXX" and "a.png" gives ".a.png.XXXXXX"; a
    // target ending in "/" has no name and is refused.
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.empty()) {
        *error = "not a regular file";
        return false;
    }
    std::string pattern = dir + "." + name + ".XXXXXX";
    // Made in the target's own directory, so the final rename stays within one file system.
    // mkostemp creates the file with mode 0600, and fchmod then applies the mode chosen above.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = reason(errno);
        return false;
    }
    temporary_ = pattern;
    // Registered as soon as the file exists, so a signal from here on removes it.
    slot_ = removeOnSignal(temporary_);
    if (::fchmod(fd, mode) != 0 || (file_ = ::fdopen(fd, "wb")) == nullptr) {
        *error = reason(errno);
        // Either failure leaves file_ null, so the descriptor is closed here and discard unlinks
        // the file.
        if (file_ == nullptr) ::close(fd);
        discard();
        return false;
    }
    writeError_ = 0;
    return true;
}

bool OutputFile::write(const void* data, std::size_t size) {
    if (file_ == nullptr) return false;
    // Only the first failure is kept (errno 0 becomes EIO), and every later call answers false
    // even when its own write succeeds.
    if (size != 0 && std::fwrite(data, 1, size, file_) != size && writeError_ == 0) writeError_ = errno ? errno : EIO;
    return writeError_ == 0;
}

bool OutputFile::commit(std::string* error) {
    if (file_ == nullptr) {
        *error = "not open";
        return false;
    }
    // Cleared so that a stale errno is not taken as the cause. Each step below runs only while
    // nothing has failed, so the first cause is the one reported; fsync's EINVAL is passed over
    // for files that cannot be synced.
    errno = 0;
    int failure = writeError_;
    if (failure == 0 && std::fflush(file_) != 0) failure = errno ? errno : EIO;
    if (failure == 0 && std::ferror(file_)) failure = EIO;
    if (failure == 0 && ::fsync(::fileno(file_)) != 0 && errno != EINVAL) failure = errno;
    // fclose runs whatever happened, releasing the stream before any discard.
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (failure == 0 && closed != 0) failure = errno ? errno : EIO;
    if (failure == 0 && ::rename(temporary_.c_str(), target_.c_str()) != 0) failure = errno;
    if (failure != 0) {
        *error = reason(failure);
        discard();
        return false;
    }
    // After the rename the temporary name no longer exists, so nothing is left for the handler or
    // discard to remove.
    forgetRemoval(slot_);
    slot_ = -1;
    temporary_.clear();
    return true;
}

// Each step resets what it used, so a second call does nothing; the destructor and the failing
// paths call it in turn.
void OutputFile::discard() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    forgetRemoval(slot_);
    slot_ = -1;
}

bool writeWholeFile(const std::string& path, const void* data, std::size_t size, std::string* error) {
    OutputFile out;
    if (!out.open(path, error)) return false;
    out.write(data, size);  // a failed write is reported by commit
    return out.commit(error);
}

// ---- Input ----------------------------------------------------------------------------------------

bool readWholeFile(const std::string& path, std::vector<std::uint8_t>* out, std::string* error,
                   std::uint64_t maxSize) {
    // O_NONBLOCK: a FIFO is refused without waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // fstat on the open descriptor checks the very file that will be read, not the path a second
    // time.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        *error = reason(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool ok = S_ISREG(st.st_mode);
    if (!ok) *error = "not a regular file";
    if (ok && static_cast<std::uint64_t>(st.st_size) > maxSize) {
        *error = "larger than " + std::to_string(maxSize) + " bytes";
        ok = false;
    }
    if (ok) {
        // The buffer is sized once from fstat. EINTR repeats the read, a read of 0 before the
        // buffer is full means the file shrank, and growth past that size is not read.
        out->resize(static_cast<std::size_t>(st.st_size));
        std::size_t at = 0;
        while (ok && at < out->size()) {
            const ssize_t n = ::read(fd, out->data() + at, out->size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *error = n < 0 ? reason(errno) : "the file shrank while it was read";
                ok = false;
            } else {
                at += static_cast<std::size_t>(n);
            }
        }
    }
    ::close(fd);
    return ok;
}

bool readStandardInput(std::string* out, std::string* error) {
    // Reads in 64 KiB chunks until a read returns 0; reading a directory fails with EISDIR.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read standard input: " + reason(errno);
            return false;
        }
        if (n == 0) return true;
        out->append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace ztools
