// The main window's rule editor and Competition Mode card on an X server of
// their own (Xvfb) against a real mirelaned on a temporary root, with the
// simulated administrator prompt: a rule added through the sheet, switched
// off and deleted, as the daemon's own GET /rules reports it (read with curl
// on the daemon's socket); a cancelled prompt in the "Mirelane Error" alert;
// Competition Mode started and ended as GET /status reports it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/dashboard/ActivityTabsView.h"
#include "Mirelane/views/dashboard/CompetitionModeCard.h"
#include "Mirelane/views/dashboard/ParentSummaryView.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "Mirelane/views/rules/AddRuleSheet.h"
#include "Mirelane/views/rules/RuleEditorView.h"
#include "MirelaneApple/api/DaemonStatus.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "AppStateSteps.h"
#include "QtTestApp.h"
#include "Mirelane/WindowEnvironment.h"
#include "RealDaemon.h"
#include "XvfbServer.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::processUntil;

#if defined(MIRELANED_BINARY) && defined(MIRELANE_CLIENT_BINARY)

using testing::installed;

// A reply of the daemon's GET route, read with curl on its socket.
json daemonGet(const std::string& path) {
    ProcessRequest curl;
    curl.argv = {"curl", "-s", "--max-time", "5", "--unix-socket", Paths::daemonSocket().string(),
                 "http://localhost" + path};
    auto result = ProcessRunner::shared().run(curl);
    if (!result || !result->succeeded()) return json();
    return json::parse(result->standardOutput, nullptr, false);
}

std::optional<DaemonStatus> daemonStatus() {
    const json reply = daemonGet("/status");
    if (reply.is_discarded() || reply.is_null()) return std::nullopt;
    auto status = wireJSONDecoder().decode<DaemonStatus>(reply.dump());
    if (!status) return std::nullopt;
    return *status;
}

template <class T>
T* findNamed(QWidget* root, const char* name) {
    for (QWidget* w : root->findChildren<QWidget*>(name)) {
        if (auto* found = dynamic_cast<T*>(w)) return found;
    }
    return nullptr;
}

// The main window on its Rules tab, on an X server of its own, against a real
// daemon on a temporary root, with the simulated administrator prompt. Runs
// only in the process RulesEndToEnd starts for it.
class RulesOnXServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::onOwnXServer()) GTEST_SKIP() << "runs in a process of its own, started by RulesEndToEnd";
        if (!installed("curl")) GTEST_SKIP() << "curl is not installed; the test reads the daemon's routes with it";
    }
    void TearDown() override {
        if (main) {
            main.reset();
            processUntil([] { return false; }, 200ms);
        }
        testing::endCore(filter, state, client);
    }

    // Starts the daemon and opens the window; the client polls the daemon's
    // status all along, or fetches it once.
    enum class Status { polled, fetchedOnce };
    void open(Status status) {
        testing::qtApp();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");
        root.makeSystemFolders();
        daemon = std::make_unique<testing::DaemonProcess>(MIRELANED_BINARY, root.path(), work.path() / "daemon.err");
        ASSERT_TRUE(testing::daemonListening(*daemon));
        ASSERT_TRUE(testing::setupCompleted(root.path()));

        log = std::make_unique<AppLog>(Paths::userAppSupport(::getuid()) / "mirelane-app.log");
        defaults = std::make_unique<UserDefaults>(root.path() / "defaults.json");
        auto executor = std::make_shared<QtMainExecutor>();
        client = std::make_unique<DaemonClient>(testing::clientOnMain(prompt, *log, executor));
        state = testing::appStateWithoutAccounts(*client, *log, {.skipExtensionsUpdate = true});
        filter = testing::quietFilter(executor, store, client.get());

        auto environment = testing::windowEnvironment(*state, *log, *defaults);
        environment.contentFilter = filter.get();
        environment.retryExtension = [](const std::string&) {};
        main = std::make_unique<MainView>(std::make_unique<MainWindowVM>(std::move(environment)));
        main->resize(1100, 900);
        main->show();
        main->model().setShowAdvanced(true);
        main->model().setSelectedTab(3);
        if (status == Status::polled) client->startPolling();
        else client->refreshStatus();
        QApplication::processEvents();

        auto* tabs = findNamed<ActivityTabsView>(main.get(), "activityTabs");
        ASSERT_NE(tabs, nullptr);
        editor = dynamic_cast<RuleEditorView*>(tabs->currentTab());
        ASSERT_NE(editor, nullptr);
    }

    // The editor's row of the rule on "Sketchbook", the test's own among the
    // daemon's, and its switch.
    QWidget* row() const {
        for (QWidget* r : editor->findChildren<QWidget*>("ruleRow")) {
            auto* target = r->findChild<QLabel*>("ruleTarget");
            if (r->isVisibleTo(editor) && target && target->text() == "Sketchbook") return r;
        }
        return nullptr;
    }
    QCheckBox* rowSwitch() const { return row()->findChild<QCheckBox*>("ruleSwitch"); }

    testing::TempRoot root;
    testing::TempDir work;
    std::unique_ptr<testing::DaemonProcess> daemon;
    std::unique_ptr<AppLog> log;
    SimAdminPrompt prompt;
    testing::EnabledFilterStore store;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::shared_ptr<ContentFilterManager> filter;
    std::unique_ptr<MainView> main;
    RuleEditorView* editor = nullptr;
};

