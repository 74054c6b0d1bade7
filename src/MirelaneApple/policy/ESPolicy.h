#pragma once

// es_policy.json: what the daemon tells the exec guard to enforce. The daemon
// writes it into the support folder and the app-group container; the guard
// reads this view of it (other keys are ignored).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

struct ESPolicy {
    // Team IDs whose programs may not launch. Required: a file without it is
    // skipped as a whole.
    std::vector<std::string> blockedTeamIds;
    std::optional<bool> tamperProtection;
    // Enforcement paused (competition mode, or the daemon's debug disarm of
    // this layer): every launch is allowed; the tamper guard stays on.
    std::optional<bool> dormantMode;
    std::optional<bool> lockdownMode;
    // Team IDs, and fragments of executable paths, still allowed during lockdown.
    std::optional<std::vector<std::string>> lockdownAllowlist;
    // The user whose launches lockdown restricts; absent or null: every user.
    std::optional<std::uint32_t> lockdownUID;
    std::optional<std::vector<std::string>> blockedBrowserBundleIds;
    std::optional<std::vector<std::string>> browserAppPathFragments;
    std::optional<std::vector<std::string>> protectedPathExtra;
};

MIRELANE_DECLARE_CODABLE(ESPolicy);

}  // namespace mirelane
