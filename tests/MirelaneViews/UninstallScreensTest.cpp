// The main window's removal with its widgets: "Remove" against the real
// mirelaned on a temporary root with the simulated prompt, filter store and
// extensions (the summary, the bundle gone, quitting; and a teardown whose
// DNS step fails), the progress overlay over a daemon that does not answer,
// and pictures of the overlay and of two summaries in build/screens.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>

#include <fstream>
#include <thread>

#include "AppStateSteps.h"
#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/BundleInfo.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/SystemExtensionManager.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/mainwindow/AppMenuView.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "Mirelane/views/mainwindow/UninstallViews.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/sim/SimFilterConfigStore.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "QtTestApp.h"
#include "RealDaemon.h"
#include "WindowFixture.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;
using VM = MainWindowVM;

using testing::contains;
using testing::fileContents;

// A window whose removal uses the simulated filter store and extensions.
class UninstallWindow : public testing::WindowFixture {
protected:
    ~UninstallWindow() override {
        testing::endAppObjects(view, state);
        if (extensions) extensions->shutdown();
        testing::endAppObjects(filter, client);
    }
    MainView& makeView() {
        auto executor = std::make_shared<QtMainExecutor>();
        makeState({}, executor);

        ContentFilterManager::Environment filterEnvironment;
        filterEnvironment.executor = executor;
        filterEnvironment.store = &store;
        filterEnvironment.daemonClient = client.get();
        filterEnvironment.refreshOnCreate = false;
        filter = ContentFilterManager::create(filterEnvironment);
        SystemExtensionManager::Environment extensionEnvironment;
        extensionEnvironment.executor = executor;
        extensionEnvironment.extensions = &sysext;
        extensionEnvironment.appLog = &log;
        extensions = SystemExtensionManager::create(extensionEnvironment);

        VM::Environment vmEnvironment = modelEnvironment();
        std::weak_ptr<ContentFilterManager> weakFilter = filter;
        vmEnvironment.disableFilter = [weakFilter](std::function<void(std::optional<std::string>)> done) {
            auto manager = weakFilter.lock();
            if (!manager) return done(std::string("no filter manager"));
            manager->disable([done](std::expected<void, PlatformError> removed) {
                done(removed ? std::nullopt : std::optional<std::string>(removed.error().text));
            });
        };
        std::shared_ptr<SystemExtensionManager> manager = extensions;
        vmEnvironment.deactivateExtensions = [manager] { return manager->deactivateAll(); };
        vmEnvironment.terminate = [this] { ++terminations; };
        return showWindow(std::move(vmEnvironment), QSize(900, 700));
    }
    // Opens the confirmation from the gear menu and presses "Remove".
    void pressRemove(MainView& main) {
        auto* menu = dynamic_cast<AppMenuView*>(main.gearButton()->menu());
        ASSERT_NE(menu, nullptr);
        menu->action(AppMenuEntry::Action::uninstall)->trigger();
        QApplication::processEvents();
        QMessageBox* confirm = main.alertBox(VM::Alert::uninstallConfirm);
        ASSERT_NE(confirm, nullptr);
        QAbstractButton* remove = nullptr;
        for (QAbstractButton* button : confirm->buttons()) {
            if (button->text().remove('&') == "Remove") remove = button;
        }
        ASSERT_NE(remove, nullptr);
        remove->click();
        QApplication::processEvents();
    }
    std::filesystem::path appLogFile() const { return Paths::userAppSupport(::getuid()) / "mirelane-app.log"; }

    SimFilterConfigStore store;
    SimSystemExtensions sysext;
    std::shared_ptr<ContentFilterManager> filter;
    std::shared_ptr<SystemExtensionManager> extensions;
    int terminations = 0;
};

