// Every request the app sends to the daemon, one row each: what goes out
// (method, path, body bytes, token, time-out) and which reply type comes back.
// The exchange is recorded instead of sent, so the time-out is visible.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "Mirelane/core/DaemonClient.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using nlohmann::json;

// What a row's operation ended with.
struct Outcome {
    bool ok = false;
    std::optional<DaemonRequestError> error;
};
using Start = std::function<void(DaemonClient&, std::function<void(Outcome)>)>;

template <class T>
DaemonClient::Completion<T> reporting(std::function<void(Outcome)> report) {
    return [report = std::move(report)](DaemonClient::Result<T> result) {
        if (result) return report({true, std::nullopt});
        report({false, result.error()});
    };
}

class RequestTable : public ::testing::Test {
protected:
    RequestTable() { root.makeSystemFolders(); }

    // Runs one operation against a recorder that answers `reply` and returns
    // what was sent and how the operation ended.
    std::pair<std::vector<DaemonExchange>, Outcome> run(const Start& start, const std::string& reply,
                                                         std::size_t expectedExchanges) {
        auto recorded = std::make_shared<std::vector<DaemonExchange>>();
        auto mutex = std::make_shared<std::mutex>();
        DaemonClient::Environment environment;
        environment.executor = executor;
        environment.adminPrompt = &prompt;
        environment.exchange = [recorded, mutex, reply](const DaemonExchange& exchange)
            -> std::expected<std::string, DaemonClientError> {
            std::lock_guard lock(*mutex);
            recorded->push_back(exchange);
            return reply;
        };
        Outcome outcome;
        {
            DaemonClient client(environment);
            auto promise = std::make_shared<std::promise<Outcome>>();
            auto future = promise->get_future();
            queue.async([&] { start(client, [promise](Outcome o) { promise->set_value(std::move(o)); }); });
            if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                ADD_FAILURE() << "no completion";
            } else {
                outcome = future.get();
            }
            // A refresh reports after its last request; let it end.
            for (int i = 0; i < 200; ++i) {
                {
                    std::lock_guard lock(*mutex);
                    if (recorded->size() >= expectedExchanges) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            queue.sync([] {});
        }
        std::lock_guard lock(*mutex);
        return {*recorded, outcome};
    }

    testing::TempRoot root;
    SerialQueue queue{"test.request-table"};
    std::shared_ptr<SerialQueueExecutor> executor = std::make_shared<SerialQueueExecutor>(queue);
    SimAdminPrompt prompt;
};

struct Sent {
    std::string method;
    std::string path;
    std::optional<std::string> body;  // exact bytes
    std::optional<std::string> token;
    std::int64_t timeout = 3;
};

struct Row {
    const char* name;
    Start start;
    std::vector<Sent> sent;
    std::string reply;  // a well-formed reply of the row's type
    bool succeeds = true;
};

SetupRequest setupOf(SetupAction action) {
    SetupRequest r;
    r.action = action;
    return r;
}

std::string statusJSON() { return *wireJSONEncoder().encode(DaemonClient::disconnectedPlaceholder()); }

std::vector<Row> rows() {
    PolicyRule rule;
    rule.id = "r1";
    rule.type = PolicyRule::RuleType::domain;
    rule.target = "example.com";
    rule.action = PolicyRule::RuleAction::block;

    SetupRequest complete = setupOf(SetupAction::completeSetup);
    complete.mdm = false;
    SetupRequest uninstall = setupOf(SetupAction::uninstall);
    uninstall.appBundlePath = "/Applications/Mirelane.app";
    SetupRequest create = setupOf(SetupAction::createKidAccount);
    create.kidAccountUsername = "sam";
    create.kidAccountFullName = "Sam";
    create.kidAccountPassword = "pw";
    SetupRequest convertWithParent = setupOf(SetupAction::convertToKidAccount);
    convertWithParent.kidAccountUsername = "sam";
    convertWithParent.kidAccountFullName = "Sam";
    convertWithParent.parentAccountUsername = "pat";
    convertWithParent.parentAccountFullName = "Pat";
    convertWithParent.parentAccountPassword = "ppw";
    SetupRequest convertAlone = setupOf(SetupAction::convertToKidAccount);
    convertAlone.kidAccountUsername = "sam";
    convertAlone.kidAccountFullName = "Sam";
    SetupRequest setKid = setupOf(SetupAction::setKidAccount);
    setKid.kidAccountUsername = "sam";
    setKid.kidAccountFullName = "Sam";
    DisarmRequest start;
    start.enabled = true;
    start.durationMinutes = 60;
    DisarmRequest stop;

    const std::string setupReply = R"({"success":true})";
    auto setupRow = [&](const char* name, SetupRequest request, std::optional<std::string> token, std::string body,
                        std::int64_t timeout) {
        return Row{name,
                   [request, token](DaemonClient& c, auto report) {
                       c.setup(request, token, reporting<SetupResponse>(std::move(report)));
                   },
                   {{"POST", "/setup", std::move(body), token, timeout}},
                   setupReply};
    };

    return {
        {"status poll: status, screen time, rules",
         [](DaemonClient& c, auto report) { c.refreshStatus([report] { report({true, std::nullopt}); }); },
         {{"GET", "/status", std::nullopt, std::nullopt, 3},
          {"GET", "/screen-time", std::nullopt, std::nullopt, 3},
          {"GET", "/rules", std::nullopt, std::nullopt, 3}},
         statusJSON()},
        {"filevault status",
         [](DaemonClient& c, auto report) { c.fetchFileVaultStatus(reporting<FileVaultStatusResponse>(report)); },
         {{"GET", "/filevault-status", std::nullopt, std::nullopt, 3}},
         R"({"fileVaultEnabled":true,"bootstrapTokenEscrowed":false})"},
        {"managed state",
         [](DaemonClient& c, auto report) { c.fetchManagedState(reporting<ManagedStateResponse>(report)); },
         {{"GET", "/managed-state", std::nullopt, std::nullopt, 3}},
         R"({"installed":false,"topic_matches":false,"identity_matches":false,"version_matches":false})"},
        {"web activity",
         [](DaemonClient& c, auto report) { c.fetchWebActivity("5m", reporting<WebActivityResponse>(report)); },
         {{"GET", "/web-activity?window=5m", std::nullopt, std::nullopt, 3}}, R"({"window":"5m","entries":[]})"},
        {"events", [](DaemonClient& c, auto report) { c.fetchEvents(12, reporting<EventsResponse>(report)); },
         {{"GET", "/events?offset=12", std::nullopt, std::nullopt, 3}}, R"({"events":[],"nextOffset":12})"},
        {"filter bind epoch",
         [](DaemonClient& c, auto report) { c.beginFilterBind(reporting<FilterBindEpochResponse>(report)); },
         {{"POST", "/filter/begin-bind", "{}", std::nullopt, 5}}, R"({"epoch":"E-1"})"},
        {"update check", [](DaemonClient& c, auto report) { c.checkForUpdate(reporting<DaemonStatus>(report)); },
         {{"POST", "/update/check", "{}", std::nullopt, 25}}, statusJSON()},
        {"update install",
         [](DaemonClient& c, auto report) { c.installUpdate(reporting<std::filesystem::path>(report)); },
         {{"POST", "/update/install", "{}", std::nullopt, 200}}, R"({"success":true,"path":"/tmp/u.pkg"})"},
        // The recorded challenge names no file of the run folder, so the
        // prompt never comes up; what was sent is the point here.
        {"admin challenge",
         [](DaemonClient& c, auto report) { c.acquireAdminAuth("p", false, reporting<std::string>(report)); },
         {{"POST", "/auth-challenge", "{}", std::nullopt, 3}}, R"({"nonce":"n","path":"/x"})", false},
        {"admin session challenge",
         [](DaemonClient& c, auto report) { c.acquireAdminAuth("p", true, reporting<std::string>(report)); },
         {{"POST", "/auth-challenge?session=true", "{}", std::nullopt, 3}}, R"({"nonce":"n","path":"/x"})", false},
        setupRow("setup: completeSetup sends mdm even when false", complete, "n:s",
                 R"({"action":"completeSetup","mdm":false})", 3),
        setupRow("setup: retryBrowserLockdown alone", setupOf(SetupAction::retryBrowserLockdown), std::nullopt,
                 R"({"action":"retryBrowserLockdown"})", 3),
        setupRow("setup: uninstall", uninstall, "n:s",
                 R"({"action":"uninstall","appBundlePath":"/Applications/Mirelane.app"})", 60),
        setupRow("setup: createKidAccount", create, "n:s",
                 R"({"action":"createKidAccount","kidAccountFullName":"Sam","kidAccountPassword":"pw","kidAccountUsername":"sam"})",
                 15),
        setupRow("setup: convert with a parent account", convertWithParent, "n:s",
                 R"({"action":"convertToKidAccount","kidAccountFullName":"Sam","kidAccountUsername":"sam","parentAccountFullName":"Pat","parentAccountPassword":"ppw","parentAccountUsername":"pat"})",
                 20),
        setupRow("setup: convert alone", convertAlone, "n:s",
                 R"({"action":"convertToKidAccount","kidAccountFullName":"Sam","kidAccountUsername":"sam"})", 20),
        setupRow("setup: setKidAccount", setKid, std::nullopt,
                 R"({"action":"setKidAccount","kidAccountFullName":"Sam","kidAccountUsername":"sam"})", 3),
        setupRow("setup: installProtections, action alone, no token", setupOf(SetupAction::installProtections),
                 std::nullopt, R"({"action":"installProtections"})", 3),
        {"debug disarm",
         [](DaemonClient& c, auto report) { c.debugDisarm("filter", false, "n:s", reporting<SetupResponse>(report)); },
         {{"POST", "/debug-disarm", R"({"disarmed":false,"layer":"filter"})", "n:s", 3}}, R"({"success":true})"},
        {"pairing data",
         [](DaemonClient& c, auto report) { c.fetchPairingData("Mac", "n:s", reporting<std::string>(report)); },
         {{"POST", "/pairing-data", R"({"deviceName":"Mac"})", "n:s", 3}}, R"({"pairingData":"t"})"},
        {"competition mode start",
         [start](DaemonClient& c, auto report) { c.disarm(start, "n:s", reporting<SetupResponse>(report)); },
         {{"POST", "/disarm", R"({"durationMinutes":60,"enabled":true})", "n:s", 3}}, R"({"success":true})"},
        {"competition mode stop",
         [stop](DaemonClient& c, auto report) { c.disarm(stop, std::nullopt, reporting<SetupResponse>(report)); },
         {{"POST", "/disarm", R"({"enabled":false})", std::nullopt, 3}}, R"({"success":true})"},
        {"add rule",
         [rule](DaemonClient& c, auto report) { c.addRule(rule, "n:s", reporting<void>(report)); },
         {{"POST", "/rules/add", R"({"action":"block","enabled":true,"id":"r1","target":"example.com","type":"domain"})",
           "n:s", 3}},
         R"({"success":true})"},
        {"toggle rule",
         [](DaemonClient& c, auto report) { c.toggleRule("r1", false, "n:s", reporting<void>(report)); },
         {{"POST", "/rules/toggle", R"({"enabled":false,"id":"r1"})", "n:s", 3}}, R"({"success":true})"},
        {"remove rule", [](DaemonClient& c, auto report) { c.removeRule("r1", std::nullopt, reporting<void>(report)); },
         {{"POST", "/rules/remove", R"({"id":"r1"})", std::nullopt, 3}}, R"({"success":true})"},
    };
}

TEST_F(RequestTable, EveryRouteSendsWhatTheTableSaysAndReadsItsReplyType) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        auto [sent, outcome] = run(row.start, row.reply, row.sent.size());
        ASSERT_EQ(sent.size(), row.sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].method, row.sent[i].method);
            EXPECT_EQ(sent[i].path, row.sent[i].path);
            EXPECT_EQ(sent[i].body, row.sent[i].body);
            EXPECT_EQ(sent[i].adminAuth, row.sent[i].token);
            EXPECT_EQ(sent[i].timeoutSeconds, row.sent[i].timeout);
        }
        EXPECT_EQ(outcome.ok, row.succeeds) << (outcome.error ? outcome.error->localizedDescription() : "");
    }
}

