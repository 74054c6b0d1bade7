// Parent commands applied to the state: each case in its wire form against
// the rules saved in daemon-state.json, blockedApps, the policy files and the
// follow-ups; the bonus, the log lines, the pending list and the child's id.

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/commands/MLCommand.h"
#include "MirelaneApple/report/OpenTabsReport.h"
#include "MirelanePlatform/AppProcesses.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/activity/TabCloser.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateTestSupport.h"

namespace mirelane {
namespace {

using testing::StateWorld;
using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;

// Running apps: nothing runs; every lookup is counted (quitting blocked apps
// always looks for the unapproved browsers).
class CountingProcesses final : public AppProcesses {
public:
    std::vector<ProcessInfo> list() override { return {}; }
    std::optional<std::int64_t> bootTime() override { return std::nullopt; }
    std::vector<pid_t> pidsForBundleId(const std::string&) override {
        ++lookups;
        return {};
    }
    bool anyCommandLineContains(const std::string&) override { return false; }
    std::optional<pid_t> firstPidNamed(const std::string&) override { return std::nullopt; }
    std::expected<ToolAnswer, std::string> pgrepExact(const std::string&) override { return ToolAnswer{1, ""}; }
    std::expected<int, std::string> pkillExact(const std::string&) override { return 1; }
    void killall(const std::string&) override {}
    std::optional<Date> startTime(pid_t) override { return std::nullopt; }
    std::unique_ptr<ProcessHandle> open(pid_t) override { return nullptr; }
    std::atomic<int> lookups{0};
};

// A rule in brief: "type:target:action", then " sched=days/start-end",
// " limit=N", " exp=+S" (seconds after now), " except=a,b" and " off".
std::string brief(const PolicyRule& r, Date now) {
    std::string s = std::string(wireText(r.type)) + ":" + r.target + ":" + std::string(wireText(r.action));
    if (r.schedule) {
        s += " sched=";
        for (std::size_t i = 0; i < r.schedule->daysOfWeek.size(); ++i)
            s += (i ? "," : "") + std::to_string(r.schedule->daysOfWeek[i]);
        s += "/" + r.schedule->startTime + "-" + r.schedule->endTime;
    }
    if (r.timeLimit) s += " limit=" + std::to_string(r.timeLimit->dailyMinutes);
    if (r.expiresAt)
        s += " exp=+" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*r.expiresAt - now).count());
    if (r.except) {
        s += " except=";
        for (std::size_t i = 0; i < r.except->size(); ++i) s += (i ? "," : "") + (*r.except)[i];
    }
    if (!r.enabled) s += " off";
    return s;
}

// The inverse of brief() for the forms the table uses.
PolicyRule parseBrief(const std::string& text, Date now, int index) {
    std::istringstream in(text);
    std::string head;
    std::getline(in, head, ' ');
    // The target may hold blanks only in the table's "Homework Helper"; none here.
    const auto first = head.find(':');
    const auto last = head.rfind(':');
    PolicyRule r;
    r.id = "INITIAL-" + std::to_string(index);
    r.type = *fromWireText<Type>(head.substr(0, first));
    r.target = head.substr(first + 1, last - first - 1);
    r.action = *fromWireText<Action>(head.substr(last + 1));
    r.createdAt = now - std::chrono::hours(1);
    std::string word;
    while (in >> word) {
        if (word == "off") r.enabled = false;
        if (word == "sched") r.schedule = PolicyRule::RuleSchedule{{6, 7}, "10:00", "12:00"};
        if (word.starts_with("limit=")) r.timeLimit = PolicyRule::TimeLimit{std::stoll(word.substr(6)), 0};
        if (word.starts_with("exp=+")) r.expiresAt = now + std::chrono::seconds(std::stoll(word.substr(5)));
        if (word.starts_with("except=")) {
            std::istringstream names(word.substr(7));
            std::vector<std::string> except;
            for (std::string name; std::getline(names, name, ',');) except.push_back(name);
            r.except = except;
        }
    }
    return r;
}

struct Row {
    std::string name;
    std::vector<std::string> initial;
    std::string command;  // the MLCommand's wire JSON
    std::vector<std::string> rules;
    std::set<std::string> blockedApps;
    bool filesRewritten;
    bool terminated;
    bool tabsLooked;
    bool statusSent;
    // The sentence of a refused command (nothing then changes).
    std::optional<std::string> refused = std::nullopt;
};

