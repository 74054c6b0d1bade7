// The server link's start-up and the daemon's answers to the family messages,
// with the pairing window that new parents need.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <thread>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelaneApple/smp/SMPQueuePair.h"
#include "mirelaned/channel/ReportSender.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/DaemonStateTestSupport.h"
#include "mirelaned/serverlink/AppliedCommands.h"
#include "mirelaned/serverlink/CommandDispatcher.h"
#include "mirelaned/serverlink/PolicyClient.h"
#include "mirelaned/serverlink/ServerLink.h"
#include "mirelaned/serverlink/WebSocketClient.h"
#include "mirelaned/serverlink/StandIn.h"
#include "MirelanePlatform/base/Dispatch.h"
#include "support/FakeHttpServer.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeHttpServer;
using testing::StateWorld;

const std::string kParentA = "parent-A-0123456789abcdefghijklmnopqrstuvwxyz=";
const std::string kParentB = "parent-B-0123456789abcdefghijklmnopqrstuvwxyz=";

std::vector<std::string> diagsOf(OpLog& log) {
    std::vector<std::string> out;
    for (const std::string& line : log.drainAll()) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("kind", "") == "diag_log") out.push_back(entry.value("msg", ""));
    }
    return out;
}

SMPQueuePair queuePair(const std::string& tag) { return SMPQueuePair{"c2p-" + tag, "p2c-" + tag, "c2VjcmV0", {}}; }

struct ServerLinkWorld {
    StateWorld world;
    std::unique_ptr<DaemonState> state = world.start();
    FakeHttpServer server;  // the policy pulls and the link's connection attempts
    std::unique_ptr<ReportSender> sender;
    std::unique_ptr<PolicyClient> policy;
    std::unique_ptr<ServerLink> link;

    ServerLinkWorld() {
        server.setDefault({.status = 200, .body = R"({"notModified":true,"version":0})"});
        sender = std::make_unique<ReportSender>(*state, server.baseUrl(),
                                                ReportSender::Options{.opLog = world.opLog.get(), .clock = &world.clock});
        policy = std::make_unique<PolicyClient>(
            *state, PolicyClient::Options{.baseURL = server.baseUrl(), .clock = &world.clock, .opLog = world.opLog.get()});
        link = std::make_unique<ServerLink>(ServerLink::Dependencies{.state = *state,
                                                                     .reportSender = *sender,
                                                                     .policyClient = *policy,
                                                                     .apiBaseURL = server.baseUrl(),
                                                                     .clock = &world.clock,
                                                                     .opLog = world.opLog.get()});
    }
    ~ServerLinkWorld() {
        link.reset();
        policy.reset();
        sender.reset();
    }
    std::vector<std::string> diags(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& line : world.opLog->drainAll()) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "diag_log" && entry.value("msg", "").starts_with(prefix))
                out.push_back(entry["msg"]);
        }
        return out;
    }
    std::vector<DaemonParentInfo> paired() const {
        return state->read([](const DaemonState::Fields& f) { return f.pairedParents; });
    }
    std::size_t policyGets() const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.target.starts_with("/api/v1/policy/");
        return n;
    }
    void waitForPolicyGets(std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (policyGets() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        while (policy->inflight() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    }
    static std::string pairedFrame(const std::string& key, const std::string& tag) {
        return nlohmann::json{{"type", "smp_paired"},
                              {"id", "m-" + tag},
                              {"parent_public_key", key},
                              {"smp_queue_pair", {{"childToParentQueue", "c2p-" + tag},
                                                  {"parentToChildQueue", "p2c-" + tag},
                                                  {"sharedSecretBase64", "c2VjcmV0"}}},
                              {"kid_id", "kid-" + tag}}
            .dump();
    }
};

TEST(ServerLink, PairingAndProfileUpdatesKeepWhatTheyDoNotName) {
    ServerLinkWorld w;
    w.link->handleSMPPaired(kParentA, queuePair("1"), std::nullopt, std::nullopt);
    ASSERT_EQ(w.paired().size(), 1u);
    EXPECT_EQ(w.paired()[0].displayName, std::nullopt);
    EXPECT_EQ(w.paired()[0].avatarEmoji, std::nullopt);
    w.link->handleParentProfileUpdate(kParentA, "Mum", std::nullopt);
    EXPECT_EQ(w.paired()[0].displayName, "Mum");
    EXPECT_EQ(w.paired()[0].avatarEmoji, std::nullopt);
    w.link->handleSMPPaired(kParentA, queuePair("2"), std::nullopt, "\U0001F98A");
    ASSERT_EQ(w.paired().size(), 1u);
    EXPECT_EQ(w.paired()[0].displayName, "Mum");
    EXPECT_EQ(w.paired()[0].avatarEmoji, "\U0001F98A");
    EXPECT_EQ(w.sender->queuePairs().at(kParentA).childToParentQueue, "c2p-2");
    w.link->handleParentProfileUpdate(kParentB, "Dad", std::nullopt);
    EXPECT_EQ(w.paired().size(), 1u) << "an unpaired parent's profile is ignored";
    const auto saved = w.state->loadState();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->pairedParents.size(), 1u);
    EXPECT_EQ(saved->pairedParents[0].avatarEmoji, "\U0001F98A");
}

