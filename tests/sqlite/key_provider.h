// The Java side's part in the database key exchange, for tests: key material and header length
// per path (or a default), refusals, counters and the asking threads. Like the Java side it makes
// a missing file, with its plain header, when asked for its key (unless told not to; it is made
// under the name "<path>.new" and renamed, so it never exists without its header), and it wipes
// every key buffer it takes back.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ztest {

// The plain header of a file made by the provider: byte i is i * 7 + 1.
std::string plainHeader(int length);

class KeyProvider {
public:
    struct Material {
        std::vector<std::uint8_t> key;
        int headerLength = 0;
        bool refuse = false;
    };

    static KeyProvider& instance();

    // Registers the provider's callbacks with the database layer (which initialises it).
    void install();

    void setDefault(std::vector<std::uint8_t> key, int headerLength);
    void set(const std::string& path, Material material);
    void setCreateMissing(bool create);

    int infoCalls() const;
    int freeCalls() const;
    int outstanding() const;  // buffers handed out and not yet freed
    std::vector<std::string> askedPaths() const;
    std::vector<std::thread::id> askingThreads() const;
    void resetCounters();

private:
    static int info(const char* path, void** key, int* keyLength, int* headerLength);
    static void release(void* key);

    mutable std::mutex lock_;
    Material default_;
    std::vector<std::pair<std::string, Material>> paths_;
    bool create_ = true;
    int infoCalls_ = 0;
    int freeCalls_ = 0;
    std::vector<std::pair<void*, std::size_t>> handedOut_;
    std::vector<std::string> asked_;
    std::vector<std::thread::id> threads_;
};

// A 16-, 24- or 32-byte test key.
std::vector<std::uint8_t> testKey(int length, int seed = 1);

}  // namespace ztest