// The pre-existing initial rules kept unchanged (a seeded schedule from
// parseBrief prints as sched=6,7/10:00-12:00).
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"blockApp removes the app's allows and adds the block", {"app:steam:allow exp=+600", "app:STEAM:allow"},
         R"({"blockApp":{"_0":{"appName":"Steam","teamId":"X","bundleId":"y"}}})", {"app:Steam:block"},
         {"MXGJJ98X76"}, true, true, false, false},
        {"blockApp switches a switched-off block on and adds none",
         {"app:STEAM:block off", "app:Steam:allow"}, R"({"blockApp":{"_0":{"appName":"Steam"}}})",
         {"app:STEAM:block"}, {"MXGJJ98X76"}, true, true, false, false},
        {"blockApp lifts the app's time limit", {"app:steam:timeLimit limit=30", "app:Roblox:timeLimit limit=5"},
         R"({"blockApp":{"_0":{"appName":"Steam"}}})",
         {"app:Roblox:timeLimit limit=5", "app:Steam:block"}, {"MXGJJ98X76"}, true, true, false, false},
        {"blockApp during a window on its category names it an exception", {"category:gaming:allow exp=+600"},
         R"({"blockApp":{"_0":{"appName":"Roblox"}}})",
         {"category:gaming:allow exp=+600 except=Roblox", "app:Roblox:block"}, {"2CFABCH843"}, true, true, false,
         false},
        {"blockApp of an app the catalogue does not know is refused", {"app:Steam:allow"},
         R"({"blockApp":{"_0":{"appName":"Homework"}}})", {"app:Steam:allow"}, {}, false, false, false, false,
         "Couldn't block Homework: it isn't an app Mirelane knows, so blocking it would do nothing on the kid's Mac."},
        {"blockApp of a Team ID is refused", {}, R"({"blockApp":{"_0":{"appName":"4GT3HM4L4S"}}})", {}, {}, false,
         false, false, false,
         "Couldn't block 4GT3HM4L4S: it isn't an app Mirelane knows, so blocking it would do nothing on the kid's "
         "Mac."},
        {"blockApp of an app that is never blocked is refused", {}, R"({"blockApp":{"_0":{"appName":"Safari"}}})",
         {}, {}, false, false, false, false, "Couldn't block Safari: it's part of the kid's Mac and can't be blocked."},
        {"unblockApp for 30 minutes keeps the block", {"app:Steam:block", "app:steam:allow exp=+60"},
         R"({"unblockApp":{"_0":{"appName":"Steam","durationMinutes":30}}})",
         {"app:Steam:block", "app:Steam:allow exp=+1800"}, {"MXGJJ98X76"}, true, false, false, false},
        {"unblockApp for 0 minutes is permanent", {"app:Steam:block", "app:Roblox:block"},
         R"({"unblockApp":{"_0":{"appName":"steam","durationMinutes":0}}})", {"app:Roblox:block", "app:steam:allow"},
         {"2CFABCH843"}, true, false, false, false},
        {"unblockApp for negative minutes is permanent", {"app:Steam:block"},
         R"({"unblockApp":{"_0":{"appName":"Steam","durationMinutes":-5}}})", {"app:Steam:allow"}, {}, true, false,
         false, false},
        {"unblockApp without a duration is permanent", {"app:Steam:block"},
         R"({"unblockApp":{"_0":{"appName":"Steam"}}})", {"app:Steam:allow"}, {}, true, false, false, false},
        {"blockDomain normalises and replaces blocks and allows",
         {"domain:example.com:allow exp=+60", "domain:example.com:autoCloseRecreational"},
         R"({"blockDomain":{"_0":{"domain":" WWW.Example.COM ","category":"x"}}})",
         {"domain:example.com:autoCloseRecreational", "domain:example.com:block"}, {}, true, false, true, false},
        {"blockDomain of a game site during a gaming window names it an exception",
         {"category:gaming:allow exp=+600"}, R"({"blockDomain":{"_0":{"domain":"Roblox.com"}}})",
         {"category:gaming:allow exp=+600 except=roblox.com", "domain:roblox.com:block"}, {}, true, false, true,
         false},
        {"unblockApp lifts the window exception its block named",
         {"category:gaming:allow exp=+600 except=Roblox", "app:Roblox:block"},
         R"({"unblockApp":{"_0":{"appName":"roblox"}}})", {"category:gaming:allow exp=+600", "app:roblox:allow"}, {},
         true, false, false, false},
        {"unblockApp for 30 minutes leaves the window's exceptions as they were",
         {"category:gaming:allow exp=+7200 except=Minecraft,ROBLOX", "app:Roblox:block", "app:Minecraft:block"},
         R"({"unblockApp":{"_0":{"appName":"Roblox","durationMinutes":30}}})",
         {"category:gaming:allow exp=+7200 except=Minecraft,ROBLOX", "app:Roblox:block", "app:Minecraft:block",
          "app:Roblox:allow exp=+1800"},
         {"2CFABCH843", "8FVMANE3HQ"}, true, false, false, false},
        {"unblockDomain for 30 minutes leaves the window's exceptions as they were",
         {"category:gaming:allow exp=+7200 except=roblox.com", "domain:roblox.com:block"},
         R"({"unblockDomain":{"_0":{"domain":"roblox.com","durationMinutes":30}}})",
         {"category:gaming:allow exp=+7200 except=roblox.com", "domain:roblox.com:block",
          "domain:roblox.com:allow exp=+1800"},
         {}, true, false, false, false},
        {"unblockDomain lifts the window exception its block named",
         {"category:gaming:allow exp=+600 except=roblox.com", "domain:roblox.com:block"},
         R"({"unblockDomain":{"_0":{"domain":" WWW.Roblox.com "}}})",
         {"category:gaming:allow exp=+600", "domain:roblox.com:allow"}, {}, true, false, false, false},
        {"blockDomain stores an internationalised site in its ASCII form", {"domain:xn--bcher-kva.de:allow"},
         R"({"blockDomain":{"_0":{"domain":"www.BÜCHER.de"}}})", {"domain:xn--bcher-kva.de:block"}, {}, true, false,
         true, false},
        {"unblockDomain for two hours keeps the block", {"domain:example.com:block"},
         R"({"unblockDomain":{"_0":{"domain":"example.com","durationMinutes":120}}})",
         {"domain:example.com:block", "domain:example.com:allow exp=+7200"}, {}, true, false, false, false},
        {"setTimeLimit replaces a limit differing in case, whatever its type",
         {"device:steam:timeLimit limit=30", "app:Other:timeLimit limit=5"},
         R"({"setTimeLimit":{"_0":{"appName":"Steam","category":"gaming","dailyMinutes":60}}})",
         {"app:Other:timeLimit limit=5", "app:Steam:timeLimit limit=60"}, {}, true, false, false, false},
        {"setTimeLimit with only a category", {}, R"({"setTimeLimit":{"_0":{"category":"Gaming","dailyMinutes":20}}})",
         {"app:Gaming:timeLimit limit=20"}, {}, true, false, false, false},
        {"setTimeLimit with neither names unknown", {}, R"({"setTimeLimit":{"_0":{"dailyMinutes":45}}})",
         {"app:unknown:timeLimit limit=45"}, {}, true, false, false, false},
        {"removeTimeLimit with neither removes nothing and still finishes", {"app:unknown:timeLimit limit=5"},
         R"({"removeTimeLimit":{"_0":{}}})", {"app:unknown:timeLimit limit=5"}, {}, true, false, false, false},
        {"removeTimeLimit of a category", {"app:READING:timeLimit limit=5", "app:reading:block"},
         R"({"removeTimeLimit":{"_0":{"category":"reading"}}})", {"app:reading:block"}, {}, true, false, false, false},
        {"setSchedule replaces exactly the same name only",
         {"category:School:block sched", "category:school:block sched"},
         R"({"setSchedule":{"_0":{"name":"School","daysOfWeek":[1,2,3],"startTime":"08:00","endTime":"15:00",)"
         R"("blockedApps":["Steam"]}}})",
         {"category:school:block sched=6,7/10:00-12:00", "category:School:block sched=1,2,3/08:00-15:00"}, {}, true,
         false, false, false},
        {"removeSchedule leaves a rule of that name without a schedule",
         {"category:School:block sched", "category:School:block"}, R"({"removeSchedule":{"_0":{"name":"School"}}})",
         {"category:School:block"}, {}, true, false, false, false},
        {"getReport changes nothing", {"domain:a.test:block"},
         R"({"getReport":{"_0":{"reportType":"summary"}}})", {"domain:a.test:block"}, {}, false, false, false,
         false},
        {"listApps changes nothing", {"domain:a.test:block"}, R"({"listApps":{"_0":{}}})", {"domain:a.test:block"},
         {}, false, false, false, false},
        {"closeTab changes nothing", {"domain:a.test:block"}, R"({"closeTab":{"_0":{"host":"a.test"}}})",
         {"domain:a.test:block"}, {}, false, false, false, false},
        {"blockCategory appends the lower-cased category", {}, R"({"blockCategory":{"_0":{"category":"GAMING"}}})",
         {"category:gaming:block"}, {}, true, true, true, false},
        {"blockCategory switches a switched-off block on and lifts the category's allows",
         {"category:News:block off", "category:news:allow exp=+600", "category:NEWS:allow"},
         R"({"blockCategory":{"_0":{"category":"news"}}})", {"category:News:block"}, {}, true, true, true, false},
        {"blockCategory beside a schedule of that name adds the block", {"category:news:block sched"},
         R"({"blockCategory":{"_0":{"category":"News"}}})",
         {"category:news:block sched=6,7/10:00-12:00", "category:news:block"}, {}, true, true, true, false},
        {"unblockCategory time-boxed is clamped and drops blank exceptions",
         {"category:gaming:block", "category:Gaming:allow exp=+60"},
         R"({"unblockCategory":{"_0":{"category":"Gaming","durationMinutes":2000,"except":["roblox.com"," \t",""]}}})",
         {"category:gaming:block", "category:gaming:allow exp=+86400 except=roblox.com"}, {}, true, false, false,
         false},
        {"unblockCategory keeps a site among its exceptions as the filter sees hosts", {},
         R"({"unblockCategory":{"_0":{"category":"Gaming","durationMinutes":30,"except":["B\u00fccher.example","Roblox"]}}})",
         {"category:gaming:allow exp=+1800 except=xn--bcher-kva.example,Roblox"}, {}, true, false, false, false},
        {"unblockCategory with only blank exceptions stores none", {},
         R"({"unblockCategory":{"_0":{"category":"gaming","durationMinutes":10,"except":["  "]}}})",
         {"category:gaming:allow exp=+600"}, {}, true, false, false, false},
        {"unblockCategory time-boxed of a hard category is refused", {"category:adult:block"},
         R"({"unblockCategory":{"_0":{"category":"Adult","durationMinutes":30}}})", {"category:adult:block"}, {},
         false, false, false, false, "Couldn't unblock Adult: it's always blocked on the kid's Mac."},
        {"unblockCategory permanent of a hard category is refused", {"category:ADULT:block"},
         R"({"unblockCategory":{"_0":{"category":"gambling"}}})", {"category:ADULT:block"}, {}, false, false, false,
         false, "Couldn't unblock gambling: it's always blocked on the kid's Mac."},
        {"unblockCategory permanent lifts the block and keeps allows",
         {"category:NEWS:block", "category:news:allow"},
         R"({"unblockCategory":{"_0":{"category":"news","durationMinutes":0}}})", {"category:news:allow"}, {},
         true, false, false, false},
        {"unblockCategory permanent of a category seeded at start switches its block off",
         {"category:socialmedia:block"}, R"({"unblockCategory":{"_0":{"category":"SocialMedia"}}})",
         {"category:socialmedia:block off"}, {}, true, false, false, false},
        {"unblockCategory permanent of a category blocked by default leaves a lasting allow",
         {"category:gaming:block", "category:gaming:allow exp=+60"},
         R"({"unblockCategory":{"_0":{"category":"Gaming"}}})", {"category:gaming:allow"}, {}, true, false, false,
         false},
        {"syncPolicy with an empty list clears every rule", {"app:Steam:block", "domain:a.test:block"},
         R"({"syncPolicy":{"_0":{"rules":[]}}})", {}, {}, true, false, true, false},
        {"syncPolicy takes the rules whole",
         {"domain:a.test:block"},
         R"({"syncPolicy":{"_0":{"rules":[{"id":"s1","type":"app","target":"Roblox","action":"block",)"
         R"("createdAt":"2025-12-31T00:00:00Z","enabled":false},{"id":"s1","type":"app","target":"Roblox",)"
         R"("action":"block","createdAt":"2025-12-31T00:00:00Z","enabled":true}]}}})",
         {"app:Roblox:block off", "app:Roblox:block"}, {"2CFABCH843"}, true, false, true, false},
        {"syncPolicy keeps every host as the filter sees hosts", {},
         R"({"syncPolicy":{"_0":{"rules":[{"id":"s1","type":"domain","target":"b\u00fccher.example","action":"block",)"
         R"("createdAt":"2025-12-31T00:00:00Z","enabled":true},{"id":"s2","type":"category","target":"gaming",)"
         R"("action":"allow","createdAt":"2025-12-31T00:00:00Z","enabled":true,)"
         R"("except":["Stra\u00dfe.example","Roblox"]}]}}})",
         {"domain:xn--bcher-kva.example:block", "category:gaming:allow except=xn--strae-oqa.example,Roblox"}, {}, true,
         false, true, false},
        {"setScreenTimeBudget leaves one budget", {"device:device:timeLimit limit=60", "device:device:timeLimit limit=30"},
         R"({"setScreenTimeBudget":{"_0":{"dailyMinutes":120}}})", {"device:device:timeLimit limit=120"}, {}, true,
         false, false, true},
        {"setScreenTimeBudget of 0 is stored as sent", {}, R"({"setScreenTimeBudget":{"_0":{"dailyMinutes":0}}})",
         {"device:device:timeLimit limit=0"}, {}, true, false, false, true},
        {"setDowntime removes a pause too", {"device:pauseUntilResume:block", "device:device:timeLimit limit=60"},
         R"({"setDowntime":{"_0":{"daysOfWeek":[1,7],"startTime":"21:00","endTime":"07:00"}}})",
         {"device:device:timeLimit limit=60", "device:device:block sched=1,7/21:00-07:00"}, {}, true, false, false,
         true},
        {"clearScreenTimeBudget", {"device:device:timeLimit limit=60", "device:device:block sched"},
         R"({"clearScreenTimeBudget":{"_0":{}}})", {"device:device:block sched=6,7/10:00-12:00"}, {}, true, false,
         false, true},
        {"clearDowntime removes a pause too",
         {"device:pauseUntilMidnight:block", "device:device:block sched", "device:device:timeLimit limit=60"},
         R"({"clearDowntime":{"_0":{}}})", {"device:device:timeLimit limit=60"}, {}, true, false, false, true},
        {"grantScreenTimeMinutes without a budget", {}, R"({"grantScreenTimeMinutes":{"_0":{"minutes":15}}})", {}, {},
         false, false, false, true},
        {"grantScreenTimeMinutes with a budget saves without the files", {"device:device:timeLimit limit=60"},
         R"({"grantScreenTimeMinutes":{"_0":{"minutes":15}}})", {"device:device:timeLimit limit=60"}, {}, false,
         false, false, true},
        {"autoCloseRecreational lower-cases and replaces exactly that host",
         {"domain:khan.example.org:block", "domain:www.khan.example.org:block"},
         R"({"autoCloseRecreational":{"_0":{"host":"Khan.Example.ORG"}}})",
         {"domain:www.khan.example.org:block", "domain:khan.example.org:autoCloseRecreational"}, {}, true, false,
         false, false},
        {"autoCloseRecreational keeps a Unicode host as the filter sees hosts", {},
         R"({"autoCloseRecreational":{"_0":{"host":"B\u00fccher.example"}}})",
         {"domain:xn--bcher-kva.example:autoCloseRecreational"}, {}, true, false, false, false},
        {"removeAutoCloseRecreational removes only the auto-close rule",
         {"domain:khan.example.org:autoCloseRecreational", "domain:khan.example.org:block"},
         R"({"removeAutoCloseRecreational":{"_0":{"host":"KHAN.example.org"}}})", {"domain:khan.example.org:block"},
         {}, true, false, false, false},
    };
    return table;
}

