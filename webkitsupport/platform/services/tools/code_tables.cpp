#include "code_tables.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "simhost/host.h"

namespace servicestools {

namespace {

// Whether the directory holds a regular file named *.enc; false with errno when it cannot be
// read (0 when it was read and holds none).
bool holdsTables(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::size_t n = std::strlen(e->d_name);
        struct stat st;
        if (n > 4 && std::strcmp(e->d_name + n - 4, ".enc") == 0 && ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 &&
            S_ISREG(st.st_mode)) {
            found = true;
            break;
        }
        errno = 0;
    }
    const int e = found ? 0 : errno;
    ::closedir(d);
    errno = e;
    return found;
}

}  // namespace

bool showCodeTables(const std::string& tablesDir, std::string* error) {
    if (!holdsTables(tablesDir)) {
        *error = errno != 0 ? "cannot read the code tables in " + tablesDir + ": " + std::strerror(errno)
                            : "no code tables (*.enc) in " + tablesDir;
        return false;
    }
    simhost::setRoot("");
    if (!simhost::bindReadOnly("/sys", tablesDir)) {
        *error = "cannot read the code tables in " + tablesDir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace servicestools
