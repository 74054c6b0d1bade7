#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/RecordCodingDetail.h"  // lists of rules at the top
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/policy/PolicyRule.h"
#include "MirelanePlatform/base/LocalCalendar.h"
#include "support/FakeClock.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using Kind = DecodingError::Kind;
using Path = std::vector<std::string>;
using mirelane::testing::ScopedTimeZone;

PolicyRule fullRule() {
    return PolicyRule{"6F9619FF-8B86-D011-B42D-00C04FC964FF",
                      PolicyRule::RuleType::category,
                      "gaming",
                      PolicyRule::RuleAction::allow,
                      PolicyRule::RuleSchedule{{1, 7}, "22:00", "07:00"},
                      PolicyRule::TimeLimit{30, 12},
                      fromUnixSeconds(1'738'346'400),
                      fromUnixSeconds(1'738'350'000),
                      std::vector<std::string>{"Minecraft", "roblox.com"},
                      true};
}

TEST(PolicyRule, RoundTripsThroughEveryCoder) {
    const PolicyRule rule = fullRule();
    for (const JSONEncoder* enc : {&wireJSONEncoder(), &daemonStateJSONEncoder(), &plainJSONEncoder()}) {
        const JSONDecoder& dec = enc == &wireJSONEncoder()        ? wireJSONDecoder()
                                 : enc == &plainJSONEncoder()     ? plainJSONDecoder()
                                                                  : daemonStateJSONDecoder();
        auto text = enc->encode(rule);
        ASSERT_TRUE(text);
        auto back = dec.decode<PolicyRule>(*text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(back->id, rule.id);
        EXPECT_EQ(back->type, rule.type);
        EXPECT_EQ(back->target, rule.target);
        EXPECT_EQ(back->action, rule.action);
        ASSERT_TRUE(back->schedule);
        EXPECT_EQ(back->schedule->daysOfWeek, rule.schedule->daysOfWeek);
        EXPECT_EQ(back->schedule->startTime, "22:00");
        EXPECT_EQ(back->schedule->endTime, "07:00");
        ASSERT_TRUE(back->timeLimit);
        EXPECT_EQ(back->timeLimit->dailyMinutes, 30);
        EXPECT_EQ(back->timeLimit->usedMinutes, 12);
        EXPECT_EQ(back->createdAt, rule.createdAt);
        EXPECT_EQ(back->expiresAt, rule.expiresAt);
        EXPECT_EQ(back->except, rule.except);
        EXPECT_TRUE(back->enabled);
    }
    auto wire = wireJSONEncoder().encode(rule);
    ASSERT_TRUE(wire);
    auto tree = nlohmann::json::parse(*wire);
    EXPECT_EQ(tree["type"], "category");
    EXPECT_EQ(tree["action"], "allow");
    EXPECT_EQ(tree["createdAt"], "2025-01-31T18:00:00Z");
}

TEST(PolicyRule, AbsentOptionalsAreNotWritten) {
    PolicyRule rule{"r", PolicyRule::RuleType::device, "device", PolicyRule::RuleAction::timeLimit,
                    std::nullopt, std::nullopt, fromUnixSeconds(0), std::nullopt, std::nullopt, false};
    auto text = wireJSONEncoder().encode(rule);
    ASSERT_TRUE(text);
    auto tree = nlohmann::json::parse(*text);
    for (const char* key : {"schedule", "timeLimit", "expiresAt", "except"}) EXPECT_FALSE(tree.contains(key)) << key;
    EXPECT_EQ(tree["enabled"], false);
    EXPECT_EQ(tree.size(), 6u);
}

nlohmann::json ruleJSON() {
    return nlohmann::json::parse(R"({"id":"r1","type":"app","target":"Safari","action":"block",
        "createdAt":"2025-01-31T18:00:00.250Z","enabled":true})");
}

TEST(PolicyRule, DecodingFollowsThePlainKeyedForm) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        std::optional<Kind> kind;  // absent: decodes
        Path path = {};
        std::string description = {};
    };
    const std::vector<Case> cases = {
        {"as given", [](auto&) {}, std::nullopt},
        {"schedule null", [](auto& j) { j["schedule"] = nullptr; }, std::nullopt},
        {"further member", [](auto& j) { j["colour"] = "red"; }, std::nullopt},
        {"capitalised type", [](auto& j) { j["type"] = "App"; }, Kind::dataCorrupted, {"type"},
         "Cannot initialize RuleType from invalid String value App"},
        {"unknown action", [](auto& j) { j["action"] = "deny"; }, Kind::dataCorrupted, {"action"},
         "Cannot initialize RuleAction from invalid String value deny"},
        {"no enabled", [](auto& j) { j.erase("enabled"); }, Kind::keyNotFound, {}, "No value associated with key \"enabled\"."},
        {"no createdAt", [](auto& j) { j.erase("createdAt"); }, Kind::keyNotFound, {}},
        {"no id", [](auto& j) { j.erase("id"); }, Kind::keyNotFound, {}},
        {"enabled null", [](auto& j) { j["enabled"] = nullptr; }, Kind::valueNotFound, {"enabled"}},
        {"enabled as text", [](auto& j) { j["enabled"] = "true"; }, Kind::typeMismatch, {"enabled"}},
        {"schedule lacks endTime", [](auto& j) { j["schedule"] = {{"daysOfWeek", {1}}, {"startTime", "08:00"}}; },
         Kind::keyNotFound, {"schedule"}},
        {"time limit lacks used", [](auto& j) { j["timeLimit"] = {{"dailyMinutes", 30}}; }, Kind::keyNotFound, {"timeLimit"}},
        {"day as text", [](auto& j) { j["schedule"] = {{"daysOfWeek", {"1"}}, {"startTime", "a"}, {"endTime", "b"}}; },
         Kind::typeMismatch, {"schedule", "daysOfWeek", "Index 0"}},
        {"except holds a number", [](auto& j) { j["except"] = {"a", 2}; }, Kind::typeMismatch, {"except", "Index 1"}},
        {"createdAt with a blank", [](auto& j) { j["createdAt"] = "2025-01-31 18:00:00Z"; }, Kind::dataCorrupted,
         {"createdAt"}, "Expected ISO8601 date string, got 2025-01-31 18:00:00Z"},
        {"bad type before missing enabled", [](auto& j) { j["type"] = "x"; j.erase("enabled"); }, Kind::dataCorrupted, {"type"}},
    };
    for (const auto& c : cases) {
        auto j = ruleJSON();
        c.change(j);
        auto r = wireJSONDecoder().decode<PolicyRule>(j.dump());
        if (!c.kind) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_FALSE(r->schedule);
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, *c.kind) << c.name << ": " << r.error().text();
        EXPECT_EQ(r.error().codingPath, c.path) << c.name << ": " << r.error().text();
        if (!c.description.empty()) {
            EXPECT_EQ(r.error().description, c.description) << c.name;
        }
    }
}

