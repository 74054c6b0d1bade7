#pragma once

#include <cstddef>
#include <string_view>

#include "mirelaned/http/HTTPRequest.h"

namespace mirelane {

// Frames one request of the local API out of everything a connection has sent
// so far. The rules are the API's own, not a general HTTP parser's: a head
// ends at the first CR LF CR LF, lines end only at CR LF, only Content-Length
// and X-Admin-Auth are read, and a head that is not UTF-8 or has no target
// simply never completes.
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
    };

    struct Result {
        Status status = Status::incomplete;
        HTTPRequest request;
    };

    static Result parse(std::string_view buffer, const Limits& limits);
};

}  // namespace mirelane
