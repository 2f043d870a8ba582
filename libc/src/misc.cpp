// Atomic counters and random bytes.
#include "zlibc/misc.h"

#include "zlibc/syscalls.h"

namespace zlibc {

// Both return the counter's value after the change.
std::int32_t atomic_incr(std::int32_t* counter) { return __atomic_add_fetch(counter, 1, __ATOMIC_SEQ_CST); }
std::int32_t atomic_decr(std::int32_t* counter) { return __atomic_sub_fetch(counter, 1, __ATOMIC_SEQ_CST); }

int getEntropyBytes(void* buffer, std::size_t count) {
    // Zero counts and counts above 65536 are refused; one read must return exactly count bytes, so
    // a short read gives -1.
    if (buffer == nullptr || count == 0 || count > 65536) return -1;
    const int fd = open("/dev/entropy", host::kOpenReadOnly, 0400);
    if (fd < 0) return -1;
    const ssize_t n = read(fd, buffer, count);
    close(fd);
    return n == static_cast<ssize_t>(count) ? 0 : -1;
}

}  // namespace zlibc