TEST_F(UninstallWindow, TheOverlayCoversTheWindowWhileTheDaemonIsAsked) {
    testing::UnixHttpListener::Options options;
    options.hold = true;  // the challenge never comes back
    testing::UnixHttpListener stub(Paths::daemonSocket(), options);
    MainView& main = makeView();
    pressRemove(main);
    ASSERT_TRUE(stub.waitForRequests(1));
    QWidget* overlay = main.uninstallProgressOverlay();
    ASSERT_TRUE(processUntil([&] { return overlay->isVisible(); }));
    EXPECT_EQ(overlay->geometry(), main.rect());
    EXPECT_TRUE(state->fields().uninstallActive);
    const auto texts = visibleTexts(overlay);
    EXPECT_TRUE(contains(texts, VM::kProgressTitle));
    EXPECT_TRUE(contains(texts, VM::kProgressMessage));
    // What lies under it cannot be reached by the pointer.
    const QPoint gear = main.gearButton()->mapTo(&main, main.gearButton()->rect().center());
    QWidget* hit = main.childAt(gear);
    ASSERT_NE(hit, nullptr);
    EXPECT_TRUE(hit == overlay || overlay->isAncestorOf(hit));
    main.resize(1000, 760);
    QApplication::processEvents();
    EXPECT_EQ(overlay->geometry(), main.rect());
    save(&main, "main-uninstall-progress");

    // A second "Remove" from the menu bar while it runs: no second prompt.
    state->update({AppState::Field::menubarUninstallTrigger},
                  [](AppState::Fields& f) { f.menubarUninstallTrigger = "T2"; });
    QApplication::processEvents();
    if (QMessageBox* confirm = main.alertBox(VM::Alert::uninstallConfirm)) {
        for (QAbstractButton* button : confirm->buttons()) {
            if (button->text().remove('&') == "Remove") button->click();
        }
    }
    processUntil([] { return false; }, 200ms);
    std::size_t challenges = 0;
    for (const std::string& raw : stub.requests()) challenges += raw.starts_with("POST /auth-challenge");
    EXPECT_EQ(challenges, 1u);

    stub.releaseHeld();  // "{}" is no challenge: the prompt fails, plainly
    ASSERT_TRUE(processUntil([&] { return !overlay->isVisible(); }));
    EXPECT_TRUE(processUntil([&] { return !state->fields().uninstallActive; }));
    ASSERT_NE(main.alertBox(VM::Alert::uninstallError), nullptr);
    EXPECT_EQ(main.alertBox(VM::Alert::uninstallError)->informativeText().toStdString().find(VM::kUninstallErrorPrefix),
              std::string::npos);
}

