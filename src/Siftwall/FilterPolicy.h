#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// The content filter's reading of policy.json (written by the daemon as
// FilterPolicyFile). The four required keys must be present and not null; the
// others read as absent from a missing member or null, and the filter then
// falls back to its own defaults. A value of another JSON type under any of
// these keys rejects the whole file. Unknown keys are ignored.
struct FilterPolicy {
    std::vector<std::string> blockedDomains;
    std::vector<std::string> blockedCategories;
    std::vector<std::string> blockedAppTeamIds;
    bool competitionMode = false;
    // Enforcement paused; absent reads as false.
    std::optional<bool> dormantMode;
    std::optional<std::vector<std::string>> allowedDomains;
    std::optional<std::vector<std::string>> safeSearchBypassDomains;
    std::optional<std::vector<std::string>> gamingSiteDomains;
    std::optional<std::vector<std::string>> browserAppNames;

    bool operator==(const FilterPolicy&) const = default;

    // Decodes the file's bytes with the platform coder's defaults.
    static Decoded<FilterPolicy> decode(std::string_view bytes);
};

MIRELANE_DECLARE_CODABLE(FilterPolicy);

}  // namespace mirelane
