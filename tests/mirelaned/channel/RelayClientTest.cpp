// The signed relay send: what reaches the relay on each carrier, and how its
// answers count.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelaneApple/identity/PythonCrossCheck.h"
#include "mirelaned/channel/RelayClient.h"
#include "mirelaned/serverlink/WebSocketClient.h"
#include "mirelaned/serverlink/LinkWorld.h"
#include "support/FakeHttpServer.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;

// Verifies, with python3-cryptography alone, that signature is the public
// key's Ed25519 signature of "smp:send:<queue>:<sha256 hex of ciphertext>:<ts>".
bool pythonVerifiesSend(const nlohmann::json& body) {
    static constexpr const char* kScript = R"PY(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from cryptography.exceptions import InvalidSignature
b = json.load(sys.stdin)
text = "smp:send:%s:%s:%d" % (b["queue_id"], hashlib.sha256(b["ciphertext"].encode()).hexdigest(), b["timestamp"])
try:
    Ed25519PublicKey.from_public_bytes(base64.b64decode(b["public_key"], validate=True)).verify(
        base64.b64decode(b["signature"], validate=True), text.encode())
    print("valid")
except InvalidSignature:
    print("invalid")
)PY";
    ProcessRequest req;
    req.argv = {"/usr/bin/python3", "-c", kScript};
    req.stdinData = body.dump();
    req.timeout = 20s;
    auto r = ProcessRunner::shared().run(req);
    if (!r || !r->succeeded()) {
        ADD_FAILURE() << "python verification failed: " << (r ? r->standardError : r.error().message());
        return false;
    }
    return r->standardOutput == "valid\n";
}

