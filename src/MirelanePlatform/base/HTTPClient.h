#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirelane {

// The one way the system's programs talk HTTP to the outside: the daemon's
// calls to the product's server, its relay, the update manifest and the
// package download, and the app's onboarding events all go through here, so
// every call gets the same rules:
//   - the URL must pass checkServerURL (https, or plain http to loopback);
//   - certificates and host names are always verified;
//   - redirects are not followed unless the caller opts in, and then only to
//     https;
//   - a connect and a total time-out bound every call, and a cap bounds the
//     reply body;
//   - under a sandbox root (MIRELANE_ROOT) only loopback is contacted: any
//     other host is refused and logged once ("not contacting <host> from a
//     sandbox root").
// Thread-safe: each call has its own connection.
class HTTPClient {
public:
    // Takes each piece of the reply body as it arrives; false stops the call,
    // which then fails.
    using Sink = std::function<bool(std::string_view chunk)>;

    struct Request {
        std::string method = "GET";
        std::string url;
        // Extra request headers, sent as given.
        std::vector<std::pair<std::string, std::string>> headers;
        // Sent when not empty (or for POST and PUT), with its length.
        std::string body;
        std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
        std::chrono::milliseconds totalTimeout{std::chrono::seconds(60)};
        // The most reply-body bytes accepted, kept in Response::body or handed
        // to the sink; a longer body fails the call.
        std::uint64_t maxBodyBytes = 64u << 10;
        // When set, the body goes here and Response::body stays empty.
        Sink sink;
        // Polled while the call runs; true abandons it.
        std::function<bool()> cancelled;
        // Follows redirects, to https targets only (at most 5).
        bool followHTTPSRedirects = false;
    };

    struct Response {
        long status = 0;
        std::string body;             // empty when a sink took it
        std::uint64_t bodyBytes = 0;  // what arrived, kept or streamed
    };

    struct Error {
        enum class Kind {
            refused,     // the URL or its host may not be called; nothing was sent
            transport,   // no reply: resolution, connection, TLS, protocol
            timedOut,    // a time-out ended the call
            tooLarge,    // the reply body passed the cap
            cancelled,   // the cancel hook asked to stop
            sinkFailed,  // the sink refused a piece of the body
        };
        Kind kind = Kind::transport;
        std::string description;
        long code = 0;  // libcurl's result code when the transfer failed, else 0

        bool timedOut() const { return kind == Kind::timedOut; }
    };

    using Result = std::expected<Response, Error>;

    static Result send(const Request& request);
};

}  // namespace mirelane
