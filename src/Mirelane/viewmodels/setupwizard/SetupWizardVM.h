#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Mirelane/core/DaemonClientError.h"
#include "Mirelane/core/DaemonRecords.h"
#include "Mirelane/core/MacUsers.h"
#include "Mirelane/core/SystemExtensionManager.h"
#include "Mirelane/viewmodels/setupwizard/SetupStep.h"
#include "MirelaneApple/api/FileVaultStatusResponse.h"
#include "MirelaneApple/api/SetupRequest.h"

namespace mirelane {

class AppLog;
class AppProcesses;
class AppState;
class Clock;
class MainExecutor;
class ConsoleSession;
class HardwareInfo;
class UserDefaults;
class Workspace;

// The first-run setup wizard, without its widgets: every field the steps
// use, the step list of the chosen route, what the progress header, the error
// panel and the Back and Next/Finish buttons show, what Next does on each
// step, the managed-state refresh and the wizard's telemetry. It lives on the
// app's main executor (the daemon client's): every call and every completion
// runs there, so no field is ever shared with another thread. The widgets
// call the actions and redraw from the computed values when told.
class SetupWizardVM {
public:
    static constexpr const char* kSystemSettingsBundleId = "com.apple.systempreferences";
    static constexpr std::chrono::milliseconds kTickInterval{1000};
    static constexpr std::chrono::milliseconds kActivateDelay{200};
    static constexpr const char* kSelectStandardAccount = "Please select a standard user account";

    using OnboardingSender =
        std::function<void(const std::string& event, const std::optional<std::string>& step, const nlohmann::json*)>;

    // One extension's diagnostic, as the extension manager reports it.
    using DiagnosticRow = SystemExtensionManager::DiagnosticRow;

    struct Environment {
        // Required: the app's state; its daemon client is the wizard's, and
        // the client's executor the wizard's main executor.
        AppState* appState = nullptr;
        // none: AppLog::shared().
        AppLog* appLog = nullptr;
        // The computer's model and host name (the pairing step's device
        // name); none: neither is known.
        HardwareInfo* hardware = nullptr;
        // none: sendOnboardingEvent.
        OnboardingSender sendOnboardingEvent;
        // Quits System Settings; none: nothing is quit.
        AppProcesses* processes = nullptr;
        // Brings the wizard's window to the front (0.2 s after the quit).
        std::function<void()> activateApp;
        // The kid-account step's facilities. The Mac's login accounts, or why
        // they could not be read (run off the executor); none: readMacUsers()
        // of the process's platform.
        std::function<std::expected<std::vector<MacUser>, std::string>()> listMacUsers;
        // Runs the account listing off the executor; none: the shared
        // dispatcher's pool.
        std::function<void(std::function<void()>)> runInBackground;
        // Opens System Settings' Users & Groups; none: nothing is opened.
        Workspace* workspace = nullptr;
        // Brings up the login window; none: nothing happens.
        ConsoleSession* console = nullptr;
        // Holds MLForceSettingsHandoff; none: UserDefaults::standard().
        UserDefaults* userDefaults = nullptr;
        // The profile and system-setup steps' facilities. The wall clock of
        // the log marks and of the waits' deadlines; none: the system's.
        const Clock* clock = nullptr;
        // The bundle whose Contents/Resources hold the profile and the
        // pictures; empty: the app's main bundle.
        std::filesystem::path appBundle;
        // One extension's activation for setup (false: the filter, true:
        // the Endpoint Security extension); `done` runs on the executor with
        // the failure's description, none on success. None: the shared
        // SystemExtensionManager on a worker thread.
        std::function<void(bool security, std::function<void(std::optional<std::string>)> done)> activateForSetup;
        // The filter's rebinding under a fresh epoch; `done` (on the
        // executor) gets whether the user allowed the filter. None: the
        // shared ContentFilterManager.
        std::function<void(const std::string& source, std::function<void(bool)> done)> recoverFilterBinding;
        // The filter heartbeat, fresh and bound to the current epoch; none:
        // the state files of the support folder.
        std::function<bool()> filterHeartbeatFresh;
        // The approval steps and the diagnostics. The extension manager whose
        // approvalPending the steps follow and whose queries (enabled state,
        // diagnostic rows, status report, pending removal) answer the hooks
        // below left empty; none: SystemExtensionManager::shared() answers,
        // and approvalPending is not followed.
        SystemExtensionManager* extensionManager = nullptr;
        // Each hook's `done` runs on the executor. Whether the system reports
        // an extension enabled (false: the filter, true: the Endpoint
        // Security extension).
        std::function<void(bool security, std::function<void(bool)> done)> isExtensionEnabled;
        // The Endpoint Security extension's heartbeat (Full Disk Access);
        // none: es_heartbeat.txt of the support folder.
        std::function<bool()> esHeartbeatFresh;
        std::function<void(std::function<void(std::vector<DiagnosticRow>)> done)> diagnosticRows;
        std::function<void(std::function<void(std::string)> done)> statusReport;
        std::function<void(std::function<void(std::optional<std::string>)> done)> pendingRemovalMessage;
        // Whether the app has a window to hold the share picker (its active
        // window, else its first top-level one); none: it has.
        std::function<bool()> hasWindow;
    };

