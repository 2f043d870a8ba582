// The text engine's data reader over file bytes cut into blocks: the input's first byte sets the
// block size (1 to 64 bytes) and the script length, the script of reads follows, the rest is the
// data. Each block is a heap copy of its own size, so a read that runs over a block's end shows
// (ASan). Every read must give the data's bytes (big-endian values) or, past the end, an error,
// a zero value and an unchanged position.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/sl_data.h"
#include "utf8/utf8.h"

using namespace OrvBase;

namespace {

// An MData whose bytes sit in separate heap blocks, each allocated at its exact length, so a read
// that runs past any block's end is caught by ASan.
class BlockData : public MData {
public:
    // Cuts the bytes into consecutive blocks, each recorded with its start offset and length: size
    // 13 with blockSize 5 gives blocks at 0, 5 and 10 of lengths 5, 5 and 3, and size 0 gives
    // none.
    BlockData(const std::uint8_t* bytes, std::int32_t size, std::int32_t blockSize) : size_(size) {
        for (std::int32_t start = 0; start < size; start += blockSize) {
            const std::int32_t n = std::min(blockSize, size - start);
            auto* copy = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(n)));
            std::memcpy(copy, bytes + start, static_cast<std::size_t>(n));
            blocks_.push_back({copy, start, n});
        }
        // blockAt divides by this, so it must not be 0; the caller's 1 + (input[0] & 0x3F) keeps
        // it between 1 and 64.
        blockSize_ = blockSize;
    }
    ~BlockData() override {
        for (const TMemoryBlock& b : blocks_) std::free(const_cast<std::uint8_t*>(b.data));
    }
    std::int32_t size() override { return size_; }
    // Finds the block by division: with blockSize 5, offset 12 gives block 2, which starts at 10.
    // Offsets outside [0, size) give kErrRange and null, so empty data has no block at all.
    const TMemoryBlock* blockAt(TError& result, std::int32_t offset) override {
        result.set(kErrNone);
        if (offset < 0 || offset >= size_) return result.set(kErrRange), nullptr;
        return &blocks_[static_cast<std::size_t>(offset / blockSize_)];
    }

private:
    std::vector<TMemoryBlock> blocks_;
    std::int32_t size_;
    std::int32_t blockSize_ = 1;
};

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 1) return 0;
    // The low six bits give the block size and the top two give 4, 8, 12 or 16 two-byte
    // operations: 0xC5 gives 6-byte blocks and a 32-byte script, cut short when the input is
    // shorter.
    const std::int32_t blockSize = 1 + (input[0] & 0x3F);
    const std::size_t scriptLength = std::min<std::size_t>(2 * ((input[0] >> 6) * 4 + 4), size - 1);
    const std::uint8_t* script = input + 1;
    const std::uint8_t* data = script + scriptLength;
    const auto n = static_cast<std::int32_t>(size - 1 - scriptLength);
    BlockData blocks(data, n, blockSize);
    TDataReader reader(&blocks);
    // The position the reader should be at, advanced only by successful operations and compared
    // with the reader's own after every step.
    std::int32_t position = 0;
    std::uint8_t buffer[64];
    // Each operation is an opcode byte and an argument byte; an odd last script byte is skipped.
    for (std::size_t i = 0; i + 1 < scriptLength; i += 2) {
        const std::uint8_t op = script[i];
        const std::uint8_t argument = script[i + 1];
        TError result;
        switch (op % 7) {
            case 0: {  // seek to -1 ... n + 1
                // Maps 0..255 onto -1..n+1 so both out-of-range sides are reached: with n 10,
                // argument 0 gives -1, 128 gives 128*12/255-1 = 5 and 255 gives 11. Seeking to n
                // itself, the end, must succeed.
                const std::int32_t to = static_cast<std::int32_t>(argument) * (n + 2) / 255 - 1;
                reader.seek(result, to);
                check((result.code() == kErrRange) == (to < 0 || to > n));
                if (!result) position = to;
                break;
            }
            case 1:
            case 2:
            case 3: {  // readU8, readU16, readU32
                const std::int32_t width = op % 7 == 1 ? 1 : op % 7 == 2 ? 2 : 4;
                std::uint32_t got = op % 7 == 1 ? reader.readU8(result)
                                  : op % 7 == 2 ? reader.readU16(result)
                                                : reader.readU32(result);
                // A read that does not fit must fail with a zero value; otherwise the bytes are
                // composed high byte first, so 0x12 0x34 read as U16 must give 0x1234.
                if (position + width > n) {
                    check(result && got == 0);
                } else {
                    std::uint32_t want = 0;
                    for (std::int32_t k = 0; k < width; ++k) want = want << 8 | data[position + k];
                    check(!result && got == want);
                    position += width;
                }
                break;
            }
            case 4: {  // read of -1 to 62 bytes
                const std::int32_t length = static_cast<std::int32_t>(argument % 64) - 1;
                // Refilled before every read, so bytes left by an earlier read cannot match the
                // data by chance.
                std::memset(buffer, 0xA5, sizeof buffer);
                reader.read(result, length, buffer);
                // A negative length must fail like one that runs past the end, and neither may
                // move the position.
                if (length < 0 || position + length > n) {
                    check(static_cast<bool>(result));
                } else {
                    check(!result && std::memcmp(buffer, data + position, static_cast<std::size_t>(length)) == 0);
                    position += length;
                }
                break;
            }
            case 5: {  // one character in the mode the argument names
                const int mode = argument % 4;
                reader.setMode(mode);
                const std::uint32_t got = reader.readChar(result);
                // The expected character comes from DecodeUtf8Char limited to four bytes and the
                // data's end; the position then advances by exactly the bytes it consumed.
                if (mode == TDataReader::kUtf8) {
                    if (position >= n) {
                        check(result && got == 0);
                        break;
                    }
                    const std::uint8_t* cursor = data + position;
                    std::int32_t cp = 0;
                    const int decoded = DecodeUtf8Char(cursor, data + std::min(n, position + 4), cp);
                    if (decoded == kUtf8End) {
                        check(result && got == 0);
                    } else {
                        check(!result && got == static_cast<std::uint32_t>(cp));
                        position += static_cast<std::int32_t>(cursor - (data + position));
                    }
                } else {
                    // Every mode other than UTF-8 and k8Bit is expected to read two bytes, high
                    // byte first only in k16BitBigEndian and low byte first otherwise, so 0x41
                    // 0x00 gives 0x0041 in the latter.
                    const std::int32_t width = mode == TDataReader::k8Bit ? 1 : 2;
                    if (position + width > n) {
                        check(result && got == 0);
                        break;
                    }
                    const std::uint32_t want = width == 1 ? data[position]
                                               : mode == TDataReader::k16BitBigEndian
                                                   ? std::uint32_t{data[position]} << 8 | data[position + 1]
                                                   : std::uint32_t{data[position + 1]} << 8 | data[position];
                    check(!result && got == want);
                    position += width;
                }
                break;
            }
            case 6: {  // a direct pointer, only to bytes the current block holds
                // pointerAt may refuse any length with null, such as one crossing a block's end; a
                // pointer it does give must cover in-range bytes equal to the data at the
                // position.
                const std::int32_t length = argument % 65;
                const std::uint8_t* at = reader.pointerAt(length);
                if (at != nullptr) {
                    check(position + length <= n);
                    check(std::memcmp(at, data + position, static_cast<std::size_t>(length)) == 0);
                }
                break;
            }
        }
        // Failed reads, refused seeks and pointerAt must all leave the reader where the model has
        // it.
        check(reader.position() == position);
    }
    return 0;
}
