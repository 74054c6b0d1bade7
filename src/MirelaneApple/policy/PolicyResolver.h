#pragma once

#include "MirelaneApple/policy/PolicyRule.h"
#include "MirelaneApple/policy/PolicyText.h"

#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

class Clock;

// What the enforcement needs from the parent's rules. Every list is sorted
// ascending and free of duplicates.
struct ResolvedPolicy {
    std::vector<std::string> blockedDomains;     // lower case, each with its subdomains
    std::vector<std::string> blockedAppTeamIds;  // never an empty text
    std::vector<std::string> blockedCategories;  // lower-case category names
    std::vector<std::string> allowedDomains;     // lower case

    bool operator==(const ResolvedPolicy&) const = default;
};

// Turns the parent's rule list into a ResolvedPolicy. Pure: it reads only its
// arguments, the clock and the app catalogue. Rule targets and category names
// are compared lower-cased; a rule has expired from its expiresAt on.
//
// Switched-off rules (enabled false) take no part: switching a rule off with
// the rule toggle lifts what it does, as it does everywhere else.
class PolicyResolver {
public:
    PolicyResolver() = delete;

    // What an allowed category brings with it: the blocked apps and sites of
    // that category that go free while the allow lasts, and the ones the
    // parent named as exceptions, which stay blocked.
    struct WindowAdjust {
        StringSet freeDomains;   // domains of block rules that the allowed category frees
        StringSet freeTeamIds;   // Team IDs of blocked catalogue apps it frees
        StringSet freeAppNames;  // those app rules' targets, as the parent wrote them
        StringSet keepDomains;   // domains the exceptions keep blocked
        StringSet keepTeamIds;   // Team IDs of catalogue apps named as exceptions
        StringSet keepAppNames;  // their catalogue names

        bool operator==(const WindowAdjust&) const = default;
    };

    // The lower-cased targets of the unexpired category allow rules, less the
    // categories that are never allowed.
    static StringSet allowedCategories(const std::vector<PolicyRule>& rules,
                                       const StringSet& neverAllowedCategories, const Clock& clock);

    static WindowAdjust windowAdjust(const std::vector<PolicyRule>& rules, const StringSet& gamingListDomains,
                                     const StringSet& neverAllowedCategories, const Clock& clock);

    // gamingListDomains: the gaming blocklist's domains while "gaming" is
    // allowed, else empty. exhaustedTeamIds: Team IDs of apps whose daily time
    // limit is used up today. exemptTeamIds and ownTeamId never come out blocked.
    static ResolvedPolicy resolve(const std::vector<PolicyRule>& rules, const StringSet& gamingListDomains,
                                  const StringSet& exhaustedTeamIds, const StringSet& alwaysBlockedCategories,
                                  const StringSet& neverAllowedCategories, const StringSet& exemptTeamIds,
                                  std::string_view ownTeamId, const Clock& clock);
};

}  // namespace mirelane
