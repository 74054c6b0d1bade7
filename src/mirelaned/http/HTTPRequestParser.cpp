#include "mirelaned/http/HTTPRequestParser.h"

#include <cstdint>
#include <optional>

#include "mirelaned/http/HTTPText.h"

namespace mirelane {

using httptext::splitSkippingEmpty;

HTTPRequestParser::Result HTTPRequestParser::parse(std::string_view buffer, const Limits& limits) {
    static constexpr std::string_view kHeadEnd = "\r\n\r\n";
    Result result;
    const auto headEnd = buffer.find(kHeadEnd);
    if (headEnd == std::string_view::npos) {
        // Any blank line still to come would end a head longer than allowed.
        if (buffer.size() >= limits.maxHeadBytes + kHeadEnd.size()) result.status = Status::tooLarge;
        return result;
    }
    if (headEnd > limits.maxHeadBytes) {
        result.status = Status::tooLarge;
        return result;
    }
    const std::string_view head = buffer.substr(0, headEnd);
    if (!httptext::isValidUTF8(head)) return result;

    // Lines end at CR LF only; empty lines stay.
    std::size_t lineStart = 0;
    auto nextLine = [&](std::string_view& line) {
        if (lineStart > head.size()) return false;
        const auto crlf = head.find("\r\n", lineStart);
        const auto end = crlf == std::string_view::npos ? head.size() : crlf;
        line = head.substr(lineStart, end - lineStart);
        lineStart = crlf == std::string_view::npos ? head.size() + 1 : crlf + 2;
        return true;
    };

    std::string_view requestLine;
    if (!nextLine(requestLine)) return result;
    const auto pieces = splitSkippingEmpty(requestLine, ' ', 2);
    if (pieces.size() < 2) return result;

    HTTPRequest& request = result.request;
    request.method = httptext::asciiUpper(pieces[0]);
    request.rawPath = std::string(pieces[1]);
    const auto pathPieces = splitSkippingEmpty(pieces[1], '?');
    request.path = pathPieces.empty() ? request.rawPath : std::string(pathPieces.front());

    std::optional<std::uint64_t> contentLength;
    std::string_view line;
    while (nextLine(line)) {
        static constexpr std::string_view kContentLength = "content-length:";
        static constexpr std::string_view kTransferEncoding = "transfer-encoding:";
        static constexpr std::string_view kAdminAuth = "x-admin-auth:";
        if (httptext::startsWithAsciiCaseless(line, kContentLength)) {
            if (contentLength) {
                result.status = Status::invalid;  // a second one: which would a proxy believe?
                return result;
            }
            contentLength = httptext::parseContentLength(httptext::trimWhitespace(line.substr(kContentLength.size())));
            if (!contentLength) {
                result.status = Status::invalid;
                return result;
            }
        } else if (httptext::startsWithAsciiCaseless(line, kTransferEncoding)) {
            result.status = Status::invalid;
            return result;
        } else if (httptext::startsWithAsciiCaseless(line, kAdminAuth)) {
            request.adminAuth = std::string(httptext::trimWhitespace(line.substr(kAdminAuth.size())));
        }
    }

    result.headComplete = true;
    result.contentLength = contentLength.value_or(0);
    if (contentLength && *contentLength >= 1) {
        if (*contentLength > limits.maxBodyBytes) {
            result.status = Status::tooLarge;
            return result;
        }
        const std::size_t bodyStart = headEnd + kHeadEnd.size();
        const auto length = static_cast<std::size_t>(*contentLength);
        if (buffer.size() - bodyStart < length) return result;
        request.body = std::string(buffer.substr(bodyStart, length));
    }
    result.status = Status::complete;
    return result;
}

HTTPRequestParser::Result& HTTPRequestParser::parse(std::string_view buffer, const Limits& limits,
                                                  Progress& progress) {
    static constexpr std::string_view kHeadEnd = "\r\n\r\n";
    Result& result = progress.result;
    if (!progress.headRead) {
        // The end may straddle what was searched and what is new.
        const std::size_t from = progress.scanned >= kHeadEnd.size() ? progress.scanned - (kHeadEnd.size() - 1) : 0;
        const auto headEnd = buffer.find(kHeadEnd, from);
        if (headEnd == std::string_view::npos) {
            progress.scanned = buffer.size();
            if (buffer.size() >= limits.maxHeadBytes + kHeadEnd.size()) result.status = Status::tooLarge;
            return result;
        }
        // The head alone, once: a body is looked at only when it is all in.
        progress.headRead = true;
        progress.bodyStart = headEnd + kHeadEnd.size();
        result = parse(buffer.substr(0, progress.bodyStart), limits);
        return parse(buffer, limits, progress);
    }
    if (result.status != Status::incomplete || !result.headComplete || result.contentLength == 0) return result;
    const auto length = static_cast<std::size_t>(result.contentLength);
    if (buffer.size() - progress.bodyStart < length) return result;
    result.request.body = std::string(buffer.substr(progress.bodyStart, length));
    result.status = Status::complete;
    return result;
}

}  // namespace mirelane
