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
//     false after a successful browser action.

#include <algorithm>

#include "MirelaneApple/policy/RuleMutations.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateSupport.h"
#include "mirelaned/protections/SystemProtections.h"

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

}  // namespace mirelane
