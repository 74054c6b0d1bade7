// The policy pull against a loopback stand-in: the signed request, every
// answer's outcome and line, the single flight and a change of child while a
// fetch runs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <mutex>
#include <thread>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelanePlatform/base/Paths.h"
#include "mirelaned/channel/RuleAckSending.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "mirelaned/http/HTTPText.h"
#include "mirelaned/serverlink/PolicyClient.h"
#include "support/FakeHttpServer.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::StateWorld;

constexpr const char* kRule =
    R"({"id":"r1","type":"domain","target":"example.com","action":"block","createdAt":"2026-01-01T00:00:00Z","enabled":true})";

// The rule acknowledgements the client sends, as the report sender gets them.
struct RecordedAcks : RuleAckSending {
    struct Ack {
        std::optional<std::string> toolId;
        std::string tool, status, summary;
        std::optional<std::string> target, requestedBy;
    };
    void sendRuleAck(const std::optional<std::string>& toolId, const std::string& tool, const std::string& status,
                     const std::string& summary, const std::optional<std::string>& target,
                     const std::optional<std::string>& requestedBy) override {
        std::lock_guard lock(mutex);
        acks.push_back({toolId, tool, status, summary, target, requestedBy});
    }
    std::vector<Ack> take() {
        std::lock_guard lock(mutex);
        return std::exchange(acks, {});
    }
    std::mutex mutex;
    std::vector<Ack> acks;
};

struct PolicyWorld {
    StateWorld world;
    RecordedAcks acks;
    std::atomic<int> tabLooks{0};
    std::unique_ptr<DaemonState> state;
    FakeHttpServer server;
    std::unique_ptr<PolicyClient> client;

    explicit PolicyWorld(std::optional<std::string> kid = "kid-12345678") {
        world.loadDetailedTabs = [this]() -> std::optional<OpenTabsLoader::DetailedSnapshot> {
            ++tabLooks;
            return std::nullopt;
        };
        state = world.start();
        state->update([&](DaemonState::Fields& f) {
            f.kidId = kid;
            f.policyVersion = 2;
            f.rules.clear();
        });
        client = std::make_unique<PolicyClient>(
            *state, PolicyClient::Options{
                        .baseURL = server.baseUrl(), .clock = &world.clock, .opLog = world.opLog.get(), .ruleAcks = &acks});
    }
    std::vector<std::string> diagLines() {
        std::vector<std::string> out;
        for (const std::string& line : world.opLog->drainAll()) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "diag_log" &&
                entry.value("msg", "").starts_with("PolicyClient:"))
                out.push_back(entry["msg"]);
        }
        return out;
    }
    std::pair<std::size_t, std::int64_t> rulesAndVersion() const {
        return state->read([](const DaemonState::Fields& f) { return std::pair{f.rules.size(), f.policyVersion}; });
    }
    void waitIdle() {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (client->inflight() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    }
};

// The value of one query parameter, percent-decoded.
std::string queryValue(const std::string& target, const std::string& name) {
    const auto query = target.substr(target.find('?') + 1);
    std::size_t at = 0;
    while (at <= query.size()) {
        const auto end = std::min(query.find('&', at), query.size());
        const std::string piece = query.substr(at, end - at);
        if (piece.starts_with(name + "=")) return httptext::percentDecode(piece.substr(name.size() + 1)).value_or("?");
        at = end + 1;
    }
    return {};
}

TEST(PolicyClient, WithoutAKidIdNothingIsSent) {
    PolicyWorld w(std::nullopt);
    w.client->fetchPolicy();
    EXPECT_EQ(w.diagLines(), std::vector<std::string>{
                                 "PolicyClient: fetch skipped \u2014 kidId not set (waiting for device_state/smp_paired)"});
    w.state->update([](DaemonState::Fields& f) {
        f.kidId = "kid-12345678";
        f.keyPair.reset();
    });
    w.client->fetchPolicy();
    EXPECT_EQ(w.diagLines(),
              std::vector<std::string>{"PolicyClient: fetch skipped \u2014 keyPair not loaded kid=kid-1234\u2026"});
    EXPECT_EQ(w.server.requestCount(), 0u);
}