TEST_F(RulesOnXServer, AddSwitchCancelDeleteAndCompetitionModeAgainstTheRealDaemon) {
    ASSERT_NO_FATAL_FAILURE(open(Status::polled));
    // The daemon keeps rules of its own; this test's is the one on "Sketchbook".
    auto sketchbook = []() -> std::optional<json> {
        for (const auto& r : daemonGet("/rules").value("rules", json::array())) {
            if (r.value("target", "") == "Sketchbook") return r;
        }
        return std::nullopt;
    };
    auto clickSwitch = [&] { QTest::mouseClick(rowSwitch(), Qt::LeftButton, {}, QPoint(8, rowSwitch()->height() / 2)); };

    // "  Sketchbook " as a 75-minute daily limit on an app.
    QTest::mouseClick(editor->findChild<QPushButton*>("addRuleButton"), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return editor->addRuleSheet() != nullptr; }));
    auto* sheet = dynamic_cast<AddRuleSheet*>(editor->addRuleSheet());
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->typePicker()->button(1), Qt::LeftButton);
    QTest::keyClicks(sheet->targetField(), "  Sketchbook ");
    QTest::mouseClick(sheet->actionPicker()->button(1), Qt::LeftButton);
    QTest::mouseClick(sheet->stepUp(), Qt::LeftButton);
    QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
    // The sheet closes as the daemon takes the rule, and its row is there at once.
    ASSERT_TRUE(processUntil([&] { return editor->addRuleSheet() == nullptr; }, 20s));
    // The row shows at once as pending; the rules the daemon then sends
    // rebuild the list, and a busy machine can look between the two, so the
    // row is looked for over a few turns of the event loop, not one.
    EXPECT_TRUE(processUntil([&] { return row() != nullptr; }, 2s));
    ASSERT_TRUE(processUntil([&] { return sketchbook().has_value(); }, 20s))
        << daemonGet("/rules").dump() << " " << state->fields().daemonError.value_or("") << daemon->errorOutput();
    const json stored = *sketchbook();
    EXPECT_EQ(stored.value("type", ""), "app");
    EXPECT_EQ(stored.value("action", ""), "timeLimit");
    EXPECT_EQ(stored.value("dailyMinutes", 0), 75);
    EXPECT_TRUE(stored.value("enabled", false));
    // The row came at once as pending; it settles as the daemon's own.
    ASSERT_TRUE(processUntil([&] { return row() != nullptr && rowSwitch()->isEnabled(); }, 15s));
    EXPECT_TRUE(rowSwitch()->isChecked());

    // The switch: the daemon disables it; the row follows once its change ended.
    clickSwitch();
    ASSERT_TRUE(processUntil([&] { return sketchbook() && !sketchbook()->value("enabled", true); }, 20s));
    ASSERT_TRUE(processUntil([&] { return row() && rowSwitch()->isEnabled() && !rowSwitch()->isChecked(); }, 15s));

    // A cancelled prompt: the window's error alert, and the daemon's rules unchanged.
    const json before = daemonGet("/rules");
    prompt.setOutcome({SimAdminPrompt::Outcome::cancel, ""});
    clickSwitch();
    ASSERT_TRUE(processUntil([&] { return main->alertBox(MainWindowVM::Alert::daemonError) != nullptr; }, 15s));
    QMessageBox* alert = main->alertBox(MainWindowVM::Alert::daemonError);
    EXPECT_EQ(alert->windowTitle(), "Mirelane Error");
    EXPECT_EQ(alert->informativeText(), "Authorization canceled");
    EXPECT_EQ(daemonGet("/rules"), before);
    EXPECT_FALSE(rowSwitch()->isChecked());
    alert->buttons().front()->click();
    ASSERT_TRUE(processUntil([&] { return !state->fields().daemonError; }));
    prompt.setOutcome({SimAdminPrompt::Outcome::allow, ""});

    // The trash button removes it; its row goes with a poll.
    QTest::mouseClick(row()->findChild<QPushButton*>("ruleTrash"), Qt::LeftButton);
    ASSERT_TRUE(testing::pressInMessageBox("deleteRuleConfirm", "Delete"));
    ASSERT_TRUE(processUntil([&] { return !sketchbook(); }, 20s));
    ASSERT_TRUE(processUntil([&] { return row() == nullptr; }, 15s));
    EXPECT_EQ(daemonGet("/rules").value("rules", json::array()).size(), before.value("rules", json::array()).size() - 1);

    // Competition Mode from the summary page's card.
    main->model().setShowAdvanced(false);
    QApplication::processEvents();
    auto* page = findNamed<ParentSummaryView>(main.get(), "parentSummary");
    ASSERT_NE(page, nullptr);
    auto* card = dynamic_cast<CompetitionModeCard*>(page->section(ParentSummaryVM::Section::competitionCard));
    ASSERT_NE(card, nullptr);
    ASSERT_EQ(card->button()->text(), "Start (6 hours)");
    const Date pressed = Clock::system().now();
    QTest::mouseClick(card->button(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] {
        auto status = daemonStatus();
        return status && status->competitionMode;
    }, 20s)) << daemon->errorOutput();
    const auto expires = daemonStatus()->competitionModeExpiresAt;
    ASSERT_TRUE(expires);
    EXPECT_GE(*expires, pressed + 6h - 1min);
    EXPECT_LE(*expires, Clock::system().now() + 6h + 1min);
    auto title = [&] { return card->findChild<QLabel*>("competitionTitle")->text(); };
    ASSERT_TRUE(processUntil([&] { return title() == "Competition Mode is ON"; }, 15s)) << title().toStdString();
    EXPECT_EQ(card->button()->text(), "Rearm now");

    QTest::mouseClick(card->button(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] {
        auto status = daemonStatus();
        return status && !status->competitionMode;
    }, 20s)) << daemon->errorOutput();
    ASSERT_TRUE(processUntil([&] { return title() == "Competition Mode"; }, 15s)) << title().toStdString();
}

