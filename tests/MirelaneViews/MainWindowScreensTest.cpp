// The main window's widgets on the offscreen platform: its states drawn to
// build/screens/main-*.png against a stand-in daemon (which also refuses one
// layer of a re-arm), and the pairing button and "Re-arm all" clicked against
// the real mirelaned on a temporary root with the simulated administrator
// prompt.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "MirelanePlatform/sim/SimServiceManager.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "AppStateSteps.h"
#include "QtTestApp.h"
#include "RealDaemon.h"
#include "ScreenShots.h"
#include "WindowFixture.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;
using testing::httpReply;
using nlohmann::json;
using VM = MainWindowVM;
using F = AppState::Field;

constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";

using testing::contains;

// A window over an app state whose fields the test writes; its daemon is
// whatever listens on the socket (or nothing).
class MainWindowFixture : public testing::WindowFixture {
protected:
    MainView& makeView() {
        if (!state) makeState();
        VM::Environment environment = modelEnvironment();
        environment.hostName = [] { return std::string("Den iMac"); };
        return showWindow(std::move(environment), QSize(900, 700));
    }
};

using MainWindowScreens = MainWindowFixture;

void connectedFields(AppState::Fields& f) {
    f.isSetupComplete = true;
    f.daemonReachable = true;
    f.daemonReachableAfterStartup = true;
    f.connectionStatus = AppState::ConnectionStatus::connected;
}
const std::vector<F> kConnected = {F::isSetupComplete, F::daemonReachable, F::daemonReachableAfterStartup,
                                   F::connectionStatus};

