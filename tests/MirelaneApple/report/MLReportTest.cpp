#include "MirelaneApple/report/MLReport.h"

#include <thread>

#include <gtest/gtest.h>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/RecordCheck.h"
#include "MirelaneApple/report/DeviceIdentitySource.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using testing::at;
using testing::encoded;
using Type = MLReport::ReportType;

constexpr const char* kDeviceId = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=";

RuleAckReport sampleAck() {
    return {"cmd-9", "block_domain", "ok", "Blocked roblox.com\nDomains blocked: roblox.com", "roblox.com", {},
            {"roblox.com"}, {}, {}, {}};
}

MLReport ackReport(std::optional<std::string> deviceName) {
    return {kDeviceId, at("2026-01-02T03:04:05.678Z"), Type::ruleAck, sampleAck(), std::move(deviceName)};
}

constexpr const char* kAckData =
    R"({"ruleAck":{"_0":{"allowedApps":[],"blockedApps":[],"blockedCategories":[],"blockedDomains":["roblox.com"],)"
    R"("status":"ok","summary":"Blocked roblox.com\nDomains blocked: roblox.com","target":"roblox.com",)"
    R"("timeLimits":[],"tool":"block_domain","toolId":"cmd-9"}}})";

TEST(MLReport, EncodesSortedWithWholeSecondUTCDates) {
    // Whatever the machine's zone, the date is UTC with a Z and no fraction.
    testing::ScopedTimeZone zone("America/Los_Angeles");
    EXPECT_EQ(encoded(ackReport("Emma's MacBook Air")),
              std::string(R"({"data":)") + kAckData + R"(,"deviceId":")" + kDeviceId +
                  R"(","deviceName":"Emma's MacBook Air","timestamp":"2026-01-02T03:04:05Z","type":"ruleAck"})");
    EXPECT_EQ(encoded(ackReport(std::nullopt)),
              std::string(R"({"data":)") + kAckData + R"(,"deviceId":")" + kDeviceId +
                  R"(","timestamp":"2026-01-02T03:04:05Z","type":"ruleAck"})");
}

TEST(MLReport, GoldenReports) {
    struct Case {
        const char* name;
        MLReport report;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"time limit",
         {kDeviceId, at("2026-06-10T17:45:00Z"), Type::timeLimitReached, TimeLimitReport{"Roblox", 60, 61}, "Mac"},
         std::string(R"({"data":{"timeLimitReached":{"_0":{"appName":"Roblox","limitMinutes":60,"usedMinutes":61}}},)") +
             R"("deviceId":")" + kDeviceId +
             R"(","deviceName":"Mac","timestamp":"2026-06-10T17:45:00Z","type":"timeLimitReached"})"},
        {"daily summary for the summary cache, without deviceName",
         {kDeviceId, at("2026-06-10T18:00:00.999Z"), Type::dailySummary,
          DailySummaryReport{75,
                             {{"Minecraft", "com.mojang.minecraftlauncher", 60, at("2026-06-10T18:00:00Z")}},
                             {{"youtube.com (video)", 10, 7}},
                             std::vector<WebActivityEntry>{},
                             std::vector<WebActivityEntry>{{"khanacademy.org", 5, 3}},
                             std::nullopt,
                             4,
                             std::vector<BlockedEntry>{{"gaming", "roblox.com", 4, std::vector<std::string>{"gaming"}}}},
          std::nullopt},
         std::string(R"({"data":{"dailySummary":{"_0":{"blockedAttempts":4,)") +
             R"("topApps":[{"appName":"Minecraft","bundleId":"com.mojang.minecraftlauncher","lastUsed":"2026-06-10T18:00:00Z","minutesUsed":60}],)" +
             R"("topBlocked":[{"categories":["gaming"],"category":"gaming","count":4,"target":"roblox.com"}],)" +
             R"j("topDomains":[{"domain":"youtube.com (video)","minutesSpent":10,"requestCount":7}],)j" +
             R"("topDomainsLast30m":[{"domain":"khanacademy.org","minutesSpent":5,"requestCount":3}],"topDomainsLast5m":[],)" +
             R"("totalScreenMinutes":75}}},"deviceId":")" + kDeviceId +
             R"(","timestamp":"2026-06-10T18:00:00Z","type":"dailySummary"})"},
        {"site attention under its kind text",
         {kDeviceId, at("2026-06-10T09:00:00Z"), Type::siteAttentionAlert,
          SiteAttentionReport{"www.roblox.com", 20, 20, "gaming"}, "Emma's Mac mini"},
         std::string(R"({"data":{"siteAttention":{"_0":{"category":"gaming","host":"www.roblox.com","minutesToday":20,)") +
             R"("thresholdMinutes":20}}},"deviceId":")" + kDeviceId +
             R"(","deviceName":"Emma's Mac mini","timestamp":"2026-06-10T09:00:00Z","type":"siteAttentionAlert"})"},
        {"open tabs",
         {kDeviceId, at("2026-06-10T09:00:00Z"), Type::openTabs,
          OpenTabsReport{{TabEntry{"1", "Chrome", "www.youtube.com", "https://www.youtube.com/", std::nullopt, "YouTube",
                                   at("2026-06-10T08:00:00Z"), 2, TabEntry::Fidelity::confirmed, 600}},
                         std::nullopt, OpenTabsReport::Trigger::requested, at("2026-06-10T08:59:30Z")},
          "Mac"},
         std::string(R"({"data":{"openTabs":{"_0":{"snapshotAt":"2026-06-10T08:59:30Z","tabs":[{"browser":"Chrome",)") +
             R"("dwellSeconds":600,"fidelity":"confirmed","host":"www.youtube.com","openedAt":"2026-06-10T08:00:00Z",)" +
             R"("tabId":"1","title":"YouTube","url":"https://www.youtube.com/","windowId":2}],"triggeredBy":"requested"}}},)" +
             R"("deviceId":")" + kDeviceId + R"(","deviceName":"Mac","timestamp":"2026-06-10T09:00:00Z","type":"openTabs"})"},
        {"blocked attempt with only a reason",
         {kDeviceId, at("2026-06-10T09:00:00Z"), Type::blockedAttempt,
          BlockedAttemptReport{"DNS Protection", std::nullopt, "DNS tampered on: Wi-Fi, Ethernet"}, ""},
         std::string(R"({"data":{"blockedAttempt":{"_0":{"appName":"DNS Protection","reason":"DNS tampered on: Wi-Fi, Ethernet"}}},)") +
             R"("deviceId":")" + kDeviceId + R"(","deviceName":"","timestamp":"2026-06-10T09:00:00Z","type":"blockedAttempt"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encoded(c.report), c.json);
        // Decoding is the exact inverse (dates are already whole seconds in the text).
        EXPECT_EQ(testing::reencoded<MLReport>(c.json), c.json);
    }
}

