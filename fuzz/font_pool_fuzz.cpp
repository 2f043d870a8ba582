// The font file page pool under arbitrary reads: a file of the input's first part, then reads at
// offsets and lengths the input gives, from up to nine pool files at once (so descriptors are
// closed and reopened), with purges and files released between them; every read must equal the
// file's bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platformtext/PoolFile.h"
#include "simhost/host.h"

using namespace Zephrin::Platform::Text;

namespace {

char gRoot[] = "/tmp/fontpool-fuzz-XXXXXX";
constexpr int kFiles = 9;

void removeRoot() {
    for (int i = 0; i < kFiles; ++i) unlink((std::string(gRoot) + "/f" + std::to_string(i)).c_str());
    rmdir(gRoot);
}

struct Input {
    const std::uint8_t* p;
    std::size_t n;
    std::uint32_t u16() {
        std::uint32_t v = 0;
        for (int i = 0; i < 2; ++i) v = v << 8 | (n ? (--n, *p++) : 0u);
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (mkdtemp(gRoot) == nullptr) abort();
    atexit(removeRoot);
    simhost::setRoot(gRoot);
    simhost::setDebugQuiet(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    // File i holds (size + i * 4099) bytes of a pattern, so files end inside and at page limits.
    const std::uint32_t base = in.u16() * 3;
    std::vector<std::string> contents(kFiles);
    PoolFile* files[kFiles];
    for (int i = 0; i < kFiles; ++i) {
        std::string& c = contents[static_cast<std::size_t>(i)];
        c.resize(base + static_cast<std::uint32_t>(i) * 4099);
        for (std::size_t k = 0; k < c.size(); ++k) c[k] = static_cast<char>(k * 13 + static_cast<std::size_t>(i));
        const std::string name = "/f" + std::to_string(i);
        std::ofstream(gRoot + name, std::ios::binary).write(c.data(), static_cast<std::streamsize>(c.size()));
        files[i] = PoolFile::create(name.c_str());
    }
    std::vector<char> buffer;
    while (in.n >= 5) {
        const std::uint32_t op = in.u16();
        const std::int32_t offset = static_cast<std::int32_t>(in.u16() * 7);
        const std::int32_t length = static_cast<std::int32_t>(in.u16() % 20000);
        const int i = static_cast<int>(op % kFiles);
        if ((op >> 12) == 15) {
            purgeFontPages();
            continue;
        }
        if ((op >> 12) == 14) {
            delete files[i];
            files[i] = PoolFile::create(("/f" + std::to_string(i)).c_str());
            continue;
        }
        if (!files[i]) continue;
        const std::string& c = contents[static_cast<std::size_t>(i)];
        if (files[i]->size() != static_cast<std::int32_t>(c.size()) && !c.empty()) abort();
        buffer.assign(static_cast<std::size_t>(length), 0);
        const std::int32_t got = files[i]->read(offset, buffer.data(), length);
        const std::int64_t want = std::max<std::int64_t>(0, std::min<std::int64_t>(length, static_cast<std::int64_t>(c.size()) - offset));
        if (got != want || (got > 0 && std::memcmp(buffer.data(), c.data() + offset, static_cast<std::size_t>(got)) != 0))
            abort();
    }
    for (PoolFile* f : files) delete f;
    purgeFontPages();
    return 0;
}
