// Competition mode's end with Chrome running, and a duration too long for
// any date.

#include <gtest/gtest.h>

#include <limits>

#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateTestSupport.h"

namespace mirelane {
namespace {

using testing::StateWorld;

TEST(CompetitionMode, EndingItWhileChromeRunsLeavesARestartReminderWithTheTime) {
    SimAppProcesses processes;
    StateWorld world;
    world.processes = &processes;
    auto state = world.start();
    state->startCompetitionMode(90);
    state->endCompetitionMode();
    auto reminder = state->read([](const DaemonState::Fields& f) {
        return std::pair{f.chromeRestartPending, f.chromeRestartPendingSince};
    });
    EXPECT_FALSE(reminder.first);
    processes.addCommandLine("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
    state->startCompetitionMode(90);
    state->endCompetitionMode();
    reminder = state->read([](const DaemonState::Fields& f) {
        return std::pair{f.chromeRestartPending, f.chromeRestartPendingSince};
    });
    EXPECT_TRUE(reminder.first);
    EXPECT_EQ(reminder.second, world.clock.now());
    EXPECT_FALSE(state->read([](const DaemonState::Fields& f) { return f.competitionMode; }));
}

TEST(CompetitionMode, TheLongestDurationIsCappedAndSurvivesARestart) {
    StateWorld world;
    {
        auto state = world.start();
        state->startCompetitionMode(std::numeric_limits<std::int64_t>::max());
        const auto expiry = state->read([](const DaemonState::Fields& f) { return f.competitionModeExpiresAt; });
        ASSERT_TRUE(expiry);
        EXPECT_EQ(*expiry, world.clock.now() + std::chrono::hours(24 * 36525));
    }
    auto restarted = world.start();
    EXPECT_TRUE(restarted->read([](const DaemonState::Fields& f) { return f.competitionMode; }));
    EXPECT_TRUE(restarted->read([](const DaemonState::Fields& f) { return f.competitionModeExpiresAt.has_value(); }));
}

}  // namespace
}  // namespace mirelane
