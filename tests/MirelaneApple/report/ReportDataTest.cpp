#include "MirelaneApple/report/ReportData.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/RecordCheck.h"
#include "MirelaneApple/report/MLReport.h"

namespace mirelane {
namespace {

using testing::at;
using testing::encoded;

// One sample record per alternative, in declaration order.
std::vector<ReportData> everyAlternative() {
    return {
        ReportData(AppUsageReport{{{"Minecraft", "com.mojang", 5, at("2026-06-10T05:28:00Z")}}}),
        ReportData(WebActivityReport{{{"a.com", 1, 2}}}),
        ReportData(DailySummaryReport{1, {}, {}, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt}),
        ReportData(NewAppReport{"Fortnite", "com.epicgames.fortnite", std::nullopt, at("2026-06-10T05:28:00Z")}),
        ReportData(BlockedAttemptReport{std::nullopt, "roblox.com", "blocked"}),
        ReportData(TimeLimitReport{"Roblox", 60, 60}),
        ReportData(FocusedStatReport{"minutes_used", "Roblox", 12, "minutes", 1, std::nullopt}),
        ReportData(RuleAckReport{std::nullopt, "close_tab", "ok", "Closed", std::nullopt, {}, {}, {}, {}, {}}),
        ReportData(SiteAttentionReport{"www.youtube.com", 30, 30}),
        ReportData(SysextApprovalAlert{std::nullopt, "1.0.2"}),
        ReportData(OpenTabsReport{{}, std::nullopt, OpenTabsReport::Trigger::requested, at("2026-06-10T05:28:00Z")}),
        ReportData(ScreenTimeStatusReport{false, std::nullopt, std::nullopt, std::nullopt, 3}),
    };
}

TEST(ReportData, EveryAlternativeRoundTripsInTheOneMemberForm) {
    const auto all = everyAlternative();
    ASSERT_EQ(all.size(), ReportData::caseNames.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::string key(ReportData::caseNames[i]);
        SCOPED_TRACE(key);
        EXPECT_EQ(static_cast<std::size_t>(all[i].alternative()), i);
        EXPECT_EQ(all[i].key(), key);
        const auto text = encoded(all[i]);
        const auto tree = nlohmann::json::parse(text);
        ASSERT_EQ(tree.size(), 1u);
        ASSERT_TRUE(tree.contains(key));
        ASSERT_EQ(tree[key].size(), 1u);
        ASSERT_TRUE(tree[key].contains("_0"));
        EXPECT_TRUE(tree[key]["_0"].is_object());

        auto back = wireJSONDecoder().decode<ReportData>(text);
        ASSERT_TRUE(back.has_value()) << back.error().text();
        EXPECT_EQ(back->alternative(), all[i].alternative());
        EXPECT_EQ(encoded(*back), text);
    }
    EXPECT_EQ(encoded(ReportData(TimeLimitReport{"Roblox", 60, 61})),
              R"({"timeLimitReached":{"_0":{"appName":"Roblox","limitMinutes":60,"usedMinutes":61}}})");
}

TEST(ReportData, ThreeAlternativesAreNamedApartFromTheirReportKinds) {
    // Kind and alternative of the same order go together; all but three share their name.
    for (std::size_t i = 0; i < ReportData::caseNames.size(); ++i) {
        const auto kind = wireText(static_cast<MLReport::ReportType>(i));
        const auto alternative = ReportData::caseNames[i];
        SCOPED_TRACE(std::string(kind));
        if (i == 3) {
            EXPECT_EQ(kind, "newAppDetected");
            EXPECT_EQ(alternative, "newApp");
        } else if (i == 8) {
            EXPECT_EQ(kind, "siteAttentionAlert");
            EXPECT_EQ(alternative, "siteAttention");
        } else if (i == 9) {
            EXPECT_EQ(kind, "sysextApprovalNeeded");
            EXPECT_EQ(alternative, "sysextApproval");
        } else {
            EXPECT_EQ(kind, alternative);
        }
    }
}

TEST(ReportData, KeyCountMustBeExactlyOne) {
    const std::string ack = R"({"_0":{"tool":"t","status":"ok","summary":"s","blockedApps":[],"blockedDomains":[],)"
                            R"("blockedCategories":[],"allowedApps":[],"timeLimits":[]}})";
    const std::string web = R"({"_0":{"entries":[]}})";
    for (const std::string& json : std::vector<std::string>{
             "{}",
             R"({"unknown":)" + web + "}",
             R"({"appUsage":{"_0":{"entries":[]}},"webActivity":)" + web + "}",
             R"({"webActivity":)" + web + R"(,"appUsage":{"_0":{"entries":[]}}})",
             R"({"AppUsage":{"_0":{"entries":[]}}})",
             R"({"newAppDetected":{"_0":{"appName":"a","bundleId":"b","detectedAt":"2026-06-10T05:28:00Z"}}})",
             R"({"siteAttentionAlert":{"_0":{"host":"h","minutesToday":1,"thresholdMinutes":1}}})",
         }) {
        SCOPED_TRACE(json);
        auto r = wireJSONDecoder().decode<ReportData>(json);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, DecodingError::Kind::typeMismatch);
        EXPECT_EQ(r.error().description, "Invalid number of keys found, expected one.");
        EXPECT_TRUE(r.error().codingPath.empty());
    }

