#include "mirelaned/screentime/BrowserSessionTracker.h"

#include <gtest/gtest.h>

#include <mutex>

#include "mirelaned/core/DaemonStateTestSupport.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;

class BrowserSessionTrackerTest : public ::testing::Test {
protected:
    BrowserSessionTrackerTest() { state = world.start(); }

    std::shared_ptr<BrowserSessionTracker> make(bool withSender = true) {
        BrowserSessionTracker::SendLongSessionReport send;
        if (withSender)
            send = [this](std::int64_t minutes) {
                std::lock_guard lock(mutex);
                reports.push_back(minutes);
            };
        return std::make_shared<BrowserSessionTracker>(BrowserSessionTracker::Settings{}, *state, send);
    }
    // The usage source answers these minutes until the next call.
    void usage(std::map<std::string, std::int64_t> minutes) {
        state->withUsageCache([&](DaemonState::UsageCache& c) {
            c.usageCache = std::move(minutes);
            c.usageCacheAt = world.clock.now();
            c.usageCacheTTL = 1e9;
        });
    }
    // A minute on, one tick with Chrome at `chrome` minutes; the reports sent by it.
    std::vector<std::int64_t> tickAt(BrowserSessionTracker& tracker, std::int64_t chrome,
                                     std::chrono::seconds after = 60s) {
        world.clock.advance(after);
        usage({{"com.google.Chrome", chrome}, {"com.example.Game", 500}});
        tracker.queue().sync([&] { tracker.tick(); });
        tracker.reportQueue().sync([] {});
        std::lock_guard lock(mutex);
        return std::exchange(reports, {});
    }
    std::vector<std::string> lines(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& r : world.log.records())
            if (r.subsystem == "local.mirelane.daemon" && r.category == "browser-session" &&
                r.level == LogLevel::info && r.message.starts_with(prefix))
                out.push_back(r.message);
        return out;
    }

    testing::StateWorld world;
    std::unique_ptr<DaemonState> state;
    std::mutex mutex;
    std::vector<std::int64_t> reports;
};

TEST_F(BrowserSessionTrackerTest, OneReportAtFortyFiveMinutesPerSessionAndANewOneAfterAnIdleReset) {
    auto tracker = make();
    struct Step {
        std::int64_t chrome;
        std::chrono::seconds after;
        std::vector<std::int64_t> reports;
        std::int64_t sessionMinutes;
    };
    const Step steps[] = {
        {0, 60s, {}, 0},      // nothing yet
        {20, 60s, {}, 20},    // a session opens
        {44, 60s, {}, 44},
        {45, 60s, {45}, 45},  // exactly 45 grown minutes
        {60, 60s, {}, 60},    // once per session
        {60, 900s, {}, 60},   // 900 s without growth keeps it
        {70, 60s, {}, 70},
        {70, 901s, {}, 0},    // more than 900 s: reset
        {100, 60s, {}, 30},   // a new session
        {115, 60s, {45}, 45}, // reported again
        {115, 60s, {}, 45},
    };
    int i = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(tickAt(*tracker, step.chrome, step.after), step.reports);
        tracker->queue().sync([&] { EXPECT_EQ(tracker->session().minutes, step.sessionMinutes); });
    }
    EXPECT_EQ(lines("session crossed threshold"),
              (std::vector<std::string>{"session crossed threshold (45m); sending openTabs report",
                                        "session crossed threshold (45m); sending openTabs report"}));
    EXPECT_EQ(lines("session reset (idle)"), std::vector<std::string>{"session reset (idle): minutes=70"});
}

TEST_F(BrowserSessionTrackerTest, OnlyBrowsersCountAndAFallIsTheNewBaseline) {
    auto tracker = make();
    world.clock.advance(60s);
    // The first tick counts the day's browsing so far: Safari and Firefox
    // together reach the threshold; the game does not count.
    usage({{"com.apple.Safari", 30}, {"org.mozilla.firefox", 15}, {"com.example.Game", 300}});
    tracker->queue().sync([&] { tracker->tick(); });
    tracker->reportQueue().sync([] {});
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(reports, std::vector<std::int64_t>{45});
        reports.clear();
    }
    // A new day's lower figures are no growth, and growth counts from them.
    EXPECT_EQ(tickAt(*tracker, 2), std::vector<std::int64_t>{});  // Safari and Firefox gone: 2 < 45
    tracker->queue().sync([&] { EXPECT_EQ(tracker->session().minutes, 45); });
    EXPECT_EQ(tickAt(*tracker, 5), std::vector<std::int64_t>{});
    tracker->queue().sync([&] { EXPECT_EQ(tracker->session().minutes, 48); });
}

TEST_F(BrowserSessionTrackerTest, WithoutASenderNothingIsMarked) {
    auto tracker = make(false);
    EXPECT_TRUE(tickAt(*tracker, 50).empty());
    tracker->queue().sync([&] {
        EXPECT_EQ(tracker->session().minutes, 50);
        EXPECT_FALSE(tracker->session().fired);
    });
    EXPECT_TRUE(lines("session crossed threshold").empty());
}

TEST_F(BrowserSessionTrackerTest, StartLogsItsSettings) {
    auto tracker = make();
    tracker->start();
    EXPECT_EQ(lines("BrowserSessionTracker: started"),
              std::vector<std::string>{"BrowserSessionTracker: started threshold=45m idleReset=900s"});
}

}  // namespace
}  // namespace mirelane
