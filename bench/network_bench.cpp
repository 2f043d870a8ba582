// The network road's hot paths, each against an anchor measured in the same run:
// - 64 MB in 16 KB data messages (0x102) through the data bridge's dispatch to a connection
//   stream and its counting listener, against the same messages read by a bare Bridge subclass
//   that only counts the bytes (the payload read and released in both);
// - flattening a 10 MB body held as 8 KB pieces, against malloc and memcpy of the same pieces.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "players/ConnectionStream.h"
#include "players/Player.h"
#include "players/ZephrinBridge.h"
#include "ratio_reporter.h"
#include "services/NetworkResponse.h"
#include "zlibc/stdlib.h"

namespace {

using hollowreed::bridge::DataListReader;
using hollowreed::bridge::DataListWriter;

constexpr int kMessage = 16 * 1024;
// 4096 messages of 16 KiB each make the 64 MiB.
constexpr int kMessages = 64 * 1024 / 16;  // 64 MB
constexpr int kPiece = 8 * 1024;
// 10 MiB in 8 KiB pieces is 1280 pieces.
constexpr int kPieces = 10 * 1024 * 1024 / kPiece;

// Only data deliveries change state. The byte total lets the benchmark check that nothing was
// lost.
struct CountingListener : Zephrin::Platform::IStreamListener {
    void notifyStatusReceived(int, const char*) override {}
    void notifyBareEvent() override {}
    void notifyHeaderReceived(const char*, const char*) override {}
    void notifyDataReceived(const char* data, int length) override {
        bytes += static_cast<std::size_t>(length);
        benchmark::DoNotOptimize(data);
    }
    void notifyDone() override {}
    std::size_t bytes = 0;
};

// The payload of one data message, as the bridge hands it over: a buffer the reader owns.
std::vector<std::uint8_t> dataMessage(int player, int stream) {
    DataListWriter w;
    w.writeInt32(player);
    w.writeInt32(stream);
    std::vector<std::uint8_t> bytes(kMessage, 0x5a);
    w.writeByteArray(kMessage, bytes.data());
    // The writer's bytes are copied out so the message outlives the writer.
    return std::vector<std::uint8_t>(w.data(), w.data() + w.size());
}

void deliverAll(hollowreed::bridge::Bridge& bridge, const std::vector<std::uint8_t>& message) {
    for (int i = 0; i < kMessages; ++i) {
        // Each message gets a fresh zlibc::malloc copy, so every reader is handed its own buffer.
        // The copy is timed for both bridges alike.
        void* copy = zlibc::malloc(message.size());
        std::memcpy(copy, message.data(), message.size());
        DataListReader reader(copy, message.size());
        // 0x102 is the data message type, as in the description at the top.
        bridge.onMessageReceived(0x102, reader);
    }
}

Zephrin::Bridge::ZephrinDataBridge& dataBridge() {
    // The bridge is built once and never destroyed, so repeated runs reuse the same one.
    static auto* b = new Zephrin::Bridge::ZephrinDataBridge;
    return *b;
}

// A bridge that reads the data message's fields and counts the bytes.
struct BareBridge : hollowreed::bridge::Bridge {
    BareBridge() : Bridge(9) {}
    void onMessageReceived(std::uint16_t, DataListReader& r) override {
        // Reads and drops the player and stream ints, in the order dataMessage writes them.
        r.readInt32();
        r.readInt32();
        int n = 0;
        std::uint8_t* array = r.readByteArray(&n);
        benchmark::DoNotOptimize(array);
        bytes += static_cast<std::size_t>(n);
        // The byte array is counted and then freed with zlibc::free.
        zlibc::free(array);
    }
    std::size_t bytes = 0;
};

void BM_DataMessagesToAListener(benchmark::State& state) {
    auto& bridge = dataBridge();
    Zephrin::Runtime::Player player(1, nullptr);
    Zephrin::Runtime::BrowserConnectionStream stream(player.handle());
    CountingListener listener;
    stream.setListener(&listener);
    // The message carries this player's handle and this stream's id, so the data bridge's dispatch
    // can reach the stream and its listener.
    const auto message = dataMessage(player.handle(), stream.streamId());
    for (auto _ : state) deliverAll(bridge, message);
    // Every payload must have arrived at the listener: the expected total is iterations x 4096 x
    // 16384 bytes.
    if (listener.bytes != static_cast<std::size_t>(state.iterations()) * kMessages * kMessage)
        state.SkipWithError("bytes lost");
    state.SetBytesProcessed(state.iterations() * kMessages * static_cast<std::int64_t>(kMessage));
}
BENCHMARK(BM_DataMessagesToAListener)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DataMessagesToABareBridge(benchmark::State& state) {
    static auto* bridge = new BareBridge;
    const auto message = dataMessage(1, 1);
    for (auto _ : state) deliverAll(*bridge, message);
    state.SetBytesProcessed(state.iterations() * kMessages * static_cast<std::int64_t>(kMessage));
}
BENCHMARK(BM_DataMessagesToABareBridge)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlattenPieces(benchmark::State& state) {
    const std::vector<char> piece(kPiece, 'p');
    for (auto _ : state) {
        // Building the 1280-piece response is untimed. Only the body() call below is timed, and
        // the delete is untimed again.
        state.PauseTiming();
        auto* response = new Zephrin::Platform::NetworkResponse;
        for (int i = 0; i < kPieces; ++i) response->appendData(piece.data(), kPiece);
        state.ResumeTiming();
        benchmark::DoNotOptimize(response->body().data());
        state.PauseTiming();
        delete response;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kPieces * static_cast<std::int64_t>(kPiece));
}
BENCHMARK(BM_FlattenPieces)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlattenWithMemcpy(benchmark::State& state) {
    std::vector<char*> pieces;
    for (int i = 0; i < kPieces; ++i) {
        // The pieces are built once, outside the loop. Each holds 8192 'p' bytes in an 8193-byte
        // block.
        pieces.push_back(static_cast<char*>(zlibc::malloc(kPiece + 1)));
        std::memset(pieces.back(), 'p', kPiece);
    }
    for (auto _ : state) {
        auto* out = static_cast<char*>(zlibc::malloc(static_cast<std::size_t>(kPieces) * kPiece + 1));
        // Piece i lands at offset i x 8192; for example, piece 2 starts at 16384.
        for (int i = 0; i < kPieces; ++i) std::memcpy(out + static_cast<std::size_t>(i) * kPiece, pieces[i], kPiece);
        benchmark::DoNotOptimize(out);
        state.PauseTiming();
        zlibc::free(out);
        state.ResumeTiming();
    }
    for (char* p : pieces) zlibc::free(p);
    state.SetBytesProcessed(state.iterations() * kPieces * static_cast<std::int64_t>(kPiece));
}
BENCHMARK(BM_FlattenWithMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The "/real_time" suffix is the one UseRealTime adds to benchmark names, so these strings
    // must carry it to match.
    reporter.printRatio("data messages: bare bridge / data bridge and listener speed ratio",
                        "BM_DataMessagesToABareBridge/real_time", "BM_DataMessagesToAListener/real_time");
    reporter.printRatio("flattening: memcpy / NetworkResponse::body speed ratio", "BM_FlattenWithMemcpy/real_time",
                        "BM_FlattenPieces/real_time");
    benchmark::Shutdown();
    return 0;
}
