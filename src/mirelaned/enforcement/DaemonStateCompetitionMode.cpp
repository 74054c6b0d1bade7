// Competition mode (the filter and the launch guard paused for a while) and
// the debug switches of the family resolvers and the browser's managed
// preferences; the daily screen-time budget the rules set.

#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateSupport.h"
#include "mirelaned/enforcement/ChromeProbes.h"
#include "mirelaned/protections/SystemProtections.h"
#include "MirelanePlatform/base/SystemLog.h"

namespace mirelane {

std::optional<std::int64_t> DaemonState::deviceTimeLimitMinutes() const {
    // The first switched-on budget rule: the resolver ignores switched-off rules.
    return read([](const Fields& f) -> std::optional<std::int64_t> {
        for (const PolicyRule& rule : f.rules)
            if (rule.enabled && rule.type == PolicyRule::RuleType::device &&
                rule.action == PolicyRule::RuleAction::timeLimit)
                return rule.timeLimit ? std::optional<std::int64_t>(rule.timeLimit->dailyMinutes) : std::nullopt;
        return std::nullopt;
    });
}

void DaemonState::startCompetitionMode(std::int64_t durationMinutes) {
    std::function<void(Date)> started;
    Date expiry{};
    {
        std::lock_guard edit(editLock_);
        const Date now = clock().now();
        expiry = expiryAfterMinutes(now, durationMinutes);
        started = update([&](Fields& f) {
            f.competitionMode = true;
            f.competitionModeExpiresAt = expiry;
            return f.onCompetitionModeStarted;
        });
        saveState();
        syncPolicyToDisk();
        scheduleCompetitionExpiryTimer();
    }
    evaluateScreenTime();
    if (started) started(expiry);
}

void DaemonState::endCompetitionMode() {
    std::function<void()> ended;
    {
        std::lock_guard edit(editLock_);
        std::shared_ptr<Timer> timer;
        std::tie(timer, ended) = update([](Fields& f) {
            f.competitionMode = false;
            f.competitionModeExpiresAt.reset();
            return std::pair{std::exchange(f.competitionExpiryTimer, nullptr), f.onCompetitionModeEnded};
        });
        if (timer) timer->cancel();
    }
    // Apps started during the mode that the rules block go now.
    terminateBlockedRunningApps();
    // Chrome keeps the paused preferences until it starts again.
    const bool chromeRuns = isChromeRunning(appProcesses_);
    {
        std::lock_guard edit(editLock_);
        if (chromeRuns) {
            const Date now = clock().now();
            update([&](Fields& f) {
                f.chromeRestartPending = true;
                f.chromeRestartPendingSince = now;
            });
        }
        saveState();
        syncPolicyToDisk();
    }
    evaluateScreenTime();
    if (ended) ended();
}

void DaemonState::setDNSDebugDisarmed(bool disarmed) {
    // The flag takes the requested value before acting, and keeps it when the
    // action fails. The system's tools run outside the edit lock.
    update([&](Fields& f) { f.dnsDebugDisarmed = disarmed; });
    SystemProtections& protections = systemProtections();
    const SystemProtections::Outcome done =
        disarmed ? protections.removeDNSServers()
                 : protections.setDNSServers(SystemProtections::kFamilyDNSPrimary, SystemProtections::kFamilyDNSSecondary);
    if (!done) stateLog().error("DNS disarm/rearm failed: " + done.error().text);
    std::lock_guard edit(editLock_);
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
    // A running Chrome applies the change once it starts again; the moment
    // lets the reminder clear itself when it has.
    const bool chromeRuns = done && isChromeRunning(appProcesses_);
    const Date now = clock().now();
    std::lock_guard edit(editLock_);
    update([&](Fields& f) {
        if (done) {
            f.lastDisarmError.reset();
            f.chromeRestartPending = chromeRuns;
            f.chromeRestartPendingSince = chromeRuns ? std::optional<Date>(now) : std::nullopt;
        } else {
            f.lastDisarmError = "Chrome: " + done.error().text;
        }
    });
    saveState();
    syncPolicyToDisk();
}

}  // namespace mirelane
