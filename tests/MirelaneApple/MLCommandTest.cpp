#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/commands/MLCommand.h"

namespace mirelane {
namespace {

using Kind = DecodingError::Kind;
using Path = std::vector<std::string>;
using Case = MLCommand::Case;

constexpr const char* kRule =
    R"({"id":"r1","type":"domain","target":"example.com","action":"allow","createdAt":"2026-01-02T03:04:05Z",)"
    R"("expiresAt":"2026-01-02T04:04:05Z","enabled":true})";

// Every case in its wire form, with all of its payload's fields present.
struct WireCase {
    Case kind;
    std::string json;
};
std::vector<WireCase> everyCase() {
    return {
        {Case::blockApp, R"({"blockApp":{"_0":{"appName":"Steam","teamId":"MXGJJ98X76","bundleId":"com.valvesoftware.steam"}}})"},
        {Case::unblockApp, R"({"unblockApp":{"_0":{"appName":"Steam","durationMinutes":30}}})"},
        {Case::blockDomain, R"({"blockDomain":{"_0":{"domain":"example.com","category":"gaming"}}})"},
        {Case::unblockDomain, R"({"unblockDomain":{"_0":{"domain":"example.com","durationMinutes":-5}}})"},
        {Case::setTimeLimit, R"({"setTimeLimit":{"_0":{"appName":"Minecraft","category":"gaming","dailyMinutes":60}}})"},
        {Case::removeTimeLimit, R"({"removeTimeLimit":{"_0":{"appName":"Minecraft","category":"gaming"}}})"},
        {Case::setSchedule, R"({"setSchedule":{"_0":{"name":"School","daysOfWeek":[1,2,3,4,5],"startTime":"08:00",)"
                            R"("endTime":"15:00","blockedApps":["Steam"],"blockedDomains":["roblox.com"]}}})"},
        {Case::removeSchedule, R"({"removeSchedule":{"_0":{"name":"School"}}})"},
        {Case::getReport, R"({"getReport":{"_0":{"reportType":"openTabs","period":"today","target":"Safari"}}})"},
        {Case::listApps, R"({"listApps":{"_0":{"filter":"blocked"}}})"},
        {Case::closeTab, R"({"closeTab":{"_0":{"host":"youtube.com","browser":"Safari"}}})"},
        {Case::blockCategory, R"({"blockCategory":{"_0":{"category":"Gaming"}}})"},
        {Case::unblockCategory, R"({"unblockCategory":{"_0":{"category":"gaming","durationMinutes":1440,"except":["Roblox"]}}})"},
        {Case::competitionMode, R"({"competitionMode":{"_0":{"enabled":true,"durationMinutes":90}}})"},
        {Case::syncPolicy, std::string(R"({"syncPolicy":{"_0":{"rules":[)") + kRule + "]}}}"},
        {Case::setScreenTimeBudget, R"({"setScreenTimeBudget":{"_0":{"dailyMinutes":120}}})"},
        {Case::clearScreenTimeBudget, R"({"clearScreenTimeBudget":{"_0":{}}})"},
        {Case::setDowntime, R"({"setDowntime":{"_0":{"daysOfWeek":[1,7],"startTime":"21:00","endTime":"07:00"}}})"},
        {Case::clearDowntime, R"({"clearDowntime":{"_0":{}}})"},
        {Case::grantScreenTimeMinutes, R"({"grantScreenTimeMinutes":{"_0":{"minutes":9223372036854775807}}})"},
        {Case::autoCloseRecreational, R"({"autoCloseRecreational":{"_0":{"host":"twitch.tv"}}})"},
        {Case::removeAutoCloseRecreational, R"({"removeAutoCloseRecreational":{"_0":{"host":"twitch.tv"}}})"},
    };
}

TEST(MLCommand, EveryCaseDecodesFromItsWireFormAndEncodesBackAlike) {
    const auto cases = everyCase();
    ASSERT_EQ(cases.size(), MLCommand::caseNames.size());
    for (const auto& c : cases) {
        auto command = wireJSONDecoder().decode<MLCommand>(c.json);
        ASSERT_TRUE(command) << c.json << ": " << command.error().text();
        EXPECT_EQ(command->kind(), c.kind) << c.json;
        EXPECT_EQ(command->caseName(), MLCommand::caseNames[static_cast<std::size_t>(c.kind)]);
        auto encoded = wireJSONEncoder().encode(*command);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(nlohmann::json::parse(*encoded), nlohmann::json::parse(c.json)) << *encoded;
    }
}

TEST(MLCommand, PayloadFieldsArriveAsSent) {
    auto decode = [](const std::string& json) { return wireJSONDecoder().decode<MLCommand>(json).value(); };
    const auto cases = everyCase();
    auto at = [&](Case k) { return decode(cases[static_cast<std::size_t>(k)].json); };

    const auto blockApp = at(Case::blockApp);
    ASSERT_TRUE(blockApp.get<Case::blockApp>());
    EXPECT_EQ(blockApp.get<Case::blockApp>()->teamId, "MXGJJ98X76");
    EXPECT_FALSE(blockApp.get<Case::unblockApp>());

    EXPECT_EQ(at(Case::unblockDomain).get<Case::unblockDomain>()->durationMinutes, -5);
    const auto schedule = at(Case::setSchedule);
    EXPECT_EQ(schedule.get<Case::setSchedule>()->daysOfWeek, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(schedule.get<Case::setSchedule>()->blockedDomains, std::vector<std::string>{"roblox.com"});
    const auto report = at(Case::getReport);
    EXPECT_EQ(report.get<Case::getReport>()->reportType, MLCommand::ReportType::openTabs);
    EXPECT_EQ(report.get<Case::getReport>()->period, "today");
    EXPECT_EQ(report.get<Case::getReport>()->target, "Safari");
    const auto sync = at(Case::syncPolicy);
    ASSERT_EQ(sync.get<Case::syncPolicy>()->rules.size(), 1u);
    const PolicyRule& rule = sync.get<Case::syncPolicy>()->rules[0];
    EXPECT_EQ(rule.type, PolicyRule::RuleType::domain);
    EXPECT_EQ(rule.expiresAt, fromUnixSeconds(1'767'326'645));
    EXPECT_EQ(at(Case::grantScreenTimeMinutes).get<Case::grantScreenTimeMinutes>()->minutes,
              std::numeric_limits<std::int64_t>::max());

    // The two cases that share a payload stay apart.
    const auto on = at(Case::autoCloseRecreational);
    const auto off = at(Case::removeAutoCloseRecreational);
    EXPECT_NE(on.kind(), off.kind());
    EXPECT_EQ(on.get<Case::autoCloseRecreational>()->host, off.get<Case::removeAutoCloseRecreational>()->host);
    EXPECT_FALSE(on.get<Case::removeAutoCloseRecreational>());
}

TEST(MLCommand, BuiltCommandsEncodeInTheWireForm) {
    auto text = wireJSONEncoder().encode(MLCommand::make<Case::clearScreenTimeBudget>({}));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"clearScreenTimeBudget":{"_0":{}}})");
    text = wireJSONEncoder().encode(MLCommand::make<Case::competitionMode>({true, std::nullopt}));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"competitionMode":{"_0":{"enabled":true}}})");
    text = wireJSONEncoder().encode(MLCommand::make<Case::blockApp>({"Steam", std::nullopt, std::nullopt}));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"blockApp":{"_0":{"appName":"Steam"}}})");
}

