// Atomic counters, raise, the query-only locale, random bytes and string helpers.
#include <atomic>
#include <cstring>

#include "zlibc/errno.h"
#include "zlibc/gate.h"
#include "zlibc/locale.h"
#include "zlibc/misc.h"
#include "zlibc/pthread.h"
#include "zlibc/signal.h"
#include "zlibc/string.h"
#include "zlibc/syscalls.h"

namespace zlibc {

std::int32_t atomic_incr(std::int32_t* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }
std::int32_t atomic_decr(std::int32_t* counter) { return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST); }

int raise(int signal) {
    if (signal < 1 || signal > host::kMaxSignal) {
        set_errno(host::kEINVAL);
        return -1;
    }
    host::Tcb* thread = gate::tcb();
    host::Ucb* process = gate::ucb();
    if (thread == nullptr || process == nullptr) return -1;
    const std::uint32_t bit = 1u << signal;
    if ((thread->signalMask & bit) != 0) return 0;  // blocked: dropped, not kept pending
    const host::Word action = process->signalAction[signal];
    if (action == host::kSigDefault) sys_terminate(signal);
    if (action == host::kSigIgnore) return 0;
    const std::uint32_t saved = thread->signalMask;
    thread->signalMask = saved | process->signalMask[signal];
    reinterpret_cast<void (*)(int)>(action)(signal);
    thread->signalMask = saved;
    return 0;
}

namespace {
constexpr const char* kPosix = "POSIX";
constexpr const char* kLocaleFile = "/etc/default/locale";
// The system locale as last read, and the file's modification time then. Each name read is
// written into a slot of its own before its address is published, and the published slot is
// never written again, so a caller never sees a name half copied; the refresh runs under a lock.
// Slot 0 is the empty name of a process that has read no file; when slots 1-7 all hold other
// names, the oldest one that is not published is written again.
constexpr unsigned kLocaleSlots = 8;
char gLocaleNames[kLocaleSlots][16];
unsigned gLocaleWrites = 0;  // names written so far
std::atomic<const char*> gLocale{gLocaleNames[0]};
std::atomic<std::int32_t> gLocaleTime{0};
pthread_mutex_t gLocaleLock = kMutexInitializer;

// The slot holding this name, written now when no slot does. With the lock held.
const char* internLocale(const char* name, std::size_t length) {
    const unsigned used = gLocaleWrites < kLocaleSlots - 1 ? gLocaleWrites : kLocaleSlots - 1;
    for (unsigned i = 1; i <= used; ++i)
        if (std::strncmp(gLocaleNames[i], name, length) == 0 && gLocaleNames[i][length] == '\0')
            return gLocaleNames[i];
    char* slot = gLocaleNames[1 + gLocaleWrites++ % (kLocaleSlots - 1)];
    if (slot == gLocale.load(std::memory_order_relaxed)) slot = gLocaleNames[1 + gLocaleWrites++ % (kLocaleSlots - 1)];
    if (gLocaleWrites >= 2 * (kLocaleSlots - 1)) gLocaleWrites -= kLocaleSlots - 1;  // stays "all used"
    std::memcpy(slot, name, length);
    slot[length] = '\0';
    return slot;
}

// Reads the file into the cache; false when the query answers "POSIX". With the lock held.
bool refreshLocale(std::int32_t mtime) {
    if (mtime <= gLocaleTime.load(std::memory_order_relaxed)) return true;  // another thread did
    const int fd = open(kLocaleFile, host::kOpenReadOnly);
    if (fd < 0) return false;
    char text[257];
    const ssize_t n = read(fd, text, 256);
    close(fd);
    if (n < 0) return false;
    text[n] = '\0';
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr) return false;
    const char* value = equals + 1;
    const char* end = std::strchr(value, '\n');
    if (end == nullptr) return false;
    const auto length = static_cast<std::size_t>(end - value);
    if (length >= sizeof gLocaleNames[0]) return false;
    gLocale.store(internLocale(value, length), std::memory_order_release);
    gLocaleTime.store(mtime, std::memory_order_release);
    return true;
}
}  // namespace

const char* setlocale(int category, const char* locale) {
    if (locale != nullptr) return nullptr;
    if (category == 1 || category == 3 || category == 4) return kPosix;
    StatRecord st{};
    if (stat(kLocaleFile, &st) != 0) return kPosix;
    const auto mtime = static_cast<std::int32_t>(st.mtime);
    if (mtime > gLocaleTime.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&gLocaleLock);
        const bool read = refreshLocale(mtime);
        pthread_mutex_unlock(&gLocaleLock);
        if (!read) return kPosix;
    }
    return gLocale.load(std::memory_order_acquire);
}

int getEntropyBytes(void* buffer, std::size_t count) {
    if (buffer == nullptr || count == 0 || count > 65536) return -1;
    const int fd = open("/dev/entropy", host::kOpenReadOnly, 0400);
    if (fd < 0) return -1;
    const ssize_t n = read(fd, buffer, count);
    close(fd);
    return n == static_cast<ssize_t>(count) ? 0 : -1;
}

namespace {
int lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
}  // namespace

int strncasecmp(const char* a, const char* b, std::size_t n) {
    for (; n != 0; --n, ++a, ++b) {
        const int x = lower(static_cast<unsigned char>(*a));
        const int y = lower(static_cast<unsigned char>(*b));
        if (x != y) return x - y;
        if (x == 0) return 0;
    }
    return 0;
}

int strcasecmp(const char* a, const char* b) { return strncasecmp(a, b, static_cast<std::size_t>(-1)); }

std::size_t copy_string_bounded(char* destination, const char* source, std::size_t size) {
    if (size == 0) return 0;
    std::size_t n = 0;
    for (; n + 1 < size && source[n] != '\0'; ++n) destination[n] = source[n];
    destination[n] = '\0';
    return n;
}

}  // namespace zlibc
