#include "Mirelane/viewmodels/PlatformWording.h"

#include <array>
#include <atomic>

#include "Mirelane/viewmodels/dashboard/EnforcementDetails.h"
#include "Mirelane/viewmodels/debugdisarm/DisarmVM.h"
#include "Mirelane/viewmodels/mainwindow/CardVM.h"
#include "Mirelane/viewmodels/mainwindow/DetailsActions.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/viewmodels/mainwindow/ProtectionsCard.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"

namespace mirelane {

namespace {

using PW = Phrase;

struct PhraseRow {
    Phrase which;
    const char* mac;
    const char* onLinux;
};

// One row per phrase, in the enum's order.
constexpr std::array<PhraseRow, static_cast<std::size_t>(PW::count)> kPhraseRows{{
    {PW::welcomeLine,
     "Smart boundaries for their Mac. This short wizard sets up the protections your child can't simply turn off.",
     "Smart boundaries for their computer. This short wizard sets up the protections your child can't simply turn "
     "off."},
    {PW::featureProfileTitle, "A configuration profile", "Browser and filter policies"},
    {PW::featureProfileDetail, "The same kind schools use. One approval \u2014 auto-updates after that.",
     "Mirelane's background service writes them itself \u2014 nothing to install by hand."},
    {PW::featurePairTitle, "Pair with your iPhone", "Pair with your phone"},
    {PW::quickOneStepLabel, "One approval", "No approvals"},
    {PW::quickOneStepText, "Install the Mirelane configuration profile (same kind schools use).",
     "Mirelane writes the browser and filter policies itself."},
    {PW::quickUpdatesText, "Future versions of Mirelane install silently \u2014 no further prompts.",
     "Updates come as packages for this computer."},
    {PW::quickBestFor, "Personal Macs and most family setups.", "Most family computers."},
    {PW::manualApprovalsLabel, "Seven approvals", "Step by step"},
    {PW::manualApprovalsText, "macOS asks you to allow each component one at a time.",
     "One screen per protection, nothing to approve."},
    {PW::manualBestFor, "Macs already enrolled with another MDM (school / workplace).",
     "Parents who want to see each protection come on."},
    {PW::adminPanelDetail,
     "Mirelane will keep this account and everything in it, change it to a standard (non-admin) account, and create "
     "a separate account just for you to manage the Mac.",
     "Mirelane will keep this account and everything in it, change it to a standard (non-admin) account, and create "
     "a separate account just for you to manage the computer."},
    {PW::createAccountDetail, "Adds a new non-admin macOS account just for the kid. macOS will ask for your admin password.",
     "Adds a new non-admin account just for the kid. You'll be asked for an administrator's password."},
    {PW::accountExists, "\" already exists on this Mac.", "\" already exists on this computer."},
    {PW::accountsUnreadableTitle, "Mirelane couldn't read the accounts on this Mac.",
     "Mirelane couldn't read the accounts on this computer."},
    {PW::accountsUnreadableAdvice,
     "Click Refresh to try again. If this keeps happening, restart the Mac and open Mirelane again.",
     "Click Refresh to try again. If this keeps happening, restart the computer and open Mirelane again."},
    {PW::noAccountsTitle, "This Mac has no account your child could use yet.",
     "This computer has no account your child could use yet."},
    {PW::noAccountsAdvice,
     "Create a standard account for your child below, or add one in System Settings \u2192 Users & Groups and then "
     "click Refresh.",
     "Create a standard account for your child below, or add one in the desktop's Users settings and then click "
     "Refresh."},
    {PW::demoteFailed,
     "Couldn't demote the account. Make sure you created an administrator account in System Settings.",
     "Couldn't demote the account. Make sure another administrator account exists on this computer."},
    {PW::adminPrompt, SetupWizardVM::kAdminPrompt,
     "Mirelane needs an administrator's password to create a new standard account on this computer."},
    {PW::setupQuickDescription,
     "Activating Mirelane \u2014 DNS, browser protections, and system extensions are being configured. macOS will "
     "ask for your password once. A macOS dialog **may** appear asking to filter network content \u2014 click "
     "**Allow** if it does.",
     "Activating Mirelane \u2014 DNS, browser protections, the web filter and the app guard are being configured. "
     "You'll be asked for an administrator's password once."},
    {PW::setupManualDescription,
     "Mirelane will configure SafeSearch, family-safe DNS, and browser protections. macOS will ask for your password "
     "to apply these settings.",
     "Mirelane will configure SafeSearch, family-safe DNS, and browser protections. Its background service "
     "applies these settings itself: no password is needed for this step."},
    {PW::setupFailureCaption, "Click **Try again** and choose **Allow** when macOS asks to filter network content.",
     "Click **Try again** to start the web filter again."},
    {PW::browserStepLine,
     "Only Safari and Chrome are allowed on this Mac \u2014 every other browser will be blocked from launching.",
     "Only Google Chrome and Chromium are allowed on this computer. The other browsers Mirelane knows \u2014 "
     "Firefox, Brave, Edge, Opera and Vivaldi, installed from their Debian packages \u2014 are blocked from "
     "launching. A browser installed another way (a Flatpak, or a copy in a home folder) can't be told apart from "
     "other apps, so it isn't blocked at launch; the web filter and Family DNS still apply to it."},
    {PW::browserStepLineWithoutDns,
     "Only Safari and Chrome are allowed on this Mac \u2014 every other browser will be blocked from launching.",
     "Only Google Chrome and Chromium are allowed on this computer. The other browsers Mirelane knows \u2014 "
     "Firefox, Brave, Edge, Opera and Vivaldi, installed from their Debian packages \u2014 are blocked from "
     "launching. A browser installed another way (a Flatpak, or a copy in a home folder) can't be told apart from "
     "other apps, so it isn't blocked at launch; the web filter still applies to it."},
    {PW::browserStepDns, "Family-safe DNS filters all browser traffic on this Mac",
     "Family-safe DNS filters all browser traffic on this computer"},
    {PW::browserStepLockdown, "Chrome locked down: SafeSearch on, Incognito off, history protected",
     "Chrome and Chromium locked down: SafeSearch on, Incognito off, history protected"},
    {PW::browserStepOthers, "Other browsers (Firefox, Edge, Brave, etc.) blocked by code signature",
     "Other browsers from Debian's packages (Firefox, Brave, Opera, etc.) blocked when they start"},
    {PW::pairScanLine, "Open Mirelane on your iPhone and scan this QR code. You can also do this later from the app.",
     "Open Mirelane on your phone and scan this QR code. You can also do this later from the app."},
    {PW::pairTextHint, "Send the copied code to your iPhone and paste it into <b>Paste code</b> there.",
     "Send the copied code to your phone and paste it into <b>Paste code</b> there."},
    {PW::pairNoApp, "Don't have the iPhone app yet?", "Don't have the phone app yet?"},
    {PW::pairDoneLine, "Your phone can now see this Mac and adjust rules. Click Finish to wrap up setup.",
     "Your phone can now see this computer and adjust rules. Click Finish to wrap up setup."},
    {PW::pairLaterButton, "Pair later from the menu bar", "Pair later from the Mirelane window"},
    {PW::pairLaterTitle, "Pair later from the menu bar?", "Pair later from the Mirelane window?"},
    {PW::pairLaterMessage,
     "Your child's Mac will be fully protected without pairing. You can scan the QR from your iPhone whenever "
     "you're ready \u2014 open Mirelane from the menu bar to find the code again.",
     "Your child's computer will be fully protected without pairing. You can scan the QR from your phone whenever "
     "you're ready \u2014 open Mirelane and click Pair with Parent's Phone to find the code again."},
    {PW::deviceFallbackName, "Mac", "Computer"},
    {PW::pairingSheetScan, "Open Mirelane on your iPhone and scan this QR code.",
     "Open Mirelane on your phone and scan this QR code."},
    {PW::pairingSheetDone, "The parent iPhone is now linked to this Mac.",
     "The parent's phone is now linked to this computer."},
    {PW::pairingPrompt, MainWindowVM::kPairingPrompt,
     "Showing a new pairing code lets another parent's phone connect to this computer. Confirm you're an adult "
     "before continuing."},
    {PW::uninstallConfirmTitle, "Remove Mirelane from this Mac?", "Remove Mirelane from this computer?"},
    {PW::uninstallConfirmMessage, MainWindowVM::kUninstallConfirmMessage,
     "This turns off content filtering, app-launch blocking, browser lockdown, and Family DNS, and deletes "
     "Mirelane's data on this computer.\n\nYou'll be asked for an administrator's password once.\n\nAfterward, "
     "Mirelane will quit. Its package stays installed until you remove it with the package manager.\n\nParent's "
     "phone paired with this computer will stop receiving activity from it. This cannot be undone without "
     "re-pairing."},
    {PW::uninstallPrompt, MainWindowVM::kUninstallPrompt,
     "Removing Mirelane will uninstall content filtering, app-launch blocking, and browser lockdown on this "
     "computer. Enter an administrator's password to confirm you're the parent."},
    {PW::uninstallProgressMessage, MainWindowVM::kProgressMessage,
     "Please wait and don't quit Mirelane while its web filter and app guard services stop."},
    {PW::uninstallSummaryTitle, "Mirelane removed from this Mac", "Mirelane's protections removed from this computer"},
    {PW::uninstallRestartSubtitle, "Restart this Mac to finish removing system extensions.",
     "Restart this computer to finish stopping Mirelane's services."},
    {PW::uninstallRebootCaption, MainWindowVM::kRebootCaption,
     "One or more of Mirelane's services stop only at the next restart. Reinstall setup will stop until that "
     "restart happens."},
    {PW::revealLogButton, DetailsActions::kRevealButton, "Show in File Manager"},
    {PW::updateBannerDetail, ") and run the Installer.", ") and open the package to install it."},
    {PW::updateOpening, "Opening Installer\u2026", "Opening the package\u2026"},
    {PW::extensionPendingUpdate,
     "macOS is asking you to authenticate the Mirelane %@ update \u2014 use Touch ID or your password in the dialog "
     "that appeared.",
     "The Mirelane %@ update needs an administrator's password \u2014 enter it in the dialog that appeared."},
    {PW::extensionWaitingApproval,
     "Mirelane %@ needs permission. Open System Settings \u2192 Login Items & Extensions \u2192 Extensions to allow "
     "it.",
     "Mirelane %@ isn't running yet. Mirelane's background service starts it; if it doesn't start, restart the "
     "computer."},
    {PW::extensionRetryingLabel, CardVM::kRetryingLabel, "recovering\u2026 enter the administrator's password"},
    {PW::extensionRestartLabel, "running stale \u2014 restart Mac", "running stale \u2014 restart the computer"},
    {PW::extensionRemovalRestartLabel, "pending uninstall \u2014 restart Mac",
     "pending uninstall \u2014 restart the computer"},
    {PW::filterNeedsPermission, "Not active \u2014 macOS needs your permission to filter web content",
     "Not active \u2014 the web filter service isn't running (stopped, or failed); new connections wait for it"},
    {PW::filterPromptWaiting, ProtectionsCard::kRepairWaiting,
     "Starting the web filter again \u2014 enter an administrator's password if asked."},
    {PW::filterPromptNeeded, ProtectionsCard::kRepairIdle,
     "Web filtering isn't running. Click **Re-enable web filtering** to start the web filter service again."},
    {PW::guardNeedsAccess, "Full Disk Access needed (resets after each update) \u00b7 network blocks still apply",
     "App guard service not running \u00b7 network blocks still apply"},
    {PW::guardNeedsAccessShort, "Needs Full Disk Access", "Service not running"},
    {PW::finishingSetupDetail, "Approve the macOS system-extension prompt to turn protection on.",
     "Mirelane's services are starting; protection comes on when they run."},
    {PW::allowedBrowsers, "Chrome (managed)", "Chrome and Chromium (managed)"},
    {PW::disarmFilterDetail,
     "NEFilterDataProvider \u2014 blocks domains and app traffic. Most likely culprit for a website timing out.",
     "The web filter (siftwall.service, through NFQUEUE) \u2014 blocks domains and app traffic. Most likely "
     "culprit for a website timing out."},
    {PW::disarmProfileTitle, DisarmVM::kProfileTitle, "Browser and filter policies"},
    {PW::disarmProfileInstalled, DisarmVM::kProfileInstalled,
     "Written by Mirelane's background service \u2014 enforced independently of the web filter. Removing Mirelane "
     "removes them."},
    {PW::disarmOpenProfiles, DisarmVM::kOpenProfiles, "Show Policies"},
    {PW::extensionApprovalLabel, "approval needed in Settings", "waiting for its service to start"},
    {PW::extensionWaitingTitle, "System extension waiting for approval", "A Mirelane service hasn't started yet"},
    {PW::familyDNSStaysOff, "Mirelane puts family DNS back by itself; if it stays off, restart the computer.",
     "Mirelane puts family DNS back by itself; if it stays off, make sure NetworkManager or systemd-resolved is "
     "installed and running (sudo apt install network-manager): Family DNS is set through one of them."},
    {PW::setupStyleLine,
     "Both options apply the same protections. Quick Setup is faster \u2014 Manual Setup is for environments where "
     "configuration profiles aren't allowed.",
     "Both options apply the same protections. Quick Setup is faster \u2014 Manual Setup shows each protection as it "
     "comes on."},
    {PW::manualUpdatesLabel, "No auto-update", "Updates"},
    {PW::manualUpdatesText, "You'll re-run the wizard when new versions come out.",
     "Come as packages for this computer, as with Quick Setup."},
    {PW::openUsersButton, "Open Users && Groups", "Open Users Settings"},
    {PW::usersSettingsMissing, "System Settings couldn't be opened. Add the account in Users & Groups.",
     "This desktop has no users settings Mirelane can open. To add an account, open a terminal and run "
     "\"sudo adduser <name>\", then click Refresh."},
    {PW::servicesCardTitle, CardVM::kTitle, "Mirelane Services"},
    {PW::guardActive, "Endpoint Security active", "App guard active"},
    {PW::guardLabel, EnforcementDetails::Texts::endpointSecurity, "App guard:"},
    {PW::blockedAtLaunchValue, EnforcementDetails::Texts::blockedAtLaunchValue,
     "Browsers the package knows (Firefox, Brave, Edge, Opera, Vivaldi) when installed from their Debian packages"},
    {PW::alwaysBlockedBrowsersValue, "Firefox, Brave, Microsoft Edge, Opera, Vivaldi, Arc, Tor Browser",
     "Firefox, Brave, Microsoft Edge, Opera, Vivaldi \u2014 as installed from their Debian packages; a browser "
     "installed another way (a Flatpak, a copy in a home folder) can't be told apart"},
    {PW::tamperProtectedValue, EnforcementDetails::Texts::protectedValue,
     "Browser policies, /etc/mirelane, the package's programs and services"},
    {PW::tamperEnforcementValue, EnforcementDetails::Texts::tamperEnforcement,
     "The app guard (execwarden.service): fanotify checks on launches and changes"},
    {PW::tamperIdle, "Prefs / file tamper protection",
     "Browser policies and Mirelane's files are guarded against changes"},
    {PW::filterRepairWaitingButton, "Waiting for Allow…", "Re-enabling…"},
    {PW::daemonNotRunning, SetupWizardVM::kDaemonNotRunning,
     "The Mirelane background service is not running. Start it from a terminal with \"sudo systemctl restart "
     "mirelaned.service\" and click Next; if it still doesn't answer, reinstall the mirelane package."},
    {PW::disarmGuardTitle, "App-launch blocking (Endpoint Security)", "App-launch blocking (app guard)"},
    {PW::disarmGuardDetail,
     "Denies AUTH_EXEC for blocked apps. Unrelated to web timeouts \u2014 disarm only if an allowed app won't "
     "launch.",
     "The app guard (execwarden.service) refuses blocked apps through fanotify. Unrelated to web timeouts \u2014 "
     "disarm only if an allowed app won't launch."},
    {PW::disarmDnsDetail,
     "System DNS is forced to a family-filtering resolver. Disarming reverts every network service to DHCP \u2014 "
     "try this if the timeout only hits specific hostnames.",
     "System DNS is forced to a family-filtering resolver. Disarming gives every connection back its automatic DNS "
     "\u2014 try this if the timeout only hits specific hostnames."},
    {PW::disarmChromeDetail,
     "Locks SafeSearch, incognito, DevTools, and DNS-over-HTTPS in Chrome. Disarming writes an empty managed "
     "plist \u2014 Chrome caches policies in-process, so it must restart for the change to take effect.",
     "Locks SafeSearch, incognito, DevTools, and DNS-over-HTTPS in Chrome and Chromium. Disarming empties "
     "Mirelane's policy file in their policy folders \u2014 they read policies at start, so they must restart for "
     "the change to take effect."},
    {PW::lockPausedMessage,
     "Your parent paused this Mac. Everything you had open is saved \u2014 you'll pick up right where you left off.",
     "Your parent paused this computer. Everything you had open is saved \u2014 you'll pick up right where you left "
     "off."},
    {PW::lockBedtimeMessage,
     "This Mac is paused for now. Everything you had open is saved \u2014 you'll pick up right where you left off.",
     "This computer is paused for now. Everything you had open is saved \u2014 you'll pick up right where you left "
     "off."},
}};

static_assert([] {
    for (std::size_t i = 0; i < kPhraseRows.size(); ++i)
        if (static_cast<std::size_t>(kPhraseRows[i].which) != i) return false;
    return true;
}());

std::atomic<int>& chosenWordingPlatform() {
    // -1: not chosen yet, the setting decides.
    static std::atomic<int> kind{-1};
    return kind;
}

}  // namespace

PlatformKind wordingPlatform() {
    const int kind = chosenWordingPlatform().load();
    if (kind >= 0) return static_cast<PlatformKind>(kind);
    // An unknown setting stops the programs that use it; here the Mac's
    // words are as good as any.
    return platformKindFromSetting().value_or(PlatformKind::sim);
}

void setWordingPlatform(PlatformKind kind) { chosenWordingPlatform().store(static_cast<int>(kind)); }

std::string_view phrase(Phrase which, PlatformKind kind) {
    const PhraseRow& row = kPhraseRows[static_cast<std::size_t>(which)];
    return kind == PlatformKind::linuxBackends ? row.onLinux : row.mac;
}

std::string phrase(Phrase which) { return std::string(phrase(which, wordingPlatform())); }

std::string phrase(Phrase which, std::string_view inserted) {
    std::string text = phrase(which);
    if (const auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, inserted);
    return text;
}

std::string activationFailedText(bool guard, std::string_view description, PlatformKind kind) {
    if (kind != PlatformKind::linuxBackends)
        return std::string(guard ? "App Launch Guard activation failed: " : "Filter extension activation failed: ") +
               std::string(description);
    const std::string what = guard ? "app guard" : "web filter";
    const std::string unit = guard ? "execwarden.service" : "siftwall.service";
    const auto says = [description](std::initializer_list<std::string_view> texts) {
        for (const std::string_view text : texts)
            if (description.find(text) != std::string_view::npos) return true;
        return false;
    };
    // systemctl's own messages, by what they mean for the parent.
    if (says({"Interactive authentication required", "Access denied", "Not authorized", "not authorized",
              "Authorization", "authentication"}))
        return "Starting the " + what + " needs an administrator's password, and none was given. Go Back, come to "
               "this step again and enter the password when asked.";
    if (says({"has not been booted with systemd", "Failed to connect to bus", "System has not been booted"}))
        return "This computer wasn't started with systemd, so Mirelane can't start its " + what + " (" + unit +
               "). Mirelane's protections need a computer that starts with systemd.";
    if (says({"does not exist", "not found", "No such extension", "not loaded"}))
        return "The " + what + "'s service (" + unit + ") isn't installed. Reinstall the mirelane package "
               "(\"sudo apt install --reinstall mirelane\"), then open Mirelane again.";
    if (says({"Job for", "start request repeated too quickly", "failed because"}))
        return "The " + what + " (" + unit + ") didn't start. In a terminal, \"systemctl status " + unit +
               "\" says why; start it again with \"sudo systemctl restart " + unit +
               "\" and then click Next. If it keeps stopping, export the logs below and send them to support.";
    return "Mirelane couldn't start the " + what + " (" + unit + "). In a terminal, \"systemctl status " + unit +
           "\" says why; start it with \"sudo systemctl restart " + unit + "\" and then click Next.";
}

std::string activationFailedText(bool guard, std::string_view description) {
    return activationFailedText(guard, description, wordingPlatform());
}

std::optional<StepNote> stepNote(SetupStep step, PlatformKind kind) {
    if (kind != PlatformKind::linuxBackends) return std::nullopt;
    using S = SetupStep;
    switch (step) {
    case S::mdmProfileInstall:
        return StepNote{"Browser and filter policies",
                        "On this computer there is no profile to install: Mirelane's background service writes the "
                        "browser policies for Chrome and Chromium and the web filter's settings itself when you turn "
                        "protection on. Click Next to continue."};
    case S::networkExtension:
        return StepNote{"Web filtering",
                        "The web filter is a system service here, started by Mirelane's background service: there is "
                        "nothing to install or allow. Click Next to continue."};
    case S::contentFilter:
        return StepNote{"Web filtering",
                        "Nothing to allow on this computer: the web filter service filters web pages as soon as it "
                        "runs. Click Next to continue."};
    case S::networkExtensionSettings:
        return StepNote{"Web filtering",
                        "There are no settings to switch on here: the web filter runs as a system service. Click Next "
                        "to continue."};
    case S::appLaunchGuard:
        return StepNote{"Block unsafe apps",
                        "The app guard is a system service here, started by Mirelane's background service: there is "
                        "nothing to approve. Click Next to continue."};
    case S::fullDiskAccess:
        return StepNote{"Detect app launches",
                        "The app guard's service already sees which apps start on this computer: no access needs "
                        "granting. Click Next to continue."};
    default: return std::nullopt;
    }
}

std::optional<StepNote> stepNote(SetupStep step) { return stepNote(step, wordingPlatform()); }

bool profileDeliversPolicies() { return wordingPlatform() != PlatformKind::linuxBackends; }

bool diskUnlockFollowsAccounts() { return wordingPlatform() != PlatformKind::linuxBackends; }

bool extensionsAllowedInSettings() { return wordingPlatform() != PlatformKind::linuxBackends; }

bool guardAccessGrantedInSettings() { return wordingPlatform() != PlatformKind::linuxBackends; }

bool profilesExist() { return wordingPlatform() != PlatformKind::linuxBackends; }

}  // namespace mirelane
