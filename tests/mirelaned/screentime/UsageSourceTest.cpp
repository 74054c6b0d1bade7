// The usage source and the identity operations beside it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MirelaneApple/activity/ScreenTimeSnapshot.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "mirelaned/screentime/DeviceNaming.h"
#include "mirelaned/screentime/ProcessTracker.h"

namespace mirelane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Usage = std::map<std::string, std::int64_t>;

// 2026-12-13 14:45:00 UTC; TZ=UTC.
constexpr std::int64_t kNow = 1'797'173'100;
constexpr std::int64_t kMidnight = 1'797'206'400;  // 2026-12-14 00:00:00 UTC

class UsageSourceTest : public ::testing::Test {
protected:
    UsageSourceTest() {
        LocalCalendar::resetTimeZone();
        world.clock.set(fromUnixSeconds(static_cast<double>(kNow)));
        state = world.start();
        tracker = std::make_shared<ProcessTracker>(
            ProcessTracker::Dependencies{.console = world.console, .clock = world.clock, .opLog = *world.opLog});
        tracker->accrualUser = [this] { return trackedUser; };
        state->update([&](DaemonState::Fields& f) {
            f.kidAccountUsername = "kid";
            f.processTracker = tracker;
        });
        world.opLog->drainAll();
    }
    ~UsageSourceTest() override { LocalCalendar::resetTimeZone(); }

    // The extension's file, written now, with the kid's (or another user's) minutes.
    void snapshot(const Usage& apps, const std::string& who = "kid") {
        json appMinutes = json::object();
        std::int64_t total = 0;
        for (const auto& [app, m] : apps) {
            appMinutes[app] = m;
            total += m;
        }
        const json file = {{"snapshot_at", toUnixSecondsFloor(world.clock.now())},
                           {"day", LocalCalendar::dayString(world.clock.now())},
                           {"fda_blocked", false},
                           {"schema_ok", true},
                           {"users", {{who, {{"total_minutes", total}, {"app_minutes", appMinutes}}}}}};
        testing::overwriteFile(ScreenTimeSnapshot::path(), file.dump());
    }
    // Moves the clock to `at` seconds after kNow and polls the tracker there.
    void pollAt(std::int64_t at) {
        world.clock.set(fromUnixSeconds(static_cast<double>(kNow + at)));
        tracker->poll();
    }
    std::vector<std::string> sourceLines() {
        std::vector<std::string> out;
        for (const auto& line : world.opLog->drainAll()) {
            const auto entry = json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "diag_log" &&
                entry.value("msg", "").starts_with("screen-time metering source="))
                out.push_back(entry["msg"]);
        }
        return out;
    }

    testing::ScopedTimeZone tz{"UTC"};
    testing::StateWorld world;
    std::unique_ptr<DaemonState> state;
    std::shared_ptr<ProcessTracker> tracker;
    std::optional<std::string> trackedUser = "kid";
};

TEST_F(UsageSourceTest, TheSnapshotIsToppedUpWithTheRunningSessionOnce) {
    world.console.setFrontApplication("com.example.Game");
    for (std::int64_t at : {0, 30, 60, 90, 120, 125}) pollAt(at);
    snapshot({{"com.example.Game", 10}});
    EXPECT_EQ(state->appUsageMinutesToday(), (Usage{{"com.example.Game", 12}}));
    // The snapshot catches up with part of the session: it is not counted twice.
    for (std::int64_t at : {155, 185}) pollAt(at);
    snapshot({{"com.example.Game", 12}});
    EXPECT_EQ(state->appUsageMinutesToday(), (Usage{{"com.example.Game", 13}}));
    EXPECT_EQ(state->totalUsageMinutesToday(), 13);
    EXPECT_EQ(sourceLines(), std::vector<std::string>{"screen-time metering source=knowledgeC kid=kid apps=1"});
}

TEST_F(UsageSourceTest, EachSourceAndItsLabel) {
    // The tracker has 3 minutes of the editor for the kid.
    world.console.setFrontApplication("org.example.Editor");
    for (std::int64_t at : {-240, -210, -180, -150, -120, -90, -60}) pollAt(at);
    world.console.setFrontApplication(std::nullopt);
    pollAt(-30);  // credits the editor's last 30 s
    pollAt(0);    // nothing in front: the session ends, no top-up from here on
    struct Case {
        const char* name;
        std::function<void()> setup;
        Usage expected;
        std::string label;
    };
    const std::vector<Case> cases = {
        {"the kid in the snapshot", [&] { snapshot({{"com.example.Game", 7}}); }, {{"com.example.Game", 7}},
         "knowledgeC"},
        {"the kid absent: the day's mark holds", [&] { snapshot({{"com.example.Other", 50}}, "ada"); },
         {{"com.example.Game", 7}}, "kid-absent(hold)"},
        {"no snapshot: the tracker stands in", [&] { std::filesystem::remove(ScreenTimeSnapshot::path()); },
         {{"com.example.Game", 7}, {"org.example.Editor", 3}}, "poll-safetynet(kid) DEGRADED"},
        {"a lower snapshot lowers nothing", [&] { snapshot({{"com.example.Game", 2}}); },
         {{"com.example.Game", 7}, {"org.example.Editor", 3}}, "knowledgeC"},
        {"no snapshot and nothing tracked for the user",
         [&] {
             std::filesystem::remove(ScreenTimeSnapshot::path());
             state->update([](DaemonState::Fields& f) { f.kidAccountUsername = "ada"; });
         },
         {{"com.example.Game", 7}, {"org.example.Editor", 3}}, "noSnapshot-hold DEGRADED"},
    };
    std::vector<std::string> expectedLines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.clock.advance(21s);  // past the cache
        c.setup();
        EXPECT_EQ(state->appUsageMinutesToday(), c.expected);
        const auto lines = sourceLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("screen-time metering source=" + c.label + " kid=")) << lines[0];
    }
}

