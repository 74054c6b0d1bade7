// Server messages, end to end through the stand-in: every frame of the table
// in tests/fixtures/server_frames.json goes out, and what the client answers
// (acks, nacks) and which callbacks it calls are compared with the table.
#include <gtest/gtest.h>

#include <fstream>

#include "MirelaneApple/commands/MLCommand.h"
#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/smp/SMPQueuePair.h"
#include "mirelaned/serverlink/LinkWorld.h"

namespace mirelane {
namespace {

using nlohmann::json;
using testing::LinkWorld;
using testing::StandIn;

std::string opt(const std::optional<std::string>& v) { return v ? *v : "<absent>"; }

const std::string kEndKey = "--end--";

// Records every callback as one line of text.
void recordCallbacks(WebSocketClient& client, std::mutex& mutex, std::vector<std::string>& calls) {
    auto add = [&](std::string line) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(line));
    };
    client.onCommand = [add](const MLCommand& c, const std::optional<std::string>& id,
                             const std::optional<std::string>& rb) -> std::optional<WebSocketClient::CommandRefusal> {
        add("onCommand(" + std::string(c.caseName()) + ",id=" + opt(id) + ",requestedBy=" + opt(rb) + ")");
        return std::nullopt;
    };
    client.onPaired = [add](const std::string& pk, const SMPQueuePair& pair, const std::optional<std::string>& name,
                            const std::optional<std::string>& emoji) {
        add("onPaired(" + pk + "," + pair.childToParentQueue + "," + opt(name) + "," + opt(emoji) + ")");
    };
    client.onParentsSync = [add](const std::vector<std::string>& keys) {
        std::string list;
        for (const auto& k : keys) list += (list.empty() ? "" : ",") + k;
        add("onParentsSync([" + list + "])");
    };
    client.onParentRemoved = [add](const std::string& pk) { add("onParentRemoved(" + pk + ")"); };
    client.onDeviceUnpaired = [add](const std::string& dk) { add("onDeviceUnpaired(" + dk + ")"); };
    client.onDeviceState = [add](const std::optional<std::string>& kid, std::int64_t v) {
        add("onDeviceState(" + opt(kid) + "," + std::to_string(v) + ")");
    };
    client.onPolicyUpdated = [add](const std::string& kid, std::int64_t v) {
        add("onPolicyUpdated(" + kid + "," + std::to_string(v) + ")");
    };
    client.onParentProfileUpdate = [add](const std::string& pk, const std::optional<std::string>& name,
                                         const std::optional<std::string>& emoji) {
        add("onParentProfileUpdate(" + pk + "," + opt(name) + "," + opt(emoji) + ")");
    };
    client.onCheckUpdate = [add] { add("onCheckUpdate()"); };
}

// An answer matches when every member matches; "*" stands for any non-empty
// text (the decoders' descriptions are not fixed).
bool matches(const json& expected, const json& actual) {
    if (!actual.is_object() || expected.size() != actual.size()) return false;
    for (const auto& [k, v] : expected.items()) {
        if (!actual.contains(k) || !actual[k].is_string()) return false;
        if (v == "*" ? actual[k].get<std::string>().empty() : actual[k] != v) return false;
    }
    return true;
}

TEST(ServerMessages, FrameTableAnswersAndCallbacks) {
    if (auto why = testing::standInUnavailable()) GTEST_SKIP() << *why;
    LinkWorld w;
    std::ifstream in(testing::fixturePath("server_frames.json"));
    const json table = json::parse(in, nullptr, false);
    ASSERT_TRUE(table.is_array());

    // The table's frames, each case followed by a separator that is acked
    // and calls onDeviceUnpaired with a key no case uses.
    json frames = json::array();
    for (std::size_t i = 0; i < table.size(); ++i) {
        for (const auto& f : table[i]["frames"]) frames.push_back(f);
        frames.push_back({{"text", json{{"type", "device_unpaired"}, {"id", "end-" + std::to_string(i)},
                                        {"device_key", kEndKey}}.dump()}});
    }
    testing::TempDir dir;
    const auto framesFile = dir.path() / "frames.json";
    std::ofstream(framesFile) << frames.dump();

    StandIn server({.plan = "frames", .frames = framesFile});
    auto client = w.makeClient(server.httpBase());
    std::mutex mutex;
    std::vector<std::string> calls;
    recordCallbacks(*client, mutex, calls);
    client->start();

    const std::string lastEnd = "end-" + std::to_string(table.size() - 1);
    ASSERT_TRUE(testing::eventually([&] {
        auto r = server.received();
        return !r.empty() && r.back().value("id", "") == lastEnd;
    }));

    // Split both streams at the separators.
    std::vector<std::vector<json>> answers(1);
    for (const auto& a : server.received()) {
        if (a.value("id", "").rfind("end-", 0) == 0 && a.value("type", "") == "ack") {
            answers.emplace_back();
        } else {
            answers.back().push_back(a);
        }
    }
    std::vector<std::vector<std::string>> callsByCase(1);
    {
        std::lock_guard lock(mutex);
        for (const auto& c : calls) {
            if (c == "onDeviceUnpaired(" + kEndKey + ")") {
                callsByCase.emplace_back();
            } else {
                callsByCase.back().push_back(c);
            }
        }
    }
    ASSERT_EQ(answers.size(), table.size() + 1);
    ASSERT_EQ(callsByCase.size(), table.size() + 1);

    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& c = table[i];
        SCOPED_TRACE(c["name"].get<std::string>());
        const auto& expected = c["answers"];
        ASSERT_EQ(answers[i].size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k)
            EXPECT_TRUE(matches(expected[k], answers[i][k])) << answers[i][k].dump() << " vs " << expected[k].dump();
        EXPECT_EQ(callsByCase[i], c["calls"].get<std::vector<std::string>>());
        if (c.contains("diag")) {
            EXPECT_TRUE(w.diags->has(c["diag"].get<std::string>())) << c["diag"];
        }
    }
    // Acks and nacks are binary frames.
    for (const auto& e : server.events("recv")) EXPECT_TRUE(e["binary"].get<bool>());
    // Every answer was logged as sent.
    EXPECT_TRUE(w.diags->has("ack sent type=command id=c1 "));
    EXPECT_TRUE(w.diags->has("nack sent type=command id=c5 reason=invalid_base64 detail=<none>"));
    EXPECT_TRUE(w.diags->has("nack sent type=<unknown> id=m1 reason=server_message_decode_error detail="));
}

