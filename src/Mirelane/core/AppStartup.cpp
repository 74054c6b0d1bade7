#include "Mirelane/core/AppStartup.h"

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/CoordinationSnapshot.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/OnboardingEvents.h"
#include "Mirelane/core/SystemExtensionManager.h"
#include "Mirelane/core/UserDefaults.h"

namespace mirelane {

void seedFromCoordination(AppState& state, const std::filesystem::path& file) {
    auto snapshot = CoordinationSnapshot::read(file);
    if (!snapshot) return;
    using F = AppState::Field;
    state.update({F::isSetupComplete, F::kidName, F::kidAccountUsername, F::isPaired, F::pairedParents,
                  F::competitionMode, F::competitionModeExpiresAt, F::anyDebugDisarmed},
                 [s = std::move(*snapshot)](AppState::Fields& f) {
                     f.isSetupComplete = s.isSetupComplete;
                     f.kidName = s.kidName;
                     f.kidAccountUsername = s.kidAccountUsername;
                     f.isPaired = s.isPaired;
                     f.pairedParents.clear();
                     for (std::size_t i = 0; i < s.pairedParentDisplayNames.size(); ++i) {
                         f.pairedParents.push_back(
                             {"coord-bootstrap-" + std::to_string(i), s.pairedParentDisplayNames[i], std::nullopt});
                     }
                     f.competitionMode = s.competitionMode;
                     f.competitionModeExpiresAt = s.competitionModeExpiresAt;
                     f.anyDebugDisarmed = s.anyDebugDisarmed;
                 });
}

std::unique_ptr<AppState> startAppState(AppStartupEnvironment environment) {
    AppLog& log = environment.appLog ? *environment.appLog : AppLog::shared();
    if (environment.otherInstance) {
        if (const auto pid = environment.otherInstance()) {
            log.log("AppState.init: another Mirelane is running (pid " + std::to_string(*pid) +
                    "); activating it and exiting this duplicate");
            return nullptr;
        }
    }
    log.log("AppState.init: started");
    DaemonClient& client = environment.client ? environment.client() : DaemonClient::shared();
    if (!environment.state.appLog) environment.state.appLog = &log;
    auto state = std::make_unique<AppState>(client, std::move(environment.state));
    if (environment.startApprovalMonitor) environment.startApprovalMonitor();
    else SystemExtensionManager::shared().startApprovalMonitor();

    seedFromCoordination(*state, environment.coordinationFile.empty() ? CoordinationSnapshot::defaultFile()
                                                                      : environment.coordinationFile);
    AppState* raw = state.get();
    // Queued on the main executor: it starts after start-up has returned.
    raw->runLaunchSequence();
    client.startPolling();
    if (environment.bindLockdownOverlay) environment.bindLockdownOverlay(client);
    raw->eventReader().startPolling();
    log.log("AppState.init: complete");

    UserDefaults& defaults = environment.defaults ? *environment.defaults : UserDefaults::standard();
    if (!defaults.boolean(OnboardingEventSender::kFirstLaunchSentKey)) {
        if (environment.sendOnboardingEvent) {
            environment.sendOnboardingEvent("mac_app_launched", std::string("post_install"));
        } else {
            sendOnboardingEvent("mac_app_launched", std::string("post_install"));
        }
        (void)defaults.setBoolean(OnboardingEventSender::kFirstLaunchSentKey, true);
    }
    return state;
}

}  // namespace mirelane
