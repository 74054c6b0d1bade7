#include "mirelaned/activity/TabControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "MirelanePlatform/base/Dispatch.h"
#include "MirelanePlatform/sim/SimBrowserControl.h"
#include "MirelanePlatform/sim/SimConsoleSession.h"
#include "MirelaneSharedCore/EventLog.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "mirelaned/channel/ReportSender.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {
namespace {

using Browser = SimBrowserControl::Browser;
using Window = SimBrowserControl::Window;

std::string golden(const std::string& name) {
    std::ifstream in(std::filesystem::path(MIRELANE_SOURCE_DIR) / "tests/mirelaned/activity/golden" / name,
                     std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Ack {
    std::optional<std::string> toolId, requestedBy;
    std::string tool, status, summary, target;
};

class RecordingAcks final : public RuleAckSending {
public:
    void sendRuleAck(const std::optional<std::string>& toolId, const std::string& tool, const std::string& status,
                     const std::string& summary, const std::optional<std::string>& target,
                     const std::optional<std::string>& requestedBy) override {
        std::lock_guard lock(mutex_);
        acks_.push_back(Ack{toolId, requestedBy, tool, status, summary, target.value_or("")});
        cv_.notify_all();
    }
    std::vector<Ack> waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [&] { return acks_.size() >= n; });
        return acks_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Ack> acks_;
};

Browser chrome(std::vector<Window> windows, bool running = true) {
    return Browser{"com.google.Chrome", "Google Chrome", true, running, std::move(windows), {}, {}};
}
Browser safari(std::vector<Window> windows, bool running = true) {
    return Browser{"com.apple.Safari", "Safari", true, running, std::move(windows), {}, {}};
}

class TabControlTest : public ::testing::Test {
protected:
    TabControlTest() {
        console.logIn(501, "kid");
        control = std::make_unique<TabControl>(TabControl::Dependencies{
            .browsers = browsers,
            .console = console,
            .mdmEnrolled = [this] {
                ++enrollmentAsked;
                return enrolled;
            },
            .loadDetailed = [this] { return snapshot; },
            .appendEvent = [this](const MirelaneEvent& e) {
                std::lock_guard lock(mutex);
                events.push_back(e);
            },
            .diagLog = [this](std::string_view line) {
                std::lock_guard lock(mutex);
                diags.emplace_back(line);
            },
            .now = [] { return std::int64_t{1'781'000'000}; },
            .tasks = &tasks});
    }
    std::vector<std::string> diagLines() {
        std::lock_guard lock(mutex);
        return diags;
    }

    Dispatcher tasks{2};
    SimBrowserControl browsers;
    SimConsoleSession console;
    std::optional<bool> enrolled = true;
    std::atomic<int> enrollmentAsked{0};
    std::optional<OpenTabsLoader::DetailedSnapshot> snapshot;
    std::mutex mutex;
    std::vector<MirelaneEvent> events;
    std::vector<std::string> diags;
    RecordingAcks acks;
    std::unique_ptr<TabControl> control;
};

TEST_F(TabControlTest, ScriptsMatchTheirGoldenFiles) {
    EXPECT_EQ(TabControl::frontTabScript("Safari", "current tab"), golden("front-tab-safari.applescript"));
    EXPECT_EQ(TabControl::frontTabScript("Google Chrome", "active tab"), golden("front-tab-chrome.applescript"));
    EXPECT_EQ(TabControl::listTabsScript("Google Chrome"), golden("list-tabs.applescript"));
    EXPECT_EQ(TabControl::closeTabsScript("Google Chrome", {"https://ex.test/a?q=\"x\"", "https://a.ex.test/b\\c"}),
              golden("close-tabs.applescript"));
    // The sim reads back exactly the addresses the script names.
    EXPECT_EQ(SimBrowserControl::chosenAddresses(golden("close-tabs.applescript")),
              (std::vector<std::string>{"https://ex.test/a?q=\"x\"", "https://a.ex.test/b\\c"}));
}

TEST_F(TabControlTest, ClosesTabsOfTheHostAndItsSubdomainsOnlyLastFirst) {
    browsers.setBrowsers({chrome({Window{{"https://ex.test/x", "https://apex.test/", "https://a.ex.test/y",
                                          "https://example.com/?u=ex.test"}},
                                  Window{{"https://EX.test:8443/A", "https://b.test/", "http://ex.test/c"}}})});
    control->closeTab("ex.test", std::nullopt, "parent-key", "cmd-1", &acks);
    EXPECT_EQ(browsers.closed(), (std::vector<std::string>{"https://a.ex.test/y", "https://ex.test/x",
                                                           "http://ex.test/c", "https://EX.test:8443/A"}));
    const auto left = browsers.browsers()[0].windows;
    EXPECT_EQ(left[0].tabs, (std::vector<std::optional<std::string>>{"https://apex.test/", "https://example.com/?u=ex.test"}));
    EXPECT_EQ(left[1].tabs, (std::vector<std::optional<std::string>>{"https://b.test/"}));
    const auto got = acks.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "ok");
    EXPECT_EQ(got[0].summary, "Closed ex.test on the Mac.");
    EXPECT_EQ(got[0].tool, "close_tab");
    EXPECT_EQ(got[0].target, "ex.test");
    EXPECT_EQ(got[0].toolId, "cmd-1");
    EXPECT_EQ(got[0].requestedBy, "parent-key");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].cat, "enforcement");
    EXPECT_EQ(events[0].kind, "close_tab");
    EXPECT_EQ(events[0].target, "ex.test");
    EXPECT_EQ(events[0].detail, "closed 4 tab(s) via Apple Events");
    EXPECT_EQ(events[0].t, 1'781'000'000);
    const auto lines = diagLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "closeTab: Google Chrome closed=4 host=ex.test"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "closeTab: done host=ex.test totalClosed=4 candidates=2 uid=501"),
              lines.end());
}

