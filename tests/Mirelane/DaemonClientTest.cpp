// The client's asynchronous and typed requests, its operations and the
// administrator token, against a Unix-socket stand-in for the daemon.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "DaemonTestSupport.h"
#include "MirelaneApple/api/SetupResponse.h"
#include "MirelaneApple/coding/RecordCodingDetail.h"

namespace mirelane {
namespace {

using nlohmann::json;
using testing::httpReply;
using testing::UnixHttpListener;
template <class T>
using Result = DaemonClient::Result<T>;

class DaemonClientTest : public ::testing::Test, public testing::DaemonStubFixture {
protected:
    // The JSON body of the only request received.
    json requestBody() {
        const std::string raw = onlyRequest();
        const auto at = raw.find("\r\n\r\n");
        return json::parse(raw.substr(at + 4), nullptr, false);
    }
    std::string requestLine() {
        const std::string raw = onlyRequest();
        return raw.substr(0, raw.find("\r\n"));
    }
    std::string description(const DaemonRequestError& e) { return e.localizedDescription(); }
};

TEST_F(DaemonClientTest, ResultsArriveOnTheExecutor) {
    serve(httpReply("200 OK", R"({"epoch":"E-1"})"));
    auto body = await<std::string>([&](auto done) {
        client().request("POST", "/filter/begin-bind", "{}", std::nullopt, 5, std::move(done));
    });
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, R"({"epoch":"E-1"})");
    EXPECT_TRUE(deliveredOnExecutor);