    // What the background service could not turn on: the protections'
    // names, what happened and what the parent can do, and the label of the
    // way on without them.
    struct ProtectionFailure {
        std::vector<std::string> protections;
        std::string sentence;
        std::string continueLabel;
        bool operator==(const ProtectionFailure&) const = default;
    };
    // The failure an installProtections error text stands for.
    static ProtectionFailure protectionFailure(std::string_view daemonError);

    // Every field of the wizard, with its start value. Moving between steps
    // changes only currentStep: nothing is reset by Back or Next.
    struct State {
        std::int64_t currentStep = 0;
        bool isProcessing = false;
        std::optional<std::string> errorMessage;
        bool filterEnabled = false;
        bool systemSetupDone = false;
        bool mdmFilterVerifyFailed = false;
        // While the quick route waits for the policies profile: the whole
        // seconds left before it goes on without it.
        std::optional<std::int64_t> policiesWaitSecondsLeft;
        // The parent left that wait: the step says so until Next starts again.
        bool systemSetupCancelled = false;
        bool fdaGranted = false;
        std::optional<std::string> pairingQRData;  // bytes
        bool showPairingTextFallback = false;
        bool confirmPairLater = false;
        std::optional<std::string> pendingSystemExtensionRemoval;
        bool networkExtensionActivationStarted = false;
        bool networkExtensionDialogReady = false;
        bool contentFilterActivationStarted = false;
        bool contentFilterDialogDismissed = false;
        bool contentFilterSaveAccepted = false;
        bool contentFilterDenied = false;
        bool profileInstallerOpenedAtLeastOnce = false;
        bool managedStateInFlight = false;
        std::vector<MacUser> macUsers;
        // The account list: none until its first answer, then whether it was
        // read (macUsers holds it, perhaps empty) or could not be.
        enum class AccountList { unknown, read, unreadable };
        AccountList accountList = AccountList::unknown;
        // A listing is under way (Refresh is held).
        bool macUsersLoading = false;
        std::optional<std::string> selectedUser;
        std::string newAccountFullName;
        std::string newAccountUsername;
        bool newAccountUsernameEdited = false;
        std::string newAccountPassword;
        std::optional<std::string> setupAdminToken;
        std::string parentFullName;
        std::string parentUsername;
        bool parentUsernameEdited = false;
        std::string parentPassword;
        std::optional<FileVaultStatusResponse> fvStatus;
        bool fvProbeStarted = false;
        bool conversionComplete = false;
        bool settingsHandoffStarted = false;
        // "Open Users & Groups" found no users settings to open: the list
        // says how to add an account another way.
        bool usersSettingsUnavailable = false;
        // A registration started by Next waits for its reply (Next is held).
        bool registrationInFlight = false;
        std::optional<InstallMethod> installMethod;
        std::optional<ManagedStateResponse> managedState;
        bool mdmProfileAlreadyInstalled = false;
        bool mdmAlreadyEnrolled = false;
        bool didAutoAdvanceProfileStep = false;
        bool networkExtensionEnabled = false;
        bool execwardenEnabled = false;
        std::vector<DiagnosticRow> fdaDiagnosticRows;
        // A content-filter request waits for its answer ("Try again" is held,
        // so two rebindings never interleave).
        bool contentFilterRequestInFlight = false;
        bool execwardenActivationStarted = false;
        bool execwardenDialogReady = false;
        bool fdaSysextEnabled = false;
        std::optional<std::pair<bool, bool>> lastLoggedStep7State;  // (fda, enabled)
        bool fdaSettingsOpened = false;
        // The last installProtections reply said it failed: the done label
        // shows the errors rather than plain success.
        bool systemSetupHadErrors = false;
        // What the last installProtections could not turn on, in the
        // parent's words; either route stays on its step with Try again and
        // an honest way on until the parent picks one.
        std::optional<ProtectionFailure> systemSetupFailure;
        // The parent went on without these protections ("Family DNS").
        std::vector<std::string> protectionsSkipped;
    };

