#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mirelane/core/AppState.h"
#include "Mirelane/core/SystemExtensionManager.h"
#include "Mirelane/viewmodels/mainwindow/DetailsActions.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowRecords.h"

namespace mirelane {

class AppNames;
class AppProcesses;
class ContentFilterManager;
class ServiceManager;
class AppLog;
class HardwareInfo;
class UserDefaults;
class Workspace;

// The main window without its widgets: the window's own fields, what the
// column shows, the header's texts, the banners' contents, the window's
// alerts, and its tasks (pairing and debug-disarm authorisation, the update
// check, re-arming every layer, the approval banners' buttons). It lives on
// the app's main executor (the daemon client's): every call and every
// completion runs there. It follows AppState and the extension manager's
// approval states and reacts to their changes as the window does.
class MainWindowVM {
public:
    static constexpr const char* kPairingPrompt =
        "Showing a new pairing code lets another parent's phone connect to this Mac. Confirm you're an adult before "
        "continuing.";
    static constexpr const char* kDebugDisarmPrompt =
        "Disarming a protection layer lets Mirelane pass traffic or app launches it would normally block — used for "
        "diagnosing a legit site or app. Confirm you're the parent.";
    static constexpr const char* kRearmPrompt = "Re-arm all protection layers? Confirm you're the parent.";
    static constexpr const char* kLatestVersion = "You're on the latest version";
    // The daemon's answer to a check it could not make (why is in its text,
    // which goes to the log).
    static constexpr std::int64_t kUpdateCheckFailedStatus = 502;
    static constexpr const char* kUpdateCheckFailed =
        "Mirelane couldn't check for updates. Check the internet connection, then try again.";
    static constexpr const char* kUpdateCheckTitle = "Check for Updates";
    static constexpr const char* kPrivacyModeKey = "mirelane.privacyMode";
    static constexpr const char* kShowAdvancedKey = "mirelane.showAdvanced";
    static constexpr const char* kExtensionsSettingsURL = "x-apple.systempreferences:com.apple.ExtensionsPreferences";

    using ApprovalStates = std::map<std::string, ExtensionApprovalState>;

    struct Environment {
        // Required: the app's state; its daemon client and executor are the window's.
        AppState* appState = nullptr;
        // none: AppLog::shared().
        AppLog* appLog = nullptr;
        // Opens System Settings links; none: nothing is opened (logged).
        Workspace* workspace = nullptr;
        // The computer's localised name; none: no name.
        std::function<std::string()> hostName;
        // The model and name the pairing sheet sends as the device name;
        // none: neither is known.
        const HardwareInfo* hardware = nullptr;
        // The two window settings; none: UserDefaults::standard(). A write
        // to either key, from any view, reaches the window.
        UserDefaults* defaults = nullptr;
        // The summary page's filter state; none: ContentFilterManager::shared().
        ContentFilterManager* contentFilter = nullptr;
        // Applications' names for the activity views; none: every name is
        // the identifier's last label.
        const AppNames* appNames = nullptr;
        // The approval states' source and the banner's retry. With a manager,
        // the window follows its published states (observed on the executor)
        // and retries through it on a worker; without one, the states come
        // from setApprovalStates() and Retry goes to `retryExtension`.
        SystemExtensionManager* extensionManager = nullptr;
        std::function<void(const std::string& identifier)> retryExtension;
        // Runs blocking work off the executor; none: a detached thread.
        std::function<void(std::function<void()>)> runInBackground;
        // The debug-disarm sheet's Chrome restart; none: that step is skipped.
        AppProcesses* processes = nullptr;
        ServiceManager* services = nullptr;
        // The removal's calls out. Removes the content filter's configuration
        // (started on the executor, `done` there with the failure's text);
        // none: ContentFilterManager::shared().
        std::function<void(std::function<void(std::optional<std::string> error)> done)> disableFilter;
        // Deactivates both extensions (blocking, run off the executor); none:
        // the extension manager's (or the shared one's) deactivateAll().
        std::function<std::vector<SystemExtensionManager::ExtensionDeactivationResult>()> deactivateExtensions;
        // The running app's bundle; none: BundleInfo::mainBundlePath().
        std::function<std::string()> appBundlePath;
        // Ends the app (posted to the executor); none: nothing ends (logged).
        std::function<void()> terminate;
        // The details area's and footer's facilities.
        DetailsEnvironment details;
    };

