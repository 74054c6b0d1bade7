#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mirelaned/http/HTTPRequest.h"

namespace mirelane {

// Frames one request of the local API out of everything a connection has sent
// so far. The rules are the API's own, not a general HTTP parser's: a head
// ends at the first CR LF CR LF, lines end only at CR LF, only Content-Length,
// Transfer-Encoding and X-Admin-Auth are read, and a head that is not UTF-8 or
// has no target simply never completes.
//
// The framing is strict where a lenient reading would let a client make the
// daemon see another body than it sent: Content-Length must be one plain
// decimal number (no sign, no second header), and a request with
// Transfer-Encoding (which the API never used) is refused.
struct HTTPRequestParser {
    // What one client may make the daemon hold.
    struct Limits {
        std::size_t maxHeadBytes = 64 * 1024;
        std::size_t maxBodyBytes = 1024 * 1024;
    };

    enum class Status {
        incomplete,  // keep receiving
        complete,    // `request` holds the request
        tooLarge,    // the head or the announced body exceeds the limits
        invalid,     // Content-Length not one plain decimal number, or Transfer-Encoding sent
    };

    struct Result {
        Status status = Status::incomplete;
        // Once the head is in (even while the body is still to come, or too
        // large): the method, the target and the announced body length, so
        // that a route's own body limit can refuse the request early.
        HTTPRequest request;
        bool headComplete = false;
        std::uint64_t contentLength = 0;
    };

    static Result parse(std::string_view buffer, const Limits& limits);

    // Where framing one connection's request has got to: the bytes searched
    // for the head's end, and the head once read.
    struct Progress {
        std::size_t scanned = 0;
        bool headRead = false;
        std::size_t bodyStart = 0;
        Result result;
    };
    // parse() for a buffer that only grows between calls: it resumes where
    // the last call stopped, so a request dribbled one byte per read costs
    // work in proportion to its bytes (it was parsed whole at every read).
    // The result lives in `progress` and is complete once its status says so.
    static Result& parse(std::string_view buffer, const Limits& limits, Progress& progress);
};

}  // namespace mirelane