struct DecodeCase {
    const char* name;
    std::string json;
    std::optional<Case> decodesAs;  // absent: fails with the kind and path below
    Kind kind = Kind::typeMismatch;
    Path path = {};
    std::string description = {};
};

constexpr const char* kInvalidKeys = "Invalid number of keys found, expected one.";

TEST(MLCommand, DecodingRulesAndFailures) {
    const std::vector<DecodeCase> cases = {
        // The command object.
        {"empty object", "{}", std::nullopt, Kind::typeMismatch, {}, kInvalidKeys},
        {"two valid cases", R"({"blockApp":{"_0":{"appName":"a"}},"blockDomain":{"_0":{"domain":"b"}}})", std::nullopt,
         Kind::typeMismatch, {}, kInvalidKeys},
        {"unknown member ignored", R"({"blockApp":{"_0":{"appName":"a"}},"version":2})", Case::blockApp},
        {"only unknown members", R"({"blockapp":{"_0":{"appName":"a"}},"x":1})", std::nullopt, Kind::typeMismatch, {},
         kInvalidKeys},
        {"capitalised case", R"({"BlockApp":{"_0":{"appName":"a"}}})", std::nullopt, Kind::typeMismatch, {}, kInvalidKeys},
        {"array", "[]", std::nullopt, Kind::typeMismatch},
        {"string", R"("blockApp")", std::nullopt, Kind::typeMismatch},
        {"number", "5", std::nullopt, Kind::typeMismatch},
        {"null", "null", std::nullopt, Kind::valueNotFound},
        {"not json", "{blockApp}", std::nullopt, Kind::dataCorrupted, {}, "The given data was not valid JSON."},
        // The case member and "_0".
        {"clearDowntime without _0", R"({"clearDowntime":{}})", std::nullopt, Kind::keyNotFound, {"clearDowntime"},
         "No value associated with key \"_0\"."},
        {"clearDowntime with null", R"({"clearDowntime":{"_0":null}})", Case::clearDowntime},
        {"clearDowntime with a number", R"({"clearDowntime":{"_0":5}})", Case::clearDowntime},
        {"clearScreenTimeBudget with members", R"({"clearScreenTimeBudget":{"_0":{"x":[1]}}})", Case::clearScreenTimeBudget},
        {"case holds text", R"({"blockApp":"Steam"})", std::nullopt, Kind::typeMismatch, {"blockApp"}},
        {"case holds null", R"({"blockApp":null})", std::nullopt, Kind::valueNotFound, {"blockApp"}},
        {"extra inner members", R"({"blockApp":{"_0":{"appName":"a"},"_1":{"x":1}}})", Case::blockApp},
        {"payload null", R"({"blockApp":{"_0":null}})", std::nullopt, Kind::valueNotFound, {"blockApp", "_0"}},
        // Payloads.
        {"teamId null", R"({"blockApp":{"_0":{"appName":"a","teamId":null}}})", Case::blockApp},
        {"time limit without minutes", R"({"setTimeLimit":{"_0":{"appName":"a"}}})", std::nullopt, Kind::keyNotFound,
         {"setTimeLimit", "_0"}, "No value associated with key \"dailyMinutes\"."},
        {"time limit with minutes only", R"({"setTimeLimit":{"_0":{"dailyMinutes":5}}})", Case::setTimeLimit},
        {"fractional minutes", R"({"setTimeLimit":{"_0":{"dailyMinutes":5.5}}})", std::nullopt, Kind::dataCorrupted,
         {"setTimeLimit", "_0", "dailyMinutes"}},
        {"minutes beyond 64 bits", R"({"setScreenTimeBudget":{"_0":{"dailyMinutes":9223372036854775808}}})", std::nullopt,
         Kind::dataCorrupted, {"setScreenTimeBudget", "_0", "dailyMinutes"}},
        {"schedule without name", R"({"setSchedule":{"_0":{"daysOfWeek":[1],"startTime":"a","endTime":"b"}}})",
         std::nullopt, Kind::keyNotFound, {"setSchedule", "_0"}},
        {"schedule without endTime", R"({"setSchedule":{"_0":{"name":"n","daysOfWeek":[1],"startTime":"a"}}})",
         std::nullopt, Kind::keyNotFound, {"setSchedule", "_0"}},
        {"schedule without lists", R"({"setSchedule":{"_0":{"name":"n","daysOfWeek":[],"startTime":"a","endTime":"b"}}})",
         Case::setSchedule},
        {"schedule day as text", R"({"setSchedule":{"_0":{"name":"n","daysOfWeek":[1,"2"],"startTime":"a","endTime":"b"}}})",
         std::nullopt, Kind::typeMismatch, {"setSchedule", "_0", "daysOfWeek", "Index 1"}},
        {"duration as text", R"({"unblockDomain":{"_0":{"domain":"d","durationMinutes":"30"}}})", std::nullopt,
         Kind::typeMismatch, {"unblockDomain", "_0", "durationMinutes"}},
        {"duration null", R"({"unblockDomain":{"_0":{"domain":"d","durationMinutes":null}}})", Case::unblockDomain},
        {"report type capitalised", R"({"getReport":{"_0":{"reportType":"OpenTabs"}}})", std::nullopt, Kind::dataCorrupted,
         {"getReport", "_0", "reportType"}, "Cannot initialize ReportType from invalid String value OpenTabs"},
        {"report type unknown", R"({"getReport":{"_0":{"reportType":"weekly"}}})", std::nullopt, Kind::dataCorrupted,
         {"getReport", "_0", "reportType"}},
        {"competition without enabled", R"({"competitionMode":{"_0":{}}})", std::nullopt, Kind::keyNotFound,
         {"competitionMode", "_0"}},
        {"competition off", R"({"competitionMode":{"_0":{"enabled":false}}})", Case::competitionMode},
        {"sync with no rules", R"({"syncPolicy":{"_0":{"rules":[]}}})", Case::syncPolicy},
        {"sync rule without enabled",
         R"({"syncPolicy":{"_0":{"rules":[{"id":"r","type":"app","target":"t","action":"block","createdAt":"2026-01-02T03:04:05.5Z"}]}}})",
         std::nullopt, Kind::keyNotFound, {"syncPolicy", "_0", "rules", "Index 0"}, "No value associated with key \"enabled\"."},
        {"sync rule with a bad date",
         R"({"syncPolicy":{"_0":{"rules":[{"id":"r","type":"app","target":"t","action":"block","createdAt":"yesterday","enabled":true}]}}})",
         std::nullopt, Kind::dataCorrupted, {"syncPolicy", "_0", "rules", "Index 0", "createdAt"},
         "Expected ISO8601 date string, got yesterday"},
        {"grant as bool", R"({"grantScreenTimeMinutes":{"_0":{"minutes":true}}})", std::nullopt, Kind::typeMismatch,
         {"grantScreenTimeMinutes", "_0", "minutes"}},
        {"unknown payload members", R"({"closeTab":{"_0":{"host":"h","tabId":7}}})", Case::closeTab},
    };
    for (const auto& c : cases) {
        auto r = wireJSONDecoder().decode<MLCommand>(c.json);
        if (c.decodesAs) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().text();
            EXPECT_EQ(r->kind(), *c.decodesAs) << c.name;
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text();
        EXPECT_EQ(r.error().codingPath, c.path) << c.name << ": " << r.error().text();
        if (!c.description.empty()) {
            EXPECT_EQ(r.error().description, c.description) << c.name;
        }
    }
}

