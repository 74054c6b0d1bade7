#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

class DaemonState;

// The self-update checker: the update manifest poll, the functional-version
// refresh and the system-extension version comparison.
//
// MINIMAL FORM. It fetches the release manifest on request and publishes a
// newer release in the daemon state (or clears one no longer newer), and
// answers the system-extension comparison from a cache that nothing fills yet
// (so no extension is known to lag). The updates subsystem replaces this file
// with the whole checker (timers, self-install, approval alert, profile
// sync); keep the names and meanings below when it does.
class UpdateChecker {
public:
    struct Options {
        // The release manifest; https, or plain http to a loopback host.
        std::string manifestURL;
        std::chrono::milliseconds fetchTimeout{15'000};
    };

    UpdateChecker(DaemonState& state, Options options);
    // Waits for the checks still running.
    ~UpdateChecker();
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    // Fetches and evaluates the manifest; failures are logged ("manifest fetch
    // failed: ...", "manifest fetch returned non-200"), never thrown.
    void checkForUpdates();
    // Runs checkForUpdates() on a thread of its own; the future is ready when
    // it has finished.
    std::shared_future<void> startCheck();

    // True when the running system extensions' versions, as last cached, are
    // behind the versions of the extensions inside the app.
    static bool sysextsLagBundle();
    // True while the approval flag file sysext-approval-confirmed.flag exists
    // and the running extensions lag the app's; removes the flag once they
    // have caught up.
    static bool isSysextApprovalPending();

    // Dot-separated integers, a missing piece counting as 0: -1, 0 or 1, or
    // nothing when a piece is not an integer.
    static std::optional<int> compareDottedVersions(std::string_view a, std::string_view b);
    // https, or plain http to a loopback host (tests).
    static bool isAllowedURL(const std::string& url);
    // The manifest of the product's web host: "https://<host>/downloads/latest.json".
    static std::string defaultManifestURL();

private:
    DaemonState& state_;
    Options options_;
    std::mutex checksMutex_;
    std::vector<std::shared_future<void>> checks_;  // guarded by checksMutex_
};

}  // namespace mirelane
