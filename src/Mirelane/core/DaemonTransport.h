#pragma once

// The blocking exchange with the daemon: one HTTP/1.1 request on a fresh
// connection to its Unix-domain socket, one reply read until the daemon
// closes. Used by DaemonClient on its worker threads; never on the executor.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Mirelane/core/DaemonClientError.h"

namespace mirelane {

struct DaemonExchange {
    std::string method;                   // "GET" or "POST", written unchanged
    std::string path;                     // the request target with any query, unescaped
    std::optional<std::string> body;      // present for every POST
    std::optional<std::string> adminAuth; // sent as X-Admin-Auth when present (even empty)
    std::int64_t timeoutSeconds = 3;      // bounds each receive and the send
};

// The sockets of the exchanges in flight, so that an ending client can cut
// them short (shutdown makes a waiting receive return at once). Closing goes
// through the registry so that a descriptor number is never shut down after
// it has been closed and reused.
class DaemonSocketRegistry {
public:
    // Registers a new socket; once shutDownAll() has run, it is shut at once.
    void add(int fd);
    // Unregisters and closes.
    void close(int fd);
    void shutDownAll();

private:
    std::mutex mutex_;
    std::set<int> sockets_;  // guarded by mutex_
    bool shutDown_ = false;  // guarded by mutex_
};

// The request bytes: the request line, "Host: mirelaned", "Connection: close",
// X-Admin-Auth when given, Content-Type and Content-Length when a body is
// given, an empty line, then the body.
std::string daemonRequestBytes(const DaemonExchange& exchange);

// Runs one exchange and returns the reply's body. Only a reply without an end
// of header, or with a status of 400 or above, is an error of the reply; a
// status line that cannot be read hands the body back.
std::expected<std::string, DaemonClientError> sendDaemonRequest(const std::filesystem::path& socketPath,
                                                                const DaemonExchange& exchange,
                                                                DaemonSocketRegistry* registry = nullptr);

// An exchange whose request has gone out (when it was connected, a moment
// before), waiting for its reply.
class DaemonConnection {
public:
    DaemonConnection(int fd, DaemonSocketRegistry* registry);
    ~DaemonConnection();
    DaemonConnection(const DaemonConnection&) = delete;
    DaemonConnection& operator=(const DaemonConnection&) = delete;
    int fd() const { return fd_; }
    std::chrono::steady_clock::time_point sentAt() const { return sentAt_; }

private:
    int fd_;
    DaemonSocketRegistry* registry_;
    std::chrono::steady_clock::time_point sentAt_;
};

// The first half of an exchange, without waiting: a fresh connection and the
// whole request sent. Nothing when that cannot be done at once (the daemon's
// backlog is full, the request does not fit the socket's buffer) or fails:
// the caller then makes the blocking exchange, which waits or reports why.
// Safe on a thread that must not block.
std::unique_ptr<DaemonConnection> startDaemonRequest(const std::filesystem::path& socketPath,
                                                     const DaemonExchange& exchange,
                                                     DaemonSocketRegistry* registry = nullptr);

// The second half: the reply read until the daemon closes (each receive
// waiting at most the exchange's time-out), interpreted as sendDaemonRequest
// does.
std::expected<std::string, DaemonClientError> finishDaemonRequest(DaemonConnection& connection,
                                                                  const DaemonExchange& exchange);

}  // namespace mirelane