TEST_F(TabControlTest, WithinAWindowTheLaterMatchClosesFirst) {
    browsers.setBrowsers({chrome({Window{{"https://ex.test/A", "https://b.test/B", "https://ex.test/C"}}})});
    control->closeTab("ex.test", std::nullopt, std::nullopt, std::nullopt, nullptr);
    EXPECT_EQ(browsers.closed(), (std::vector<std::string>{"https://ex.test/C", "https://ex.test/A"}));
}

TEST_F(TabControlTest, AnswersTheParentForEachOutcome) {
    struct Case {
        const char* why;
        std::optional<bool> enrolled;
        bool loggedIn;
        std::optional<std::string> requested;
        std::vector<Browser> model;
        std::string host;
        std::string status, summary;
        std::optional<std::string> eventDetail;
    };
    const std::vector<Case> cases{
        {"not enrolled", false, true, std::nullopt, {}, "ex.test", "error",
         "Couldn't close that tab \u2014 closing tabs needs MDM management on this Mac.", std::nullopt},
        {"enrollment unknown", std::nullopt, true, std::nullopt, {}, "ex.test", "error",
         "Couldn't close that tab \u2014 closing tabs needs MDM management on this Mac.", std::nullopt},
        {"nobody at the screen", true, false, std::nullopt, {}, "ex.test", "error",
         "Couldn't close that tab \u2014 no one is logged in on the Mac right now.", std::nullopt},
        {"requested browser not installed", true, true, "com.brave.Browser", {}, "ex.test", "info",
         "ex.test isn't open on the Mac right now.", std::nullopt},
        {"no target browser runs", true, true, std::nullopt, {chrome({}, false), safari({}, false)}, "ex.test",
         "info", "ex.test wasn't open on the Mac.", "closed 0 tab(s) via Apple Events"},
        {"closed", true, true, "com.apple.Safari", {safari({Window{{"https://ex.test/"}}})}, "Ex.Test", "ok",
         "Closed ex.test on the Mac.", "closed 1 tab(s) via Apple Events"},
    };
    std::size_t answered = 0;
    for (const Case& c : cases) {
        enrolled = c.enrolled;
        if (c.loggedIn) console.logIn(501, "kid");
        else console.showLoginWindow();
        browsers.setBrowsers(c.model);
        events.clear();
        control->closeTab(c.host, c.requested, "p", "id", &acks);
        const auto got = acks.waitFor(++answered);
        ASSERT_EQ(got.size(), answered) << c.why;
        EXPECT_EQ(got.back().status, c.status) << c.why;
        EXPECT_EQ(got.back().summary, c.summary) << c.why;
        ASSERT_EQ(events.size(), c.eventDetail ? 1u : 0u) << c.why;
        if (c.eventDetail) {
            EXPECT_EQ(events[0].detail, c.eventDetail) << c.why;
            EXPECT_EQ(events[0].app, c.requested) << c.why;
        }
    }
    // The close-on-block pass (no answer wanted) logs and writes the event only.
    browsers.setBrowsers({chrome({Window{{"https://ex.test/"}}})});
    events.clear();
    control->closeTab("ex.test", std::nullopt, std::nullopt, std::nullopt, nullptr);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(acks.waitFor(answered + 1, std::chrono::milliseconds(300)).size(), answered);
    // A host that sanitises to nothing: no answer, no event.
    control->closeTab("://", std::nullopt, "p", "id", &acks);
    EXPECT_EQ(acks.waitFor(answered + 1, std::chrono::milliseconds(300)).size(), answered);
    EXPECT_EQ(diagLines().back(), "closeTab: empty/invalid host after sanitize (raw=://) \u2014 skipping");
}

