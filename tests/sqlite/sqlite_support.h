// Helpers for the database tests: statements, the stock VFS as a reference, decrypted copies.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "key_provider.h"
#include "oracle.h"
#include "sandbox.h"
#include "stock_vfs.h"

namespace ztest {

inline void makeDirectory(const std::string& simulatedPath) {
    std::filesystem::create_directories(hostPath(simulatedPath));
}

// Runs SQL; the result code.
inline int exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    if (error != nullptr) sqlite3_free(error);
    return rc;
}

// The rows of a query, each row's columns joined by '|'.
inline std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {"error: " + std::string(sqlite3_errmsg(db))};
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            if (i) row += '|';
            const unsigned char* t = sqlite3_column_text(st, i);
            row += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    return out;
}

// The plain database inside an encrypted file (decrypted by OpenSSL, cut to its logical size),
// written to a host file the stock VFS can open; "" when the file does not fit the layout.
inline std::string decryptToHostFile(const std::string& simulatedPath, const Bytes& key, int headerLength) {
    Bytes plain;
    if (!decodeFile(key, static_cast<std::size_t>(headerLength), readFile(simulatedPath), &plain)) return "";
    const std::string out = hostPath(simulatedPath) + ".plain";
    std::filesystem::remove(out);
    FILE* f = std::fopen(out.c_str(), "wb");
    std::fwrite(plain.data(), 1, plain.size(), f);
    std::fclose(f);
    return out;
}

// Opens a database through a VFS (null: the default).
inline sqlite3* openDb(const std::string& path, const char* vfs = nullptr, int* rc = nullptr,
                       int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    sqlite3* db = nullptr;
    const int r = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
    if (rc != nullptr) *rc = r;
    if (r != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// A busy handler that retries at once (the layer's sleeps are whole seconds), up to ~10 s.
inline int retryBusy(void*, int count) {
    thread_local std::chrono::steady_clock::time_point start;
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) start = now;
    if (now - start > std::chrono::seconds(10)) return 0;
    std::this_thread::yield();
    return 1;
}

}  // namespace ztest
