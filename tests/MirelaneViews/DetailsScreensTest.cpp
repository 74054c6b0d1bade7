// The main window's details mode and footer on the offscreen platform: the
// Active Protections card and its repair panel in each state, row taps, the
// promo footer and the tools row drawn to build/screens/details-*.png; the
// Diagnostic ID line and its copy, the export button through the scripted
// dialogs and QSaveFile; and, against the real mirelaned on a temporary root,
// the browser-lockdown Retry, the Grant button and the details mode
// surviving a restart of the window.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "Mirelane/viewmodels/PlatformWording.h"
#include "support/MacTerms.h"
#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/Dialogs.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/mainwindow/DetailsAreaView.h"
#include "Mirelane/views/mainwindow/DetailsFooterView.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "Mirelane/views/mainwindow/ProtectionsCardView.h"
#include "Mirelane/views/mainwindow/QtDialogs.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/BrowserPolicy.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimWorkspace.h"
#include "AppStateSteps.h"
#include "Mirelane/FakeDaemonReplies.h"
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
using testing::httpReply;
using testing::processUntil;
using nlohmann::json;
using VM = MainWindowVM;
using F = AppState::Field;
using Tool = DetailsActions::Tool;

using testing::contains;

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string statusJSON(const std::string& logId, bool withUpdate = false) {
    DaemonStatus status = testing::connectedStatus();
    status.isBrowserLockedDown = true;
    status.isAppLaunchBlockingActive = true;
    status.logIdPublic = logId;
    if (withUpdate) status.availableUpdate = testing::offeredUpdate();
    return testing::encoded(status);
}

class DetailsFixture : public testing::WindowFixture {
protected:
    ~DetailsFixture() override { endWindow(); }
    void makeState() { WindowFixture::makeState({.eventCacheFolder = root.path() / "events"}); }
    MainView& makeView() {
        if (!state) makeState();
        VM::Environment environment = modelEnvironment();
        environment.workspace = &workspace;
        environment.hostName = [] { return std::string("Den iMac"); };
        environment.details.dialogs = &dialogs;
        environment.details.clipboard = &clipboard;
        environment.details.saveFile = saveTextAtomically;
        environment.details.recoverFilterBinding = [this](const std::string&, std::function<void(bool)> done) {
            recoveryDone = std::move(done);
        };
        environment.details.filterHeartbeatFresh = [] { return false; };
        environment.details.generateDiagnostics = [this](std::function<void(std::string)> done) {
            client->executor()->post([done, text = bundleText] { done(text); });
        };
        return showWindow(std::move(environment), QSize(1000, 820));
    }
    ProtectionsCardView& card() { return *view->detailsArea()->protectionsCard(); }
    DetailsFooterView& footer() { return *view->footer(); }
    // The row header titled `title`.
    QWidget* rowHeader(const std::string& title) {
        for (QWidget* header : card().rowHeaders()) {
            if (header->property("title").toString().toStdString() == title) return header;
        }
        ADD_FAILURE() << "no row " << title;
        return nullptr;
    }
    std::string status(const std::string& title) {
        return rowHeader(title)->findChild<QLabel*>("rowStatus")->text().toStdString();
    }
    void tap(const std::string& title) {
        // Rows redrawn by the previous tap are laid out first.
        ASSERT_TRUE(processUntil([&] { return rowHeader(title)->isVisible() && rowHeader(title)->width() > 150; }));
        QTest::mouseClick(rowHeader(title), Qt::LeftButton, {}, QPoint(150, 8));
        QApplication::processEvents();
    }
    void script(const json& value) {
        std::filesystem::create_directories(simcontrol::folder());
        testing::overwriteFile(simcontrol::scriptPath("dialogs"), value.dump());
    }

    SimWorkspace workspace;
    SimDialogs dialogs;
    QtClipboard clipboard;
    std::function<void(bool)> recoveryDone;
    std::string bundleText = "=== Mirelane diagnostic export ===\n";
};

using DetailsScreens = DetailsFixture;

void loaded(AppState::Fields& f) {
    f.isSetupComplete = true;
    f.hasLoadedDaemonState = true;
    f.daemonReachable = true;
    f.daemonReachableAfterStartup = true;
    f.connectionStatus = AppState::ConnectionStatus::connected;
    f.isBrowserLockedDown = true;
    f.isAppLaunchBlockingActive = true;
}
const std::vector<F> kLoaded = {F::isSetupComplete,       F::hasLoadedDaemonState, F::daemonReachable,
                                F::daemonReachableAfterStartup, F::connectionStatus, F::isBrowserLockedDown,
                                F::isAppLaunchBlockingActive};