TEST(PolicyClient, TheRequestIsSignedOverTheRawKidIdAndItsTimestamp) {
    const std::string kid = "fam/ily?kid é";
    PolicyWorld w(kid);
    w.server.enqueue(200, R"({"notModified":true,"version":2})");
    w.client->fetchPolicy();
    ASSERT_EQ(w.server.requestCount(), 1u);
    const auto request = w.server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_TRUE(request.target.starts_with("/api/v1/policy/fam%2Fily%3Fkid%20%C3%A9?public_key=")) << request.target;
    const std::string timestamp = queryValue(request.target, "timestamp");
    EXPECT_EQ(timestamp, std::to_string(toUnixSecondsFloor(w.world.clock.now())));
    EXPECT_EQ(queryValue(request.target, "since_version"), "2");
    // "+" and "=" never stand bare in the query.
    for (const std::string name : {"public_key=", "signature="}) {
        const auto start = request.target.find(name) + name.size();
        const std::string raw = request.target.substr(start, request.target.find('&', start) - start);
        EXPECT_EQ(raw.find_first_of("+="), std::string::npos) << raw;
    }

    const auto publicKey = base64::decode(queryValue(request.target, "public_key"));
    const auto signature = base64::decode(queryValue(request.target, "signature"));
    ASSERT_TRUE(publicKey && signature);
    EXPECT_EQ(base64::encode(*publicKey),
              w.state->read([](const DaemonState::Fields& f) { return f.keyPair->publicKeyBase64(); }));
    const std::string signedText = "family:policy-read:" + kid + ":" + timestamp;
    EXPECT_TRUE(KeyPair::verify(*signature,
                                crypto::ByteView(reinterpret_cast<const std::uint8_t*>(signedText.data()), signedText.size()),
                                *publicKey));
    EXPECT_EQ(PolicyClient::percentEncodeQueryValue("a+b/c=="), "a%2Bb/c%3D%3D");
}

TEST(PolicyClient, EveryAnswerEndsWithItsLineAndOnlyAFullOneChangesTheRules) {
    const std::string prefix = "PolicyClient: ";
    const std::string who = "kid=kid-1234\u2026 since=2";
    const std::string longBody = std::string(199, 'x') + "\u00e9 and more";
    struct Case {
        int status;
        std::string body;
        std::string line;  // the diagnostic line, or its start when it ends in "*"
    };
    const std::vector<Case> cases = {
        {200, R"({"notModified":true,"version":7})", prefix + "notModified " + who + " current=7"},
        {200, R"({"notModified":true})", prefix + "notModified " + who + " current=-1"},
        {200, R"({"version":3})", prefix + "response missing version/rules " + who},
        {200, R"({"rules":[]})", prefix + "response missing version/rules " + who},
        {404, R"({"error":"no such kid"})", prefix + "GET non-2xx " + who + R"( status=404 body={"error":"no such kid"})"},
        {500, longBody, prefix + "GET non-2xx " + who + " status=500 body=<non-utf8>"},
        {200, R"({"version":5,"rules":[{"type":"domain","target":"a.test","action":"block","createdAt":"2026-01-01T00:00:00Z","enabled":true}]})",
         prefix + "decode failed " + who + " error=*"},
        {200, "not json", prefix + "decode failed " + who + " error=*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        PolicyWorld w;
        w.state->update([](DaemonState::Fields& f) { f.rules = {PolicyRule{.id = "kept", .target = "kept.test"}}; });
        w.server.enqueue(c.status, c.body);
        w.client->fetchPolicy();
        const auto lines = w.diagLines();
        ASSERT_EQ(lines.size(), 1u);
        if (c.line.ends_with("*"))
            EXPECT_TRUE(lines[0].starts_with(c.line.substr(0, c.line.size() - 1))) << lines[0];
        else
            EXPECT_EQ(lines[0], c.line);
        EXPECT_EQ(w.rulesAndVersion(), (std::pair<std::size_t, std::int64_t>{1, 2}));
    }
}

TEST(PolicyClient, AFullAnswerReplacesTheRulesEvenWithAnEmptyList) {
    PolicyWorld w;
    w.server.enqueue(200, std::string(R"({"kid_id":"other","version":9,"rules":[)") + kRule + "]}");
    w.client->fetchPolicy();
    EXPECT_EQ(w.rulesAndVersion(), (std::pair<std::size_t, std::int64_t>{1, 9}));
    EXPECT_EQ(w.diagLines(), std::vector<std::string>{"PolicyClient: reconciled kid=kid-1234\u2026 since=2 current=9 rules 0 \u2192 1"});
    EXPECT_EQ(w.tabLooks.load(), 1) << "newly blocked tabs are looked for";
    const auto saved = nlohmann::json::parse(StateWorld::contents(StateWorld::statePath()));
    EXPECT_EQ(saved["policyVersion"], 9);
    EXPECT_NE(StateWorld::contents(Paths::appSupport() / "policy.json").find("example.com"), std::string::npos);

    std::filesystem::remove(Paths::appSupport() / "policy.json");
    w.server.enqueue(200, R"({"version":4,"rules":[]})");
    w.client->fetchPolicy();
    EXPECT_EQ(w.rulesAndVersion(), (std::pair<std::size_t, std::int64_t>{0, 4})) << "a lower version is stored too";
    EXPECT_TRUE(std::filesystem::exists(Paths::appSupport() / "policy.json"));
    EXPECT_EQ(w.server.requests()[1].target.find("since_version=9"), w.server.requests()[1].target.size() - 15);
}

// A site named in Unicode reaches the policy files in the form the filter
// compares hosts in; stored as sent, it matched nothing.
TEST(PolicyClient, PulledHostsAreKeptInTheirASCIIForm) {
    PolicyWorld w;
    w.server.enqueue(200, R"({"version":5,"rules":[)"
                          R"({"id":"r1","type":"domain","target":"B\u00fccher.example","action":"block","createdAt":"2026-01-01T00:00:00Z","enabled":true},)"
                          R"({"id":"r2","type":"category","target":"gaming","action":"allow","createdAt":"2026-01-01T00:00:00Z","enabled":true,"except":["b\u00fccher.example","Roblox"]}]})");
    w.client->fetchPolicy();
    const auto rules = w.state->read([](const DaemonState::Fields& f) { return f.rules; });
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].target, "xn--bcher-kva.example");
    EXPECT_EQ(rules[1].except, (std::optional<std::vector<std::string>>{{"xn--bcher-kva.example", "Roblox"}}));
    const std::string policy = StateWorld::contents(Paths::appSupport() / "policy.json");
    EXPECT_NE(policy.find("xn--bcher-kva.example"), std::string::npos);
    EXPECT_EQ(policy.find(R"(\u00fc)"), std::string::npos);
    EXPECT_EQ(policy.find("\xc3\xbc"), std::string::npos);
}

