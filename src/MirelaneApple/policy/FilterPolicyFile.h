#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// policy.json: the content filter's policy, written by the daemon after every
// rule change. Every key is written every time. The four resolved lists are
// sorted and hold each entry once; the three built-in lists are those of
// PolicyDefaults.h, in their order.
struct FilterPolicyFile {
    std::vector<std::string> blockedDomains;
    std::vector<std::string> blockedCategories;
    std::vector<std::string> blockedAppTeamIds;
    bool competitionMode = false;
    // The filter's enforcement is paused (competition mode or its debug disarm).
    bool dormantMode = false;
    std::vector<std::string> allowedDomains;
    std::vector<std::string> safeSearchBypassDomains;
    std::vector<std::string> gamingSiteDomains;
    std::vector<std::string> browserAppNames;

    bool operator==(const FilterPolicyFile&) const = default;

    // The JSON keys in field order.
    static constexpr std::array<std::string_view, 9> keys{
        "blockedDomains", "blockedCategories", "blockedAppTeamIds",       "competitionMode", "dormantMode",
        "allowedDomains", "safeSearchBypassDomains", "gamingSiteDomains", "browserAppNames"};

    // The file's body: one compact JSON object, its keys in field order.
    std::expected<std::string, EncodingError> encoded() const;
};

MIRELANE_DECLARE_CODABLE(FilterPolicyFile);

}  // namespace mirelane
