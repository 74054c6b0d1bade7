// The summary page and the protections card under Xvfb against a real
// mirelaned on a temporary root: block events posted to the daemon fold into
// one site row at the next poll, "Clear" empties the card, a rule added
// through the daemon's API shows in the expanded content-filter row, and the
// header says the background service is not running once the daemon has
// ended. The test starts an X server of its own and runs its scenario in a
// copy of this test program on that display.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/dashboard/TodayPanelsView.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "Mirelane/views/mainwindow/ProtectionsCardView.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/sim/SimServiceManager.h"
#include "AppStateSteps.h"
#include "QtTestApp.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"
#include "Mirelane/WindowEnvironment.h"
#include "RealDaemon.h"
#include "XvfbServer.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::processUntil;

#if defined(MIRELANED_BINARY)

constexpr const char* kChildMark = "MIRELANE_TODAY_UNDER_XVFB";

using testing::contains;


using testing::haveXvfb;
using testing::Xvfb;

TEST(TodayEndToEnd, BlocksClearRulesAndTheDaemonEndingUnderXvfb) {
    if (!haveXvfb()) GTEST_SKIP() << "Xvfb is not installed; the end-to-end test of the summary page needs it";
    Xvfb x;
    if (x.display().empty()) GTEST_SKIP() << "Xvfb did not start";
    ProcessRequest child;
    child.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=TodayEndToEnd.ScenarioOnTheXServer"};
    child.environment = {{kChildMark, "1"}, {"DISPLAY", x.display()}, {"QT_QPA_PLATFORM", "xcb"}};
    child.timeout = 120s;
    child.standardErrorToOutput = true;
    auto ran = ProcessRunner::shared().run(child);
    ASSERT_TRUE(ran.has_value());
    EXPECT_TRUE(ran->succeeded()) << ran->standardOutput;
    EXPECT_NE(ran->standardOutput.find("[  PASSED  ] 1 test"), std::string::npos) << ran->standardOutput;
}

