#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"
#include "mirelaned/http/RouteRecords.h"

using namespace mirelane;
using nlohmann::json;

namespace {
template <class T>
bool decodes(std::string_view text) {
    return wireJSONDecoder().decode<T>(text).has_value();
}
json encoded(const auto& value) {
    auto text = daemonReplyJSONEncoder().encode(value);
    EXPECT_TRUE(text.has_value());
    return json::parse(text.value_or("null"));
}
}  // namespace

TEST(RouteRecords, DecodeRequiredAndOptionalMembersAsTheAPIExpects) {
    struct Case {
        const char* what;
        std::function<bool()> decoded;
        bool expect;
    };
    const std::vector<Case> cases = {
        {"add: required only", [] { return decodes<AddRuleRequest>(R"({"type":"app","target":"x","action":"block"})"); }, true},
        {"add: schedule without endTime",
         [] { return decodes<AddRuleRequest>(R"({"type":"a","target":"x","action":"b","schedule":{"daysOfWeek":[1],"startTime":"08:00"}})"); }, false},
        {"add: daysOfWeek as text",
         [] { return decodes<AddRuleRequest>(R"({"type":"a","target":"x","action":"b","schedule":{"daysOfWeek":"1","startTime":"08:00","endTime":"09:00"}})"); }, false},
        {"add: dailyMinutes 1.5", [] { return decodes<AddRuleRequest>(R"({"type":"a","target":"x","action":"b","dailyMinutes":1.5})"); }, false},
        {"add: target missing", [] { return decodes<AddRuleRequest>(R"({"type":"a","action":"b"})"); }, false},
        {"toggle: enabled as text", [] { return decodes<ToggleRuleRequest>(R"({"id":"r","enabled":"true"})"); }, false},
        {"toggle: extra member", [] { return decodes<ToggleRuleRequest>(R"({"id":"r","enabled":false,"x":1})"); }, true},
        {"remove: id null", [] { return decodes<RemoveRuleRequest>(R"({"id":null})"); }, false},
        {"alert: without kind", [] { return decodes<EventAlertRequest>(R"({"cat":"block"})"); }, false},
        {"visits: without recent", [] { return decodes<WebActivityFile>(R"({"date":"2026-01-02","visits":{"a.com":3}})"); }, true},
        {"visits: ts as a date text",
         [] { return decodes<WebActivityFile>(R"({"date":"d","visits":{},"recent":[{"ts":"2026-01-02T00:00:00Z","domain":"a"}]})"); }, false},
        {"visits: one malformed entry",
         [] { return decodes<WebActivityFile>(R"({"date":"d","visits":{},"recent":[{"ts":1,"domain":"a"},{"ts":2}]})"); }, false},
        {"visits: count as text", [] { return decodes<WebActivityFile>(R"({"date":"d","visits":{"a":"3"}})"); }, false},
        {"snapshot: time limit minutes as text",
         [] { return decodes<PolicySnapshotResponse>(R"({"blockedApps":[],"blockedDomains":[],"blockedCategories":[],"allowedApps":[],"timeLimits":[{"appName":"a","dailyMinutes":"60"}]})"); }, false},
        {"snapshot: allowedApps missing",
         [] { return decodes<PolicySnapshotResponse>(R"({"blockedApps":[],"blockedDomains":[],"blockedCategories":[],"timeLimits":[]})"); }, false},
        {"not an object", [] { return decodes<RemoveRuleRequest>(R"(["id"])"); }, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.decoded(), c.expect) << c.what;
}

TEST(RouteRecords, DecodedValuesCarryTheirMembers) {
    auto add = wireJSONDecoder().decode<AddRuleRequest>(
        R"({"type":"app","target":"Safari","action":"limit","dailyMinutes":null,
            "schedule":{"daysOfWeek":[1,7],"startTime":"08:00","endTime":"17:30"}})");
    ASSERT_TRUE(add.has_value());
    EXPECT_EQ(add->target, "Safari");
    EXPECT_FALSE(add->dailyMinutes.has_value());
    ASSERT_TRUE(add->schedule.has_value());
    EXPECT_EQ(add->schedule->daysOfWeek, (std::vector<std::int64_t>{1, 7}));
    EXPECT_EQ(add->schedule->endTime, "17:30");

    auto alert = wireJSONDecoder().decode<EventAlertRequest>(R"({"cat":"block","kind":"app","detail":null})");
    ASSERT_TRUE(alert.has_value());
    EXPECT_FALSE(alert->target || alert->app || alert->detail);

    auto visits = wireJSONDecoder().decode<WebActivityFile>(
        R"({"date":"2026-01-02","visits":{"a.com":3},"recent":[{"ts":1767225600.5,"domain":"a.com"}]})");
    ASSERT_TRUE(visits.has_value());
    ASSERT_TRUE(visits->recent.has_value());
    EXPECT_EQ(toUnixSeconds(visits->recent->at(0).date()), 1767225600.5);
    EXPECT_EQ(visits->visits.at("a.com"), 3);
}

TEST(RouteRecords, EncodeOptionalMembersOnlyWhenPresent) {
    EXPECT_EQ(encoded(RuleResponse{true, "R-1", std::nullopt}), json::parse(R"({"success":true,"ruleId":"R-1"})"));
    EXPECT_EQ(encoded(RuleResponse{false, std::nullopt, "bad"}), json::parse(R"({"success":false,"error":"bad"})"));
    EXPECT_EQ(encoded(ScreenTimeResponse{42, {{{"name", "Safari"}, {"minutes", "40"}}}}),
              json::parse(R"({"totalMinutes":42,"apps":[{"name":"Safari","minutes":"40"}]})"));
    EXPECT_EQ(encoded(WebActivityResponse{"today", {{"a.com", 3}}}),
              json::parse(R"({"window":"today","entries":[{"domain":"a.com","requestCount":3}]})"));
    EXPECT_EQ(encoded(PolicySnapshotResponse{{"Steam"}, {"x.com"}, {"games"}, {}, {{"Safari", 60}}}),
              json::parse(R"({"blockedApps":["Steam"],"blockedDomains":["x.com"],"blockedCategories":["games"],
                              "allowedApps":[],"timeLimits":[{"appName":"Safari","dailyMinutes":60}]})"));
    EXPECT_EQ(encoded(AddRuleRequest{"app", "x", "block", 30, std::nullopt}),
              json::parse(R"({"type":"app","target":"x","action":"block","dailyMinutes":30})"));
}