TEST_F(MainWindowScreens, UnpairedAndConnectedThenPairedWithBadges) {
    MainView& main = makeView();
    setFields(kConnected, connectedFields);
    auto texts = save(&main, "main-unpaired-connected");
    for (const char* text : {"Mirelane Active", "Den iMac · Connected to server", "Pair with Parent's Phone"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_EQ(main.findChild<QLabel*>("connectionDot")->property("colour").toString(), "rgb(22,104,44)");
    EXPECT_FALSE(main.addParentButton()->isVisible());
    EXPECT_FALSE(main.findChild<QWidget*>("parentsStrip")->isVisible());
    EXPECT_FALSE(main.offlineBanner()->isVisible());
    EXPECT_GE(main.minimumWidth(), 700);
    EXPECT_GE(main.minimumHeight(), 480);

    setFields({F::isPaired, F::pairedParents, F::kidName, F::connectionStatus}, [](auto& f) {
        f.isPaired = true;
        f.pairedParents = {{"a", std::string("Mum"), std::string("🦊")}, {"b", std::string("<b>Dad</b>"), {}}};
        f.kidName = "Robin";
        f.connectionStatus = AppState::ConnectionStatus::disconnected;
    });
    texts = save(&main, "main-paired-badges");
    for (const char* text : {"Robin — Mirelane", "Den iMac · Server not connected — rules enforced locally",
                             "🦊", "Mum", "<b>Dad</b>", "+1"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_FALSE(main.pairButton()->isVisible());
    EXPECT_TRUE(main.addParentButton()->isVisible());
    EXPECT_EQ(main.addParentButton()->toolTip().toStdString(), "Pair with another parent's phone (requires admin password)");
    EXPECT_TRUE(main.findChild<QWidget*>("parentsStrip")->isVisible());
    EXPECT_EQ(main.findChild<QLabel*>("headerParentPill")->text(), "+1");
    EXPECT_EQ(main.findChild<QWidget*>("parentsStripContent")->findChildren<QPushButton*>("parentBadge").size(), 2);
}

TEST_F(MainWindowScreens, OfflineAndDebugDisarmBanners) {
    MainView& main = makeView();
    // An installed daemon that stopped: the restart command is the fix.
    const auto job = SimServiceManager::daemonPropertyList();
    std::filesystem::create_directories(job.parent_path());
    testing::overwriteFile(job, "<plist version=\"1.0\"><dict/></plist>");
    setFields(kConnected, connectedFields);
    setFields({F::daemonReachable}, [](auto& f) { f.daemonReachable = false; });
    auto texts = save(&main, "main-offline-banner");
    EXPECT_TRUE(main.offlineBanner()->isVisible());
    EXPECT_TRUE(contains(texts, "Background service offline"));
    // The command on a line of its own, never broken; the header no longer
    // says the server is connected, which the daemon that knew is not there
    // to tell.
    const QLabel* command = main.offlineBanner()->command();
    EXPECT_TRUE(command->isVisible());
    EXPECT_FALSE(command->wordWrap());
    EXPECT_EQ(command->text().toStdString(), MainWindowVM::daemonOfflineBanner(
                                                 SimServiceManager().daemonRestartCommand()).command.value_or(""));
    EXPECT_EQ(main.findChild<QLabel*>("connectionDot")->property("colour").toString(), "rgb(142,142,147)");
    EXPECT_FALSE(contains(texts, "Connected to server"));
    // Not installed at all: no command that could not start it, the health
    // card's reinstall instead.
    std::filesystem::remove(job);
    setFields({F::hasLoadedDaemonState}, [](auto& f) { f.hasLoadedDaemonState = true; });
    texts = save(&main, "main-offline-banner-not-installed");
    EXPECT_FALSE(command->isVisible());
    EXPECT_TRUE(std::ranges::any_of(texts, [](const std::string& t) {
        return t.find("isn't installed") != std::string::npos && t.ends_with("Reinstall Mirelane to fix.");
    }));
    testing::overwriteFile(job, "<plist version=\"1.0\"><dict/></plist>");
    setFields({F::daemonReachable, F::anyDebugDisarmed, F::dnsDebugDisarmed, F::esDebugDisarmed}, [](auto& f) {
        f.daemonReachable = true;
        f.anyDebugDisarmed = f.dnsDebugDisarmed = f.esDebugDisarmed = true;
    });
    texts = save(&main, "main-debug-disarm-banner");
    EXPECT_FALSE(main.offlineBanner()->isVisible());
    EXPECT_TRUE(contains(texts, "Debug disarm active"));
    EXPECT_TRUE(contains(texts, "Disarmed: app-launch blocking, family DNS. Re-arm when you're done debugging."));
    EXPECT_TRUE(main.debugDisarmBanner()->button()->isVisible());
    EXPECT_EQ(main.debugDisarmBanner()->button()->text(), "Re-arm all");
}

TEST_F(MainWindowScreens, EachApprovalBannerAndTheUpdateBanner) {
    MainView& main = makeView();
    setFields(kConnected, connectedFields);
    struct Case {
        const char* file;
        ExtensionApprovalState state;
        const char* title;
        const char* button;
        const char* tint;
    };
    const std::vector<Case> cases = {
        {"main-approval-update", ExtensionApprovalState::pendingUpdate, "Approve the Mirelane dialog", nullptr, "blue"},
        {"main-approval-pending", ExtensionApprovalState::pendingFirstInstall, "System extension waiting for approval",
         "Open Settings", "blue"},
        {"main-approval-cancelled", ExtensionApprovalState::cancelled, "Approval cancelled", "Retry", "orange"},
    };
    for (const auto& c : cases) {
        main.model().setApprovalStates({{"local.mirelane.mac.Siftwall", c.state}});
        const auto texts = save(&main, c.file);
        EXPECT_TRUE(contains(texts, c.title)) << c.file;
        EXPECT_EQ(main.sysexBanner()->property("tint").toString().toStdString(), c.tint) << c.file;
        EXPECT_EQ(main.sysexBanner()->button()->isVisible(), c.button != nullptr) << c.file;
        if (c.button) {
            EXPECT_EQ(main.sysexBanner()->button()->text().toStdString(), c.button);
        }
    }
    main.model().setApprovalStates({});
    EXPECT_FALSE(main.sysexBanner()->isVisible());

    setFields({F::availableUpdate}, [](auto& f) {
        AvailableUpdate update;
        update.version = "2.1";
        update.build = "210";
        f.availableUpdate = update;
    });
    const auto texts = save(&main, "main-update-banner");
    EXPECT_TRUE(contains(texts, "Update available — 2.1 (build 210)"));
    EXPECT_TRUE(contains(texts, "Install"));
}

TEST_F(MainWindowScreens, TheGearMenuAndTheMenuBarTriggers) {
    MainView& main = makeView();
    setFields(kConnected, connectedFields);
    QMenu* menu = main.gearButton()->menu();
    ASSERT_NE(menu, nullptr);
    std::vector<std::string> items;
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator()) items.push_back(shownButtonText(action->text()));
    }
    EXPECT_EQ(items, (std::vector<std::string>{"Check for Updates…", "Help & Support", "About Mirelane",
                                               "Uninstall Mirelane…"}));
    // The uninstall trigger opens the confirmation with its four paragraphs.
    setFields({F::menubarUninstallTrigger}, [](auto& f) { f.menubarUninstallTrigger = "T1"; });
    QMessageBox* confirm = main.alertBox(VM::Alert::uninstallConfirm);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text().toStdString(), "Remove Mirelane from this Mac?");
    EXPECT_EQ(confirm->informativeText().toStdString(), VM::kUninstallConfirmMessage);
    std::vector<std::string> buttons;
    for (QAbstractButton* button : confirm->buttons()) buttons.push_back(button->text().remove('&').toStdString());
    std::sort(buttons.begin(), buttons.end());
    EXPECT_EQ(buttons, (std::vector<std::string>{"Cancel", "Remove"}));
    // Return never removes: Cancel is the default.
    EXPECT_EQ(confirm->defaultButton(), confirm->button(QMessageBox::Cancel));
    confirm->button(QMessageBox::Cancel)->click();
    ASSERT_TRUE(processUntil([&] { return !main.alertBox(VM::Alert::uninstallConfirm); }));
    EXPECT_FALSE(main.model().state().showUninstallConfirm);
    // A trigger set to none does nothing.
    setFields({F::menubarUninstallTrigger}, [](auto& f) { f.menubarUninstallTrigger.reset(); });
    EXPECT_EQ(main.alertBox(VM::Alert::uninstallConfirm), nullptr);
    // The gear's item opens it too.
    menu->actions().back()->trigger();
    QApplication::processEvents();
    EXPECT_NE(main.alertBox(VM::Alert::uninstallConfirm), nullptr);
}

TEST_F(MainWindowScreens, AFailedRearmShowsTheDaemonErrorAlert) {
    testing::overwriteFile(Paths::runDir() / ("session-challenge-" + std::string(kNonce)), "s");
    std::mutex mutex;
    std::vector<std::string> layers;
    testing::UnixHttpListener::Options options;
    options.respond = [&](const std::string& raw) {
        if (raw.starts_with("POST /auth-challenge")) {
            return httpReply("200 OK", json{{"nonce", kNonce},
                                            {"path", (Paths::runDir() / ("session-challenge-" + std::string(kNonce)))
                                                         .string()}}
                                           .dump());
        }
        if (raw.starts_with("POST /debug-disarm")) {
            const auto body = json::parse(raw.substr(raw.find("\r\n\r\n") + 4), nullptr, false);
            const std::string layer = body.value("layer", "");
            std::lock_guard lock(mutex);
            layers.push_back(layer);
            if (layer == "dns") return httpReply("500 Internal Server Error", R"({"error":"pfctl <failed>"})");
            return httpReply("200 OK", R"({"success":true})");
        }
        return httpReply("404 Not Found", R"({"error":"no"})");
    };
    testing::UnixHttpListener stub(Paths::daemonSocket(), std::move(options));
    MainView& main = makeView();
    setFields(kConnected, connectedFields);
    setFields({F::anyDebugDisarmed, F::dnsDebugDisarmed}, [](auto& f) { f.anyDebugDisarmed = f.dnsDebugDisarmed = true; });
    QTest::mouseClick(main.debugDisarmBanner()->button(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return main.alertBox(VM::Alert::daemonError) != nullptr; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(layers, (std::vector<std::string>{"filter", "es", "dns", "chromePrefs"}));
    }
    QMessageBox* alert = main.alertBox(VM::Alert::daemonError);
    EXPECT_EQ(alert->text().toStdString(), "Mirelane Error");
    // A sentence for the parent; the daemon's own text is the alert's details.
    EXPECT_TRUE(alert->informativeText().startsWith("Mirelane's background service couldn't finish this."))
        << alert->informativeText().toStdString();
    EXPECT_EQ(alert->detailedText().toStdString(), "Daemon error (500): pfctl <failed>");
    for (QLabel* label : alert->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
    save(alert, "main-error-alert");
    alert->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(processUntil([&] { return !state->fields().daemonError.has_value(); }));
    EXPECT_EQ(main.alertBox(VM::Alert::daemonError), nullptr);
}

#if defined(MIRELANED_BINARY) && defined(MIRELANE_CLIENT_BINARY)

// The real daemon with setup completed; the window's client in this process.
class MainWindowWithDaemon : public testing::WithRealDaemon<MainWindowFixture> {
protected:
    std::string runClient(std::vector<std::string> args) {
        ProcessRequest request;
        request.argv = {MIRELANE_CLIENT_BINARY};
        request.argv.insert(request.argv.end(), args.begin(), args.end());
        request.environment = {{"MIRELANE_ROOT", root.path().string()}, {"MIRELANE_PLATFORM", "sim"}};
        auto result = ProcessRunner::shared().run(request);
        EXPECT_TRUE(result && result->succeeded()) << (result ? result->standardError + result->standardOutput : "");
        std::string out = result ? result->standardOutput : std::string();
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }
    void startDaemon() {
        ASSERT_TRUE(startRealDaemon());
        runClient({"setup", "completeSetup"});
    }
};

TEST_F(MainWindowWithDaemon, PairWithParentsPhone) {
    startDaemon();
    MainView& main = makeView();
    refresh();
    ASSERT_TRUE(state->fields().isSetupComplete);
    ASSERT_TRUE(main.pairButton()->isVisible());

    // Running: the prompt is asked for and the sheet opens to add a parent.
    QTest::mouseClick(main.pairButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return main.pairingSheet() != nullptr; })) << daemon->errorOutput();
    EXPECT_EQ(promptsWith(VM::kPairingPrompt), 1u);
    EXPECT_TRUE(main.model().state().forceShowQR);
    EXPECT_TRUE(main.model().state().adminAuthToken.has_value());
    main.pairingSheet()->findChild<QPushButton*>("cancelButton")->click();
    ASSERT_TRUE(processUntil([&] { return main.pairingSheet() == nullptr; }));
    EXPECT_FALSE(main.model().state().adminAuthToken);
    EXPECT_FALSE(main.model().state().forceShowQR);

    // Cancelled: nothing opens.
    prompt.setOutcome({SimAdminPrompt::Outcome::cancel, ""});
    QTest::mouseClick(main.pairButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return promptsWith(VM::kPairingPrompt) == 2; }));
    processUntil([] { return false; }, 300ms);
    EXPECT_EQ(main.pairingSheet(), nullptr);
    EXPECT_EQ(main.alertBox(VM::Alert::pairing), nullptr);

    // Failing: the alert with its text.
    prompt.setOutcome({SimAdminPrompt::Outcome::fail, "wrong password"});
    QTest::mouseClick(main.pairButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return main.alertBox(VM::Alert::pairing) != nullptr; }));
    EXPECT_EQ(main.alertBox(VM::Alert::pairing)->text().toStdString(), "Couldn't open pairing");
    EXPECT_TRUE(main.alertBox(VM::Alert::pairing)->informativeText().startsWith("This needs an administrator's approval."));
    EXPECT_EQ(main.alertBox(VM::Alert::pairing)->detailedText().toStdString(), "Daemon error (403): wrong password");
    EXPECT_EQ(main.pairingSheet(), nullptr);
    main.alertBox(VM::Alert::pairing)->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(processUntil([&] { return main.alertBox(VM::Alert::pairing) == nullptr; }));

    // Stopped: the button does nothing.
    prompt.setOutcome({SimAdminPrompt::Outcome::allow, ""});
    daemon.reset();
    refresh();
    ASSERT_FALSE(client->isConnected());
    const std::size_t before = prompt.requests().size();
    QTest::mouseClick(main.pairButton(), Qt::LeftButton);
    processUntil([] { return false; }, 300ms);
    EXPECT_EQ(prompt.requests().size(), before);
    EXPECT_EQ(main.pairingSheet(), nullptr);
    EXPECT_EQ(main.alertBox(VM::Alert::pairing), nullptr);
}

