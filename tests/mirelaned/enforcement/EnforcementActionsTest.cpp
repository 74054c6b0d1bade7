// Quitting running apps that the rules now block, and closing the open tabs
// of hosts that are now blocked.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxAppProcesses.h"
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/activity/TabCloser.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateTestSupport.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::StateWorld;
using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;

PolicyRule makeRule(Type type, std::string target, Action action, std::optional<Date> expiresAt = std::nullopt) {
    PolicyRule rule;
    rule.id = "R-" + target + "-" + std::to_string(static_cast<int>(action));
    rule.type = type;
    rule.target = std::move(target);
    rule.action = action;
    rule.expiresAt = expiresAt;
    return rule;
}

std::vector<std::string> diagLines(OpLog& opLog, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : opLog.drainAll()) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("kind", "") == "diag_log" && entry.value("msg", "").starts_with(prefix))
            out.push_back(entry["msg"]);
    }
    return out;
}

std::vector<MirelaneEvent> terminateEvents() {
    std::vector<MirelaneEvent> out;
    for (auto& e : MirelaneEventLog::readSince(0).events)
        if (e.kind == "terminate_blocked") out.push_back(e);
    return out;
}

template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return pred();
}

// A lookup that answers whatever pid it is told, and hands out handles on
// anything: the daemon's own checks are all that stand between it and a
// signal.
class CarelessProcesses final : public AppProcesses {
public:
    pid_t answer = 0;
    std::vector<pid_t> opened;
    std::vector<ProcessInfo> list() override { return {}; }
    std::optional<std::int64_t> bootTime() override { return std::nullopt; }
    std::vector<pid_t> pidsForBundleId(const std::string&) override { return {answer}; }
    bool anyCommandLineContains(const std::string&) override { return false; }
    std::optional<pid_t> firstPidNamed(const std::string&) override { return std::nullopt; }
    std::expected<ToolAnswer, std::string> pgrepExact(const std::string&) override { return ToolAnswer{1, ""}; }
    std::expected<int, std::string> pkillExact(const std::string&) override { return 1; }
    void killall(const std::string&) override {}
    std::optional<Date> startTime(pid_t) override { return std::nullopt; }
    std::unique_ptr<ProcessHandle> open(pid_t pid) override {
        opened.push_back(pid);
        return nullptr;
    }
};

class EnforcementActionsTest : public ::testing::Test {
protected:
    SimAppProcesses processes;
    std::shared_ptr<RecordingTabCloser> closer = std::make_shared<RecordingTabCloser>();
    std::optional<OpenTabsLoader::DetailedSnapshot> tabs;
    StateWorld world;
    std::unique_ptr<DaemonState> state;

    void SetUp() override {
        world.processes = &processes;
        world.tabCloser = closer;
        world.loadDetailedTabs = [this] { return tabs; };
        state = world.start();
        // The seeded default rules are not the subject here.
        state->update([](DaemonState::Fields& f) { f.rules.clear(); });
    }
    void addRules(std::vector<PolicyRule> rules) {
        state->update([&](DaemonState::Fields& f) {
            for (auto& r : rules) f.rules.push_back(std::move(r));
        });
    }
    void openTabs(std::vector<std::string> hosts) {
        tabs = OpenTabsLoader::DetailedSnapshot{};
        tabs->snapshotAt = world.clock.now();
        for (auto& host : hosts) {
            TabEntry tab;
            tab.browser = "Google Chrome";
            tab.url = "https://" + host + "/";
            tab.host = std::move(host);
            tabs->tabs.push_back(std::move(tab));
        }
    }
    std::multiset<std::string> closedHosts() const {
        std::multiset<std::string> out;
        for (const auto& [host, browser] : closer->closings()) {
            EXPECT_EQ(browser, std::nullopt);
            out.insert(host);
        }
        return out;
    }
};