    // The progress header (absent on the welcome step).
    struct ProgressHeader {
        // One segment per step after welcome; the first `filled` are in the
        // accent colour.
        std::int64_t segments = 0;
        std::int64_t filled = 0;
        std::string stepText;  // "Step n of m"
        std::string title;
    };

    struct NextButton {
        std::string title;  // "Next" or "Finish"
        bool enabled = true;
        bool prominent = true;  // the filled accent look; else plain bordered
    };

    // One route's card on the setup-method step.
    struct ChoiceCard {
        InstallMethod route = InstallMethod::mdm;
        std::string symbol;
        std::string title;
        std::optional<std::string> badge;
        std::vector<std::pair<std::string, std::string>> rows;  // (label, text)
        bool selected = false;
    };

    struct Feature {
        std::string symbol;
        std::string title;
        std::string detail;
    };

    // The banner shown when another management enrollment owns the Mac.
    struct OtherMDMBanner {
        std::string title;
        // The detail as HTML: the fixed text's bold markup as <b>, the name
        // escaped so it always shows as the characters it holds.
        std::string detailHTML;
        std::string name;
    };

    explicit SetupWizardVM(Environment environment);
    // Stops the tick; tasks still in flight find the wizard gone and do nothing.
    ~SetupWizardVM();
    SetupWizardVM(const SetupWizardVM&) = delete;
    SetupWizardVM& operator=(const SetupWizardVM&) = delete;

    const State& state() const;
    // Runs after every change of the wizard's fields, on the executor.
    void addObserver(std::function<void()> observer);
    // A handler of the 1-second tick (steps with live checks subscribe).
    void onTick(std::function<void()> handler);

    // Computed values.
    const std::vector<SetupStep>& steps() const;
    SetupStep currentStepValue() const;
    bool profileVerified() const;
    bool setupMethodCanAdvance() const;
    bool kidAccountAlreadyStandard() const;
    bool kidAccountCanAdvance() const;
    bool nextBlocked() const;
    std::optional<ProgressHeader> progressHeader() const;
    NextButton nextButton() const;
    bool backVisible() const;
    // Back is held while the system setup runs a part that cannot be left
    // half-done (the daemon call, the extensions' activation and binding);
    // during the policies wait it leaves the wait.
    bool backEnabled() const;
    // Whether the error shown comes with Export Logs / Open Logs: a failure
    // the logs explain does, a choice the parent has to change does not.
    bool errorOffersLogs() const;

    // The welcome and setup-method screens.
    static std::vector<Feature> welcomeFeatures();
    std::vector<ChoiceCard> choiceCards() const;
    std::optional<OtherMDMBanner> otherMDMBanner() const;

    // Actions.
    void advance();
    void goBack();
    void selectInstallMethod(InstallMethod method);
    // The Mac's accounts as the kid-account step lists them, and the one picked.
    void setMacUsers(std::vector<MacUser> users);
    void selectMacUser(std::string username);

