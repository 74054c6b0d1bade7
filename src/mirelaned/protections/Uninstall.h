#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class AppProcesses;
class DaemonState;
class OpLog;
class ProfileInspector;
class ServiceManager;
class SystemProtections;

struct UninstallOutcome {
    bool success = false;
    // The collected errors joined by "; "; absent on success.
    std::optional<std::string> error;
    // "removed", "skipped:<why>" or "failed:<reason>"; absent when no bundle
    // path was given.
    std::optional<std::string> bundleRemovalNote;
};

// Removes the app bundle at `path`, but only the product's own: the path is
// made canonical without following its last component, and it is removed
// only when its parent is exactly the Applications folder under the root,
// its name is "Mirelane.app" and it is a real folder (not a link). Returns
// the note: "removed", "skipped:not in /Applications", "skipped:not the
// Mirelane app bundle" or "failed:<reason>".
std::string removeAppBundle(const std::string& path);

// The uninstall teardown: removes the product's profiles (the setup profile;
// its enrollment takes the policies profiles with it), gives the network
// services their own resolvers back, empties the browser's managed
// preferences, writes policy files that enforce nothing, stops both
// extensions, quits the app unless the app asked, deletes the filter-binding
// files, the daemon's launchd property list and the app bundle, and on
// success takes the daemon out of launchd half a second later. Every failure
// is collected and reported; a teardown with errors leaves uninstallRequested
// set so the enrollment watch retries it.
//
// One teardown runs at a time: a call while one runs waits for it and gets
// its result. Thread-safe.
class UninstallTeardown {
public:
    struct Dependencies {
        DaemonState& state;
        OpLog& opLog;
        SystemProtections& protections;
        AppProcesses& processes;
        ServiceManager& services;
        const Clock& clock;
        // None: every profile scan fails.
        ProfileInspector* inspector = nullptr;
        // The pause between two scans of the cascade wait (a real sleep when
        // empty).
        std::function<void(std::chrono::milliseconds)> sleep;
        // Uploads the pending operation log (may be empty: nothing to flush).
        std::function<void()> drainOpLog;
        // Runs `fn` once `delay` has passed, off the caller's thread (a
        // detached thread when empty).
        std::function<void(std::chrono::milliseconds, std::function<void()>)> runAfter;
    };

    static constexpr const char* kDefaultAppPath = "/Applications/Mirelane.app";
    static constexpr std::chrono::seconds kCascadeWait{15};
    static constexpr std::chrono::milliseconds kCascadePoll{500};
    static constexpr std::chrono::seconds kLogFlushWait{3};
    static constexpr std::chrono::milliseconds kBootoutDelay{500};

    explicit UninstallTeardown(Dependencies dependencies);

    // `appPath`: the bundle to delete (none: keep it). A reason beginning
    // with "app-initiated" marks the call as the app's own: the app is left
    // running to show its summary.
    UninstallOutcome runUninstall(const std::optional<std::string>& appPath, const std::string& reason);

    // When the last teardown that returned errors ended; none before any.
    std::optional<MonoTime> lastFailureTime() const;

private:
    UninstallOutcome teardown(const std::optional<std::string>& appPath, const std::string& reason);
    void log(const std::string& line);

    Dependencies d_;

    mutable std::mutex uninstallLock_;
    std::condition_variable finished_;
    bool uninstallInProgress_ = false;  // running, or succeeded in this process
    bool running_ = false;
    bool uninstallAppInitiated_ = false;
    std::uint64_t finishedTeardowns_ = 0;
    UninstallOutcome lastOutcome_;  // of the teardown that ended last
    std::optional<MonoTime> lastFailure_;
};

}  // namespace mirelane