TEST_F(RequestTable, AnEmptyReplyBodyIsADecodingErrorOnEveryTypedRoute) {
    for (const Row& row : rows()) {
        if (row.sent.size() != 1) continue;  // the poll never fails
        SCOPED_TRACE(row.name);
        auto [sent, outcome] = run(row.start, "", 1);
        EXPECT_EQ(sent.size(), 1u);
        ASSERT_FALSE(outcome.ok);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_NE(outcome.error->decodingError(), nullptr) << outcome.error->localizedDescription();
    }
}

TEST_F(RequestTable, TheOperationLogPostCarriesKindAndFieldsForTwoSecondsWithoutAToken) {
    Start start = [](DaemonClient& c, auto report) {
        c.appendOpLog("content_filter_decision", json{{"source", "details_fix"}});
        report({true, std::nullopt});
    };
    auto [sent, outcome] = run(start, "", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].path, "/oplog/append");
    EXPECT_EQ(sent[0].timeoutSeconds, 2);
    EXPECT_FALSE(sent[0].adminAuth.has_value());
    ASSERT_TRUE(sent[0].body.has_value());
    EXPECT_EQ(json::parse(*sent[0].body, nullptr, false),
              (json{{"kind", "content_filter_decision"}, {"fields", {{"source", "details_fix"}}}}));
}

}  // namespace
}  // namespace mirelane
