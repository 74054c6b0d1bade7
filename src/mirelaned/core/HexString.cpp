#include "mirelaned/core/HexString.h"

#include <cstdio>

namespace mirelane {

std::vector<std::string> hexString(std::span<const std::uint8_t, 32> digest) {
    std::vector<std::string> out;
    out.reserve(digest.size());
    for (std::uint8_t byte : digest) {
        char text[3];
        std::snprintf(text, sizeof text, "%02x", byte);
        out.emplace_back(text, 2);
    }
    return out;
}

std::string joinedHexString(std::span<const std::uint8_t, 32> digest) {
    std::string out;
    for (const auto& piece : hexString(digest)) out += piece;
    return out;
}

}  // namespace mirelane