TEST(MLReport, DeviceNameIsOptional) {
    const std::string head = std::string(R"({"data":)") + kAckData + R"(,"deviceId":"k","timestamp":"2026-01-02T03:04:05Z","type":"ruleAck")";
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {head + "}", std::nullopt},
        {head + R"(,"deviceName":null})", std::nullopt},
        {head + R"(,"deviceName":""})", std::string()},
        {head + R"(,"deviceName":"Mac"})", std::string("Mac")},
    };
    for (const auto& [json, name] : cases) {
        SCOPED_TRACE(json);
        auto r = wireJSONDecoder().decode<MLReport>(json);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->deviceName, name);
        EXPECT_EQ(r->timestamp, at("2026-01-02T03:04:05Z"));
        EXPECT_EQ(r->type, Type::ruleAck);
        EXPECT_EQ(encoded(*r).find("null"), std::string::npos);
    }
}

TEST(MLReport, DecodingFailsAtTheFirstBadMemberInFieldOrder) {
    const std::string data = kAckData;
    struct Case {
        std::string json;
        DecodingError::Kind kind;
        std::vector<std::string> path;
        std::string key;
    };
    const std::vector<Case> cases = {
        {R"({"data":)" + data + R"(,"deviceId":"k","type":"ruleAck"})", DecodingError::Kind::keyNotFound, {}, "timestamp"},
        {R"({"data":)" + data + R"(,"type":"ruleAck"})", DecodingError::Kind::keyNotFound, {}, "deviceId"},
        {R"({"deviceId":"k","timestamp":"2026-01-02T03:04:05Z","type":"ruleAck"})", DecodingError::Kind::keyNotFound, {}, "data"},
        {R"({"data":)" + data + R"(,"deviceId":null,"timestamp":"2026-01-02T03:04:05Z","type":"ruleAck"})",
         DecodingError::Kind::valueNotFound, {"deviceId"}, ""},
        {R"({"data":)" + data + R"(,"deviceId":"k","timestamp":1767323045,"type":"ruleAck"})",
         DecodingError::Kind::typeMismatch, {"timestamp"}, ""},
        {R"({"data":)" + data + R"(,"deviceId":"k","timestamp":"2026-01-02T03:04:05Z","type":"newApp"})",
         DecodingError::Kind::dataCorrupted, {"type"}, ""},
        {R"({"data":)" + data + R"(,"deviceId":"k","timestamp":"2026-01-02T03:04:05Z","type":"RuleAck"})",
         DecodingError::Kind::dataCorrupted, {"type"}, ""},
        {R"({"data":{},"deviceId":"k","timestamp":"2026-01-02T03:04:05Z","type":"bogus"})",
         DecodingError::Kind::dataCorrupted, {"type"}, ""},
        {R"({"data":{},"deviceId":"k","timestamp":"2026-01-02T03:04:05Z","type":"ruleAck"})",
         DecodingError::Kind::typeMismatch, {"data"}, ""},
        {R"({"data":)" + data + R"(,"deviceId":"k","timestamp":"2026-01-02T03:04:05Z","type":"ruleAck","deviceName":7})",
         DecodingError::Kind::typeMismatch, {"deviceName"}, ""},
        {R"(["not a report"])", DecodingError::Kind::typeMismatch, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = wireJSONDecoder().decode<MLReport>(c.json);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind) << r.error().text();
        EXPECT_EQ(r.error().codingPath, c.path) << r.error().text();
        EXPECT_EQ(r.error().key, c.key);
    }
    auto invalidKind = wireJSONDecoder().decode<MLReport>(
        R"({"data":)" + data + R"(,"deviceId":"k","timestamp":"2026-01-02T03:04:05Z","type":"newApp"})");
    ASSERT_FALSE(invalidKind.has_value());
    EXPECT_NE(invalidKind.error().description.find("newApp"), std::string::npos);
}

