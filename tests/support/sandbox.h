// Test helpers around the per-process sandbox root.
#pragma once

#include <string>

namespace ztest {

// The sandbox root of this test process (a fresh temporary directory).
const std::string& sandboxRoot();

// The host path of a simulated path ("/tmp/x" -> "<root>/tmp/x").
std::string hostPath(const std::string& simulatedPath);

// Writes a file at a simulated path, creating its directories.
void writeFile(const std::string& simulatedPath, const std::string& contents);

// Copies every file of a host directory into a simulated directory (the code tables into
// "/sys/", for instance).
void installFiles(const std::string& hostDirectory, const std::string& simulatedDirectory);

// The whole contents of the file at a simulated path ("" when it cannot be read).
std::string readFile(const std::string& simulatedPath);

}  // namespace ztest
