// A scripted HTTP server on 127.0.0.1 (port from the kernel) for tests of the Java side's
// network service: each connection's request is read (head and Content-Length body), then the
// script writes whatever it likes (raw bytes, pauses, an early close). It stops by itself once no
// connection came for the idle time, and in its destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ztest {

// A single thread serves connections one after another: poll, accept, read the request, record it
// under the lock, run the script, then shut down and close.
class ScriptedHttpServer {
public:
    struct Request {
        std::string head;  // request line and headers
        std::string body;
    };
    // Writes to the connection; returns when done (the connection is closed after it).
    using Script = std::function<void(int fd, const Request& request)>;

    // The zeroed address has port 0, so the kernel picks the port, and getsockname reads it back.
    // On any failure the constructor returns early: port() stays 0 and no thread starts.
    explicit ScriptedHttpServer(Script script, int idleMs = 20000) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, idleMs] { loop(idleMs); });
    }
    ~ScriptedHttpServer() {
        // The loop sees the flag within one 50 ms poll, or after the running script returns. The
        // socket is closed only after the join, so the thread never polls a closed descriptor.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Returns a copy taken under the lock, because the server thread appends to the list. Requests
    // appear in accept order.
    std::vector<Request> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }

    // Helpers for scripts.
    static void write(int fd, const std::string& bytes) {
        // Sends until every byte is out. MSG_NOSIGNAL turns a peer's close into an error instead
        // of SIGPIPE. On an error or a zero-length send, the rest is dropped silently.
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    static std::string response(const std::string& status, const std::string& body,
                                const std::string& extraHeaders = "") {
        // Each extra header must end with "\r\n", because extraHeaders is inserted verbatim. For
        // example, response("200 OK", "hi") gives "HTTP/1.1 200 OK\r\nContent-Length:
        // 2\r\nConnection: close\r\n\r\nhi".
        return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
               "Connection: close\r\n\r\n" + body;
    }

private:
    void loop(int idleMs) {
        auto last = std::chrono::steady_clock::now();
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                // The idle time counts from the start or from the last accepted connection. A
                // failed accept does not reset it.
                if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(idleMs)) return;
                continue;
            }
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            last = std::chrono::steady_clock::now();
            Request r = read(c);
            {
                std::lock_guard guard(lock_);
                requests_.push_back(r);
            }
            script_(c, r);
            ::shutdown(c, SHUT_RDWR);
            ::close(c);
        }
    }
    // Reads until the head and Content-Length more bytes have arrived, until 5 s pass without
    // data, or until the peer closes. For example, a head ending at 100 with length 5 stops once
    // 109 bytes are held.
    static Request read(int c) {
        Request r;
        std::string data;
        char buffer[4096];
        std::size_t headEnd = std::string::npos;
        std::size_t want = 0;
        for (;;) {
            if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            data.append(buffer, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
                std::string head = data.substr(0, headEnd);
                for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                // The header is found in a lower-cased copy of the head. The offset 15 is the
                // length of "content-length:".
                const std::size_t at = head.find("content-length:");
                if (at != std::string::npos) want = std::strtoul(head.c_str() + at + 15, nullptr, 10);
            }
        }
        // With no blank line seen, everything received becomes the head and the body stays empty.
        if (headEnd == std::string::npos) {
            r.head = data;
            return r;
        }
        r.head = data.substr(0, headEnd);
        // The body is every byte after the blank line, including any bytes beyond Content-Length
        // that arrived in the same reads.
        r.body = data.substr(headEnd + 4);
        return r;
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    // The flag is atomic because the destructor's thread writes it while the server thread reads
    // it. The lock guards only `requests_`.
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<Request> requests_;
};

}  // namespace ztest