TEST_F(TabControlTest, ScriptFailuresInOneBrowserDoNotStopTheOthers) {
    Browser broken = chrome({Window{{"https://ex.test/"}}});
    broken.failure = std::make_pair(1, "execution error: Not authorised to send Apple events (-1743)");
    browsers.setBrowsers({broken, safari({Window{{"https://ex.test/s"}}})});
    control->closeTab("ex.test", std::nullopt, std::nullopt, std::nullopt, nullptr);
    EXPECT_EQ(browsers.closed(), std::vector<std::string>{"https://ex.test/s"});
    const auto lines = diagLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "closeTab: Google Chrome osascript exit=1 host=ex.test stderr=execution error: Not authorised "
                        "to send Apple events (-1743)"),
              lines.end());
}

TEST_F(TabControlTest, TargetsFollowTheSnapshotAndTheInstalledBrowsers) {
    browsers.setBrowsers({chrome({}), Browser{"com.brave.Browser", "Brave Browser", false, false, {}, {}, {}}});
    auto tab = [](std::string browser, std::string host) {
        TabEntry t;
        t.browser = std::move(browser);
        t.host = host;
        t.url = "https://" + host + "/";
        return t;
    };
    const std::vector<std::string> installed{"com.google.Chrome", "com.apple.Safari"};
    EXPECT_EQ(control->closeTargets("ex.test", std::nullopt), installed) << "no snapshot: every installed browser";
    snapshot = OpenTabsLoader::DetailedSnapshot{{}, {tab("com.apple.Safari", "www.ex.test")}, false};
    EXPECT_EQ(control->closeTargets("ex.test", std::nullopt), std::vector<std::string>{"com.apple.Safari"});
    snapshot = OpenTabsLoader::DetailedSnapshot{{}, {tab("com.brave.Browser", "ex.test")}, false};
    EXPECT_EQ(control->closeTargets("ex.test", std::nullopt), installed) << "only in browsers not installed";
    EXPECT_EQ(control->closeTargets("ex.test", "com.google.Chrome"), std::vector<std::string>{"com.google.Chrome"});
    EXPECT_TRUE(control->closeTargets("ex.test", "org.mozilla.firefox").empty());
    EXPECT_EQ(control->closeTargets("ex.test", ""), installed);
}

TEST_F(TabControlTest, AutoCloseRefusesShortRoutesBeforeAnythingElseAndClosesOnlyTheRoute) {
    for (const std::string route : {"a.b/c", "ex.test", "ex!test", "/////"}) {
        control->autoClose(route);
        EXPECT_EQ(diagLines().back().rfind("autoClose: route too short / no path after sanitize (raw=", 0), 0u)
            << route;
    }
    EXPECT_EQ(enrollmentAsked.load(), 0);
    EXPECT_TRUE(browsers.runs().empty());

    browsers.setBrowsers({chrome({Window{{"https://ex.test/games/1?x=1", "https://ex.test/learn/games/",
                                          "https://m.ex.test/Games/2#top", "https://other.test/games/3",
                                          "https://ex.test/gamesroom"}}})});
    control->autoClose("ex.test/games/");
    EXPECT_EQ(browsers.closed(), (std::vector<std::string>{"https://m.ex.test/Games/2#top", "https://ex.test/games/1?x=1"}));
    EXPECT_EQ(diagLines().back(), "autoClose: Google Chrome closed=2 route=ex.test/games/");
    EXPECT_TRUE(events.empty());
    control->autoClose("ex.test/games/");
    EXPECT_EQ(diagLines().back(), "autoClose: no matching tab for route=ex.test/games/");
    enrolled = false;
    control->autoClose("ex.test/games/");
    EXPECT_EQ(diagLines().back(), "autoClose: skipped \u2014 Mac not MDM-enrolled, route=ex.test/games/");
}

