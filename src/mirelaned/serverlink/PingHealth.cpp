#include "mirelaned/serverlink/PingHealth.h"

#include <nlohmann/json.hpp>

#include "MirelanePlatform/HardwareInfo.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/protections/SystemProtections.h"
#include "mirelaned/protections/UpdateChecker.h"

namespace mirelane {

nlohmann::json buildStatusDictionary(const PingHealthSources& sources) {
    DaemonState& state = *sources.state;
    SystemProtections& protections = sources.protections ? *sources.protections : state.systemProtections();
    const std::string os = HardwareInfo::osVersionText(sources.hardware->osVersion());

    nlohmann::json health = state.read([&](const DaemonState::Fields& f) {
        std::set<std::string> blocked = f.blockedApps;
        blocked.insert(f.timeLimitBlockedApps.begin(), f.timeLimitBlockedApps.end());
        nlohmann::json h = {
            {"version", build::kVersion},
            {"build", build::kBuildNumber},
            {"os", os},
            {"competition", f.competitionMode},
            {"filterDisarmed", f.filterDebugDisarmed},
            {"esDisarmed", f.esDebugDisarmed},
            {"rules", f.rules.size()},
            {"blockedDomains", f.cachedBlockedDomains.size()},
            {"blockedApps", blocked.size()},
            {"deviceName", f.deviceName.value_or("")},
        };
        if (f.logID) h["logIdPub"] = f.logID->publicHex;
        return h;
    });
    const auto readiness = protections.readiness();
    health["sysextReady"] = readiness.ready;
    health["sysextReadyReason"] = readiness.reason;
    health["pendingSysextApproval"] =
        sources.sysextApprovalPending ? sources.sysextApprovalPending() : UpdateChecker::isSysextApprovalPending();
    const auto inactive = protections.protectionInactiveState();
    health["protectionInactive"] = inactive.inactive;
    health["protectionInactiveReason"] = inactive.reason;
    return health;
}

}  // namespace mirelane
