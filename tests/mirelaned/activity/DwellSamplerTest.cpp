#include "mirelaned/activity/DwellSampler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimBrowserControl.h"
#include "MirelanePlatform/sim/SimConsoleSession.h"
#include "mirelaned/activity/TabControl.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "mirelaned/screentime/ProcessTracker.h"
#include "mirelaned/enforcement/CategoriesMap.h"

namespace mirelane {
namespace {

using nlohmann::json;
using Window = SimBrowserControl::Window;

struct Raised {
    std::string host;
    std::int64_t minutes;
    std::optional<DwellSampler::HostCategory> category;
    std::optional<std::string> route;
};

constexpr const char* kMap = R"({
  "categories": {"games.example": {"c": "gaming", "r": true}, "news.example": {"c": "news", "r": false}},
  "dual_use": {"video.example": {"rules": [
      {"path_prefix": "/learn", "c": "education", "r": false},
      {"path_prefix": "/watch", "c": "video", "r": true}]}}
})";

// A sampler over a daemon state, a sim console with Chrome in front, the sim
// browsers and a category map of its own; ticks are run by hand.
class DwellWorld {
public:
    // A front-app tracker over the world's console (never started here).
    std::shared_ptr<ProcessTracker> tracker() {
        return std::make_shared<ProcessTracker>(
            ProcessTracker::Dependencies{.console = console, .clock = world.clock, .opLog = *world.opLog});
    }
    explicit DwellWorld(std::chrono::seconds interval = std::chrono::seconds(10)) {
        state = world.start();
        state->update([this](DaemonState::Fields& f) { f.processTracker = tracker(); });
        testing::overwriteFile(mapFile, kMap);
        console.logIn(501, "kid");
        console.setFrontApplication("com.google.Chrome");
        sampler = std::make_shared<DwellSampler>(
            DwellSampler::Dependencies{.state = state.get(),
                                       .console = console,
                                       .browsers = browsers,
                                       .categories = &categories,
                                       .scheduleAutoClose =
                                           [this](const std::string& route) {
                                               std::lock_guard lock(mutex);
                                               autoCloses.push_back(route);
                                           },
                                       .diagLog =
                                           [this](std::string_view line) {
                                               std::lock_guard lock(mutex);
                                               diags.emplace_back(line);
                                           },
                                       .clock = &world.clock,
                                       .dispatcher = &dispatcher},
            interval);
        sampler->onThreshold = [this](const std::string& host, std::int64_t minutes,
                                      const std::optional<DwellSampler::HostCategory>& category,
                                      const std::optional<std::string>& route) {
            std::lock_guard lock(mutex);
            raised.push_back(Raised{host, minutes, category, route});
        };
    }

    void front(const std::string& url, const std::string& bundle = "com.google.Chrome",
               const std::string& app = "Google Chrome") {
        browsers.setBrowsers({SimBrowserControl::Browser{bundle, app, true, true, {Window{{url}, 0}}, {}, {}}});
    }
    void tick() {
        sampler->queue().sync([&] { sampler->tick(); });
        world.clock.advance(sampler->tickInterval());
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) tick();
    }
    std::int64_t seconds(const std::string& host) {
        std::int64_t s = 0;
        sampler->queue().sync([&] { s = sampler->dwellSeconds(host, host + "#"); });
        return s;
    }
    std::vector<std::int64_t> raisedMinutes() {
        std::lock_guard lock(mutex);
        std::vector<std::int64_t> out;
        for (const auto& r : raised) out.push_back(r.minutes);
        return out;
    }
    void addRule(const std::string& target, PolicyRule::RuleAction action) {
        PolicyRule rule;
        rule.id = "rule-" + target;
        rule.type = PolicyRule::RuleType::domain;
        rule.target = target;
        rule.action = action;
        ASSERT_TRUE(state->addRule(rule));
    }

    testing::StateWorld world;
    std::unique_ptr<DaemonState> state;
    testing::TempDir dir;
    std::filesystem::path mapFile = dir.path() / "categories.json";
    CategoriesMap categories{mapFile};
    Dispatcher dispatcher{2};
    SimConsoleSession console;
    SimBrowserControl browsers;
    std::shared_ptr<DwellSampler> sampler;
    std::mutex mutex;
    std::vector<Raised> raised;
    std::vector<std::string> diags;
    std::vector<std::string> autoCloses;
};