// How soon a change shows: no poll runs here, so only the change's own fetch
// of the rules can bring its result to the row. From the click, the row says
// at once what is under way; the result shows soon after the daemon's answer
// (the app aims at 300 ms after it; the bound leaves a busy machine a wide
// margin).
TEST_F(RulesOnXServer, SwitchAndDeleteShowPendingAtOnceAndTheirResultSoonAfter) {
    ASSERT_NO_FATAL_FAILURE(open(Status::fetchedOnce));
    auto summary = [&] { return row()->findChild<QLabel*>("ruleSummary")->text().toStdString(); };

    QTest::mouseClick(editor->findChild<QPushButton*>("addRuleButton"), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return editor->addRuleSheet() != nullptr; }));
    auto* sheet = dynamic_cast<AddRuleSheet*>(editor->addRuleSheet());
    ASSERT_NE(sheet, nullptr);
    QTest::mouseClick(sheet->typePicker()->button(1), Qt::LeftButton);
    QTest::keyClicks(sheet->targetField(), "Sketchbook");
    QTest::mouseClick(sheet->actionPicker()->button(1), Qt::LeftButton);
    QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] {
        for (const auto& r : daemonGet("/rules").value("rules", json::array()))
            if (r.value("target", "") == "Sketchbook") return true;
        return false;
    }, 20s));
    // The row shows at once as being added, then settles with the rules
    // fetched right after the daemon took it.
    ASSERT_TRUE(processUntil([&] { return row() != nullptr; }, 15s)) << state->fields().daemonError.value_or("");
    ASSERT_TRUE(processUntil([&] { return row() && rowSwitch()->isEnabled(); }, 15s));
    ASSERT_TRUE(rowSwitch()->isChecked());

    // No poll runs: a result that shows at all came from the change's own
    // fetch. The bound only keeps that fetch from waiting long, with room for
    // a busy machine or a sanitizer's slowness.
    constexpr auto kShownBound = 8000ms;
    using Steady = std::chrono::steady_clock;
    auto since = [](Steady::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t);
    };

    // The switch: at once the row says it is turning off and takes no click.
    auto start = Steady::now();
    QTest::mouseClick(rowSwitch(), Qt::LeftButton, {}, QPoint(8, rowSwitch()->height() / 2));
    QApplication::processEvents();
    EXPECT_EQ(summary(), RuleEditorVM::kSwitchingOff);
    EXPECT_FALSE(rowSwitch()->isEnabled());
    EXPECT_FALSE(rowSwitch()->isChecked());
    ASSERT_TRUE(processUntil([&] { return row() && rowSwitch()->isEnabled(); }, 15s));
    const auto switched = since(start);
    EXPECT_FALSE(rowSwitch()->isChecked());
    EXPECT_EQ(summary().find("min/day") != std::string::npos, true) << summary();
    for (const auto& r : daemonGet("/rules").value("rules", json::array())) {
        if (r.value("target", "") == "Sketchbook") {
            EXPECT_FALSE(r.value("enabled", true));
        }
    }

    // The trash: at once the row says it is deleting; then it goes.
    start = Steady::now();
    QTest::mouseClick(row()->findChild<QPushButton*>("ruleTrash"), Qt::LeftButton);
    ASSERT_TRUE(testing::pressInMessageBox("deleteRuleConfirm", "Delete"));
    QApplication::processEvents();
    EXPECT_EQ(summary(), RuleEditorVM::kDeleting);
    EXPECT_FALSE(row()->findChild<QPushButton*>("ruleTrash")->isEnabled());
    ASSERT_TRUE(processUntil([&] { return row() == nullptr; }, 15s));
    const auto deleted = since(start);
    std::cout << "switch shown after " << switched.count() << " ms, delete after " << deleted.count() << " ms\n";
    EXPECT_LT(switched, kShownBound);
    EXPECT_LT(deleted, kShownBound);
}

// A Qt application lives as long as its process, on one display: the window
// runs in a process of its own on an X server of its own, whatever ran here before.
TEST(RulesEndToEnd, AddSwitchCancelDeleteAndCompetitionModeAgainstTheRealDaemon) {
    testing::runOnOwnXServer("RulesOnXServer.AddSwitchCancelDeleteAndCompetitionModeAgainstTheRealDaemon");
}

TEST(RulesEndToEnd, SwitchAndDeleteShowPendingAtOnceAndTheirResultSoonAfter) {
    testing::runOnOwnXServer("RulesOnXServer.SwitchAndDeleteShowPendingAtOnceAndTheirResultSoonAfter");
}

#endif

}  // namespace
}  // namespace mirelane