// With the callback slots empty, messages are still logged and answered.
TEST(ServerMessages, EmptyCallbackSlotsStillAnswer) {
    if (auto why = testing::standInUnavailable()) GTEST_SKIP() << *why;
    LinkWorld w;
    const std::string command = base64::encode(std::string_view(R"({"blockApp":{"_0":{"appName":"Roblox"}}})"));
    json frames = json::array({
        {{"text", json{{"type", "command"}, {"id", "c1"}, {"command", command}}.dump()}},
        {{"text", json{{"type", "parents_sync"}, {"id", "s1"}, {"parent_public_keys", {"a", "b"}}}.dump()}},
        {{"text", json{{"type", "check_update"}, {"id", "u1"}}.dump()}},
    });
    testing::TempDir dir;
    std::ofstream(dir.path() / "frames.json") << frames.dump();
    StandIn server({.plan = "frames", .frames = dir.path() / "frames.json"});
    auto client = w.makeClient(server.httpBase());
    client->start();
    ASSERT_TRUE(testing::eventually([&] { return server.received().size() == 3; }));
    auto r = server.received();
    EXPECT_EQ(r[0], json({{"type", "ack"}, {"id", "c1"}}));
    EXPECT_EQ(r[1], json({{"type", "ack"}, {"id", "s1"}}));
    EXPECT_EQ(r[2], json({{"type", "ack"}, {"id", "u1"}}));
    EXPECT_TRUE(w.diags->has("parents_sync received: 2 parent(s)"));
}

// The queue pair holds the queue secret and the relay's private key: the
// callback gets them whole, no log line shows them.
TEST(ServerMessages, PairingSecretsNeverReachTheLogs) {
    if (auto why = testing::standInUnavailable()) GTEST_SKIP() << *why;
    LinkWorld w;
    const std::string secret = "U0VDUkVULXF1ZXVlLXNlY3JldC0xMjM0NTY3OA==";
    const std::string authPriv = "MC4CAQAwBQYDK2VwBCIEIPRIVATE-relay-auth-key";
    const json frame = {
        {"type", "smp_paired"},
        {"id", "p1"},
        {"parent_public_key", "pk-parent-0123456789abcdef"},
        {"smp_queue_pair",
         {{"childToParentQueue", "c2p-1"},
          {"parentToChildQueue", "p2c-1"},
          {"sharedSecretBase64", secret},
          {"nativeC2P",
           {{"serverHost", "relay.example"}, {"serverPort", 5223}, {"serverFingerprint", "fp"}, {"sndId", "snd-1"},
            {"sndAuthPriv", authPriv}}}}},
    };
    testing::TempDir dir;
    std::ofstream(dir.path() / "frames.json") << json::array({{{"text", frame.dump()}}}).dump();
    StandIn server({.plan = "frames", .frames = dir.path() / "frames.json"});
    auto client = w.makeClient(server.httpBase());
    std::optional<SMPQueuePair> received;
    std::mutex mutex;
    client->onPaired = [&](const std::string&, const SMPQueuePair& pair, const auto&, const auto&) {
        std::lock_guard lock(mutex);
        received = pair;
    };
    client->start();
    ASSERT_TRUE(testing::eventually([&] { return server.received().size() == 1; }));
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(received && received->nativeC2P);
        EXPECT_EQ(received->sharedSecretBase64, secret);
        EXPECT_EQ(received->nativeC2P->sndAuthPriv, authPriv);
    }
    const std::string logs = w.syslog.allText();
    EXPECT_NE(logs.find("recv: "), std::string::npos);
    EXPECT_NE(logs.find("<redacted>"), std::string::npos);
    EXPECT_NE(logs.find("smp_paired: parent=pk-parent-012345..."), std::string::npos);
    EXPECT_EQ(logs.find(secret), std::string::npos);
    EXPECT_EQ(logs.find(authPriv), std::string::npos);
    EXPECT_EQ(logs.find("sndAuthPriv"), std::string::npos);
    for (const auto& d : w.diags->all()) {
        EXPECT_EQ(d.find(secret), std::string::npos) << d;
        EXPECT_EQ(d.find(authPriv), std::string::npos) << d;
    }
}

}  // namespace
}  // namespace mirelane
