/*
 * Builds a temporary sandbox root holding copies of the *.enc tables under its sys directory, then
 * makes it the simulated host's root. Each path made is recorded at once, together with a slot
 * from ztools::removeOnSignal, so the destructor or a signal can remove everything made so far.
 */
#include "tables_root.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "simhost/host.h"
#include "ztools/files.h"

namespace fs = std::filesystem;

namespace servicestools {

TablesRoot::~TablesRoot() {
    // The paths were recorded parent first, so walking them backwards removes the tables before
    // sys and sys before the root. unlink fails on a directory, so rmdir is tried next.
    for (auto it = paths_.rbegin(); it != paths_.rend(); ++it)
        if (::unlink(it->c_str()) != 0) ::rmdir(it->c_str());
    // Each signal slot is given back only after its path has been removed.
    for (int slot : slots_) ztools::forgetRemoval(slot);
}

bool TablesRoot::make(const std::string& tablesDir, std::string* error) {
    const char* tmp = std::getenv("TMPDIR");
    // If TMPDIR is unset or empty, /tmp is used. mkdtemp overwrites the XXXXXX in place, so
    // pattern then names the directory it made.
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/zephrin-tables.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        *error = "cannot make a temporary directory " + pattern + ": " + std::strerror(errno);
        return false;
    }
    auto keep = [this](const std::string& path) {
        paths_.push_back(path);
        slots_.push_back(ztools::removeOnSignal(path));
    };
    keep(pattern);
    const fs::path sys = fs::path(pattern) / "sys";
    std::error_code failure;
    fs::create_directory(sys, failure);
    // sys is recorded only when it was made.
    if (!failure) keep(sys.string());
    std::size_t tables = 0;
    for (fs::directory_iterator it(tablesDir, failure), end; !failure && it != end; it.increment(failure)) {
        if (it->path().extension() != ".enc") continue;
        const fs::path copy = sys / it->path().filename();
        keep(copy.string());  // before the copy: a signal meanwhile still removes it
        if (!fs::copy_file(it->path(), copy, failure)) break;
        ++tables;
    }
    // A directory with no *.enc file ends with tables == 0 and no reason appended. Whatever was
    // already made stays recorded, so the destructor still removes it.
    if (failure || tables == 0) {
        *error = "no code tables in " + tablesDir + (failure ? ": " + failure.message() : "");
        return false;
    }
    // The host's root changes only after every table was copied.
    simhost::setRoot(pattern);
    return true;
}

}  // namespace servicestools
