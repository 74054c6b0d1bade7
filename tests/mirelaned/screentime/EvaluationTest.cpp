// The screen-time judge on a fake clock: the decision table, the dip hold,
// the lockdown file and the status reports.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

#include "MirelaneApple/policy/AppSignature.h"
#include "MirelaneApple/report/OpenTabsReport.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "mirelaned/core/DaemonStateTestSupport.h"

namespace mirelane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// 2026-12-13 14:45:00 UTC, a Sunday; TZ=UTC.
constexpr std::int64_t kNow = 1'797'173'100;
constexpr uid_t kKid = 501;

PolicyRule deviceRule(std::string id, PolicyRule::RuleAction action, std::string target = "device") {
    PolicyRule rule;
    rule.id = std::move(id);
    rule.type = PolicyRule::RuleType::device;
    rule.action = action;
    rule.target = std::move(target);
    return rule;
}

PolicyRule dailyLimit(std::int64_t minutes) {
    PolicyRule rule = deviceRule("limit", PolicyRule::RuleAction::timeLimit);
    rule.timeLimit = PolicyRule::TimeLimit{minutes, 0};
    return rule;
}

PolicyRule downtime(std::string start, std::string end) {
    PolicyRule rule = deviceRule("downtime", PolicyRule::RuleAction::block, "downtime");
    rule.schedule = PolicyRule::RuleSchedule{{1, 2, 3, 4, 5, 6, 7}, std::move(start), std::move(end)};
    return rule;
}

class EvaluationTest : public ::testing::Test {
protected:
    EvaluationTest() {
        LocalCalendar::resetTimeZone();
        world.clock.set(fromUnixSeconds(static_cast<double>(kNow)));
        world.useSimUsers = true;
        testing::StateWorld::addUser("kid", kKid);
        testing::StateWorld::addUser("ada", 502);
        state = world.start();
        state->update([&](DaemonState::Fields& f) {
            f.kidAccountUsername = "kid";
            f.onScreenTimeStatus = [this](const ScreenTimeStatusReport& r, std::int64_t ttl) {
                std::lock_guard lock(mutex);
                statuses.emplace_back(r, ttl);
            };
        });
        world.console.logIn(kKid, "kid");
        world.opLog->drainAll();
    }
    ~EvaluationTest() override { LocalCalendar::resetTimeZone(); }

    void rules(std::vector<PolicyRule> list) {
        state->update([&](DaemonState::Fields& f) { f.rules = std::move(list); });
    }
    // The usage the next 20 s of answers give.
    void usage(std::int64_t minutes) {
        state->withUsageCache([&](DaemonState::UsageCache& c) {
            c.usageCache = std::map<std::string, std::int64_t>{{"com.example.Game", minutes}};
            c.usageCacheAt = world.clock.now();
        });
    }
    void tick(std::int64_t minutes) {
        world.clock.advance(60s);
        usage(minutes);
        state->evaluateScreenTime();
    }
    bool locked() { return state->read([](const DaemonState::Fields& f) { return f.lockdownActive; }); }
    std::vector<std::string> lines(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& line : world.opLog->drainAll()) {
            const auto entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "diag_log" && entry.value("msg", "").starts_with(prefix))
                out.push_back(entry["msg"]);
        }
        return out;
    }
    // "screen-time lockdown ENTER <reason>" of a lockdown line.
    static std::string transitionOf(const std::string& line) {
        const auto at = line.find("reason=");
        const auto end = line.find(' ', at);
        return line.substr(0, line.find(' ', 21)) + " " + line.substr(at + 7, end - at - 7);
    }
    std::vector<std::string> transitions() {
        std::vector<std::string> out;
        for (const auto& line : lines("screen-time lockdown ")) out.push_back(transitionOf(line));
        return out;
    }

    testing::ScopedTimeZone tz{"UTC"};
    testing::StateWorld world;
    std::unique_ptr<DaemonState> state;
    std::mutex mutex;
    std::vector<std::pair<ScreenTimeStatusReport, std::int64_t>> statuses;
    std::vector<std::string> reached;
};