struct CommandWorld {
    CountingProcesses processes;
    std::atomic<int> tabLooks{0};
    std::vector<std::pair<ScreenTimeStatusReport, std::int64_t>> statuses;
    std::mutex statusMutex;
    StateWorld world;
    std::unique_ptr<DaemonState> state;

    void start(const std::vector<std::string>& initial = {}) {
        world.processes = &processes;
        world.loadDetailedTabs = [this]() -> std::optional<OpenTabsLoader::DetailedSnapshot> {
            ++tabLooks;
            return std::nullopt;
        };
        state = world.start();
        std::vector<PolicyRule> rules;
        for (std::size_t i = 0; i < initial.size(); ++i)
            rules.push_back(parseBrief(initial[i], now(), static_cast<int>(i)));
        state->update([&](DaemonState::Fields& f) {
            f.rules = rules;
            f.onScreenTimeStatus = [this](const ScreenTimeStatusReport& report, std::int64_t ttl) {
                std::lock_guard lock(statusMutex);
                statuses.emplace_back(report, ttl);
            };
        });
        ASSERT_TRUE(state->saveState());
    }
    Date now() const { return world.clock.now(); }
    std::optional<std::string> apply(const std::string& wire) {
        auto command = wireJSONDecoder().decode<MLCommand>(wire);
        EXPECT_TRUE(command) << wire;
        return command ? state->apply(*command) : std::nullopt;
    }
    std::vector<PolicyRule> savedRules() {
        auto saved = state->loadState();
        EXPECT_TRUE(saved);
        return saved ? saved->rules : std::vector<PolicyRule>{};
    }
    std::vector<std::string> diagLines(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& line : world.opLog->drainAll()) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "diag_log" &&
                entry.value("msg", "").starts_with(prefix))
                out.push_back(entry["msg"]);
        }
        return out;
    }
    static std::vector<std::filesystem::path> policyFiles() {
        return {Paths::appSupport() / "policy.json", Paths::appSupport() / "es_policy.json"};
    }
};