    // Members that name no alternative are not counted; "newApp" is the alternative's name.
    auto withExtra = wireJSONDecoder().decode<ReportData>(R"({"ruleAck":)" + ack + R"(,"newAppDetected":1,"x":null})");
    ASSERT_TRUE(withExtra.has_value()) << withExtra.error().text();
    EXPECT_EQ(withExtra->alternative(), ReportData::Alternative::ruleAck);
    auto newApp = wireJSONDecoder().decode<ReportData>(
        R"({"newApp":{"_0":{"appName":"a","bundleId":"b","detectedAt":"2026-06-10T05:28:00Z"}}})");
    ASSERT_TRUE(newApp.has_value());
    ASSERT_NE(newApp->get<NewAppReport>(), nullptr);
    EXPECT_EQ(newApp->get<NewAppReport>()->bundleId, "b");
}

TEST(ReportData, InnerObjectFailuresCarryTheirPath) {
    struct Case {
        const char* json;
        DecodingError::Kind kind;
        std::vector<std::string> path;
    };
    const std::vector<Case> cases = {
        {R"({"ruleAck":{}})", DecodingError::Kind::keyNotFound, {"ruleAck"}},
        {R"({"ruleAck":{"_0":null}})", DecodingError::Kind::valueNotFound, {"ruleAck", "_0"}},
        {R"({"ruleAck":[]})", DecodingError::Kind::typeMismatch, {"ruleAck"}},
        {R"({"ruleAck":"text"})", DecodingError::Kind::typeMismatch, {"ruleAck"}},
        {R"({"ruleAck":null})", DecodingError::Kind::valueNotFound, {"ruleAck"}},
        {R"({"timeLimitReached":{"_0":{"appName":"a","limitMinutes":1,"usedMinutes":"2"}}})",
         DecodingError::Kind::typeMismatch, {"timeLimitReached", "_0", "usedMinutes"}},
        {R"([{"ruleAck":{}}])", DecodingError::Kind::typeMismatch, {}},
        {R"("ruleAck")", DecodingError::Kind::typeMismatch, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = wireJSONDecoder().decode<ReportData>(c.json);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
        EXPECT_EQ(r.error().codingPath, c.path) << r.error().text();
        EXPECT_NE(r.error().description, "Invalid number of keys found, expected one.");
    }
    auto missing = wireJSONDecoder().decode<ReportData>(R"({"ruleAck":{}})");
    EXPECT_EQ(missing.error().key, "_0");

    // Other members of the inner object are ignored.
    auto extra = wireJSONDecoder().decode<ReportData>(
        R"({"sysextApproval":{"_0":{"newVersion":"2"},"_1":{"newVersion":"3"}}})");
    ASSERT_TRUE(extra.has_value());
    ASSERT_NE(extra->get<SysextApprovalAlert>(), nullptr);
    EXPECT_EQ(extra->get<SysextApprovalAlert>()->newVersion, "2");
}

}  // namespace
}  // namespace mirelane
