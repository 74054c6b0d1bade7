#include <gtest/gtest.h>

#include <thread>

#include "MirelanePlatform/sim/SimConsoleSession.h"
#include "mirelaned/core/ConsoleUser.h"
#include "mirelaned/core/DaemonHealth.h"
#include "support/FakeClock.h"

using namespace mirelane;
using mirelane::testing::FakeClock;

TEST(DaemonHealth, UptimeIsWholeSecondsSinceCreation) {
    FakeClock clock;
    DaemonHealth health(clock);
    EXPECT_EQ(health.startTime(), clock.now());
    EXPECT_EQ(health.uptimeSeconds(), 0);
    clock.advance(std::chrono::milliseconds(59'999));
    EXPECT_EQ(health.uptimeSeconds(), 59);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(health.uptimeSeconds(), 60);
    EXPECT_EQ(health.uptimeSeconds(health.startTime() - std::chrono::seconds(5)), 0) << "a clock set back gives 0";
}

TEST(DaemonHealth, CountersStartEmptyAndAreSafeAcrossThreads) {
    FakeClock clock;
    DaemonHealth health(clock);
    EXPECT_EQ(health.lastSummaryUpload(), std::nullopt);
    EXPECT_EQ(health.parentCryptosReady(), 0);
    std::thread writer([&] {
        for (int i = 1; i <= 200; ++i) {
            health.setLastSummaryUpload(clock.now() + std::chrono::seconds(i));
            health.setParentCryptosReady(i % 3);
        }
    });
    for (int i = 0; i < 200; ++i) {
        (void)health.lastSummaryUpload();
        (void)health.parentCryptosReady();
    }
    writer.join();
    EXPECT_EQ(health.lastSummaryUpload(), clock.now() + std::chrono::seconds(200));
    EXPECT_EQ(health.parentCryptosReady(), 2);
}

TEST(ConsoleUser, RootAtTheConsoleOrAnUnknownOwnerMeansNobody) {
    SimConsoleSession console;
    EXPECT_EQ(consoleUserUID(console), std::nullopt);
    EXPECT_EQ(consoleUserName(console), std::nullopt);
    console.logIn(501, "kid");
    EXPECT_EQ(consoleUserUID(console), 501u);
    EXPECT_EQ(consoleUserName(console), "kid");
    console.setUnavailable();
    EXPECT_EQ(consoleUserUID(console), std::nullopt);
}

TEST(ConsoleUser, UsageIsTrackedForTheKidOnlyWhileTheKidIsAtTheScreen) {
    enum class AtScreen { nobody, kid, other, unknown };
    struct Case {
        std::optional<std::string> kidAccount;
        std::optional<uid_t> kidUID;
        AtScreen atScreen;
        std::optional<std::string> tracked;
    };
    const std::vector<Case> cases = {
        {"kid", 501, AtScreen::kid, "kid"},
        {"kid", 501, AtScreen::other, std::nullopt},
        {"kid", 501, AtScreen::nobody, std::nullopt},
        {"kid", std::nullopt, AtScreen::nobody, "kid"},  // kid's uid unresolvable, nobody at the screen
        {"kid", std::nullopt, AtScreen::unknown, "kid"},
        {"kid", std::nullopt, AtScreen::other, std::nullopt},
        {std::nullopt, std::nullopt, AtScreen::other, "parent"},  // no kid account: whoever is there
        {"", 501, AtScreen::other, "parent"},
        {std::nullopt, std::nullopt, AtScreen::nobody, std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SimConsoleSession console;
        switch (c.atScreen) {
            case AtScreen::nobody: console.showLoginWindow(); break;
            case AtScreen::kid: console.logIn(501, "kid"); break;
            case AtScreen::other: console.logIn(502, "parent"); break;
            case AtScreen::unknown: console.setUnavailable(); break;
        }
        EXPECT_EQ(trackedConsoleUser(console, c.kidAccount, c.kidUID), c.tracked) << "case " << i;
    }
}