TEST(ServerLink, DeviceStateAndPolicyUpdatesStartAPull) {
    ServerLinkWorld w;
    w.state->update([](DaemonState::Fields& f) {
        f.kidId = "kid-old";
        f.policyVersion = 5;
    });
    w.link->handleDeviceState("kid-old", 9);
    w.waitForPolicyGets(1);
    w.link->handleDeviceState(std::nullopt, 9);
    w.waitForPolicyGets(2);
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.policyVersion; }), 5);
    EXPECT_TRUE(w.diags("device_state").empty());

    w.link->handleDeviceState("kid-new-12345", 9);
    w.waitForPolicyGets(3);
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.policyVersion; }), 0);
    EXPECT_EQ(w.diags("device_state"),
              std::vector<std::string>{"device_state: kid reassigned \u2192 kid=kid-new-\u2026 (policyVersion reset, "
                                       "forcing full policy re-pull)"});
    EXPECT_TRUE(w.server.requests().back().target.starts_with("/api/v1/policy/kid-new-12345?"));

    w.link->handlePolicyUpdated("kid-other", 3);
    w.waitForPolicyGets(4);
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.kidId; }), "kid-new-12345");
    w.state->update([](DaemonState::Fields& f) { f.kidId.reset(); });
    w.link->handlePolicyUpdated("kid-other", 3);
    w.waitForPolicyGets(5);
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.kidId; }), "kid-other");
}

TEST(ServerLink, TheRosterAndRemovalsPruneParentsAndTheirChannels) {
    ServerLinkWorld w;
    w.link->handleSMPPaired(kParentA, queuePair("a"), "Mum", std::nullopt);
    w.link->handleSMPPaired(kParentB, queuePair("b"), "Dad", std::nullopt);
    w.diags("");
    w.link->handleParentsSync({kParentB});
    EXPECT_EQ(w.diags("parents_sync"), std::vector<std::string>{"parents_sync: 1 parent(s) [parent-B-012\u2026]"});
    ASSERT_EQ(w.paired().size(), 1u);
    EXPECT_EQ(w.paired()[0].publicKeyBase64, kParentB);
    EXPECT_FALSE(w.sender->queuePairs().contains(kParentA));
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.familyParents; }),
              std::set<std::string>{kParentB});

    w.link->handleParentRemoved(kParentB);
    EXPECT_EQ(w.diags("parent_removed"),
              std::vector<std::string>{"parent_removed: dropped parent=parent-B-0123456\u2026 remaining=0"});
    EXPECT_TRUE(w.paired().empty());
    EXPECT_TRUE(w.sender->queuePairs().empty());
    EXPECT_TRUE(w.state->read([](const DaemonState::Fields& f) { return f.savedQueuePairs.empty(); }));
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.familyParents; }),
              std::set<std::string>{kParentB})
        << "the roster waits for the next sync";
    w.link->handleParentsSync({});
    EXPECT_TRUE(w.state->read([](const DaemonState::Fields& f) { return f.familyParents.empty(); }));
}

