// The primitive rule edits and temporary allows: what each edit does to the
// rules, blockedApps and the policy files, and the expiry timer on a fake
// wall clock.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateTestSupport.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::StateWorld;
using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;

constexpr const char* kDiscordTeam = "53Q6R32WPB";
constexpr const char* kSteamTeam = "MXGJJ98X76";

PolicyRule makeRule(std::string id, Type type, std::string target, Action action,
                    std::optional<Date> expiresAt = std::nullopt) {
    PolicyRule rule;
    rule.id = std::move(id);
    rule.type = type;
    rule.target = std::move(target);
    rule.action = action;
    rule.expiresAt = expiresAt;
    return rule;
}

std::vector<std::string> idsOf(const std::vector<PolicyRule>& rules) {
    std::vector<std::string> ids;
    for (const auto& r : rules) ids.push_back(r.id + (r.enabled ? "" : "(off)"));
    return ids;
}

// The ids of the rules stored in daemon-state.json.
std::vector<std::string> storedIds() {
    const auto body = nlohmann::json::parse(StateWorld::contents(StateWorld::statePath()), nullptr, false);
    std::vector<std::string> ids;
    if (!body.is_object() || !body.contains("rules")) return ids;
    for (const auto& r : body["rules"]) ids.push_back(r.value("id", "") + (r.value("enabled", true) ? "" : "(off)"));
    return ids;
}

class RuleEditsTest : public ::testing::Test {
protected:
    SimAppProcesses processes;
    StateWorld world;
    std::unique_ptr<DaemonState> state;

