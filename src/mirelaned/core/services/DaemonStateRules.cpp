// The rule edits, competition mode, debug switches and read-only policy
// questions of DaemonState that the local API and the callbacks use.
//
// MINIMAL FORMS where marked. The enforcement-policy subsystem replaces this
// file with its full operations. What is here:
//   - addRule, setRuleEnabled, removeRule and startCompetitionMode are the full
//     behaviour over the state's own fields (the policy files themselves are
//     still the minimal syncPolicyToDisk());
//   - setDNSDebugDisarmed and setChromePrefsDebugDisarmed act on the system;
//     nothing yet tells whether Chrome runs, so chromeRestartPending is set to
//     false after a successful browser action;
//   - explainDomain() weighs the user's domain rules and the last resolved
//     blocked-domain list only (no server blocklists, no category lists).

#include <algorithm>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/policy/RuleMutations.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateSupport.h"
#include "mirelaned/protections/SystemProtections.h"

using mirelane::DaemonState;

MIRELANE_RECORD_CODING(DaemonState::DomainDecisionExplanation,
                       field("host", &DaemonState::DomainDecisionExplanation::host),
                       field("blocked", &DaemonState::DomainDecisionExplanation::blocked),
                       field("verdict", &DaemonState::DomainDecisionExplanation::verdict),
                       optionalField("matchedSource", &DaemonState::DomainDecisionExplanation::matchedSource),
                       optionalField("matchedEntry", &DaemonState::DomainDecisionExplanation::matchedEntry),
                       field("allowedBySpecificity", &DaemonState::DomainDecisionExplanation::allowedBySpecificity),
                       field("blockedBySpecificity", &DaemonState::DomainDecisionExplanation::blockedBySpecificity),
                       field("blockedCategories", &DaemonState::DomainDecisionExplanation::blockedCategories),
                       field("serverBlocklistSizes", &DaemonState::DomainDecisionExplanation::serverBlocklistSizes),
                       field("cachedBlockedDomainsCount",
                             &DaemonState::DomainDecisionExplanation::cachedBlockedDomainsCount),
                       field("userBlockedDomains", &DaemonState::DomainDecisionExplanation::userBlockedDomains),
                       field("userAllowedDomains", &DaemonState::DomainDecisionExplanation::userAllowedDomains));

namespace mirelane {

DaemonState::SaveOutcome DaemonState::addRule(PolicyRule rule) {
    const std::string id = rule.id;
    update([&](Fields& f) { f.rules.push_back(std::move(rule)); });
    rebuildBlockedApps();
    if (auto saved = saveState(); !saved) {
        update([&](Fields& f) { std::erase_if(f.rules, [&](const PolicyRule& r) { return r.id == id; }); });
        rebuildBlockedApps();
        return saved;
    }
    syncPolicyToDisk();
    return {};
}

DaemonState::SaveOutcome DaemonState::setRuleEnabled(const std::string& id, bool enabled) {
    const bool previous = update([&](Fields& f) {
        bool was = enabled;
        for (PolicyRule& rule : f.rules) {
            if (rule.id != id) continue;
            was = rule.enabled;
            rule.enabled = enabled;
        }
        return was;
    });
    rebuildBlockedApps();
    if (auto saved = saveState(); !saved) {
        update([&](Fields& f) {
            for (PolicyRule& rule : f.rules)
                if (rule.id == id) rule.enabled = previous;
        });
        rebuildBlockedApps();
        return saved;
    }
    syncPolicyToDisk();
    return {};
}

DaemonState::SaveOutcome DaemonState::removeRule(const std::string& id) {
    // The removed rules with their places, to put back should the save fail.
    std::vector<std::pair<std::size_t, PolicyRule>> removed;
    update([&](Fields& f) {
        for (std::size_t i = 0; i < f.rules.size(); ++i)
            if (f.rules[i].id == id) removed.emplace_back(i, f.rules[i]);
        std::erase_if(f.rules, [&](const PolicyRule& rule) { return rule.id == id; });
    });
    rebuildBlockedApps();
    if (auto saved = saveState(); !saved) {
        update([&](Fields& f) {
            for (auto& [index, rule] : removed)
                f.rules.insert(f.rules.begin() + static_cast<std::ptrdiff_t>(std::min(index, f.rules.size())),
                               std::move(rule));
        });
        rebuildBlockedApps();
        return saved;
    }
    syncPolicyToDisk();
    return {};
}

void DaemonState::startCompetitionMode(std::int64_t durationMinutes) {
    const Date expiry = addSaturating(clock().now(), minutesToSecondsSaturating(durationMinutes));
    auto started = update([&](Fields& f) {
        f.competitionMode = true;
        f.competitionModeExpiresAt = expiry;
        return f.onCompetitionModeStarted;
    });
    saveState();
    syncPolicyToDisk();
    scheduleCompetitionExpiryTimer();
    evaluateScreenTime();
    if (started) started(expiry);
}

void DaemonState::setDNSDebugDisarmed(bool disarmed) {
    // The flag takes the requested value before acting, and keeps it when the
    // action fails.
    update([&](Fields& f) { f.dnsDebugDisarmed = disarmed; });
    SystemProtections& protections = systemProtections();
    const SystemProtections::Outcome done =
        disarmed ? protections.removeDNSServers()
                 : protections.setDNSServers(SystemProtections::kFamilyDNSPrimary, SystemProtections::kFamilyDNSSecondary);
    if (!done) stateLog().error("DNS disarm/rearm failed: " + done.error().text);
    update([&](Fields& f) {
        if (done) {
            f.lastDisarmError.reset();
        } else {
            f.lastDisarmError = "DNS: " + done.error().text;
        }
    });
    saveState();
    syncPolicyToDisk();
}

void DaemonState::setChromePrefsDebugDisarmed(bool disarmed) {
    update([&](Fields& f) { f.chromePrefsDebugDisarmed = disarmed; });
    SystemProtections& protections = systemProtections();
    // Re-armed, every extension is blocked.
    const SystemProtections::Outcome done =
        disarmed ? protections.clearChromeManagedPrefs()
                 : protections.writeChromeManagedPrefs(SystemProtections::chromeManagedPrefsPayload({"*"}));
    if (!done) stateLog().error("Chrome prefs disarm/rearm failed: " + done.error().text);
    update([&](Fields& f) {
        if (done) {
            f.lastDisarmError.reset();
            f.chromeRestartPending = false;
            f.chromeRestartPendingSince.reset();
        } else {
            f.lastDisarmError = "Chrome: " + done.error().text;
        }
    });
    saveState();
    syncPolicyToDisk();
}

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The number of labels of `entry` when `host` equals it or lies under it at a
// whole label; 0 otherwise.
std::int64_t coverage(const std::string& host, const std::string& entry) {
    if (entry.empty()) return 0;
    const bool covers = host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                                          host[host.size() - entry.size() - 1] == '.');
    if (!covers) return 0;
    return 1 + static_cast<std::int64_t>(std::ranges::count(entry, '.'));
}

}  // namespace

