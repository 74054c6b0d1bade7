#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/EventReader.h"
#include "Mirelane/core/MacUsers.h"
#include "MirelaneApple/api/DaemonStatus.h"
#include "MirelaneApple/policy/PolicyRule.h"

namespace mirelane {

class AppLog;

// The app's one central state: what every window shows. It mirrors the
// daemon's status and the daemon client's screen time, top apps, rules and
// connection into published fields, holds the kid's identity, and a few flags
// through which windows and menu commands talk to each other. Its fields live
// on the client's executor (the app's main thread): every write happens there
// and tells the observers; reading from elsewhere takes a copy.
class AppState {
public:
    // The daemon's link to the product's server, as the daemon reports it.
    enum class ConnectionStatus { connected, connecting, disconnected };

    struct PairedParentInfo {
        std::string publicKeyBase64;
        std::optional<std::string> displayName;
        std::optional<std::string> avatarEmoji;
        bool operator==(const PairedParentInfo&) const = default;
    };

    // The published fields, in declaration order.
    struct Fields {
        bool isSetupComplete = false;
        bool hasLoadedDaemonState = false;
        std::optional<bool> daemonReachableAfterStartup;
        bool daemonReachable = false;
        std::int64_t daemonRetryAttempt = 0;
        bool uninstallActive = false;
        std::optional<std::string> menubarUninstallTrigger;    // a fresh UUID per request
        std::optional<std::string> menubarCheckUpdateTrigger;  // a fresh UUID per request
        bool isPaired = false;
        std::vector<PairedParentInfo> pairedParents;
        ConnectionStatus connectionStatus = ConnectionStatus::connecting;
        std::optional<std::string> kidName;
        std::optional<std::string> kidAccountUsername;
        bool isBrowserLockedDown = false;
        bool isAppLaunchBlockingActive = false;
        bool isESPermissionGranted = false;
        bool isESProcessRunning = false;
        bool isFamilyDNSHealthy = true;
        bool competitionMode = false;
        std::optional<Date> competitionModeExpiresAt;
        bool filterDebugDisarmed = false;
        bool esDebugDisarmed = false;
        bool dnsDebugDisarmed = false;
        bool chromePrefsDebugDisarmed = false;
        bool chromeRestartPending = false;
        bool anyDebugDisarmed = false;
        std::vector<PolicyRule> rules;
        std::string buildCommit;
        std::string buildTimestamp;
        std::optional<AvailableUpdate> availableUpdate;
        std::string logIdPublic;
        std::vector<std::string> effectiveBlockedDomains;
        std::int64_t screenTimeMinutes = 0;
        std::vector<DaemonClient::AppMinutes> topApps;
        std::optional<std::string> devicePublicKeyBase64;
        std::optional<std::string> browserLockdownError;
        bool browserLockdownRetrying = false;
        std::optional<EventReader::Category> selectedCategoryFilter;
        std::optional<std::string> daemonError;
    };

    enum class Field {
        isSetupComplete, hasLoadedDaemonState, daemonReachableAfterStartup, daemonReachable, daemonRetryAttempt,
        uninstallActive, menubarUninstallTrigger, menubarCheckUpdateTrigger, isPaired, pairedParents,
        connectionStatus, kidName, kidAccountUsername, isBrowserLockedDown, isAppLaunchBlockingActive,
        isESPermissionGranted, isESProcessRunning, isFamilyDNSHealthy, competitionMode, competitionModeExpiresAt,
        filterDebugDisarmed, esDebugDisarmed, dnsDebugDisarmed, chromePrefsDebugDisarmed, chromeRestartPending,
        anyDebugDisarmed, rules, buildCommit, buildTimestamp, availableUpdate, logIdPublic, effectiveBlockedDomains,
        screenTimeMinutes, topApps, devicePublicKeyBase64, browserLockdownError, browserLockdownRetrying,
        selectedCategoryFilter, daemonError,
    };
    using Observer = std::function<void(Field)>;

    static constexpr const char* kSetupCompletionFailed = "Setup completion failed.";
    // The sleeps of the start-up wait between its 14 polls: 28.1 s in all.
    static constexpr std::array<std::chrono::milliseconds, 13> kStartupDelays{
        std::chrono::milliseconds(300),  std::chrono::milliseconds(500),  std::chrono::milliseconds(800),
        std::chrono::milliseconds(1200), std::chrono::milliseconds(1800), std::chrono::milliseconds(2500),
        std::chrono::milliseconds(3000), std::chrono::milliseconds(3000), std::chrono::milliseconds(3000),
        std::chrono::milliseconds(3000), std::chrono::milliseconds(3000), std::chrono::milliseconds(3000),
        std::chrono::milliseconds(3000)};
    static constexpr const char* kBrowserLockdownFailed = "Browser lockdown failed.";

