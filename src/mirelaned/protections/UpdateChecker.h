#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/SleepClock.h"
#include "MirelanePlatform/base/ServerURL.h"

namespace mirelane {

class DaemonState;
class HardwareInfo;
class PackageVerifier;
class ServiceManager;
class Timer;
class OpLog;
class ReportSender;
class SerialQueue;
class SysextVersions;
struct AvailableUpdate;

// The self-update checker: the update manifest poll, the self-install of a
// newer release (once per build, after the digest and the package verifier
// have accepted the download), and, on each manifest, the alert to the
// parents when the running system extensions stay behind what the release
// expects.
class UpdateChecker {
public:
    // The last scheduled approval alert: its mismatch key and when it was
    // scheduled. Kept alone in update-alert-throttle.json ("at" in seconds
    // since 2001-01-01 00:00 UTC).
    struct AlertThrottle {
        std::string build;
        Date at;
        bool operator==(const AlertThrottle&) const = default;
    };
    // How the running extensions are compared with the release: by
    // functional version when the manifest carries them, else by build.
    enum class ApprovalMode { functional, build };

    struct Options {
        // The release manifest; https, or plain http to a loopback host.
        std::string manifestURL;
        std::chrono::milliseconds fetchTimeout{15'000};
        // The running extensions' versions; default: the process-wide ones
        // (none: nothing is known to run).
        SysextVersions* versions = nullptr;
        // Who tells the parents; none: an alert fires without a report.
        ReportSender* reportSender = nullptr;
        const Clock* clock = nullptr;       // default: Clock::system()
        SleepClock* sleepClock = nullptr;   // the alert's delay; default: SleepClock::system()
        OpLog* opLog = nullptr;             // default: OpLog::shared()
        // What vouches for a downloaded package and what runs its
        // installer; without both a newer release is published, not installed.
        PackageVerifier* verifier = nullptr;
        ServiceManager* services = nullptr;
        std::chrono::milliseconds downloadTimeout{120'000};
        // The MDM enrollment probe (yes, no, or cannot tell) and the
        // hardware that names the computer to the profile sync; without
        // either no profile sync is asked for.
        std::function<std::optional<bool>()> enrollment;
        const HardwareInfo* hardware = nullptr;
        // The product's server for the profile sync (tests only; the
        // server-address setting does not apply).
        std::string profileSyncBaseURL = std::string(kProductServerBaseURL);
        std::chrono::milliseconds profileSyncTimeout{15'000};
    };

    // The one-shot job that installs a release.
    static constexpr const char* kSelfUpdateLabel = "local.mirelane.mac.selfupdate";

    static constexpr std::chrono::seconds alertFireDelay{120};
    static constexpr std::chrono::seconds sysextReAlertInterval{3600};

    UpdateChecker(DaemonState& state, Options options);
    // Cancels the pending alert and waits for the checks and the alert's
    // report still running.
    ~UpdateChecker();
    UpdateChecker(const UpdateChecker&) = delete;
    UpdateChecker& operator=(const UpdateChecker&) = delete;

    // One check now, then one every `pollInterval` on a timer of its own.
    void start(std::chrono::seconds pollInterval);
    // Fetches and evaluates the manifest; failures are logged ("manifest fetch
    // failed: ...", "manifest fetch returned non-200"), never thrown. Why the
    // check could not be made, in words for the parent; none when the
    // manifest was read and weighed.
    // With `mayInstall` false (a check a local user asked for) a newer
    // release is offered and nothing is installed.
    std::optional<std::string> checkForUpdates(bool mayInstall = true);
    // Publishes a newer release (or clears one no longer newer) and, when
    // `mayInstall`, starts its self-install once per build. One evaluation
    // runs at a time.
    void evaluateManifest(const AvailableUpdate& manifest, bool mayInstall = true);
    // Downloads, checks and hands the release's installer to the service
    // manager; every failure is one "selfupdate: ..." line.
    void downloadAndInstall(const AvailableUpdate& manifest);
    // On an MDM-enrolled computer, asks the product's server to push an
    // updated configuration profile; reports only through "syncProfile: ..."
    // lines.
    void syncProfile();
    // The hardware UUID when it has the 8-4-4-4-12 hexadecimal form.
    std::optional<std::string> readHardwareUUID() const;

    // Waits for the self-install running, if any (tests).
    void waitForInstalls();

    // The build whose self-install was last started: update-install-attempt.txt.
    static std::filesystem::path installAttemptPath();
    // The downloaded packages' folder (mode 0700).
    static std::filesystem::path updatesFolder();
    // None when the file is missing, unreadable or blank; trimmed.
    static std::optional<std::string> readInstallAttempt();
    // Writes the build atomically (no line end), or deletes the file for
    // none; errors ignored.
    static void writeInstallAttempt(const std::optional<std::string>& build);
    // Runs checkForUpdates() on a thread of its own, never on the shared
    // pool; a check asked for while one runs joins that one, except that a
    // check that may install never joins one that may not (a local user's
    // checks, asked for over and over, cannot keep the product's own from
    // installing). The future holds its outcome (why it failed, or nothing)
    // once it has finished.
    std::shared_future<std::optional<std::string>> startCheck(bool mayInstall = true);

    // ---- The approval alert.
    // Compares what the manifest's release expects with what runs: when they
    // differ, schedules the alert (once an hour for the same mismatch); when
    // they match, cancels a pending one and deletes the throttle.
    void evaluateSysextApproval(const AvailableUpdate& manifest);
    // Replaces the pending alert with one due in alertFireDelay.
    void scheduleSysextApprovalAlert(std::optional<std::string> currentVersion, std::string newVersion,
                                     std::map<std::string, std::string> expected, ApprovalMode mode);
    // Cancels the pending alert ("sysext approval alert cancelled: <reason>");
    // nothing without one.
    void cancelPendingSysextApprovalAlert(const std::string& reason);
    // Run by the pending alert: suppressed when the extensions have caught up,
    // else the confirmed flag, the firing line and the report in a task.
    void fireSysextApprovalAlert(const std::map<std::string, std::string>& expected,
                                 const std::optional<std::string>& currentVersion, const std::string& newVersion,
                                 ApprovalMode mode);
    // Waits for the alert reports started so far (tests).
    void waitForAlertReports();

    static std::filesystem::path alertThrottlePath();
    // Writes the throttle atomically, or deletes it for none; errors ignored.
    static void writeAlertThrottle(const std::optional<AlertThrottle>& throttle);
    // None when the file is missing, unreadable or does not decode.
    static std::optional<AlertThrottle> readAlertThrottle();

    // ---- The extensions' versions, through the process-wide tracking.
    // True when the running system extensions are behind the copies inside
    // the app; false while nothing is known.
    static bool sysextsLagBundle();
    // True while sysext-approval-confirmed.flag exists and the extensions
    // lag; removes the flag once they have caught up.
    static bool isSysextApprovalPending();

    // Dot-separated integers (one optional sign each, 64 bits), empty pieces
    // dropped and a missing piece counting as 0: -1, 0 or 1, or nothing when
    // a piece is not an integer.
    static std::optional<int> compareDottedVersions(std::string_view a, std::string_view b);
    // https, or plain http to a loopback host (tests).
    static bool isAllowedURL(const std::string& url);
    // The one rule for every install path (the self-install and the local
    // API's download): why a package with this SHA-256 (hexadecimal, either
    // case) may not be installed, or none. A package handed to the installer
    // before is refused, and so is every package while the list of those
    // cannot be read or is larger than this system ever writes it.
    static std::optional<std::string> installRefusal(const std::string& sha256);
    // The rule's second half, once the verifier has accepted the package:
    // the signature does not cover the manifest's version, so the version
    // the package carries inside itself must come after the running one
    // (an older or the same release is refused, and so is a package whose
    // version cannot be read or ordered).
    static std::optional<std::string> installRefusal(PackageVerifier& verifier,
                                                     const std::filesystem::path& verifiedPackage);
    // The running release in the packages' version form: <version>+<build>.
    static std::string runningPackageVersion();
    // The manifest of the product's web host: "https://<host>/downloads/latest.json".
    static std::string defaultManifestURL();
    // MIRELANE_MANIFEST_URL when set (tests and sandboxes point it at a local
    // manifest), else the default.
    static std::string manifestURLFromSetting();

private:
    // The digests (lower-case hexadecimal) of the packages handed to the
    // installer, oldest first: update-installed-digests.txt, one a line.
    static std::filesystem::path installedDigestsPath();
    // None when the file exists but cannot be read, or is oversized.
    static std::optional<std::vector<std::string>> readInstalledDigests();
    // Appends a digest to the installed ones (the oldest dropped past the
    // limit), written atomically; errors ignored.
    static void rememberInstalledDigest(const std::string& digest);
    // Packages handed to the installer whose install no installed version
    // has confirmed yet: update-pending-installs.txt, "<digest> <version>"
    // a line, oldest first. A failed install stays here, never among the
    // installed ones, so the parent can still install the release by hand;
    // the self-install counts it as handed over and never hands the same
    // package, or another of the same version of its own, over again.
    struct PendingInstall {
        std::string digest;
        std::string version;
    };
    static std::filesystem::path pendingInstallsPath();
    static std::vector<PendingInstall> readPendingInstalls();
    static void writePendingInstalls(const std::vector<PendingInstall>& pending);
    static void rememberPendingInstall(const std::string& digest, const std::string& version);
    // Moves each pending install whose version the running release or the
    // package manager's installed version has reached to the installed ones.
    void settlePendingInstalls();
    void diag(std::string_view text) const;
    SysextVersions* versions() const;
    void fireReport(std::optional<std::string> currentVersion, std::string newVersion);

    DaemonState& state_;
    Options options_;
    const Clock& clock_;
    SleepClock& sleepClock_;
    std::mutex checksMutex_;
    std::shared_future<std::optional<std::string>> check_;  // the latest that may install; guarded by checksMutex_
    std::shared_future<std::optional<std::string>> localCheck_;  // the latest that may not install; the same
    std::mutex evaluateMutex_;                              // one evaluation at a time
    std::mutex installsMutex_;
    std::shared_future<void> install_;  // the latest self-install; guarded by installsMutex_
    std::unique_ptr<SerialQueue> pollQueue_;
    std::shared_ptr<Timer> pollTimer_;

    // The scheduled alert; a fired one stays until the next schedule or cancel.
    std::mutex pendingAlertLock_;
    std::shared_ptr<SleepClock::Pending> pendingAlertWorkItem_;  // guarded by pendingAlertLock_
    std::unique_ptr<SerialQueue> alertQueue_;
    // Alert reports running in tasks.
    std::mutex reportsMutex_;
    std::condition_variable reportsDone_;
    int reportsRunning_ = 0;
};

MIRELANE_DECLARE_CODABLE(UpdateChecker::AlertThrottle);

}  // namespace mirelane
