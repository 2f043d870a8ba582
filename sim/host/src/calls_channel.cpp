// The "/services/jvm" channel to the Java side: each open is a new connection to the UNIX
// SOCK_SEQPACKET socket the Java side listens on, so one read is one whole datagram. The
// connection is non-blocking (an empty read fails with 11), its writes never raise SIGPIPE (a
// closed peer fails them with 32 and reads see the end of file), and only a peer of this user
// is accepted (SO_PEERCRED). The socket's place is a simulated path beneath the sandbox root; it
// is reached through the directory opened inside the root, never through a path of its own, and
// its last component is never followed (simhost/confined_socket.h).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "simhost/confined_socket.h"

namespace simhost {

namespace {

constexpr const char* kChannel = "/services/jvm";

std::mutex gLock;
std::string* gSocket = nullptr;  // never destroyed: calls may arrive during exit

}  // namespace

void setChannelSocket(const std::string& simulatedPath) {
    std::lock_guard g(gLock);
    if (gSocket == nullptr) gSocket = new std::string;
    *gSocket = simulatedPath;
}

std::string channelSocket() {
    std::lock_guard g(gLock);
    return gSocket == nullptr ? kChannel : *gSocket;
}

namespace detail {

bool isChannelPath(const char* path) { return std::strcmp(path, kChannel) == 0; }

int openChannel() {
    const int target = openInRoot(channelSocket().c_str(), O_PATH | O_NOFOLLOW, 0);
    if (target < 0) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0 && confined::connectTo(fd, target) != 0) error = errno;
    ::close(target);
    if (error == 0) {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
            error = errno;
        else if (peer.uid != ::getuid())
            error = EACCES;
    }
    if (error != 0) {
        if (fd >= 0) ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace detail
}  // namespace simhost