TEST_F(EvaluationTest, ALimitOfZeroLocksAtOnce) {
    rules({dailyLimit(0)});
    usage(0);
    state->evaluateScreenTime();
    EXPECT_TRUE(locked());
    EXPECT_EQ(transitions(), std::vector<std::string>{"screen-time lockdown ENTER budget"});
    const json file = json::parse(testing::fileContents(DaemonState::lockdownStatePath()));
    EXPECT_EQ(file["lockdownActive"], true);
    EXPECT_EQ(file["lockdownStartedAt"], kNow);
    EXPECT_TRUE(file["frozenPids"].is_array());
    EXPECT_TRUE(file["frozenStartTimes"].is_array());
    EXPECT_EQ(file["bootTime"], world.simProcesses.bootTime().value());
    const auto posts = world.notify.posts();
    EXPECT_EQ(std::count(posts.begin(), posts.end(), "local.mirelane.lockdown.changed"), 1);
    ASSERT_EQ(world.services.opens().size(), 1u);
    EXPECT_EQ(world.services.opens()[0].uid, kKid);
    EXPECT_EQ(world.services.opens()[0].appPath, (Paths::applications() / "Mirelane.app").string());
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].second, 86400);
    EXPECT_EQ(statuses[0].first.reason, "budget");
}

TEST_F(EvaluationTest, AnOverlayThatCannotBeOpenedIsLoggedAndTheLockHolds) {
    world.services.setOpenError("No such file or directory");
    rules({dailyLimit(0)});
    state->evaluateScreenTime();
    EXPECT_TRUE(locked());
    EXPECT_EQ(lines("screen-time: failed to launch overlay app"),
              std::vector<std::string>{"screen-time: failed to launch overlay app: No such file or directory"});
    const json file = json::parse(testing::fileContents(DaemonState::lockdownStatePath()));
    EXPECT_EQ(file["lockdownActive"], true);
    state->evaluateScreenTime();
    EXPECT_TRUE(lines("screen-time lockdown").empty()) << "the lock stays as it is";
}

TEST_F(EvaluationTest, ADipUnderTheBudgetIsHeldForNinetySeconds) {
    rules({dailyLimit(60)});
    usage(61);
    state->evaluateScreenTime();
    EXPECT_EQ(transitions(), std::vector<std::string>{"screen-time lockdown ENTER budget"});
    tick(59);
    EXPECT_TRUE(locked());
    EXPECT_EQ(lines("screen-time budget dip"),
              std::vector<std::string>{"screen-time budget dip — holding lockdown used=59m budget=60 debounce=90s"});
    tick(59);
    EXPECT_TRUE(locked());
    EXPECT_TRUE(lines("screen-time budget dip").empty()) << "the dip is logged once";
    tick(59);
    EXPECT_FALSE(locked());
    EXPECT_EQ(transitions(), std::vector<std::string>{"screen-time lockdown EXIT budget-reset"});
    const json file = json::parse(testing::fileContents(DaemonState::lockdownStatePath()));
    EXPECT_EQ(file["lockdownActive"], false);
    EXPECT_EQ(file["frozenPids"], json::array());
    EXPECT_FALSE(file.contains("lockdownStartedAt"));
    EXPECT_TRUE(file.contains("bootTime"));
}

