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

bool isDeathTestChild(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--gtest_internal_run_death_test", 0) == 0) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // A death test's child re-runs this program: it works in its parent's root (inherited
    // through ZEPHRIN_ROOT), which the parent removes, since the child may never exit cleanly.
    const bool child = isDeathTestChild(argc, argv) && std::getenv("ZEPHRIN_ROOT") != nullptr;
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (child) {
        ztest::setSandboxRootForTests(std::getenv("ZEPHRIN_ROOT"));
        return RUN_ALL_TESTS();
    }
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
