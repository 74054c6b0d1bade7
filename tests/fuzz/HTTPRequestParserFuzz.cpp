// Fuzz target: the local API's request framing. Whatever a local client
// sends, the parser must neither crash nor read outside the buffer, and a
// request it frames must hold what the bytes say.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "mirelaned/http/HTTPRequestParser.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using mirelane::HTTPRequestParser;
    const std::string_view buffer(reinterpret_cast<const char*>(data), size);
    const HTTPRequestParser::Limits limits{.maxHeadBytes = 4096, .maxBodyBytes = 8192};
    const auto result = HTTPRequestParser::parse(buffer, limits);
    // Framed as it arrives, in pieces of every size from one byte up, a
    // request comes out as framed whole.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
        HTTPRequestParser::Progress progress;
        const HTTPRequestParser::Result* piecewise = nullptr;
        for (std::size_t end = std::min(step, size);; end = std::min(end + step, size)) {
            piecewise = &HTTPRequestParser::parse(buffer.substr(0, end), limits, progress);
            if (piecewise->status != HTTPRequestParser::Status::incomplete || end == size) break;
        }
        check(piecewise->status == result.status);
        if (result.status == HTTPRequestParser::Status::complete)
            check(piecewise->request.body == result.request.body && piecewise->request.rawPath == result.request.rawPath &&
                  piecewise->request.adminAuth == result.request.adminAuth);
    }
    if (result.status == HTTPRequestParser::Status::complete) {
        const auto& r = result.request;
        const auto headEnd = buffer.find("\r\n\r\n");
        check(headEnd != std::string_view::npos && headEnd <= limits.maxHeadBytes);
        check(!r.method.empty() && !r.rawPath.empty());
        if (r.body) {
            check(!r.body->empty() && r.body->size() <= limits.maxBodyBytes);
            check(buffer.substr(headEnd + 4, r.body->size()) == *r.body);
        }
        for (const char* name : {"a", "session", "offset", ""}) (void)r.queryParameter(name);
        // The same bytes followed by more frame the same request.
        std::string longer(buffer);
        longer += "GET / HTTP/1.1\r\n\r\n";
        const auto again = HTTPRequestParser::parse(longer, limits);
        check(again.status == HTTPRequestParser::Status::complete && again.request.body == r.body &&
              again.request.rawPath == r.rawPath);
    }
    return 0;
}
