// zephrin-encdb: runs SQL on an encrypted database through the database layer, on the simulated
// host, or writes a plain copy of one for the sqlite3 program.
//
//   zephrin-encdb --root DIR --key-file FILE [--header N] PATH SQL
//   zephrin-encdb --root DIR --key-file FILE [--header N] decrypt PATH OUT
//
// PATH is a simulated path on a card ("/media/mmc/..."), below the sandbox root DIR. FILE holds
// the key as 32, 48 or 64 hex digits (never on the command line). A missing database is made with
// a plain header of N zero bytes (default 0), as the Java side does. OUT is a path of this machine.
#include <sqlite3.h>
#include <string.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "simhost/host.h"
#include "zdatabase/encrypted_file.h"
#include "zdatabase/os_unix.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"
#include "zlibc/types.h"

namespace {

std::vector<unsigned char> gKey;
int gHeader = 0;

int usage() {
    std::fprintf(stderr,
                 "usage: zephrin-encdb --root DIR --key-file FILE [--header N] PATH SQL\n"
                 "       zephrin-encdb --root DIR --key-file FILE [--header N] decrypt PATH OUT\n");
    return 2;
}

bool readKey(const std::string& file) {
    std::ifstream in(file);
    if (!in) return false;
    std::string hex, word;
    while (in >> word) hex += word;
    if (hex.size() != 32 && hex.size() != 48 && hex.size() != 64) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return false;
        gKey.push_back(static_cast<unsigned char>(value));
    }
    explicit_bzero(hex.data(), hex.size());
    return true;
}

// The Java side's answer: the one key and header for every file, making a missing one.
int keyInfo(const char* path, void** key, int* keyLength, int* headerLength) {
    zlibc::StatRecord st;
    if (zlibc::stat(path, &st) != 0 && zlibc::get_errno() == zlibc::host::kENOENT) {
        // Made whole under another name and renamed: never a file without its header.
        const std::string temporary = std::string(path) + ".new";
        const int fd = zlibc::open(temporary.c_str(),
                                   zlibc::host::kOpenReadWrite | zlibc::host::kOpenCreate | zlibc::host::kOpenTruncate, 0600);
        if (fd < 0) return -1;
        const std::vector<char> zeros(static_cast<std::size_t>(gHeader), 0);
        const bool ok = zlibc::write(fd, zeros.data(), zeros.size()) == static_cast<zlibc::ssize_t>(zeros.size());
        zlibc::close(fd);
        if (!ok || zlibc::rename(temporary.c_str(), path) != 0) return -1;
    }
    auto* copy = static_cast<unsigned char*>(std::malloc(gKey.size()));
    if (copy == nullptr) return -1;
    std::memcpy(copy, gKey.data(), gKey.size());
    *key = copy;
    *keyLength = static_cast<int>(gKey.size());
    *headerLength = gHeader;
    return 1;
}

void keyFree(void* key) {
    explicit_bzero(key, gKey.size());
    std::free(key);
}

int printRow(void*, int columns, char** values, char**) {
    for (int i = 0; i < columns; ++i) std::printf("%s%s", i ? "|" : "", values[i] ? values[i] : "");
    std::printf("\n");
    return 0;
}

int runSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "zephrin-encdb: cannot open %s: %s\n", path.c_str(), db ? sqlite3_errmsg(db) : "");
        sqlite3_close(db);
        return 1;
    }
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), printRow, nullptr, &error);
    if (rc != SQLITE_OK) std::fprintf(stderr, "zephrin-encdb: %s\n", error ? error : sqlite3_errstr(rc));
    sqlite3_free(error);
    sqlite3_close(db);
    return rc == SQLITE_OK ? 0 : 1;
}

int decrypt(const std::string& path, const std::string& out) {
    const int fd = zlibc::open(path.c_str(), zlibc::host::kOpenReadOnly);
    if (fd < 0) {
        std::fprintf(stderr, "zephrin-encdb: cannot open %s\n", path.c_str());
        return 1;
    }
    int size = zlibc::lseek(fd, 0, zlibc::kSeekEnd);
    std::vector<std::uint8_t> plain;
    int rc = size < 0 ? zdatabase::kEncSeekFailed : zdatabase::encryptedFileSize(fd, gHeader, &size);
    if (rc == zdatabase::kEncOk) {
        plain.resize(static_cast<std::size_t>(size));
        int got = 0;
        rc = zdatabase::readEncryptedFile(fd, gHeader, gKey.data(), static_cast<int>(gKey.size()), plain.data(), size,
                                          0, &got);
        if (rc == zdatabase::kEncOk && got != size) rc = zdatabase::kEncLayout;
    }
    zlibc::close(fd);
    if (rc != zdatabase::kEncOk) {
        std::fprintf(stderr, "zephrin-encdb: %s does not read as an encrypted file (code %d)\n", path.c_str(), rc);
        return 1;
    }
    std::ofstream o(out, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    return o ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, keyFile;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--root" || a == "--key-file" || a == "--header") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--root") root = v;
            else if (a == "--key-file") keyFile = v;
            else gHeader = std::atoi(v.c_str());
        } else {
            rest.push_back(a);
        }
    }
    if (root.empty() || keyFile.empty() || gHeader < 0) return usage();
    if (!readKey(keyFile)) {
        std::fprintf(stderr, "zephrin-encdb: %s holds no key of 32, 48 or 64 hex digits\n", keyFile.c_str());
        return 2;
    }
    simhost::setRoot(root);
    unixSetEncryptionInfoCallback(keyInfo);
    unixSetEncryptionFreeCallback(keyFree);
    int rc;
    if (rest.size() == 3 && rest[0] == "decrypt")
        rc = decrypt(rest[1], rest[2]);
    else if (rest.size() == 2)
        rc = runSql(rest[0], rest[1]);
    else
        rc = usage();
    explicit_bzero(gKey.data(), gKey.size());
    return rc;
}