class CommandApplication : public ::testing::Test, public CommandWorld {};

TEST(CommandApplicationTable, EveryCaseInItsWireForm) {
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        CommandWorld fixture;
        fixture.start(row.initial);
        for (const auto& file : CommandWorld::policyFiles()) std::filesystem::remove(file);
        fixture.processes.lookups = 0;
        fixture.tabLooks = 0;
        EXPECT_EQ(fixture.apply(row.command), row.refused);

        std::vector<std::string> saved;
        for (const PolicyRule& rule : fixture.savedRules()) {
            saved.push_back(brief(rule, fixture.now()));
            if (rule.id.starts_with("INITIAL-") || row.name.starts_with("syncPolicy")) continue;
            // A rule the command made.
            EXPECT_TRUE(std::regex_match(rule.id, uuid)) << rule.id;
            EXPECT_EQ(rule.createdAt, fixture.now());
            EXPECT_TRUE(rule.enabled);
        }
        EXPECT_EQ(saved, row.rules);
        const auto inMemory = fixture.state->read([](const DaemonState::Fields& f) { return f.rules; });
        EXPECT_EQ(inMemory.size(), row.rules.size());
        EXPECT_EQ(fixture.state->read([](const DaemonState::Fields& f) { return f.blockedApps; }), row.blockedApps);
        for (const auto& file : CommandWorld::policyFiles())
            EXPECT_EQ(std::filesystem::exists(file), row.filesRewritten) << file.filename();
        EXPECT_EQ(fixture.processes.lookups > 0, row.terminated);
        EXPECT_EQ(fixture.tabLooks > 0, row.tabsLooked);
        std::lock_guard lock(fixture.statusMutex);
        if (row.statusSent) {
            ASSERT_EQ(fixture.statuses.size(), 1u);
            EXPECT_EQ(fixture.statuses[0].second, 86400);
        } else {
            EXPECT_TRUE(fixture.statuses.empty());
        }
    }
}

