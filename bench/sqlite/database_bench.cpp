// The database layer against Debian's stock unix VFS: 10,000 inserts in one transaction and
// 10,000 point selects (synchronous NORMAL), on the same disk. AES-CTR on 64 KB buffers against
// OpenSSL's EVP AES-128-CTR, on the VAES, AES-NI and software paths. Prints the ratios after
// the run: time ours / stock for SQL, throughput ours / OpenSSL for the cipher.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_sandbox.h"
#include "heap_mix.h"
#include "simhost/host.h"
#include "stock_vfs.h"
#include "zdatabase/aes.h"
#include "zdatabase/os_unix.h"
#include "zlibc/syscalls.h"

namespace {

// Both the inserts and the selects use this count, and select keys are drawn from 0 to kRows-1, so
// every lookup lands on a row that insertAll wrote.
constexpr int kRows = 10000;
// This 16-byte key serves two purposes: the encryption callback hands it to the database layer,
// and both CTR benchmarks use it as their AES-128 key.
const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
std::string gRoot;

// This is registered as the layer's encryption-info callback. When the path does not exist yet, it
// first creates it empty with mode 0600, returning -1 if that fails. It then hands out the key
// with no header bytes and returns 1.
int keyInfo(const char* path, void** key, int* keyLength, int* headerLength) {
    zlibc::StatRecord st;
    if (zlibc::stat(path, &st) != 0) {
        const int fd = zlibc::open(path, zlibc::host::kOpenReadWrite | zlibc::host::kOpenCreate, 0600);
        if (fd < 0) return -1;
        zlibc::close(fd);
    }
    // The caller receives a heap copy of the key and gives it back through keyFree, which zeroes
    // it before release.
    void* copy = std::malloc(sizeof kKey);
    std::memcpy(copy, kKey, sizeof kKey);
    *key = copy;
    *keyLength = sizeof kKey;
    *headerLength = 0;
    return 1;
}
void keyFree(void* key) {
    // Only sizeof kKey bytes are cleared, so the pointer must come from keyInfo.
    explicit_bzero(key, sizeof kKey);
    std::free(key);
}

void setUp() {
    // The static initialiser runs once, on whichever benchmark first calls target(). It makes the
    // simulated media directory and registers both callbacks before any database is opened.
    static const bool done = [] {
        gRoot = zbench::sandboxRoot();
        std::filesystem::create_directories(gRoot + "/media/mmc");
        simhost::setDebugQuiet(true);
        unixSetEncryptionInfoCallback(keyInfo);
        unixSetEncryptionFreeCallback(keyFree);
        return true;
    }();
    (void)done;
}

// The path and VFS of a database for a variant: ours through the simulated host, stock on the
// same directory by its real path.
struct Target {
    // This is the name handed to sqlite3_open_v2. Ours uses the simulated path, and stock uses the
    // real path.
    std::string path;
    // A null value selects SQLite's default VFS.
    const char* vfs;
    // This is the real file the benchmarks delete, so each run starts from no database.
    std::string hostFile;
};
// For example, with name "insert.db" and root R, ours yields path "/media/mmc/insert.db" and host
// file "R/media/mmc/insert.db". Stock yields "R/media/mmc/insert.db.stock" for both, so the two
// variants never share a file.
Target target(bool ours, const char* name) {
    setUp();
    const std::string simulated = std::string("/media/mmc/") + name;
    return ours ? Target{simulated, nullptr, gRoot + simulated}
                : Target{gRoot + simulated + ".stock", ztest::stockVfs(), gRoot + simulated + ".stock"};
}

sqlite3* open(const Target& t) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(t.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, t.vfs) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    return db;
}

