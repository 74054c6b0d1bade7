#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "SiftwallFixture.h"
#include "Siftwall/DomainVisits.h"
#include "Siftwall/HostNames.h"

using namespace mirelane;
using namespace std::chrono_literals;

TEST(HostNames, LocalAndPrivateHostsAndSiteNames) {
    for (const char* host : {"printer.local", "printer.local.", "4.3.2.1.in-addr.arpa", "10.1.2.3", "127.0.0.1",
                             "169.254.1.1", "172.16.0.1", "172.31.9.9", "192.168.0.1", "224.0.0.251", "239.1.1.1",
                             "255.255.255.255", "::1", "ff02::fb", "FE80::1", "fd12::1", "fc00:1::"})
        EXPECT_TRUE(hostnames::isLocalOrPrivateHost(host)) << host;
    for (const char* host : {"fd.example", "fcbarcelona.com", "172.32.0.1", "11.0.0.1", "example.com"})
        EXPECT_FALSE(hostnames::isLocalOrPrivateHost(host)) << host;
    EXPECT_EQ(hostnames::apexOf("A.B.Example.COM"), "example.com");
    EXPECT_EQ(hostnames::apexOf("Localhost"), "localhost");
    EXPECT_EQ(hostnames::apexOf("a.b.c.d"), "c.d");
    EXPECT_EQ(hostnames::apexOf("x.example.com."), "example.com");
}

TEST_F(SiftwallTest, VisitsCountOncePerSitePerMinute) {
    mirelane::testing::ScopedTimeZone tz("UTC");
    LocalCalendar::resetTimeZone();
    clock.set(fromUnixSeconds(1'767'268'800));  // 2026-01-01 12:00 UTC
    provider->startVisitPersistence();
    for (const char* host : {"printer.local", "192.168.1.2", "203.0.113.9", "::1", "mirelane.app", "www.mirelane.app"})
        provider->recordVisit(host);
    EXPECT_TRUE(provider->visitTables().counts.empty());

    provider->recordVisit("www.Example.com");
    clock.advance(59s);
    provider->recordVisit("example.com");  // the same site within the minute
    auto tables = provider->visitTables();
    EXPECT_EQ(tables.counts, (std::map<std::string, std::int64_t>{{"example.com", 1}}));
    clock.advance(1s);
    provider->recordVisit("cdn.example.com");  // 60 s after the counted one
    tables = provider->visitTables();
    EXPECT_EQ(tables.counts.at("example.com"), 2);
    ASSERT_EQ(tables.recent.size(), 2u);
    EXPECT_EQ(tables.day, "2026-01-01");

    // Across midnight: yesterday's tables go first, within the minute or not.
    clock.set(fromUnixSeconds(1'767'311'990));  // 23:59:50
    provider->recordVisit("night.test");
    clock.advance(20s);  // 00:00:10
    provider->recordVisit("night.test");
    tables = provider->visitTables();
    EXPECT_EQ(tables.day, "2026-01-02");
    EXPECT_EQ(tables.counts, (std::map<std::string, std::int64_t>{{"night.test", 1}}));
    EXPECT_EQ(tables.recent.size(), 1u);
}

TEST_F(SiftwallTest, TheDaysVisitsAreFlushedAndRestored) {
    mirelane::testing::ScopedTimeZone tz("UTC");
    LocalCalendar::resetTimeZone();
    clock.set(fromUnixSeconds(1'767'268'800));
    provider->startVisitPersistence();
    const auto file = Paths::appSupport() / "domain_visits.json";
    provider->flushVisits();
    EXPECT_FALSE(std::filesystem::exists(file));  // nothing counted: nothing written

    provider->recordVisit("early.test");
    clock.advance(40min);
    provider->recordVisit("late.test");
    provider->flushVisits();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto stored = plainJSONDecoder().decode<DomainVisitSummary>(mirelane::testing::fileContents(file));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->date, "2026-01-01");
    EXPECT_EQ(stored->visits.size(), 2u);
    ASSERT_TRUE(stored->recent);
    EXPECT_EQ(stored->recent->size(), 1u);  // the early one is older than 35 minutes

    // A restart the same day continues; a site seen just before counts again.
    auto restarted = make();
    restarted->startVisitPersistence();
    EXPECT_EQ(logged("restored 2 domain visit entries (recent=1)").size(), 1u);
    restarted->recordVisit("late.test");
    EXPECT_EQ(restarted->visitTables().counts.at("late.test"), 2);

    // A file without "recent": the counts only.
    mirelane::testing::overwriteFile(file, R"({"date":"2026-01-01","visits":{"a.test":3}})");
    auto third = make();
    third->startVisitPersistence();
    EXPECT_EQ(logged("restored 1 domain visit entries (recent=0)").size(), 1u);

    // Another day's file: nothing restored, nothing logged.
    clock.advance(24h);
    auto nextDay = make();
    nextDay->startVisitPersistence();
    EXPECT_TRUE(nextDay->visitTables().counts.empty());
    EXPECT_EQ(logged("restored").size(), 2u);
}
