// Competition mode and the debug switches of DaemonState that the local API
// and the callbacks use.
//
// MINIMAL FORMS where marked. The enforcement-policy subsystem replaces this
// file with its full operations. What is here:
//   - startCompetitionMode is the full behaviour over the state's own fields;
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
