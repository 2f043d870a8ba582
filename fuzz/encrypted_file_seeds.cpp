// Seeds for encrypted_file_fuzz: an empty file and small valid files with writes, reads and
// truncations over them.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "seed_file.h"

// Writes four seeds under the given directory's encrypted_file_fuzz folder, each in the fuzzer's
// input layout; any other argument count returns 2.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = std::string(argv[1]) + "/encrypted_file_fuzz";
    // Appends one 5-byte operation as the fuzzer parses it: kind, then offset and amount, each low
    // byte first.
    auto op = [](std::vector<std::uint8_t>& v, int kind, int offset, int amount) {
        v.insert(v.end(), {static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(offset),
                           static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(amount),
                           static_cast<std::uint8_t>(amount >> 8)});
    };
    for (int seed = 0; seed < 4; ++seed) {
        // Seed k has header length 9k and key byte k, so key lengths 16, 24, 32 and 16; bytes 2-3
        // hold the initial file's length.
        std::vector<std::uint8_t> v = {static_cast<std::uint8_t>(seed * 9), static_cast<std::uint8_t>(seed), 0, 0};
        for (int i = 0; i < seed * 9; ++i) v.push_back(0);  // the initial file: its header only
        v[2] = static_cast<std::uint8_t>(seed * 9);
        op(v, 0, seed * 7, 40);
        for (int i = 0; i < 40; ++i) v.push_back(static_cast<std::uint8_t>(i));
        op(v, 1, 3, 30);
        op(v, 2, 0, 20);
        op(v, 3, 0, 0);
        op(v, 0, 100, 5);
        v.insert(v.end(), {1, 2, 3, 4, 5});
        // Kind 4 reaches the fuzzer's block read, which masks the amount with 0x3f0, so 32 stays a
        // count of 32.
        op(v, 4, seed * 9, 32);
        zseeds::write(dir, seed, v);
    }
    return 0;
}
