#include "mirelaned/core/ServerURL.h"

#include <arpa/inet.h>
#include <curl/curl.h>

namespace mirelane {

namespace {
// A host name beginning "127." is not loopback ("127.example.com" resolves
// anywhere): only an IPv4 literal in 127.0.0.0/8 is.
bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}
}  // namespace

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

}  // namespace mirelane
