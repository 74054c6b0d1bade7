#include "Mirelane/viewmodels/OpenURLHandler.h"

#include <optional>

namespace mirelane {

namespace {

struct URLPieces {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> host;
    std::string_view path;
};

bool isSchemeChar(char c, bool first) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The generic URL form scheme://[userinfo@]host[:port]/path?query#fragment,
// split without any normalisation.
URLPieces split(std::string_view url) {
    URLPieces pieces;
    std::string_view rest = url;
    const auto colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        bool valid = true;
        for (std::size_t i = 0; i < colon; ++i) valid = valid && isSchemeChar(url[i], i == 0);
        if (valid) {
            pieces.scheme = url.substr(0, colon);
            rest = url.substr(colon + 1);
        }
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        if (!authority.starts_with('[')) {
            if (const auto port = authority.find(':'); port != std::string_view::npos) authority = authority.substr(0, port);
        }
        if (!authority.empty()) pieces.host = authority;
    }
    pieces.path = rest.substr(0, rest.find_first_of("?#"));
    return pieces;
}

}  // namespace

std::string encodedForLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

OpenURLDecision decideOpenURL(std::string_view url) {
    OpenURLDecision decision;
    decision.logLines.push_back("MirelaneApp: onOpenURL " + encodedForLog(url));
    const URLPieces pieces = split(url);
    if (!pieces.scheme || *pieces.scheme != "mirelane") return decision;
    if (!pieces.host || *pieces.host != "wizard") return decision;
    if (pieces.path == "/continue" || pieces.path == "/profile-installed") {
        decision.logLines.push_back("onOpenURL: opening System Settings \u2192 Profiles");
        decision.openProfilesAndRefresh = true;
        return decision;
    }
    decision.logLines.push_back("onOpenURL: unhandled mirelane path " + encodedForLog(pieces.path));
    return decision;
}

}  // namespace mirelane
