#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Mirelane/core/ExtensionProbes.h"
#include "MirelanePlatform/SystemExtensions.h"

namespace mirelane {

class AppLog;
class Clock;
class CodeSigning;
class MainExecutor;
class SleepClock;

// Where an extension stands between the app's copy and what the system runs.
enum class ExtensionApprovalState {
    idle,
    checking,
    pendingFirstInstall,
    pendingUpdate,
    applying,
    staleNeedsRestart,
    cancelled,
    activationFailed,
    uninstalling,
    upToDate,
};

// The state's case name, for test tools and logs of tests.
const char* approvalStateName(ExtensionApprovalState state);

// The app's one owner of the two system extensions: it activates, deactivates
// and queries them through the platform's system-extension service and,
// from a background monitor, publishes each one's approval state and the
// filter's binding.
//
// Threads: the request flows (activate, deactivate, properties, retry, ...)
// block and run on workers, never on the executor; the service's answers,
// the published fields and the other main-thread fields live on the
// executor, and a flow that must see its write posts it there and waits.
// Sleeps and the properties time-out run on the sleep clock's timers.
class SystemExtensionManager : public std::enable_shared_from_this<SystemExtensionManager> {
public:
    static constexpr std::int64_t kCompleted = 0;
    static constexpr std::int64_t kWillCompleteAfterReboot = 1;

    // The system's request result, or the error of the request.
    using RequestResult = std::expected<std::int64_t, SysextError>;
    using PropertiesResult = std::expected<std::vector<SysextProperties>, SysextError>;

    enum class RequestAction { activation, deactivation };

    // What the windows observe.
    struct Published {
        std::map<std::string, ExtensionApprovalState> approvalStates;
        bool approvalPending = false;
        std::string approvalExtensionName;
        std::map<std::string, std::string> lastActivationError;
        std::set<std::string> retryInProgress;
        bool filterBound = false;
        bool filterBindingFailedConfirmed = false;

        bool operator==(const Published&) const = default;
    };

    // The other fields kept on the executor. Times are on the sleep clock.
    struct MainFields {
        std::map<std::string, bool> hadEnabledPriorCopy;
        std::map<std::string, std::chrono::nanoseconds> lastApprovalSubmittedAt;
        std::map<std::string, std::chrono::nanoseconds> firstMismatchAt;
        std::map<std::string, std::chrono::nanoseconds> lastFailureAt;
        int filterUnboundStreak = 0;
    };

    struct Environment {
        // Answers, published fields and main-thread writes.
        std::shared_ptr<MainExecutor> executor;
        // The system-extension service; it outlives the manager.
        SystemExtensions* extensions = nullptr;
        // Sleeps, the properties time-out and the ages of the main-thread
        // times; none: the machine's boot-time clock.
        SleepClock* sleepClock = nullptr;
        // The wall clock of the state-file probes; none: the system's.
        const Clock* clock = nullptr;
        // None: AppLog::shared().
        AppLog* appLog = nullptr;
        // The app bundle holding the extensions' copies; empty: the main bundle.
        std::filesystem::path appBundle;
        // The code hash of a bundle; none: the bundle's executable digest.
        const CodeSigning* codeSigning = nullptr;
        // The content filter's rebind after a retried activation, started on
        // the executor; `done` gets the parent's approval (whether the filter
        // ended enabled). None: ContentFilterManager::shared().
        std::function<void(const std::string& source, std::function<void(bool)> done)> recoverFilterBinding;
        // Probes; none: the state files of the support folder.
        std::function<std::optional<std::string>(bool security)> runningBuild;
        std::function<bool()> filterHeartbeatFresh;
        std::function<std::optional<double>()> filterBindEpochAge;
        // Whether setup went through the device-management profile; none:
        // the coordination file.
        std::function<std::optional<bool>()> isMDMProfileBasedSetup;
        // The content filter's launch self-heal, started on the executor;
        // `done` when it has ended. None: ContentFilterManager::shared().
        std::function<void(std::function<void()> done)> ensureFilterEnabled;
    };

