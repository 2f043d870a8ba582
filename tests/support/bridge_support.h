// Setting up a bridge's two sides in tests and benchmarks: the interface stamps the native
// bridges announce, the Java-side stand-in's listener where the host connects "/services/jvm",
// and the bridge manager's shared block as the Java side maps it (by the host's naming rule).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "sandbox.h"
#include "simjava/channel.h"

namespace ztest {

inline constexpr std::int64_t kCommandBridgeStamp = 1290187279862;  // bridge type 5
inline constexpr std::int64_t kDataBridgeStamp = 1288126915124;     // bridge type 7

inline std::int64_t interfaceStampFor(int type) { return type == 5 ? kCommandBridgeStamp : kDataBridgeStamp; }

// Listens at "<root>/services/jvm" (making its directory first).
inline std::unique_ptr<simjava::Listener> javaListener(const std::string& root) {
    std::filesystem::create_directories(root + "/services");
    return std::make_unique<simjava::Listener>(root, "/services/jvm");
}

// The native side's bridge block in this test's sandbox.
inline simjava::BlockMapper sharedBlockMapper() { return simjava::hostBlockMapper(sandboxRoot()); }

}  // namespace ztest
