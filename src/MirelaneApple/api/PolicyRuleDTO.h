#pragma once

// A rule as it travels between app and daemon: a flat view of a PolicyRule
// (GET /rules, POST /rules/add). Its identity is its id. The schedule is
// carried (a downtime rule is a block by its hours: without them the app
// could neither name nor show it); the used minutes, creation time, expiry
// and exception list are not.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/policy/PolicyRule.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

struct PolicyRuleDTO {
    std::string id;
    std::string type;    // "app", "domain", "category" or "device"
    std::string target;
    std::string action;  // "block", "allow", "timeLimit" or "autoCloseRecreational"
    std::optional<std::int64_t> dailyMinutes;
    bool enabled = false;
    std::optional<std::string> source;  // never filled by this system
    std::optional<PolicyRule::RuleSchedule> schedule;

    // The flat view of a rule: dailyMinutes from its time limit, its
    // schedule, source absent.
    static PolicyRuleDTO from(const PolicyRule& rule);

    // The rule the app shows for an entry: an unknown type text gives a domain
    // rule, an unknown action text a blocking rule; dailyMinutes becomes a time
    // limit with 0 minutes used; the schedule as carried; no expiry or exceptions; created at
    // `now`, the moment of conversion. source is ignored.
    PolicyRule toPolicyRule(Date now) const;
    PolicyRule toPolicyRule(const Clock& clock = Clock::system()) const { return toPolicyRule(clock.now()); }
};

// The reply of GET /rules: one entry per rule, in the daemon's order.
struct PolicyRulesResponse {
    std::vector<PolicyRuleDTO> rules;
};

MIRELANE_DECLARE_CODABLE(PolicyRuleDTO);
MIRELANE_DECLARE_CODABLE(PolicyRulesResponse);

}  // namespace mirelane