TEST_F(UninstallWindow, PicturesOfTwoSummaries) {
    testing::qtApp();
    UninstallSummary restart{{{"A", VM::kFilterDisabledStep, true, std::nullopt},
                              {"B", "App Launch Guard deactivation", true, std::string("Deactivated (reboot required)")},
                              {"C", "Network Filter deactivation", false, std::string("Partial: 1 version(s) remain")},
                              {"D", VM::kDaemonStep, true, std::nullopt},
                              {"E", "Application bundle removed", true, std::nullopt}},
                             true};
    UninstallSummarySheet withRestart(restart, nullptr);
    withRestart.show();
    auto texts = save(&withRestart, "main-uninstall-summary-restart");
    for (const char* text : {"Mirelane removed from this Mac", "Restart this Mac to finish removing system extensions.",
                             "Restart before reinstalling Mirelane.", VM::kRebootCaption,
                             "Partial: 1 version(s) remain", "Quit and delete Mirelane app"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_TRUE(withRestart.quitButton()->isDefault());
    std::vector<bool> marks;
    for (QWidget* row : withRestart.findChildren<QWidget*>("summaryStep")) marks.push_back(row->property("ok").toBool());
    EXPECT_EQ(marks, (std::vector<bool>{true, true, false, true, true}));

    UninstallSummary skipped{{{"A", VM::kFilterDisabledStep, true, std::nullopt},
                              {"D", VM::kDaemonStep, true, std::nullopt},
                              {"E", "Application bundle removal skipped", false, std::string("not in /Applications")}},
                             false};
    UninstallSummarySheet withSkip(skipped, nullptr);
    withSkip.show();
    texts = save(&withSkip, "main-uninstall-summary-skipped");
    for (const char* text : {"All protections have been disabled.", "Mirelane has been fully removed.",
                             "Application bundle removal skipped", "not in /Applications"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_FALSE(contains(texts, VM::kRebootCaption));
}

#if defined(MIRELANED_BINARY) && defined(MIRELANE_CLIENT_BINARY)

class UninstallWithDaemon : public testing::WithRealDaemon<UninstallWindow> {
protected:
    void startDaemon() {
        std::filesystem::create_directories(BundleInfo::mainBundlePath() / "Contents" / "MacOS");
        testing::overwriteFile(BundleInfo::mainBundlePath() / "Contents" / "MacOS" / "Mirelane", "app");
        ASSERT_TRUE(startRealDaemon());
        ASSERT_TRUE(testing::setupCompleted(root.path()));
    }
    std::vector<std::string> summaryLabels(QDialog* sheet) {
        std::vector<std::string> labels;
        for (QLabel* label : sheet->findChildren<QLabel*>("stepLabel")) labels.push_back(label->text().toStdString());
        return labels;
    }
};

TEST_F(UninstallWithDaemon, RemoveTakesEverythingAwayAndQuitEndsTheApp) {
    startDaemon();
    MainView& main = makeView();
    pressRemove(main);
    ASSERT_TRUE(processUntil([&] { return main.uninstallSummarySheet() != nullptr; }, 45s))
        << daemon->errorOutput() << fileContents(appLogFile());
    EXPECT_EQ(promptsWith(VM::kUninstallPrompt), 1u);
    EXPECT_EQ(main.alertBox(VM::Alert::uninstallError), nullptr);
    EXPECT_FALSE(main.uninstallProgressOverlay()->isVisible());
    EXPECT_EQ(summaryLabels(main.uninstallSummarySheet()),
              (std::vector<std::string>{"Network filter configuration disabled", "App Launch Guard deactivation",
                                        "Network Filter deactivation", VM::kDaemonStep,
                                        "Application bundle removed"}));
    EXPECT_FALSE(std::filesystem::exists(BundleInfo::mainBundlePath()));
    EXPECT_TRUE(state->fields().uninstallActive);

    auto* quit = main.uninstallSummarySheet()->findChild<QPushButton*>("quitButton");
    ASSERT_NE(quit, nullptr);
    quit->click();
    ASSERT_TRUE(processUntil([&] { return terminations == 1; }));
    EXPECT_EQ(main.uninstallSummarySheet(), nullptr);
    EXPECT_NE(fileContents(appLogFile()).find(" uninstall: Quit pressed\n"), std::string::npos);
}

TEST_F(UninstallWithDaemon, AFailingDNSStepEndsInTheAlertWithTheStepsLogged) {
    startDaemon();
    testing::overwriteFile(Paths::under("/var/db/mirelane/sim") / "dns.json",
                           R"({"failures": {"Wi-Fi": "networksetup: cannot write"}})");
    MainView& main = makeView();
    pressRemove(main);
    ASSERT_TRUE(processUntil([&] { return main.alertBox(VM::Alert::uninstallError) != nullptr; }, 45s))
        << daemon->errorOutput();
    const std::string text = main.alertBox(VM::Alert::uninstallError)->informativeText().toStdString();
    EXPECT_TRUE(text.starts_with("Mirelane couldn't finish removing itself: DNS: ")) << text;
    EXPECT_EQ(main.alertBox(VM::Alert::uninstallError)->text().toStdString(), "Couldn't remove Mirelane");
    EXPECT_EQ(main.uninstallSummarySheet(), nullptr);
    // The app state's write is queued on the executor: it follows at once.
    EXPECT_TRUE(processUntil([&] { return !state->fields().uninstallActive; }));
    const std::string logged = fileContents(appLogFile());
    for (const std::string& line : std::vector<std::string>{"uninstall: Network filter configuration disabled ok=true\n",
                                   "uninstall: App Launch Guard deactivation ok=true",
                                   "uninstall: Network Filter deactivation ok=true",
                                   std::string("uninstall: ") + VM::kDaemonStep + " ok=true\n"}) {
        EXPECT_NE(logged.find(line), std::string::npos) << line << "\n" << logged;
    }
}

#endif

}  // namespace
}  // namespace mirelane
