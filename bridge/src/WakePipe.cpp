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

bool createNode(const char* path, const char* label, bool pipe) {
    const int r = pipe ? zlibc::mkfifo(path, kPipeMode) : zlibc::mkdir(path, kDirectoryMode);
    if (r == 0 || zlibc::get_errno() == zlibc::host::kEEXIST) return true;
    quemo::log(0, "failed to create %s: %d", label, zlibc::get_errno());
    return false;
}

}  // namespace

bool createBridgeDirectories() {
    return createNode("/sys", "/sys dir", false) && createNode("/sys/fifo", "/sys/fifo dir", false) &&
           createNode("/sys/sem", "/sys/sem dir", false);
}

bool WakePipe::open(int type, int pid, const char* suffix) {
    quemo::format(name_, sizeof name_, "/sys/fifo/bridge_%x_%x%s", static_cast<unsigned>(type), static_cast<unsigned>(pid),
                  suffix);
    if (!createNode(name_, "pipe", true)) {
        name_[0] = 0;
        return false;
    }
    readFd_ = zlibc::open(name_, zlibc::host::kOpenReadOnly | zlibc::host::kOpenNonBlock);
    if (readFd_ < 0) {
        quemo::log(0, "failed to open fifo for reading: %d", zlibc::get_errno());
        close();
        return false;
    }
    writeFd_ = zlibc::open(name_, zlibc::host::kOpenWriteOnly | zlibc::host::kOpenNonBlock);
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