// The pull takes hosts through the check of the parent's commands: a rule
// naming a host that no DNS name can be is left out, and the rest of the
// answer is taken with its version, so the parent's later edits still arrive
// (refused whole, the old rules and version stayed, and every later pull was
// refused the same way). The parents are told which were left out in a rule
// acknowledgement, the report their phones already read; nothing of the bad
// host reaches policy.json.
TEST(PolicyClient, RulesNamingAnImpossibleHostAreLeftOutAndTheParentsTold) {
    PolicyWorld w;
    const std::string accented = "abcd\u00fcabcd\u00f6abcd\u00e4abcd\u00e9abcd\u00e8abcd\u00e0abcd\u00e7abcd\u00f1"
                                 "abcd\u00f8abcd\u00e5";
    auto answer = [](int version, const std::string& target, const std::string& except) {
        return R"({"version":)" + std::to_string(version) + R"(,"rules":[)"
               R"({"id":"r1","type":"domain","target":")" + target +
               R"(","action":"block","createdAt":"2026-01-01T00:00:00Z","enabled":true},)"
               R"({"id":"r2","type":"category","target":"gaming","action":"allow","createdAt":"2026-01-01T00:00:00Z","enabled":true,"except":[")" +
               except + R"("]},)"
               R"({"id":"r3","type":"domain","target":"kept.example","action":"block","createdAt":"2026-01-01T00:00:00Z","enabled":true}]})";
    };
    struct Case {
        const char* what;
        std::string target, except;
        const char* why;
        const char* leftOutId;
    };
    const std::vector<Case> cases = {
        {"a 304-byte host",
         std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." + std::string(60, 'd') +
             "." + std::string(52, 'e') + ".example",
         "Roblox", "longer than 253 characters", "r1"},
        {"a 254-byte host",
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(54, 'd') +
             ".example",
         "Roblox", "longer than 253 characters", "r1"},
        {"a NUL", "bad\\u0000host.example", "Roblox", "control character", "r1"},
        {"an empty label", "a..test", "Roblox", "empty label", "r1"},
        {"a C1 control", "a\\u0085b.example", "Roblox", "control character", "r1"},
        {"a 64-byte label", std::string(64, 'x') + ".example", "Roblox", "label longer than 63", "r1"},
        {"a label of 67 bytes once converted", accented + ".example", "Roblox", "label longer than 63", "r1"},
        {"a window's site exception", "fine.example", "x\\u0000y.example", "control character", "r2"},
    };
    int version = 2;  // the one held
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        w.server.enqueue(200, answer(++version, c.target, c.except));
        w.client->fetchPolicy();
        const auto rules = w.state->read([](const DaemonState::Fields& f) { return f.rules; });
        std::vector<std::string> ids;
        for (const auto& rule : rules) ids.push_back(rule.id);
        std::vector<std::string> expected{"r1", "r2", "r3"};
        std::erase(expected, c.leftOutId);
        EXPECT_EQ(ids, expected) << "the other rules are taken";
        EXPECT_EQ(w.rulesAndVersion().second, version) << "with the answer's version";
        const auto lines = w.diagLines();
        ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
        EXPECT_TRUE(lines[0].starts_with("PolicyClient: left out 1 rule(s) kid=kid-1234\u2026 since=" +
                                         std::to_string(version - 1) + " \u2014 "))
            << lines[0];
        EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[1].starts_with("PolicyClient: reconciled ")) << lines[1];

        const auto acks = w.acks.take();
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].tool, "policy_snapshot");
        EXPECT_EQ(acks[0].status, "ok");
        EXPECT_FALSE(acks[0].toolId || acks[0].target || acks[0].requestedBy) << "every parent, no command";
        EXPECT_TRUE(acks[0].summary.starts_with("Rules updated to version " + std::to_string(version) +
                                                ", without 1 rule naming a host that can't be a website's name:\n"))
            << acks[0].summary;
        EXPECT_NE(acks[0].summary.find(c.why), std::string::npos) << acks[0].summary;
        for (char ch : acks[0].summary) EXPECT_FALSE(ch == '\0') << "no control character reaches the phone";

        const std::string policy = StateWorld::contents(Paths::appSupport() / "policy.json");
        EXPECT_NE(policy.find("kept.example"), std::string::npos);
        EXPECT_EQ(policy.find(std::string(1, '\0')), std::string::npos);
        EXPECT_EQ(policy.find("a..test"), std::string::npos);
        EXPECT_EQ(policy.find("\xc2\x85"), std::string::npos);
        EXPECT_EQ(policy.find(std::string(64, 'x')), std::string::npos);
    }
    // A later edit (r1 removed) arrives: no rule is left out, nobody is told.
    w.server.enqueue(200, R"({"version":20,"rules":[{"id":"r3","type":"domain","target":"kept.example","action":"block","createdAt":"2026-01-01T00:00:00Z","enabled":true}]})");
    w.client->fetchPolicy();
    EXPECT_EQ(w.rulesAndVersion(), (std::pair<std::size_t, std::int64_t>{1, 20}));
    EXPECT_TRUE(w.acks.take().empty());
}

