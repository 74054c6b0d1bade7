#include "Mirelane/viewmodels/dashboard/EnforcementDetails.h"

#include "Mirelane/viewmodels/PlatformWording.h"
#include "MirelaneApple/policy/PolicyText.h"

namespace mirelane {

namespace {

using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;
using T = EnforcementDetails::Texts;

// The enabled rules of one type and action, in rule order; expired ones kept
// only when `keepExpired`.
std::vector<const PolicyRule*> selected(const std::vector<PolicyRule>& rules, Type type, Action action,
                                        bool keepExpired, Date now) {
    std::vector<const PolicyRule*> out;
    for (const auto& rule : rules) {
        if (!rule.enabled || rule.type != type || rule.action != action) continue;
        if (!keepExpired && rule.isExpired(now)) continue;
        out.push_back(&rule);
    }
    return out;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) out += ", ";
        out += text;
    }
    return out;
}

template <std::size_t N>
std::string joined(const std::array<const char*, N>& texts) {
    return joined(std::vector<std::string>(texts.begin(), texts.end()));
}

std::vector<std::string> targets(const std::vector<const PolicyRule*>& rules) {
    std::vector<std::string> out;
    out.reserve(rules.size());
    for (const PolicyRule* rule : rules) out.push_back(rule->target);
    return out;
}

// "<n> <word>" with an "s" unless n is exactly 1.
std::string counted(std::int64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::vector<const PolicyRule*> domainAllows(const std::vector<PolicyRule>& rules, Date now) {
    return selected(rules, Type::domain, Action::allow, false, now);
}

}  // namespace

EnforcementDetails::Lines EnforcementDetails::webFilter(const std::vector<PolicyRule>& rules, Date now) {
    Lines lines{{T::alwaysBlocked, joined(T::alwaysBlockedCategories)}};
    std::vector<std::string> also;
    for (const PolicyRule* rule : selected(rules, Type::category, Action::block, true, now)) {
        std::string name = PolicyText::lowercased(rule->target);
        bool always = false;
        for (const char* fixed : T::alwaysBlockedCategories) always = always || name == fixed;
        if (!always) also.push_back(std::move(name));
    }
    if (!also.empty()) lines.push_back({T::alsoBlocked, joined(also)});
    if (auto blocks = selected(rules, Type::domain, Action::block, true, now); !blocks.empty()) {
        lines.push_back({T::customBlockRules, joined(targets(blocks))});
    }
    if (auto allows = domainAllows(rules, now); !allows.empty()) {
        lines.push_back({T::allowExceptions, joined(targets(allows))});
    }
    return lines;
}

EnforcementDetails::Lines EnforcementDetails::safeSearch(const std::vector<PolicyRule>& rules, Date now) {
    Lines lines{{T::searchEngines, T::searchEnginesValue}, {T::enforcement, T::safeSearchEnforcement}};
    const auto allows = static_cast<std::int64_t>(domainAllows(rules, now).size());
    if (allows > 0) lines.push_back({T::parentAllowRules, counted(allows, "domain") + " may bypass filtering"});
    return lines;
}

EnforcementDetails::Lines EnforcementDetails::familyDNS(bool isFamilyDNSHealthy) {
    Lines lines{{T::resolver, T::resolverValue}, {T::scope, T::scopeValue}, {T::status, isFamilyDNSHealthy ? T::on : T::off}};
    // Off as the daemon finds it: what brings it back.
    if (!isFamilyDNSHealthy) lines.push_back({T::whatToDo, phrase(Phrase::familyDNSStaysOff)});
    return lines;
}

EnforcementDetails::Lines EnforcementDetails::gameBlocking(const std::vector<PolicyRule>& rules,
                                                           std::size_t gameSiteCount, Date now) {
    Lines lines{{T::bundledList, std::to_string(gameSiteCount) + " game sites"}};
    if (auto allows = domainAllows(rules, now); !allows.empty()) {
        lines.push_back({T::allowedExceptions, joined(targets(allows))});
    }
    return lines;
}

EnforcementDetails::Lines EnforcementDetails::browserLockdown(const std::vector<PolicyRule>& rules,
                                                              bool isBrowserLockedDown, Date now) {
    Lines lines{{T::allowedBrowser, phrase(Phrase::allowedBrowsers)},
                {T::blockedAtLaunch, phrase(Phrase::blockedAtLaunchValue)},
                {T::chromePrefsLocked, isBrowserLockedDown ? T::chromePrefsLockedValue : T::chromePrefsNotActive}};
    if (auto overrides = selected(rules, Type::app, Action::allow, false, now); !overrides.empty()) {
        lines.push_back({T::parentOverrides, joined(targets(overrides))});
    }
    return lines;
}

EnforcementDetails::Lines EnforcementDetails::appLaunch(const std::vector<PolicyRule>& rules,
                                                        bool isAppLaunchBlockingActive, Date now) {
    Lines lines{{phrase(Phrase::guardLabel), isAppLaunchBlockingActive ? std::string(T::endpointSecurityActive)
                                                                 : phrase(Phrase::guardNeedsAccessShort)},
                {T::alwaysBlockedBrowsersLabel, phrase(Phrase::alwaysBlockedBrowsersValue)}};
    if (auto blocks = selected(rules, Type::app, Action::block, true, now); !blocks.empty()) {
        lines.push_back({T::customAppBlocks, joined(targets(blocks))});
    }
    if (auto limits = selected(rules, Type::app, Action::timeLimit, true, now); !limits.empty()) {
        std::vector<std::string> items;
        for (const PolicyRule* rule : limits) {
            const std::int64_t minutes = rule->timeLimit ? rule->timeLimit->dailyMinutes : 0;
            items.push_back(rule->target + ": " + std::to_string(minutes) + "m/day");
        }
        lines.push_back({T::timeLimits, joined(items)});
    }
    return lines;
}

EnforcementDetails::Lines EnforcementDetails::tamper(std::int64_t tamperAttempts) {
    return {{T::protectedLabel, phrase(Phrase::tamperProtectedValue)},
            {T::enforcement, phrase(Phrase::tamperEnforcementValue)},
            {T::recentAttempts,
             tamperAttempts <= 0 ? std::string(T::noneToday) : counted(tamperAttempts, "tamper attempt") + " blocked today"}};
}

EnforcementDetails::Lines EnforcementDetails::forCategory(EventReader::Category category, const Inputs& in) {
    using C = EventReader::Category;
    switch (category) {
    case C::contentFilter: return webFilter(in.rules, in.now);
    case C::safeSearch: return safeSearch(in.rules, in.now);
    case C::gameBlocking: return gameBlocking(in.rules, in.gameSiteCount, in.now);
    case C::browserLockdown: return browserLockdown(in.rules, in.isBrowserLockedDown, in.now);
    case C::familyDNS: return familyDNS(in.isFamilyDNSHealthy);
    case C::appLaunchBlocking: return appLaunch(in.rules, in.isAppLaunchBlockingActive, in.now);
    case C::tamper: return tamper(in.tamperAttempts);
    }
    return {};
}

}  // namespace mirelane