class RelayClientTest : public ::testing::Test {
protected:
    KeyPair device = KeyPair::generate();
    const Date now = fromUnixSeconds(1'781'234'567.9);
    const std::string ciphertext = base64::encode(std::string_view("sealed report bytes"));
};

TEST_F(RelayClientTest, RestSendCarriesTheSignedRequestThatAnIndependentVerifierAccepts) {
    if (auto why = testing::pythonCrossCheckUnavailable()) GTEST_SKIP() << *why;
    testing::FakeHttpServer relay;
    RelayClient client(relay.baseUrl() + "/");
    auto request = RelaySendRequest::make(device, "q-parent-1", ciphertext, std::nullopt, now);
    auto sent = client.send(request);
    ASSERT_TRUE(sent) << sent.error().description;
    EXPECT_EQ(*sent, RelayClient::Carrier::rest);

    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/v1/smp/send");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    auto body = nlohmann::json::parse(reqs[0].body, nullptr, false);
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(body.size(), 6u) << "no ttl_seconds without a lifetime";
    EXPECT_FALSE(body.contains("ttl_seconds"));
    EXPECT_EQ(body["queue_id"], "q-parent-1");
    EXPECT_EQ(body["ciphertext"], ciphertext);
    EXPECT_EQ(body["nonce"], "");
    EXPECT_EQ(body["public_key"], device.publicKeyBase64());
    ASSERT_TRUE(body["timestamp"].is_number_integer());
    EXPECT_EQ(body["timestamp"].get<std::int64_t>(), 1'781'234'567) << "whole seconds, fraction cut off";
    EXPECT_TRUE(pythonVerifiesSend(body));

    // The signature binds the ciphertext, the queue and the time.
    for (const char* member : {"ciphertext", "queue_id"}) {
        auto altered = body;
        altered[member] = altered[member].get<std::string>() + "A";
        EXPECT_FALSE(pythonVerifiesSend(altered)) << member;
    }
    auto later = body;
    later["timestamp"] = body["timestamp"].get<std::int64_t>() + 1;
    EXPECT_FALSE(pythonVerifiesSend(later));
}

TEST_F(RelayClientTest, SigningTextDigestsTheBase64TextAsSent) {
    const std::string text = RelaySendRequest::signingText("Q1", "AAAA", 42);
    // SHA-256 of the four characters "AAAA", not of the three zero bytes they encode.
    EXPECT_EQ(text, "smp:send:Q1:" + sha256Hex("AAAA") + ":42");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(RelayClientTest, LifetimeIsSentOnlyWhenGivenAndZeroIsKept) {
    testing::FakeHttpServer relay;
    RelayClient client(relay.baseUrl());
    ASSERT_TRUE(client.send(RelaySendRequest::make(device, "q", ciphertext, 0, now)));
    ASSERT_TRUE(client.send(RelaySendRequest::make(device, "q", ciphertext, 3600, now)));
    auto reqs = relay.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body).at("ttl_seconds"), 0);
    EXPECT_EQ(nlohmann::json::parse(reqs[1].body).at("ttl_seconds"), 3600);
}

TEST_F(RelayClientTest, AnswersOutsideTwoHundredsAndTransportFailuresAreErrors) {
    testing::FakeHttpServer relay;
    RelayClient client(relay.baseUrl());
    const auto request = RelaySendRequest::make(device, "q", ciphertext, std::nullopt, now);
    struct Case {
        testing::FakeHttpServer::Response response;
        bool ok;
    };
    const std::vector<Case> cases = {
        {{.status = 200}, true},
        {{.status = 204}, true},
        {{.status = 500, .body = "{\"error\":\"boom\"}"}, false},
        {{.status = 404}, false},
        {{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/"}}}, false},
        {{.dropConnection = true}, false},
    };
    for (const auto& c : cases) {
        relay.enqueue(c.response);
        auto r = client.send(request);
        EXPECT_EQ(r.has_value(), c.ok) << "status " << c.response.status;
        if (!r && c.response.status == 500) {
            EXPECT_EQ(r.error().description, "relay answered HTTP 500");
        }
    }
}

TEST_F(RelayClientTest, OnlyHttpsOrLoopbackBasesAreCalled) {
    const auto request = RelaySendRequest::make(device, "q", ciphertext, std::nullopt, now);
    for (const char* base : {"http://relay.example.com", "ftp://127.0.0.1", "not a url"}) {
        auto r = RelayClient(base).post(request);
        ASSERT_FALSE(r) << base;
    }
}

// While the server WebSocket is connected a send travels over it as an
// "smp_send" frame; otherwise (not connected, or no client) over REST.
TEST_F(RelayClientTest, ConnectedWebSocketCarriesTheFrameAndRestIsNotCalled) {
    if (auto why = testing::standInUnavailable()) GTEST_SKIP() << *why;
    testing::LinkWorld w;
    testing::FakeHttpServer relay;
    RelayClient client(relay.baseUrl());
    testing::StandIn server({.plan = "hello"});
    auto ws = w.makeClient(server.httpBase(), device);
    client.setWebSocketClient(ws);
    ws->start();
    ASSERT_TRUE(testing::eventually([&] { return ws->isConnected(); }));

    const auto request = RelaySendRequest::make(device, "q-ws", ciphertext, 60, now);
    auto sent = client.send(request);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, RelayClient::Carrier::webSocket);
    ASSERT_TRUE(testing::eventually([&] { return server.events("recv").size() == 1; }));
    EXPECT_EQ(relay.requestCount(), 0u);
    const auto recv = server.events("recv")[0];
    EXPECT_TRUE(recv["binary"].get<bool>());
    auto frame = nlohmann::json::parse(recv["text"].get<std::string>());
    EXPECT_EQ(frame["type"], "smp_send");
    EXPECT_EQ(frame["queue_id"], "q-ws");
    EXPECT_EQ(frame["ciphertext"], ciphertext);
    EXPECT_EQ(frame["public_key"], device.publicKeyBase64());
    EXPECT_EQ(frame["timestamp"], request.timestamp);
    EXPECT_EQ(frame["ttl_seconds"], 60);
    EXPECT_EQ(frame["nonce"], "");
    EXPECT_EQ(frame["signature"], request.signature);
    if (!testing::pythonCrossCheckUnavailable()) {
        EXPECT_TRUE(pythonVerifiesSend(frame));
    }

    // A client that is not connected, or none at all, leaves REST.
    auto idle = w.makeClient("http://127.0.0.1:9", device);
    client.setWebSocketClient(idle);
    EXPECT_EQ(client.send(RelaySendRequest::make(device, "q-ws", ciphertext, std::nullopt, now)).value(),
              RelayClient::Carrier::rest);
    idle.reset();
    EXPECT_EQ(client.send(RelaySendRequest::make(device, "q-ws", ciphertext, std::nullopt, now)).value(),
              RelayClient::Carrier::rest);
    EXPECT_EQ(relay.requestCount(), 2u);
    EXPECT_EQ(server.events("recv").size(), 1u);
}

}  // namespace
}  // namespace mirelane