TEST(DwellSamplerText, HostRouteAndLadder) {
    struct Case {
        const char* url;
        std::optional<std::string> host;
        std::string path;
    };
    const Case cases[] = {
        {"HTTPS://WWW.Ex.Test:8443/Path/To?q=1#frag", "ex.test", "/path/to"},
        {"http://ex.test", "ex.test", "/"},
        {"https://ex.test?q=/x", "ex.test", "/x"},
        {"https://www.www.ex.test/", "www.ex.test", "/"},
        {"file:///Users/kid/a.html", std::nullopt, "/"},
        {"chrome://settings", std::nullopt, "/"},
        {"https://", std::nullopt, "/"},
        {"https://www./", std::nullopt, "/"},
        {"https://ex.test/#/route", "ex.test", "/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DwellSampler::host(c.url), c.host) << c.url;
        EXPECT_EQ(DwellSampler::routePath(c.url), c.path) << c.url;
    }
    const std::pair<std::int64_t, std::int64_t> rungs[] = {{0, 1},    {1, 15},   {14, 15},  {15, 30},
                                                           {30, 60},  {59, 60},  {60, 120}, {61, 120},
                                                           {120, 180}, {179, 180}};
    for (const auto& [after, next] : rungs) EXPECT_EQ(DwellSampler::nextNudgeRung(after), next) << after;
}

TEST(DwellSampler, AnUncategorisedHostRaisesOnceAfterItsFirstMinute) {
    DwellWorld w;
    w.front("https://www.Unknown.test:443/x?y");
    w.ticks(5);
    EXPECT_TRUE(w.raised.empty());
    w.tick();
    ASSERT_EQ(w.raised.size(), 1u);
    EXPECT_EQ(w.raised[0].host, "unknown.test");
    EXPECT_EQ(w.raised[0].minutes, 1);
    EXPECT_EQ(w.raised[0].category, std::nullopt);
    EXPECT_EQ(w.raised[0].route, std::nullopt);
    EXPECT_EQ(w.diags.back(), "dwell nudge host=unknown.test (unknown) minutes=1 \u2014 classify+suggest (once)");
    w.ticks(200);
    EXPECT_EQ(w.raised.size(), 1u) << "never again that day";
    EXPECT_EQ(w.seconds("unknown.test"), 206 * 10);
    // Added to the map as recreational later that day: still nothing.
    testing::overwriteFile(w.mapFile, R"({"categories": {"unknown.test": {"c": "gaming", "r": true}}})");
    std::filesystem::last_write_time(w.mapFile, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    w.ticks(10);
    EXPECT_EQ(w.raised.size(), 1u);
    // The script asked Chrome for its active tab as the user at the screen.
    const auto runs = w.browsers.runs();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0].uid, 501u);
    EXPECT_EQ(runs[0].script.text, TabControl::frontTabScript("Google Chrome", "active tab"));
}

TEST(DwellSampler, ARecreationalHostClimbsTheLadderACoveredOneCountsSilently) {
    DwellWorld w(std::chrono::seconds(60));
    w.front("https://games.example/play");
    w.ticks(130);
    EXPECT_EQ(w.raisedMinutes(), (std::vector<std::int64_t>{1, 15, 30, 60, 120}));
    EXPECT_EQ(w.diags.back(), "dwell nudge host=games.example (gaming) minutes=120 mark=120 \u2014 suggesting");
    for (const auto& r : w.raised) EXPECT_EQ(r.category, std::nullopt);

    DwellWorld covered(std::chrono::seconds(60));
    covered.addRule("games.example", PolicyRule::RuleAction::block);
    covered.front("https://games.example/play");
    covered.ticks(20);
    EXPECT_TRUE(covered.raised.empty());
    EXPECT_EQ(covered.seconds("games.example"), 20 * 60);
    // The parent removes the rule after 20 minutes: rung 1, then rung 15, each
    // with the current minutes, then a wait for 30.
    ASSERT_TRUE(covered.state->removeRule("rule-games.example"));
    covered.ticks(3);
    EXPECT_EQ(covered.raisedMinutes(), (std::vector<std::int64_t>{21, 22}));

    DwellWorld news(std::chrono::seconds(60));
    news.front("https://news.example/");
    news.ticks(70);
    EXPECT_TRUE(news.raised.empty()) << "categorised, not recreational";
}