TEST_F(MainWindowWithDaemon, RearmAllAfterTwoLayersWereDisarmed) {
    startDaemon();
    const std::string token = runClient({"admin-token", "--session"});
    ASSERT_FALSE(token.empty());
    runClient({"debug-disarm", "dns", "on", "--token", token});
    runClient({"debug-disarm", "es", "on", "--token", token});
    MainView& main = makeView();
    refresh();
    ASSERT_TRUE(state->fields().anyDebugDisarmed) << daemon->errorOutput();
    ASSERT_TRUE(main.debugDisarmBanner()->isVisible());
    EXPECT_TRUE(contains(visibleTexts(&main),
                         "Disarmed: app-launch blocking, family DNS. Re-arm when you're done debugging."));

    QTest::mouseClick(main.debugDisarmBanner()->button(), Qt::LeftButton);
    // One session prompt covers the four requests; the next poll brings the flags.
    ASSERT_TRUE(processUntil([&] {
        const auto status = json::parse(runClient({"status"}), nullptr, false);
        return status.is_object() && status.value("anyDebugDisarmed", true) == false;
    }, 15s)) << daemon->errorOutput();
    ASSERT_EQ(prompt.requests().size(), 1u);
    EXPECT_EQ(prompt.requests()[0].prompt, VM::kRearmPrompt);
    refresh();
    EXPECT_FALSE(main.debugDisarmBanner()->isVisible());
    EXPECT_FALSE(state->fields().daemonError) << *state->fields().daemonError;
}

#endif

}  // namespace
}  // namespace mirelane