TEST_F(CommandApplication, CompetitionModeStartsWithTheDefaultDurationAndEnds) {
    start({"app:Steam:block"});
    apply(R"({"competitionMode":{"_0":{"enabled":true}}})");
    EXPECT_EQ(state->read([](const DaemonState::Fields& f) { return f.competitionModeExpiresAt; }),
              now() + std::chrono::minutes(360));
    apply(R"({"competitionMode":{"_0":{"enabled":true,"durationMinutes":90}}})");
    EXPECT_EQ(state->read([](const DaemonState::Fields& f) { return f.competitionModeExpiresAt; }),
              now() + std::chrono::minutes(90));
    processes.lookups = 0;
    apply(R"({"competitionMode":{"_0":{"enabled":false}}})");
    EXPECT_FALSE(state->read([](const DaemonState::Fields& f) { return f.competitionMode; }));
    EXPECT_GT(processes.lookups, 0) << "ending it quits what the rules block";
    EXPECT_EQ(brief(savedRules().at(0), now()), "app:Steam:block");
}

// A block during an open gaming window keeps Roblox (or its site) blocked
// through the window; the parent's later unblock frees it in the policy files
// at once, not when the window ends. A timed unblock frees it while it lasts,
// and when it runs out the block takes effect again, the window still open.
TEST(CommandApplicationWindow, AnUnblockDuringAWindowReachesThePolicyFiles) {
    struct Case {
        std::string block, unblock;
        bool timed = false;  // for 30 minutes, in a window of two hours
    } cases[] = {
        {R"({"blockApp":{"_0":{"appName":"Roblox"}}})", R"({"unblockApp":{"_0":{"appName":"Roblox"}}})"},
        {R"({"blockDomain":{"_0":{"domain":"roblox.com"}}})", R"({"unblockDomain":{"_0":{"domain":"roblox.com"}}})"},
        {R"({"blockApp":{"_0":{"appName":"Roblox"}}})",
         R"({"unblockApp":{"_0":{"appName":"Roblox","durationMinutes":30}}})", true},
        {R"({"blockDomain":{"_0":{"domain":"roblox.com"}}})",
         R"({"unblockDomain":{"_0":{"domain":"roblox.com","durationMinutes":30}}})", true},
    };
    auto has = [](const nlohmann::json& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unblock);
        CommandWorld w;
        w.start();
        auto policy = [] {
            return nlohmann::json::parse(testing::StateWorld::contents(Paths::appSupport() / "policy.json"));
        };
        w.apply(R"({"unblockCategory":{"_0":{"category":"gaming","durationMinutes":120}}})");
        w.apply(c.block);
        ASSERT_TRUE(has(policy()["blockedDomains"], "roblox.com"));
        w.apply(c.unblock);
        EXPECT_FALSE(has(policy()["blockedDomains"], "roblox.com")) << policy()["blockedDomains"];
        EXPECT_FALSE(has(policy()["blockedAppTeamIds"], "2CFABCH843")) << policy()["blockedAppTeamIds"];
        EXPECT_TRUE(has(policy()["allowedDomains"], "roblox.com"));
        if (!c.timed) continue;

        w.world.clock.advance(std::chrono::minutes(31));
        w.state->expireTemporaryAllows();
        EXPECT_TRUE(has(policy()["blockedDomains"], "roblox.com")) << policy()["blockedDomains"];
        EXPECT_FALSE(has(policy()["allowedDomains"], "roblox.com")) << policy()["allowedDomains"];
        if (c.block.find("blockApp") != std::string::npos)
            EXPECT_TRUE(has(policy()["blockedAppTeamIds"], "2CFABCH843")) << policy()["blockedAppTeamIds"];
    }
}

