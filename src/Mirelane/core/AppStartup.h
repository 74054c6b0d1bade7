#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Mirelane/core/AppState.h"

namespace mirelane {

class AppLog;
class DaemonClient;
class UserDefaults;

// What the app's start-up works with; tests give their own.
struct AppStartupEnvironment {
    // The process id of another copy of the app run by this user, when this
    // copy is a duplicate (it has already handed over its URLs).
    std::function<std::optional<std::int64_t>()> otherInstance;
    // none: AppLog::shared().
    AppLog* appLog = nullptr;
    // The daemon client, created on first call (DaemonClient::shared()).
    std::function<DaemonClient&()> client;
    AppState::Environment state;
    // Empty: CoordinationSnapshot::defaultFile().
    std::filesystem::path coordinationFile;
    // Starts the system extensions' approval monitor; none: the shared
    // extension manager's.
    std::function<void()> startApprovalMonitor;
    // Makes the lockdown overlay follow the client.
    std::function<void(DaemonClient&)> bindLockdownOverlay;
    // none: UserDefaults::standard().
    UserDefaults* defaults = nullptr;
    // none: sendOnboardingEvent.
    std::function<void(const std::string& event, const std::optional<std::string>& step)> sendOnboardingEvent;
};

// Brings the app's state up, in order: the single-instance check (a duplicate
// logs the other copy's pid and gets nothing back: the caller exits with
// status 0 before any client exists), "AppState.init: started", the client
// and the state, the approval monitor of the system extensions, the seeding from coordination-state.json, the launch
// sequence queued on the main executor, the client's polling, the lockdown
// overlay, the event reader, "AppState.init: complete", and the first-launch
// onboarding event once per user. Call it on the main executor.
std::unique_ptr<AppState> startAppState(AppStartupEnvironment environment);

// The fields a coordination snapshot seeds (parents named "coord-bootstrap-<i>").
void seedFromCoordination(AppState& state, const std::filesystem::path& file);

}  // namespace mirelane
