#include "mirelaned/protections/EnrollmentWatch.h"

#include <cstdio>

#include "MirelanePlatform/AppProcesses.h"
#include "MirelanePlatform/ServiceManager.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/core/ConsoleUser.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/OpLog.h"
#include "mirelaned/protections/ProfileInspector.h"
#include "mirelaned/protections/SystemProtections.h"
#include "mirelaned/protections/Uninstall.h"

namespace mirelane {

namespace {

constexpr const char* kRetryReason = "retry (uninstallRequested persisted)";
constexpr const char* kUnenrolledReason = "MDM enrollment removed by admin";

std::string statusText(const std::optional<bool>& status) {
    if (!status) return "nil";
    return *status ? "true" : "false";
}

// The app bundle, under the filesystem root.
std::string appPath() { return Paths::appBundle().string(); }

std::string millis(std::chrono::steady_clock::duration elapsed) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.1f",
                  std::chrono::duration<double, std::milli>(elapsed).count());
    return buffer;
}

}  // namespace

EnrollmentWatch::EnrollmentWatch(Dependencies dependencies) : d_(std::move(dependencies)) {}

std::optional<bool> EnrollmentWatch::isSetupProfileInstalled() {
    if (!d_.inspector) return std::nullopt;
    auto ids = d_.inspector->installedProfileIdentifiers();
    if (!ids) return std::nullopt;
    for (const auto& id : *ids)
        if (id.starts_with(ProfileInspector::kSetupPrefix)) return true;
    return false;
}

bool EnrollmentWatch::isAppRunning() {
    auto found = d_.processes.pgrepExact("Mirelane");
    return found && found->exitStatus == 0;
}

void EnrollmentWatch::resetProcessLifetime() {
    selfUninstallTriggered_ = false;
    lastEnrollmentCLIStatus_.reset();
    lastSetupProfileStatus_.reset();
    enrollmentWatchTickCount_ = 0;
    retryDelay_ = kFirstRetryDelay;
}

void EnrollmentWatch::enrollmentWatchTick() {
    DaemonState& state = d_.state;
    const auto fields = state.read([](const DaemonState::Fields& f) {
        return std::pair{f.uninstallRequested, f.wasEnrolled};
    });

    // 1. An unfinished uninstall is retried, after a pause that doubles with
    // each failure (at once when this process has seen none).
    if (fields.first) {
        const auto failedAt = d_.teardown.lastFailureTime();
        if (failedAt && d_.clock.monotonicNow() < *failedAt + retryDelay_) return;
        const auto outcome = d_.teardown.runUninstall(appPath(), kRetryReason);
        if (!outcome.success && failedAt) retryDelay_ = std::min(retryDelay_ * 2, kMaxRetryDelay);
        return;
    }
    // 2.
    if (selfUninstallTriggered_) return;

    // 3.-4.
    auto started = d_.clock.monotonicNow();
    const auto enrollment = d_.protections.mdmEnrollmentStatus();
    const auto cliElapsed = d_.clock.monotonicNow() - started;
    started = d_.clock.monotonicNow();
    const std::optional<bool> inspector = isSetupProfileInstalled();
    const auto inspectorElapsed = d_.clock.monotonicNow() - started;
    const std::optional<bool> cli = enrollment.enrolled;
    ++enrollmentWatchTickCount_;

    // 5.-6.
    const bool transition = cli != lastEnrollmentCLIStatus_ || inspector != lastSetupProfileStatus_;
    if (transition || enrollmentWatchTickCount_ % 6 == 0) {
        diagLog(d_.opLog, "enrollment-watch: tick #" + std::to_string(enrollmentWatchTickCount_) +
                              " cli=" + statusText(cli) + " cli_ms=" + millis(cliElapsed) +
                              " inspector=" + statusText(inspector) + " inspector_ms=" + millis(inspectorElapsed) +
                              " wasEnrolled=" + (fields.second ? "true" : "false") + (transition ? " TRANSITION" : ""));
    }
    lastEnrollmentCLIStatus_ = cli;
    lastSetupProfileStatus_ = inspector;

    // 7.
    if (!cli) return;
    // 8.
    if (*cli) {
        if (fields.second) return;
        state.update([](DaemonState::Fields& f) { f.wasEnrolled = true; });
        state.saveState();
        diagLog(d_.opLog, "enrollment-watch: wasEnrolled latched (MDM enrollment observed)");
        return;
    }
    // 9.
    if (!fields.second) return;
    state.update([](DaemonState::Fields& f) { f.wasEnrolled = false; });
    state.saveState();
    diagLog(d_.opLog, "enrollment-watch: wasEnrolled cleared on observed unenrolled (raw: " + enrollment.raw + ")");
    if (inspector == true) {
        diagLog(d_.opLog, "enrollment-watch: CLI=No but inspector=true — vetoing uninstall (transient profiles-status glitch)");
        return;
    }
    selfUninstallTriggered_ = true;
    diagLog(d_.opLog, "enrollment-watch: confirmed unenrolled (CLI=No, inspector=" + statusText(inspector) +
                          ", tick-start wasEnrolled=true) — self-uninstalling");
    (void)d_.teardown.runUninstall(appPath(), kUnenrolledReason);
}

void EnrollmentWatch::autoOpenAppTick() {
    DaemonState& state = d_.state;
    struct Snapshot {
        bool uninstallRequested, opened, setupComplete;
        std::optional<std::string> lastOpenedBuild;
    };
    const auto s = state.read([](const DaemonState::Fields& f) {
        return Snapshot{f.uninstallRequested, f.appOpenedForEnrollment, f.isSetupComplete, f.lastOpenedBuild};
    });
    if (s.uninstallRequested) return;
    if (s.opened && s.lastOpenedBuild == d_.buildNumber) return;
    if (!s.setupComplete && d_.protections.mdmEnrollmentStatus().enrolled != true) return;
    const auto uid = consoleUserUID(d_.console);
    if (!uid) return;
    auto latch = [this, &state] {
        state.update([this](DaemonState::Fields& f) {
            f.appOpenedForEnrollment = true;
            f.lastOpenedBuild = d_.buildNumber;
        });
        state.saveState();
    };
    if (isAppRunning()) {
        latch();
        return;
    }
    if (auto opened = d_.services.openAppAsUser(*uid, appPath()); !opened) {
        diagLog(d_.opLog, "app auto-open: open failed: " + opened.error());
        return;
    }
    latch();
    diagLog(d_.opLog, "app auto-open: opened Mirelane.app uid=" + std::to_string(*uid) + " build=" + d_.buildNumber +
                          " (one-shot per enroll+build)");
}

}  // namespace mirelane
