// Read-only questions about the parent's rules: the policy snapshot shown to
// the parent, and the two host lookups of the dwell sampler.

#include <algorithm>

#include "MirelaneApple/policy/AppSignature.h"
#include "MirelaneApple/policy/PolicyDefaults.h"
#include "MirelaneApple/policy/PolicyResolver.h"
#include "MirelaneApple/policy/PolicyText.h"
#include "mirelaned/core/DaemonState.h"

namespace mirelane {

namespace {

using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;

// Well-known hosts that never need categorising: mail, office, code hosting,
// encyclopedia and learning sites, and the product's own web site.
const StringSet& alwaysCoveredHosts() {
    static const StringSet hosts{
        "mail.google.com",  "gmail.com",        "outlook.com",        "outlook.office.com", "office.com",
        "docs.google.com",  "drive.google.com", "classroom.google.com", "github.com",       "gitlab.com",
        "stackoverflow.com", "wikipedia.org",   "en.wikipedia.org",   "khanacademy.org",    "duolingo.com",
        "icloud.com",       "teams.microsoft.com", "zoom.us",         "mirelane.app",
    };
    return hosts;
}

std::string_view categoryName(AppCategory category) {
    switch (category) {
        case AppCategory::gaming: return "gaming";
        case AppCategory::socialMedia: return "socialmedia";
        case AppCategory::messaging: return "messaging";
        case AppCategory::browser: return "browser";
        case AppCategory::streaming: return "streaming";
        case AppCategory::productivity: return "productivity";
        case AppCategory::system: return "system";
        case AppCategory::other: return "other";
    }
    return "other";
}

template <std::size_t N>
StringSet asSet(const std::array<std::string_view, N>& list) {
    return {list.begin(), list.end()};
}

// Sorted by code point: std::string compares bytes, and UTF-8 byte order is
// code-point order.
std::vector<std::string> sorted(std::vector<std::string> list) {
    std::ranges::sort(list);
    return list;
}

}  // namespace

DaemonState::PolicySnapshot DaemonState::policySnapshot() {
    std::vector<PolicyRule> rules = read([](const Fields& f) { return f.rules; });
    // Switched-off rules do nothing in the policy files; the snapshot shows
    // what those files enforce.
    std::erase_if(rules, [](const PolicyRule& rule) { return !rule.enabled; });
    const Date now = clock().now();
    const auto is = [](const PolicyRule& rule, Type type, Action action) {
        return rule.type == type && rule.action == action;
    };
    static const StringSet neverAllowed = asSet(nonAllowableCategories);

    // 1.-2. The gaming window and what the allowed categories free and keep.
    StringSet gamingDomains;
    for (const PolicyRule& rule : rules)
        if (is(rule, Type::category, Action::allow) && PolicyText::lowercased(rule.target) == "gaming" &&
            !rule.isExpired(now)) {
            const std::set<std::string> set = gamingDomainSet();
            gamingDomains.insert(set.begin(), set.end());
            break;
        }
    const PolicyResolver::WindowAdjust adjust = PolicyResolver::windowAdjust(rules, gamingDomains, neverAllowed, clock());

    PolicySnapshot out;
    // 3.-4.
    std::vector<std::string> ruleBlockedApps;
    for (const PolicyRule& rule : rules) {
        if (is(rule, Type::app, Action::block) && !adjust.freeAppNames.contains(rule.target))
            ruleBlockedApps.push_back(rule.target);
        if (is(rule, Type::domain, Action::block) && !adjust.freeDomains.contains(PolicyText::lowercased(rule.target)))
            out.blockedDomains.push_back(rule.target);
    }
    // 5.
    StringSet allowedCategories;
    for (const PolicyRule& rule : rules)
        if (is(rule, Type::category, Action::allow) && !rule.isExpired(now)) {
            std::string name = PolicyText::lowercased(rule.target);
            if (!neverAllowed.contains(name)) allowedCategories.insert(std::move(name));
        }
    StringSet blockedCategories(defaultBlockedCategories.begin(), defaultBlockedCategories.end());
    for (const PolicyRule& rule : rules)
        if (is(rule, Type::category, Action::block) && !rule.schedule)
            blockedCategories.insert(PolicyText::lowercased(rule.target));
    for (const std::string& allowed : allowedCategories) blockedCategories.erase(allowed);
    out.blockedCategories.assign(blockedCategories.begin(), blockedCategories.end());
    // 6.-8.
    StringSet allowedApps, timeLimitedApps;
    for (const PolicyRule& rule : rules) {
        if (is(rule, Type::app, Action::allow)) allowedApps.insert(PolicyText::lowercased(rule.target));
        if (is(rule, Type::app, Action::timeLimit)) timeLimitedApps.insert(PolicyText::lowercased(rule.target));
    }
    StringSet blockedApps(ruleBlockedApps.begin(), ruleBlockedApps.end());
    for (const AppSignature& app : AppSignature::knownApps())
        if (blockedCategories.contains(categoryName(app.category))) blockedApps.insert(app.appName);
    blockedApps.insert(adjust.keepAppNames.begin(), adjust.keepAppNames.end());
    for (const std::string& name : blockedApps) {
        const std::string lower = PolicyText::lowercased(name);
        if (!allowedApps.contains(lower) && !timeLimitedApps.contains(lower)) out.blockedApps.push_back(name);
    }
    // 9.-11.
    for (const PolicyRule& rule : rules) {
        if (is(rule, Type::app, Action::allow)) out.allowedApps.push_back(rule.target);
        if (is(rule, Type::app, Action::timeLimit) && rule.timeLimit)
            out.timeLimits.push_back(TimeLimitSummary{rule.target, rule.timeLimit->dailyMinutes});
        if (is(rule, Type::domain, Action::autoCloseRecreational)) out.autoCloseDomains.push_back(rule.target);
    }
    out.blockedDomains = sorted(std::move(out.blockedDomains));
    out.allowedApps = sorted(std::move(out.allowedApps));
    out.autoCloseDomains = sorted(std::move(out.autoCloseDomains));
    return out;
}

bool DaemonState::isHostCoveredByRule(std::string_view host) {
    const std::string h = PolicyText::lowercased(host);
    if (alwaysCoveredHosts().contains(h)) return true;
    auto [rules, cached] = read([](const Fields& f) { return std::pair{f.rules, f.cachedBlockedDomains}; });
    for (const PolicyRule& rule : rules)
        if (rule.type == Type::domain && PolicyText::lowercased(rule.target) == h) return true;
    return std::ranges::any_of(cached, [&](const std::string& entry) { return PolicyText::lowercased(entry) == h; });
}

bool DaemonState::isAutoCloseRecreational(std::string_view host) {
    const std::string h = PolicyText::lowercased(host);
    const auto rules = read([](const Fields& f) { return f.rules; });
    // A switched-off rule closes nothing, as switched-off rules do nothing
    // anywhere else.
    return std::ranges::any_of(rules, [&](const PolicyRule& rule) {
        return rule.enabled && rule.type == Type::domain && rule.action == Action::autoCloseRecreational &&
               PolicyText::lowercased(rule.target) == h;
    });
}

}  // namespace mirelane