    // The window's own fields, with their start values.
    struct State {
        bool showPairing = false;
        bool forceShowQR = false;
        std::int64_t pairEventCount = 0;
        std::int64_t selectedTab = 0;
        std::optional<std::string> pairAuthError;
        bool showUninstallConfirm = false;
        bool uninstallInProgress = false;
        std::optional<std::string> uninstallError;
        std::optional<UninstallSummary> uninstallSummary;
        bool showDebugDisarm = false;
        std::optional<std::string> debugDisarmError;
        std::optional<std::string> adminAuthToken;
        bool filterRecoverInProgress = false;
        bool filterRecoverDenied = false;
        std::optional<std::string> selectedParentKey;
        // The last check's outcome, shown until the parent dismisses it.
        std::optional<std::string> updateCheckLabel;
        bool isCheckingForUpdate = false;
        bool isExportingLogs = false;
        bool privacyMode = true;
        bool showAdvanced = false;
        std::optional<EventReader::Category> expandedProtection;
    };

    // Which elements of the column are shown.
    struct Column {
        bool updateBanner = false;
        bool offlineBanner = false;
        bool parentsStrip = false;
        bool debugDisarmBanner = false;
        std::optional<SysexBannerKind> sysexBanner;
        bool details = false;  // details area; else the parent summary
    };

    enum class Tint { orange, blue };
    // One banner's content: symbol, title, message and an optional button.
    struct Banner {
        std::string symbol;
        Tint tint = Tint::orange;
        std::string title;
        std::string message;
        std::optional<std::string> button;
        // A command to run, shown on a line of its own and never broken.
        std::optional<std::string> command;
    };

    // grey: nothing known (the daemon that reports the server is offline).
    enum class Dot { green, yellow, orange, grey };

    // The window's alerts, in the order they are attached.
    enum class Alert { pairing, uninstallConfirm, uninstallError, debugMenu, daemonError, updateCheck };
    struct AlertContent {
        Alert alert = Alert::pairing;
        std::string title;
        std::string message;
    };
    static constexpr const char* kUninstallConfirmMessage =
        "This turns off content filtering, app-launch blocking, browser lockdown, and Family DNS, and deletes Mirelane "
        "data on this Mac.\n\nYou'll be asked for admin authorization once. macOS may also show a separate system "
        "dialog to deactivate the network filter and security extensions — click Allow in each.\n\nAfterward, "
        "Mirelane will quit and delete itself from this Mac.\n\nParent's phone paired with this Mac will stop "
        "receiving activity from it. This cannot be undone without re-pairing.";

    // The removal.
    static constexpr const char* kUninstallPrompt =
        "Removing Mirelane will uninstall content filtering, app-launch blocking, and browser lockdown on this Mac. "
        "Enter an admin password to confirm you're the parent.";
    static constexpr const char* kUninstallErrorPrefix = "Mirelane couldn't finish removing itself: ";
    static constexpr const char* kUnknownError = "unknown error";
    static constexpr const char* kFilterDisabledStep = "Network filter configuration disabled";
    static constexpr const char* kFilterFailedStep = "Network filter configuration";
    static constexpr const char* kDaemonStep =
        "Family DNS reverted · Chrome managed prefs cleared · extension policies disabled · daemon removed";
    static constexpr const char* kQuitLine = "uninstall: Quit pressed";

    // The summary row of one extension's deactivation: ok only without an
    // error and with no copy left ("Partial: …" is a failure).
    static UninstallStep deactivationStep(const SystemExtensionManager::ExtensionDeactivationResult& result);
    // The row of the daemon's bundle-removal note; none without a note.
    static std::optional<UninstallStep> bundleRemovalStep(const std::optional<std::string>& note);
    // The summary sheet's texts.
    static std::string summarySubtitle(bool rebootRequired);
    static std::string summaryClosingLine(bool rebootRequired);
    // Shown under the closing line only when a restart is required.
    static constexpr const char* kRebootCaption =
        "macOS has scheduled one or more system extensions for removal on restart. Reinstall setup will stop until "
        "that restart happens.";
    static constexpr const char* kProgressTitle = "Removing Mirelane…";
    static constexpr const char* kProgressMessage =
        "Please wait and don't quit Mirelane. macOS may ask you to confirm deactivating the network filter and "
        "security extensions — click Allow in each.";

    explicit MainWindowVM(Environment environment);
    // Tasks still in flight find the window gone.
    ~MainWindowVM();
    MainWindowVM(const MainWindowVM&) = delete;
    MainWindowVM& operator=(const MainWindowVM&) = delete;

    const State& state() const;
    AppState& appState() const;
    // What the window was made with (the sheets it opens use its facilities).
    const Environment& environment() const;
    const ApprovalStates& approvalStates() const;
    // Runs after every change of the window's fields, the app state's or the
    // approval states, on the executor.
    void addObserver(std::function<void()> observer);

