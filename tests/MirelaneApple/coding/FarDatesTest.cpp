// Dates far from now on every path that carries one: a policy reply, a
// parent's command and its server message, a report. Every RFC 3339 date
// reads; one past what the time type can count stands for its end, and
// writes back as a date as far off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/commands/MLCommand.h"
#include "MirelaneApple/report/MLReport.h"
#include "MirelaneApple/wire/MLServerMessage.h"
#include "MirelaneApple/wire/PolicyResponse.h"

namespace mirelane {
namespace {

using nlohmann::json;

struct FarDate {
    const char* text;       // as the peer sends it
    Date expected;          // as it reads
    const char* writtenAs;  // as it is written back
};

Date utc(int year, unsigned month, unsigned day, int hour = 0) {
    using namespace std::chrono;
    return Date(sys_days(year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)}) +
                hours(hour));
}

std::vector<FarDate> farDates() {
    return {
        {"0001-01-01T00:00:00Z", Date::min(), "0001-01-01T00:00:00Z"},
        {"1677-01-01T00:00:00Z", Date::min(), "0001-01-01T00:00:00Z"},
        {"1677-12-31T12:00:00Z", utc(1677, 12, 31, 12), "1677-12-31T12:00:00Z"},
        {"1970-01-01T00:00:00Z", Date{}, "1970-01-01T00:00:00Z"},
        {"2262-01-01T00:00:00Z", utc(2262, 1, 1), "2262-01-01T00:00:00Z"},
        {"2262-12-31T23:59:59Z", Date::max(), "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:59Z", Date::max(), "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:59.999+01:00", Date::max(), "9999-12-31T23:59:59Z"},
        {"0001-01-01T00:00:00-05:00", Date::min(), "0001-01-01T00:00:00Z"},
    };
}

json rule(const std::string& id, const std::string& action, const char* expiresAt) {
    json r = {{"id", id},           {"type", "domain"},  {"target", id + ".example"},
              {"action", action},   {"createdAt", "2026-01-02T03:04:05Z"}, {"enabled", true}};
    if (expiresAt) r["expiresAt"] = expiresAt;
    return r;
}

TEST(FarDates, PolicyRepliesKeepEveryRuleAndAForeverAllowStaysForever) {
    const Date now = utc(2026, 6, 10);
    for (const FarDate& c : farDates()) {
        const json reply = {{"kid_id", "k"},
                            {"version", 7},
                            {"rules", {rule("allowed", "allow", c.text), rule("blocked", "block", nullptr)}}};
        const auto decoded = wireJSONDecoder().decode<PolicyResponse>(reply.dump());
        ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().text();
        ASSERT_TRUE(decoded->rules) << c.text;
        ASSERT_EQ(decoded->rules->size(), 2u) << c.text << ": the rule beside it arrives";
        const PolicyRule& allow = (*decoded->rules)[0];
        ASSERT_TRUE(allow.expiresAt) << c.text;
        EXPECT_EQ(*allow.expiresAt, c.expected) << c.text;
        EXPECT_EQ(allow.isExpired(now), c.expected < now) << c.text;
        // Written back (the policy file, the status), it reads the same.
        const auto text = wireJSONEncoder().encode(allow);
        ASSERT_TRUE(text) << c.text;
        EXPECT_EQ(json::parse(*text).value("expiresAt", ""), c.writtenAs) << c.text;
        const auto again = wireJSONDecoder().decode<PolicyRule>(*text);
        ASSERT_TRUE(again) << c.text;
        EXPECT_EQ(again->expiresAt, allow.expiresAt) << c.text;
    }
}

TEST(FarDates, CommandsAndTheirServerMessagesRead) {
    for (const FarDate& c : farDates()) {
        const json command = {{"syncPolicy", {{"_0", {{"rules", {rule("allowed", "allow", c.text)}}}}}}};
        const auto decoded = wireJSONDecoder().decode<MLCommand>(command.dump());
        ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().text();
        ASSERT_EQ(decoded->get<MLCommand::Case::syncPolicy>()->rules.size(), 1u) << c.text;
        EXPECT_EQ(decoded->get<MLCommand::Case::syncPolicy>()->rules[0].expiresAt, c.expected) << c.text;

        const json message = {{"messageId", "m1"},
                              {"expiresAt", c.text},
                              {"envelope",
                               {{"senderPublicKey", "AAAA"}, {"payload", "e30="}, {"signature", "c2ln"}, {"timestamp", c.text}}}};
        const auto server = wireJSONDecoder().decode<MLServerMessage>(message.dump());
        ASSERT_TRUE(server) << c.text << ": " << server.error().text();
        EXPECT_EQ(server->expiresAt, c.expected) << c.text;
        EXPECT_EQ(server->envelope.timestamp, c.expected) << c.text;
    }
}

TEST(FarDates, ReportsWriteAFarDateAsFarAndReadItBack) {
    for (const FarDate& c : farDates()) {
        MLReport report;
        report.deviceId = "device";
        report.timestamp = c.expected;
        report.type = MLReport::ReportType::ruleAck;
        report.data = RuleAckReport{"cmd-1", "sync_policy", "ok", "synced", "", {}, {}, {}, {}, {}};
        const auto text = wireJSONEncoder().encode(report);
        ASSERT_TRUE(text) << c.text;
        EXPECT_EQ(json::parse(*text).value("timestamp", ""), c.writtenAs) << c.text;
        const auto back = wireJSONDecoder().decode<MLReport>(*text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().text();
        EXPECT_EQ(back->timestamp, c.expected) << c.text;
    }
}

}  // namespace
}  // namespace mirelane