TEST(PolicyRule, AListOfRulesFailsWithItsFirstBadRule) {
    auto good = ruleJSON();
    auto bad = ruleJSON();
    bad.erase("enabled");
    nlohmann::json list = {good, bad, bad};
    auto r = wireJSONDecoder().decode<std::vector<PolicyRule>>(list.dump());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().codingPath, Path{"Index 1"});
}

TEST(PolicyRule, ClosedSetsConvertFromAndToTheirTexts) {
    EXPECT_EQ(fromWireText<PolicyRule::RuleAction>("autoCloseRecreational"), PolicyRule::RuleAction::autoCloseRecreational);
    EXPECT_EQ(wireText(PolicyRule::RuleAction::timeLimit), "timeLimit");
    EXPECT_EQ(fromWireText<PolicyRule::RuleType>("device"), PolicyRule::RuleType::device);
    EXPECT_FALSE(fromWireText<PolicyRule::RuleType>("Device"));
}

TEST(PolicyRule, ExpiredFromTheInstantOfExpiry) {
    mirelane::testing::FakeClock clock(fromUnixSeconds(1'800'000'000));
    PolicyRule rule = fullRule();
    rule.expiresAt = std::nullopt;
    EXPECT_FALSE(rule.isExpired(clock));
    rule.expiresAt = clock.now();
    EXPECT_TRUE(rule.isExpired(clock));
    rule.expiresAt = clock.now() + std::chrono::seconds(1);
    EXPECT_FALSE(rule.isExpired(clock));
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(rule.isExpired(clock));
}

TEST(PolicyRule, TimeLimitRemainingAndExhausted) {
    struct Case {
        std::int64_t daily, used, remaining;
        bool exhausted;
    };
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    for (const Case& c : std::vector<Case>{{30, 45, 0, true},
                                           {30, 29, 1, false},
                                           {0, 0, 0, true},
                                           {30, -5, 35, false},
                                           {kMax, -1, kMax, false},
                                           {kMin, kMax, 0, true}}) {
        PolicyRule::TimeLimit t{c.daily, c.used};
        EXPECT_EQ(t.remainingMinutes(), c.remaining) << c.daily << "/" << c.used;
        EXPECT_EQ(t.isExhausted(), c.exhausted) << c.daily << "/" << c.used;
    }
}

struct WindowCase {
    std::vector<std::int64_t> days;
    const char* start;
    const char* end;
    int year, month, day, hour, minute;  // local time in the pinned zone
    bool active;
};

void checkWindows(const std::vector<WindowCase>& cases) {
    for (const auto& c : cases) {
        auto at = LocalCalendar::fromLocal(c.year, c.month, c.day, c.hour, c.minute);
        ASSERT_TRUE(at);
        PolicyRule::RuleSchedule s{c.days, c.start, c.end};
        EXPECT_EQ(s.isActive(*at), c.active) << c.start << "-" << c.end << " on " << c.year << "-" << c.month << "-"
                                              << c.day << " " << c.hour << ":" << c.minute;
    }
}

TEST(RuleSchedule, SameDayAndPastMidnightWindows) {
    ScopedTimeZone tz("America/New_York");
    // 2026-03-02 is a Monday, 2026-03-06 a Friday, 2026-03-08 a Sunday.
    checkWindows({
        {{1}, "08:00", "20:00", 2026, 3, 2, 8, 0, true},
        {{1}, "08:00", "20:00", 2026, 3, 2, 19, 59, true},
        {{1}, "08:00", "20:00", 2026, 3, 2, 20, 0, false},
        {{1}, "08:00", "20:00", 2026, 3, 2, 7, 59, false},
        {{1}, "08:00", "20:00", 2026, 3, 3, 9, 0, false},
        {{5}, "22:00", "07:00", 2026, 3, 6, 22, 0, true},
        {{5}, "22:00", "07:00", 2026, 3, 6, 23, 59, true},
        {{5}, "22:00", "07:00", 2026, 3, 7, 0, 0, true},
        {{5}, "22:00", "07:00", 2026, 3, 7, 6, 59, true},
        {{5}, "22:00", "07:00", 2026, 3, 7, 7, 0, false},
        {{5}, "22:00", "07:00", 2026, 3, 6, 6, 0, false},
        {{4, 5}, "22:00", "07:00", 2026, 3, 6, 6, 0, true},
        {{7}, "21:00", "07:00", 2026, 3, 9, 2, 0, true},   // Monday morning: yesterday is 7
        {{7}, "21:00", "07:00", 2026, 3, 8, 2, 0, false},  // Sunday morning needs day 6
        {{6}, "21:00", "07:00", 2026, 3, 8, 2, 0, true},
        {{}, "00:00", "23:59", 2026, 3, 2, 12, 0, false},
        {{0, 8}, "00:00", "23:59", 2026, 3, 2, 12, 0, false},
        {{1, 2, 3, 4, 5, 6, 7}, "10:00", "10:00", 2026, 3, 2, 10, 0, false},
        {{1}, "20:00", "24:00", 2026, 3, 2, 23, 59, true},
        {{1}, "20:00", "24:00", 2026, 3, 3, 0, 0, false},
        // "9:00" sorts after "10:00": the window is read as past midnight.
        {{1}, "9:00", "17:00", 2026, 3, 2, 12, 0, false},
        {{1}, "9:00", "17:00", 2026, 3, 2, 16, 0, false},
        {{1}, "9:00", "17:00", 2026, 3, 3, 16, 0, true},
    });
}

TEST(RuleSchedule, FollowsLocalTimeOnDaylightSavingDays) {
    ScopedTimeZone tz("America/New_York");
    // 2026-03-08 (Sunday): clocks jump from 02:00 to 03:00. 2026-11-01 (Sunday): back from 02:00 to 01:00.
    checkWindows({
        {{6}, "22:00", "03:00", 2026, 3, 8, 1, 59, true},
        {{6}, "22:00", "03:00", 2026, 3, 8, 3, 0, false},
        {{7}, "01:00", "03:00", 2026, 3, 8, 1, 30, true},
        {{7}, "01:00", "03:00", 2026, 3, 8, 3, 30, false},
        {{7}, "01:00", "02:00", 2026, 11, 1, 1, 30, true},
        {{6}, "23:00", "01:30", 2026, 11, 1, 1, 15, true},
    });
    // Both 01:30s of the autumn day are inside a 01:00-02:00 window.
    auto first = LocalCalendar::fromLocal(2026, 11, 1, 0, 30);
    ASSERT_TRUE(first);
    PolicyRule::RuleSchedule s{{7}, "01:00", "02:00"};
    EXPECT_FALSE(s.isActive(*first));
    EXPECT_TRUE(s.isActive(*first + std::chrono::hours(1)));
    EXPECT_TRUE(s.isActive(*first + std::chrono::hours(2)));  // 01:30 again, standard time
    EXPECT_FALSE(s.isActive(*first + std::chrono::hours(3)));
}

TEST(RuleSchedule, UsesTheMachinesZone) {
    const Date at = fromUnixSeconds(1'772'422'200);  // 2026-03-02 03:30 UTC, a Monday
    PolicyRule::RuleSchedule mondayNight{{1}, "03:00", "04:00"};
    {
        ScopedTimeZone tz("UTC");
        EXPECT_TRUE(mondayNight.isActive(at));
    }
    {
        ScopedTimeZone tz("Asia/Tokyo");  // 12:30 Monday there
        EXPECT_FALSE(mondayNight.isActive(at));
    }
}

}  // namespace
}  // namespace mirelane