    stub.reset();  // no daemon: the failure arrives the same way
    auto failed = await<FilterBindEpochResponse>([&](auto done) {
        client().post<EmptyBody, FilterBindEpochResponse>("/filter/begin-bind", EmptyBody{}, std::nullopt, 5,
                                                          std::move(done));
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(deliveredOnExecutor);
    EXPECT_EQ(description(failed.error()), "connect() failed: 2 \u2014 is mirelaned running?");
}

TEST_F(DaemonClientTest, TypedFormsDecodeOrFailWithTheDecodersError) {
    serve("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    auto empty = await<DaemonStatus>([&](auto done) { client().get<DaemonStatus>("/status", std::move(done)); });
    ASSERT_FALSE(empty.has_value());
    ASSERT_NE(empty.error().decodingError(), nullptr);
    EXPECT_EQ(empty.error().decodingError()->kind, DecodingError::Kind::dataCorrupted);
    EXPECT_EQ(requestLine(), "GET /status HTTP/1.1");

    serve(httpReply("200 OK", R"({"window":"5m","entries":[{"domain":"a.com","requestCount":3}]})"));
    auto activity = await<WebActivityResponse>([&](auto done) { client().fetchWebActivity("5m", std::move(done)); });
    ASSERT_TRUE(activity.has_value());
    EXPECT_EQ(activity->window, "5m");
    ASSERT_EQ(activity->entries.size(), 1u);
    EXPECT_EQ(activity->entries[0], (WebActivityEntryDTO{"a.com", 3}));
    EXPECT_EQ(requestLine(), "GET /web-activity?window=5m HTTP/1.1");
}

TEST_F(DaemonClientTest, AnUnencodableBodyFailsBeforeAnyConnection) {
    serve(httpReply("200 OK", "{}"));
    const std::map<std::string, double> body{{"x", std::nan("")}};
    auto result = await<SetupResponse>([&](auto done) {
        client().post<std::map<std::string, double>, SetupResponse>("/setup", body, std::nullopt, 3, std::move(done));
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<EncodingError>(result.error().value));
    EXPECT_TRUE(deliveredOnExecutor);
    EXPECT_EQ(stub->connectionsAccepted(), 0u);
}

TEST_F(DaemonClientTest, EventsAskForTheOffsetInDecimal) {
    for (const std::uint64_t offset : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
        serve(httpReply("200 OK", R"({"events":[{"t":5,"cat":"dns","kind":"block","target":"x.com"}],"nextOffset":77})"));
        auto events = await<EventsResponse>([&](auto done) { client().fetchEvents(offset, std::move(done)); });
        ASSERT_TRUE(events.has_value());
        EXPECT_EQ(events->nextOffset, 77u);
        ASSERT_EQ(events->events.size(), 1u);
        EXPECT_EQ(events->events[0].target, "x.com");
        EXPECT_EQ(requestLine(), "GET /events?offset=" + std::to_string(offset) + " HTTP/1.1");
    }
    EXPECT_EQ(std::to_string(std::numeric_limits<std::uint64_t>::max()).size(), 20u);
}

TEST_F(DaemonClientTest, RuleOperationsSendTheirBodiesWithTheToken) {
    PolicyRule plain;
    plain.id = "r1";
    plain.type = PolicyRule::RuleType::domain;
    plain.target = "example.com";
    plain.action = PolicyRule::RuleAction::block;
    plain.schedule = PolicyRule::RuleSchedule{{1, 2}, "08:00", "09:00"};
    plain.except = std::vector<std::string>{"x"};
    plain.expiresAt = Date{} + std::chrono::hours(1);
    PolicyRule limited = plain;
    limited.action = PolicyRule::RuleAction::timeLimit;
    limited.timeLimit = PolicyRule::TimeLimit{30, 12};
    PolicyRule unscheduled = limited;
    unscheduled.schedule.reset();

    struct Case {
        const char* name;
        std::function<void(DaemonClient::Completion<void>)> start;
        std::string line;
        json body;
    };
    const std::vector<Case> cases = {
        {"add without a time limit: no dailyMinutes, no source; the schedule, not expiry or exceptions",
         [&](auto done) { client().addRule(plain, "n:s", std::move(done)); }, "POST /rules/add HTTP/1.1",
         json{{"id", "r1"}, {"type", "domain"}, {"target", "example.com"}, {"action", "block"}, {"enabled", true},
              {"schedule", {{"daysOfWeek", {1, 2}}, {"startTime", "08:00"}, {"endTime", "09:00"}}}}},
        {"add with a time limit and no schedule sends its daily budget only",
         [&](auto done) { client().addRule(unscheduled, "n:s", std::move(done)); }, "POST /rules/add HTTP/1.1",
         json{{"id", "r1"}, {"type", "domain"}, {"target", "example.com"}, {"action", "timeLimit"},
              {"dailyMinutes", 30}, {"enabled", true}}},
        {"toggle off sends JSON false", [&](auto done) { client().toggleRule("r1", false, "n:s", std::move(done)); },
         "POST /rules/toggle HTTP/1.1", json{{"id", "r1"}, {"enabled", false}}},
        {"remove", [&](auto done) { client().removeRule("r1", "n:s", std::move(done)); },
         "POST /rules/remove HTTP/1.1", json{{"id", "r1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Any 200 is success, whatever its success member says.
        serve(httpReply("200 OK", R"({"success":false,"ruleId":"x"})"));
        auto result = await<void>(c.start);
        EXPECT_TRUE(result.has_value());
        const std::string raw = onlyRequest();
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), c.line);
        EXPECT_NE(raw.find("\r\nX-Admin-Auth: n:s\r\n"), std::string::npos);
        EXPECT_EQ(requestBody(), c.body);
        EXPECT_EQ(raw.find("\"enabled\":0"), std::string::npos);
    }

    serve(httpReply("403 Error", R"({"error":"admin authorization required"})"));
    auto refused = await<void>([&](auto done) { client().removeRule("r1", std::nullopt, std::move(done)); });
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(description(refused.error()), "Daemon error (403): admin authorization required");
    EXPECT_EQ(onlyRequest().find("X-Admin-Auth"), std::string::npos);

    serve(httpReply("200 OK", R"({"ruleId":"x"})"));  // not a SetupResponse
    auto undecodable = await<void>([&](auto done) { client().removeRule("r1", "n:s", std::move(done)); });
    ASSERT_FALSE(undecodable.has_value());
    EXPECT_NE(undecodable.error().decodingError(), nullptr);
}

TEST_F(DaemonClientTest, PairingDataSendsTheDeviceNameAndReturnsTheToken) {
    serve(httpReply("200 OK", R"({"pairingData":"tok.en.sig"})"));
    auto token = await<std::string>([&](auto done) { client().fetchPairingData("Sam's Mac", "n:s", std::move(done)); });
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(*token, "tok.en.sig");
    EXPECT_EQ(requestBody(), (json{{"deviceName", "Sam's Mac"}}));
}

TEST_F(DaemonClientTest, InstallUpdateNeedsAPackagePath) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<std::string> path;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"a package", httpReply("200 OK", R"({"success":true,"path":"/L/Updates/m.pkg","sizeBytes":9})"),
         "/L/Updates/m.pkg", ""},
        {"success without a path", httpReply("200 OK", R"({"success":true})"), {},
         "Daemon error (500): download failed"},
        {"the daemon's reason", httpReply("200 OK", R"({"success":false,"error":"disk full"})"), {},
         "Daemon error (500): disk full"},
        {"nothing to install", httpReply("409 Error", R"({"error":"no update available"})"), {},
         "Daemon error (409): no update available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.reply);
        auto result = await<std::filesystem::path>([&](auto done) { client().installUpdate(std::move(done)); });
        EXPECT_EQ(requestLine(), "POST /update/install HTTP/1.1");
        if (c.path) {
            ASSERT_TRUE(result.has_value()) << description(result.error());
            EXPECT_EQ(*result, *c.path);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(description(result.error()), c.description);
        }
    }
}

TEST_F(DaemonClientTest, CheckForUpdatePublishesTheStatusItGets) {
    DaemonStatus status;
    status.connectionStatus = "connected";
    status.buildNumber = "421";
    serve(httpReply("200 OK", *wireJSONEncoder().encode(status)));
    int told = 0;
    client().addObserver([&](DaemonClient::Field field) {
        EXPECT_EQ(field, DaemonClient::Field::status);
        EXPECT_TRUE(queue.isCurrent());
        ++told;
    });
    auto result = await<DaemonStatus>([&](auto done) { client().checkForUpdate(std::move(done)); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->buildNumber, "421");
    EXPECT_EQ(requestLine(), "POST /update/check HTTP/1.1");
    EXPECT_EQ(requestBody(), json::object());
    EXPECT_EQ(told, 1);
    ASSERT_TRUE(client().status().has_value());
    EXPECT_EQ(client().status()->connectionStatus, "connected");

    serve(httpReply("200 OK", "{}"));  // undecodable: nothing published
    auto failed = await<DaemonStatus>([&](auto done) { client().checkForUpdate(std::move(done)); });
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(told, 1);
    EXPECT_EQ(client().status()->buildNumber, "421");
}

TEST_F(DaemonClientTest, AppendOpLogSendsRepresentableFieldsAndSwallowsEverything) {
    serve(httpReply("500 Internal Server Error", "{}"));
    client().appendOpLog("content_filter_decision", json{{"allowed", true}, {"host", "a.com"}, {"n", 2.5}});
    ASSERT_TRUE(stub->waitForRequests(1));
    const std::string raw = stub->requests().front();
    EXPECT_TRUE(raw.starts_with("POST /oplog/append HTTP/1.1\r\n"));
    EXPECT_EQ(json::parse(raw.substr(raw.find("\r\n\r\n") + 4)),
              (json{{"kind", "content_filter_decision"}, {"fields", {{"allowed", true}, {"host", "a.com"}, {"n", 2.5}}}}));

    serve(httpReply("200 OK", "{}"));
    client().appendOpLog("k", json{{"bad", std::numeric_limits<double>::infinity()}});
    client().appendOpLog("k", json{{"nested", {{"bad", std::nan("")}}}});
    client().appendOpLog("k", json{{"text", std::string("\xff\xfe")}});
    // A request made after them is the first the daemon sees.
    auto after = await<std::string>([&](auto done) {
        client().request("GET", "/status", std::nullopt, std::nullopt, 3, std::move(done));
    });
    EXPECT_TRUE(after.has_value());
    EXPECT_EQ(requestLine(), "GET /status HTTP/1.1");
}

TEST_F(DaemonClientTest, ManagedStateReadsNullOptionalsAsAbsent) {
    serve(httpReply("200 OK", R"({"installed":true,"profile_identifier":null,"installed_topic":"com.apple.mgmt.x",
        "bundled_topic":null,"topic_matches":false,"installed_identity_sha256":null,"bundled_identity_sha256":null,
        "identity_matches":true,"version_matches":true,"policies_installed":null,"webcontent_filter_installed":true,
        "other_mdm":{"profile_identifier":"com.other","topic":"t","server_url":null}})"));
    auto state = await<ManagedStateResponse>(
        [&](auto done) { client().get<ManagedStateResponse>("/managed-state", std::move(done)); });
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->installed);
    EXPECT_FALSE(state->profile_identifier.has_value());
    EXPECT_EQ(state->installed_topic, "com.apple.mgmt.x");
    EXPECT_FALSE(state->policies_installed.has_value());
    EXPECT_EQ(state->webcontent_filter_installed, true);
    ASSERT_TRUE(state->other_mdm.has_value());
    EXPECT_EQ(state->other_mdm->profile_identifier, "com.other");
    EXPECT_FALSE(state->other_mdm->server_url.has_value());

    serve(httpReply("200 OK", R"({"topic_matches":true,"identity_matches":true,"version_matches":true})"));
    auto missing = await<ManagedStateResponse>(
        [&](auto done) { client().get<ManagedStateResponse>("/managed-state", std::move(done)); });
    ASSERT_FALSE(missing.has_value());
    ASSERT_NE(missing.error().decodingError(), nullptr);
    EXPECT_EQ(missing.error().decodingError()->key, "installed");
}

TEST(DaemonRecords, EntriesAreEqualAndHashedByBothFields) {
    const WebActivityEntryDTO a{"a.com", 3};
    EXPECT_EQ(a, (WebActivityEntryDTO{"a.com", 3}));
    EXPECT_NE(a, (WebActivityEntryDTO{"a.com", 4}));
    EXPECT_NE(a, (WebActivityEntryDTO{"b.com", 3}));
    std::hash<WebActivityEntryDTO> hash;
    EXPECT_EQ(hash(a), hash(WebActivityEntryDTO{"a.com", 3}));
    EXPECT_NE(hash(a), hash(WebActivityEntryDTO{"a.com", 4}));
    EXPECT_EQ(*wireJSONEncoder().encode(EmptyBody{}), "{}");
    EXPECT_FALSE(wireJSONDecoder().decode<EmptyBody>("[]").has_value());
}

TEST(DaemonRecords, SetupTimeoutsByAction) {
    const std::vector<std::pair<SetupAction, std::int64_t>> cases = {
        {SetupAction::installProtections, 3}, {SetupAction::completeSetup, 3},
        {SetupAction::setKidAccount, 3},      {SetupAction::retryBrowserLockdown, 3},
        {SetupAction::createKidAccount, 15},  {SetupAction::convertToKidAccount, 20},
        {SetupAction::uninstall, 60},
    };
    for (const auto& [action, seconds] : cases) EXPECT_EQ(setupTimeoutSeconds(action), seconds) << wireText(action);
}

// The administrator token.

class AdminAuthTest : public DaemonClientTest {
protected:
    static constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";

    // A stand-in that answers a challenge for `path` (default: the right
    // file of the run folder, created holding `secret`).
    void answerChallenge(const std::string& nonce, const std::string& path) {
        serve(httpReply("200 OK", json{{"nonce", nonce}, {"path", path}}.dump()));
    }
    std::filesystem::path challengeFile(bool session = false) {
        return Paths::runDir() / ((session ? "session-challenge-" : "challenge-") + std::string(kNonce));
    }
    Result<std::string> acquire(bool session = false, const std::string& prompt = "Allow \"Mirelane\"?") {
        return await<std::string>(
            [&](auto done) { client().acquireAdminAuth(prompt, session, std::move(done)); });
    }
};

TEST_F(AdminAuthTest, TheTokenIsTheNonceAndTheFilesText) {
    testing::overwriteFile(challengeFile(), "5ec2e75ec2e75ec2e75ec2e75ec2e7aa");
    answerChallenge(kNonce, challengeFile().string());
    auto token = acquire();
    ASSERT_TRUE(token.has_value()) << description(token.error());
    EXPECT_EQ(*token, std::string(kNonce) + ":5ec2e75ec2e75ec2e75ec2e75ec2e7aa");
    EXPECT_TRUE(deliveredOnExecutor);
    EXPECT_EQ(requestLine(), "POST /auth-challenge HTTP/1.1");
    EXPECT_EQ(requestBody(), json::object());
    EXPECT_EQ(onlyRequest().find("X-Admin-Auth"), std::string::npos);
    ASSERT_EQ(prompt->requests().size(), 1u);
    EXPECT_EQ(prompt->requests()[0].path, challengeFile().string());
    EXPECT_EQ(prompt->requests()[0].prompt, "Allow \"Mirelane\"?");
}

TEST_F(AdminAuthTest, ASessionAsksForASessionChallenge) {
    testing::overwriteFile(challengeFile(true), "s");
    answerChallenge(kNonce, challengeFile(true).string());
    auto token = acquire(true);
    ASSERT_TRUE(token.has_value()) << description(token.error());
    EXPECT_EQ(*token, std::string(kNonce) + ":s");
    EXPECT_EQ(requestLine(), "POST /auth-challenge?session=true HTTP/1.1");
}

TEST_F(AdminAuthTest, AChallengeNamingAnythingElseIsRefusedWithoutAPrompt) {
    const std::string good = challengeFile().string();
    struct Case {
        const char* name;
        std::string nonce;
        std::string path;
        bool session;
    };
    const std::vector<Case> cases = {
        {"a file outside the run folder", kNonce, "/etc/shadow", false},
        {"the right name in another folder", kNonce, (Paths::root() / "tmp" / challengeFile().filename()).string(),
         false},
        {"a path that climbs out", kNonce, (Paths::runDir() / ".." / challengeFile().filename()).string(), false},
        {"another nonce's file", kNonce, (Paths::runDir() / "challenge-ffffffffffffffffffffffffffffffff").string(),
         false},
        {"a single-use file for a session", kNonce, good, true},
        {"upper-case nonce", "0123456789ABCDEF0123456789ABCDEF",
         (Paths::runDir() / "challenge-0123456789ABCDEF0123456789ABCDEF").string(), false},
        {"short nonce", "0123", (Paths::runDir() / "challenge-0123").string(), false},
        {"nonce with a slash", "../../../../etc/passwd0123456789",
         (Paths::runDir() / "challenge-../../../../etc/passwd0123456789").string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answerChallenge(c.nonce, c.path);
        auto token = acquire(c.session);
        ASSERT_FALSE(token.has_value());
        ASSERT_NE(token.error().clientError(), nullptr);
        EXPECT_EQ(*token.error().clientError()->asHTTPError(), (DaemonClientError::HTTPError{403, "authorization failed"}));
    }
    EXPECT_TRUE(prompt->requests().empty());
}

TEST_F(AdminAuthTest, TheAdministratorStepsFailuresBecome401Or403) {
    testing::overwriteFile(challengeFile(), "x");
    struct Case {
        const char* name;
        SimAdminPrompt::Script script;
        std::int64_t status;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"cancel", {SimAdminPrompt::Outcome::cancel, ""}, 401, "Authorization canceled"},
        {"failure with a message", {SimAdminPrompt::Outcome::fail, "Not authorized"}, 403,
         "Daemon error (403): Not authorized"},
        {"failure without one", {SimAdminPrompt::Outcome::fail, ""}, 403, "Daemon error (403): authorization failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompt->setOutcome(c.script);
        answerChallenge(kNonce, challengeFile().string());
        auto token = acquire();
        ASSERT_FALSE(token.has_value());
        ASSERT_NE(token.error().clientError(), nullptr);
        EXPECT_EQ(token.error().clientError()->asHTTPError()->status, c.status);
        EXPECT_EQ(description(token.error()), c.description);
    }

    stub.reset();  // the challenge request's own failure comes back unchanged
    auto unreachable = acquire();
    ASSERT_FALSE(unreachable.has_value());
    EXPECT_EQ(description(unreachable.error()), "connect() failed: 2 \u2014 is mirelaned running?");
}

}  // namespace
}  // namespace mirelane
