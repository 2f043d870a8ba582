// The Java side's decoder of the connection streams' open messages (0xf00, 0xf01): the first
// byte picks the form, the rest is the payload.
#include <cstdint>
#include <vector>

#include "simjava/network.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::vector<std::uint8_t> payload(data + 1, data + size);
    const simjava::StreamRequest request = simjava::decodeStreamRequest(payload, (data[0] & 1) != 0);
    for (const auto& [name, value] : request.headers) (void)simjava::requestHeaderAllowed(name, value);
    return 0;
}
