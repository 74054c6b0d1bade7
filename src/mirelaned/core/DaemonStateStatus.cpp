// The status record for local clients (GET /status, POST /update/check).

#include <limits>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/SystemProtections.h"
#include "mirelaned/protections/UpdateChecker.h"

namespace mirelane {

namespace {

// The build time as "yyyy-MM-dd HH:mm UTC" (the build stamps it as
// "yyyy-MM-ddTHH:mm:ssZ").
std::string buildTimestampText() {
    const std::string stamp = build::kBuildTime;
    if (stamp.size() >= 16 && stamp[10] == 'T') return stamp.substr(0, 10) + " " + stamp.substr(11, 5) + " UTC";
    return stamp;
}

}  // namespace

DaemonStatus DaemonState::statusSnapshot() {
    DaemonStatus s;
    // 1. Link and parents.
    read([&](const Fields& f) {
        s.connectionStatus = f.connectionStatus;
        s.pairedParents = f.pairedParents;
        s.isPaired = !f.pairedParents.empty();
        s.kidName = f.kidName;
        s.kidAccountUsername = f.kidAccountUsername;
    });

    // 2. Protections: the preferences file, the heartbeat twice, the two
    // cached findings each under the protections' cache lock.
    SystemProtections& protections = systemProtections();
    s.isBrowserLockedDown = protections.readChromeManagedPrefs();
    s.isAppLaunchBlockingActive = protections.isESHeartbeatFresh();
    {
        std::lock_guard lock(protections.cacheLock);
        s.isESPermissionGranted = protections.cachedESPermissionGranted;
    }
    s.isESProcessRunning = protections.isESHeartbeatFresh();
    s.isFamilyDNSHealthy = protections.isFamilyDNSHealthy();

    // 3-5. Switches, key and the last policy build.
    read([&](const Fields& f) {
        s.competitionMode = f.competitionMode;
        s.isSetupComplete = f.isSetupComplete;
        s.competitionModeExpiresAt = f.competitionModeExpiresAt;
        s.filterDebugDisarmed = f.filterDebugDisarmed;
        s.esDebugDisarmed = f.esDebugDisarmed;
        s.dnsDebugDisarmed = f.dnsDebugDisarmed;
        s.chromePrefsDebugDisarmed = f.chromePrefsDebugDisarmed;
    });
    s.chromeRestartPending = isChromeRestartPending();
    s.anyDebugDisarmed = s.filterDebugDisarmed || s.esDebugDisarmed || s.dnsDebugDisarmed || s.chromePrefsDebugDisarmed;
    read([&](const Fields& f) {
        if (f.keyPair) s.publicKeyBase64 = f.keyPair->publicKeyBase64();
        s.effectiveBlockedDomains = f.cachedBlockedDomains;
    });
    s.buildCommit = build::kSourceRevision;
    s.buildTimestamp = buildTimestampText();
    s.marketingVersion = build::kVersion;
    s.buildNumber = build::kBuildNumber;
    s.daemonUptimeSeconds = health_->uptimeSeconds(clock_->now());
    if (const auto uploaded = health_->lastSummaryUpload()) s.lastSummaryUpload = formatISO8601(*uploaded);
    s.parentCryptosReady = health_->parentCryptosReady();

    // 6. The operation log's recent lines (waits for its queue).
    s.recentErrors = opLog_->recentLines();

    // 7. Update offer, extension versions, log identity.
    read([&](const Fields& f) { s.availableUpdate = f.availableUpdate; });
    s.pendingSysextApproval = UpdateChecker::sysextsLagBundle();
    read([&](const Fields& f) {
        if (f.logID) s.logIdPublic = f.logID->publicHex;
    });

    // 8. Lockdown: a lock always says what holds it (a pause wins over
    // downtime, downtime over the budget), until the evaluation that lifts it.
    s.lockdownActive = read([](const Fields& f) { return f.lockdownActive; });
    if (s.lockdownActive) s.lockdownReason = lockdownReasonNow();
    if (s.lockdownReason == std::optional<std::string>("downtime")) s.lockdownEndsAt = downtimeEndDate();

    // 9. The daily budget left, never below 0 (today's bonus is not added).
    if (const auto budget = deviceTimeLimitMinutes()) {
        const std::int64_t used = totalUsageMinutesToday();
        s.lockdownMinutesRemaining = *budget <= used ? 0 : *budget - used;
    }
    return s;
}

}  // namespace mirelane
