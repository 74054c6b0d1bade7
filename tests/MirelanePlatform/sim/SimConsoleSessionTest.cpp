#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "MirelanePlatform/linux/LogindConsoleSession.h"
#include "MirelanePlatform/sim/SimConsoleSession.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "support/TempRoot.h"

using namespace mirelane;
using namespace mirelane::testing;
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

TEST(SimConsoleSession, FrontApplicationLockAndDisplayFollowTheTestsScript) {
    TempRoot root;
    SimConsoleSession console;
    EXPECT_EQ(console.frontApplicationId(), std::nullopt);
    EXPECT_EQ(console.screenLocked(), false);
    EXPECT_FALSE(console.displayAsleep());
    console.setFrontApplication("com.example.Game");
    console.setScreenLocked(std::nullopt);
    console.setDisplayAsleep(true);
    EXPECT_EQ(console.frontApplicationId(), "com.example.Game");
    EXPECT_EQ(console.screenLocked(), std::nullopt);
    EXPECT_TRUE(console.displayAsleep());
}

TEST(SimConsoleSession, TheSandboxFileOverridesWhatItNames) {
    TempRoot root;
    SimConsoleSession console;
    console.logIn(501, "kid");
    console.setFrontApplication("com.example.Game");
    const auto script = simcontrol::scriptPath(SimConsoleSession::kFacility);
    std::filesystem::create_directories(script.parent_path());

    struct Case {
        const char* file;
        std::optional<Owner> owner;
        std::optional<std::string> front;
        std::optional<bool> locked;
        bool asleep;
    };
    const Case cases[] = {
        {R"({})", Owner{501, "kid"}, "com.example.Game", false, false},
        {R"({"owner":{"uid":502,"name":"ada"},"frontApp":"org.example.Editor"})", Owner{502, "ada"},
         "org.example.Editor", false, false},
        {R"({"owner":null,"frontApp":null,"screenLocked":true,"displayAsleep":true})", std::nullopt, std::nullopt, true,
         true},
        {R"({"owner":{"uid":0},"screenLocked":null})", Owner{0, std::nullopt}, "com.example.Game", std::nullopt, false},
        // Values of the wrong kind are ignored (and noted in the log).
        {R"({"owner":{"uid":-3},"frontApp":7,"screenLocked":"yes","displayAsleep":1})", Owner{501, "kid"},
         "com.example.Game", false, false},
        {R"(not json)", Owner{501, "kid"}, "com.example.Game", false, false},
    };
    for (const auto& c : cases) {
        overwriteFile(script, c.file);
        EXPECT_EQ(console.consoleOwner(), c.owner) << c.file;
        EXPECT_EQ(console.frontApplicationId(), c.front) << c.file;
        EXPECT_EQ(console.screenLocked(), c.locked) << c.file;
        EXPECT_EQ(console.displayAsleep(), c.asleep) << c.file;
    }
    EXPECT_NE(fileContents(simcontrol::logPath(SimConsoleSession::kFacility)).find("frontApp is not a text"),
              std::string::npos);
}
