#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirelane {

// The product's server, when MIRELANE_API_BASE does not name another.
inline constexpr std::string_view kProductServerBaseURL = "https://api.mirelane.app";

// MIRELANE_API_BASE when set and not empty, else the product's server;
// without trailing slashes.
std::string productServerBaseURL();

// Whether a URL may carry the daemon's calls to the product's server: https
// always, plain http only towards this machine's loopback (test servers).
enum class ServerURLCheck { ok, notAURL, notHTTPS };

ServerURLCheck checkServerURL(const std::string& url);

// An IPv4 literal in 127.0.0.0/8, "::1" (bracketed or not) or "localhost".
bool isLoopbackHost(const std::string& host);

// The parts of an absolute URL (any scheme); none when it is not one. The
// host of an IPv6 literal keeps its brackets; the port is empty when the URL
// names none; the path is "/" at least.
struct URLParts {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
};
std::optional<URLParts> splitURL(const std::string& url);

// The server WebSocket's base for an API base that passes checkServerURL:
// "https://host" gives "wss://host/ws", "http://127.0.0.1:8080" gives
// "ws://127.0.0.1:8080/ws"; none for any other base.
std::optional<std::string> webSocketBaseURL(const std::string& apiBase);

}  // namespace mirelane