// The dip hold is for a lagging meter under a lock the budget holds: a lock
// held for a pause or a downtime lifts as soon as its cause goes, whatever
// budget is left (a whole-day downtime lifted under 500 unspent minutes was
// held about two minutes more and told the child the budget was used up).
// A lock the budget held as well as a downtime is still held through a dip.
TEST_F(EvaluationTest, TheDipHoldKeepsOnlyALockTheBudgetHolds) {
    const auto pause = deviceRule("pause", PolicyRule::RuleAction::block, "pauseUntilResume");
    struct Case {
        const char* name;
        std::vector<PolicyRule> locking;  // the rules that lock, usage 0 unless `used`
        std::int64_t used;
        std::vector<PolicyRule> after;  // then the cause goes, usage back to 0
        std::vector<std::string> expected;
        bool heldThroughTheDip;
    };
    const std::vector<Case> cases = {
        {"a whole-day downtime lifted, 500 minutes unspent", {dailyLimit(500), downtime("00:00", "23:59")}, 0,
         {dailyLimit(500)}, {"screen-time lockdown ENTER downtime", "screen-time lockdown EXIT budget-reset"}, false},
        {"a pause lifted, 500 minutes unspent", {dailyLimit(500), pause}, 0, {dailyLimit(500)},
         {"screen-time lockdown ENTER paused", "screen-time lockdown EXIT resumed"}, false},
        {"a downtime over a used-up budget lifted while the meter dips", {dailyLimit(60), downtime("00:00", "23:59")},
         61, {dailyLimit(60)}, {"screen-time lockdown ENTER downtime"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rules({});
        usage(0);
        state->evaluateScreenTime();
        world.clock.advance(1h);  // the budget long under: no dip from before
        transitions();
        lines("screen-time budget dip");
        rules(c.locking);
        usage(c.used);
        state->evaluateScreenTime();
        world.clock.advance(5s);
        rules(c.after);
        usage(0);
        state->evaluateScreenTime();
        std::vector<std::string> moves;
        std::size_t dips = 0;
        for (const auto& line : lines("screen-time ")) {
            if (line.starts_with("screen-time lockdown ")) moves.push_back(transitionOf(line));
            dips += line.starts_with("screen-time budget dip") ? 1 : 0;
        }
        EXPECT_EQ(moves, c.expected);
        EXPECT_EQ(locked(), c.heldThroughTheDip);
        EXPECT_EQ(dips, c.heldThroughTheDip ? 1u : 0u);
        const DaemonStatus status = state->statusSnapshot();
        EXPECT_EQ(status.lockdownActive, c.heldThroughTheDip);
        EXPECT_EQ(status.lockdownReason, c.heldThroughTheDip ? std::optional<std::string>("budget") : std::nullopt);
        {
            std::lock_guard lock(mutex);
            for (const auto& [report, ttl] : statuses)
                if (report.lockdownActive) EXPECT_NE(report.reason, std::nullopt) << "every lock report names its reason";
            statuses.clear();
        }
        rules({});
        state->evaluateScreenTime();
        world.clock.advance(2min);
        state->evaluateScreenTime();
        ASSERT_FALSE(locked());
    }
}

// A cause that begins while a lock holds names it at once, before the next
// evaluation: a budget lock into a downtime's hours reads "Bedtime" (with
// its end) from the moment the hours start, and a pause over it "paused".
TEST_F(EvaluationTest, TheReasonAskedForIsTheCauseHoldingNowNotTheLastEvaluations) {
    // The budget is spent at 14:45; downtime starts at 14:50.
    rules({dailyLimit(10), downtime("14:50", "16:00")});
    usage(30);
    state->evaluateScreenTime();
    ASSERT_TRUE(locked());
    EXPECT_EQ(state->statusSnapshot().lockdownReason, "budget");

    world.clock.advance(5min + 1s);  // inside the downtime, no evaluation since
    usage(30);
    const DaemonStatus status = state->statusSnapshot();
    EXPECT_TRUE(status.lockdownActive);
    EXPECT_EQ(status.lockdownReason, "downtime");
    ASSERT_TRUE(status.lockdownEndsAt);
    EXPECT_EQ(*status.lockdownEndsAt, fromUnixSeconds(static_cast<double>(kNow + 75 * 60)));
    const auto report = state->screenTimeStatusReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->reason, "downtime");
    EXPECT_EQ(report->downtimeEndsAt, status.lockdownEndsAt);

    // A pause added behind the state's back wins over the downtime.
    auto pause = deviceRule("pause", PolicyRule::RuleAction::block, "pauseUntilResume");
    pause.createdAt = world.clock.now();
    rules({dailyLimit(10), downtime("14:50", "16:00"), pause});
    EXPECT_EQ(state->statusSnapshot().lockdownReason, "paused");
    EXPECT_EQ(state->statusSnapshot().lockdownEndsAt, std::nullopt);
}

// A lock always says what holds it, in the status and in the report to the
// parent, until the evaluation that lifts it: a pause until midnight just
// past midnight, or a downtime or budget rule removed before the next tick,
// still locks for its reason (it said none).
TEST_F(EvaluationTest, ALockAlwaysCarriesItsReason) {
    auto midnightPause = deviceRule("pause", PolicyRule::RuleAction::block, "pauseUntilMidnight");
    midnightPause.createdAt = world.clock.now();
    struct Case {
        const char* name;
        std::vector<PolicyRule> locking;
        std::int64_t used;
        std::function<void()> causeGoes;  // before any evaluation sees it
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a pause until midnight, past midnight", {midnightPause}, 0, [&] { world.clock.advance(10h); }, "paused"},
        {"a downtime removed", {downtime("00:00", "23:59")}, 0, [&] { rules({}); }, "downtime"},
        {"a budget removed", {dailyLimit(10)}, 30, [&] { rules({}); }, "budget"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.clock.set(fromUnixSeconds(static_cast<double>(kNow)));
        rules(c.locking);
        usage(c.used);
        state->evaluateScreenTime();
        ASSERT_TRUE(locked());
        c.causeGoes();
        const DaemonStatus status = state->statusSnapshot();
        EXPECT_TRUE(status.lockdownActive);
        EXPECT_EQ(status.lockdownReason, c.reason);
        const auto report = state->screenTimeStatusReport();
        if (report) {
            EXPECT_TRUE(report->lockdownActive);
            EXPECT_EQ(report->reason, c.reason);
        }
        {
            std::lock_guard lock(mutex);
            ASSERT_FALSE(statuses.empty());
            EXPECT_EQ(statuses.back().first.reason, c.reason) << "the report sent as it locked";
            statuses.clear();
        }
        rules({});
        usage(0);
        state->evaluateScreenTime();
        EXPECT_FALSE(locked());
        EXPECT_EQ(state->statusSnapshot().lockdownReason, std::nullopt);
    }
}

TEST_F(EvaluationTest, TheDecisionTable) {
    struct Case {
        const char* name;
        std::function<void()> lockFirst;  // brings the Mac into its first state
        std::function<void()> change;     // then this changes before the next evaluation
        std::vector<std::string> expected;
    };
    const std::string today = LocalCalendar::dayString(fromUnixSeconds(static_cast<double>(kNow)));
    auto pauseRule = deviceRule("pause", PolicyRule::RuleAction::block, "pauseUntilResume");
    const std::vector<Case> cases = {
        {"a bonus that raises the budget unlocks without hold",
         [&] { rules({dailyLimit(60)}); usage(61); },
         [&] {
             state->update([&](DaemonState::Fields& f) {
                 f.screenTimeBonusMinutes = 10;
                 f.screenTimeBonusDay = today;
             });
         },
         {"screen-time lockdown ENTER budget", "screen-time lockdown EXIT budget-reset"}},
        {"a pause locks in competition mode and ends relaxed",
         [&] {
             state->update([](DaemonState::Fields& f) { f.competitionMode = true; });
             rules({pauseRule});
         },
         [&] { rules({}); },
         {"screen-time lockdown ENTER paused", "screen-time lockdown EXIT relaxed"}},
        {"a pause lifted ends resumed",
         [&] { rules({pauseRule}); },
         [&] { rules({}); },
         {"screen-time lockdown ENTER paused", "screen-time lockdown EXIT resumed"}},
        {"downtime over budget locks for downtime", [&] { rules({dailyLimit(10), downtime("14:00", "16:00")}); usage(30); },
         [&] {}, {"screen-time lockdown ENTER downtime"}},
        {"competition mode starting ends a budget lock",
         [&] { rules({dailyLimit(10)}); usage(30); },
         [&] { state->update([](DaemonState::Fields& f) { f.competitionMode = true; }); },
         {"screen-time lockdown ENTER budget", "screen-time lockdown EXIT relaxed"}},
        {"another user at the console ends it", [&] { rules({dailyLimit(10)}); usage(30); },
         [&] { world.console.logIn(502, "ada"); }, {"screen-time lockdown ENTER budget", "screen-time lockdown EXIT user-switched"}},
        {"under the budget nothing happens", [&] { rules({dailyLimit(60)}); usage(59); }, [&] {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->update([](DaemonState::Fields& f) {
            f.competitionMode = false;
            f.screenTimeBonusMinutes = 0;
            f.screenTimeBonusDay.reset();
        });
        world.console.logIn(kKid, "kid");
        rules({});
        usage(0);
        state->evaluateScreenTime();  // unlocked, clean evaluation state
        transitions();
        c.lockFirst();
        state->evaluateScreenTime();
        c.change();
        world.clock.advance(1s);
        state->evaluateScreenTime();
        EXPECT_EQ(transitions(), c.expected);
    }
}

TEST_F(EvaluationTest, TheChildsReturnLocksAgainAndOthersSeeNotAppliedLines) {
    rules({dailyLimit(10)});
    usage(30);
    world.console.logIn(502, "ada");
    state->evaluateScreenTime();
    EXPECT_FALSE(locked());
    EXPECT_EQ(lines("screen-time NOT applied"),
              std::vector<std::string>{"screen-time NOT applied — console uid 502 != kid uid 501 reason=budget"});
    world.console.logIn(kKid, "kid");
    state->evaluateScreenTime();
    EXPECT_TRUE(locked());
}

TEST_F(EvaluationTest, StatusEveryFifthTickAndAfterExit) {
    rules({dailyLimit(60)});
    for (int i = 1; i <= 10; ++i) {
        usage(5);
        state->screenTimeTick();
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(statuses.size(), 2u);
        for (const auto& [report, ttl] : statuses) {
            EXPECT_EQ(ttl, 300);
            EXPECT_EQ(report.budgetMinutes, 60);
            EXPECT_EQ(report.usedMinutes, 5);
            EXPECT_EQ(report.minutesRemaining, 55);
            EXPECT_EQ(report.kidActive, true);
            EXPECT_EQ(report.configured, true);
            EXPECT_FALSE(report.reason.has_value());
        }
        statuses.clear();
    }
    // Unconfigured: no periodic report, and the exit sends the unconfigured record.
    rules({});
    for (int i = 0; i < 5; ++i) state->screenTimeTick();
    EXPECT_TRUE(statuses.empty());
    state->sendScreenTimeStatusAfterExit(86400);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].second, 86400);
    EXPECT_EQ(statuses[0].first.configured, false);
    EXPECT_FALSE(statuses[0].first.budgetMinutes.has_value());
}

TEST_F(EvaluationTest, ReconcileContinuesOnlyThisBootsProcessesThatAreStillTheSame) {
    const Date started = fromUnixSeconds(static_cast<double>(kNow - 600));
    world.simProcesses.setProcesses({
        {.pid = 4242, .ppid = 1, .uid = kKid, .path = "/Users/kid/x/Game.app/Contents/MacOS/Game", .startTime = started, .stopped = true},
        {.pid = 4343, .ppid = 1, .uid = kKid, .path = "/Users/kid/x/Old", .startTime = started, .stopped = true},
        {.pid = 4444, .ppid = 1, .uid = 502, .path = "/Users/ada/Other", .startTime = started, .stopped = true},
    });
    const auto boot = *world.simProcesses.bootTime();
    const std::int64_t ms = AppProcesses::startTimeMillis(started);
    struct Case {
        const char* name;
        json file;
        std::vector<pid_t> continued;
        std::optional<std::int64_t> restoredStart;
    };
    const Case cases[] = {
        {"this boot: continued, start kept",
         {{"lockdownActive", true}, {"frozenPids", {4242}}, {"frozenStartTimes", {ms}}, {"bootTime", boot},
          {"lockdownStartedAt", kNow - 300}},
         {4242}, kNow - 300},
        {"another boot: nothing", {{"lockdownActive", true}, {"frozenPids", {4242}}, {"frozenStartTimes", {ms}},
          {"bootTime", boot - 100}, {"lockdownStartedAt", kNow - 300}}, {}, std::nullopt},
        {"pids never to signal, and a reused pid",
         {{"lockdownActive", true}, {"frozenPids", {0, 1, -1, static_cast<std::int64_t>(::getpid()), 4242}},
          {"frozenStartTimes", {0, 0, 0, 0, ms + 1000}}, {"bootTime", boot}},
         {}, std::nullopt},
        {"an older file: only stopped processes of the child",
         {{"lockdownActive", false}, {"frozenPids", {4343, 4444}}, {"bootTime", boot}}, {4343}, std::nullopt},
        {"yesterday's start is not restored",
         {{"lockdownActive", true}, {"frozenPids", json::array()}, {"lockdownStartedAt", kNow - 86400}}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = world.simProcesses.signals().size();
        testing::overwriteFile(DaemonState::lockdownStatePath(), c.file.dump());
        state->reconcileLockdownAtStartup();
        std::vector<pid_t> continued;
        const auto signals = world.simProcesses.signals();
        for (std::size_t i = before; i < signals.size(); ++i) {
            EXPECT_EQ(signals[i].second, SIGCONT);
            continued.push_back(signals[i].first);
        }
        EXPECT_EQ(continued, c.continued);
        const auto restored = state->read([](const DaemonState::Fields& f) { return f.restoredLockSince; });
        EXPECT_EQ(restored ? std::optional<std::int64_t>(toUnixSecondsFloor(*restored)) : std::nullopt, c.restoredStart);
        EXPECT_FALSE(std::filesystem::exists(DaemonState::lockdownStatePath()));
        for (auto pid : {4242, 4343, 4444}) world.simProcesses.deliver(pid, SIGSTOP);
    }
}

TEST_F(EvaluationTest, AReachedLimitBlocksItsTeamOnceUntilTheNextDay) {
    const AppSignature* app = nullptr;
    for (const auto& a : AppSignature::knownApps())
        if (a.teamId.size() == 10 && !a.appName.empty()) {
            app = &a;
            break;
        }
    ASSERT_NE(app, nullptr);
    PolicyRule limit;
    limit.id = "app-limit";
    limit.type = PolicyRule::RuleType::app;
    limit.action = PolicyRule::RuleAction::timeLimit;
    limit.target = app->appName;
    limit.timeLimit = PolicyRule::TimeLimit{30, 0};
    limit.enabled = false;  // switched off: limits nothing, as every switched-off rule
    rules({limit});
    state->update([&](DaemonState::Fields& f) {
        f.blockedApps.insert(app->teamId);  // the parent's own block of the same maker
        f.onTimeLimitReached = [&](const std::string& target, std::int64_t used, std::int64_t daily) {
            std::lock_guard lock(mutex);
            reached.push_back(target + " " + std::to_string(used) + "/" + std::to_string(daily));
        };
    });
    auto setUsage = [&](std::int64_t m) {
        state->withUsageCache([&](DaemonState::UsageCache& c) {
            c.usageCache = std::map<std::string, std::int64_t>{{app->bundleId, m}};
            c.usageCacheAt = world.clock.now();
        });
    };
    auto blocked = [&] { return state->read([&](const DaemonState::Fields& f) { return f.timeLimitBlockedApps.contains(app->teamId); }); };
    setUsage(45);
    state->checkTimeLimits();
    EXPECT_FALSE(blocked()) << "a switched-off limit";
    limit.enabled = true;
    rules({limit});
    setUsage(29);
    state->checkTimeLimits();
    EXPECT_FALSE(blocked());
    setUsage(30);
    state->checkTimeLimits();
    state->checkTimeLimits();
    EXPECT_TRUE(blocked());
    EXPECT_EQ(reached, std::vector<std::string>{app->appName + " 30/30"});
    const json es = json::parse(testing::fileContents(Paths::appSupport() / "es_policy.json"));
    EXPECT_NE(es.dump().find(app->teamId), std::string::npos);
    world.clock.advance(24h);
    setUsage(0);
    state->checkTimeLimits();
    EXPECT_FALSE(blocked());
    EXPECT_TRUE(state->read([&](const DaemonState::Fields& f) { return f.blockedApps.contains(app->teamId); }))
        << "the parent's block survives the next day";
}

}  // namespace
}  // namespace mirelane