DaemonState::DomainDecisionExplanation DaemonState::explainDomain(const std::string& host) {
    // Minimal form: see the file comment.
    const Date now = clock().now();
    auto [rules, cached] = read([](const Fields& f) { return std::pair{f.rules, f.cachedBlockedDomains}; });
    DomainDecisionExplanation out;
    out.host = host;
    out.cachedBlockedDomainsCount = static_cast<std::int64_t>(cached.size());
    const std::string h = RuleMutations::normalizeDomain(host);
    std::optional<std::string> allowEntry, blockEntry;
    std::string blockSource;
    for (const PolicyRule& rule : rules) {
        if (rule.type != PolicyRule::RuleType::domain || !rule.enabled || rule.isExpired(now)) continue;
        const std::string target = lowered(rule.target);
        if (rule.action == PolicyRule::RuleAction::block) {
            out.userBlockedDomains.push_back(rule.target);
            if (auto n = coverage(h, target); n > out.blockedBySpecificity) {
                out.blockedBySpecificity = n;
                blockEntry = target;
                blockSource = "user_rule";
            }
        } else if (rule.action == PolicyRule::RuleAction::allow) {
            out.userAllowedDomains.push_back(rule.target);
            if (auto n = coverage(h, target); n > out.allowedBySpecificity) {
                out.allowedBySpecificity = n;
                allowEntry = target;
            }
        }
    }
    for (const PolicyRule& rule : rules)
        if (rule.type == PolicyRule::RuleType::category && rule.action == PolicyRule::RuleAction::block &&
            rule.enabled && !rule.isExpired(now))
            out.blockedCategories.push_back(lowered(rule.target));
    for (const std::string& entry : cached)
        if (auto n = coverage(h, lowered(entry)); n > out.blockedBySpecificity) {
            out.blockedBySpecificity = n;
            blockEntry = lowered(entry);
            blockSource = "resolved_policy";
        }
    if (out.blockedBySpecificity > 0 && out.blockedBySpecificity > out.allowedBySpecificity) {
        out.blocked = true;
        out.verdict = "blocked";
        out.matchedSource = blockSource;
        out.matchedEntry = blockEntry;
    } else if (out.allowedBySpecificity > 0) {
        out.verdict = "allowed";
        out.matchedSource = "user_rule";
        out.matchedEntry = allowEntry;
    } else {
        out.verdict = "no_match";
    }
    return out;
}

}  // namespace mirelane