TEST_F(CommandApplication, CategoryUnblockLines) {
    start();
    apply(R"({"unblockCategory":{"_0":{"category":"GAMBLING","durationMinutes":5}}})");
    apply(R"({"unblockCategory":{"_0":{"category":"Gaming","durationMinutes":2000,"except":[" Roblox","","Minecraft"]}}})");
    apply(R"({"unblockCategory":{"_0":{"category":"social","durationMinutes":30}}})");
    const auto lines = diagLines("unblockCategory");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "unblockCategory ignored \u2014 gambling is hard always-on, not time-boxable");
    // The clock stands at 2026-01-01 00:00:00 UTC.
    EXPECT_EQ(lines[1], "unblockCategory gaming temporarily allowed until 2026-01-02 00:00:00 +0000 (1440m) "
                        "except= Roblox,Minecraft");
    EXPECT_EQ(lines[2], "unblockCategory social temporarily allowed until 2026-01-01 00:30:00 +0000 (30m)");
}

TEST_F(CommandApplication, GrantsAddUpForTheLocalDayAndStartAfreshTheNext) {
    testing::ScopedTimeZone zone("America/New_York");
    start();
    apply(R"({"grantScreenTimeMinutes":{"_0":{"minutes":15}}})");
    EXPECT_EQ(diagLines("screen-time grant"),
              std::vector<std::string>{
                  "screen-time grant +15m IGNORED \u2014 no daily budget configured (screen time off)"});
    EXPECT_EQ(state->bonusMinutesToday(), 0);

    apply(R"({"setScreenTimeBudget":{"_0":{"dailyMinutes":60}}})");
    apply(R"({"grantScreenTimeMinutes":{"_0":{"minutes":15}}})");
    apply(R"({"grantScreenTimeMinutes":{"_0":{"minutes":15}}})");
    apply(R"({"grantScreenTimeMinutes":{"_0":{"minutes":-20}}})");
    EXPECT_EQ(state->bonusMinutesToday(), 30);
    // 2025-12-31 in New York.
    EXPECT_EQ(state->read([](const DaemonState::Fields& f) { return f.screenTimeBonusDay; }), "2025-12-31");
    const auto lines = diagLines("screen-time grant");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "screen-time grant +15m today bonus=15m used=0m effectiveBudget=75");
    EXPECT_EQ(lines[1], "screen-time grant +15m today bonus=30m used=0m effectiveBudget=90");
    EXPECT_EQ(lines[2], "screen-time grant +-20m today bonus=30m used=0m effectiveBudget=90");
    const nlohmann::json file = nlohmann::json::parse(StateWorld::contents(StateWorld::statePath()));
    EXPECT_EQ(file["screenTimeBonusMinutes"], 30);

    // The next local day starts from 0 before adding.
    world.clock.advance(std::chrono::hours(24));
    EXPECT_EQ(state->bonusMinutesToday(), 0);
    apply(R"({"grantScreenTimeMinutes":{"_0":{"minutes":10}}})");
    EXPECT_EQ(state->bonusMinutesToday(), 10);
}