    // The kid-account step.
    static constexpr const char* kAdminPrompt =
        "Mirelane needs your admin password to create a new standard account on this Mac.";
    static constexpr const char* kUsersAndGroupsURL = "x-apple.systempreferences:com.apple.Users-Groups-Settings.extension";
    static constexpr const char* kForceSettingsHandoffKey = "MLForceSettingsHandoff";
    // Lists the accounts off the executor, one listing at a time; its answer
    // sets macUsers (emptied when the list could not be read) and
    // accountList, and a listed standard selection clears the error. `then`
    // runs on the executor after the answer (of the listing under way, if
    // one is), while the wizard lives.
    void loadMacUsers(std::function<void()> then = {});
    // What the account list says when it holds nobody: none while it is
    // unknown or lists someone.
    struct AccountListNotice {
        bool failed = false;
        std::string title;
        std::string advice;
    };
    std::optional<AccountListNotice> accountListNotice() const;
    // GET /filevault-status, once per wizard.
    void startFileVaultProbe();
    bool selectedUserIsAdmin() const;
    bool needsSettingsHandoff() const;
    // The account-name proposal for a full name: lower-cased (root locale),
    // only a-z and 0-9 kept, at most 31 characters.
    static std::string deriveAccountName(std::string_view fullName);
    // "^[a-z][a-z0-9._-]{0,30}$" over the whole name.
    static bool matchesAccountNamePattern(std::string_view name);
    // Characters as the user sees them (grapheme clusters).
    static std::size_t characterCount(std::string_view text);
    // Trimmed of U+0020 and U+0009 at both ends.
    static std::string trimmedOfSpacesAndTabs(std::string_view text);
    std::optional<std::string> newAccountValidationMessage() const;
    bool canCreateAccount() const;
    bool parentFormValid() const;
    // The form fields. A full name change moves the account name along
    // until the user edits the account name itself.
    void setNewAccountFullName(std::string text);
    void editNewAccountUsername(std::string text);
    void setNewAccountPassword(std::string text);
    void setParentFullName(std::string text);
    void editParentUsername(std::string text);
    void setParentPassword(std::string text);
    void openUsersAndGroups();
    // Where "Open Users & Groups" could not open the users settings: how to
    // add an account without them.
    std::optional<std::string> usersSettingsAdvice() const;
    // The hand-off panel's "Open Users & Groups".
    void startSettingsHandoff();
    // The account tasks; each asks for the administrator password.
    void createStandardAccount();
    void convertWithParentAccount();
    void convertAfterSettingsHandoff();
    // POST setKidAccount; one step on when the daemon accepts.
    void registerKidAccount(std::string username);
    void showLoginWindow();
    // The screens' computed texts.
    std::string adminPanelTitle() const;
    std::string completionKidLine() const;
    std::string completionParentLine() const;
    bool completionShowsFileVaultNote() const;
    std::string alreadySetLine() const;

    // Handlers. The wizard came on screen: the pending-removal check (with
    // the diagnostics), a managed-state refresh, "wizard_start", the tick.
    void onWizardAppear();
    // A step's content came on screen (each time it is built).
    void onStepContentAppear(SetupStep step);
    // The tick's own work (what the 1-second timer runs, handlers included).
    void tick();

    // GET /managed-state, unless one is in flight; its reply kept, System
    // Settings quit when it first shows the profile verified, the auto-skip.
    void refreshManagedState();
    void applyPreEnrolledAutoskip(const ManagedStateResponse& reply);
    // Quits System Settings, then brings the app to the front 0.2 s later.
    void closeSystemSettingsAndActivate();