TEST_F(EnforcementActionsTest, QuitsTheBlockedCatalogueAppsThenTheUnapprovedBrowsers) {
    addRules({makeRule(Type::app, "Discord", Action::block), makeRule(Type::app, "Steam", Action::block)});
    processes.setApp("com.hnc.Discord", {700, 650});
    processes.ignoreTerm(650);
    processes.setApp("org.mozilla.firefox", {800});
    processes.setApp("com.apple.Safari", {900});  // approved: never quit
    diagLines(*world.opLog, "");

    state->terminateBlockedRunningApps();
    // The first pid of the app only, then the browser; Steam does not run.
    EXPECT_EQ(processes.signals(), (std::vector<std::pair<pid_t, int>>{{650, SIGTERM}, {800, SIGTERM}}));
    // Discord and Steam, and the gaming category's apps (Roblox, Epic,
    // Minecraft) with the five browsers. The operation log scrubs the
    // bundle identifiers as host names.
    EXPECT_EQ(diagLines(*world.opLog, ""),
              (std::vector<std::string>{"terminateBlockedRunningApps: 10 blocked bundles, 5 blocked teams",
                                        "killed Discord (<host>)", "killed browser <host>"}));
    const auto events = terminateEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].cat, "enforcement");
    EXPECT_EQ(events[0].target, "com.hnc.Discord");
    EXPECT_EQ(events[0].app, "Discord");
    EXPECT_EQ(events[0].detail, "terminated because app is now blocked");
    EXPECT_EQ(events[0].categories, std::nullopt);
    // Two seconds on, the process that ignored SIGTERM gets SIGKILL; the one
    // that ended gets nothing more.
    ASSERT_TRUE(waitFor([&] { return processes.signals().size() == 3; }));
    EXPECT_EQ(processes.signals().back(), (std::pair<pid_t, int>{650, SIGKILL}));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(processes.signals().size(), 3u);

    // The browsers go on every call, whatever changed; Discord's other
    // process is now the first.
    processes.setApp("com.brave.Browser", {810});
    state->terminateBlockedRunningApps();
    auto signals = processes.signals();
    ASSERT_EQ(signals.size(), 5u);
    EXPECT_EQ(signals[3], (std::pair<pid_t, int>{700, SIGTERM}));
    EXPECT_EQ(signals[4], (std::pair<pid_t, int>{810, SIGTERM}));
    EXPECT_EQ(terminateEvents().size(), 2u);
}

TEST(EnforcementActions, ALookupAnsweringInitZeroOrTheDaemonItselfSendsNothing) {
    CarelessProcesses careless;
    StateWorld world;
    world.processes = &careless;
    auto state = world.start();
    for (pid_t pid : {pid_t{-1}, pid_t{0}, pid_t{1}, ::getpid()}) {
        careless.answer = pid;
        EXPECT_FALSE(state->terminateApp("com.hnc.Discord")) << pid;
        state->terminateBlockedRunningApps();
    }
    EXPECT_TRUE(careless.opened.empty());
    EXPECT_TRUE(terminateEvents().empty());
}

TEST(EnforcementActions, NoProcessLookupMeansNothingRuns) {
    StateWorld world;
    auto state = world.start();
    EXPECT_FALSE(state->terminateApp("org.mozilla.firefox"));
}

