#pragma once

// The reply of GET /web-activity?window=<window>: per-domain request counts.
// (The daily summary's per-site record, with minutes, is WebActivityEntry;
// this one carries only the domain and its count.)

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// One domain's activity. The app's dashboard uses the entry itself as the
// identity of its row: equal, and hashed, by both fields.
struct WebActivityEntryDTO {
    std::string domain;
    std::int64_t requestCount = 0;

    friend bool operator==(const WebActivityEntryDTO&, const WebActivityEntryDTO&) = default;
};

struct WebActivityResponse {
    std::string window;
    std::vector<WebActivityEntryDTO> entries;
};

MIRELANE_DECLARE_CODABLE(WebActivityEntryDTO);
MIRELANE_DECLARE_CODABLE(WebActivityResponse);

}  // namespace mirelane

template <>
struct std::hash<mirelane::WebActivityEntryDTO> {
    std::size_t operator()(const mirelane::WebActivityEntryDTO& entry) const noexcept {
        const std::size_t a = std::hash<std::string>{}(entry.domain);
        const std::size_t b = std::hash<std::int64_t>{}(entry.requestCount);
        return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
    }
};
