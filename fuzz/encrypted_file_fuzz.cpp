// The encrypted file functions over arbitrary file bytes and operation sequences, on the
// simulated host. Every result is a code from 0 to 6; AddressSanitizer watches the buffers. Where
// a write succeeded on a file whose layout holds, reading the same range gives the data back.
//
// Input: byte 0 the header length (0-63), byte 1 the key length (16, 24 or 32), bytes 2-3 the
// length n of the initial file, n bytes of file, then operations of 5 bytes (kind, offset 16
// bits, amount 13 of 16 bits; writes take their data from the bytes that follow).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "simhost/host.h"
#include "zdatabase/encrypted_file.h"
#include "zlibc/syscalls.h"
#include "zlibc/types.h"

namespace {

namespace h = zlibc::host;
using namespace zdatabase;

void check(int code) {
    if (code < 0 || code > 6) abort();
}

char gRoot[] = "/tmp/zdb-fuzz-XXXXXX";

void removeRoot() {
    unlink((std::string(gRoot) + "/f").c_str());
    rmdir(gRoot);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (mkdtemp(gRoot) == nullptr) abort();
    atexit(removeRoot);
    simhost::setRoot(gRoot);
    simhost::setDebugQuiet(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const int header = data[0] & 63;
    const int keyLength = 16 + 8 * (data[1] % 3);
    std::size_t pos = 4;
    const std::size_t initial = std::min<std::size_t>(static_cast<std::size_t>(data[2] | data[3] << 8), size - pos);
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i * 11 + data[1]);

    const int fd = zlibc::open("/f", h::kOpenReadWrite | h::kOpenCreate | h::kOpenTruncate, 0600);
    if (fd < 0) abort();
    if (initial > 0 && zlibc::write(fd, data + pos, initial) != static_cast<zlibc::ssize_t>(initial)) abort();
    pos += initial;

    std::vector<std::uint8_t> buffer;
    while (pos + 5 <= size) {
        const int kind = data[pos] % 5;
        const int offset = data[pos + 1] | data[pos + 2] << 8;
        const int amount = (data[pos + 3] | data[pos + 4] << 8) & 0x1fff;
        pos += 5;
        switch (kind) {
            case 0: {  // write, then read back
                const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(amount), size - pos);
                std::vector<std::uint8_t> copy(data + pos, data + pos + n);
                pos += n;
                if (copy.empty()) break;
                const int rc = writeEncryptedFile(fd, header, key, keyLength, copy.data(), static_cast<int>(n), offset);
                check(rc);
                int physical = zlibc::lseek(fd, 0, zlibc::kSeekEnd);
                if (rc == kEncOk && encryptedFileSize(fd, header, &physical) == kEncOk) {
                    buffer.assign(n, 0);
                    int got = -1;
                    check(readEncryptedFile(fd, header, key, keyLength, buffer.data(), static_cast<int>(n), offset, &got));
                    if (got == static_cast<int>(n) && std::memcmp(buffer.data(), data + pos - n, n) != 0) abort();
                }
                break;
            }
            case 1: {
                buffer.assign(static_cast<std::size_t>(amount) + 1, 0);
                int got = -1;
                check(readEncryptedFile(fd, header, key, keyLength, buffer.data(), amount, offset, &got));
                if (got > amount) abort();
                break;
            }
            case 2: check(truncateEncryptedFile(fd, header, key, keyLength, amount)); break;
            case 3: {
                int s = zlibc::lseek(fd, 0, zlibc::kSeekEnd);
                check(encryptedFileSize(fd, header, &s));
                break;
            }
            default: {  // whole blocks at a position
                zlibc::lseek(fd, offset, zlibc::kSeekSet);
                const int count = amount & 0x3f0;
                buffer.assign(static_cast<std::size_t>(count) + 16, 0);
                int n = -1;
                check(readEncryptedBlocks(fd, header, count, buffer.data(), key, keyLength, &n));
                if (n > count) abort();
                break;
            }
        }
    }
    zlibc::close(fd);
    return 0;
}
