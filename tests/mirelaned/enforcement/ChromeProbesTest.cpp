// Whether Chrome runs, and the restart reminder the status snapshot clears
// once the browser has started again or quit.

#include <gtest/gtest.h>

#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "mirelaned/enforcement/ChromeProbes.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::StateWorld;

TEST(ChromeProbes, AskTheProcessLookup) {
    mirelane::testing::TempRoot root;
    SimAppProcesses processes;
    EXPECT_FALSE(isChromeRunning(&processes));
    EXPECT_EQ(chromeProcessIDs(&processes), std::nullopt);
    // A helper process mentions Chrome; no main process runs.
    processes.addCommandLine("/Applications/Google Chrome.app/Contents/Frameworks/Google Chrome Helper --type=gpu");
    EXPECT_TRUE(isChromeRunning(&processes));
    EXPECT_EQ(chromeProcessIDs(&processes), std::nullopt);
    processes.setNamed("Google Chrome", {4100, 4000});
    EXPECT_EQ(chromeProcessIDs(&processes), 4100);
    EXPECT_FALSE(isChromeRunning(nullptr));
    EXPECT_EQ(chromeProcessIDs(nullptr), std::nullopt);
}

TEST(ChromeRestartPending, ClearedOnceChromeStartedAfterTheChangeOrQuit) {
    SimAppProcesses processes;
    StateWorld world;
    world.processes = &processes;
    auto state = world.start();
    const Date since = world.clock.now();
    auto pend = [&](std::optional<Date> at) {
        state->update([&](DaemonState::Fields& f) {
            f.chromeRestartPending = true;
            f.chromeRestartPendingSince = at;
        });
    };
    auto fields = [&] {
        return state->read([](const DaemonState::Fields& f) {
            return std::pair{f.chromeRestartPending, f.chromeRestartPendingSince};
        });
    };
    struct Case {
        const char* label;
        std::optional<Date> since;
        std::vector<pid_t> chrome;
        std::optional<Date> startedAt;
        bool pending;
    };
    const std::vector<Case> cases = {
        {"no moment recorded", std::nullopt, {}, std::nullopt, true},
        {"started before the change", since, {4000}, since - 10s, true},
        {"started at the change", since, {4000}, since, true},
        {"start time unreadable", since, {4001}, std::nullopt, true},
        {"started after the change", since, {4000}, since + 10s, false},
        {"not running", since, {}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        processes.setNamed("Google Chrome", c.chrome);
        if (c.startedAt && !c.chrome.empty()) processes.setStartTime(c.chrome.front(), *c.startedAt);
        pend(c.since);
        EXPECT_EQ(state->isChromeRestartPending(), c.pending) << c.label;
        const auto [flag, at] = fields();
        EXPECT_EQ(flag, c.pending) << c.label;
        EXPECT_EQ(at.has_value(), c.pending && c.since.has_value()) << c.label;
    }
    state->update([](DaemonState::Fields& f) { f.chromeRestartPending = false; });
    EXPECT_FALSE(state->isChromeRestartPending());
}

}  // namespace
}  // namespace mirelane