TEST(PolicyClient, ARefreshDuringAFetchSendsNothing) {
    PolicyWorld w;
    w.server.enqueue({.status = 200, .body = R"({"notModified":true,"version":2})", .delay = 300ms});
    w.client->startRefresh();
    ASSERT_TRUE(w.server.waitForRequests(1));
    EXPECT_TRUE(w.client->inflight());
    w.client->startRefresh();
    EXPECT_FALSE(w.client->tryBeginRefresh());
    w.waitIdle();
    EXPECT_FALSE(w.client->inflight());
    EXPECT_EQ(w.server.requestCount(), 1u);
}

TEST(PolicyClient, AnAnswerForAChildNoLongerHeldIsDroppedAndTheNewChildFetched) {
    PolicyWorld w;
    std::atomic<int> answered{0};
    w.server.setHandler([&](const FakeHttpServer::Request& request) {
        if (answered++ == 0) {
            // The server names another child while the first answer travels.
            w.state->setKidId("kid-87654321");
            return FakeHttpServer::Response{.status = 200, .body = std::string(R"({"version":4,"rules":[)") + kRule + "]}"};
        }
        EXPECT_TRUE(request.target.starts_with("/api/v1/policy/kid-87654321?")) << request.target;
        EXPECT_NE(request.target.find("since_version=0"), std::string::npos) << "the new child starts from scratch";
        return FakeHttpServer::Response{.status = 200, .body = R"({"version":1,"rules":[]})"};
    });
    w.client->startRefresh();
    ASSERT_TRUE(w.server.waitForRequests(2));
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (w.rulesAndVersion().second != 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    w.waitIdle();
    EXPECT_EQ(w.rulesAndVersion(), (std::pair<std::size_t, std::int64_t>{0, 1}));
    const auto lines = w.diagLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "PolicyClient: dropped \u2014 kid changed during fetch kid=kid-1234\u2026");
    EXPECT_EQ(lines[1], "PolicyClient: reconciled kid=kid-8765\u2026 since=0 current=1 rules 0 \u2192 0");
    EXPECT_EQ(w.server.requestCount(), 2u);
}

TEST(PolicyClient, ReconcileRunsWhereItIsSent) {
    PolicyWorld w;
    SerialQueue main("test.main");
    std::atomic<bool> onMain{false};
    PolicyClient client(*w.state, PolicyClient::Options{
                                      .baseURL = w.server.baseUrl(),
                                      .runOnMain = [&](std::function<void()> work) {
                                          main.async([&, work = std::move(work)] {
                                              onMain = main.isCurrent();
                                              work();
                                          });
                                      },
                                      .clock = &w.world.clock,
                                      .opLog = w.world.opLog.get()});
    w.server.enqueue(200, R"({"version":3,"rules":[]})");
    client.fetchPolicy();
    EXPECT_TRUE(onMain.load());
    EXPECT_EQ(w.rulesAndVersion(), (std::pair<std::size_t, std::int64_t>{0, 3})) << "the fetch waits for it";
}

}  // namespace
}  // namespace mirelane
