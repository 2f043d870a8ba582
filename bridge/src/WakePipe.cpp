#include "bridge/WakePipe.h"

#include "quemo/format.h"
#include "quemo/log.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"

namespace hollowreed::bridge {

namespace {

// The directories stay private to the sandbox's one user.
constexpr zlibc::mode_t kDirectoryMode = 0700;
constexpr zlibc::mode_t kPipeMode = 0600;
constexpr int kDrainBytes = 16;

bool createDirectory(const char* path, const char* label) {
    if (zlibc::mkdir(path, kDirectoryMode) == 0 || zlibc::get_errno() == zlibc::host::kEEXIST) return true;
    quemo::log(0, "failed to create %s: %d", label, zlibc::get_errno());
    return false;
}

}  // namespace

bool createBridgeDirectories() {
    return createDirectory("/sys", "/sys dir") && createDirectory("/sys/fifo", "/sys/fifo dir") &&
           createDirectory("/sys/sem", "/sys/sem dir");
}

namespace {

bool statOf(const char* path, int fd, zlibc::host::StatRecord& record) {
    return (path != nullptr ? zlibc::stat(path, &record) : zlibc::fstat(fd, &record)) == 0;
}

bool isFifo(const zlibc::host::StatRecord& record) {
    return (record.mode & zlibc::host::kModeTypeMask) == zlibc::host::kModeFifo;
}

// The pipe is made exclusively: a node already at the name is used only when it is a named pipe
// (one an earlier process of the same id left), and then made anew; anything else (a symbolic
// link, a file, a device) is left alone and fails.
bool makePipe(const char* name) {
    if (zlibc::mkfifo(name, kPipeMode) == 0) return true;
    const int error = zlibc::get_errno();
    zlibc::host::StatRecord record;
    if (error != zlibc::host::kEEXIST || !statOf(name, -1, record)) {
        quemo::log(0, "failed to create %s: %d", "pipe", error);
        return false;
    }
    if (!isFifo(record)) {
        quemo::log(0, "%s exists and is not a named pipe", name);
        return false;
    }
    if (zlibc::unlink(name) != 0 || zlibc::mkfifo(name, kPipeMode) != 0) {
        quemo::log(0, "failed to create %s: %d", "pipe", zlibc::get_errno());
        return false;
    }
    return true;
}

// Opens the pipe made at the name, and nothing else: the descriptor must be a named pipe and the
// very node the name had right after it was made (the host does not follow a link at the last
// component when it reports it, so a link put there meanwhile shows too).
int openMadePipe(const char* name, int flags, const zlibc::host::StatRecord& made) {
    const int fd = zlibc::open(name, flags | zlibc::host::kOpenNonBlock);
    if (fd < 0) return -1;
    zlibc::host::StatRecord record;
    if (statOf(nullptr, fd, record) && isFifo(record) && record.dev == made.dev && record.ino == made.ino) return fd;
    zlibc::close(fd);
    quemo::log(0, "%s is not the named pipe made for it", name);
    zlibc::set_errno(zlibc::host::kEEXIST);
    return -1;
}

}  // namespace

bool WakePipe::open(int type, int pid, const char* suffix) {
    quemo::format(name_, sizeof name_, "/sys/fifo/bridge_%x_%x%s", static_cast<unsigned>(type), static_cast<unsigned>(pid),
                  suffix);
    zlibc::host::StatRecord made;
    if (!makePipe(name_)) {
        name_[0] = 0;  // not ours: left where it is
        return false;
    }
    if (!statOf(name_, -1, made) || !isFifo(made)) {
        quemo::log(0, "%s is not the named pipe made for it", name_);
        name_[0] = 0;
        return false;
    }
    readFd_ = openMadePipe(name_, zlibc::host::kOpenReadOnly, made);
    if (readFd_ < 0) {
        quemo::log(0, "failed to open fifo for reading: %d", zlibc::get_errno());
        close();
        return false;
    }
    writeFd_ = openMadePipe(name_, zlibc::host::kOpenWriteOnly, made);
    if (writeFd_ < 0) {
        quemo::log(0, "failed to open fifo for writing: %d", zlibc::get_errno());
        close();
        return false;
    }
    return true;
}

void WakePipe::close() {
    if (readFd_ >= 0) zlibc::close(readFd_);
    if (writeFd_ >= 0) zlibc::close(writeFd_);
    readFd_ = writeFd_ = -1;
    if (name_[0] != 0) zlibc::unlink(name_);
    name_[0] = 0;
}

void WakePipe::wake() {
    const char x = 'x';
    zlibc::write(writeFd_, &x, 1);
}

void WakePipe::drain() {
    char bytes[kDrainBytes];
    zlibc::read(readFd_, bytes, sizeof bytes);
}

}  // namespace hollowreed::bridge
