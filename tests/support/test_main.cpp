// main() of every test program: a fresh sandbox root per process, handed to the simulated host
// through ZEPHRIN_ROOT (the host reads it on first use), removed when the process exits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ztest {
void setSandboxRootForTests(const std::string& root);
}

namespace {
std::string gMadeRoot;
pid_t gOwner = 0;

void removeRoot() {
    if (!gMadeRoot.empty() && getpid() == gOwner) {
        std::error_code ec;
        std::filesystem::remove_all(gMadeRoot, ec);
    }
}
}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string tmpl = (std::filesystem::temp_directory_path() / "zephrin-test-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return 2;
    gMadeRoot = tmpl;
    gOwner = getpid();
    for (const char* dir : {"/sys", "/tmp", "/dev", "/etc", "/media", "/media/mmc", "/media/usd"})
        std::filesystem::create_directories(gMadeRoot + dir);
    setenv("ZEPHRIN_ROOT", gMadeRoot.c_str(), 1);
    if (std::getenv("ZEPHRIN_HOST_VERBOSE") == nullptr) setenv("ZEPHRIN_HOST_QUIET", "1", 1);
    ztest::setSandboxRootForTests(gMadeRoot);
    std::atexit(removeRoot);
    return RUN_ALL_TESTS();
}