    // The configuration-profile step.
    static constexpr const char* kProfilesSettingsURL = "x-apple.systempreferences:com.apple.Profiles-Settings.extension";
    // The profile carries no identity, so this protects nothing secret; it
    // is what System Settings asks for when a profile build adds one.
    static constexpr const char* kCertificatePassword = "mirelane";
    static constexpr std::chrono::seconds kPoliciesTimeout{300};
    // "Waiting for the policies profile from device management (4:05 left)…".
    static std::string policiesWaitText(std::int64_t secondsLeft);
    static constexpr std::chrono::seconds kFilterHeartbeatTimeout{12};
    static constexpr int kDaemonRetries = 5;
    static constexpr const char* kDaemonNotRunning =
        "The Mirelane background service is not running. Please reinstall Mirelane using the installer.";
    // The bundled MirelaneSetup.mobileconfig, when the bundle holds it.
    std::optional<std::filesystem::path> bundledProfile() const;
    // The picture for a screenshot's base name: "<name>-light.png" first in
    // the light scheme, else "<name>.png"; none when neither exists.
    std::optional<std::filesystem::path> screenshotImage(const std::string& baseName, bool lightScheme) const;
    void openBundledProfile();
    void openProfilesSettings();
    // The install guide's main button: remembered, the profile, then Profiles.
    void openProfileInstaller();
    // What the install guide's status shows.
    enum class ProfileStatus { nothing, checking, verified, differentProfile, registering };
    ProfileStatus profileStatus() const;
    // The confirmation panel came on screen, or profileVerified changed while
    // it is shown: advances once when the route found the profile in place.
    void confirmationPanelCheck();

    // The system-setup step. `done` runs on the executor.
    void waitForPoliciesInstalled(std::chrono::seconds timeout, std::function<void(bool)> done);
    void waitForFilterHeartbeat(std::chrono::seconds timeout, std::function<void(bool)> done);
    // `installed`: the daemon's part is over (or gone on without), the run
    // starts after it.
    void runSystemSetup(bool mdm, bool installed = false);
    // The policies wait is under way and may be left.
    bool systemSetupCancellable() const;
    // Leaves the policies wait: the run under way stops there (nothing after
    // the wait happens, its answers are dropped), the step is idle again and
    // says so, and Next starts the setup afresh. Nothing when not cancellable.
    void cancelSystemSetup();
    // "Try again" of the failure panel.
    void retryMDMFilterBinding();
    // The protection failure's two ways: run the system setup again, or go
    // on without what failed (remembered, so later steps do not claim it).
    void retrySystemSetup();
    void continueWithoutFailedProtection();
    // Whether Family DNS is on as far as the background service last said
    // (and the parent did not go on without it); none before any status.
    std::optional<bool> familyDNSOn() const;

    // The manual route's approval steps.
    static constexpr std::chrono::seconds kDialogReadyDelay{2};
    static constexpr const char* kFullDiskAccessURL =
        "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
    void networkExtensionAppeared();
    // The extension manager's approvalPending changed.
    void approvalPendingChanged(bool pending);
    void contentFilterAppeared();
    void startContentFilterEnable();
    // What the contentFilter step shows: the first status that applies.
    enum class ContentFilterStatus { enabled, denied, allowed, notActive, waiting };
    ContentFilterStatus contentFilterStatus() const;
    void refreshFilterState();
    void appLaunchGuardAppeared();
    void refreshAppLaunchGuardState();
    void openNetworkExtensionSettings();
    void openEndpointSecuritySettings();
    // The Full Disk Access step.
    void refreshFullDiskAccessState();
    void refreshDiagnosticRows();
    void openFullDiskAccessSettings();
    // One line of the diagnostic box.
    struct DiagnosticLine {
        bool ok = false;
        std::string name;
        std::string detail;  // "bundled …   installed …"
        std::string status;
        bool operator==(const DiagnosticLine&) const = default;
    };
    static DiagnosticLine diagnosticLine(const DiagnosticRow& row);
    // The wizard's diagnostics: the log with a fresh status report, handed
    // over or opened, and the pending extension removal. `done` (on the
    // executor) after the report's lines are in the log.
    void logStatusReport(std::function<void()> done);
    void exportDiagnosticLogs();
    void openLogFile();
    void checkPendingSystemExtensionRemoval();

    // The host of the enrollment's server address, or the address itself when
    // it has none, or the profile identifier when there is no address.
    static std::string otherMDMDisplayName(const ManagedStateResponse::OtherMDMEnrollment& enrollment);
    // A fixed text with "**" bold markup and one "%@" for `inserted`, as HTML:
    // every character escaped, the marked runs in <b>.
    static std::string boldMarkupHTML(std::string_view fixed, std::string_view inserted);

