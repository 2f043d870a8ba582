// NetworkResponse operation sequences against a model of its two body forms (the list of pieces
// and the flattened string, each derived from the other only when it is empty). Each step's first
// byte picks the operation; appends and setBody take a length byte and that many bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "services/NetworkResponse.h"

namespace {

// Aborts on a failed check, so the fuzzer records the input as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

// Builds the model's flattened body from its pieces in append order.
std::string join(const std::vector<std::string>& pieces) {
    std::string out;
    for (const auto& p : pieces) out += p;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Zephrin::Platform::NetworkResponse response;
    std::vector<std::string> pieces;
    std::string flat;
    std::size_t at = 0;
    // Clamps a request to the bytes left, so a length byte near the end is cut short: asking for
    // 10 with 3 left takes 3 and ends the loop.
    auto take = [&](std::size_t n) {
        const std::size_t k = n < size - at ? n : size - at;
        std::string s(reinterpret_cast<const char*>(data + at), k);
        at += k;
        return s;
    };
    while (at < size) {
        switch (data[at++] % 6) {
        case 0: {
            // With no length byte left, the append is of zero bytes.
            const std::string s = take(at < size ? data[at++] : 0);
            response.appendData(s.data(), static_cast<int>(s.size()));
            pieces.push_back(s);
            break;
        }
        case 1: {
            const std::string s = take(at < size ? data[at++] : 0);
            response.setBody(s.data(), static_cast<int>(s.size()));
            pieces.clear();
            flat = s;
            break;
        }
        case 2: {
            // Once flat is set, later appends do not update it, so body() must still match the
            // earlier flattened string.
            if (flat.empty() && !pieces.empty()) flat = join(pieces);
            const auto& b = response.body();
            check(std::string(b.data(), b.size()) == flat);
            break;
        }
        case 3: {
            const auto& got = response.bodyChunks();
            std::vector<std::string> now;
            for (const auto& piece : got) {
                // Each piece must have a non-negative length and a zero byte just past its data.
                check(piece.length >= 0 && piece.data[piece.length] == 0);
                now.emplace_back(piece.data, static_cast<std::size_t>(piece.length));
            }
            // When only flat is known, the first chunk listing becomes the model's pieces: they
            // must rebuild flat exactly and none may be empty.
            if (pieces.empty() && !flat.empty()) {
                check(join(now) == flat);
                for (const auto& p : now) check(!p.empty());
                pieces = now;
            }
            check(now == pieces);
            check(response.pieceSize() > 0);
            break;
        }
        case 4:
            // Clear empties both of the model's forms, as the response must.
            response.clear();
            pieces.clear();
            flat.clear();
            break;
        default: {
            // Name and value take up to 15 and 31 bytes; c_str() stops each at its first zero
            // byte.
            const std::string name = take(at < size ? data[at++] % 16 : 0);
            const std::string value = take(at < size ? data[at++] % 32 : 0);
            response.addHeader(name.c_str(), value.c_str());
            (void)response.charset();
            break;
        }
        }
        // Holds after every step: the response has a body exactly when either model form is
        // non-empty.
        check(response.hasBody() == (!pieces.empty() || !flat.empty()));
    }
    return 0;
}