TEST(DwellSampler, DualUseSlicesCountApartAndAutoCloseWhenTheParentAsked) {
    DwellWorld w(std::chrono::seconds(60));
    w.front("https://video.example/watch?v=1");
    w.ticks(2);
    w.front("https://video.example/learn/maths");
    w.ticks(3);
    w.front("https://video.example/other");
    w.ticks(1);
    EXPECT_EQ(w.seconds("video.example"), 6 * 60);
    w.sampler->queue().sync([&] {
        EXPECT_EQ(w.sampler->dwellSeconds("none", "video.example#video"), 120);
        EXPECT_EQ(w.sampler->dwellSeconds("none", "video.example#education"), 180);
        EXPECT_EQ(w.sampler->dwellSeconds("none", "video.example#unknown"), 60);
    });
    ASSERT_EQ(w.raised.size(), 2u) << "the recreational slice's rung 1, the unknown slice's single event";
    EXPECT_EQ(w.raised[0].minutes, 1);
    EXPECT_EQ(w.raised[0].category, (DwellSampler::HostCategory{"video", true}));
    EXPECT_EQ(w.raised[0].route, "video.example/watch");
    EXPECT_EQ(w.raised[1].minutes, 1);
    EXPECT_EQ(w.raised[1].category, std::nullopt);
    EXPECT_TRUE(w.autoCloses.empty());

    DwellWorld closing(std::chrono::seconds(60));
    closing.addRule("video.example", PolicyRule::RuleAction::autoCloseRecreational);
    closing.front("https://video.example/watch?v=2");
    closing.ticks(3);
    EXPECT_EQ(closing.autoCloses, (std::vector<std::string>(3, "video.example/watch")));
    EXPECT_TRUE(closing.raised.empty());
    EXPECT_EQ(closing.diags.back(), "dwell auto-close: video.example recreational route /watch \u2014 closing tab");
    EXPECT_EQ(closing.seconds("video.example"), 180);
}

TEST(DwellSampler, NothingCountsWithoutAnAwakeUnlockedBrowserShowingAnAddress) {
    DwellWorld w;
    w.front("https://ex.test/");
    struct Case {
        const char* why;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"screen locked", [&] { w.console.setScreenLocked(true); }},
        {"display asleep", [&] { w.console.setDisplayAsleep(true); }},
        {"blank tab", [&] { w.browsers.setBrowsers({{"com.google.Chrome", "Google Chrome", true, true,
                                                      {Window{{std::nullopt}, 0}}, {}, {}}}); }},
        {"no window", [&] { w.browsers.setBrowsers({{"com.google.Chrome", "Google Chrome", true, true, {}, {}, {}}}); }},
        {"not an http address", [&] { w.front("file:///Users/kid/x.html"); }},
        {"the login window in front", [&] { w.console.setFrontApplication("com.apple.loginwindow"); }},
        {"no front application", [&] { w.console.setFrontApplication(std::nullopt); }},
        {"nobody at the screen", [&] { w.console.showLoginWindow(); }},
        {"a script error", [&] {
             w.browsers.setBrowsers({{"com.google.Chrome", "Google Chrome", true, true, {Window{{"https://ex.test/"}, 0}},
                                      std::make_pair(1, "not authorised"), {}}});
         }},
        {"no front-app tracker", [&] { w.state->update([](DaemonState::Fields& f) { f.processTracker = nullptr; }); }},
    };
    for (const Case& c : cases) {
        w.front("https://ex.test/");
        w.console.logIn(501, "kid");
        w.console.setFrontApplication("com.google.Chrome");
        w.console.setScreenLocked(false);
        w.console.setDisplayAsleep(false);
        w.state->update([&w](DaemonState::Fields& f) { f.processTracker = w.tracker(); });
        const auto before = w.seconds("ex.test");
        c.arrange();
        w.tick();
        EXPECT_EQ(w.seconds("ex.test"), before) << c.why;
    }
    // An unknown lock state counts as unlocked; Safari is asked for its current tab.
    w.state->update([&w](DaemonState::Fields& f) { f.processTracker = w.tracker(); });
    w.console.setScreenLocked(std::nullopt);
    w.console.setFrontApplication("com.apple.Safari");
    w.front("https://ex.test/", "com.apple.Safari", "Safari");
    const auto before = w.seconds("ex.test");
    w.tick();
    EXPECT_EQ(w.seconds("ex.test"), before + 10);
    EXPECT_EQ(w.browsers.runs().back().script.text, TabControl::frontTabScript("Safari", "current tab"));
}