    // For the steps whose code lives in files of their own: a change of the
    // fields (the observers are told after it), the wizard's app state,
    // facilities and telemetry, and a handle that expires with the wizard
    // (work that completes later holds it weakly).
    void changeState(const std::function<void(State&)>& change);
    AppState& appState() const;
    HardwareInfo* hardwareInfo() const;
    void sendStepEvent(const std::string& event, const std::string& step);
    std::weak_ptr<void> lifetime() const;

    struct Impl;

private:
    // For the kid-account step's code, which lives in a file of its own.
    State& mutableState();
    void notifyChanged();
    AppLog& appLog() const;
    // The account named `name` in macUsers, or nothing.
    const MacUser* listedUser(const std::string& name) const;
    std::optional<std::string> listedFullName(const std::string& name) const;
    void ensureSetupAdminToken(std::function<void(std::expected<std::string, DaemonRequestError>)> done);
    // Whether `error` is the cancelled password dialog (no text shown).
    void applyQuietCancelRule(const DaemonRequestError& error);
    void applyCreatedAccount(const std::string& username, const std::string& fullName);
    void runConversion(SetupRequest request, std::string fallbackError);

    struct KidAccountFacilities {
        std::function<std::expected<std::vector<MacUser>, std::string>()> listMacUsers;
        std::function<void(std::function<void()>)> runInBackground;
        Workspace* workspace = nullptr;
        ConsoleSession* console = nullptr;
        UserDefaults* userDefaults = nullptr;
    };
    KidAccountFacilities kid_;
    // What waits for the listing under way.
    std::vector<std::function<void()>> afterListing_;
    // The system-setup run and the policies wait under way: their steps hold
    // these weakly, so a cancellation (or the wizard's end) stops them.
    std::shared_ptr<void> systemSetupRun_;
    std::shared_ptr<void> policiesWait_;
    struct SetupFacilities {
        const Clock* clock = nullptr;
        std::filesystem::path appBundle;
        std::function<void(bool, std::function<void(std::optional<std::string>)>)> activateForSetup;
        std::function<void(const std::string&, std::function<void(bool)>)> recoverFilterBinding;
        std::function<bool()> filterHeartbeatFresh;
        SystemExtensionManager* extensionManager = nullptr;
        std::function<void(bool, std::function<void(bool)>)> isExtensionEnabled;
        std::function<bool()> esHeartbeatFresh;
        std::function<void(std::function<void(std::vector<DiagnosticRow>)>)> diagnosticRows;
        std::function<void(std::function<void(std::string)>)> statusReport;
        std::function<void(std::function<void(std::optional<std::string>)>)> pendingRemovalMessage;
        std::function<bool()> hasWindow;
    };
    SetupFacilities setup_;
    // At most one query of each kind at a time (the enabled state of each
    // extension, the diagnostic rows): a tick that finds one still running
    // starts none, so slow answers neither pile up nor overwrite newer ones.
    bool enabledQueryInFlight_[2] = {false, false};
    bool diagnosticQueryInFlight_ = false;
    bool lastApprovalPending_ = false;
    bool filterHeartbeatFresh() const;
    bool esHeartbeatFresh() const;
    SystemExtensionManager& extensionManager() const;
    void activateExtension(bool security, std::function<void(std::optional<std::string>)> done);
    void recoverBinding(const std::string& source, std::function<void(bool)> done);
    void extensionEnabled(bool security, std::function<void(bool)> done);
    // extensionEnabled through the one-query-per-extension gate; `then` runs
    // only while the wizard lives.
    void queryExtensionEnabled(bool security, std::function<void(bool)> then);
    // Sets an approval's flag; its turning on while `step` is shown closes
    // System Settings and brings the wizard back.
    void setApprovalFlag(bool State::*flag, bool now, SetupStep step);
    void followApprovalPending();
    const Clock& clock() const;
    Workspace* workspace() const { return kid_.workspace; }
    std::shared_ptr<MainExecutor> executor() const;
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirelane
