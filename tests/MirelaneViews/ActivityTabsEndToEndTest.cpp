// The details view's activity tabs under Xvfb against a real mirelaned on a
// temporary root: today's visits and a fresh open-tabs snapshot in the
// daemon's folder reach the Web tab once privacy mode is off; with it on
// again only the blocked domains of the daemon's events show; and events
// posted to the daemon's alert route reach the Events tab at the reader's
// next poll.
//
// The window runs in a child process of this test binary: it needs an X
// display of its own, while the other tests of the binary draw offscreen.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "Mirelane/app/QtMainExecutor.h"
#include "Mirelane/core/AppLog.h"
#include "Mirelane/core/AppState.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "Mirelane/core/DaemonClient.h"
#include "Mirelane/core/UserDefaults.h"
#include "Mirelane/viewmodels/mainwindow/MainWindowVM.h"
#include "Mirelane/views/ViewText.h"
#include "Mirelane/views/dashboard/ActivityTabViews.h"
#include "Mirelane/views/dashboard/ActivityTabsView.h"
#include "Mirelane/views/mainwindow/MainView.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "AppStateSteps.h"
#include "QtTestApp.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/UnixSocketClient.h"
#include "XvfbServer.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

#if defined(MIRELANED_BINARY)

constexpr const char* kChildFlag = "MIRELANE_ACTIVITY_TABS_WINDOW";

using testing::contains;


using testing::haveXvfb;
using testing::waitFor;
using testing::Xvfb;

