// Dates far from now on every path that carries one: a policy reply, a
// parent's command and its server message, a report. Every RFC 3339 date
// reads; one past what the time type can count stands for its end, and
// writes back as a date as far off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/commands/MLCommand.h"
#include "MirelaneApple/report/MLReport.h"
#include "MirelaneApple/wire/MLServerMessage.h"
#include "MirelaneApple/wire/PolicyResponse.h"

namespace mirelane {
namespace {

using nlohmann::json;

struct FarDate {
    const char* text;              // as the peer sends it
    std::optional<Date> expected;  // as it reads; none: past what the time type counts
    const char* writtenAs;         // as it is written back
};

// Whether the date read stands for the one written: the same Date when the
// time type counts it, else the far date it writes back as.
void expectReadAs(const FarDate& c, Date read) {
    if (c.expected) EXPECT_EQ(read, *c.expected) << c.text;
    else EXPECT_EQ(formatISO8601(read), c.writtenAs) << c.text;
}

Date utc(int year, unsigned month, unsigned day, int hour = 0) {
    using namespace std::chrono;
    return Date(sys_days(year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)}) +
                hours(hour));
}

std::vector<FarDate> farDates() {
    return {
        {"0001-01-01T00:00:00Z", Date::min(), "0001-01-01T00:00:00Z"},
        {"1677-01-01T00:00:00Z", std::nullopt, "1677-01-01T00:00:00Z"},
        {"1677-12-31T12:00:00Z", utc(1677, 12, 31, 12), "1677-12-31T12:00:00Z"},
        {"1970-01-01T00:00:00Z", Date{}, "1970-01-01T00:00:00Z"},
        {"2262-01-01T00:00:00Z", utc(2262, 1, 1), "2262-01-01T00:00:00Z"},
        {"2262-12-31T23:59:59Z", std::nullopt, "2262-12-31T23:59:59Z"},
        {"9999-12-31T23:59:59Z", Date::max(), "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:59.999+01:00", std::nullopt, "9999-12-31T22:59:59Z"},
        {"0001-01-01T00:00:00-05:00", std::nullopt, "0001-01-01T05:00:00Z"},
        {"0000-12-31T23:59:59Z", Date::min(), "0001-01-01T00:00:00Z"},  // before the text form's first
        {"9999-12-31T23:59:59-01:00", Date::max(), "9999-12-31T23:59:59Z"},  // after its last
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
        expectReadAs(c, *allow.expiresAt);
        EXPECT_EQ(allow.isExpired(now), std::string_view(c.writtenAs) < "2026-06-10") << c.text;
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
        ASSERT_TRUE(decoded->get<MLCommand::Case::syncPolicy>()->rules[0].expiresAt) << c.text;
        expectReadAs(c, *decoded->get<MLCommand::Case::syncPolicy>()->rules[0].expiresAt);

        const json message = {{"messageId", "m1"},
                              {"expiresAt", c.text},
                              {"envelope",
                               {{"senderPublicKey", "AAAA"}, {"payload", "e30="}, {"signature", "c2ln"}, {"timestamp", c.text}}}};
        const auto server = wireJSONDecoder().decode<MLServerMessage>(message.dump());
        ASSERT_TRUE(server) << c.text << ": " << server.error().text();
        ASSERT_TRUE(server->expiresAt) << c.text;
        expectReadAs(c, *server->expiresAt);
        expectReadAs(c, server->envelope.timestamp);
    }
}

TEST(FarDates, ReportsWriteAFarDateAsFarAndReadItBack) {
    for (const FarDate& c : farDates()) {
        MLReport report;
        report.deviceId = "device";
        report.timestamp = c.expected ? *c.expected : *parseISO8601(c.text, true);
        report.type = MLReport::ReportType::ruleAck;
        report.data = RuleAckReport{"cmd-1", "sync_policy", "ok", "synced", "", {}, {}, {}, {}, {}};
        const auto text = wireJSONEncoder().encode(report);
        ASSERT_TRUE(text) << c.text;
        EXPECT_EQ(json::parse(*text).value("timestamp", ""), c.writtenAs) << c.text;
        const auto back = wireJSONDecoder().decode<MLReport>(*text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().text();
        EXPECT_EQ(back->timestamp, report.timestamp) << c.text;
    }
}

// Dates past what the time type counts keep their order among themselves and
// with every other date, and write back as they came, in the text form and
// in the plain coder's seconds alike: two of them read as the same end, and
// a window opened in 9999 counted as opened no later than an allow of 3000.
TEST(FarDates, KeepTheirOrderAndTheirText) {
    const std::vector<std::string> ascending = {
        "0001-01-01T00:00:00Z", "0001-01-01T00:00:01Z", "0500-06-15T12:00:00Z", "1677-09-21T00:13:37Z",
        "1677-09-21T00:13:38Z", "1677-09-21T00:13:39Z", "1677-12-31T12:00:00Z", "1970-01-01T00:00:00Z",
        "2026-06-10T00:00:00Z", "2262-04-11T23:43:09Z", "2262-04-11T23:43:10Z", "2262-04-11T23:47:16Z",
        "2262-04-11T23:47:17Z", "3000-01-01T00:00:00Z", "3000-01-01T00:00:01Z", "9999-06-01T00:00:00Z",
        "9999-12-31T23:59:58Z", "9999-12-31T23:59:59Z",
    };
    std::optional<Date> before;
    for (const std::string& text : ascending) {
        const auto read = parseISO8601(text, true);
        ASSERT_TRUE(read) << text;
        if (before) EXPECT_LT(*before, *read) << text;
        before = read;
        EXPECT_EQ(formatISO8601(*read), text);
        // The plain coder writes seconds since 2001: a far date as far off.
        MLReport report;
        report.deviceId = "device";
        report.timestamp = *read;
        report.type = MLReport::ReportType::ruleAck;
        report.data = RuleAckReport{"cmd-1", "sync_policy", "ok", "synced", "", {}, {}, {}, {}, {}};
        const auto written = plainJSONEncoder().encode(report);
        ASSERT_TRUE(written) << text;
        const auto back = plainJSONDecoder().decode<MLReport>(*written);
        ASSERT_TRUE(back) << text << ": " << back.error().text();
        // Seconds in a double: a date the time type counts comes back within
        // a microsecond, a far one exactly.
        EXPECT_LE(std::llabs((back->timestamp - *read).count()), 1000) << text;
        if (text < "1677-09-21T00:13:38Z" || text > "2262-04-11T23:43:09Z") EXPECT_EQ(back->timestamp, *read) << text;
    }
    EXPECT_EQ(*parseISO8601("9999-12-31T23:59:59Z", false), Date::max());
    EXPECT_EQ(*parseISO8601("0001-01-01T00:00:00Z", false), Date::min());
}

}  // namespace
}  // namespace mirelane