    // One extension's outcome of the uninstall deactivation.
    struct ExtensionDeactivationResult {
        std::string identifier;
        std::string name;               // "App Launch Guard", "Network Filter"
        std::string resultDescription;  // "Deactivated", "Partial: 1 version(s) remain", ...
        std::optional<std::string> errorDescription;
        bool requiresReboot = false;
        std::int64_t remaining = 0;  // live copies left
        bool succeeded = false;      // none left

        bool operator==(const ExtensionDeactivationResult&) const = default;
    };

    // One extension compared between the app's copy and the copy the system
    // has registered (the first enabled one not being uninstalled, else the
    // first): what the card and the setup wizard's diagnostics show. The
    // short forms are the first 12 characters; the matches compare whole texts.
    struct DiagnosticRow {
        std::string id;  // new for every row built
        std::string name;
        std::string identifier;
        std::string bundledShortVersion;
        std::string bundledBuildNumber;
        std::string bundledHashShort;  // "missing" without a hash
        std::optional<std::string> bundledFunctionalShort;
        std::optional<std::string> installedShortVersion;  // absent: nothing registered
        std::optional<std::string> installedBuildNumber;
        std::optional<std::string> installedHashShort;  // "missing" when the probe fails
        std::optional<std::string> installedFunctionalShort;
        bool isEnabled = false;
        bool isAwaitingApproval = false;
        bool isUninstalling = false;
        bool versionMatches = false;
        bool hashMatches = false;

        // "not registered", "pending uninstall (restart needed)", "awaiting
        // user approval", "registered, disabled", "up to date" or "update
        // pending — restart Mac to apply": the first that holds.
        std::string statusText() const;
    };

    static std::shared_ptr<SystemExtensionManager> create(Environment environment);
    // The app's one manager, created on first use from the environment given
    // to configureShared() and kept for the whole run.
    static SystemExtensionManager& shared();
    static bool configureShared(Environment environment);

    // Stops the monitor and every wait (they end with a cancellation) and
    // joins the workers. Called when the app quits; idempotent.
    void shutdown();
    ~SystemExtensionManager();
    SystemExtensionManager(const SystemExtensionManager&) = delete;
    SystemExtensionManager& operator=(const SystemExtensionManager&) = delete;

    // "Completed", "Will complete after restart", or the number.
    static std::string resultText(std::int64_t result);

    // ---- Requests (blocking: call on a worker, never on the executor) ----
    RequestResult activate(bool security, const std::string& source, bool skipPreflight);
    bool waitForLiveBinding(bool security, const LocalExtensionMetadata& metadata, int timeoutSeconds);
    void recordActivationSubmission(const std::string& identifier);
    std::expected<void, SysextError> retry(const std::string& identifier);
    RequestResult submitActivationRetryingTransient(const std::string& identifier);
    RequestResult submitActivation(const std::string& identifier);
    RequestResult deactivate(const std::string& identifier);
    // The shared query: concurrent callers for one identifier join one request.
    PropertiesResult properties(const std::string& identifier);
    // One request to the service, answered or failed after 10 s.
    PropertiesResult propertiesRequest(const std::string& identifier);

    LocalExtensionMetadata bundledMetadata(bool security) const;

    // ---- Setup, launch update and removal (blocking: a worker) ----
    RequestResult activateForSetup(bool security);
    // Both extensions brought to the app copy's functional version, then the
    // filter's self-heal.
    void updateExtensionsOnLaunch();
    // The same on a worker of the manager's (any thread); `done` runs there
    // when it has finished. Nothing runs once the app is quitting.
    void startUpdateExtensionsOnLaunch(std::function<void()> done);
    void updateExtension(bool security);
    void evaluateInstalledMatch(const std::string& label, bool security, const LocalExtensionMetadata& local,
                                const std::vector<SysextProperties>& entries);
    bool isEnabled(bool security);
    std::optional<std::string> pendingRemovalMessage();
    // Execwarden first, then Siftwall.
    std::vector<ExtensionDeactivationResult> deactivateAll();
    // "v=1.0.1/421 enabled=true uninstalling=false awaitingApproval=false"
    static std::string propertiesLine(const SysextProperties& entry);
    // "none registered with sysextd" or "count=<n> [ <line> ][ <line> ]"
    static std::string describeProperties(const std::vector<SysextProperties>& entries);
    // "<short revision>" and "yyyy-MM-dd HH:mm UTC" of this build.
    static std::string buildCommit();
    static std::string buildTimeText();

