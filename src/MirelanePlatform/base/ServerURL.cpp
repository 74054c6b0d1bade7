#include "MirelanePlatform/base/ServerURL.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>

namespace mirelane {

std::string productServerBaseURL() {
    const char* env = std::getenv("MIRELANE_API_BASE");
    std::string url = env && *env ? env : std::string(kProductServerBaseURL);
    while (url.ends_with('/')) url.pop_back();
    return url;
}

// A host name beginning "127." is not loopback ("127.example.com" resolves
// anywhere): only an IPv4 literal in 127.0.0.0/8 is.
bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

ServerURLCheck checkServerURL(const std::string& text) {
    CURLU* url = curl_url();
    if (!url) return ServerURLCheck::notAURL;
    ServerURLCheck result = ServerURLCheck::notAURL;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(url, CURLUPART_HOST, &host, 0);
        const std::string s = scheme ? scheme : "";
        const std::string h = host ? host : "";
        curl_free(scheme);
        curl_free(host);
        result = (s == "https" || (s == "http" && isLoopbackHost(h))) ? ServerURLCheck::ok : ServerURLCheck::notHTTPS;
    }
    curl_url_cleanup(url);
    return result;
}

std::optional<URLParts> splitURL(const std::string& text) {
    CURLU* url = curl_url();
    if (!url) return std::nullopt;
    std::optional<URLParts> result;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        auto part = [&](CURLUPart which) {
            char* value = nullptr;
            std::string out;
            if (curl_url_get(url, which, &value, 0) == CURLUE_OK && value) out = value;
            curl_free(value);
            return out;
        };
        URLParts parts{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT), part(CURLUPART_PATH)};
        if (parts.path.empty()) parts.path = "/";
        if (!parts.scheme.empty() && !parts.host.empty()) result = std::move(parts);
    }
    curl_url_cleanup(url);
    return result;
}

std::optional<std::string> webSocketBaseURL(const std::string& apiBase) {
    if (checkServerURL(apiBase) != ServerURLCheck::ok) return std::nullopt;
    auto parts = splitURL(apiBase);
    if (!parts) return std::nullopt;
    std::string url = (parts->scheme == "https" ? "wss://" : "ws://") + parts->host;
    if (!parts->port.empty()) url += ":" + parts->port;
    std::string path = parts->path;
    while (path.ends_with('/')) path.pop_back();
    return url + path + "/ws";
}

}  // namespace mirelane
