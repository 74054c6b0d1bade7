// The app under the Linux platform's words, drawn on the offscreen platform:
// every step of both wizard routes and the main window's states, each saved
// to build/screens/linux-*.png, and every text a parent sees there (labels,
// buttons, tool tips, the alerts) free of the Mac's own terms.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

#include <algorithm>
#include <mutex>

#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/viewmodels/PlatformWording.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/viewmodels/setupwizard/SetupWizardVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "Mirelane/views/setupwizard/SetupWizardView.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "AppStateSteps.h"
#include "QtTestApp.h"
#include "ScreenShots.h"
#include "WindowFixture.h"
#include "support/MacTerms.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"

namespace mirelane {
namespace {

using testing::processUntil;
using testing::httpReply;
using F = AppState::Field;

// Each visible text under `root` and the tool tips of its visible widgets.
std::vector<std::string> shownTexts(const QWidget* root) {
    std::vector<std::string> texts = visibleTexts(root);
    for (const QWidget* widget : root->findChildren<QWidget*>()) {
        if (testing::shownOnScreen(widget) && !widget->toolTip().isEmpty())
            texts.push_back(widget->toolTip().toStdString());
    }
    return texts;
}

// "<where>: '<text>' says <term>" for each Mac-only term in `texts`.
void collectMacTerms(const std::vector<std::string>& texts, const std::string& where, std::vector<std::string>& out) {
    for (const auto& text : texts)
        for (const auto& term : testing::macTermsIn(text)) out.push_back(where + ": '" + text + "' says " + term);
}

class LinuxWizardScreens : public ::testing::Test {
protected:
    LinuxWizardScreens() {
        testing::qtApp();
        root.makeSystemFolders();
        testing::UnixHttpListener::Options options;
        options.respond = [](const std::string& raw) {
            if (raw.starts_with("GET /managed-state "))
                return httpReply(R"({"installed":false,"topic_matches":false,"identity_matches":false,)"
                                 R"("version_matches":false})");
            return httpReply(R"({"ok":true})");
        };
        stub = std::make_unique<testing::UnixHttpListener>(Paths::daemonSocket(), std::move(options));
        client = std::make_unique<DaemonClient>(testing::clientOnMain(prompt, log));
        state = testing::appStateWithoutAccounts(*client, log, {.skipExtensionsUpdate = true});
    }
    ~LinuxWizardScreens() override { testing::endAppObjects(view, state, client); }

