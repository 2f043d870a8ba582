// The charset transcoder registry: resolves an encoding name to a converter (built in, or a code
// table read from "/sys/<normalised name>.enc") and converts between bytes and UTF-16 units.
//
// Results of decode and encode: 0 all input consumed; 1 input left and output room left (input
// the converter does not take); 2 input left and output full; 3 name not resolved, or a
// conversion error. Main thread only.
#pragma once

#include <cstdint>

namespace Zephrin::Platform {

struct LoadedCodeTable;

class TranscoderRegistry {
public:
    // One resolution kept by the caller, so a table file is read once.
    struct ConverterState {
        std::int32_t id = -1;
        char name[16] = {};
        LoadedCodeTable* table = nullptr;
        void reset();
        ConverterState() = default;
        ConverterState(const ConverterState&) = delete;
        ConverterState& operator=(const ConverterState&) = delete;
        ~ConverterState() { reset(); }
    };

    static TranscoderRegistry* getInstance();

    virtual int decode(const char* encoding, const std::uint8_t* source, int sourceOffset, int sourceLength,
                       std::uint16_t* output, int outputOffset, int outputCount, int* consumed, int* produced,
                       ConverterState* state) = 0;
    virtual int decode(const char* encoding, const std::uint8_t* source, int sourceOffset, int sourceLength,
                       std::uint16_t* output, int outputOffset, int outputCount, int* consumed, int* produced) = 0;
    virtual int encode(const char* encoding, const std::uint16_t* source, int sourceOffset, int sourceCount,
                       std::uint8_t* output, int outputOffset, int outputLength, int* consumed, int* produced,
                       ConverterState* state) = 0;
    virtual int encode(const char* encoding, const std::uint16_t* source, int sourceOffset, int sourceCount,
                       std::uint8_t* output, int outputOffset, int outputLength, int* consumed, int* produced) = 0;
    virtual int decodedLength(const char* encoding, const std::uint8_t* source, int sourceOffset, int sourceLength,
                              ConverterState* state) = 0;
    virtual int decodedLength(const char* encoding, const std::uint8_t* source, int sourceOffset, int sourceLength) = 0;
    virtual int encodedLength(const char* encoding, const std::uint16_t* source, int sourceOffset, int sourceCount,
                              ConverterState* state) = 0;
    virtual int encodedLength(const char* encoding, const std::uint16_t* source, int sourceOffset, int sourceCount) = 0;
    virtual bool isSupported(const char* encoding, ConverterState* state) = 0;
    virtual bool isSupported(const char* encoding) = 0;
    // The listed names that resolve, in the list's spelling; total counts beyond the capacity.
    virtual void listEncodings(int* total, const char** names, int capacity) = 0;

protected:
    virtual ~TranscoderRegistry() = default;
};

}  // namespace Zephrin::Platform