TEST(MLReport, KindAndPayloadAreNotCompared) {
    const std::string json =
        R"({"data":{"openTabs":{"_0":{"snapshotAt":"2026-06-10T08:59:30Z","tabs":[],"triggeredBy":"requested"}}},)"
        R"("deviceId":"k","timestamp":"2026-01-02T03:04:05Z","type":"ruleAck"})";
    auto r = wireJSONDecoder().decode<MLReport>(json);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->type, Type::ruleAck);
    EXPECT_EQ(r->data.alternative(), ReportData::Alternative::openTabs);
    EXPECT_EQ(encoded(*r), json);

    auto newAppKind = wireJSONDecoder().decode<MLReport>(
        R"({"data":{"newApp":{"_0":{"appName":"a","bundleId":"b","detectedAt":"2026-06-10T05:28:00.5Z"}}},)"
        R"("deviceId":"k","timestamp":"2026-01-02T03:04:05+02:00","type":"newAppDetected"})");
    ASSERT_TRUE(newAppKind.has_value()) << newAppKind.error().text();
    EXPECT_EQ(newAppKind->type, Type::newAppDetected);
    EXPECT_EQ(newAppKind->timestamp, at("2026-01-02T01:04:05Z"));
}

TEST(MLReport, ReportTypeTextsAreExact) {
    const std::vector<std::string> texts = {"appUsage",           "webActivity",          "dailySummary",
                                            "newAppDetected",     "blockedAttempt",       "timeLimitReached",
                                            "focusedStat",        "ruleAck",              "siteAttentionAlert",
                                            "sysextApprovalNeeded", "openTabs",           "screenTimeStatus"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(wireText(static_cast<Type>(i)), texts[i]);
        EXPECT_EQ(fromWireText<Type>(texts[i]), static_cast<Type>(i));
    }
    for (const char* other : {"newApp", "siteAttention", "sysextApproval", "RuleAck", "ruleack", "", "ruleAck "})
        EXPECT_FALSE(fromWireText<Type>(other).has_value()) << other;
}

class FixedIdentity : public DeviceIdentitySource {
public:
    std::string deviceDisplayName() const override { return "Emma's MacBook Air"; }
};

TEST(MLReport, ReportForParentsCarriesTheDisplayNameUnlessItHasOne) {
    FixedIdentity identity;
    auto filled = encodeReportForParents(ackReport(std::nullopt), identity);
    ASSERT_TRUE(filled.has_value());
    EXPECT_EQ(*filled, encoded(ackReport("Emma's MacBook Air")));

    // A name already present, even an empty one, is kept.
    auto kept = encodeReportForParents(ackReport(""), identity);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(*kept, encoded(ackReport("")));
}

TEST(MLReport, ReportsEncodeConcurrentlyThroughTheSharedEncoder) {
    const std::string expected = encoded(ackReport("Mac"));
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] {
            std::string last;
            for (int n = 0; n < 200; ++n) {
                auto out = wireJSONEncoder().encode(ackReport("Mac"));
                last = out ? *out : std::string();
                if (last.empty()) break;
            }
            results[i] = last;
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace mirelane
