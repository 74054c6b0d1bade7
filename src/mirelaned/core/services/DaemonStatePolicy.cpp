// The enforcement-policy operations of DaemonState that the state itself calls
// (construction, the competition expiry, the status snapshot).
//
// MINIMAL FORMS. The enforcement-policy subsystem moves these into
// mirelaned/enforcement/ with the rest of its operations (rule mutations,
// domain explanation, competition mode, debug disarm; the policy files are
// already there). What is here keeps the state's own fields right:
//   - terminateBlockedRunningApps() quits nothing: the running-application
//     lookup belongs to the platform layer, not built yet.
// deviceTimeLimitMinutes(), scheduleAllowExpiryTimer() and endCompetitionMode()
// (less the browser-restart check and the screen-time re-evaluation) are the
// full behaviour.

#include <algorithm>
#include <limits>

#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateSupport.h"

namespace mirelane {

void DaemonState::scheduleAllowExpiryTimer() {
    const Date now = clock().now();
    std::shared_ptr<Timer> previous = update([](Fields& f) { return std::exchange(f.allowExpiryTimer, nullptr); });
    if (previous) previous->cancel();
    if (shuttingDown_.load()) return;
    const std::optional<Date> earliest = read([&](const Fields& f) {
        std::optional<Date> e;
        for (const PolicyRule& rule : f.rules)
            if (rule.action == PolicyRule::RuleAction::allow && rule.expiresAt && *rule.expiresAt > now &&
                (!e || *rule.expiresAt < *e))
                e = rule.expiresAt;
        return e;
    });
    if (!earliest) return;
    // The policy files are rebuilt without the allows that have expired by
    // then; rebuilding also schedules the next expiry.
    auto timer = scheduleAt(*earliest, [this] { syncPolicyToDisk(); });
    std::shared_ptr<Timer> replaced = update([&](Fields& f) { return std::exchange(f.allowExpiryTimer, timer); });
    if (replaced) replaced->cancel();
}

void DaemonState::terminateBlockedRunningApps() {
    // Minimal form: see the file comment.
}

std::optional<std::int64_t> DaemonState::deviceTimeLimitMinutes() const {
    return read([](const Fields& f) -> std::optional<std::int64_t> {
        for (const PolicyRule& rule : f.rules)
            if (rule.enabled && rule.type == PolicyRule::RuleType::device &&
                rule.action == PolicyRule::RuleAction::timeLimit)
                return rule.timeLimit ? std::optional<std::int64_t>(rule.timeLimit->dailyMinutes) : std::nullopt;
        return std::nullopt;
    });
}

void DaemonState::endCompetitionMode() {
    auto [timer, ended] = update([](Fields& f) {
        f.competitionMode = false;
        f.competitionModeExpiresAt.reset();
        return std::pair{std::exchange(f.competitionExpiryTimer, nullptr), f.onCompetitionModeEnded};
    });
    if (timer) timer->cancel();
    terminateBlockedRunningApps();
    saveState();
    syncPolicyToDisk();
    if (ended) ended();
}

}  // namespace mirelane