TEST_F(TabControlTest, LiveOpenTabHosts) {
    browsers.setBrowsers({chrome({}, false), safari({}, false)});
    EXPECT_EQ(control->liveOpenTabHosts(), std::nullopt) << "no browser runs";
    browsers.setBrowsers({chrome({}), safari({}, false)});
    EXPECT_EQ(control->liveOpenTabHosts(), std::set<std::string>{}) << "a browser without windows";
    browsers.setBrowsers({chrome({Window{{"HTTPS://Ex.Test/Path/?q=1#frag", "https://a.test/x, y", std::nullopt}}}),
                          safari({Window{{"http://b.test/", "about:blank"}}})});
    EXPECT_EQ(control->liveOpenTabHosts(),
              (std::set<std::string>{"ex.test/path/?q=1", "a.test/x", "y", "missing value", "b.test", "about:blank"}));
    console.showLoginWindow();
    EXPECT_EQ(control->liveOpenTabHosts(), std::nullopt) << "nobody at the screen";
}

// The bytes this process has handed to write() so far (files and sockets).
std::uint64_t bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return 0;
}

// A hostile server floods the Mac with close-tab commands, each naming a
// fresh host: each wrote two lines of the daemon's own that no budget held
// (the skip, the answer to the parents), some 1 KB a command on disk. Now
// they are held to the server's budget: the flood writes under 200 bytes a
// command (an attack's bound, wide), and the lines it writes are counted.
TEST(TabControlFlood, ACloseTabFloodWritesLittleToDisk) {
    if (bytesWritten() == 0) GTEST_SKIP() << "no write accounting in /proc/self/io";
    testing::StateWorld world;
    std::unique_ptr<DaemonState> state = world.start();
    state->update([](DaemonState::Fields& f) { f.keyPair = KeyPair::generate(); });
    OpLog& oplog = *world.opLog;
    ReportSender sender(*state, "http://127.0.0.1:9", ReportSender::Options{.opLog = &oplog, .clock = &world.clock});
    Dispatcher tasks{1};
    SimBrowserControl browsers;
    SimConsoleSession console;
    console.logIn(501, "kid");
    TabControl control(TabControl::Dependencies{.browsers = browsers,
                                                .console = console,
                                                .mdmEnrolled = [] { return std::optional<bool>(false); },
                                                .loadDetailed = {},
                                                .appendEvent = {},
                                                .diagLog = {},
                                                .now = {},
                                                .tasks = &tasks,
                                                .opLog = &oplog});
    constexpr int kCommands = 20'000;
    const std::uint64_t before = bytesWritten();
    for (int i = 0; i < kCommands; ++i)
        control.closeTab("flood-" + std::to_string(i) + ".example", std::nullopt, std::nullopt,
                         "id-" + std::to_string(i), &sender);
    std::promise<void> drained;
    tasks.post([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::uint64_t written = bytesWritten() - before;
    RecordProperty("bytesPerCommand", std::to_string(written / kCommands));
    EXPECT_LT(written / kCommands, 200u) << written << " bytes for " << kCommands << " commands";
    std::size_t skipped = 0, answered = 0;
    for (const auto& line : oplog.drainAll()) {
        const std::string msg = nlohmann::json::parse(line).value("msg", "");
        skipped += msg.starts_with("closeTab: skipped") ? 1 : 0;
        answered += msg.starts_with("report dropped") ? 1 : 0;
    }
    EXPECT_GE(skipped, 1u);
    EXPECT_LE(skipped, static_cast<std::size_t>(OpLog::kMirrorLinesPerKind));
    EXPECT_LE(answered, static_cast<std::size_t>(OpLog::kMirrorLinesPerKind));
}

TEST(TabControlText, AddressMatchingAndSanitising) {
    struct Case {
        const char* address;
        const char* host;
        bool match;
    };
    const Case cases[] = {
        {"https://ex.test/x", "ex.test", true},         {"https://a.ex.test/", "ex.test", true},
        {"https://apex.test/", "ex.test", false},       {"https://example.com/?u=ex.test", "ex.test", false},
        {"https://ex.test.evil/", "ex.test", false},    {"https://user@ex.test:8080/", "ex.test", true},
        {"https://ex.test@evil.test/", "ex.test", false}, {"https://ex.test/a, b", "ex.test", false},
        {"https://ex.test/a\nb", "ex.test", false},     {"ex.test/x", "ex.test", false},
        {"HTTPS://EX.TEST", "ex.test", true},
    };
    for (const Case& c : cases) EXPECT_EQ(TabControl::addressMatchesHost(c.address, c.host), c.match) << c.address;
    EXPECT_EQ(TabControl::sanitizeHost("https://Ex.Test/\"x\\"), "httpsex.testx");
    EXPECT_EQ(TabControl::sanitizeRoute("Ex.Test/Games_1/~me?\"q"), "ex.test/games_1/~meq");
    EXPECT_EQ(TabControl::normalizedAddress("HTTP://A.test/#x"), "a.test");
}

}  // namespace
}  // namespace mirelane
