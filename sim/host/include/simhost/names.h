// Names of the simulated host's objects that live outside the process (named semaphores and
// shared-memory blocks), for the host and for any peer that meets the same objects (the Java-side
// stand-in). Header only: a peer includes it without linking the host.
//
// Every name starts with "/zephrin.<token>.", the token being the sandbox's secret: 32 hex digits
// (128 random bits) kept in the file "<root>/.zephrin-secret" (mode 0600), made at the first use
// by whichever process of the sandbox comes first. The processes of one sandbox meet under one
// name; another local user, who cannot read the file, can neither guess a name nor take one
// over before the system makes it, and two sandboxes never collide.
#pragma once

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace simhost::names {

inline constexpr const char* kSecretFile = ".zephrin-secret";
inline constexpr std::size_t kSecretDigits = 32;

namespace detail {

// The secret of the file at `path` when it is a regular file of this user that nobody else may
// read or write, holding exactly the hex digits; "" otherwise.
inline std::string readSecret(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    std::string secret;
    struct stat st;
    char digits[kSecretDigits + 1];
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
        st.st_size == static_cast<off_t>(kSecretDigits) && ::read(fd, digits, sizeof digits) == kSecretDigits) {
        secret.assign(digits, kSecretDigits);
        for (char c : secret)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) secret.clear();
    }
    ::close(fd);
    return secret;
}

// Writes a fresh secret to a private file of its own and links it to `path`: the name appears
// only with its whole contents, and a secret another process linked first is kept.
inline void makeSecret(const std::string& path) {
    unsigned char bytes[kSecretDigits / 2];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return;
    char digits[kSecretDigits + 1];
    for (std::size_t i = 0; i < sizeof bytes; ++i) std::snprintf(digits + 2 * i, 3, "%02x", bytes[i]);
    const std::string draft = path + "." + std::to_string(::getpid()) + "." + std::string(digits, 8);
    const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, digits, kSecretDigits) == static_cast<ssize_t>(kSecretDigits);
    ::close(fd);
    if (written) ::link(draft.c_str(), path.c_str());
    ::unlink(draft.c_str());
}

// Appends text with every slash turned into a dot (POSIX object names are flat).
inline void appendFlat(std::string& out, const char* text) {
    for (; *text != 0; ++text) out.push_back(*text == '/' ? '.' : *text);
}

}  // namespace detail

// The sandbox's token (made on first use); "" when there is no secret that is surely the
// sandbox's own (no root, a file of another user or readable by others, unreadable contents).
inline std::string sandboxToken(const std::string& root) {
    if (root.empty()) return {};
    static std::mutex lock;
    static std::map<std::string, std::string>* known = new std::map<std::string, std::string>;  // never destroyed
    std::lock_guard guard(lock);
    auto it = known->find(root);
    if (it != known->end()) return it->second;
    const std::string path = root + "/" + kSecretFile;
    std::string token = detail::readSecret(path);
    if (token.empty() && errno == ENOENT) {
        detail::makeSecret(path);
        token = detail::readSecret(path);
    }
    if (!token.empty()) known->emplace(root, token);
    return token;
}

// A host semaphore path ("/sys/sem/Fifo.5.1234.O2I") as a POSIX semaphore name:
// "/zephrin.<token>.sys.sem.Fifo.5.1234.O2I" (leading slash dropped, other slashes dots); ""
// without a token.
inline std::string semaphoreName(const std::string& root, const char* hostName) {
    const std::string token = sandboxToken(root);
    if (token.empty()) return {};
    std::string flat = "/zephrin." + token + ".";
    detail::appendFlat(flat, hostName[0] == '/' ? hostName + 1 : hostName);
    return flat;
}

// The shared-memory block of the key ftok(path, id) as a POSIX shared-memory name:
// "/zephrin.<token>.shm.<path, slashes as dots>.<id in decimal>", e.g.
// "/zephrin.<token>.shm.ZephrinWebKitHeap.4242" for the graphics heap of process 4242; ""
// without a token.
inline std::string sharedMemoryName(const std::string& root, const char* path, int id) {
    const std::string token = sandboxToken(root);
    if (token.empty()) return {};
    std::string flat = "/zephrin." + token + ".shm.";
    detail::appendFlat(flat, path);
    flat += "." + std::to_string(id);
    return flat;
}

}  // namespace simhost::names
