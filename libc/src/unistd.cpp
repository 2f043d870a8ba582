// The working directory and access checks.
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"
#include "zlibc/unistd.h"

namespace zlibc {

// The answer is always the root "/" when the buffer holds two bytes; a null buffer gives EFAULT, a
// smaller one EINVAL.
char* getcwd(char* buffer, std::size_t size) {
    if (buffer != nullptr && size >= 2) {
        buffer[0] = '/';
        buffer[1] = '\0';
        return buffer;
    }
    set_errno(buffer == nullptr ? host::kEFAULT : host::kEINVAL);
    return nullptr;
}

int access(const char* path, int mode) {
    // Any bit outside 0x39 is rejected; mode 1 needs only a successful stat, and other modes need
    // some 0x38 bit in st.mode.
    if ((mode & ~0x39) != 0) {
        set_errno(host::kEINVAL);
        return -1;
    }
    StatRecord st{};
    if (stat(path, &st) != 0) return -1;
    if (mode == 1) return 0;
    return (st.mode & 0x38) != 0 ? 0 : -1;
}

}  // namespace zlibc
