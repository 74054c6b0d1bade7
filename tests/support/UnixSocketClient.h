#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirelane::testing {

// A blocking client for the daemon's local socket, for tests: raw bytes in,
// raw bytes out, with a bound on every wait so a broken server fails the test
// instead of hanging it.
class UnixSocketClient {
public:
    explicit UnixSocketClient(const std::filesystem::path& socketPath);
    ~UnixSocketClient();
    UnixSocketClient(const UnixSocketClient&) = delete;
    UnixSocketClient& operator=(const UnixSocketClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(std::string_view bytes);
    // Half-closes: the server sees the end of the request stream.
    void finishSending();
    // Waits up to `wait` for bytes; returns what arrived (possibly nothing).
    std::string readAvailable(std::chrono::milliseconds wait);
    // Reads until the server closes (or `wait` passes: then closedByPeer is false).
    std::string readUntilClosed(std::chrono::milliseconds wait = std::chrono::seconds(5));
    bool closedByPeer() const { return closedByPeer_; }

private:
    int fd_ = -1;
    bool closedByPeer_ = false;
};

// A reply as the local API writes it.
struct HTTPReply {
    int status = 0;
    std::string head;  // status line and headers, up to the blank line
    std::string body;
    bool complete = false;  // a head and exactly Content-Length body bytes arrived
};
HTTPReply parseHTTPReply(std::string_view raw);

// One request over a fresh connection; the reply as parsed.
HTTPReply exchangeHTTP(const std::filesystem::path& socketPath, std::string_view rawRequest);
HTTPReply requestHTTP(const std::filesystem::path& socketPath, std::string_view method, std::string_view target,
                      std::optional<std::string_view> body = std::nullopt,
                      std::optional<std::string_view> adminAuth = std::nullopt);

}  // namespace mirelane::testing