TEST_F(CommandApplication, TheLargestMinutesSaveAndReloadWithEveryRule) {
    start();
    const std::string most = std::to_string(std::numeric_limits<std::int64_t>::max());
    apply(R"({"setScreenTimeBudget":{"_0":{"dailyMinutes":)" + most + "}}}");
    apply(R"({"unblockApp":{"_0":{"appName":"Steam","durationMinutes":)" + most + "}}}");
    apply(R"({"unblockDomain":{"_0":{"domain":"example.com","durationMinutes":)" + most + "}}}");
    apply(R"({"unblockCategory":{"_0":{"category":"gaming","durationMinutes":)" + most + "}}}");
    apply(R"({"competitionMode":{"_0":{"enabled":true,"durationMinutes":)" + most + "}}}");
    apply(R"({"grantScreenTimeMinutes":{"_0":{"minutes":)" + most + "}}}");
    apply(R"({"grantScreenTimeMinutes":{"_0":{"minutes":)" + most + "}}}");
    EXPECT_EQ(state->bonusMinutesToday(), std::numeric_limits<std::int64_t>::max());
    const auto before = state->read([](const DaemonState::Fields& f) { return f.rules; });
    state.reset();

    auto restarted = world.start();
    struct After {
        std::vector<PolicyRule> rules;
        bool competitionMode;
        std::optional<Date> competitionModeExpiresAt;
        std::int64_t screenTimeBonusMinutes;
    };
    const After after = restarted->read([](const DaemonState::Fields& f) {
        return After{f.rules, f.competitionMode, f.competitionModeExpiresAt, f.screenTimeBonusMinutes};
    });
    std::vector<std::string> briefs;
    for (const PolicyRule& rule : after.rules) briefs.push_back(brief(rule, now()));
    const std::string century = "exp=+" + std::to_string(24 * 36525 * 3600LL);
    for (const std::string& expected :
         {"app:Steam:allow " + century, "domain:example.com:allow " + century,
          std::string("category:gaming:allow exp=+86400"), "device:device:timeLimit limit=" + most})
        EXPECT_NE(std::find(briefs.begin(), briefs.end(), expected), briefs.end()) << expected;
    for (const PolicyRule& rule : before)
        EXPECT_TRUE(std::any_of(after.rules.begin(), after.rules.end(),
                                [&](const PolicyRule& r) { return r.id == rule.id; }))
            << rule.target;
    EXPECT_TRUE(after.competitionMode);
    EXPECT_EQ(after.competitionModeExpiresAt, now() + std::chrono::hours(24 * 36525));
    EXPECT_EQ(after.screenTimeBonusMinutes, std::numeric_limits<std::int64_t>::max());
}

