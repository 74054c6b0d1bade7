#include <gtest/gtest.h>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/viewmodels/dashboard/EnforcementDetails.h"
#include "Mirelane/viewmodels/debugdisarm/DisarmVM.h"
#include "Mirelane/viewmodels/mainwindow/PairingSheetVM.h"
#include "Mirelane/viewmodels/mainwindow/ProtectionsCard.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "support/MacTerms.h"

namespace mirelane {
namespace {

using testing::macTermsIn;
using testing::WordingFor;
using Terms = std::vector<std::string>;

constexpr SetupStep kAllSteps[] = {
    SetupStep::welcome,        SetupStep::setupMethod,   SetupStep::mdmProfileInstall,
    SetupStep::kidAccount,     SetupStep::systemSetup,   SetupStep::networkExtension,
    SetupStep::contentFilter,  SetupStep::networkExtensionSettings, SetupStep::appLaunchGuard,
    SetupStep::fullDiskAccess, SetupStep::browser,       SetupStep::pairing,
};

TEST(PlatformWording, EveryLinuxPhraseAndStepNoteIsFreeOfTheMacsTerms) {
    for (int i = 0; i < static_cast<int>(Phrase::count); ++i) {
        const auto which = static_cast<Phrase>(i);
        const std::string_view text = phrase(which, PlatformKind::linuxBackends);
        EXPECT_FALSE(text.empty()) << i;
        EXPECT_FALSE(phrase(which, PlatformKind::sim).empty()) << i;
        EXPECT_EQ(macTermsIn(text), Terms{}) << text;
    }
    for (const SetupStep step : kAllSteps) {
        if (const auto note = stepNote(step, PlatformKind::linuxBackends)) {
            EXPECT_EQ(macTermsIn(note->title), Terms{}) << note->title;
            EXPECT_EQ(macTermsIn(note->sentence), Terms{}) << note->sentence;
            EXPECT_NE(note->sentence.find("Click Next"), std::string::npos) << note->sentence;
        }
    }
}

// Beyond the phrases: every text the view models build for the details card,
// the services card, the debug sheet and the welcome screen, in each state
// that changes its words.
TEST(PlatformWording, EveryViewModelsLinuxTextIsFreeOfTheMacsTerms) {
    const WordingFor onLinux(PlatformKind::linuxBackends);
    std::vector<std::string> texts;
    for (const auto& row : DisarmVM::rows()) {
        texts.push_back(row.title);
        texts.push_back(row.description);
    }
    for (const bool on : {false, true}) {
        EnforcementDetails::Inputs in;
        in.isBrowserLockedDown = on;
        in.isAppLaunchBlockingActive = on;
        in.isFamilyDNSHealthy = on;
        in.tamperAttempts = on ? 3 : 0;
        in.gameSiteCount = 100;
        for (const auto category : EventReader::kCategories) {
            for (const auto& line : EnforcementDetails::forCategory(category, in)) {
                texts.push_back(line.label);
                texts.push_back(line.value);
            }
        }
        ProtectionsCard::Inputs card;
        card.fields.hasLoadedDaemonState = true;
        card.fields.daemonReachable = true;
        card.fields.isAppLaunchBlockingActive = on;
        card.fields.isBrowserLockedDown = on;
        card.fields.isFamilyDNSHealthy = on;
        for (const auto& row : ProtectionsCard::build(card).rows) {
            texts.push_back(row.title);
            texts.push_back(row.status);
            // Nothing on Linux grants the app guard its access.
            EXPECT_NE(row.mark, ProtectionsCard::Mark::grantButton) << row.title;
        }
        for (const bool denied : {false, true}) {
            const auto panel = ProtectionsCard::repairPanel(on, denied);
            texts.push_back(panel.message);
            texts.push_back(panel.buttonText);
        }
    }
    for (const auto& feature : SetupWizardVM::welcomeFeatures()) {
        texts.push_back(feature.title);
        texts.push_back(feature.detail);
    }
    std::vector<std::string> found;
    for (const auto& text : texts)
        for (const auto& term : macTermsIn(text)) found.push_back("'" + text + "' says " + term);
    EXPECT_EQ(found, Terms{});
    EXPECT_FALSE(profilesExist());
    EXPECT_FALSE(guardAccessGrantedInSettings());
}

// The simulated Mac keeps the Mac's words and its Grant.
TEST(PlatformWording, TheSimulatedMacKeepsItsOwnNames) {
    EXPECT_EQ(DisarmVM::rows()[1].title, std::string("App-launch blocking (Endpoint Security)"));
    ProtectionsCard::Inputs card;
    card.fields.hasLoadedDaemonState = true;
    card.fields.daemonReachable = true;
    bool granted = false;
    for (const auto& row : ProtectionsCard::build(card).rows)
        granted = granted || row.mark == ProtectionsCard::Mark::grantButton;
    EXPECT_TRUE(granted);
    EXPECT_TRUE(profilesExist());
}

// The profile and every approval of the Mac have no Linux counterpart; the
// steps that do something on Linux too keep their own screens.
TEST(PlatformWording, LinuxNotesTheStepsWithNothingToDoAndTheSimulatedMacNone) {
    using S = SetupStep;
    for (const SetupStep step : kAllSteps) {
        const bool noted = step == S::mdmProfileInstall || step == S::networkExtension || step == S::contentFilter ||
                           step == S::networkExtensionSettings || step == S::appLaunchGuard ||
                           step == S::fullDiskAccess;
        EXPECT_EQ(stepNote(step, PlatformKind::linuxBackends).has_value(), noted) << rawValue(step);
        EXPECT_FALSE(stepNote(step, PlatformKind::sim).has_value()) << rawValue(step);
    }
    // The simulated platform simulates a Mac.
    EXPECT_EQ(macTermsIn(phrase(Phrase::welcomeLine, PlatformKind::sim)), Terms{"Mac"});
    EXPECT_EQ(macTermsIn(phrase(Phrase::revealLogButton, PlatformKind::sim)), Terms{"Finder"});
}

TEST(PlatformWording, TheSettingChoosesTheWordsUntilTheAppSetsThem) {
    EXPECT_EQ(wordingPlatform(), PlatformKind::sim);
    EXPECT_TRUE(profileDeliversPolicies());
    EXPECT_TRUE(diskUnlockFollowsAccounts());
    {
        const WordingFor onLinux(PlatformKind::linuxBackends);
        EXPECT_EQ(phrase(Phrase::revealLogButton), "Show in File Manager");
        EXPECT_FALSE(profileDeliversPolicies());
        EXPECT_FALSE(diskUnlockFollowsAccounts());
        EXPECT_TRUE(stepNote(SetupStep::fullDiskAccess).has_value());
    }
    EXPECT_EQ(phrase(Phrase::revealLogButton), "Reveal in Finder");
}

// Debian's default browser is Firefox: the browser step names the browsers
// whose policy folders the Linux backend writes, and never Safari.
TEST(PlatformWording, TheBrowserStepNamesTheBrowsersTheLinuxPolicyReaches) {
    const std::string_view line = phrase(Phrase::browserStepLine, PlatformKind::linuxBackends);
    for (const char* browser : {"Google Chrome", "Chromium"}) EXPECT_NE(line.find(browser), std::string_view::npos);
    EXPECT_NE(phrase(Phrase::browserStepOthers, PlatformKind::linuxBackends).find("Firefox"), std::string_view::npos);
}

// With no tray there is no menu bar entry: "Pair later" points at the
// button the window itself shows while no parent is paired.
TEST(PlatformWording, OnLinuxPairLaterNamesTheWindowsPairingButton) {
    const std::string message(phrase(Phrase::pairLaterMessage, PlatformKind::linuxBackends));
    EXPECT_NE(message.find(PairingSheetVM::kPairTitle), std::string::npos) << message;
    EXPECT_NE(std::string(phrase(Phrase::pairLaterButton, PlatformKind::linuxBackends)).find("window"),
              std::string::npos);
}

// The texts that were the Mac's, or a mechanism's own name, on every
// platform: Debian gets words of its own, the simulated Mac keeps its.
TEST(PlatformWording, DebianNamesTheTamperRowTheRepairTheServiceAndTheGuardInItsOwnWords) {
    struct Case {
        Phrase which;
        const char* mac;
        std::vector<const char*> notOnLinux;
    };
    const std::vector<Case> cases = {
        {Phrase::tamperIdle, "Prefs / file tamper protection", {"Prefs", " / "}},
        {Phrase::filterRepairWaitingButton, "Waiting for Allow\u2026", {"Allow"}},
        {Phrase::daemonNotRunning,
         "The Mirelane background service is not running. Please reinstall Mirelane using the installer.",
         {"installer"}},
        {Phrase::guardActive, "Endpoint Security active", {"fanotify", "(", "Endpoint"}},
    };
    for (const Case& c : cases) {
        const std::string_view linux = phrase(c.which, PlatformKind::linuxBackends);
        SCOPED_TRACE(std::string(linux));
        EXPECT_EQ(phrase(c.which, PlatformKind::sim), c.mac);
        for (const char* word : c.notOnLinux) EXPECT_EQ(linux.find(word), std::string_view::npos) << word;
    }
    EXPECT_NE(phrase(Phrase::daemonNotRunning, PlatformKind::linuxBackends).find("systemctl restart mirelaned"),
              std::string_view::npos);

    // Where the texts show: the tamper row and the repair button.
    const WordingFor onLinux(PlatformKind::linuxBackends);
    ProtectionsCard::Inputs card;
    card.fields.hasLoadedDaemonState = true;
    card.fields.daemonReachable = true;
    card.fields.isAppLaunchBlockingActive = true;
    for (const auto& row : ProtectionsCard::build(card).rows) {
        if (row.title == "Tamper Protection") EXPECT_EQ(row.status, phrase(Phrase::tamperIdle));
        if (row.title == "App Launch Blocking") EXPECT_EQ(row.status, "App guard active");
    }
    EXPECT_EQ(ProtectionsCard::repairPanel(true, false).buttonText, "Re-enabling\u2026");
}

// A failed activation as systemctl put it, in words with what to do; the
// simulated Mac quotes the system's text after the extension's name.
TEST(PlatformWording, AFailedActivationSaysWhatWentWrongAndWhatToDo) {
    struct Case {
        bool guard;
        const char* systemctl;
        std::vector<const char*> says;
    };
    const std::vector<Case> cases = {
        {false,
         "Job for siftwall.service failed because the control process exited with error code.\nSee \"systemctl "
         "status siftwall.service\" and \"journalctl -xeu siftwall.service\" for details.",
         {"web filter (siftwall.service) didn't start", "systemctl status siftwall.service",
          "sudo systemctl restart siftwall.service", "click Next"}},
        {false, "Job for siftwall.service failed. See \"systemctl status siftwall.service\": start request repeated too quickly.",
         {"didn't start", "systemctl status siftwall.service"}},
        {true, "Failed to enable unit: Access denied", {"app guard needs an administrator's password", "Go Back"}},
        {false, "Failed to start siftwall.service: Interactive authentication required.",
         {"administrator's password"}},
        {false, "System has not been booted with systemd as init system (PID 1). Can't operate.",
         {"wasn't started with systemd", "siftwall.service"}},
        {true, "Unit execwarden.service does not exist.",
         {"app guard's service (execwarden.service) isn't installed", "apt install --reinstall mirelane"}},
        {false, "something nobody expected", {"couldn't start the web filter (siftwall.service)", "systemctl status"}},
    };
    for (const Case& c : cases) {
        const std::string text = activationFailedText(c.guard, c.systemctl, PlatformKind::linuxBackends);
        SCOPED_TRACE(text);
        for (const char* part : c.says) EXPECT_NE(text.find(part), std::string::npos) << part;
        // None of systemd's own sentences reaches the parent.
        for (const char* raw : {"Job for", "control process", "journalctl -xeu", "PID 1", "Can't operate",
                                "Access denied", "does not exist", "nobody expected"})
            EXPECT_EQ(text.find(raw), std::string::npos) << raw;
        EXPECT_EQ(macTermsIn(text), Terms{});
    }
    EXPECT_EQ(activationFailedText(false, "The extension was rejected", PlatformKind::sim),
              "Filter extension activation failed: The extension was rejected");
    EXPECT_EQ(activationFailedText(true, "Not signed", PlatformKind::sim), "App Launch Guard activation failed: Not signed");
}

}  // namespace
}  // namespace mirelane
