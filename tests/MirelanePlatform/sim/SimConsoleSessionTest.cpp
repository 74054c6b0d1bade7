#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "MirelanePlatform/linux/LogindConsoleSession.h"
#include "MirelanePlatform/sim/SimConsoleSession.h"

using namespace mirelane;
using Owner = ConsoleSession::Owner;

TEST(SimConsoleSession, StartsAtTheLoginWindowAndFollowsTheScript) {
    SimConsoleSession console;
    EXPECT_EQ(console.consoleOwner(), (Owner{0, "root"}));
    console.logIn(501, "kid");
    EXPECT_EQ(console.consoleOwner(), (Owner{501, "kid"}));
    console.setUnavailable();
    EXPECT_EQ(console.consoleOwner(), std::nullopt);
    console.showLoginWindow();
    EXPECT_EQ(console.consoleOwner(), (Owner{0, "root"}));
}

TEST(SimConsoleSession, WatchersHearEachChangeUntilTheirWatchEnds) {
    SimConsoleSession console;
    std::vector<std::optional<Owner>> seenA, seenB;
    auto a = console.watch([&] { seenA.push_back(console.consoleOwner()); });
    auto b = console.watch([&] { seenB.push_back(console.consoleOwner()); });
    console.logIn(501, "kid");
    console.logIn(501, "kid");  // no change, no call
    b.reset();
    console.logIn(502, "parent");
    console.showLoginWindow();
    EXPECT_EQ(seenA, (std::vector<std::optional<Owner>>{Owner{501, "kid"}, Owner{502, "parent"}, Owner{0, "root"}}));
    EXPECT_EQ(seenB, (std::vector<std::optional<Owner>>{Owner{501, "kid"}}));
}

TEST(SimConsoleSession, AWatchMayOutliveItsSession) {
    auto console = std::make_unique<SimConsoleSession>();
    auto watch = console->watch([] {});
    console.reset();
    watch.reset();  // must not touch the destroyed session
    SUCCEED();
}

TEST(LogindConsoleSession, WithoutAnActiveUserSessionOnSeat0NobodyIsAtTheScreen) {
    // Meaningful only on a machine whose logind has no active session on
    // seat0 (a build machine or container); a desktop would show its user.
    std::error_code ec;
    if (std::filesystem::exists("/run/systemd/seats/seat0", ec)) GTEST_SKIP() << "seat0 is live here";
    LogindConsoleSession console;
    auto owner = console.consoleOwner();
    if (!std::filesystem::exists("/run/systemd/seats", ec)) {
        EXPECT_EQ(owner, std::nullopt) << "no logind state: the owner cannot be told";
    } else {
        EXPECT_EQ(owner, (Owner{0, "root"}));
    }
    auto watch = console.watch([] {});
    watch.reset();  // starts and stops its monitor thread cleanly
}