TEST(ActivityTabsEndToEnd, WebAndEventsTabsShowWhatTheRealDaemonHolds) {
    if (std::getenv(kChildFlag)) GTEST_SKIP() << "the window's own process";
    if (!haveXvfb()) GTEST_SKIP() << "Xvfb is not installed; the end-to-end test of the activity tabs needs it";
    testing::TempRoot root;
    root.makeSystemFolders();
    testing::TempDir work;
    Xvfb x;
    if (x.display().empty()) GTEST_SKIP() << "Xvfb did not start";

    // Today's visits (with the last half hour's) and the extension's fresh
    // snapshot of the browsers' tabs, as the daemon's folder holds them.
    const auto now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    const json hosts = {"video.example", "news.example"};
    std::filesystem::create_directories(Paths::appSupport());
    std::ofstream(Paths::appSupport() / "open_tabs.json")
        << json({{"snapshot_at", now}, {"open_hosts", hosts}, {"today_hosts", hosts}, {"recent_30m_hosts", hosts},
                 {"fda_blocked", false}})
               .dump();
    json recent = json::array();
    for (int i = 0; i < 3; ++i) recent.push_back({{"ts", now - 60 - i}, {"domain", "video.example"}});
    recent.push_back({{"ts", now - 120}, {"domain", "news.example"}});
    std::ofstream(Paths::appSupport() / "domain_visits.json")
        << json({{"date", day}, {"visits", {{"video.example", 12}, {"news.example", 5}}}, {"recent", recent}}).dump();

    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), work.path() / "daemon.err");
    ASSERT_TRUE(waitFor([] { return std::filesystem::exists(Paths::daemonSocket()); }, 20s)) << daemon.errorOutput();

    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    testing::ProgramLaunch launch{self,
                                  root.path(),
                                  work.path() / "window.err",
                                  work.path() / "window.out",
                                  {"--gtest_filter=ActivityTabsWindow.*"},
                                  {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", std::string(kChildFlag) + "=1"},
                                  {}};
    testing::DaemonProcess window(launch);
    const auto exit = window.waitForExit(120s);
    const std::string output = testing::fileContents(work.path() / "window.out");
    EXPECT_EQ(exit, 0) << output << window.errorOutput() << daemon.errorOutput();
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

class NoFilterStore final : public FilterConfigStore {
public:
    void load(LoadDone done) override { done(FilterConfig{}); }
    void save(const FilterConfig&, Done done) override { done(std::nullopt); }
    void remove(Done done) override { done(std::nullopt); }
};

// The window's side, run by the test above in its own process.
TEST(ActivityTabsWindow, FollowsTheDaemon) {
    if (!std::getenv(kChildFlag)) GTEST_SKIP() << "started by ActivityTabsEndToEnd with its X display and daemon";
    testing::qtApp();
    const std::filesystem::path root = std::getenv("MIRELANE_ROOT");
    auto executor = std::make_shared<QtMainExecutor>();
    SimAdminPrompt prompt;
    AppLog log{Paths::userAppSupport(::getuid()) / "mirelane-app.log"};
    auto environment = testing::clientOnMain(prompt, log, executor);
    DaemonClient client(environment);
    AppState::Environment stateEnvironment;
    stateEnvironment.appLog = &log;
    stateEnvironment.listUsers = [] { return std::vector<MacUser>{}; };
    stateEnvironment.eventCacheFolder = root / "event-cache";
    AppState state(client, stateEnvironment);
    NoFilterStore store;
    ContentFilterManager::Environment filterEnvironment;
    filterEnvironment.executor = executor;
    filterEnvironment.store = &store;
    filterEnvironment.daemonClient = &client;
    filterEnvironment.refreshOnCreate = false;
    filterEnvironment.filterHeartbeatFresh = [] { return true; };
    auto filter = ContentFilterManager::create(std::move(filterEnvironment));
    UserDefaults defaults(root / "window-defaults.json");
    MainWindowVM::Environment windowEnvironment;
    windowEnvironment.appState = &state;
    windowEnvironment.appLog = &log;
    windowEnvironment.defaults = &defaults;
    windowEnvironment.contentFilter = filter.get();
    windowEnvironment.retryExtension = [](const std::string&) {};
    auto view = std::make_unique<MainView>(std::make_unique<MainWindowVM>(std::move(windowEnvironment)));
    MainWindowVM& model = view->model();
    client.startPolling();
    state.eventReader().startPolling();
    model.setShowAdvanced(true);
    view->resize(1000, 800);
    view->show();
    ActivityTabsView* tabs = nullptr;
    ASSERT_TRUE(testing::processUntil([&] {
        for (QWidget* widget : view->findChildren<QWidget*>("activityTabs")) {
            if ((tabs = dynamic_cast<ActivityTabsView*>(widget))) return true;
        }
        return false;
    }));
    auto texts = [&] { return visibleTexts(view.get()); };
    auto post = [](const json& alert) {
        const auto reply = testing::requestHTTP(Paths::daemonSocket(), "POST", "/api/event-alert", alert.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
    };

    // Privacy mode on (the first start's): the Web tab asks nothing and lists blocks only.
    post({{"cat", "filter"}, {"kind", "block"}, {"target", "blocked.example"}});
    QTest::mouseClick(tabs->tabButton(1), Qt::LeftButton);
    ASSERT_TRUE(testing::processUntil([&] { return contains(texts(), "blocked.example"); }, 20s))
        << ::testing::PrintToString(texts());
    EXPECT_TRUE(contains(texts(), "1 unique · 1 attempts"));

    // Privacy off: the daemon's last half hour, then today's counts.
    model.setPrivacyMode(false);
    ASSERT_TRUE(testing::processUntil([&] { return contains(texts(), "video.example"); }, 20s))
        << ::testing::PrintToString(texts());
    for (const char* text : {"All Web Activity", "2 sites", "3 requests", "news.example", "1 requests"}) {
        EXPECT_TRUE(contains(texts(), text)) << text << ::testing::PrintToString(texts());
    }
    EXPECT_FALSE(contains(texts(), "blocked.example"));
    auto* web = dynamic_cast<WebActivityTabView*>(tabs->currentTab());
    ASSERT_NE(web, nullptr);
    QTest::mouseClick(web->windowPicker()->button(2), Qt::LeftButton);
    ASSERT_TRUE(testing::processUntil([&] { return contains(texts(), "12 requests"); }, 20s))
        << ::testing::PrintToString(texts());
    EXPECT_TRUE(contains(texts(), "5 requests"));

    // Privacy on again: only what was blocked.
    model.setPrivacyMode(true);
    ASSERT_TRUE(testing::processUntil([&] { return contains(texts(), "Blocked Domains"); }));
    EXPECT_TRUE(contains(texts(), "blocked.example"));
    EXPECT_FALSE(contains(texts(), "video.example"));
    EXPECT_FALSE(contains(texts(), "news.example"));

    // The Events tab: an alert posted now shows after the reader's next poll.
    QTest::mouseClick(tabs->tabButton(0), Qt::LeftButton);
    ASSERT_TRUE(testing::processUntil([&] { return contains(texts(), "All Events"); }));
    EXPECT_FALSE(contains(texts(), "Chess"));
    post({{"cat", "launch"}, {"kind", "block"}, {"target", "/Applications/Chess.app/Contents/MacOS/Chess"}});
    ASSERT_TRUE(testing::processUntil([&] { return contains(texts(), "Chess"); }, 20s))
        << ::testing::PrintToString(texts());
    EXPECT_TRUE(contains(texts(), "Blocked · App launch"));
    EXPECT_TRUE(contains(texts(), "2 shown"));

    view.reset();
    QApplication::processEvents();
}

#endif

}  // namespace
}  // namespace mirelane
