#include <gtest/gtest.h>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/viewmodels/mainwindow/PairingSheetVM.h"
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
