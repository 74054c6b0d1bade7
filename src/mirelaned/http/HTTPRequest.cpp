#include "mirelaned/http/HTTPRequest.h"

#include <nlohmann/json.hpp>

#include "mirelaned/http/HTTPText.h"

namespace mirelane {

std::optional<std::string> HTTPRequest::queryParameter(std::string_view name) const {
    const auto mark = rawPath.find('?');
    if (mark == std::string::npos) return std::nullopt;
    const std::string_view query = std::string_view(rawPath).substr(mark + 1);
    for (std::string_view piece : httptext::splitSkippingEmpty(query, '&')) {
        const auto parts = httptext::splitSkippingEmpty(piece, '=', 1);
        if (parts.size() == 2 && parts[0] == name) return httptext::percentDecode(parts[1]);
    }
    return std::nullopt;
}

HTTPResponse HTTPResponse::error(int status, std::string_view text) {
    nlohmann::json body = nlohmann::json::object();
    body["error"] = std::string(text);
    return {status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

HTTPResponse HTTPResponse::success() { return {200, R"({"success":true})"}; }

HTTPResponse HTTPResponse::stateNotSaved(std::string_view reason) {
    return error(500, "could not save state: " + std::string(reason));
}

std::string_view HTTPResponse::reasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        default: return "Error";
    }
}

std::string HTTPResponse::serialize() const {
    std::string out;
    out.reserve(256 + body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reasonPhrase(status);
    out += "\r\nContent-Type: application/json"
           "\r\nAccess-Control-Allow-Origin: *"
           "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS"
           "\r\nAccess-Control-Allow-Headers: Content-Type"
           "\r\nConnection: close"
           "\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n\r\n";
    out += body;
    return out;
}

}  // namespace mirelane