    const testing::WordingFor onLinux{PlatformKind::linuxBackends};
    testing::TempRoot root;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    SimAdminPrompt prompt;
    std::unique_ptr<testing::UnixHttpListener> stub;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::unique_ptr<SetupWizardView> view;
};

TEST_F(LinuxWizardScreens, EveryStepOfBothRoutesSpeaksLinux) {
    SetupWizardVM::Environment environment;
    environment.appState = state.get();
    environment.appLog = &log;
    environment.sendOnboardingEvent = [](const std::string&, const std::optional<std::string>&, const nlohmann::json*) {};
    view = std::make_unique<SetupWizardView>(std::make_unique<SetupWizardVM>(std::move(environment)));
    view->resize(900, 950);
    view->show();
    SetupWizardVM& wizard = view->model();
    ASSERT_TRUE(processUntil([&] { return wizard.state().managedState.has_value(); }));
    std::vector<std::string> found;
    for (const auto route : {InstallMethod::mdm, InstallMethod::manual}) {
        const auto& list = stepList(false, route);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string name = "linux-wizard-" + std::string(rawValue(route)) + "-" + std::to_string(i) + "-" +
                                     std::string(rawValue(list[i]));
            SCOPED_TRACE(name);
            wizard.changeState([&](SetupWizardVM::State& s) {
                s.installMethod = route;
                s.currentStep = static_cast<std::int64_t>(i);
            });
            QApplication::processEvents();
            collectMacTerms(testing::saveScreenTexts(view.get(), name), name, found);
            collectMacTerms(shownTexts(view.get()), name, found);
            if (stepNote(list[i])) {
                EXPECT_TRUE(view->nextButton()->isEnabled());
                EXPECT_TRUE(view->findChild<QWidget*>("stepNote")) << name;
            }
        }
    }
    // The pairing step's "Pair later" question.
    wizard.changeState([](SetupWizardVM::State& s) { s.confirmPairLater = true; });
    QApplication::processEvents();
    collectMacTerms(testing::saveScreenTexts(view.get(), "linux-wizard-pair-later"), "pair later", found);
    // The filter's unit failed to start during Quick Setup: words and what to
    // do under the step, never systemctl's sentence.
    const std::string failed = activationFailedText(
        false, "Job for siftwall.service failed because the control process exited with error code.",
        PlatformKind::linuxBackends);
    const auto setupAt = std::ranges::find(stepList(false, InstallMethod::mdm), SetupStep::systemSetup) -
                         stepList(false, InstallMethod::mdm).begin();
    wizard.changeState([&](SetupWizardVM::State& s) {
        s.confirmPairLater = false;
        s.installMethod = InstallMethod::mdm;
        s.currentStep = static_cast<std::int64_t>(setupAt);
        s.errorMessage = failed;
    });
    QApplication::processEvents();
    const auto failedTexts = testing::saveScreenTexts(view.get(), "linux-wizard-filter-start-failed");
    collectMacTerms(failedTexts, "filter start failed", found);
    EXPECT_TRUE(std::ranges::any_of(failedTexts, [](const std::string& t) {
        return t.find("didn't start") != std::string::npos && t.find("systemctl status siftwall.service") != std::string::npos;
    }));
    for (const auto& text : failedTexts) EXPECT_EQ(text.find("Job for"), std::string::npos) << text;
    EXPECT_EQ(found, std::vector<std::string>{});
}

class LinuxMainWindowScreens : public testing::WindowFixture {
protected:
    const testing::WordingFor onLinux{PlatformKind::linuxBackends};
};

TEST_F(LinuxMainWindowScreens, TheWindowItsBannersAndItsAlertsSpeakLinux) {
    makeState();
    MainWindowVM::Environment environment = modelEnvironment();
    environment.hostName = [] { return std::string("den-pc"); };
    MainView& main = showWindow(std::move(environment), QSize(900, 700));
    setFields({F::isSetupComplete, F::daemonReachable, F::daemonReachableAfterStartup, F::connectionStatus,
               F::hasLoadedDaemonState},
              [](AppState::Fields& f) {
                  f.isSetupComplete = true;
                  f.daemonReachable = true;
                  f.daemonReachableAfterStartup = true;
                  f.hasLoadedDaemonState = true;
                  f.connectionStatus = AppState::ConnectionStatus::connected;
              });
    std::vector<std::string> found;
    const auto check = [&](const std::string& name) {
        collectMacTerms(testing::saveScreenTexts(&main, name), name, found);
        collectMacTerms(shownTexts(&main), name, found);
    };
    check("linux-main-protections-off");
    // The approval banners and the update banner.
    for (const auto approval : {ExtensionApprovalState::pendingUpdate, ExtensionApprovalState::pendingFirstInstall,
                                ExtensionApprovalState::cancelled}) {
        main.model().setApprovalStates({{"local.mirelane.mac.Siftwall", approval}});
        check("linux-main-approval-" + std::to_string(static_cast<int>(approval)));
    }
    main.model().setApprovalStates({});
    setFields({F::availableUpdate}, [](AppState::Fields& f) {
        AvailableUpdate update;
        update.version = "2.1";
        update.build = "210";
        update.sizeBytes = 4'200'000;
        f.availableUpdate = update;
    });
    check("linux-main-update-banner");
    // The removal's confirmation.
    setFields({F::menubarUninstallTrigger}, [](AppState::Fields& f) { f.menubarUninstallTrigger = "T1"; });
    QMessageBox* confirm = main.alertBox(MainWindowVM::Alert::uninstallConfirm);
    ASSERT_NE(confirm, nullptr);
    collectMacTerms({confirm->text().toStdString(), confirm->informativeText().toStdString()}, "remove", found);
    confirm->button(QMessageBox::Cancel)->click();
    ASSERT_TRUE(processUntil([&] { return !main.alertBox(MainWindowVM::Alert::uninstallConfirm); }));
    EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace
}  // namespace mirelane