TEST(MLCommand, OptionalPayloadFieldsAreLeftOutWhenAbsent) {
    auto r = wireJSONDecoder().decode<MLCommand>(R"({"blockApp":{"_0":{"appName":"a","teamId":null}}})");
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->get<Case::blockApp>()->teamId);
    auto text = wireJSONEncoder().encode(*r);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"blockApp":{"_0":{"appName":"a"}}})");
}

TEST(MLCommand, CommandsCarriedInBase64) {
    struct Case {
        const char* name;
        std::optional<std::string> member;
        std::optional<MLCommand::Case> decodesAs;
        std::string reason = {};
    };
    // Standard base64 of the JSON texts, made with an independent encoder.
    const std::string blockApp = "eyJibG9ja0FwcCI6eyJfMCI6eyJhcHBOYW1lIjoiU3RlYW0ifX19";       // {"blockApp":{"_0":{"appName":"Steam"}}}
    const std::string clearDowntime = "eyJjbGVhckRvd250aW1lIjp7Il8wIjp7fX19";                 // {"clearDowntime":{"_0":{}}}
    const std::string twoCases = "eyJibG9ja0FwcCI6eyJfMCI6e319LCJsaXN0QXBwcyI6eyJfMCI6e319fQ==";  // {"blockApp":{"_0":{}},"listApps":{"_0":{}}}
    const std::vector<Case> cases = {
        {"block app", blockApp, MLCommand::Case::blockApp},
        {"clear downtime", clearDowntime, MLCommand::Case::clearDowntime},
        {"no member", std::nullopt, std::nullopt, "missing_payload"},
        {"line break", blockApp.substr(0, 20) + "\n" + blockApp.substr(20), std::nullopt, "invalid_base64"},
        {"trailing blank", blockApp + " ", std::nullopt, "invalid_base64"},
        {"missing fill", twoCases.substr(0, twoCases.size() - 2), std::nullopt, "invalid_base64"},
        {"not JSON", "aGVsbG8=", std::nullopt, "decode_error"},
        {"two cases", twoCases, std::nullopt, "decode_error"},
    };
    for (const auto& c : cases) {
        auto r = MLCommand::fromServerMessage(c.member ? std::optional<std::string_view>(*c.member) : std::nullopt);
        if (c.decodesAs) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().reason << " " << r.error().detail;
            EXPECT_EQ(r->kind(), *c.decodesAs);
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().reason, c.reason) << c.name;
    }
    auto two = MLCommand::fromServerMessage(twoCases);
    ASSERT_FALSE(two);
    EXPECT_NE(two.error().detail.find(kInvalidKeys), std::string::npos) << two.error().detail;
}

TEST(MLCommand, ReportTypeTexts) {
    EXPECT_EQ(fromWireText<MLCommand::ReportType>("domainBlockCount"), MLCommand::ReportType::domainBlockCount);
    EXPECT_EQ(wireText(MLCommand::ReportType::appScreenTime), "appScreenTime");
    EXPECT_FALSE(fromWireText<MLCommand::ReportType>("Summary"));
}

}  // namespace
}  // namespace mirelane
