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

}  // namespace
}  // namespace mirelane
