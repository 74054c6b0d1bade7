#pragma once

// The server's answer to a policy pull: the full rule list and its version,
// or word that the version held is current. Every member is optional.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/policy/PolicyRule.h"

namespace mirelane {

struct PolicyResponse {
    std::optional<std::string> kidId;  // "kid_id"
    std::optional<std::int64_t> version;
    std::optional<std::vector<PolicyRule>> rules;
    std::optional<std::string> updatedAt;
    std::optional<std::string> updatedBy;
    std::optional<bool> notModified;
};

MIRELANE_DECLARE_CODABLE(PolicyResponse);

}  // namespace mirelane
