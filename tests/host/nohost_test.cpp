// A program without a host: every call answers 0 or null and looks the entry points up again
// next time, so a host loaded later is found.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "zlibc/errno.h"
#include "zlibc/gate.h"
#include "zlibc/syscalls.h"

namespace {

TEST(NoHost, CallsAnswerZeroUntilAHostIsLoaded) {
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "UserModeSystemSwi"), nullptr);
    EXPECT_EQ(zlibc::getpid(), 0);
    EXPECT_EQ(zlibc::unlink("/tmp/x"), 0);
    EXPECT_EQ(zlibc::gate::tcb(), nullptr);
    EXPECT_EQ(zlibc::gate::ucb(), nullptr);
    EXPECT_EQ(zlibc::_last_error_accessor(), nullptr);
    zlibc::set_errno(5);
    EXPECT_EQ(zlibc::get_errno(), 0);

    void* host = dlopen(SIMHOST_SHARED_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(host, nullptr) << dlerror();
    EXPECT_EQ(zlibc::getpid(), ::getpid());
    EXPECT_NE(zlibc::gate::ucb(), nullptr);
    zlibc::set_errno(5);
    EXPECT_EQ(zlibc::get_errno(), 5);
    EXPECT_EQ(zlibc::unlink("/tmp/missing"), -1);
    EXPECT_EQ(zlibc::get_errno(), zlibc::host::kENOENT);
}

}  // namespace
