/*
 * A test key provider installed as the encryption layer's info and free callbacks. One
 * process-wide instance, guarded by a single mutex, holds default material, per-path overrides, an
 * option to create missing files with their plain header, and records of calls, asked paths and
 * asking threads. info answers a path with a malloc'd copy of its key and records the buffer with
 * its length; release checks that the buffer is in that record, wipes it and frees it, so
 * outstanding() counts keys never given back.
 */
#include "key_provider.h"

#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "zdatabase/os_unix.h"
#include "zlibc/errno.h"
#include "zlibc/syscalls.h"
#include "zlibc/types.h"

namespace ztest {

// Same byte pattern as the header tests use, i*7+1 for byte i.
std::string plainHeader(int length) {
    std::string s;
    for (int i = 0; i < length; ++i) s.push_back(static_cast<char>(i * 7 + 1));
    return s;
}

std::vector<std::uint8_t> testKey(int length, int seed) {
    std::vector<std::uint8_t> key(static_cast<std::size_t>(length));
    // Byte i is seed*31 + i*13 + 5 mod 256; seed 3 and i 0 give 98.
    for (int i = 0; i < length; ++i) key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed * 31 + i * 13 + 5);
    return key;
}

KeyProvider& KeyProvider::instance() {
    // Allocated once and never deleted, so callbacks that run late in process exit still find it.
    static KeyProvider* p = new KeyProvider;
    return *p;
}

void KeyProvider::install() {
    unixSetEncryptionInfoCallback(&KeyProvider::info);
    unixSetEncryptionFreeCallback(&KeyProvider::release);
}

void KeyProvider::setDefault(std::vector<std::uint8_t> key, int headerLength) {
    std::lock_guard g(lock_);
    default_ = Material{std::move(key), headerLength, false};
}

void KeyProvider::set(const std::string& path, Material material) {
    std::lock_guard g(lock_);
    // Appended, not replaced; info scans from the back, so the latest setting for a path wins.
    paths_.emplace_back(path, std::move(material));
}

void KeyProvider::setCreateMissing(bool create) {
    std::lock_guard g(lock_);
    create_ = create;
}

int KeyProvider::infoCalls() const {
    std::lock_guard g(lock_);
    return infoCalls_;
}
int KeyProvider::freeCalls() const {
    std::lock_guard g(lock_);
    return freeCalls_;
}
int KeyProvider::outstanding() const {
    std::lock_guard g(lock_);
    return static_cast<int>(handedOut_.size());
}
std::vector<std::string> KeyProvider::askedPaths() const {
    std::lock_guard g(lock_);
    return asked_;
}
std::vector<std::thread::id> KeyProvider::askingThreads() const {
    std::lock_guard g(lock_);
    return threads_;
}
void KeyProvider::resetCounters() {
    std::lock_guard g(lock_);
    infoCalls_ = freeCalls_ = 0;
    asked_.clear();
    threads_.clear();
}

int KeyProvider::info(const char* path, void** key, int* keyLength, int* headerLength) {
    KeyProvider& p = instance();
    std::lock_guard g(p.lock_);
    ++p.infoCalls_;
    p.asked_.emplace_back(path);
    p.threads_.push_back(std::this_thread::get_id());
    // Starts from a copy of the default, so the override search below changes nothing shared.
    Material m = p.default_;
    for (auto it = p.paths_.rbegin(); it != p.paths_.rend(); ++it)
        if (it->first == path) {
            m = it->second;
            break;
        }
    // A refused path gets -1, is given no key and is not created.
    if (m.refuse) return -1;
    zlibc::StatRecord st;
    // Creates only when stat reports the file missing; any other stat error leaves the path alone.
    if (p.create_ && zlibc::stat(path, &st) != 0 && zlibc::get_errno() == zlibc::host::kENOENT) {
        // Made whole under another name and renamed, so a crash never leaves a file without its
        // header.
        const std::string temporary = std::string(path) + ".new";
        const int fd = zlibc::open(temporary.c_str(), zlibc::host::kOpenReadWrite | zlibc::host::kOpenCreate |
                                                          zlibc::host::kOpenTruncate, 0600);
        if (fd >= 0) {
            const std::string header = plainHeader(std::max(m.headerLength, 0));
            zlibc::write(fd, header.data(), header.size());
            zlibc::close(fd);
            zlibc::rename(temporary.c_str(), path);
        }
    }
    const std::size_t size = m.key.size();
    // At least one byte is allocated, so even an empty key yields a buffer that release can find
    // and free.
    void* buffer = std::malloc(size == 0 ? 1 : size);
    if (!m.key.empty()) std::memcpy(buffer, m.key.data(), size);
    // The length is kept so release can wipe exactly the bytes that were copied.
    p.handedOut_.emplace_back(buffer, size);
    *key = buffer;
    *keyLength = static_cast<int>(size);
    *headerLength = m.headerLength;
    return 1;
}

void KeyProvider::release(void* key) {
    KeyProvider& p = instance();
    std::lock_guard g(p.lock_);
    ++p.freeCalls_;
    auto it = std::find_if(p.handedOut_.begin(), p.handedOut_.end(), [&](const auto& e) { return e.first == key; });
    // Aborts at once on a pointer it never handed out or has already freed.
    if (it == p.handedOut_.end()) std::abort();  // a buffer the provider never handed out
    // Zeroes the key with a wipe that stays even if the buffer is about to be freed.
    explicit_bzero(key, it->second);
    std::free(key);
    p.handedOut_.erase(it);
}

}  // namespace ztest
