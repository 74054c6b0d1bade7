#include "mirelaned/screentime/ProcessTracker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/LocalCalendar.h"
#include "MirelanePlatform/sim/SimConsoleSession.h"
#include "MirelaneSharedCore/LogScrub.h"
#include "mirelaned/core/OpLog.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Session = ProcessTracker::Session;

// 2026-12-13 14:45:00 UTC; TZ=UTC.
constexpr std::int64_t kNow = 1'797'173'100;
constexpr std::int64_t kMidnight = 1'797'206'400;  // 2026-12-14 00:00:00 UTC

class ProcessTrackerTest : public ::testing::Test {
protected:
    ProcessTrackerTest() {
        LocalCalendar::resetTimeZone();
        root.makeSystemFolders();
        clock.set(fromUnixSeconds(static_cast<double>(kNow)));
        opLog = std::make_unique<OpLog>(clock);
    }
    ~ProcessTrackerTest() override { LocalCalendar::resetTimeZone(); }

    std::shared_ptr<ProcessTracker> make() {
        auto t = std::make_shared<ProcessTracker>(
            ProcessTracker::Dependencies{.console = console, .clock = clock, .opLog = *opLog});
        t->accrualUser = [this] { return user; };
        return t;
    }
    // The seconds screen_time.json holds for the user's app (-1: none).
    static json file() { return json::parse(testing::fileContents(ProcessTracker::usageFilePath()), nullptr, false); }
    static std::int64_t storedSeconds(const std::string& who, const std::string& app) {
        const json f = file();
        if (!f.is_object() || !f["foregroundSeconds"].contains(who) || !f["foregroundSeconds"][who].contains(app))
            return -1;
        return f["foregroundSeconds"][who][app].get<std::int64_t>();
    }
    // The lines as the operation log keeps them (scrubbed: bundle ids look
    // like host names to the scrubber).
    static std::vector<std::string> scrubbed(std::vector<std::string> lines) {
        for (auto& line : lines) line = mlLogScrub(line);
        return lines;
    }
    std::vector<std::string> diagLines() {
        std::vector<std::string> out;
        for (const auto& line : opLog->drainAll()) {
            const auto entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "diag_log") out.push_back(entry["msg"]);
        }
        return out;
    }
    void step(std::chrono::seconds by, ProcessTracker& t) {
        clock.advance(by);
        t.poll();
    }

    testing::ScopedTimeZone tz{"UTC"};
    testing::TempRoot root;
    testing::FakeClock clock;
    std::unique_ptr<OpLog> opLog;
    SimConsoleSession console;
    std::optional<std::string> user = "kid";
};

TEST_F(ProcessTrackerTest, TheFirstCreditComesAtTheFirstTimerPollToTheAppSeenAtStart) {
    auto t = make();
    console.setFrontApplication("com.example.Game");
    t->start(30s);
    EXPECT_EQ(t->session(), Session{});
    EXPECT_EQ(storedSeconds("kid", "com.example.Game"), -1) << "the start-up poll credits nothing";
    console.setFrontApplication("com.example.Editor");
    step(30s, *t);
    EXPECT_EQ(t->session(), (Session{"kid", "com.example.Game", 30}));
    EXPECT_EQ(storedSeconds("kid", "com.example.Game"), 30);
    step(30s, *t);
    EXPECT_EQ(t->session(), (Session{"kid", "com.example.Editor", 30}));
    step(30s, *t);
    EXPECT_EQ(t->session(), (Session{"kid", "com.example.Editor", 60}));
    EXPECT_EQ(t->usageMinutes("kid"), (std::map<std::string, std::int64_t>{{"com.example.Editor", 1}}))
        << "30 s of the game is not a minute yet";
    EXPECT_TRUE(t->usageMinutes("ada").empty());
}