SystemExtensionManager::Published filterState(ExtensionApprovalState state, bool bound) {
    SystemExtensionManager::Published p;
    p.approvalStates[kSiftwallIdentifier] = state;
    p.filterBound = bound;
    return p;
}

TEST_F(DetailsScreens, CardConfirmingRepairPanelStatesAndRowTaps) {
    defaults.setBoolean(VM::kShowAdvancedKey, true);
    MainView& main = makeView();
    setFields(kLoaded, loaded);
    ASSERT_TRUE(main.detailsArea()->isVisible());
    auto texts = save(&main, "details-confirming");
    for (const char* text : {"Active Protections", "Content Filter", "Confirming filter is active…", "SafeSearch",
                             "Family DNS", "Game Blocking", "Browser Lockdown", "App Launch Blocking",
                             "Tamper Protection", "Endpoint Security active", "Incognito, DevTools, DoH disabled"}) {
        EXPECT_TRUE(contains(texts, text)) << text;
    }
    EXPECT_EQ(card().repairPanel(), nullptr);
    EXPECT_FALSE(card().clearFilterButton()->isVisible());
    ASSERT_NE(main.detailsArea()->systemExtensionsCard(), nullptr);
    EXPECT_TRUE(main.detailsArea()->systemExtensionsCard()->isVisible());

    // Failed activation: the repair panel, idle.
    main.model().setExtensionPublished(filterState(ExtensionApprovalState::activationFailed, false));
    QApplication::processEvents();
    ASSERT_NE(card().repairPanel(), nullptr);
    EXPECT_TRUE(card().repairPanel()->isVisible());
    EXPECT_EQ(status("Content Filter"), "Not active — macOS needs your permission to filter web content");
    EXPECT_EQ(status("Game Blocking"), "Not active — re-enable the Content Filter above");
    EXPECT_TRUE(card().repairMessage()->text().contains("<b>Re-enable web filtering</b>"));
    EXPECT_FALSE(card().repairMessage()->text().contains("**"));
    EXPECT_TRUE(card().repairButton()->isEnabled());
    save(&main, "details-repair-idle");

    // Running: the waiting message, the button disabled.
    card().repairButton()->click();
    QApplication::processEvents();
    ASSERT_TRUE(recoveryDone);
    EXPECT_TRUE(card().repairMessage()->text().contains("<b>Allow</b>"));
    EXPECT_TRUE(card().repairButton()->text().contains("Waiting for Allow…"));
    EXPECT_FALSE(card().repairButton()->isEnabled());
    save(&main, "details-repair-running");

    // Denied: the orange refusal, the button back.
    recoveryDone(false);
    QApplication::processEvents();
    EXPECT_TRUE(card().repairMessage()->text().contains("<b>Don't Allow</b>"));
    EXPECT_EQ(card().repairMessage()->property("colour").toString(), "rgb(150,60,0)");
    EXPECT_TRUE(card().repairButton()->isEnabled());
    save(&main, "details-repair-denied");

    // Taps: select, move, clear by a second tap and by "Clear filter".
    tap("Family DNS");
    EXPECT_EQ(state->fields().selectedCategoryFilter, EventReader::Category::familyDNS);
    EXPECT_TRUE(rowHeader("Family DNS")->property("selected").toBool());
    EXPECT_TRUE(card().clearFilterButton()->isVisible());
    save(&main, "details-selected-row");
    tap("Tamper Protection");
    EXPECT_EQ(state->fields().selectedCategoryFilter, EventReader::Category::tamper);
    EXPECT_FALSE(rowHeader("Family DNS")->property("selected").toBool());
    tap("Tamper Protection");
    EXPECT_EQ(state->fields().selectedCategoryFilter, std::nullopt);
    tap("SafeSearch");
    QTest::mouseClick(card().clearFilterButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(state->fields().selectedCategoryFilter, std::nullopt);
    EXPECT_FALSE(card().clearFilterButton()->isVisible());

    // Competition Mode: an eighth row that ignores taps.
    setFields({F::competitionMode}, [](auto& f) { f.competitionMode = true; });
    ASSERT_EQ(card().rowHeaders().size(), 8u);
    tap("Competition Mode");
    EXPECT_EQ(state->fields().selectedCategoryFilter, std::nullopt);

    // Bound by another route: the refusal clears, the panel goes.
    main.model().setExtensionPublished(filterState(ExtensionApprovalState::upToDate, true));
    QApplication::processEvents();
    EXPECT_FALSE(main.model().state().filterRecoverDenied);
    EXPECT_EQ(card().repairPanel(), nullptr);
    EXPECT_EQ(status("Content Filter"), "Blocking restricted domains and apps");
}

// Family DNS the daemon finds off is never "Not reachable": the row says Off
// and, on Debian, what to install when nothing could set it.
TEST_F(DetailsScreens, FamilyDNSOffSaysWhatToInstall) {
    const testing::WordingFor onLinux(PlatformKind::linuxBackends);
    defaults.setBoolean(VM::kShowAdvancedKey, true);
    MainView& main = makeView();
    std::vector<F> fields = kLoaded;
    fields.push_back(F::isFamilyDNSHealthy);
    setFields(fields, [](AppState::Fields& f) {
        loaded(f);
        f.isFamilyDNSHealthy = false;
    });
    ASSERT_TRUE(processUntil([&] { return status("Family DNS").starts_with("Off"); }));
    EXPECT_EQ(status("Family DNS"), "Off \u00B7 " + phrase(Phrase::familyDNSStaysOff));
    EXPECT_NE(status("Family DNS").find("sudo apt install network-manager"), std::string::npos);
    const auto texts = save(&main, "details-family-dns-off-linux");
    for (const auto& text : texts) EXPECT_EQ(text.find("Not reachable"), std::string::npos) << text;
}

// A row's count badge is a small pill on the row's first line, whatever
// the height of the lines beside it: the Family DNS row's wrapped "Off"
// text never stretches it into a tall bar.
TEST_F(DetailsScreens, FamilyDNSCountBadgeStaysAPillBesideWrappedLines) {
    const testing::WordingFor onLinux(PlatformKind::linuxBackends);
    std::filesystem::create_directories(root.path() / "events");
    testing::overwriteFile(root.path() / "events" / "events-cache.jsonl",
                           R"({"event":{"t":1765700000,"cat":"dns","kind":"block","target":"doh.example"},"count":3})"
                           "\n");
    testing::overwriteFile(root.path() / "events" / "events-cache.offset", "4096");
    defaults.setBoolean(VM::kShowAdvancedKey, true);
    MainView& main = makeView();
    std::vector<F> fields = kLoaded;
    fields.push_back(F::isFamilyDNSHealthy);
    setFields(fields, [](AppState::Fields& f) {
        loaded(f);
        f.isFamilyDNSHealthy = false;
    });
    QLabel* badge = nullptr;
    ASSERT_TRUE(processUntil([&] {
        QWidget* row = rowHeader("Family DNS");
        badge = row ? row->findChild<QLabel*>("rowBadge") : nullptr;
        return badge && status("Family DNS").starts_with("Off") && badge->isVisible();
    }));
    QApplication::processEvents();
    EXPECT_EQ(badge->text(), "3");
    const QLabel* lines = rowHeader("Family DNS")->findChild<QLabel*>("rowStatus");
    ASSERT_GT(lines->height(), 2 * lines->fontMetrics().lineSpacing()) << "the Off text wraps onto several lines";
    EXPECT_LE(badge->height(), badge->sizeHint().height() + 1) << "the badge keeps its own height";
    EXPECT_LT(badge->height(), lines->height());
    // Level with the row's title, not centred on the wrapped text.
    const QLabel* title = rowHeader("Family DNS")->findChild<QLabel*>("rowTitle");
    EXPECT_LT(std::abs(badge->mapTo(&main, QPoint(0, badge->height() / 2)).y() -
                       title->mapTo(&main, QPoint(0, title->height() / 2)).y()),
              title->height());
    // The events list beside it counts the same blocks in a pill of its own height.
    ASSERT_TRUE(processUntil([&] { return main.findChild<QLabel*>("countBadge") != nullptr; }));
    const QLabel* count = main.findChild<QLabel*>("countBadge");
    EXPECT_EQ(count->text(), QString::fromUtf8("\u00d73"));
    EXPECT_LE(count->height(), count->sizeHint().height() + 1);
    save(&main, "details-family-dns-badge-linux");
}

TEST_F(DetailsScreens, TabsHideThePrivacyToggleOnRules) {
    defaults.setBoolean(VM::kShowAdvancedKey, true);
    MainView& main = makeView();
    DetailsAreaView& area = *main.detailsArea();
    ASSERT_EQ(area.tabButtons().size(), 4u);
    EXPECT_TRUE(area.tabButtons()[0]->isChecked());
    EXPECT_TRUE(area.privacyBar()->isVisible());
    QTest::mouseClick(area.tabButtons()[3], Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(main.model().state().selectedTab, 3);
    EXPECT_FALSE(area.privacyBar()->isVisible());
    EXPECT_EQ(area.tabContent()->currentIndex(), 3);
    QTest::mouseClick(area.tabButtons()[2], Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(area.privacyBar()->isVisible());
    EXPECT_EQ(area.tabContent()->currentIndex(), 2);
}

TEST_F(DetailsScreens, FooterPromoToolsVersionAndDiagnosticID) {
    std::mutex replyLock;
    std::string reply = httpReply(statusJSON("0123456789"));
    testing::UnixHttpListener::Options options;
    options.respond = [&](const std::string&) {
        std::lock_guard lock(replyLock);
        return reply;
    };
    testing::UnixHttpListener stub(Paths::daemonSocket(), options);
    MainView& main = makeView();
    refresh();

    // Normal mode: the invitation.
    EXPECT_TRUE(footer().promo()->isVisible());
    EXPECT_FALSE(footer().toolsRow()->isVisible());
    const std::string version = footer().versionLine()->text().toStdString();
    EXPECT_EQ(version, std::string("mirelane.app · v1.0.1 (421) · ") + build::kSourceRevision + " · " +
                           DetailsActions::buildTimeText(build::kBuildTime));
    EXPECT_TRUE(version.ends_with(" UTC")) << version;
    EXPECT_TRUE(footer().diagnosticIDLine()->isVisible());
    EXPECT_EQ(footer().diagnosticIDText()->text().toStdString(), "0123456789…");
    auto texts = save(&main, "details-footer-promo");
    EXPECT_TRUE(contains(texts, "Curious what's running under the hood?"));
    QApplication::clipboard()->clear();
    footer().copyIDButton()->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "0123456789");

    // Details mode: the tools and the update check's result.
    QTest::mouseClick(footer().showDetailsButton(), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(defaults.optionalBoolean(VM::kShowAdvancedKey), true);
    EXPECT_TRUE(main.detailsArea()->isVisible());
    EXPECT_TRUE(footer().toolsRow()->isVisible());
    // The check's outcome in an alert that stays until it is dismissed, the
    // button free again beside it.
    QTest::mouseClick(footer().toolButton(Tool::updateCheck), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return main.alertBox(VM::Alert::updateCheck) != nullptr; }));
    QMessageBox* outcome = main.alertBox(VM::Alert::updateCheck);
    EXPECT_EQ(outcome->text().toStdString(), VM::kUpdateCheckTitle);
    EXPECT_EQ(outcome->informativeText().toStdString(), "You're on the latest version");
    EXPECT_TRUE(footer().toolButton(Tool::updateCheck)->isEnabled());
    EXPECT_EQ(footer().toolButton(Tool::updateCheck)->text().toStdString(), "Check for Update");
    outcome->button(QMessageBox::Ok)->click();
    ASSERT_TRUE(processUntil([&] { return main.alertBox(VM::Alert::updateCheck) == nullptr; }));
    texts = save(&main, "details-footer-tools-latest");
    for (const char* text : {"Back to summary", "Debug: Disarm…", "Export Logs", "Remove Mirelane…"}) {
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.ends_with(text); }))
            << text;
    }
    int visible = 0;
    for (QPushButton* b : footer().toolsRow()->findChildren<QPushButton*>("toolButton")) visible += b->isVisible();
    EXPECT_EQ(visible, 5);

    // An update available: four buttons; an empty ID: no line.
    {
        std::lock_guard lock(replyLock);
        reply = httpReply(statusJSON("", true));
    }
    refresh();
    visible = 0;
    for (QPushButton* b : footer().toolsRow()->findChildren<QPushButton*>("toolButton")) visible += b->isVisible();
    EXPECT_EQ(visible, 4);
    EXPECT_FALSE(footer().toolButton(Tool::updateCheck)->isVisible());
    EXPECT_FALSE(footer().diagnosticIDLine()->isVisible());

    // "Back to summary" returns to the parent summary.
    QTest::mouseClick(footer().toolButton(Tool::back), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_FALSE(main.detailsArea()->isVisible());
    EXPECT_EQ(defaults.optionalBoolean(VM::kShowAdvancedKey), false);
}

