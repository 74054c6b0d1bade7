#pragma once

// The words that depend on the computer the app runs on: the Mac's own
// (System Settings, Finder, the Installer, "this Mac") and Debian's (systemd
// services, the file manager, "this computer"). Every such sentence is one
// row of one table with both platforms' words side by side, so a screen never
// decides the wording itself. The simulated platform simulates a Mac and
// speaks the Mac's words.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Mirelane/viewmodels/setupwizard/SetupStep.h"
#include "MirelanePlatform/PlatformSet.h"

namespace mirelane {

enum class Phrase {
    // The wizard.
    welcomeLine,
    featureProfileTitle,
    featureProfileDetail,
    featurePairTitle,
    quickOneStepLabel,
    quickOneStepText,
    quickUpdatesText,
    quickBestFor,
    manualApprovalsLabel,
    manualApprovalsText,
    manualBestFor,
    adminPanelDetail,
    createAccountDetail,
    accountExists,
    accountsUnreadableTitle,
    accountsUnreadableAdvice,
    noAccountsTitle,
    noAccountsAdvice,
    demoteFailed,
    adminPrompt,
    setupQuickDescription,
    setupManualDescription,
    setupFailureCaption,
    browserStepLine,
    // The same while Family DNS is off: nothing says it applies.
    browserStepLineWithoutDns,
    browserStepDns,
    browserStepLockdown,
    browserStepOthers,
    pairScanLine,
    pairTextHint,
    pairNoApp,
    pairDoneLine,
    pairLaterButton,
    pairLaterTitle,
    pairLaterMessage,
    deviceFallbackName,
    // The main window.
    pairingSheetScan,
    pairingSheetDone,
    pairingPrompt,
    uninstallConfirmTitle,
    uninstallConfirmMessage,
    uninstallPrompt,
    uninstallProgressMessage,
    uninstallSummaryTitle,
    uninstallRestartSubtitle,
    uninstallRebootCaption,
    revealLogButton,
    updateBannerDetail,
    updateOpening,
    extensionPendingUpdate,
    extensionWaitingApproval,
    extensionRetryingLabel,
    extensionRestartLabel,
    extensionRemovalRestartLabel,
    filterNeedsPermission,
    filterPromptWaiting,
    filterPromptNeeded,
    guardNeedsAccess,
    guardNeedsAccessShort,
    finishingSetupDetail,
    allowedBrowsers,
    disarmFilterDetail,
    disarmProfileTitle,
    disarmProfileInstalled,
    disarmOpenProfiles,
    extensionApprovalLabel,
    extensionWaitingTitle,
    // The dashboard.
    familyDNSStaysOff,
    // The wizard's setup-style screen and the account list.
    setupStyleLine,
    manualUpdatesLabel,
    manualUpdatesText,
    openUsersButton,
    usersSettingsMissing,
    // The details card and the services card.
    servicesCardTitle,
    guardActive,
    guardLabel,
    blockedAtLaunchValue,
    alwaysBlockedBrowsersValue,
    tamperProtectedValue,
    tamperEnforcementValue,
    tamperIdle,
    // The details card's repair button while the repair runs.
    filterRepairWaitingButton,
    // The wizard's setup step when the background service never answered.
    daemonNotRunning,
    // The debug disarm sheet.
    disarmGuardTitle,
    disarmGuardDetail,
    disarmDnsDetail,
    disarmChromeDetail,
    // The lock screen, naming the machine as the platform does.
    lockPausedMessage,
    lockBedtimeMessage,
    count
};

// Which platform's words the app speaks: MIRELANE_PLATFORM's (the simulated
// platform's when unset or unknown) until set.
PlatformKind wordingPlatform();
void setWordingPlatform(PlatformKind kind);

// A phrase in the app's platform's words, or in `kind`'s.
std::string phrase(Phrase which);
std::string_view phrase(Phrase which, PlatformKind kind);
// The phrase with `inserted` in place of its "%@".
std::string phrase(Phrase which, std::string_view inserted);

// The wizard's line for an extension's activation that failed with
// `description` (the app guard's when `guard`, else the content filter's):
// the Mac's names the extension and quotes the system's text; Debian's says
// in words what went wrong with the service and what to do, as systemctl's
// messages are not a parent's.
std::string activationFailedText(bool guard, std::string_view description);
std::string activationFailedText(bool guard, std::string_view description, PlatformKind kind);

// A step the platform has nothing for the parent to do on: its heading and
// the one sentence that says why, with Next open.
struct StepNote {
    std::string title;
    std::string sentence;
};
std::optional<StepNote> stepNote(SetupStep step);
std::optional<StepNote> stepNote(SetupStep step, PlatformKind kind);

// Whether a configuration profile brings the browser policies and the filter's
// settings (the Mac), rather than the background service writing them itself.
bool profileDeliversPolicies();

// Whether the disk's start-up unlock follows the login accounts (FileVault on
// the Mac), so that a new parent account needs the system's own account
// settings; a LUKS passphrase belongs to no account.
bool diskUnlockFollowsAccounts();

// Whether the system holds a new extension until the parent allows it in the
// system's settings (the Mac); on Linux the background service starts it.
bool extensionsAllowedInSettings();

// Whether the app guard needs access the parent grants in the system's
// settings (Full Disk Access on the Mac); on Linux its service has it.
bool guardAccessGrantedInSettings();

// Whether a configuration profile can be installed on this computer, so the
// debug sheet shows whether one is (the Mac).
bool profilesExist();

}  // namespace mirelane
