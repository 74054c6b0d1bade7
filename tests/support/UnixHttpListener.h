#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mirelane::testing {

// A small HTTP listener on a Unix-domain socket, standing in for the daemon:
// it accepts connections, reads one request from each (the head, then
// Content-Length bytes of body, or up to the peer's end of stream) and
// records its exact bytes. It then answers with a fixed reply and closes, or,
// in hold mode, keeps the connection open without answering (a stuck daemon)
// until releaseHeld() or destruction. It can also answer and then stay silent
// with the connection open (a daemon stuck mid-reply), or close each
// connection as soon as it is accepted, reading nothing (a daemon gone away).
class UnixHttpListener {
public:
    struct Options {
        std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        bool hold = false;
        // After the reply, keep the connection open (until releaseHeld() or
        // destruction) instead of closing it.
        bool keepOpenAfterReply = false;
        // Close every connection at once, before reading anything.
        bool closeOnAccept = false;
        // When set, the reply to each request is built from its raw bytes
        // (a daemon with several routes) instead of `reply`.
        std::function<std::string(const std::string& request)> respond;
    };

    // Binds and listens at socketPath (its folder must exist; a stale socket
    // file is replaced). Throws when it cannot.
    explicit UnixHttpListener(std::filesystem::path socketPath);
    UnixHttpListener(std::filesystem::path socketPath, Options options);
    // Stops, closes every connection and removes the socket file.
    ~UnixHttpListener();
    UnixHttpListener(const UnixHttpListener&) = delete;
    UnixHttpListener& operator=(const UnixHttpListener&) = delete;

    const std::filesystem::path& socketPath() const { return path_; }

    // The raw requests received so far, in order of completion.
    std::vector<std::string> requests() const;
    std::size_t connectionsAccepted() const;
    // Wait (with a generous bound so a broken test fails instead of hanging)
    // until at least n requests or connections have arrived.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    bool waitForConnections(std::size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
    // Answers and closes the held connections, and stops holding new ones.
    void releaseHeld();

private:
    void run();
    void wake();

    std::filesystem::path path_;
    Options options_;
    int listenFd_ = -1;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> requests_;
    std::size_t accepted_ = 0;
    bool stop_ = false;
    bool release_ = false;
    std::thread thread_;
};

}  // namespace mirelane::testing