    // ---- Diagnostics (blocking: a worker; they change nothing) ----
    // Siftwall's row, then Execwarden's; a failed query counts as nothing
    // registered.
    std::vector<DiagnosticRow> diagnosticRows();
    // The plain report of both extensions and every registered copy, lines
    // joined by line feeds, no line feed after the last.
    std::string statusReport();
    // The build the extension reports running (its state file), if fresh.
    std::optional<std::string> runningBuild(bool security) const;

    // ---- Approval tracking ----
    // Starts the monitor once (any thread).
    void startApprovalMonitor();
    bool monitorStarted() const;
    // Refreshes one extension (blocking: a worker).
    void refreshApprovalState(bool security);
    // Executor only.
    std::chrono::nanoseconds approvalMonitorInterval() const;
    void updateApprovalState(const std::string& identifier, const std::string& localBuild,
                             const std::optional<std::string>& runningBuild,
                             const std::optional<std::string>& localFunctionalVersion,
                             const std::vector<SysextProperties>& entries,
                             const std::optional<std::string>& installedFunctionalVersion);
    ExtensionApprovalState deriveApprovalState(bool mismatch, const std::string& identifier,
                                               std::chrono::nanoseconds now, bool awaitingApproval,
                                               bool uninstalling, bool hasLiveEntry,
                                               const std::optional<std::string>& runningBuild,
                                               const std::string& localBuild);
    void recomputeApprovalPending();

    // Executor only: the fields, their writable main-thread companions, and
    // observers told after each change of the published ones.
    const Published& published() const;
    MainFields& mainFields();
    Published& publishedForUpdate();  // call notifyObservers() after writing
    void notifyObservers();
    void observe(std::function<void(const Published&)> observer);

    // The sleep clock's now.
    std::chrono::nanoseconds now() const;

private:
    struct Runtime;
    struct PendingRequest;
    template <class T>
    struct OneShot;

    explicit SystemExtensionManager(Environment environment);

    enum class Kind { activation, deactivation, properties };
    RequestResult submit(RequestAction action, const std::string& identifier);
    SystemExtensions::Callback callbackFor(std::uint64_t requestId, const std::string& identifier);
    void handleEvent(std::uint64_t requestId, const std::string& identifier, const SysextRequestEvent& event);
    void logReplacement(const std::string& identifier, const SysextProperties& existing,
                        const SysextProperties& replacement);
    void log(const std::string& line) const;
    // Starts the content filter's self-heal on the executor and waits for its end.
    void runFilterSelfHeal();
    // Runs fn on the executor and waits; false when the app is quitting.
    bool onMain(const std::function<void()>& fn);
    // Waits on the sleep clock; false when the app is quitting.
    bool sleepFor(std::chrono::nanoseconds delay);
    SysextError cancelledError() const;

    Environment env_;
    std::shared_ptr<Runtime> rt_;

    // Guarded by pendingLock_.
    mutable std::mutex pendingLock_;
    std::map<std::string, std::shared_ptr<PendingRequest>> pending_;
    std::map<std::uint64_t, std::shared_ptr<OneShot<PropertiesResult>>> pendingProperties_;
    std::set<std::uint64_t> activationRequestIds_;
    std::map<std::string, std::shared_ptr<OneShot<PropertiesResult>>> inFlightProperties_;
    bool monitorStarted_ = false;
    std::uint64_t nextRequestId_ = 0;

    // Executor only.
    Published published_;
    Published lastNotified_;
    MainFields main_;
    std::vector<std::function<void(const Published&)>> observers_;
};

}  // namespace mirelane
