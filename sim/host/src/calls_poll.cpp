// poll over host descriptor records {int fd; short events; short revents}. Each host descriptor
// is polled through the Linux descriptor behind it; one that is not open (or has none) answers
// "invalid" like Linux's. The event bits are translated both ways. An interrupted poll is
// resumed here with the time that is left, never reported.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal.h"

namespace simhost {
namespace h = zlibc::host;
using namespace detail;

namespace {

struct BitPair {
    std::int16_t host;
    short native;
};
constexpr BitPair kBits[] = {
    {h::kPollIn, POLLIN},   {h::kPollPri, POLLPRI}, {h::kPollOut, POLLOUT},
    {h::kPollErr, POLLERR}, {h::kPollHup, POLLHUP}, {h::kPollNval, POLLNVAL},
};

// A socket whose peer stopped sending (shut down its side without closing, POLLRDHUP) reads
// as end of file like a closed one, so a reader waiting for readability is told it hung up.
short toLinux(std::int16_t events) {
    short out = 0;
    for (const BitPair& b : kBits)
        if (events & b.host) out = static_cast<short>(out | b.native);
    if (events & h::kPollIn) out = static_cast<short>(out | POLLRDHUP);
    return out;
}

std::int16_t toHost(short revents) {
    std::int16_t out = 0;
    for (const BitPair& b : kBits)
        if (revents & b.native) out = static_cast<std::int16_t>(out | b.host);
    if (revents & POLLRDHUP) out = static_cast<std::int16_t>(out | h::kPollHup);
    return out;
}

std::int64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::intptr_t pollCall(const Args& a) {
    auto* records = ptr<h::PollRecord>(a.a[0]);
    const auto count = static_cast<std::uint32_t>(a.a[1]);
    const int timeout = i32(a.a[2]);
    if (records == nullptr && count != 0) return fail(h::kEFAULT);
    std::vector<pollfd> fds(count);
    int invalid = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // A negative descriptor is skipped, as on Linux; one that is not open is invalid.
        const int native = records[i].fd < 0 ? -1 : linuxDescriptor(records[i].fd);
        fds[i] = {native, toLinux(records[i].events), 0};
        if (records[i].fd >= 0 && native < 0) ++invalid;
    }
    int left = invalid > 0 ? 0 : timeout;
    const std::int64_t deadline = left >= 0 ? nowMs() + left : 0;
    int ready;
    while ((ready = ::poll(fds.data(), count, left)) < 0 && errno == EINTR) {
        if (left >= 0) left = static_cast<int>(std::max<std::int64_t>(0, deadline - nowMs()));
    }
    if (ready < 0) return failErrno();
    for (std::uint32_t i = 0; i < count; ++i) {
        const bool notOpen = records[i].fd >= 0 && fds[i].fd < 0;
        records[i].revents = notOpen ? h::kPollNval : toHost(fds[i].revents);
    }
    return ready + invalid;
}

}  // namespace

namespace detail {
void registerPollCalls(Table& t) { t[h::kPoll] = pollCall; }
}  // namespace detail

}  // namespace simhost
