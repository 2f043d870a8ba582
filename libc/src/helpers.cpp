// The query-only locale.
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

}  // namespace zlibc