TEST(ServerLink, OnlyThisMacsOwnUnpairingClearsItsParents) {
    ServerLinkWorld w;
    w.link->handleSMPPaired(kParentA, queuePair("a"), "Mum", std::nullopt);
    w.state->update([](DaemonState::Fields& f) {
        f.familyParents = {kParentA};
        f.kidId = "kid-1";
    });
    w.link->handleDeviceUnpaired("another-mac-key-0123456789");
    EXPECT_EQ(w.diags("device_unpaired"),
              std::vector<std::string>{"device_unpaired: sibling Mac another-mac-key-\u2026 removed (no local action)"});
    EXPECT_EQ(w.paired().size(), 1u);
    const std::string own = w.state->read([](const DaemonState::Fields& f) { return f.keyPair->publicKeyBase64(); });
    w.link->handleDeviceUnpaired(own);
    EXPECT_EQ(w.diags("device_unpaired"),
              std::vector<std::string>{"device_unpaired: THIS Mac evicted from family \u2014 clearing paired parents"});
    EXPECT_TRUE(w.paired().empty());
    EXPECT_TRUE(w.sender->queuePairs().empty());
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.familyParents.size(); }), 1u);
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.kidId; }), "kid-1");
}

TEST(ServerLink, PairingsAreTakenOnlyWhileAPairingCodeMayBeInUse) {
    // The nack a refusal gets is seen through the server stand-in
    // (tests/tools/parent_commands_e2e.py); here, the decisions.
    ServerLinkWorld w;
    const KeyPair key = *w.state->read([](const DaemonState::Fields& f) { return f.keyPair; });
    w.link->startWebSocket(key);
    const auto client = w.link->client();
    ASSERT_TRUE(client);

    // The client handles frames on its own queue: each step waits for the
    // line or the change that ends it.
    std::vector<std::string> seen;
    const auto sawLine = [&](const std::string& line) {
        return eventually([&] {
            for (const std::string& d : w.diags("smp_paired")) seen.push_back(d);
            return std::find(seen.begin(), seen.end(), line) != seen.end();
        });
    };

    client->handleMessage(ServerLinkWorld::pairedFrame(kParentA, "a"));
    ASSERT_TRUE(sawLine("smp_paired refused \u2014 no pairing code shown on this Mac (parent=parent-A-0123456\u2026)"));
    EXPECT_TRUE(w.paired().empty());
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.kidId; }), std::nullopt)
        << "no device state from a refused pairing";

    w.link->openPairingWindow();
    w.world.clock.advance(899s);
    client->handleMessage(ServerLinkWorld::pairedFrame(kParentA, "a"));
    ASSERT_TRUE(eventually([&] { return w.paired().size() == 1; }));
    EXPECT_TRUE(eventually([&] { return w.state->read([](const DaemonState::Fields& f) { return f.kidId; }) == "kid-a"; }));

    // Outside the window no new parent; a paired one's repeat replaces its
    // queues (the phone made new ones) and updates its name.
    w.world.clock.advance(2s);
    client->handleMessage(ServerLinkWorld::pairedFrame(kParentB, "b"));
    ASSERT_TRUE(sawLine("smp_paired refused \u2014 no pairing code shown on this Mac (parent=parent-B-0123456\u2026)"));
    auto repeat = nlohmann::json::parse(ServerLinkWorld::pairedFrame(kParentA, "a2"));
    repeat["parent_display_name"] = "Mum";
    client->handleMessage(repeat.dump());
    ASSERT_TRUE(sawLine("smp_paired outside the pairing window \u2014 parent=parent-A-0123456\u2026 is paired; its "
                        "queues are replaced"));
    EXPECT_TRUE(eventually([&] { return w.sender->queuePairs().at(kParentA).childToParentQueue == "c2p-a2"; }));
    ASSERT_EQ(w.paired().size(), 1u);
    EXPECT_EQ(w.paired()[0].publicKeyBase64, kParentA);
    EXPECT_EQ(w.paired()[0].displayName, "Mum");
}

