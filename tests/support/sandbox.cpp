#include "sandbox.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ztest {

namespace {
std::string gRoot;
}

void setSandboxRootForTests(const std::string& root) { gRoot = root; }

const std::string& sandboxRoot() { return gRoot; }

std::string hostPath(const std::string& simulatedPath) { return gRoot + simulatedPath; }

void writeFile(const std::string& simulatedPath, const std::string& contents) {
    const std::filesystem::path p = hostPath(simulatedPath);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << contents;
}

std::string readFile(const std::string& simulatedPath) {
    std::ifstream in(hostPath(simulatedPath), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace ztest
