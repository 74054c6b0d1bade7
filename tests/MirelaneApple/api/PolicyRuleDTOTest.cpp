#include "MirelaneApple/api/PolicyRuleDTO.h"

#include <gtest/gtest.h>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/RecordCheck.h"

namespace mirelane {
namespace {

using testing::at;
using testing::checkRecord;
using testing::encoded;
using testing::opt;
using testing::RecordCase;
using Type = PolicyRule::RuleType;
using Action = PolicyRule::RuleAction;

PolicyRule limitRule() {
    PolicyRule rule;
    rule.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    rule.type = Type::app;
    rule.target = "Minecraft";
    rule.action = Action::timeLimit;
    rule.schedule = PolicyRule::RuleSchedule{{1, 2}, "08:00", "17:00"};
    rule.timeLimit = PolicyRule::TimeLimit{60, 25};
    rule.createdAt = at("2026-01-01T00:00:00Z");
    rule.expiresAt = at("2027-01-01T00:00:00Z");
    rule.except = std::vector<std::string>{"x"};
    rule.enabled = false;
    return rule;
}

TEST(PolicyRuleDTO, EveryFieldPresentOrAbsentRoundTrips) {
    checkRecord(RecordCase<PolicyRuleDTO>{
        {"r1", "device", "Downtime", "block", 60, true, "server", PolicyRule::RuleSchedule{{1, 7}, "21:00", "07:00"}},
        R"({"action":"block","dailyMinutes":60,"enabled":true,"id":"r1",)"
        R"("schedule":{"daysOfWeek":[1,7],"endTime":"07:00","startTime":"21:00"},)"
        R"("source":"server","target":"Downtime","type":"device"})",
        {"id", "type", "target", "action", "enabled"},
        {opt("dailyMinutes", &PolicyRuleDTO::dailyMinutes), opt("source", &PolicyRuleDTO::source),
         opt("schedule", &PolicyRuleDTO::schedule)}});

    checkRecord(RecordCase<PolicyRulesResponse>{
        {{{"r1", "domain", "roblox.com", "block", std::nullopt, true, std::nullopt}}},
        R"({"rules":[{"action":"block","enabled":true,"id":"r1","target":"roblox.com","type":"domain"}]})",
        {"rules"},
        {}});
}

TEST(PolicyRuleDTO, RuleToTransferRecordKeepsTheFlatFieldsAndTheSchedule) {
    const auto dto = PolicyRuleDTO::from(limitRule());
    EXPECT_EQ(encoded(dto), R"({"action":"timeLimit","dailyMinutes":60,"enabled":false,)"
                            R"("id":"6F9619FF-8B86-D011-B42D-00C04FC964FF",)"
                            R"("schedule":{"daysOfWeek":[1,2],"endTime":"17:00","startTime":"08:00"},)"
                            R"("target":"Minecraft","type":"app"})");

    PolicyRule plain = limitRule();
    plain.timeLimit.reset();
    plain.schedule.reset();
    plain.type = Type::device;
    plain.action = Action::autoCloseRecreational;
    const auto noLimit = PolicyRuleDTO::from(plain);
    EXPECT_FALSE(noLimit.dailyMinutes.has_value());
    EXPECT_FALSE(noLimit.source.has_value());
    EXPECT_FALSE(noLimit.schedule.has_value());
    EXPECT_EQ(noLimit.type, "device");
    EXPECT_EQ(noLimit.action, "autoCloseRecreational");
}

TEST(PolicyRuleDTO, TransferRecordToRuleFillsTheRest) {
    const Date now = at("2026-06-10T05:28:00.5Z");
    const auto rule = PolicyRuleDTO::from(limitRule()).toPolicyRule(now);
    EXPECT_EQ(rule.id, "6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(rule.type, Type::app);
    EXPECT_EQ(rule.target, "Minecraft");
    EXPECT_EQ(rule.action, Action::timeLimit);
    ASSERT_TRUE(rule.timeLimit.has_value());
    EXPECT_EQ(rule.timeLimit->dailyMinutes, 60);
    EXPECT_EQ(rule.timeLimit->usedMinutes, 0);
    EXPECT_EQ(rule.createdAt, now);
    ASSERT_TRUE(rule.schedule.has_value());
    EXPECT_EQ(rule.schedule->daysOfWeek, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(rule.schedule->startTime, "08:00");
    EXPECT_EQ(rule.schedule->endTime, "17:00");
    EXPECT_FALSE(rule.expiresAt.has_value());
    EXPECT_FALSE(rule.except.has_value());
    EXPECT_FALSE(rule.enabled);

    const auto noLimit = PolicyRuleDTO{"r2", "category", "gaming", "allow", std::nullopt, true, "x"}.toPolicyRule(now);
    EXPECT_FALSE(noLimit.timeLimit.has_value());
    EXPECT_FALSE(noLimit.schedule.has_value());
    EXPECT_EQ(noLimit.type, Type::category);
    EXPECT_EQ(noLimit.action, Action::allow);
    EXPECT_TRUE(noLimit.enabled);
}

TEST(PolicyRuleDTO, UnknownTextsFallBackToADomainBlock) {
    struct Case {
        const char* type;
        const char* action;
        Type wantType;
        Action wantAction;
    };
    for (const auto& c : std::vector<Case>{
             {"website", "block", Type::domain, Action::block},
             {"App", "allow", Type::domain, Action::allow},
             {"app", "deny", Type::app, Action::block},
             {"", "", Type::domain, Action::block},
             {"device", "timelimit", Type::device, Action::block},
         }) {
        SCOPED_TRACE(std::string(c.type) + "/" + c.action);
        const auto rule = PolicyRuleDTO{"r", c.type, "t", c.action, std::nullopt, true}.toPolicyRule(Date{});
        EXPECT_EQ(rule.type, c.wantType);
        EXPECT_EQ(rule.action, c.wantAction);
    }
}

}  // namespace
}  // namespace mirelane