TEST_F(ProcessTrackerTest, WhatEachPollCredits) {
    struct Case {
        const char* name;
        std::function<void()> between;  // what changes before the second poll
        std::chrono::seconds gap;
        std::int64_t credited;          // to com.example.Game for kid
    };
    const std::vector<Case> cases = {
        {"an ordinary interval", [] {}, 30s, 30},
        {"a two-hour sleep counts two intervals", [] {}, 2h, 60},
        {"a clock set back credits nothing", [] {}, -10s, 0},
        {"less than a second credits nothing", [] {}, 0s, 0},
        {"the screen locked", [this] { console.setScreenLocked(true); }, 30s, 0},
        {"the display asleep", [this] { console.setDisplayAsleep(true); }, 30s, 0},
        {"the login window in front", [this] { console.setFrontApplication("com.apple.loginwindow"); }, 30s, 0},
        {"nobody's time accrues", [this] { user.reset(); }, 30s, 0},
        {"an unreadable lock state alone does not stop it", [this] { console.setScreenLocked(std::nullopt); }, 30s,
         30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(ProcessTracker::usageFilePath());
        console.setScreenLocked(false);
        console.setDisplayAsleep(false);
        console.setFrontApplication("com.example.Game");
        user = "kid";
        auto t = make();
        t->poll();  // records the game
        c.between();
        step(c.gap, *t);
        EXPECT_EQ(std::max<std::int64_t>(storedSeconds("kid", "com.example.Game"), 0), c.credited);
        if (c.credited == 0) {
            EXPECT_EQ(t->session(), Session{});
        }
    }
}

TEST_F(ProcessTrackerTest, TheLoginWindowAndTheWindowServerAreNeverCredited) {
    auto t = make();
    for (const char* app : {"com.apple.WindowServer", "com.apple.loginwindow"}) {
        console.setFrontApplication(app);
        t->poll();
        step(30s, *t);
        step(30s, *t);
        EXPECT_EQ(storedSeconds("kid", app), -1) << app;
        EXPECT_EQ(t->session(), Session{});
    }
    const auto lines = diagLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        mlLogScrub("screen-time: inactive=false frontmost=com.apple.WindowServer accruing=true")),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        mlLogScrub("screen-time: inactive=true frontmost=com.apple.loginwindow accruing=false")),
              lines.end());
}

TEST_F(ProcessTrackerTest, APollAfterMidnightEmptiesTheTableAndCreditsTheNewDay) {
    clock.set(fromUnixSeconds(static_cast<double>(kMidnight - 50)));
    console.setFrontApplication("com.example.Game");
    auto t = make();
    t->poll();
    step(30s, *t);  // 23:59:40
    EXPECT_EQ(storedSeconds("kid", "com.example.Game"), 30);
    step(30s, *t);  // 00:00:10
    EXPECT_EQ(file()["day"], "2026-12-14");
    EXPECT_EQ(storedSeconds("kid", "com.example.Game"), 30);
    EXPECT_EQ(t->session(), (Session{"kid", "com.example.Game", 60})) << "the session runs on over midnight";
}

TEST_F(ProcessTrackerTest, TheSecondsGoToTheUserNamedAtTheLaterPoll) {
    console.setFrontApplication("com.example.Game");
    auto t = make();
    t->poll();
    user = "ada";
    step(30s, *t);
    EXPECT_EQ(storedSeconds("ada", "com.example.Game"), 30);
    EXPECT_EQ(storedSeconds("kid", "com.example.Game"), -1);
}

TEST_F(ProcessTrackerTest, TodaysFileIsRestoredAndAnotherDaysIgnored) {
    const std::string stored = R"({"day":"2026-12-13","foregroundSeconds":{"kid":{"com.example.Game":600},"ada":{"x":120}}})";
    for (const auto& [day, restored] : {std::pair{"2026-12-13", true}, std::pair{"2026-12-12", false}}) {
        SCOPED_TRACE(day);
        std::string text = stored;
        text.replace(text.find("2026-12-13"), 10, day);
        testing::overwriteFile(ProcessTracker::usageFilePath(), text);
        auto t = make();
        t->start(30s);
        if (restored) {
            EXPECT_EQ(t->usageMinutes("kid"), (std::map<std::string, std::int64_t>{{"com.example.Game", 10}}));
            EXPECT_EQ(t->usageMinutes("ada"), (std::map<std::string, std::int64_t>{{"x", 2}}));
        } else {
            EXPECT_TRUE(t->usageMinutes("kid").empty());
            EXPECT_EQ(file()["day"], "2026-12-13");
        }
    }
    // Undecodable files are ignored.
    testing::overwriteFile(ProcessTracker::usageFilePath(), R"({"day":"2026-12-13"})");
    auto t = make();
    t->start(30s);
    EXPECT_TRUE(t->usageMinutes("kid").empty());
}

TEST_F(ProcessTrackerTest, ActivityLinesOnChangeAndPollLinesEveryFiveMinutes) {
    console.setFrontApplication("com.example.Game");
    auto t = make();
    t->poll();
    EXPECT_EQ(diagLines(), scrubbed({"screen-time: inactive=false frontmost=com.example.Game accruing=true"}));
    step(30s, *t);
    EXPECT_EQ(diagLines(), scrubbed({"screen-time poll: kid com.example.Game=0m total=0m session=0m"}));
    for (int i = 0; i < 9; ++i) step(30s, *t);  // 270 s later: no line
    EXPECT_TRUE(diagLines().empty());
    step(30s, *t);  // 300 s after the first
    EXPECT_EQ(diagLines(), scrubbed({"screen-time poll: kid com.example.Game=5m total=5m session=5m"}));
    console.setFrontApplication(std::nullopt);
    step(30s, *t);
    EXPECT_EQ(diagLines(), scrubbed({"screen-time: inactive=false frontmost=nil accruing=false"}));
    step(30s, *t);
    EXPECT_TRUE(diagLines().empty()) << "the same state again writes nothing";
}

}  // namespace
}  // namespace mirelane