TEST(TodayEndToEnd, ScenarioOnTheXServer) {
    if (!std::getenv(kChildMark)) GTEST_SKIP() << "runs inside TodayEndToEnd.BlocksClearRulesAndTheDaemonEndingUnderXvfb";
    testing::qtApp();
    testing::TempRoot root;
    root.makeSystemFolders();
    // The daemon's job is installed, as on a set-up machine: once it ends,
    // the page says it is not running rather than not installed.
    std::filesystem::create_directories(Paths::daemonJob().parent_path());
    testing::overwriteFile(Paths::daemonJob(), "<plist/>");
    testing::TempDir work;
    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), work.path() / "daemon.err");
    ASSERT_TRUE(testing::daemonListening(daemon));

    auto executor = std::make_shared<QtMainExecutor>();
    AppLog log{work.path() / "app.log"};
    SimAdminPrompt prompt;
    auto client = std::make_unique<DaemonClient>(testing::clientOnMain(prompt, log, executor));
    auto state = testing::appStateWithoutAccounts(*client, log, {.eventCacheFolder = work.path() / "events"});
    testing::EnabledFilterStore store;
    auto filter = testing::quietFilter(executor, store, client.get());
    UserDefaults defaults{work.path() / "defaults.json"};
    SimServiceManager services;
    auto environment = testing::windowEnvironment(*state, log, defaults);
    environment.contentFilter = filter.get();
    environment.services = &services;
    environment.retryExtension = [](const std::string&) {};
    auto view = std::make_unique<MainView>(std::make_unique<MainWindowVM>(std::move(environment)));
    view->resize(1100, 900);
    view->show();
    client->startPolling();
    state->eventReader().startPolling();

    auto find = [&]<class T>(const char* name, T*) -> T* {
        for (QWidget* widget : view->findChildren<QWidget*>(name)) {
            if (auto* found = dynamic_cast<T*>(widget)) return found;
        }
        return nullptr;
    };
    auto texts = [&] { return visibleTexts(view.get()); };
    ASSERT_TRUE(processUntil([&] { return state->fields().hasLoadedDaemonState; }, 20s)) << daemon.errorOutput();
    ASSERT_TRUE(processUntil([&] { return state->eventReader().hasLoadedOnce(); }, 20s));
    EXPECT_FALSE(contains(texts(), "Connecting to background service\u2026"));

    // Two blocks under one domain, through the daemon's alert route.
    for (const char* host : {"a.example.com", "b.example.com"}) {
        const std::string body = std::string(R"({"cat":"filter","kind":"block","target":")") + host + "\"}";
        const auto posted = testing::requestHTTP(Paths::daemonSocket(), "POST", "/api/event-alert", body);
        ASSERT_EQ(posted.status, 200) << posted.body;
    }
    auto* card = find("topBlocksPanel", static_cast<TopBlocksCardView*>(nullptr));
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(processUntil([&] { return contains(visibleTexts(card), "example.com"); }, 30s))
        << ::testing::PrintToString(visibleTexts(card));
    const auto cardTexts = visibleTexts(card);
    EXPECT_TRUE(contains(cardTexts, "\u00d72")) << ::testing::PrintToString(cardTexts);
    EXPECT_EQ(std::count(cardTexts.begin(), cardTexts.end(), "example.com"), 1);
    EXPECT_FALSE(contains(cardTexts, "a.example.com"));

    // "Clear" empties the card.
    ASSERT_NE(card->clearButton(), nullptr);
    QTest::mouseClick(card->clearButton(), Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return contains(visibleTexts(card), "Nothing blocked today \u2014 clean day."); }));
    EXPECT_FALSE(contains(visibleTexts(card), "example.com"));

    // The content filter's row expanded; a rule added through the daemon's
    // API appears there with no further action.
    view->model().setShowAdvanced(true);
    QApplication::processEvents();
    auto* protections = find("protectionsCard", static_cast<ProtectionsCardView*>(nullptr));
    ASSERT_NE(protections, nullptr);
    QPushButton* toggle = nullptr;
    for (QPushButton* button : protections->detailsToggles()) {
        if (button->property("category").toString() == "contentFilter") toggle = button;
    }
    ASSERT_NE(toggle, nullptr);
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(processUntil([&] { return protections->detailsPanel() && protections->detailsPanel()->isVisible(); }));
    const auto challenge = testing::requestHTTP(Paths::daemonSocket(), "POST", "/auth-challenge");
    ASSERT_EQ(challenge.status, 200) << challenge.body;
    const auto c = nlohmann::json::parse(challenge.body, nullptr, false);
    ASSERT_TRUE(c.is_object() && c.contains("path") && c.contains("nonce")) << challenge.body;
    const std::string secret = testing::fileContents(c["path"].get<std::string>());
    const auto added = testing::requestHTTP(Paths::daemonSocket(), "POST", "/rules/add",
                                            R"({"type":"domain","target":"blocked.test","action":"block"})",
                                            c["nonce"].get<std::string>() + ":" + secret);
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_TRUE(processUntil(
        [&] {
            return protections->detailsPanel() && protections->detailsPanel()->isVisible() &&
                   contains(visibleTexts(protections->detailsPanel()), "Custom block rules:") &&
                   contains(visibleTexts(protections->detailsPanel()), "blocked.test");
        },
        20s))
        << (protections->detailsPanel() ? ::testing::PrintToString(visibleTexts(protections->detailsPanel())) : "");

    // Back on the summary, the daemon ends.
    view->model().setShowAdvanced(false);
    QApplication::processEvents();
    ASSERT_TRUE(processUntil([&] { return contains(texts(), "Top blocks today"); }));
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.waitForExit(10s).has_value());
    ASSERT_TRUE(processUntil([&] { return contains(texts(), "Background service not running"); }, 20s))
        << ::testing::PrintToString(texts());
    view.reset();
    QApplication::processEvents();
    testing::endCore(filter, state, client);
}

#endif

}  // namespace
}  // namespace mirelane
