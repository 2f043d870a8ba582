// The bridge manager's shared block for tests: the host's shared-memory calls answered from a
// block of this process, and the mapper through which the Java-side stand-in (on a thread of
// the test) finds the same block.
#pragma once

#include <memory>
#include <vector>

#include "simhost/host.h"
#include "simjava/channel.h"

namespace ztest {

class SharedBlock {
public:
    static std::unique_ptr<SharedBlock> attach() {
        static SharedBlock* current = nullptr;
        auto block = std::unique_ptr<SharedBlock>(new SharedBlock);
        current = block.get();
        namespace h = zlibc::host;
        simhost::setHook(h::kFtok, [](const simhost::Args&) -> std::optional<std::intptr_t> { return 0x4242; });
        simhost::setHook(h::kShmGet, [](const simhost::Args& a) -> std::optional<std::intptr_t> {
            return a.a[0] == 0x4242 && a.a[1] <= current->bytes.size() ? 9 : -1;
        });
        simhost::setHook(h::kShmAt, [](const simhost::Args&) -> std::optional<std::intptr_t> {
            return reinterpret_cast<std::intptr_t>(current->bytes.data());
        });
        simhost::setHook(h::kShmDt, [](const simhost::Args&) -> std::optional<std::intptr_t> { return 0; });
        return block;
    }
    simjava::BlockMapper mapper() {
        return [this](int, int size) -> void* {
            return static_cast<std::size_t>(size) <= bytes.size() ? bytes.data() : nullptr;
        };
    }

private:
    SharedBlock() = default;
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(2 << 20);
};

}  // namespace ztest