    void SetUp() override {
        world.processes = &processes;
        world.wallClockRecheck = 5ms;
        state = world.start();
        // The seeded default rules are not the subject here.
        state->update([](DaemonState::Fields& f) { f.rules.clear(); });
        state->saveState();
    }
    std::vector<std::string> ruleIds() const {
        return state->read([](const DaemonState::Fields& f) { return idsOf(f.rules); });
    }
    std::set<std::string> blockedApps() const {
        return state->read([](const DaemonState::Fields& f) { return f.blockedApps; });
    }
    std::optional<Date> deadline() const {
        return state->read([](const DaemonState::Fields& f) { return f.allowExpiryDeadline; });
    }
    static std::filesystem::path policyFile() { return Paths::appSupport() / "policy.json"; }
    // The diag lines of the operation log that start with `prefix`.
    std::vector<std::string> diagLines(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& line : world.opLog->drainAll()) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "diag_log" && entry.value("msg", "").starts_with(prefix))
                out.push_back(entry["msg"]);
        }
        return out;
    }
    static std::vector<MirelaneEvent> events(const std::string& kind) {
        std::vector<MirelaneEvent> out;
        for (auto& e : MirelaneEventLog::readSince(0).events)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    // Waits (a little, in real time) until `n` events of the kind are there.
    static std::vector<MirelaneEvent> awaitEvents(const std::string& kind, std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (events(kind).size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        return events(kind);
    }
};

TEST_F(RuleEditsTest, EachEditChangesTheRulesKeepsBlockedAppsInStepSavesAndRewritesTheFiles) {
    struct Step {
        const char* label;
        std::function<DaemonState::SaveOutcome(DaemonState&)> edit;
        std::vector<std::string> rules;
        std::set<std::string> blockedApps;
    };
    const Date now = world.clock.now();
    const std::vector<Step> steps = {
        {"a catalogue app's block adds its Team ID",
         [](DaemonState& s) { return s.addRule(makeRule("A", Type::app, "discord", Action::block)); }, {"A"},
         {kDiscordTeam}},
        {"an unknown app is stored and changes nothing else",
         [](DaemonState& s) { return s.addRule(makeRule("B", Type::app, "No Such App", Action::block)); }, {"A", "B"},
         {kDiscordTeam}},
        {"the same rule twice is there twice",
         [](DaemonState& s) { return s.addRule(makeRule("C", Type::app, "Steam", Action::block)); }, {"A", "B", "C"},
         {kDiscordTeam, kSteamTeam}},
        {"", [](DaemonState& s) { return s.addRule(makeRule("C", Type::app, "Steam", Action::block)); },
         {"A", "B", "C", "C"}, {kDiscordTeam, kSteamTeam}},
        {"switching off touches the first rule of the id only, and never blockedApps",
         [](DaemonState& s) { return s.setRuleEnabled("C", false); }, {"A", "B", "C(off)", "C"},
         {kDiscordTeam, kSteamTeam}},
        {"switching an unknown id changes nothing", [](DaemonState& s) { return s.setRuleEnabled("Z", false); },
         {"A", "B", "C(off)", "C"}, {kDiscordTeam, kSteamTeam}},
        {"removing an id two rules share removes both",
         [](DaemonState& s) { return s.removeRule("C"); }, {"A", "B"}, {kDiscordTeam}},
        {"removing an unknown id changes nothing", [](DaemonState& s) { return s.removeRule("Z"); }, {"A", "B"},
         {kDiscordTeam}},
        {"a temporary allow beside the block",
         [now](DaemonState& s) { return s.addRule(makeRule("D", Type::app, "Discord", Action::allow, now + 1h)); },
         {"A", "B", "D"}, {kDiscordTeam}},
        {"a timed unblock removes the allows and keeps the block",
         [now](DaemonState& s) {
             return s.removeRules([&](const PolicyRule& r) { return DaemonState::matchesAppUnblock(r, "DISCORD", now + 2h); });
         },
         {"A", "B"}, {kDiscordTeam}},
        {"a permanent unblock removes the block too",
         [](DaemonState& s) {
             return s.removeRules([](const PolicyRule& r) { return DaemonState::matchesAppUnblock(r, "Discord", std::nullopt); });
         },
         {"B"}, {}},
    };
    for (const Step& step : steps) {
        std::filesystem::remove(policyFile());
        const std::size_t posts = world.notify.postCount(std::string(DaemonState::kPolicyChangedNotification));
        ASSERT_TRUE(step.edit(*state)) << step.label;
        EXPECT_EQ(ruleIds(), step.rules) << step.label;
        EXPECT_EQ(storedIds(), step.rules) << step.label;
        EXPECT_EQ(blockedApps(), step.blockedApps) << step.label;
        EXPECT_TRUE(std::filesystem::exists(policyFile())) << step.label;
        EXPECT_EQ(world.notify.postCount(std::string(DaemonState::kPolicyChangedNotification)), posts + 1) << step.label;
    }
}

TEST(MatchesAppUnblock, AllowsAlwaysBlocksOnlyForAPermanentUnblock) {
    const Date until = Date{} + 1000h;
    struct Case {
        PolicyRule rule;
        std::optional<Date> until;
        bool matches;
    };
    const std::vector<Case> cases = {
        {makeRule("1", Type::app, "Discord", Action::allow), until, true},
        {makeRule("2", Type::app, "dIsCoRd", Action::allow), std::nullopt, true},
        {makeRule("3", Type::app, "Discord", Action::block), until, false},
        {makeRule("4", Type::app, "Discord", Action::block), std::nullopt, true},
        {makeRule("5", Type::app, "Discord", Action::timeLimit), std::nullopt, false},
        {makeRule("6", Type::app, "Discord", Action::autoCloseRecreational), std::nullopt, false},
        {makeRule("7", Type::domain, "Discord", Action::allow), std::nullopt, false},
        {makeRule("8", Type::app, "Discord Canary", Action::allow), std::nullopt, false},
    };
    for (const Case& c : cases) EXPECT_EQ(DaemonState::matchesAppUnblock(c.rule, "discord", c.until), c.matches) << c.rule.id;
}

TEST_F(RuleEditsTest, AllowsExpiringAtTenAndElevenRunAtASecondPastEachAndAnnounceEachOnce) {
    const Date ten = fromUnixSeconds(1'767'261'600);  // 2026-01-01 10:00:00 UTC
    const Date eleven = ten + 1h;
    world.clock.set(ten - 1h);
    processes.setApp("com.hnc.Discord", {700});
    ASSERT_TRUE(state->addRule(makeRule("BLOCK", Type::app, "Discord", Action::block)));
    ASSERT_TRUE(state->addRule(makeRule("NEVER", Type::domain, "forever.example", Action::allow)));
    ASSERT_TRUE(state->addRule(makeRule("LATE", Type::app, "Discord", Action::allow, eleven)));
    EXPECT_EQ(deadline(), eleven + 1s);
    ASSERT_TRUE(state->addRule(makeRule("SOON", Type::domain, "x.y", Action::allow, ten)));
    EXPECT_EQ(deadline(), ten + 1s);
    diagLines("");

    // Not before its second.
    world.clock.set(ten + 500ms);
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(events("temp_allow_expired").empty());

    world.clock.set(ten + 1s);
    auto expired = awaitEvents("temp_allow_expired", 1);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].target, "x.y");
    EXPECT_EQ(expired[0].app, "x.y");
    EXPECT_EQ(expired[0].cat, "enforcement");
    EXPECT_EQ(expired[0].detail, "temporary allow expired; prior block resumed");
    EXPECT_EQ(expired[0].t, toUnixSecondsFloor(ten + 1s));
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (deadline() != eleven + 1s && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(deadline(), eleven + 1s);
    // The Discord allow still runs: nothing is quit for it yet.
    EXPECT_TRUE(processes.signals().empty());

    world.clock.set(eleven + 1s);
    expired = awaitEvents("temp_allow_expired", 3);
    std::vector<std::string> targets;
    for (const auto& e : expired) targets.push_back(*e.target);
    // The second run announces only what it newly finds expired.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(events("temp_allow_expired").size(), expired.size());
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "x.y"), 1);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "Discord"), 1);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "forever.example"), 0);
    const auto lines = diagLines("temporary allow expired: ");
    EXPECT_NE(std::ranges::find(lines, "temporary allow expired: domain x.y — reverting to prior blocked state"), lines.end());
    EXPECT_NE(std::ranges::find(lines, "temporary allow expired: app Discord — reverting to prior blocked state"),
              lines.end());
    // The app's block applies again: in the policy files, and the running app is quit.
    const auto end2 = std::chrono::steady_clock::now() + 10s;
    while (processes.signals().empty() && std::chrono::steady_clock::now() < end2) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(processes.signals(), (std::vector<std::pair<pid_t, int>>{{700, SIGTERM}}));
    EXPECT_NE(StateWorld::contents(policyFile()).find(kDiscordTeam), std::string::npos);
    // Every allow is behind: no timer is left.
    EXPECT_EQ(deadline(), std::nullopt);
    // The expired rules stay stored.
    EXPECT_EQ(storedIds(), (std::vector<std::string>{"BLOCK", "NEVER", "LATE", "SOON"}));
}

