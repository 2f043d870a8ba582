// The process's standard output and error as the simulator's log sees them: whole lines. The
// library's streams reach the host in the pieces their buffers hold (25 bytes for stderr), from
// any thread, while the host writes its debug lines from others; written as they came, a debug
// line would land inside a half-written line of the library's. So, once the simulator asks for it
// (simhost::writeWholeLines), the host keeps for each descriptor standing for the standard output
// or error the piece of a line not yet ended, and writes only whole lines, each with one write
// under the lock that the debug lines take too. A line longer than kLongestPending goes out in
// pieces of that size; what is pending goes out when its descriptor closes and when the process
// ends (flushConsole). Such a descriptor cannot seek (a terminal's stream): a piece waiting for
// its line's end goes where the stream then is. Without the request (tools, tests) every write goes out as it comes, so a
// failed write is reported by the call that made it.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"

namespace simhost {
namespace detail {
namespace {

constexpr std::size_t kLongestPending = 4096;

std::atomic<bool> gWholeLines{false};

struct Pending {
    std::string text;     // the piece of a line not yet ended
    bool output = false;  // the descriptor stands for the standard output
};

struct Console {
    std::mutex lock;
    std::map<int, Pending> pending;  // by Linux descriptor
};
std::atomic<Console*> gConsole{nullptr};  // once made; flushConsole never makes it
std::atomic<int> gOutputError{0};         // the first write error of the standard output

Console& console() {
    static Console* c = [] {
        std::atexit(flushConsole);
        auto* made = new Console;  // never destroyed: calls may arrive during exit
        gConsole.store(made, std::memory_order_release);
        return made;
    }();
    return *c;
}

// Every byte, or false with errno set.
bool writeAll(int fd, const char* bytes, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, bytes, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// A held piece goes out as a line of its own: nothing written later runs into it.
bool writeHeld(int fd, Pending& held) {
    if (held.text.empty()) return true;
    if (held.text.back() != '\n') held.text += '\n';
    const bool written = writeAll(fd, held.text.data(), held.text.size());
    const int error = errno;
    if (!written && held.output) noteOutputError(error);
    held.text.clear();
    errno = error;
    return written;
}

}  // namespace

bool wholeLines() { return gWholeLines.load(std::memory_order_relaxed); }

void noteOutputError(int linuxErrno) {
    int none = 0;
    gOutputError.compare_exchange_strong(none, linuxErrno != 0 ? linuxErrno : EIO);
}

bool consoleWrite(int linuxFd, bool output, const unsigned char* bytes, std::size_t n) {
    holdIfEnding();
    Console& c = console();
    std::lock_guard g(c.lock);
    Pending& pending = c.pending[linuxFd];
    pending.output = output;
    std::string& text = pending.text;
    text.append(reinterpret_cast<const char*>(bytes), n);
    const std::size_t newline = text.rfind('\n');
    std::size_t out = newline == std::string::npos ? 0 : newline + 1;
    if (text.size() - out > kLongestPending) out = text.size();
    if (out == 0) return true;
    const bool written = writeAll(linuxFd, text.data(), out);
    const int error = errno;
    if (!written && output) noteOutputError(error);
    text.erase(0, out);
    errno = error;
    return written;
}

bool consoleClosing(int linuxFd) {
    holdIfEnding();
    Console& c = console();
    std::lock_guard g(c.lock);
    auto it = c.pending.find(linuxFd);
    if (it == c.pending.end()) return true;
    const bool written = writeHeld(linuxFd, it->second);
    const int error = errno;
    c.pending.erase(it);
    errno = error;
    return written;
}

void consoleLine(int linuxFd, const std::string& line) {
    holdIfEnding();
    Console& c = console();
    std::lock_guard g(c.lock);
    writeAll(linuxFd, line.data(), line.size());
}

}  // namespace detail

void writeWholeLines() { detail::gWholeLines.store(true); }

int standardOutputError() { return detail::gOutputError.load(); }

void flushConsole() {
    // Also from a signal handler: it allocates nothing (a held piece has room for its line feed
    // or gets it in a write of its own), and a lock held by the interrupted thread leaves the
    // pieces unsaid rather than wait for ever.
    detail::Console* console = detail::gConsole.load(std::memory_order_acquire);
    if (console == nullptr) return;
    detail::Console& c = *console;
    if (!c.lock.try_lock()) return;
    for (auto& [fd, held] : c.pending) {
        if (held.text.empty()) continue;
        const bool ended = held.text.back() == '\n';
        bool written = detail::writeAll(fd, held.text.data(), held.text.size());
        if (written && !ended) written = detail::writeAll(fd, "\n", 1);
        if (!written && held.output) detail::noteOutputError(errno);
        held.text.clear();
    }
    c.lock.unlock();
}

}  // namespace simhost
