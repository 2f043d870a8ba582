// The Java side's device information: the text pairs of message 0x211 that page scripts read
// under navigator.device.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "simjava/peer.h"

namespace simjava {

struct DevicePair {
    std::u16string key;
    std::optional<std::u16string> value;  // none: sent as the null string
};

// What the simulated device reports: its model and vendor, carriers, pointing devices, keyboard
// and a 480x800 touch screen.
std::vector<DevicePair> defaultDeviceInfo();
// 0x211's payload: each pair, then a null key.
void writeDeviceInfo(hollowreed::bridge::DataListWriter& out, const std::vector<DevicePair>& pairs);
bool postDeviceInfo(Peer& peer, const std::vector<DevicePair>& pairs);

}  // namespace simjava