    struct Environment {
        // The connection lines; none: AppLog::shared().
        AppLog* appLog = nullptr;
        // The local accounts for the kid's full name, run off the executor;
        // none: enumerateMacUsers().
        std::function<std::vector<MacUser>()> listUsers;
        // Runs blocking work off the executor; none: the process's dispatcher.
        std::function<void(std::function<void()>)> runInBackground;
        // Where the event reader keeps its cache; empty: its default.
        std::filesystem::path eventCacheFolder;
        // The launch update of the system extensions: started on the
        // executor, it runs off it and calls `done` (on any thread) when it
        // has finished; none: the shared extension manager's update.
        std::function<void(std::function<void()> done)> updateSystemExtensions;
    };

    // Creates the event reader on `client` and forwards the client's
    // published values (each subscription first delivers the current value).
    // The client outlives the state.
    AppState(DaemonClient& client, Environment environment);
    explicit AppState(DaemonClient& client);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    DaemonClient& daemonClient();
    EventReader& eventReader();

    // A copy of the fields (any thread).
    Fields fields() const;
    // Observers run on the executor after a field has been written.
    void addObserver(Observer observer);
    // Writes fields on the executor and tells the observers of `changed`
    // (windows and menu commands). `change` runs later, after the caller has
    // returned: it must own what it writes, never refer to the caller's locals.
    void update(std::vector<Field> changed, std::function<void(Fields&)> change);

    // Applies one daemon status; every field it covers is written. On the executor.
    void apply(const DaemonStatus& status);
    // kidName when present and not empty, else kidAccountUsername when
    // present and not empty, else nothing.
    std::optional<std::string> kidDisplayName() const;

    // Sends the "completeSetup" action ("mdm" always sent). Success sets
    // isSetupComplete; a refusal or failure sets daemonError. `done` runs on
    // the executor at the end. Callable from any thread.
    void completeSetup(bool mdm, std::optional<std::string> adminAuth, std::function<void()> done = {});
    // Asks the daemon to apply the browser lockdown again, unless a retry is
    // running (then nothing is sent). The outcome is in
    // browserLockdownRetrying and browserLockdownError; a success refreshes
    // the status before the flag drops. `done` runs on the executor when this
    // call's part has ended (at once for an ignored call).
    void retryBrowserLockdown(std::optional<std::string> adminAuth, std::function<void()> done = {});

    // Polls the daemon until it answers, at most 14 times with the start-up
    // delays between them (daemonRetryAttempt counts the retries). `done`
    // runs on the executor; the outcome is the client's isConnected and status.
    void waitForDaemon(std::function<void()> done = {});
    // The wait, then either the daemon's setup state adopted, the daemon
    // marked reachable and an update check asked for (its failure ignored),
    // or the daemon marked unreachable. Queued on the executor.
    void runLaunchSequence(std::function<void()> done = {});
    // The starting view's Retry: reachability unknown and attempt 0 again,
    // the wait, its outcome adopted as above but without the update check.
    void retryDaemonConnection(std::function<void()> done = {});

    // The once-per-run refresh of the system extensions, started by the first
    // caller that finds setup complete (the launch sequence, its retry or an
    // applied status): the wait for the setup profile's policies, then the
    // extensions' launch update. Later calls do nothing. On the executor.
    void startSystemExtensionLaunchRefresh();
    // Whether this run's refresh has started (executor only).
    bool didRefreshSystemExtensionsOnLaunch() const;
    // The policies wait: polls GET /managed-state each second until the
    // profile's policies have arrived, no profile is installed, or `timeout`
    // has passed, logging its progress; queued on the executor, where `done`
    // runs.
    void waitForPhaseBPolicies(std::chrono::seconds timeout, std::function<void()> done);
    static constexpr std::chrono::seconds kPoliciesWaitTimeout{60};
    static constexpr std::chrono::seconds kPoliciesPollInterval{1};
    static constexpr std::chrono::seconds kPoliciesProgressInterval{5};

    // The daemon's connectionStatus text as the state shows it (exact texts).
    static ConnectionStatus connectionStatusFrom(std::string_view text);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace mirelane
