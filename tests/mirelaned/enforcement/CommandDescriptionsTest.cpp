// The acknowledgement words of each parent command, byte for byte.

#include <gtest/gtest.h>

#include "MirelaneApple/commands/MLCommand.h"
#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "mirelaned/enforcement/CommandDescriptions.h"

namespace mirelane {
namespace {

TEST(DescribeCommand, EveryCaseInItsWireForm) {
    struct Case {
        const char* wire;
        std::optional<std::pair<std::string, std::string>> words;
    };
    using W = std::pair<std::string, std::string>;
    const std::vector<Case> cases = {
        {R"({"blockApp":{"_0":{"appName":"Roblox"}}})", W{"block_app", "Blocked Roblox."}},
        {R"({"unblockApp":{"_0":{"appName":"Roblox","durationMinutes":30}}})",
         W{"unblock_app", "Allowed Roblox for 30 min (auto-reverts)."}},
        {R"({"unblockApp":{"_0":{"appName":"Roblox","durationMinutes":120}}})",
         W{"unblock_app", "Allowed Roblox for 2 hr (auto-reverts)."}},
        {R"({"unblockApp":{"_0":{"appName":"Roblox","durationMinutes":90}}})",
         W{"unblock_app", "Allowed Roblox for 90 min (auto-reverts)."}},
        {R"({"unblockApp":{"_0":{"appName":"Roblox","durationMinutes":0}}})", W{"unblock_app", "Allowed Roblox."}},
        {R"({"unblockApp":{"_0":{"appName":"Roblox","durationMinutes":-60}}})", W{"unblock_app", "Allowed Roblox."}},
        {R"({"unblockApp":{"_0":{"appName":"Roblox"}}})", W{"unblock_app", "Allowed Roblox."}},
        {R"({"blockDomain":{"_0":{"domain":"YouTube.com"}}})", W{"block_domain", "Blocked YouTube.com."}},
        {R"({"unblockDomain":{"_0":{"domain":"x.com","durationMinutes":60}}})",
         W{"unblock_domain", "Unblocked x.com for 1 hr (auto-reverts)."}},
        {R"({"unblockDomain":{"_0":{"domain":"x.com"}}})", W{"unblock_domain", "Unblocked x.com."}},
        {R"({"setTimeLimit":{"_0":{"appName":"Steam","category":"gaming","dailyMinutes":45}}})",
         W{"set_time_limit", "Set 45-min daily limit on Steam."}},
        {R"({"setTimeLimit":{"_0":{"category":"gaming","dailyMinutes":-5}}})",
         W{"set_time_limit", "Set -5-min daily limit on gaming."}},
        {R"({"setTimeLimit":{"_0":{"dailyMinutes":10}}})", W{"set_time_limit", "Set 10-min daily limit on unknown."}},
        {R"({"removeTimeLimit":{"_0":{"category":"gaming"}}})",
         W{"remove_time_limit", "Removed time limit on gaming."}},
        {R"({"removeTimeLimit":{"_0":{}}})", W{"remove_time_limit", "Removed time limit on unknown."}},
        {R"({"setSchedule":{"_0":{"name":"School","daysOfWeek":[1],"startTime":"08:00","endTime":"15:00"}}})",
         W{"set_schedule", "Set schedule \"School\"."}},
        {R"({"removeSchedule":{"_0":{"name":"School"}}})", W{"remove_schedule", "Removed schedule \"School\"."}},
        {R"({"getReport":{"_0":{"reportType":"summary"}}})", std::nullopt},
        {R"({"listApps":{"_0":{}}})", std::nullopt},
        {R"({"closeTab":{"_0":{"host":"youtube.com"}}})", std::nullopt},
        {R"({"blockCategory":{"_0":{"category":"GAMING"}}})", W{"block_category", "Blocked category: GAMING."}},
        {R"({"unblockCategory":{"_0":{"category":"gaming","durationMinutes":30,"except":["x"]}}})",
         W{"unblock_category", "Unblocked category: gaming."}},
        {R"({"competitionMode":{"_0":{"enabled":true,"durationMinutes":90}}})",
         W{"competition_mode",
           "Competition Mode started on the kid's Mac for 1 hours. Content filter + app-launch blocking paused. "
           "SafeSearch, Family DNS, and tamper protection stay on. If rearm needs admin approval on the Mac, the "
           "kid's Mac will prompt for it."}},
        {R"({"competitionMode":{"_0":{"enabled":true,"durationMinutes":30}}})",
         W{"competition_mode",
           "Competition Mode started on the kid's Mac for 0 hours. Content filter + app-launch blocking paused. "
           "SafeSearch, Family DNS, and tamper protection stay on. If rearm needs admin approval on the Mac, the "
           "kid's Mac will prompt for it."}},
        {R"({"competitionMode":{"_0":{"enabled":true}}})",
         W{"competition_mode",
           "Competition Mode started on the kid's Mac for 6 hours. Content filter + app-launch blocking paused. "
           "SafeSearch, Family DNS, and tamper protection stay on. If rearm needs admin approval on the Mac, the "
           "kid's Mac will prompt for it."}},
        {R"({"competitionMode":{"_0":{"enabled":false,"durationMinutes":90}}})",
         W{"competition_mode", "Competition Mode ended -- all protections restored."}},
        {R"({"syncPolicy":{"_0":{"rules":[]}}})", W{"sync_policy", "Policy synced."}},
        {R"({"setScreenTimeBudget":{"_0":{"dailyMinutes":45}}})",
         W{"set_screen_time_budget", "Set a 45m daily screen-time budget. The Mac locks down when it's used up."}},
        {R"({"setScreenTimeBudget":{"_0":{"dailyMinutes":59}}})",
         W{"set_screen_time_budget", "Set a 59m daily screen-time budget. The Mac locks down when it's used up."}},
        {R"({"setScreenTimeBudget":{"_0":{"dailyMinutes":60}}})",
         W{"set_screen_time_budget", "Set a 1h daily screen-time budget. The Mac locks down when it's used up."}},
        {R"({"setScreenTimeBudget":{"_0":{"dailyMinutes":61}}})",
         W{"set_screen_time_budget", "Set a 1h 1m daily screen-time budget. The Mac locks down when it's used up."}},
        {R"({"setScreenTimeBudget":{"_0":{"dailyMinutes":90}}})",
         W{"set_screen_time_budget", "Set a 1h 30m daily screen-time budget. The Mac locks down when it's used up."}},
        {R"({"setScreenTimeBudget":{"_0":{"dailyMinutes":120}}})",
         W{"set_screen_time_budget", "Set a 2h daily screen-time budget. The Mac locks down when it's used up."}},
        {R"({"clearScreenTimeBudget":{"_0":{}}})",
         W{"clear_screen_time_budget", "Removed the daily screen-time budget."}},
        {R"({"setDowntime":{"_0":{"daysOfWeek":[1,2],"startTime":"21:00","endTime":"07:00"}}})",
         W{"set_downtime", "Set downtime 21:00\xE2\x80\x93" "07:00. The Mac locks down during that window."}},
        {R"({"clearDowntime":{"_0":{}}})", W{"clear_downtime", "Removed the downtime window."}},
        {R"({"grantScreenTimeMinutes":{"_0":{"minutes":15}}})",
         W{"grant_screen_time_minutes", "Added 15 min to today's screen time."}},
        {R"({"autoCloseRecreational":{"_0":{"host":"scratch.mit.edu"}}})",
         W{"auto_close_recreational",
           "Auto-closing the games on scratch.mit.edu \xE2\x80\x94 the coding editor stays open. Say \"stop "
           "auto-closing scratch.mit.edu\" to turn it off."}},
        {R"({"removeAutoCloseRecreational":{"_0":{"host":"scratch.mit.edu"}}})",
         W{"remove_auto_close_recreational",
           "Stopped auto-closing scratch.mit.edu \xE2\x80\x94 back to just keeping an eye on it."}},
    };
    std::set<std::string_view> seen;
    for (const Case& c : cases) {
        const auto command = wireJSONDecoder().decode<MLCommand>(c.wire);
        ASSERT_TRUE(command) << c.wire;
        seen.insert(command->caseName());
        EXPECT_EQ(describeCommand(*command), c.words) << c.wire;
    }
    EXPECT_EQ(seen.size(), MLCommand::caseNames.size());
}

TEST(DurationSuffix, HoursMinutesOrNothing) {
    const std::pair<std::optional<std::int64_t>, std::string> cases[] = {
        {std::nullopt, ""},
        {0, ""},
        {-30, ""},
        {1, " for 1 min (auto-reverts)"},
        {59, " for 59 min (auto-reverts)"},
        {60, " for 1 hr (auto-reverts)"},
        {61, " for 61 min (auto-reverts)"},
        {1440, " for 24 hr (auto-reverts)"},
        {INT64_MAX, " for 9223372036854775807 min (auto-reverts)"},
    };
    for (const auto& [minutes, suffix] : cases) EXPECT_EQ(durationSuffix(minutes), suffix);
}

}  // namespace
}  // namespace mirelane
