#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/LogID.h"

namespace mirelane {

class OpLog;

// Empties the operation log into the product's server: drains every pending
// entry, POSTs them as one JSON Lines document to
// <apiBase>/api/v1/log/c/<private log identifier>, and puts them back in front
// of the queue when the upload fails, waiting twice as long after each failure
// (30 s, then 60, 120, 240, at most 300 s; back to 30 s after a success or an
// empty drain).
class OpLogUploader final {
public:
    // The current log identifier, or nothing while there is none.
    using LogIDSource = std::function<std::optional<LogID>()>;
    // Waits the given number of seconds; returns false when the loop was
    // cancelled meanwhile (tests put a recorder here).
    using Sleeper = std::function<bool(double seconds)>;

    struct Error {
        std::string domain;  // "OpLogUploader" for HTTP statuses and bad replies, "curl" for transport errors
        long code = 0;       // the HTTP status, -1 for a refused call or a reply that is not HTTP, or the curl error code
        std::string description;
    };

    static constexpr double kDrainInterval = 30;
    static constexpr double kInitialBackoff = 30;
    static constexpr double kBackoffMax = 300;
    static constexpr long kRequestTimeoutSeconds = 15;

    // apiBase: scheme and host (and port) of the product's server, without a
    // trailing "/". It must be https; plain http is accepted only for a
    // loopback host (the test server).
    OpLogUploader(OpLog& oplog, LogIDSource stateRef, std::string apiBase, Sleeper sleeper = {});
    ~OpLogUploader();  // cancels the loop and waits for it
    OpLogUploader(const OpLogUploader&) = delete;
    OpLogUploader& operator=(const OpLogUploader&) = delete;

    // Starts the loop on a thread of its own: one attempt at once, then one
    // after each wait. A second call does nothing.
    void start();
    // Cancels the loop (an upload in flight is abandoned) and waits for it.
    void stop();

    // One attempt, as the loop makes it.
    void drainAndUpload();
    // Sends one body; succeeds on an HTTP status from 200 to 299.
    std::expected<void, Error> post(std::string_view body, std::string_view identifier);

    // The wait after the current attempt, in seconds.
    double backoffSeconds() const { return backoffSeconds_.load(); }

private:
    struct Loop;

    OpLog& oplog_;
    LogIDSource stateRef_;
    std::string apiBase_;
    Sleeper sleeper_;
    SystemLogger log_;
    std::atomic<double> backoffSeconds_{kInitialBackoff};
    std::atomic<bool> cancelled_{false};
    std::unique_ptr<Loop> loop_;
};

}  // namespace mirelane