TEST(ServerLink, ThePairingWindowIsKeptInTheStateFile) {
    ServerLinkWorld w;
    EXPECT_FALSE(w.link->pairingWindowOpen());
    w.link->openPairingWindow();
    const Date shown = w.world.clock.now();
    const auto saved = w.state->loadState();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->pairingCodeShownAt, shown);

    // A daemon started again reads it back.
    w.world.clock.advance(600s);
    auto restarted = w.world.start();
    ServerLink again(ServerLink::Dependencies{.state = *restarted,
                                              .reportSender = *w.sender,
                                              .policyClient = *w.policy,
                                              .apiBaseURL = w.server.baseUrl(),
                                              .clock = &w.world.clock,
                                              .opLog = w.world.opLog.get()});
    EXPECT_TRUE(again.pairingWindowOpen());
    w.world.clock.advance(300s);
    EXPECT_FALSE(again.pairingWindowOpen()) << "900 s after the code";
    w.world.clock.set(shown - 1s);
    EXPECT_FALSE(again.pairingWindowOpen()) << "a moment ahead of the clock opens nothing";
}

TEST(ServerLink, OneClientForTheDaemonsLife) {
    ServerLinkWorld w;
    w.link->handleSetupCompleted();
    const auto first = w.link->client();
    ASSERT_TRUE(first);
    const KeyPair other = KeyPair::generate();
    ASSERT_TRUE(other.saveDaemonDeviceKey());
    w.link->handleKeyExported();
    EXPECT_EQ(w.link->client(), first) << "a second export leaves the running client alone";
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.keyPair->publicKeyBase64(); }),
              other.publicKeyBase64());
    w.link->handleSetupCompleted();
    EXPECT_EQ(w.link->client(), first);
    w.link->handleConnectionStatusChanged("connected");
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.connectionStatus; }), "connected");
}


// A link to the server stand-in whose commands reach a real dispatcher,
// with the closeTab commands it applies counted. The link keeps the real
// clock: the stand-in checks the connection's timestamp.
struct LinkWithDispatcher {
    Dispatcher tasks{1};
    std::atomic<int> closed{0};
    CommandDispatcher dispatcher;
    ServerLink link;
    LinkWithDispatcher(DaemonState& state, OpLog* opLog, ReportSender& sender, PolicyClient& policy,
                       const std::string& base)
        : dispatcher(CommandDispatcher::Dependencies{
              .state = state,
              .readiness = [] { return SystemProtections::Readiness{true, "ready"}; },
              .mdmEnrolled = [] { return false; },
              .sendRuleAck = [](const CommandDispatcher::RuleAck&) {},
              .closeTab = [this](const std::string&, const std::optional<std::string>&,
                                 const std::optional<std::string>&, const std::optional<std::string>&) { ++closed; },
              .uploadSummaryCache = [] {},
              .hostResolves = [](const std::string&) { return true; },
              .opLog = opLog,
              .tasks = &tasks,
          }),
          link(ServerLink::Dependencies{.state = state,
                                        .reportSender = sender,
                                        .policyClient = policy,
                                        .dispatcher = &dispatcher,
                                        .apiBaseURL = base,
                                        .opLog = opLog}) {
        link.startWebSocket(KeyPair::generate());
    }
};

