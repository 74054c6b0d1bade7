#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class AppProcesses;
class ConsoleSession;
class DaemonState;
class OpLog;
class ProfileInspector;
class ServiceManager;
class SystemProtections;
class UninstallTeardown;

// Follows the computer's device-management enrollment: the enrollment watch
// uninstalls the product once an administrator has taken the computer out of
// MDM (and retries an unfinished uninstall), and the auto-open tick opens the
// app in the console user's session once per enrollment and daemon build.
//
// enrollmentWatchTick() and autoOpenAppTick() each run on their own timer's
// serial queue; the watch's process-lifetime variables are touched by its
// tick only.
class EnrollmentWatch {
public:
    struct Dependencies {
        DaemonState& state;
        OpLog& opLog;
        const Clock& clock;
        SystemProtections& protections;  // the enrollment probe
        UninstallTeardown& teardown;
        AppProcesses& processes;
        ServiceManager& services;
        ConsoleSession& console;
        // None: every profile scan fails.
        ProfileInspector* inspector = nullptr;
        // The daemon's build number.
        std::string buildNumber;
    };

    // A failed teardown is retried after this, doubling up to kMaxRetryDelay.
    static constexpr std::chrono::seconds kFirstRetryDelay{20};
    static constexpr std::chrono::seconds kMaxRetryDelay{3600};

    explicit EnrollmentWatch(Dependencies dependencies);

    // Yes when an installed product profile is a setup profile, no when none
    // is, none when the profiles cannot be listed.
    std::optional<bool> isSetupProfileInstalled();
    // Whether the app runs (an exact process-name match on "Mirelane").
    bool isAppRunning();

    void enrollmentWatchTick();
    void autoOpenAppTick();
    // The watch's variables as at start-up.
    void resetProcessLifetime();

private:
    Dependencies d_;
    // The enrollment watch's own (its timer delivers one tick at a time).
    bool selfUninstallTriggered_ = false;
    std::optional<bool> lastEnrollmentCLIStatus_;
    std::optional<bool> lastSetupProfileStatus_;
    long long enrollmentWatchTickCount_ = 0;
    std::chrono::seconds retryDelay_ = kFirstRetryDelay;
};

}  // namespace mirelane
