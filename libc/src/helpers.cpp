// The query-only locale.
#include <cstring>

#include "zlibc/errno.h"
#include "zlibc/gate.h"
#include "zlibc/locale.h"
#include "zlibc/misc.h"
#include "zlibc/signal.h"
#include "zlibc/string.h"
#include "zlibc/syscalls.h"

namespace zlibc {

namespace {
constexpr const char* kPosix = "POSIX";
constexpr const char* kLocaleFile = "/etc/default/locale";
// The system locale as last read, and the file's modification time then. Refreshed without a
// lock: threads that refresh at once write the same value.
char gLocale[16];
std::int32_t gLocaleTime = 0;
}  // namespace

const char* setlocale(int category, const char* locale) {
    if (locale != nullptr) return nullptr;
    if (category == 1 || category == 3 || category == 4) return kPosix;
    StatRecord st{};
    if (stat(kLocaleFile, &st) != 0) return kPosix;
    const auto mtime = static_cast<std::int32_t>(st.mtime);
    if (mtime > gLocaleTime) {
        const int fd = open(kLocaleFile, host::kOpenReadOnly, 0);
        if (fd < 0) return kPosix;
        char text[257];
        const ssize_t n = read(fd, text, 256);
        close(fd);
        if (n < 0) return kPosix;
        text[n] = '\0';
        const char* equals = std::strchr(text, '=');
        if (equals == nullptr) return kPosix;
        const char* value = equals + 1;
        const char* end = std::strchr(value, '\n');
        if (end == nullptr) return kPosix;
        const auto length = static_cast<std::size_t>(end - value);
        if (length >= sizeof gLocale) return kPosix;
        std::memcpy(gLocale, value, length);
        gLocale[length] = '\0';
        gLocaleTime = mtime;
    }
    return gLocale;
}

}  // namespace zlibc
