#include "MirelaneApple/policy/PolicyResolver.h"

#include "MirelaneApple/policy/AppSignature.h"
#include "MirelanePlatform/base/Clock.h"

#include <algorithm>

namespace mirelane {
namespace {

using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;

bool is(const PolicyRule& rule, Type type, Action action) {
    return rule.enabled && rule.type == type && rule.action == action;
}

bool inForce(const PolicyRule& rule, Date now) { return !rule.isExpired(now); }

std::string categoryWord(const AppSignature& app) {
    return PolicyText::lowercased(wireText(app.category));
}

void addDomainsOf(const AppSignature& app, StringSet& into) {
    for (const std::string& d : app.domains) into.insert(PolicyText::lowercased(d));
}

void removeAll(StringSet& from, const StringSet& what) {
    for (const std::string& s : what) from.erase(s);
}

std::vector<std::string> sortedList(const StringSet& set) { return {set.begin(), set.end()}; }

StringSet allowedCategoriesAt(const std::vector<PolicyRule>& rules, const StringSet& neverAllowed, Date now) {
    StringSet allowed;
    for (const PolicyRule& rule : rules) {
        if (is(rule, Type::category, Action::allow) && inForce(rule, now)) {
            allowed.insert(PolicyText::lowercased(rule.target));
        }
    }
    removeAll(allowed, neverAllowed);
    return allowed;
}

PolicyResolver::WindowAdjust windowAdjustAt(const std::vector<PolicyRule>& rules, const StringSet& gamingListDomains,
                                            const StringSet& neverAllowed, Date now) {
    PolicyResolver::WindowAdjust wa;
    const StringSet allowed = allowedCategoriesAt(rules, neverAllowed, now);
    if (allowed.empty() || rules.empty()) return wa;

    // The exceptions the parent named on the allowed categories. A timed
    // allow of an app or site given after the window was opened suspends
    // that item's exception while it lasts: the exception itself stays, so
    // the item is blocked again when the allow runs out, the window still open.
    const auto suspendedByTimedAllow = [&](const std::string& lowerName, Date windowOpened) {
        return std::any_of(rules.begin(), rules.end(), [&](const PolicyRule& r) {
            return r.enabled && r.action == Action::allow && r.expiresAt && inForce(r, now) &&
                   (r.type == Type::app || r.type == Type::domain) && r.createdAt >= windowOpened &&
                   PolicyText::lowercased(r.target) == lowerName;
        });
    };
    StringSet exceptionNames;
    for (const PolicyRule& rule : rules) {
        if (!is(rule, Type::category, Action::allow) || !inForce(rule, now)) continue;
        if (!allowed.contains(PolicyText::lowercased(rule.target)) || !rule.except) continue;
        for (const std::string& name : *rule.except) {
            const std::string lower = PolicyText::lowercased(name);
            if (suspendedByTimedAllow(lower, rule.createdAt)) continue;
            exceptionNames.insert(lower);
            // A name holding a full stop is a domain.
            if (lower.find('.') != std::string::npos) wa.keepDomains.insert(lower);
            if (const AppSignature* app = AppSignature::lookup(name)) {
                wa.keepTeamIds.insert(app->teamId);
                wa.keepAppNames.insert(app->appName);
                addDomainsOf(*app, wa.keepDomains);
            }
        }
    }

    // Sites of the gaming list that block rules name go free, unless kept.
    for (const PolicyRule& rule : rules) {
        if (!is(rule, Type::domain, Action::block)) continue;
        std::string d = PolicyText::lowercased(rule.target);
        if (gamingListDomains.contains(d) && !wa.keepDomains.contains(d)) wa.freeDomains.insert(std::move(d));
    }

    // Blocked catalogue apps of an allowed category go free, unless named as
    // an exception or sharing a domain with one.
    for (const PolicyRule& rule : rules) {
        if (!is(rule, Type::app, Action::block)) continue;
        const AppSignature* app = AppSignature::lookup(rule.target);
        if (app == nullptr || !allowed.contains(categoryWord(*app))) continue;
        if (exceptionNames.contains(PolicyText::lowercased(rule.target))) continue;
        StringSet domains;
        addDomainsOf(*app, domains);
        const bool kept = std::any_of(domains.begin(), domains.end(),
                                      [&](const std::string& d) { return wa.keepDomains.contains(d); });
        if (kept) continue;
        wa.freeTeamIds.insert(app->teamId);
        wa.freeAppNames.insert(rule.target);
        wa.freeDomains.insert(domains.begin(), domains.end());
    }
    return wa;
}

}  // namespace

StringSet PolicyResolver::allowedCategories(const std::vector<PolicyRule>& rules,
                                            const StringSet& neverAllowedCategories, const Clock& clock) {
    return allowedCategoriesAt(rules, neverAllowedCategories, clock.now());
}

PolicyResolver::WindowAdjust PolicyResolver::windowAdjust(const std::vector<PolicyRule>& rules,
                                                          const StringSet& gamingListDomains,
                                                          const StringSet& neverAllowedCategories,
                                                          const Clock& clock) {
    return windowAdjustAt(rules, gamingListDomains, neverAllowedCategories, clock.now());
}

ResolvedPolicy PolicyResolver::resolve(const std::vector<PolicyRule>& rules, const StringSet& gamingListDomains,
                                       const StringSet& exhaustedTeamIds, const StringSet& alwaysBlockedCategories,
                                       const StringSet& neverAllowedCategories, const StringSet& exemptTeamIds,
                                       std::string_view ownTeamId, const Clock& clock) {
    // One reading of the clock, so every rule is judged at the same instant.
    const Date now = clock.now();

    // Blocked categories: unscheduled category blocks (expiry not looked at)
    // and the always-blocked ones, less the allowed categories.
    const StringSet allowed = allowedCategoriesAt(rules, neverAllowedCategories, now);
    StringSet blockedCategories = alwaysBlockedCategories;
    for (const PolicyRule& rule : rules) {
        if (is(rule, Type::category, Action::block) && !rule.schedule) {
            blockedCategories.insert(PolicyText::lowercased(rule.target));
        }
    }
    removeAll(blockedCategories, allowed);

    const WindowAdjust wa = windowAdjustAt(rules, gamingListDomains, neverAllowedCategories, now);

    // Allowed domains: those of unexpired allowed or time-limited apps and of
    // unexpired domain allows, less what an exception keeps blocked.
    StringSet allowedDomains;
    for (const PolicyRule& rule : rules) {
        if (!rule.enabled || !inForce(rule, now)) continue;
        if (rule.type == Type::app && (rule.action == Action::allow || rule.action == Action::timeLimit)) {
            if (const AppSignature* app = AppSignature::lookup(rule.target)) addDomainsOf(*app, allowedDomains);
        }
    }
    for (const PolicyRule& rule : rules) {
        if (is(rule, Type::domain, Action::allow) && inForce(rule, now)) {
            allowedDomains.insert(PolicyText::lowercased(rule.target));
        }
    }
    removeAll(allowedDomains, wa.keepDomains);

    // Team IDs named by app rules.
    StringSet blockedByRule, timeLimited, allowedByRule;
    for (const PolicyRule& rule : rules) {
        if (!rule.enabled || rule.type != Type::app) continue;
        const AppSignature* app = AppSignature::lookup(rule.target);
        if (app == nullptr) continue;
        switch (rule.action) {
            case Action::block: blockedByRule.insert(app->teamId); break;
            case Action::timeLimit: timeLimited.insert(app->teamId); break;
            case Action::allow:
                if (inForce(rule, now)) allowedByRule.insert(app->teamId);
                break;
            case Action::autoCloseRecreational: break;
        }
    }
    // An app whose time is used up today is no longer spared.
    removeAll(timeLimited, exhaustedTeamIds);

    StringSet blockedTeamIds = blockedByRule;
    for (const AppSignature& app : AppSignature::knownApps()) {
        if (blockedCategories.contains(categoryWord(app))) blockedTeamIds.insert(app.teamId);
    }
    removeAll(blockedTeamIds, allowedByRule);
    removeAll(blockedTeamIds, timeLimited);
    removeAll(blockedTeamIds, wa.freeTeamIds);
    blockedTeamIds.insert(wa.keepTeamIds.begin(), wa.keepTeamIds.end());
    removeAll(blockedTeamIds, exemptTeamIds);
    if (auto it = blockedTeamIds.find(ownTeamId); it != blockedTeamIds.end()) blockedTeamIds.erase(it);
    blockedTeamIds.erase(std::string());  // a web service has no Team ID

    StringSet blockedDomains;
    for (const PolicyRule& rule : rules) {
        if (is(rule, Type::domain, Action::block)) blockedDomains.insert(PolicyText::lowercased(rule.target));
    }
    for (const AppSignature& app : AppSignature::knownApps()) {
        if (blockedCategories.contains(categoryWord(app))) addDomainsOf(app, blockedDomains);
    }
    for (const PolicyRule& rule : rules) {
        if (!is(rule, Type::app, Action::block)) continue;
        if (const AppSignature* app = AppSignature::lookup(rule.target)) addDomainsOf(*app, blockedDomains);
    }
    removeAll(blockedDomains, allowedDomains);
    removeAll(blockedDomains, wa.freeDomains);
    blockedDomains.insert(wa.keepDomains.begin(), wa.keepDomains.end());

    return ResolvedPolicy{sortedList(blockedDomains), sortedList(blockedTeamIds), sortedList(blockedCategories),
                          sortedList(allowedDomains)};
}

}  // namespace mirelane