// Callers remove the file first. If the table already held these ids, a step would fail on the
// duplicate key and abort.
void insertAll(sqlite3* db) {
    sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", nullptr, nullptr, nullptr);
    // All 10,000 rows go into one transaction, so only the COMMIT pays for the journal and sync.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t(id, v) VALUES(?, ?)", -1, &st, nullptr);
    char text[64];
    for (int i = 0; i < kRows; ++i) {
        std::snprintf(text, sizeof text, "value number %d of the benchmark table", i);
        sqlite3_bind_int(st, 1, i);
        // SQLITE_STATIC is enough here because the statement is stepped and reset before snprintf
        // rewrites the buffer.
        sqlite3_bind_text(st, 2, text, -1, SQLITE_STATIC);
        if (sqlite3_step(st) != SQLITE_DONE) std::abort();
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

void BM_Insert(benchmark::State& state, bool ours) {
    const Target t = target(ours, "insert.db");
    for (auto _ : state) {
        // Deleting the file is kept out of the timing, so each iteration measures open, 10,000
        // inserts and close on an empty database.
        state.PauseTiming();
        std::filesystem::remove(t.hostFile);
        state.ResumeTiming();
        sqlite3* db = open(t);
        insertAll(db);
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_Select(benchmark::State& state, bool ours) {
    const Target t = target(ours, "select.db");
    // The table is built once, outside the timed loop. The fixed seed gives both variants the same
    // key sequence from its start.
    std::filesystem::remove(t.hostFile);
    sqlite3* db = open(t);
    insertAll(db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT v FROM t WHERE id = ?", -1, &st, nullptr);
    std::mt19937 rng(1);
    for (auto _ : state) {
        for (int i = 0; i < kRows; ++i) {
            sqlite3_bind_int(st, 1, static_cast<int>(rng() % kRows));
            if (sqlite3_step(st) != SQLITE_ROW) std::abort();
            benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
            sqlite3_reset(st);
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kRows);
}

// This is 65,536 bytes, which the CTR calls process as 4,096 sixteen-byte blocks.
constexpr std::size_t kBuffer = 65536;

void BM_CtrOurs(benchmark::State& state, zdatabase::AesPath path) {
    // The forced path may be unavailable on this processor, in which case the variant is skipped
    // rather than measured on another path.
    if (!zdatabase::aesUsePath(path)) {
        state.SkipWithError("the processor lacks this path");
        return;
    }
    std::vector<std::uint8_t> buf(kBuffer, 0x42);
    for (auto _ : state) {
        std::uint8_t counter[16];
        // The counter restarts at block 0 on every iteration, and the buffer is encrypted in
        // place.
        zdatabase::ctrCounterForBlock(0, counter);
        zdatabase::aesCtrCrypt(kKey, 16, counter, kBuffer / 16, buf.data(), buf.data());
        benchmark::DoNotOptimize(buf.data());
    }
    // The best path is restored, so benchmarks that run afterwards are not left on the forced one.
    zdatabase::aesUsePath(zdatabase::aesBestPath());
    state.SetBytesProcessed(state.iterations() * static_cast<long>(kBuffer));
}

// A context set up with the key per buffer, as ours builds one per call.
void BM_CtrOpenssl(benchmark::State& state) {
    std::vector<std::uint8_t> buf(kBuffer, 0x42);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        std::uint8_t counter[16] = {};
        int n = 0;
        // The counter is all zero, matching the per-iteration restart in BM_CtrOurs.
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, kKey, counter);
        EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(kBuffer));
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * static_cast<long>(kBuffer));
}

// Each capture name combines with UseRealTime to form names such as "BM_Insert/layer/real_time",
// which main looks up.
BENCHMARK_CAPTURE(BM_Insert, layer, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Insert, stock, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Select, layer, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Select, stock, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CtrOurs, vaes, zdatabase::AesPath::Vaes)->UseRealTime();
BENCHMARK_CAPTURE(BM_CtrOurs, aesni, zdatabase::AesPath::AesNi)->UseRealTime();
BENCHMARK_CAPTURE(BM_CtrOurs, software, zdatabase::AesPath::Software)->UseRealTime();
BENCHMARK(BM_CtrOpenssl)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    zbench::initialize(&argc, argv);
    zbench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("10,000 inserts, layer / stock VFS time ratio (goal <= 1.2)", "BM_Insert/layer/real_time",
                        "BM_Insert/stock/real_time");
    reporter.printRatio("10,000 point selects, layer / stock VFS time ratio (goal <= 1.15)", "BM_Select/layer/real_time",
                        "BM_Select/stock/real_time");
    // The cipher lines name OpenSSL's time first and ours second. Since both process the same
    // bytes per iteration, OpenSSL's time over ours equals our throughput over OpenSSL's.
    reporter.printRatio("AES-128-CTR 64 KB, VAES throughput / OpenSSL's (goal >= 0.9)", "BM_CtrOpenssl/real_time",
                        "BM_CtrOurs/vaes/real_time");
    reporter.printRatio("AES-128-CTR 64 KB, AES-NI (128-bit) throughput / OpenSSL's", "BM_CtrOpenssl/real_time",
                        "BM_CtrOurs/aesni/real_time");
    reporter.printRatio("AES-128-CTR 64 KB, software throughput / OpenSSL's", "BM_CtrOpenssl/real_time",
                        "BM_CtrOurs/software/real_time");
    return 0;
}
