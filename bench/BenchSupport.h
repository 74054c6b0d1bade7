#pragma once

// What the benchmarks over the daemon's socket share: a temporary folder, the
// daemon's server answering in it, one request over a fresh connection, and
// the raw Unix-socket echo they are measured against.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "BenchFolders.h"
#include "mirelaned/http/DaemonHTTPServer.h"

namespace mirelane::bench {

struct TempFolder {
    TempFolder() : path(makeTempFolder()) {}
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::filesystem::path path;
};

inline sockaddr_un unixAddress(const std::filesystem::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    return a;
}

// One request over a fresh connection, read until the server closes; the
// number of reply bytes.
inline std::size_t exchange(const sockaddr_un& address, std::string_view request) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("connect failed");
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    std::size_t total = 0;
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    return total;
}

// The daemon's server listening on "mirelaned.sock" in a folder of its own.
struct ListeningServer {
    explicit ListeningServer(DaemonHTTPServerOptions options = {}) : server(std::move(options)) {
        if (!server.listen(socketPath)) throw std::runtime_error("listen failed");
    }
    TempFolder folder;
    std::filesystem::path socketPath = folder.path / "mirelaned.sock";
    DaemonHTTPServer server;
};

// The reference: one thread accepts, reads until the blank line, echoes what
// it read and closes, one connection after the other.
class RawEcho {
public:
    RawEcho() : address_(unixAddress(folder_.path / "echo.sock")) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_) != 0 ||
            ::listen(listener_, 128) != 0) {
            throw std::runtime_error("echo listen failed");
        }
        thread_ = std::thread([this] { run(); });
    }
    ~RawEcho() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    RawEcho(const RawEcho&) = delete;
    RawEcho& operator=(const RawEcho&) = delete;
    const sockaddr_un& address() const { return address_; }

private:
    void run() {
        while (!stop_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string in;
            char buf[4096];
            while (in.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            ::send(fd, in.data(), in.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    TempFolder folder_;
    sockaddr_un address_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace mirelane::bench
