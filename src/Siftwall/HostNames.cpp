#include "Siftwall/HostNames.h"

#include <array>
#include <charconv>
#include <cstdint>

#include "MirelaneApple/policy/PolicyText.h"
#include "MirelanePlatform/FlowSource.h"

namespace mirelane::hostnames {

namespace {

// A piece as a decimal integer: an optional sign, then digits, in 64 bits.
std::optional<std::int64_t> decimal(std::string_view piece) {
    const bool plus = piece.starts_with('+');
    if (plus) piece.remove_prefix(1);
    if (piece.empty() || (plus && piece.starts_with('-'))) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

std::optional<std::array<std::int64_t, 4>> dottedQuad(std::string_view host) {
    const auto pieces = labels(host);
    if (pieces.size() != 4) return std::nullopt;
    std::array<std::int64_t, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto n = decimal(pieces[i]);
        if (!n) return std::nullopt;
        out[i] = *n;
    }
    return out;
}

}  // namespace

std::vector<std::string_view> labels(std::string_view host) {
    std::vector<std::string_view> out;
    while (true) {
        const auto dot = host.find('.');
        const auto label = host.substr(0, dot);
        if (!label.empty()) out.push_back(label);
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return out;
}

std::vector<std::string> parentSuffixes(std::string_view host) {
    const auto parts = labels(host);
    std::vector<std::string> out;
    if (parts.size() < 2) return out;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::string suffix(parts[i]);
        for (std::size_t j = i + 1; j < parts.size(); ++j) {
            suffix += '.';
            suffix += parts[j];
        }
        out.push_back(std::move(suffix));
    }
    return out;
}

std::optional<std::string> flowHost(const Flow& flow) {
    if (flow.urlHost && !flow.urlHost->empty()) return flow.urlHost;
    if (!flow.isSocketFlow) return std::nullopt;
    if (flow.remoteHostname && !flow.remoteHostname->empty()) return flow.remoteHostname;
    if (flow.remoteEndpoint) return flow.remoteEndpoint->hostname;
    return std::nullopt;
}

bool isIPLiteral(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;
    return dottedQuad(host).has_value();
}

bool isLinkLocalOrMulticast(std::string_view text) {
    const std::string host = PolicyText::lowercased(text);
    if (host.starts_with("fe80:")) return true;
    if (host.starts_with("ff") && host.find(':') != std::string::npos) return true;
    const auto quad = dottedQuad(host);
    if (!quad) return false;
    const auto a = (*quad)[0], b = (*quad)[1];
    return (a == 169 && b == 254) || a == 255 || (a >= 224 && a <= 239);
}

bool isLocalOrPrivateHost(std::string_view text) {
    const std::string h = PolicyText::lowercased(text);
    if (h.ends_with(".local") || h.ends_with(".local.") || h.ends_with(".arpa")) return true;
    if (h == "224.0.0.251" || h == "::1" || h.starts_with("ff02::fb") || h.starts_with("fe80:")) return true;
    if ((h.starts_with("fc") || h.starts_with("fd")) && h.find(':') != std::string::npos) return true;
    const auto quad = dottedQuad(h);
    if (!quad) return false;
    const auto a = (*quad)[0], b = (*quad)[1];
    return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
           (a == 192 && b == 168) || (a >= 224 && a <= 239) || a == 255;
}

std::string apexOf(std::string_view text) {
    const std::string h = PolicyText::lowercased(text);
    const auto parts = labels(h);
    if (parts.size() < 2) return h;
    return std::string(parts[parts.size() - 2]) + "." + std::string(parts.back());
}

}  // namespace mirelane::hostnames