// ---- Restore and day rollover, in a child process with the time zone pinned
// (the zone is process-wide state the pool threads read).

bool inNewYorkChild() { return std::getenv("MIRELANE_DWELL_NEW_YORK_CHILD") != nullptr; }

TEST(DwellSamplerNewYork, RestoreAndRolloverRunInAChildWithTheZonePinned) {
    if (inNewYorkChild()) GTEST_SKIP() << "this is the child";
    ProcessRequest request;
    request.argv = {"/proc/self/exe", "--gtest_filter=DwellSamplerNewYorkChild.*"};
    request.environment = {{"TZ", "America/New_York"}, {"MIRELANE_DWELL_NEW_YORK_CHILD", "1"}};
    request.timeout = std::chrono::seconds(60);
    const auto result = ProcessRunner::shared().run(request);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->exitStatus, 0) << result->standardOutput << result->standardError;
    EXPECT_NE(result->standardOutput.find("[  PASSED  ] 2 tests"), std::string::npos) << result->standardOutput;
}

TEST(DwellSamplerNewYorkChild, ASameDayFileIsRestoredWithItsMarksAnEarlierDaysIsNot) {
    if (!inNewYorkChild()) GTEST_SKIP() << "runs in the child with TZ=America/New_York";
    const std::int64_t noon = 1'781'107'200;  // 2026-06-10 12:00 in New York
    for (const bool sameDay : {true, false}) {
        DwellWorld w(std::chrono::seconds(3600));
        w.world.clock.set(fromUnixSeconds(static_cast<double>(noon)));
        const json file = {{"day", sameDay ? "2026-06-10" : "2026-06-09"},
                           {"dwell", {{"ex.test", 120}, {"games.example", 900}}},
                           {"nudgeMark", {{"ex.test", DwellSampler::kUncategorisedMark}, {"games.example", 15}}}};
        ASSERT_TRUE(files::writeFileAtomically(DwellSampler::filePath(), file.dump(), 0644));
        w.sampler->start();
        EXPECT_EQ(w.seconds("ex.test"), sameDay ? 120 : 0);
        // The ladder continues from the restored marks.
        w.front("https://games.example/");
        w.sampler->queue().sync([&] {
            EXPECT_EQ(w.sampler->shouldNudge("games.example", 16), !sameDay);
            EXPECT_EQ(w.sampler->shouldNudge("ex.test", 100), !sameDay);
        });
    }
}

TEST(DwellSamplerNewYorkChild, TheFirstTickAfterLocalMidnightEmptiesTheCounters) {
    if (!inNewYorkChild()) GTEST_SKIP() << "runs in the child with TZ=America/New_York";
    // Into the day the clocks go forward (23 hours), and out of it.
    for (const std::int64_t beforeMidnight : {std::int64_t{1'772'945'995}, std::int64_t{1'773'028'795}}) {
        DwellWorld w(std::chrono::seconds(10));
        w.world.clock.set(fromUnixSeconds(static_cast<double>(beforeMidnight)));
        w.front("https://ex.test/");
        w.tick();  // 23:59:55, counted
        EXPECT_EQ(w.seconds("ex.test"), 10);
        const auto saved = json::parse(testing::fileContents(DwellSampler::filePath()), nullptr, false);
        EXPECT_EQ(saved.value("day", ""), LocalCalendar::dayString(fromUnixSeconds(static_cast<double>(beforeMidnight))));
        w.console.setFrontApplication(std::nullopt);
        w.tick();  // 00:00:05, counts nothing but rolls over
        EXPECT_EQ(w.seconds("ex.test"), 0);
    }
}

}  // namespace
}  // namespace mirelane
