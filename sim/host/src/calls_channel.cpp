// The "/services/jvm" channel to the Java side: each open is a new connection to the UNIX
// SOCK_SEQPACKET socket the Java side listens on, so one read is one whole datagram. The
// connection is non-blocking (an empty read fails with 11), its writes never raise SIGPIPE (a
// closed peer fails them with 32 and reads see the end of file), and only a peer of this user
// is accepted (SO_PEERCRED). The socket's place is a simulated path beneath the sandbox root; it
// is reached through the directory opened inside the root, never through a path of its own, and
// its last component is never followed (simhost/confined_socket.h).
//
// The host keeps count of the channels: once the process has had one and none is open any more
// (each closed by the process, or ended by the peer: its end of file, a reset, a broken pipe),
// channelsEndedDescriptor() becomes readable.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "internal.h"
#include "simhost/confined_socket.h"

namespace simhost {

namespace {

constexpr const char* kChannel = "/services/jvm";

std::mutex gLock;
std::string* gSocket = nullptr;  // never destroyed: calls may arrive during exit

struct Channels {
    std::mutex lock;
    std::set<int> open;  // Linux descriptors of channels neither closed nor ended
    int ended = -1;      // the eventfd, made on first use
};
Channels& channels() {
    static Channels* c = new Channels;  // never destroyed: calls may arrive during exit
    return *c;
}

// Under the lock.
int endedDescriptor(Channels& c) {
    if (c.ended < 0) c.ended = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return c.ended;
}

}  // namespace

int channelsEndedDescriptor() {
    Channels& c = channels();
    std::lock_guard g(c.lock);
    return endedDescriptor(c);
}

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

void channelEnded(int linuxFd) {
    Channels& c = channels();
    std::lock_guard g(c.lock);
    if (c.open.erase(linuxFd) == 0 || !c.open.empty()) return;
    const std::uint64_t one = 1;
    const int fd = endedDescriptor(c);
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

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
    Channels& c = channels();
    std::lock_guard g(c.lock);
    c.open.insert(fd);
    return fd;
}

}  // namespace detail
}  // namespace simhost
