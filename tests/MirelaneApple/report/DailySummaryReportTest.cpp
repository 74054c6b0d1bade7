#include "MirelaneApple/report/DailySummaryReport.h"

#include <gtest/gtest.h>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/RecordCheck.h"

namespace mirelane {
namespace {

using testing::at;
using testing::checkRecord;
using testing::opt;
using testing::RecordCase;

AppUsageEntry sampleApp() { return {"Minecraft", "com.mojang.minecraftlauncher", 42, at("2026-06-10T05:28:00Z")}; }
WebActivityEntry sampleSite(std::string domain, std::int64_t minutes, std::int64_t visits) {
    return {std::move(domain), minutes, visits};
}

TEST(UsageReportRecords, EveryFieldPresentOrAbsentRoundTrips) {
    checkRecord(RecordCase<TimeLimitSummary>{
        {"Roblox", 60}, R"({"appName":"Roblox","dailyMinutes":60})", {"appName", "dailyMinutes"}, {}});

    checkRecord(RecordCase<RuleAckReport>{
        {"cmd-1", "block_app", "ok", "Blocked Roblox", "Roblox", {"Roblox"}, {"roblox.com"}, {"gaming"}, {"Khan Academy"},
         {{"Minecraft", 30}}},
        R"({"allowedApps":["Khan Academy"],"blockedApps":["Roblox"],"blockedCategories":["gaming"],)"
        R"("blockedDomains":["roblox.com"],"status":"ok","summary":"Blocked Roblox","target":"Roblox",)"
        R"("timeLimits":[{"appName":"Minecraft","dailyMinutes":30}],"tool":"block_app","toolId":"cmd-1"})",
        {"tool", "status", "summary", "blockedApps", "blockedDomains", "blockedCategories", "allowedApps", "timeLimits"},
        {opt("toolId", &RuleAckReport::toolId), opt("target", &RuleAckReport::target)}});

    checkRecord(RecordCase<FocusedStatReport>{
        {"block_count", "Roblox", 7, "times", 1, "a note"},
        R"({"metric":"block_count","notes":"a note","periodDays":1,"target":"Roblox","unit":"times","value":7})",
        {"metric", "target", "value", "unit", "periodDays"},
        {opt("notes", &FocusedStatReport::notes)}});

    checkRecord(RecordCase<AppUsageEntry>{
        sampleApp(),
        R"({"appName":"Minecraft","bundleId":"com.mojang.minecraftlauncher","lastUsed":"2026-06-10T05:28:00Z","minutesUsed":42})",
        {"appName", "bundleId", "minutesUsed", "lastUsed"},
        {}});

    checkRecord(RecordCase<AppUsageReport>{
        {{sampleApp()}},
        R"({"entries":[{"appName":"Minecraft","bundleId":"com.mojang.minecraftlauncher","lastUsed":"2026-06-10T05:28:00Z","minutesUsed":42}]})",
        {"entries"},
        {}});

    checkRecord(RecordCase<WebActivityEntry>{
        sampleSite("youtube.com (video)", 12, 30), R"j({"domain":"youtube.com (video)","minutesSpent":12,"requestCount":30})j",
        {"domain", "minutesSpent", "requestCount"}, {}});

    checkRecord(RecordCase<WebActivityReport>{
        {{sampleSite("a.com", 1, 2), sampleSite("b.com", 0, 5)}},
        R"({"entries":[{"domain":"a.com","minutesSpent":1,"requestCount":2},{"domain":"b.com","minutesSpent":0,"requestCount":5}]})",
        {"entries"},
        {}});

    checkRecord(RecordCase<BlockedEntry>{
        BlockedEntry{"gaming", "roblox.com", 3, std::vector<std::string>{"gaming", "social"}},
        R"({"categories":["gaming","social"],"category":"gaming","count":3,"target":"roblox.com"})",
        {"category", "target", "count"},
        {opt("categories", &BlockedEntry::categories)}});

    checkRecord(RecordCase<DailySummaryReport>{
        {95, {sampleApp()}, {sampleSite("a.com", 1, 2)}, std::vector{sampleSite("b.com", 3, 4)},
         std::vector{sampleSite("c.com", 5, 6)}, "notice", 2,
         std::vector{BlockedEntry{"blocklist", "?", 2, std::nullopt}}},
        R"({"blockedAttempts":2,"topApps":[{"appName":"Minecraft","bundleId":"com.mojang.minecraftlauncher",)"
        R"("lastUsed":"2026-06-10T05:28:00Z","minutesUsed":42}],"topBlocked":[{"category":"blocklist","count":2,"target":"?"}],)"
        R"("topDomains":[{"domain":"a.com","minutesSpent":1,"requestCount":2}],)"
        R"("topDomainsLast30m":[{"domain":"c.com","minutesSpent":5,"requestCount":6}],)"
        R"("topDomainsLast5m":[{"domain":"b.com","minutesSpent":3,"requestCount":4}],"topDomainsNotice":"notice",)"
        R"("totalScreenMinutes":95})",
        {"totalScreenMinutes", "topApps", "topDomains", "blockedAttempts"},
        {opt("topDomainsLast5m", &DailySummaryReport::topDomainsLast5m),
         opt("topDomainsLast30m", &DailySummaryReport::topDomainsLast30m),
         opt("topDomainsNotice", &DailySummaryReport::topDomainsNotice),
         opt("topBlocked", &DailySummaryReport::topBlocked)}});

    checkRecord(RecordCase<NewAppReport>{
        {"Fortnite", "com.epicgames.fortnite", "2BUA8C4S2C", at("2026-06-10T05:28:09Z")},
        R"({"appName":"Fortnite","bundleId":"com.epicgames.fortnite","detectedAt":"2026-06-10T05:28:09Z","teamId":"2BUA8C4S2C"})",
        {"appName", "bundleId", "detectedAt"},
        {opt("teamId", &NewAppReport::teamId)}});

    checkRecord(RecordCase<BlockedAttemptReport>{
        {"VPN", "example.com", "default route via tunnel utun3"},
        R"({"appName":"VPN","domain":"example.com","reason":"default route via tunnel utun3"})",
        {"reason"},
        {opt("appName", &BlockedAttemptReport::appName), opt("domain", &BlockedAttemptReport::domain)}});
}

TEST(UsageReportRecords, EmptyListsStayPresent) {
    // An empty topBlocked is an empty array, not an absent member; an empty
    // required list reads back as empty.
    DailySummaryReport summary{0, {}, {}, std::nullopt, std::nullopt, std::nullopt, 0, std::vector<BlockedEntry>{}};
    EXPECT_EQ(testing::encoded(summary),
              R"({"blockedAttempts":0,"topApps":[],"topBlocked":[],"topDomains":[],"totalScreenMinutes":0})");
    auto back = wireJSONDecoder().decode<DailySummaryReport>(testing::encoded(summary));
    ASSERT_TRUE(back.has_value());
    ASSERT_TRUE(back->topBlocked.has_value());
    EXPECT_TRUE(back->topBlocked->empty());
    EXPECT_FALSE(back->topDomainsLast5m.has_value());

    // A blocked entry without categories has exactly three members.
    EXPECT_EQ(testing::encoded(BlockedEntry{"gaming", "roblox.com", 1, std::nullopt}),
              R"({"category":"gaming","count":1,"target":"roblox.com"})");
}

TEST(UsageReportRecords, RefusesWhatTheFormDoesNotAllow) {
    struct Case {
        const char* name;
        const char* json;
        DecodingError::Kind kind;
        std::vector<std::string> path;
    };
    const std::vector<Case> cases = {
        {"fractional minutes", R"({"appName":"Roblox","dailyMinutes":1.5})", DecodingError::Kind::dataCorrupted,
         {"dailyMinutes"}},
        {"minutes as text", R"({"appName":"Roblox","dailyMinutes":"60"})", DecodingError::Kind::typeMismatch,
         {"dailyMinutes"}},
        {"minutes beyond 64 bits", R"({"appName":"Roblox","dailyMinutes":18446744073709551615})",
         DecodingError::Kind::dataCorrupted, {"dailyMinutes"}},
        {"key differs in letter case", R"({"AppName":"Roblox","dailyMinutes":60})", DecodingError::Kind::keyNotFound, {}},
        {"a list in place of a record", R"([1])", DecodingError::Kind::typeMismatch, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = wireJSONDecoder().decode<TimeLimitSummary>(c.json);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
        EXPECT_EQ(r.error().codingPath, c.path) << r.error().text();
    }
}

TEST(UsageReportRecords, ListElementFailuresNameTheElement) {
    // The rule acknowledgement's blockedApps is required even though it may be empty.
    auto noApps = wireJSONDecoder().decode<RuleAckReport>(
        R"({"tool":"t","status":"ok","summary":"s","blockedDomains":[],"blockedCategories":[],"allowedApps":[],"timeLimits":[]})");
    ASSERT_FALSE(noApps.has_value());
    EXPECT_EQ(noApps.error().kind, DecodingError::Kind::keyNotFound);
    EXPECT_EQ(noApps.error().key, "blockedApps");

    auto badElement = wireJSONDecoder().decode<DailySummaryReport>(
        R"({"totalScreenMinutes":1,"topApps":[],"topDomains":[{"domain":"a.com","minutesSpent":1,"requestCount":1},)"
        R"({"domain":"b.com","minutesSpent":1}],"blockedAttempts":0})");
    ASSERT_FALSE(badElement.has_value());
    EXPECT_EQ(badElement.error().kind, DecodingError::Kind::keyNotFound);
    EXPECT_EQ(badElement.error().key, "requestCount");
    EXPECT_EQ(badElement.error().codingPath, (std::vector<std::string>{"topDomains", "Index 1"}));

    auto badDate = wireJSONDecoder().decode<AppUsageEntry>(
        R"({"appName":"a","bundleId":"b","minutesUsed":1,"lastUsed":"2026-06-10 05:28:00Z"})");
    ASSERT_FALSE(badDate.has_value());
    EXPECT_EQ(badDate.error().kind, DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(badDate.error().description, "Expected ISO8601 date string, got 2026-06-10 05:28:00Z");
}

}  // namespace
}  // namespace mirelane
