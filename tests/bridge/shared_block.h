// The bridge manager's shared block for tests: the native side attaches it through the host's
// shared-memory calls; the Java-side stand-in (on a thread of the test) maps the same object by
// the host's naming rule.
#pragma once

#include "sandbox.h"
#include "simjava/channel.h"

namespace ztest {

inline simjava::BlockMapper sharedBlockMapper() { return simjava::hostBlockMapper(sandboxRoot()); }

}  // namespace ztest