// A hostile server floods the child with cheap commands (closeTab with no
// host, fresh ids each) past what the applied-ids memory holds exactly
// (about 129,000 ids in its 8 MiB). The
// flood never locks the parents out: a parent's command after it is applied
// and acknowledged at once. Replays of flooded ids are never applied again:
// a recent one is acknowledged as before, one forgotten to make room is
// nacked, never acknowledged as delivered, and refusals are one line a
// minute, not one per command.
TEST(ServerLink, ACommandFloodLocksNoParentOutAndItsReplaysStayRefused) {
    if (auto why = testing::standInUnavailable()) GTEST_SKIP() << *why;
    StateWorld world;
    std::unique_ptr<DaemonState> state = world.start();
    state->update([](DaemonState::Fields& f) { f.familyParents = {"parent-one-key"}; });
    testing::StandIn server({.plan = "hello"});
    FakeHttpServer rest;  // the policy pulls and reports
    rest.setDefault({.status = 200, .body = R"({"notModified":true,"version":0})"});
    ReportSender sender(*state, rest.baseUrl(), ReportSender::Options{.opLog = world.opLog.get(), .clock = &world.clock});
    PolicyClient policy(*state,
                        PolicyClient::Options{.baseURL = rest.baseUrl(), .clock = &world.clock, .opLog = world.opLog.get()});
    {
        std::ofstream file(AppliedCommands::defaultPath());
        const auto at = toUnixSecondsFloor(Clock::system().now()) - 300;
        for (int i = 0; i < 130'000; ++i) {
            const std::string id = "flood-" + std::to_string(i);
            const auto digest =
                crypto::sha256(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()));
            file << R"({"id":")" << crypto::hex(crypto::ByteView(digest.data(), 16)) << R"(","appliedAt":)"
                 << at + i / 500 << "}\n";
        }
    }
    LinkWithDispatcher linked(*state, world.opLog.get(), sender, policy, server.httpBase());
    std::atomic<int>& closed = linked.closed;
    const auto client = linked.link.client();
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }));

    auto frame = [](const std::string& id, const std::string& command) {
        return nlohmann::json{{"type", "command"}, {"id", id}, {"command", base64::encode(command)}}.dump();
    };
    // The server's answers by message id (the last one for each).
    auto answers = [&] {
        std::map<std::string, nlohmann::json> out;
        for (const auto& r : server.received())
            if (r.is_object() && r.contains("id") && r["id"].is_string()) out[r["id"].get<std::string>()] = r;
        return out;
    };
    // Sends the frames and waits for an answer to `last`, sending them again
    // as the server would when an answer is lost (the flood makes the link
    // give up on a server that does not read its acks fast enough).
    auto deliver = [&](const std::vector<std::string>& frames, const std::string& last) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (!eventually([&] { return client->isConnected(); }, 20s)) return false;
            for (const auto& f : frames) client->handleMessage(f);
            if (eventually([&] { return answers().contains(last); }, 3s)) return true;
        }
        return false;
    };
    const std::string cheap = R"({"closeTab":{"_0":{"host":""}}})";
    // The flood's last few thousand commands come through the link; the
    // 130,000 before them are already in the memory's file, as a restart
    // after the first minutes of the flood finds them (through the link they
    // take a minute, for the threads each command passes).
    constexpr int kFlood = 133'000, kLive = 3'000;
    for (int i = kFlood - kLive; i < kFlood; ++i) client->handleMessage(frame("flood-" + std::to_string(i), cheap));
    ASSERT_TRUE(eventually([&] { return closed.load() == kLive; }, 60s)) << closed.load() << " of the flood applied";
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(deliver({frame("parent-1", R"({"blockDomain":{"_0":{"domain":"flood-after.example"}}})")}, "parent-1"));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s) << "answered promptly after the flood";
    auto rulesFor = [&](const std::string& target) {
        return state->read([&](const DaemonState::Fields& f) {
            return std::count_if(f.rules.begin(), f.rules.end(), [&](const PolicyRule& r) { return r.target == target; });
        });
    };
    EXPECT_EQ(rulesFor("flood-after.example"), 1) << "the parent's command after the flood is applied";
    EXPECT_EQ(answers()["parent-1"].value("type", ""), "ack");

    // Replays: the oldest flooded ids (forgotten to make room) and the newest.
    world.opLog->drainAll();
    std::vector<std::string> replays;
    for (int i = 0; i < 20; ++i) replays.push_back(frame("flood-" + std::to_string(i), cheap));
    replays.push_back(frame("flood-" + std::to_string(kFlood - 1), cheap));
    replays.push_back(frame("parent-2", R"({"blockDomain":{"_0":{"domain":"after-replays.example"}}})"));
    ASSERT_TRUE(deliver(replays, "parent-2"));
    const auto answered = answers();
    EXPECT_EQ(closed.load(), kLive) << "no replay was applied";
    EXPECT_EQ(rulesFor("after-replays.example"), 1);
    EXPECT_EQ(answered.at("parent-2").value("type", ""), "ack");
    EXPECT_EQ(answered.at("flood-" + std::to_string(kFlood - 1)).value("type", ""), "ack")
        << "a replay of a remembered id is acknowledged, not applied";
    for (int i = 0; i < 20; ++i) {
        const auto& answer = answered.at("flood-" + std::to_string(i));
        EXPECT_EQ(answer.value("type", ""), "nack") << i << " " << answer.dump();
        EXPECT_EQ(answer.value("reason", ""), "possible_replay") << i;
    }
    std::size_t refusalLines = 0;
    for (const auto& line : diagsOf(*world.opLog))
        refusalLines += line.find("refused \u2014 possible replay") != std::string::npos;
    EXPECT_EQ(refusalLines, 1u) << "refusals are logged once a minute";
}

