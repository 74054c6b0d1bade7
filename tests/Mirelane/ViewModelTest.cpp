// The app's view-models: which root view the window shows, what the starting
// view says, what a URL does, and the menus' entries.

#include <gtest/gtest.h>

#include "Mirelane/viewmodels/MenuModel.h"
#include "Mirelane/viewmodels/OpenURLHandler.h"
#include "Mirelane/viewmodels/RootViewModel.h"
#include "Mirelane/viewmodels/StartingVM.h"

namespace mirelane {
namespace {

TEST(RootViewModel, TheFirstMatchingConditionWins) {
    struct Case {
        bool uninstallActive, isSetupComplete;
        std::optional<bool> reachable;
        RootView expected;
    };
    const std::vector<Case> cases = {
        {true, false, std::nullopt, RootView::main},  // the uninstall stays on screen
        {true, false, false, RootView::main},
        {false, true, false, RootView::main},  // setup complete beats the not-responding panel
        {false, true, std::nullopt, RootView::main},
        {false, false, false, RootView::notResponding},
        {false, false, std::nullopt, RootView::progress},  // never the wizard before the daemon was asked
        {false, false, true, RootView::wizard},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(selectRoot(c.uninstallActive, c.isSetupComplete, c.reachable), c.expected)
            << c.uninstallActive << c.isSetupComplete << (c.reachable ? int(*c.reachable) : -1);
    }
    EXPECT_TRUE(needsFreshView(RootView::progress, RootView::notResponding));
    EXPECT_TRUE(needsFreshView(RootView::notResponding, RootView::progress));
    EXPECT_FALSE(needsFreshView(RootView::progress, RootView::progress));
    EXPECT_EQ(rootViewName(RootView::notResponding), "not-responding");
}

TEST(StartingVM, WaitingLineFromTheSecondAttemptAndTheRetryButton) {
    struct Case {
        std::optional<bool> reachable;
        std::int64_t attempt;
        bool retrying;
        bool notResponding;
        bool waitingLine;
        const char* label;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 0, false, false, false, "Retry", true},
        {std::nullopt, 1, false, false, false, "Retry", true},
        {std::nullopt, 2, false, false, true, "Retry", true},
        {std::nullopt, 13, false, false, true, "Retry", true},
        {true, 0, false, false, false, "Retry", true},  // shown with true: the waiting state
        {false, 13, false, true, false, "Retry", true},
        {false, 13, true, true, false, "Retrying\u2026", false},
    };
    for (const auto& c : cases) {
        const StartingVM vm = StartingVM::make(c.reachable, c.attempt, c.retrying);
        EXPECT_EQ(vm.notResponding, c.notResponding) << c.attempt;
        EXPECT_EQ(vm.waitingLine.has_value(), c.waitingLine) << c.attempt;
        EXPECT_EQ(vm.retryLabel, c.label);
        EXPECT_EQ(vm.retryEnabled, c.enabled);
        EXPECT_EQ(vm.retrySpinner, c.retrying);
    }
    EXPECT_EQ(*StartingVM::make(std::nullopt, 2, false).waitingLine,
              "Waiting for the Mirelane daemon to come online\u2026");
}

TEST(OpenURLHandler, OnlyTheTwoWizardPathsOfTheExactSchemeAndHostAct) {
    const std::string first = "MirelaneApp: onOpenURL ";
    const std::string opening = "onOpenURL: opening System Settings \u2192 Profiles";
    struct Case {
        std::string url;
        std::vector<std::string> lines;
        bool acts;
    };
    const std::vector<Case> cases = {
        {"mirelane://wizard/continue", {first + "mirelane://wizard/continue", opening}, true},
        {"mirelane://wizard/profile-installed", {first + "mirelane://wizard/profile-installed", opening}, true},
        {"mirelane://wizard/profile-installed?x=1#y", {first + "mirelane://wizard/profile-installed?x=1#y", opening}, true},
        {"mirelane://wizard/other", {first + "mirelane://wizard/other", "onOpenURL: unhandled mirelane path /other"}, false},
        {"mirelane://wizard", {first + "mirelane://wizard", "onOpenURL: unhandled mirelane path "}, false},
        {"Mirelane://wizard/continue", {first + "Mirelane://wizard/continue"}, false},
        {"mirelane://Wizard/continue", {first + "mirelane://Wizard/continue"}, false},
        {"mirelane://other/continue", {first + "mirelane://other/continue"}, false},
        {"mirelane:/continue", {first + "mirelane:/continue"}, false},
        {"wizard/continue", {first + "wizard/continue"}, false},
        {"mirelane://wizard/continue/", {first + "mirelane://wizard/continue/", "onOpenURL: unhandled mirelane path /continue/"}, false},
        // Control characters never reach the log as such.
        {"mirelane://wizard/x\r\ny z", {first + "mirelane://wizard/x%0D%0Ay%20z", "onOpenURL: unhandled mirelane path /x%0D%0Ay%20z"}, false},
    };
    for (const auto& c : cases) {
        const auto decision = decideOpenURL(c.url);
        EXPECT_EQ(decision.logLines, c.lines) << c.url;
        EXPECT_EQ(decision.openProfilesAndRefresh, c.acts) << c.url;
    }
}

TEST(MenuModel, WindowMenusAndTrayEntriesInOrder) {
    auto titles = [](const std::vector<MenuEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.action == MenuAction::separator ? "-" : e.title);
        return out;
    };
    // Quit and About are in the window's own menus too: a desktop without
    // a tray shows no tray menu.
    EXPECT_EQ(titles(appMenuEntries()), (std::vector<std::string>{"Check for Updates\u2026", "-",
                                                                   "Uninstall Mirelane\u2026", "-", "Quit Mirelane"}));
    EXPECT_EQ(appMenuEntries()[0].shortcut, "Ctrl+U");
    EXPECT_EQ(appMenuEntries()[2].shortcut, "");
    EXPECT_EQ(appMenuEntries()[4].action, MenuAction::quit);
    EXPECT_EQ(appMenuEntries()[4].shortcut, "Ctrl+Q");
    EXPECT_EQ(titles(helpMenuEntries()), (std::vector<std::string>{"Mirelane Help", "About Mirelane"}));
    EXPECT_EQ(helpMenuEntries()[1].action, MenuAction::about);
    EXPECT_EQ(titles(trayMenuEntries()),
              (std::vector<std::string>{"Open Mirelane", "-", "Check for Updates\u2026", "About Mirelane", "-",
                                        "Uninstall Mirelane\u2026", "-", "Quit Mirelane"}));
    for (const auto& entries : {appMenuEntries(), helpMenuEntries(), trayMenuEntries()}) {
        for (const auto& e : entries) EXPECT_NE(e.title, "New Window");
    }
}

}  // namespace
}  // namespace mirelane