// Competition mode ending half a second after an allow's expiry rewrites the
// policy before the expiry's run: the allow is still announced, once, and the
// app it let run is quit.
TEST_F(RuleEditsTest, AnExpiryIsAnnouncedWhenAnotherRewriteLandsInItsSecond) {
    const Date ten = fromUnixSeconds(1'767'261'600);
    world.clock.set(ten - 1h);
    processes.setApp("com.hnc.Discord", {700});
    ASSERT_TRUE(state->addRule(makeRule("BLOCK", Type::app, "Discord", Action::block)));
    ASSERT_TRUE(state->addRule(makeRule("SOON", Type::app, "Discord", Action::allow, ten)));
    state->startCompetitionMode(120);
    diagLines("");

    world.clock.set(ten + 500ms);
    state->endCompetitionMode();
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(events("temp_allow_expired").empty()) << "not before its second";

    world.clock.set(ten + 1s);
    const auto expired = awaitEvents("temp_allow_expired", 1);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].target, "Discord");
    EXPECT_EQ(diagLines("temporary allow expired: "),
              std::vector<std::string>{"temporary allow expired: app Discord — reverting to prior blocked state"});
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (processes.signals().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    const auto signals = processes.signals();
    EXPECT_NE(std::ranges::find(signals, std::pair<pid_t, int>{700, SIGTERM}), signals.end());
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(events("temp_allow_expired").size(), 1u) << "announced once";
}

TEST_F(RuleEditsTest, OnlyAFutureExpiryOfAnAllowArmsTheTimer) {
    const Date now = world.clock.now();
    ASSERT_TRUE(state->addRule(makeRule("PAST", Type::domain, "past.example", Action::allow, now - 1s)));
    ASSERT_TRUE(state->addRule(makeRule("NEVER", Type::domain, "forever.example", Action::allow)));
    ASSERT_TRUE(state->addRule(makeRule("BLOCK", Type::domain, "until.example", Action::block, now + 1h)));
    EXPECT_EQ(deadline(), std::nullopt);
    ASSERT_TRUE(state->addRule(makeRule("NEXT", Type::category, "gaming", Action::allow, now + 90min)));
    EXPECT_EQ(deadline(), now + 90min + 1s);
    ASSERT_TRUE(state->removeRule("NEXT"));
    EXPECT_EQ(deadline(), std::nullopt);
    // The run itself announces the allow that was already over.
    state->expireTemporaryAllows();
    const auto expired = events("temp_allow_expired");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].target, "past.example");
}

}  // namespace
}  // namespace mirelane