TEST(EnforcementActions, ARealHelperThatIgnoresSigtermIsGoneTwoSecondsLater) {
    mirelane::testing::TempDir dir;
    // A copy of sleep under a name no other process has, standing in for Discord.
    const std::string name = "mlq" + std::to_string(::getpid() % 100000);
    const auto exe = dir.path() / name;
    std::filesystem::copy_file("/bin/sleep", exe);
    ::chmod(exe.c_str(), 0755);
    LinuxAppProcesses::Table table;
    table.executables = {{"com.hnc.Discord", {name}}};
    LinuxAppProcesses processes(ProcessRunner::shared(), table);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGTERM, SIG_IGN);
        ::execl(exe.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(waitFor([&] { return processes.pidForBundleId("com.hnc.Discord") == child; }));

    StateWorld world;
    world.processes = &processes;
    auto state = world.start();
    state->update([](DaemonState::Fields& f) {
        f.rules.clear();
        f.rules.push_back(makeRule(Type::app, "Discord", Action::block));
    });
    const auto started = std::chrono::steady_clock::now();
    state->terminateBlockedRunningApps();
    int status = 0;
    pid_t reaped = 0;
    while (reaped == 0 && std::chrono::steady_clock::now() - started < 10s) {
        reaped = ::waitpid(child, &status, WNOHANG);
        if (reaped == 0) std::this_thread::sleep_for(10ms);
    }
    if (reaped != child) ::kill(child, SIGKILL), ::waitpid(child, nullptr, 0);
    ASSERT_EQ(reaped, child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    // SIGTERM was ignored: only the follow-up ended it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    const auto events = terminateEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "com.hnc.Discord");
}

TEST_F(EnforcementActionsTest, ClosesTheOpenTabsOfHostsNowBlockedWithOneLine) {
    // (Names the operation log's scrubber leaves readable.)
    StateWorld::write(Paths::appSupport() / "blocklists" / "adult.json", R"(["Q.Z"])");
    addRules({makeRule(Type::domain, "b.z", Action::block), makeRule(Type::domain, "y.z", Action::block),
              makeRule(Type::domain, "x.y.z", Action::allow)});
    openTabs({"A.B.z", "x.y.z", "m.q.z", "clean.z", "", "a.b.z", "w.y.z"});
    diagLines(*world.opLog, "");
    state->closeTabsNowBlocked();
    EXPECT_EQ(diagLines(*world.opLog, "close-on-block"),
              std::vector<std::string>{"close-on-block: 3 open host(s) now blocked, closing tab(s): a.b.z,m.q.z,w.y.z"});
    ASSERT_TRUE(waitFor([&] { return closer->closings().size() == 3; }));
    EXPECT_EQ(closedHosts(), (std::multiset<std::string>{"a.b.z", "m.q.z", "w.y.z"}));
}

TEST_F(EnforcementActionsTest, ClosesNothingInCompetitionModeLockdownOrWithoutAFreshSnapshot) {
    addRules({makeRule(Type::domain, "b.example", Action::block)});
    struct Case {
        const char* label;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases = {
        {"competition mode", [&] { state->update([](DaemonState::Fields& f) { f.competitionMode = true; }); }},
        {"lockdown", [&] { state->update([](DaemonState::Fields& f) { f.lockdownActive = true; }); }},
        {"no snapshot (missing or stale)", [&] { tabs.reset(); }},
        {"nothing now blocked", [&] { openTabs({"clean.org"}); }},
    };
    for (const Case& c : cases) {
        openTabs({"b.example"});
        state->update([](DaemonState::Fields& f) { f.competitionMode = f.lockdownActive = false; });
        c.arrange();
        diagLines(*world.opLog, "");
        state->closeTabsNowBlocked();
        std::this_thread::sleep_for(30ms);
        EXPECT_TRUE(closer->closings().empty()) << c.label;
        EXPECT_TRUE(diagLines(*world.opLog, "close-on-block").empty()) << c.label;
    }
}

TEST_F(EnforcementActionsTest, AGamingAllowInForceKeepsGameSitesOpen) {
    openTabs({"roblox.com", "poki.com"});
    addRules({makeRule(Type::category, "gaming", Action::allow, world.clock.now() + 1h)});
    const auto view = state->makeBlockView();
    EXPECT_FALSE(view.blockedCategories.contains("gaming"));
    state->closeTabsNowBlocked();
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(closer->closings().empty());
    // Once it has run out, the game sites are blocked again.
    world.clock.advance(2h);
    state->closeTabsNowBlocked();
    ASSERT_TRUE(waitFor([&] { return closer->closings().size() == 2; }));
}

TEST_F(EnforcementActionsTest, ACategoryNamedLikeAPathReadsNothingOutsideTheBlocklistFolder) {
    // Where "blocklists/../x.json" would lead.
    StateWorld::write(Paths::appSupport() / "x.json", R"(["outside.example"])");
    addRules({makeRule(Type::category, "../x", Action::block), makeRule(Type::category, "X", Action::block)});
    const auto view = state->makeBlockView();
    EXPECT_TRUE(view.blockedCategories.contains("../x"));
    EXPECT_TRUE(!view.serverLists || !view.serverLists->find("../x"));
    EXPECT_FALSE(DaemonState::isHostNowBlocked("outside.example", view));
    openTabs({"outside.example"});
    state->closeTabsNowBlocked();
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(closer->closings().empty());
}

TEST(IsHostNowBlocked, TheMostSpecificEntryThenTheCategories) {
    StateWorld world;
    StateWorld::write(Paths::appSupport() / "blocklists" / "news.json", R"(["n.example"])");
    StateWorld::write(Paths::appSupport() / "blocklists" / "adult.json", R"(["a.example"])");
    DaemonState::BlockView view;
    view.blockedDomains = {"y.z", "b.example"};
    view.allowedDomains = {"x.y.z", "ok.b.example", "q.example"};
    view.blockedCategories = {"gaming", "news"};
    view.serverLists = DaemonState::serverBlocklists();
    view.gamingSiteDomains = {"poki.com"};
    struct Case {
        const char* host;
        bool blocked;
    };
    const Case cases[] = {
        {"y.z", true},              // blocked, nothing allowed
        {"w.y.z", true},            // a parent is blocked
        {"x.y.z", false},           // the allow is more specific
        {"v.x.y.z", false},         // under the allow
        {"b.example", true},        //
        {"ok.b.example", false},    // allow 3 beats block 2
        {"q.example", false},       // an allow beats every category
        {"a.n.example", true},      // a blocked category's list
        {"a.example", false},       // a list of a category not blocked
        {"www.poki.com", true},     // game sites, gaming blocked
        {"W.Y.Z.", true},           // case and the trailing dot
        {"", false},
        {"...", false},
    };
    for (const Case& c : cases) EXPECT_EQ(DaemonState::isHostNowBlocked(c.host, view), c.blocked) << c.host;
    view.blockedCategories.erase("gaming");
    EXPECT_FALSE(DaemonState::isHostNowBlocked("poki.com", view));
}

}  // namespace
}  // namespace mirelane
