#pragma once

// The blocking exchange with the daemon: one HTTP/1.1 request on a fresh
// connection to its Unix-domain socket, one reply read until the daemon
// closes. Used by DaemonClient on its worker threads; never on the executor.

#include <cstdint>
#include <expected>
#include <filesystem>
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

}  // namespace mirelane