TEST_F(CommandApplication, AFailedSaveLeavesTheRulesAsTheFileHoldsThem) {
    start({"domain:a.test:block"});
    // A folder where the state file belongs: every save fails.
    std::filesystem::remove(StateWorld::statePath());
    std::filesystem::create_directories(StateWorld::statePath());
    for (const char* wire : {R"({"blockDomain":{"_0":{"domain":"b.test"}}})",
                             R"({"syncPolicy":{"_0":{"rules":[]}}})",
                             R"({"blockCategory":{"_0":{"category":"news"}}})",
                             R"({"setScreenTimeBudget":{"_0":{"dailyMinutes":30}}})",
                             R"({"unblockCategory":{"_0":{"category":"gaming","durationMinutes":30}}})",
                             R"({"blockApp":{"_0":{"appName":"Steam"}}})"}) {
        apply(wire);
        const auto rules = state->read([](const DaemonState::Fields& f) { return f.rules; });
        ASSERT_EQ(rules.size(), 1u) << wire;
        EXPECT_EQ(brief(rules[0], now()), "domain:a.test:block") << wire;
    }
    EXPECT_TRUE(state->read([](const DaemonState::Fields& f) { return f.blockedApps.empty(); }));
}

TEST_F(CommandApplication, PendingEntriesKeepTheFirstHundred) {
    start();
    for (int i = 0; i < 101; ++i) state->recordPendingUnenforced("parent" + std::to_string(i), "s");
    const auto taken = state->takePendingUnenforced();
    ASSERT_EQ(taken.size(), 100u);
    EXPECT_EQ(taken.front().first, "parent0");
    EXPECT_EQ(taken.back().first, "parent99");
    EXPECT_EQ(state->pendingUnenforcedCount(), 0u);
}

TEST_F(CommandApplication, AChangedKidIdStartsThePolicyPullAgain) {
    start();
    auto version = [&] { return state->read([](const DaemonState::Fields& f) { return f.policyVersion; }); };
    auto setVersion = [&](std::int64_t v) { state->update([&](DaemonState::Fields& f) { f.policyVersion = v; }); };
    setVersion(7);
    state->setKidId("kid-1");
    EXPECT_EQ(version(), 0) << "none to a value";
    setVersion(7);
    state->setKidId("kid-1");
    EXPECT_EQ(version(), 7) << "the same value";
    state->setKidId("kid-2");
    EXPECT_EQ(version(), 0);
    setVersion(7);
    state->setKidId(std::nullopt);
    EXPECT_EQ(version(), 0) << "a value to none";
    EXPECT_EQ(state->read([](const DaemonState::Fields& f) { return f.kidId; }), std::nullopt);
}

}  // namespace
}  // namespace mirelane
