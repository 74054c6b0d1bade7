#include <gtest/gtest.h>

#include <limits>

#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "support/TempRoot.h"

using namespace mirelane;
using mirelane::testing::ScopedTimeZone;

TEST(Clock, ConversionsSaturateInsteadOfOverflowing) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(minutesToSecondsSaturating(2).count(), 120);
    EXPECT_EQ(minutesToSecondsSaturating(kMax).count(), kMax);
    EXPECT_EQ(minutesToSecondsSaturating(std::numeric_limits<std::int64_t>::min()).count(),
              std::numeric_limits<std::int64_t>::min());
    Date now = fromUnixSeconds(1'700'000'000);
    EXPECT_EQ(addSaturating(now, std::chrono::seconds(kMax)), Date::max());
    EXPECT_EQ(addSaturating(now, std::chrono::seconds(-kMax)), Date::min());
    EXPECT_EQ(toUnixSecondsFloor(addSaturating(now, std::chrono::seconds(60))), 1'700'000'060);
    EXPECT_EQ(fromUnixSeconds(1e300), Date::max());
    EXPECT_DOUBLE_EQ(toUnixSeconds(fromUnixSeconds(1.5)), 1.5);
    EXPECT_EQ(toUnixSecondsFloor(fromUnixSeconds(-0.5)), -1);
}

// The cheaper whole-second reading never gives a second the exact clock did
// not show around it, also across second boundaries (reads for a little over
// one second, so at least one boundary falls among them).
TEST(Clock, WholeSecondReadingMatchesTheExactClock) {
    const Clock& clock = Clock::system();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
    std::size_t reads = 0;
    while (std::chrono::steady_clock::now() < until) {
        const std::int64_t before = toUnixSecondsFloor(clock.now());
        const std::int64_t reading = toUnixSecondsFloor(clock.nowToTheSecond());
        const std::int64_t after = toUnixSecondsFloor(clock.now());
        ASSERT_GE(reading, before);
        ASSERT_LE(reading, after);
        ++reads;
    }
    EXPECT_GT(reads, 1000u);
}

TEST(LocalCalendar, DaysWeekdaysAndTimesFollowTheLocalZone) {
    ScopedTimeZone tz("America/New_York");
    // 2026-03-02 03:30 UTC is Sunday 2026-03-01 22:30 in New York.
    Date d = fromUnixSeconds(1'772'422'200);
    EXPECT_EQ(LocalCalendar::dayString(d), "2026-03-01");
    EXPECT_EQ(LocalCalendar::timeOfDay(d), "22:30");
    EXPECT_EQ(LocalCalendar::weekday(d), 7);
    EXPECT_EQ(LocalCalendar::breakDownUTC(d).weekday, 1);
}

TEST(LocalCalendar, StartOfDayOnADaylightSavingDayIsLocalMidnight) {
    ScopedTimeZone tz("Europe/Berlin");
    // 2026-03-29: clocks go from 02:00 to 03:00; the day has 23 hours.
    auto noon = LocalCalendar::fromLocal(2026, 3, 29, 12, 0, 0);
    ASSERT_TRUE(noon);
    Date start = LocalCalendar::startOfDay(*noon);
    EXPECT_EQ(LocalCalendar::timeOfDay(start), "00:00");
    EXPECT_EQ(LocalCalendar::dayString(start), "2026-03-29");
    auto next = LocalCalendar::parseDay("2026-03-30");
    ASSERT_TRUE(next);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::hours>(*next - start).count(), 23);
    EXPECT_FALSE(LocalCalendar::parseDay("2026-3-30"));
    EXPECT_FALSE(LocalCalendar::parseDay("2026-13-01"));
}