TEST_F(UsageSourceTest, AnswersAreCachedForTwentySecondsAndTheMarkEndsWithTheDay) {
    snapshot({{"com.example.Game", 5}});
    EXPECT_EQ(state->appUsageMinutesToday(), (Usage{{"com.example.Game", 5}}));
    world.clock.advance(19s);
    snapshot({{"com.example.Game", 9}});
    EXPECT_EQ(state->appUsageMinutesToday(), (Usage{{"com.example.Game", 5}})) << "within 20 s: the cached answer";
    world.clock.advance(1s);
    EXPECT_EQ(state->appUsageMinutesToday(), (Usage{{"com.example.Game", 9}}));
    EXPECT_EQ(sourceLines().size(), 1u) << "the same label writes no second line";

    world.clock.set(fromUnixSeconds(static_cast<double>(kMidnight + 5)));
    snapshot({{"com.example.Other", 1}});
    EXPECT_EQ(state->appUsageMinutesToday(), (Usage{{"com.example.Other", 1}}));
}

TEST(TrackedConsoleUser, TheChildOnlyWhileTheChildIsAtTheScreen) {
    testing::StateWorld world;
    world.useSimUsers = true;
    world.addUser("kid", 501);
    world.addUser("ada", 502);
    auto state = world.start();
    using Owner = ConsoleSession::Owner;
    struct Case {
        const char* name;
        std::optional<std::string> kid;
        std::optional<Owner> owner;
        std::optional<std::uint32_t> kidUID;
        std::optional<std::string> consoleName;
        std::optional<std::string> tracked;
    };
    const Case cases[] = {
        {"the child at the screen", "kid", Owner{501, "kid"}, 501, "kid", "kid"},
        {"another user at the screen", "kid", Owner{502, "ada"}, 501, "ada", std::nullopt},
        {"the login window", "kid", Owner{0, "root"}, 501, std::nullopt, std::nullopt},
        {"neither uid known counts as equal", "ghost", std::nullopt, std::nullopt, std::nullopt, "ghost"},
        {"an unknown child account", "ghost", Owner{502, "ada"}, std::nullopt, "ada", std::nullopt},
        {"no child account: whoever is there", std::nullopt, Owner{502, "ada"}, std::nullopt, "ada", "ada"},
        {"an empty child account", "", Owner{502, "ada"}, std::nullopt, "ada", "ada"},
        {"a console uid the database does not hold", std::nullopt, Owner{777, "x"}, std::nullopt, std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->update([&](DaemonState::Fields& f) { f.kidAccountUsername = c.kid; });
        world.console.setOwner(c.owner);
        EXPECT_EQ(state->kidAccountUID(), c.kidUID);
        EXPECT_EQ(state->consoleUserName(), c.consoleName);
        EXPECT_EQ(state->trackedConsoleUser(), c.tracked);
    }
}

TEST(DeviceNaming, ModelFamilies) {
    const std::pair<const char*, const char*> cases[] = {
        {"MacBookPro18,3", "MacBook Pro"}, {"Macmini9,1", "Mac mini"}, {"iMac21,1", "iMac"},
        {"Mac14,2", "Mac"},                {"MacBookAir10,1", "MacBook Air"}, {"MacBook10,1", "MacBook"},
        {"MacPro7,1", "Mac Pro"},          {"", "Mac"},                   {"VMware7,1", "Mac"},
    };
    for (const auto& [model, name] : cases) EXPECT_EQ(macModelName(model), name) << model;
    EXPECT_EQ(macModelName(std::string_view("iMac\0junk", 9)), "iMac");
    EXPECT_EQ(macModelName(std::string_view("\0iMac", 5)), "Mac") << "only what comes before a NUL counts";
    EXPECT_EQ(macModelName(static_cast<const HardwareInfo*>(nullptr)), "Mac");
}

TEST_F(UsageSourceTest, TheDisplayNameCarriesTheModel) {
    world.hardware.setModelIdentifier("MacBookAir10,1");
    state->update([](DaemonState::Fields& f) { f.kidName = "Ada"; });
    EXPECT_EQ(state->deviceDisplayName(), "Ada's MacBook Air");
    world.hardware.setModelIdentifier(std::nullopt);
    EXPECT_EQ(state->deviceDisplayName(), "Ada's Mac");
    state->update([](DaemonState::Fields& f) {
        f.kidName = "";
        f.deviceName = "Study Mac";
    });
    EXPECT_EQ(state->deviceDisplayName(), "Study Mac");
}

}  // namespace
}  // namespace mirelane
