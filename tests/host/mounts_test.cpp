/*
 * Checks how the host reports card mounts through ismount. It answers 1 when mounted, 0 when
 * unmounted and -1 for other paths. It also writes an identity into the optional two-word buffer,
 * and that identity changes with each mount. /dev/urandom opens for reading only and gives
 * differing reads.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "simhost/host.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"

namespace {

namespace h = zlibc::host;

TEST(HostMounts, CardsAreMountedAndEachMountHasANewIdentity) {
    std::uint32_t mmc[2] = {}, usd[2] = {}, again[2] = {};
    ASSERT_EQ(zlibc::ismount("/media/mmc", mmc), 1);
    ASSERT_EQ(zlibc::ismount("/media/usd", usd), 1);
    EXPECT_EQ(zlibc::ismount("/media/mmc", nullptr), 1);
    EXPECT_NE(std::memcmp(mmc, usd, sizeof mmc), 0);
    ASSERT_EQ(zlibc::ismount("/media/mmc", again), 1);
    EXPECT_EQ(std::memcmp(mmc, again, sizeof mmc), 0);  // stable while mounted

    simhost::unmount("/media/mmc");
    EXPECT_EQ(zlibc::ismount("/media/mmc", again), 0);
    EXPECT_EQ(zlibc::ismount("/media/usd", nullptr), 1);
    simhost::mount("/media/mmc");
    ASSERT_EQ(zlibc::ismount("/media/mmc", again), 1);
    // Unmounting and mounting again gives a new identity, and so does a remount below.
    EXPECT_NE(std::memcmp(mmc, again, sizeof mmc), 0);
    std::uint32_t before[2];
    std::memcpy(before, again, sizeof before);
    simhost::remount("/media/mmc");
    ASSERT_EQ(zlibc::ismount("/media/mmc", again), 1);
    EXPECT_NE(std::memcmp(before, again, sizeof before), 0);

    // The mount point is a directory of the sandbox.
    const int fd = zlibc::open("/media/mmc/x", h::kOpenReadWrite | h::kOpenCreate, 0600);
    EXPECT_GE(fd, 0);
    zlibc::close(fd);

    // A path that only begins with a mount point's name is not a mount point.
    EXPECT_EQ(zlibc::ismount("/media/mmcx", nullptr), -1);
    EXPECT_EQ(zlibc::get_errno(), h::kEINVAL);
    EXPECT_EQ(zlibc::ismount("/tmp", nullptr), -1);
}

TEST(HostMounts, UrandomIsTheEntropyDevice) {
    const int fd = zlibc::open("/dev/urandom", h::kOpenReadOnly);
    ASSERT_GE(fd, 0);
    unsigned char a[64] = {}, b[64] = {};
    EXPECT_EQ(zlibc::read(fd, a, sizeof a), 64);
    EXPECT_EQ(zlibc::read(fd, b, sizeof b), 64);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(zlibc::write(fd, a, 1), -1);
    zlibc::close(fd);
    // The device opens only for reading; a write on the read-only descriptor and a read-write open
    // both answer -1.
    EXPECT_EQ(zlibc::open("/dev/urandom", h::kOpenReadWrite), -1);
}

}  // namespace
