// The enforcement-policy operations of DaemonState that the state itself calls
// (the competition expiry, the screen-time budget).
//
// MINIMAL FORMS. The enforcement-policy subsystem moves these into
// mirelaned/enforcement/ with command application and competition mode.
// deviceTimeLimitMinutes() and endCompetitionMode() (less the browser-restart
// check and the screen-time re-evaluation) are the full behaviour.

#include <algorithm>
#include <limits>

#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateSupport.h"

namespace mirelane {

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