TEST_F(DetailsScreens, ExportButtonSavesTheBundleWithQSaveFile) {
    defaults.setBoolean(VM::kShowAdvancedKey, true);
    makeView();
    const auto file = root.path() / "exports" / "diag.log";
    std::filesystem::create_directories(file.parent_path());
    testing::overwriteFile(file, "an older export");
    bundleText = std::string(2048, 'z');
    script({{"savePanel", file.string()}, {"alertButton", "OK"}});
    QPushButton* button = footer().toolButton(Tool::exportLogs);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return button->isEnabled() && readAll(file) == bundleText; }));
    EXPECT_TRUE(button->text().endsWith("Export Logs"));
    const std::string lines = readAll(simcontrol::logPath("dialogs"));
    EXPECT_NE(lines.find("\"diag.log (2 KB) — please send this file when reporting an issue.\""), std::string::npos)
        << lines;
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

#if defined(MIRELANED_BINARY) && defined(MIRELANE_CLIENT_BINARY)

class DetailsWithDaemon : public testing::WithRealDaemon<DetailsFixture> {
protected:
    void startDaemon() {
        ASSERT_TRUE(startRealDaemon());
        ASSERT_TRUE(testing::setupCompleted(root.path()));
    }
};

TEST_F(DetailsWithDaemon, RetryRewritesTheChromePrefsGrantOpensFullDiskAccessDetailsSurviveARestart) {
    startDaemon();
    const auto prefs = BrowserPolicy::managedPreferencesPath();
    std::filesystem::remove(prefs);
    MainView* main = &makeView();
    refresh();
    ASSERT_TRUE(state->fields().isSetupComplete) << daemon->errorOutput();
    QTest::mouseClick(footer().showDetailsButton(), Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_TRUE(main->detailsArea()->isVisible());
    // Not locked down (the prefs are gone): Retry.
    setFields({F::isBrowserLockedDown, F::browserLockdownError}, [](auto& f) {
        f.isBrowserLockedDown = false;
        f.browserLockdownError.reset();
    });
    EXPECT_EQ(status("Browser Lockdown"), "Managed prefs missing");
    ASSERT_NE(card().retryButton(), nullptr);

    // A cancelled prompt changes nothing.
    prompt.setOutcome({SimAdminPrompt::Outcome::cancel, ""});
    QTest::mouseClick(card().retryButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return promptsWith(DetailsActions::kRetryLockdownPrompt) == 1; }));
    processUntil([] { return false; }, 400ms);
    EXPECT_FALSE(std::filesystem::exists(prefs));
    EXPECT_FALSE(state->fields().daemonError);
    EXPECT_FALSE(state->fields().browserLockdownRetrying);

    // Allowed: the prompt is recorded and the daemon writes the prefs again.
    prompt.setOutcome({SimAdminPrompt::Outcome::allow, ""});
    QTest::mouseClick(card().retryButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return std::filesystem::exists(prefs); })) << daemon->errorOutput();
    EXPECT_EQ(promptsWith(DetailsActions::kRetryLockdownPrompt), 2u);
    ASSERT_TRUE(processUntil([&] { return !state->fields().browserLockdownRetrying; }));
    EXPECT_FALSE(state->fields().browserLockdownError);
    EXPECT_NE(readAll(prefs).find("IncognitoModeAvailability"), std::string::npos) << readAll(prefs);

    // Grant: the Full Disk Access link goes to the workspace.
    setFields({F::isAppLaunchBlockingActive}, [](auto& f) { f.isAppLaunchBlockingActive = false; });
    ASSERT_NE(card().grantButton(), nullptr);
    QTest::mouseClick(card().grantButton(), Qt::LeftButton);
    EXPECT_NE(readAll(simcontrol::logPath("workspace"))
                  .find("openURL x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"),
              std::string::npos);

    // A new window (an app restart) opens in the details mode again.
    view.reset();
    main = &makeView();
    refresh();
    EXPECT_TRUE(main->detailsArea()->isVisible());
    EXPECT_TRUE(footer().toolsRow()->isVisible());
}

#endif

}  // namespace
}  // namespace mirelane