// A host that no DNS name can be (too long, a label too long, a control
// character) is refused with a reason on every command that carries one,
// and nothing of the command is applied or written to the policy files.
TEST(ServerLink, ACommandNamingAnImpossibleHostIsNackedWithItsReason) {
    if (auto why = testing::standInUnavailable()) GTEST_SKIP() << *why;
    StateWorld world;
    std::unique_ptr<DaemonState> state = world.start();
    testing::StandIn server({.plan = "hello"});
    FakeHttpServer rest;
    rest.setDefault({.status = 200, .body = R"({"notModified":true,"version":0})"});
    ReportSender sender(*state, rest.baseUrl(), ReportSender::Options{.opLog = world.opLog.get(), .clock = &world.clock});
    PolicyClient policy(*state,
                        PolicyClient::Options{.baseURL = rest.baseUrl(), .clock = &world.clock, .opLog = world.opLog.get()});
    LinkWithDispatcher linked(*state, world.opLog.get(), sender, policy, server.httpBase());
    std::atomic<int>& closed = linked.closed;
    const auto client = linked.link.client();
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
    const auto rulesBefore = state->read([](const DaemonState::Fields& f) { return f.rules.size(); });

    const std::string tooLong = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                                std::string(60, 'd') + "." + std::string(12, 'e') + ".example";  // 264 bytes
    const std::string longLabel = std::string(64, 'a') + ".example";
    const std::string control = "bad\\u0000host.example";  // a NUL once decoded
    auto rule = [](const std::string& target, const std::string& extra = "") {
        return R"({"id":"r","type":"domain","target":")" + target +
               R"(","action":"block","createdAt":"2026-01-01T00:00:00Z","enabled":true)" + extra + "}";
    };
    struct Case {
        const char* name;
        std::string command;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"blockDomain, 264 bytes", R"({"blockDomain":{"_0":{"domain":")" + tooLong + R"("}}})", "longer than 253"},
        {"unblockDomain, a 64-byte label", R"({"unblockDomain":{"_0":{"domain":")" + longLabel + R"("}}})",
         "label longer than 63"},
        {"blockDomain, a NUL", R"({"blockDomain":{"_0":{"domain":")" + control + R"("}}})", "control character"},
        {"closeTab", R"({"closeTab":{"_0":{"host":")" + longLabel + R"("}}})", "label longer than 63"},
        {"autoCloseRecreational", R"({"autoCloseRecreational":{"_0":{"host":")" + control + R"("}}})",
         "control character"},
        {"unblockCategory's site exception",
         R"({"unblockCategory":{"_0":{"category":"gaming","durationMinutes":5,"except":["Roblox",")" + tooLong +
             R"("]}}})",
         "longer than 253"},
        {"setSchedule's blocked domains",
         R"({"setSchedule":{"_0":{"name":"School","daysOfWeek":[1],"startTime":"08:00","endTime":"15:00",)"
         R"("blockedDomains":[")" + longLabel + R"("]}}})",
         "label longer than 63"},
        {"syncPolicy's website rule",
         R"({"syncPolicy":{"_0":{"rules":[)" + rule("fine.example") + "," + rule(tooLong) + "]}}}",
         "longer than 253"},
        {"syncPolicy's window exception",
         R"({"syncPolicy":{"_0":{"rules":[)" +
             rule("fine.example", R"(,"except":[")" + control + R"("])") + "]}}}",
         "control character"},
        {"blockDomain, an empty label", R"({"blockDomain":{"_0":{"domain":"a..test"}}})", "empty label"},
        {"blockDomain, a C1 control", R"({"blockDomain":{"_0":{"domain":"a\u0085b.test"}}})", "control character"},
        {"blockDomain, a label of 67 bytes once converted",
         R"({"blockDomain":{"_0":{"domain":"abcd\u00fcabcd\u00f6abcd\u00e4abcd\u00e9abcd\u00e8abcd\u00e0)"
         R"(abcd\u00e7abcd\u00f1abcd\u00f8abcd\u00e5.example"}}})",
         "label longer than 63"},
    };
    auto frame = [](const std::string& id, const std::string& command) {
        return nlohmann::json{{"type", "command"}, {"id", id}, {"command", base64::encode(command)}}.dump();
    };
    auto answerTo = [&](const std::string& id) -> std::optional<nlohmann::json> {
        for (const auto& r : server.received())
            if (r.is_object() && r.value("id", "") == id) return r;
        return std::nullopt;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string id = "bad-" + std::to_string(i);
        client->handleMessage(frame(id, cases[i].command));
        ASSERT_TRUE(eventually([&] { return answerTo(id).has_value(); }));
        const nlohmann::json answer = *answerTo(id);
        EXPECT_EQ(answer.value("type", ""), "nack") << answer.dump();
        EXPECT_EQ(answer.value("reason", ""), "invalid_host");
        EXPECT_NE(answer.value("detail", "").find(cases[i].why), std::string::npos) << answer.dump();
        EXPECT_EQ(answer.value("detail", "").find('\0'), std::string::npos);
    }
    EXPECT_EQ(state->read([](const DaemonState::Fields& f) { return f.rules.size(); }), rulesBefore)
        << "nothing of a refused command is applied";
    EXPECT_EQ(closed.load(), 0);

    // A name of 253 bytes with 63-byte labels, and a Unicode one, are hosts.
    const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(58, 'd') + ".ex";
    ASSERT_EQ(longest.size(), 253u);
    client->handleMessage(frame("good-1", R"({"blockDomain":{"_0":{"domain":")" + longest + R"("}}})"));
    client->handleMessage(frame("good-2", R"({"blockDomain":{"_0":{"domain":"b\u00fccher.example"}}})"));
    ASSERT_TRUE(eventually([&] { return answerTo("good-1") && answerTo("good-2"); }));
    EXPECT_EQ(answerTo("good-1")->value("type", ""), "ack");
    EXPECT_EQ(answerTo("good-2")->value("type", ""), "ack");
}

}  // namespace
}  // namespace mirelane