    // ---- Computed (pure, tested as tables) ----
    static Column column(const AppState::Fields& fields, const ApprovalStates& states, bool showAdvanced);
    Column column() const;
    // "<kid> — Mirelane", or "Mirelane Active" without a kid's name; with
    // the service down "… Mirelane Inactive".
    static std::string headerTitle(const std::optional<std::string>& kidDisplayName, bool serviceDown = false);
    // "<host> · <connection text>", or the connection text alone for a blank
    // host. While the daemon is offline the status it last reported is stale:
    // the text says the server's status is unknown and the dot is grey.
    static std::string headerSubtitle(std::string_view hostName, AppState::ConnectionStatus status,
                                      bool daemonOffline);
    static std::string connectionText(AppState::ConnectionStatus status);
    static Dot connectionDot(AppState::ConnectionStatus status, bool daemonOffline);
    // The daemon stopped answering after it had answered (the offline banner's case).
    static bool daemonOffline(const AppState::Fields& fields);
    std::string headerTitle() const;
    std::string headerSubtitle() const;
    // The service is down, as the dashboard's card says (or offline after
    // it had answered): the header and its dot say so too.
    bool serviceDown() const;
    // The system's command that starts the installed daemon again.
    std::string daemonRestartCommand() const;
    // Whether the daemon's service is installed (the restart command can
    // start it); the health card asks the same.
    bool daemonInstalled() const;
    // White space and line breaks off both ends.
    static std::string trimmed(std::string_view text);

    // Cancelled first, then a pending update, then a pending first install,
    // each in identifier order.
    static std::optional<SysexBannerKind> sysexBannerKind(const ApprovalStates& states);
    static std::string extensionDisplayName(const std::string& identifier);
    // The disarmed layers' names in table order.
    static std::vector<std::string> disarmedLayerNames(const AppState::Fields& fields);
    // The offline banner gives the fix the health card gives: the restart
    // command for an installed service, a reinstall for one that is not.
    static Banner daemonOfflineBanner(const std::string& restartCommand, bool installed = true);
    static Banner debugDisarmBanner(const std::vector<std::string>& names);
    static Banner sysexBanner(const SysexBannerKind& kind);
    // The Extensions pane for an extension point (query-encoded).
    static std::string extensionSettingsURL(std::string_view extensionPointIdentifier);

    // The alerts due now, in attachment order: each while its text or flag is set.
    std::vector<AlertContent> alerts() const;

    // ---- Actions ----
    // The header's pairing buttons: nothing while the daemon is unreachable;
    // the sheet at once before setup is complete; else the pairing prompt.
    void startPairing();
    void authorizePairing();
    void authorizeDebugDisarm();
    // The gear menu, the footer and the menu bar: one check at a time.
    void startUpdateCheck();
    // The debug-disarm banner's "Re-arm all".
    void rearmAllLayers();
    void openExtensionApprovalSettings(const std::string& name);
    void retrySystemExtension(const std::string& identifier);
    // The gear menu's "Help & Support".
    void openSupportPage();
    // The confirmation's "Remove": the administrator prompt, the filter's
    // configuration, both extensions, the daemon's removal, then the summary
    // or the error. Ignored while a removal runs.
    void confirmUninstall();
    // The summary's "Quit and delete Mirelane app".
    void quitAfterUninstall();

    // Sheets and alerts closing.
    void setShowPairing(bool show);
    void closeDebugDisarm();
    void closeUninstallSummary();
    void setShowUninstallConfirm(bool show);
    // Closing an alert clears its own text only.
    void dismissAlert(Alert alert);
    void setShowAdvanced(bool value);
    void setPrivacyMode(bool value);
    // The details view's tab: 0 events, 1 web, 2 screen time, 3 (or any other) rules.
    void setSelectedTab(std::int64_t tab);
    void setSelectedParentKey(std::optional<std::string> key);
    // From the extension manager (or a test).
    void setApprovalStates(ApprovalStates states);
    // The extension manager's published fields as the window last saw them
    // (the approval states above are among them); tests set them.
    const SystemExtensionManager::Published& extensionPublished() const;
    void setExtensionPublished(SystemExtensionManager::Published published);

    // The details area and the footer.
    DetailsActions& details();
    // Changes the window's fields and tells the observers (executor).
    void changeState(const std::function<void(State&)>& change);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    std::unique_ptr<DetailsActions> details_;
};

}  // namespace mirelane
