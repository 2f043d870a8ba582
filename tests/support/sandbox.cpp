/*
 * Maps simulated paths onto the host by putting one process-wide root string in front of them;
 * setSandboxRootForTests must set that root before any helper here is used, and the file helpers
 * then create, copy and read files below it.
 */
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

// This is plain concatenation, so the simulated path must start with "/" to land inside the root.
std::string hostPath(const std::string& simulatedPath) { return gRoot + simulatedPath; }

void installFiles(const std::string& hostDirectory, const std::string& simulatedDirectory) {
    const std::filesystem::path to = hostPath(simulatedDirectory);
    std::filesystem::create_directories(to);
    // Only top-level regular files are copied: subdirectories are skipped, and same-named files in
    // the target are overwritten.
    for (const auto& file : std::filesystem::directory_iterator(hostDirectory))
        if (file.is_regular_file())
            std::filesystem::copy_file(file.path(), to / file.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
}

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
