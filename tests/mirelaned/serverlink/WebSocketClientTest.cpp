// The server WebSocket: authenticated connects, the reconnect waits, pings
// and the silence watchdog on a driven clock, and what the client sends.
#include <gtest/gtest.h>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/base/ServerURL.h"
#include "mirelaned/serverlink/LinkWorld.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using testing::LinkWorld;
using testing::StandIn;
using nlohmann::json;

#define SKIP_WITHOUT_STANDIN()                                                  \
    if (auto why = testing::standInUnavailable()) GTEST_SKIP() << *why

TEST(WebSocketClientURL, KeyIsAPathSegmentWithSlashPlusAndEqualsEscaped) {
    EXPECT_EQ(WebSocketClient::percentEncodeKey("ab/c+d=="), "ab%2Fc%2Bd%3D%3D");
    EXPECT_EQ(WebSocketClient::percentEncodeKey("AZaz09"), "AZaz09");

    struct Case {
        const char* apiBase;
        std::optional<std::string> ws;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"https://api.mirelane.app", "wss://api.mirelane.app/ws"},
             {"https://api.mirelane.app/", "wss://api.mirelane.app/ws"},
             {"https://api.example.com:8443", "wss://api.example.com:8443/ws"},
             {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/ws"},
             {"http://localhost:9", "ws://localhost:9/ws"},
             {"http://api.mirelane.app", std::nullopt},   // plain text only to loopback
             {"http://127.example.com", std::nullopt},
             {"ftp://127.0.0.1", std::nullopt},
             {"not a url", std::nullopt},
         }) {
        EXPECT_EQ(webSocketBaseURL(c.apiBase), c.ws) << c.apiBase;
    }
}

TEST(WebSocketClientURL, ConnectPathCarriesTheEscapedKey) {
    SKIP_WITHOUT_STANDIN();
    LinkWorld w;
    // A key whose base64 holds both "/" and "+" (and, as always, a final "=").
    KeyPair key = KeyPair::generate();
    while (key.publicKeyBase64().find('/') == std::string::npos || key.publicKeyBase64().find('+') == std::string::npos)
        key = KeyPair::generate();
    StandIn server({.plan = "hello"});
    auto client = w.makeClient(server.httpBase(), key);
    client->start();
    ASSERT_TRUE(testing::eventually([&] { return w.sawStatus("connected"); }));
    auto upgrades = server.events("upgrade");
    ASSERT_EQ(upgrades.size(), 1u);
    const std::string path = upgrades[0]["path"];
    EXPECT_EQ(path, "/ws/" + WebSocketClient::percentEncodeKey(key.publicKeyBase64()));
    EXPECT_NE(path.find("%2F"), std::string::npos);
    EXPECT_NE(path.find("%2B"), std::string::npos);
    EXPECT_TRUE(path.ends_with("%3D"));
    EXPECT_EQ(path.find('+'), std::string::npos);
}

TEST(WebSocketClientAuth, TheDevicesConnectsPassAndOthersAreRefused) {
    SKIP_WITHOUT_STANDIN();
    LinkWorld w;
    StandIn server({.plan = "hello", .deviceKeys = {w.device.publicKeyBase64()}});

    // The daemon's own key and clock: connected on the first frame.
    {
        auto client = w.makeClient(server.httpBase());
        client->start();
        ASSERT_TRUE(testing::eventually([&] { return w.sawStatus("connected"); }));
        EXPECT_EQ(w.statusLog(), (std::vector<std::string>{"connecting", "connected"}));
        EXPECT_TRUE(client->isConnected());
    }

    struct Case {
        const char* name;
        bool foreignKey;
        std::chrono::seconds clockOffset;
        const char* refusal;
    };
    for (const Case& c : {Case{"foreign key", true, 0s, "unknown device"},
                          Case{"clock 400 s behind", false, -400s, "timestamp too far off"},
                          Case{"clock 400 s ahead", false, 400s, "timestamp too far off"}}) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(w.mutex);
            w.statuses.clear();
        }
        testing::FakeClock skewed(Clock::system().now() + c.clockOffset);
        const auto before = server.events("upgrade").size();
        auto client = w.makeClient(server.httpBase(), c.foreignKey ? KeyPair::generate() : w.device, &skewed);
        client->start();
        ASSERT_TRUE(testing::eventually([&] { return w.sawStatus("disconnected"); }));
        auto upgrades = server.events("upgrade");
        ASSERT_EQ(upgrades.size(), before + 1);
        EXPECT_FALSE(upgrades.back()["ok"].get<bool>());
        EXPECT_EQ(upgrades.back()["why"], c.refusal);
        EXPECT_EQ(w.statusLog(), (std::vector<std::string>{"connecting", "disconnected"}));
        EXPECT_FALSE(client->isConnected());
    }
    EXPECT_TRUE(w.diags->has("ws receive error: the server declined the upgrade: HTTP 401 closeCode=0"));
}

// The stand-in's own rule, without the daemon: an upgrade without the
// headers, with a signature over other text, or with a stale timestamp is
// refused with 401.
TEST(WebSocketClientAuth, TheStandInRefusesMissingWrongOrStaleHeaders) {
    SKIP_WITHOUT_STANDIN();
    if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
    LinkWorld w;
    StandIn server({.plan = "hello"});
    const std::string key = w.device.publicKeyBase64();
    auto sign = [&](const std::string& text) { return base64::encode(w.device.sign(crypto::view(text))); };
    const auto now = toUnixSecondsFloor(Clock::system().now());
    struct Case {
        const char* name;
        std::vector<std::string> headers;
    };
    const std::string ts = std::to_string(now), stale = std::to_string(now - 301);
    for (const Case& c : std::vector<Case>{
             {"missing", {}},
             {"wrong signature", {"X-Mirelane-Timestamp: " + ts, "X-Mirelane-Signature: " + sign("ws:connect:x:" + ts)}},
             {"stale", {"X-Mirelane-Timestamp: " + stale,
                        "X-Mirelane-Signature: " + sign(WebSocketClient::connectSigningText(key, now - 301))}},
         }) {
        std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                      "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                                      "-H", "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="};
        for (const auto& h : c.headers) argv.insert(argv.end(), {"-H", h});
        argv.push_back(server.httpBase() + "/ws/" + WebSocketClient::percentEncodeKey(key));
        ProcessRequest req;
        req.argv = argv;
        req.timeout = 10s;
        auto r = ProcessRunner::shared().run(req);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->standardOutput, "401") << c.name;
    }
}

// Refused upgrades, one after another: the diag lines show the waits, and
// every reconnect also pauses one second after cancelling the old task.
TEST(WebSocketClientBackoff, WaitsDoubleUpToThirtyWhileUpgradesAreRefused) {
    SKIP_WITHOUT_STANDIN();
    LinkWorld w;
    StandIn server({.plan = "refuse"});
    auto client = w.makeClient(server.httpBase());
    client->start();
    const std::vector<double> waits{2, 4, 8, 16, 30, 30};
    for (std::size_t i = 0; i < waits.size(); ++i) {
        ASSERT_TRUE(testing::eventually([&] { return w.countDiags("reconnecting in ") == i + 1; })) << i;
        auto waited = w.sleep.runNext();
        ASSERT_TRUE(waited);
        EXPECT_EQ(*waited, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(waits[i])));
        auto paused = w.sleep.runNext();  // the one-second pause before the next task
        ASSERT_TRUE(paused);
        EXPECT_EQ(*paused, 1s);
    }
    ASSERT_TRUE(testing::eventually([&] { return w.countDiags("reconnecting in ") == 7; }));
    EXPECT_EQ(w.diags->starting("reconnecting in "),
              (std::vector<std::string>{"reconnecting in 2.0s", "reconnecting in 4.0s", "reconnecting in 8.0s",
                                        "reconnecting in 16.0s", "reconnecting in 30.0s", "reconnecting in 30.0s",
                                        "reconnecting in 30.0s"}));
    EXPECT_FALSE(w.sawStatus("connected"));
    EXPECT_EQ(server.events("upgrade").size(), 7u);
    EXPECT_EQ(w.diags->starting("receiveMessages starting, ws state=").front(), "receiveMessages starting, ws state=0");
}

TEST(WebSocketClientBackoff, AConnectionThatDeliveredAFrameWaitsTwoSecondsNext) {
    SKIP_WITHOUT_STANDIN();
    LinkWorld w;
    StandIn server({.plan = "refuse,refuse,hello-close,refuse"});
    auto client = w.makeClient(server.httpBase());
    client->start();
    for (std::size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(testing::eventually([&] { return w.countDiags("reconnecting in ") == i; })) << i;
        ASSERT_TRUE(w.sleep.runNext());
        ASSERT_TRUE(w.sleep.runNext());
    }
    ASSERT_TRUE(testing::eventually([&] { return w.countDiags("reconnecting in ") == 4; }));
    EXPECT_EQ(w.diags->starting("reconnecting in "),
              (std::vector<std::string>{"reconnecting in 2.0s", "reconnecting in 4.0s", "reconnecting in 2.0s",
                                        "reconnecting in 4.0s"}));
    EXPECT_EQ(w.statusLog(), (std::vector<std::string>{"connecting", "disconnected", "connecting", "disconnected",
                                                       "connecting", "connected", "disconnected", "connecting",
                                                       "disconnected"}));
    EXPECT_TRUE(w.diags->has("ws receive error: closed by the server (code 1000) closeCode=1000"));
}

TEST(WebSocketClientBackoff, AnUnusableServerAddressWaitsAndRetriesWithoutAStatus) {
    LinkWorld w;
    auto client = w.makeClient("http://api.mirelane.app");  // plain http off loopback
    EXPECT_FALSE(client->serverBaseURL());
    client->start();
    ASSERT_TRUE(testing::eventually([&] { return w.countDiags("reconnecting in ") == 1; }));
    ASSERT_TRUE(w.sleep.runNext());
    ASSERT_TRUE(testing::eventually([&] { return w.countDiags("reconnecting in ") == 2; }));
    EXPECT_EQ(w.countDiags("ws connect: invalid URL for key"), 2u);
    EXPECT_TRUE(w.statusLog().empty());
}

TEST(WebSocketClientPing, FrameIsSortedAndFallsBackToTheBareType) {
    LinkWorld w;
    auto client = w.makeClient("http://127.0.0.1:9");
    EXPECT_EQ(client->buildPingFrame(), R"({"type":"ping"})");
    client->pingHealthSnapshot = [] { return json{{"zeta", 1}, {"alpha", json{{"y", true}, {"b", "x"}}}}; };
    EXPECT_EQ(client->buildPingFrame(), R"({"health":{"alpha":{"b":"x","y":true},"zeta":1},"type":"ping"})");
    client->pingHealthSnapshot = [] { return json{{"deviceName", std::string("\xff\xfe")}}; };  // not UTF-8
    EXPECT_EQ(client->buildPingFrame(), R"({"type":"ping"})");
    client->pingHealthSnapshot = []() -> json { throw std::runtime_error("provider failed"); };
    EXPECT_EQ(client->buildPingFrame(), R"({"type":"ping"})");
}

// A server that accepts and never speaks: two pings, then as soon as the
// silence passes 65 seconds the watchdog tears the connection down with 1006
// (not at the next ping tick). "connected" never comes.
TEST(WebSocketClientPing, SilentServerGetsPingsAndIsTornDownAfterSixtyFiveSeconds) {
    SKIP_WITHOUT_STANDIN();
    LinkWorld w;
    StandIn server({.plan = "silent"});
    auto client = w.makeClient(server.httpBase());
    client->pingHealthSnapshot = [] { return json{{"rules", 3}, {"deviceName", ""}}; };
    client->start();
    ASSERT_TRUE(testing::eventually([&] { return server.events("upgrade").size() == 1 && client->isConnected(); }));
    EXPECT_EQ(*w.sleep.runNext(), 25s);
    ASSERT_TRUE(testing::eventually([&] { return server.received().size() == 1; }));
    EXPECT_EQ(*w.sleep.runNext(), 25s);
    ASSERT_TRUE(testing::eventually([&] { return server.received().size() == 2; }));
    EXPECT_EQ(*w.sleep.runNext(), 15s + 1ms);  // the watchdog, just past 65 s
    ASSERT_TRUE(testing::eventually([&] { return w.countDiags("reconnecting in ") == 1; }));

    for (const auto& frame : server.events("recv")) {
        EXPECT_FALSE(frame["binary"].get<bool>());
        EXPECT_EQ(frame["text"], R"({"health":{"deviceName":"","rules":3},"type":"ping"})");
    }
    EXPECT_EQ(server.received().size(), 2u);
    EXPECT_TRUE(w.diags->has("ws silent for 65s \u2014 forcing reconnect"));
    EXPECT_TRUE(w.diags->has("ws receive error: cancelled closeCode=1006"));
    EXPECT_EQ(w.statusLog(), (std::vector<std::string>{"connecting", "disconnected"}));
    ASSERT_TRUE(testing::eventually([&] { return server.events("closed").size() == 1; }));
    EXPECT_EQ(server.events("closed")[0]["code"], 1006);
}

// A frame at 10 s: the watchdog, due at 65 s, finds only 55 s of silence and
// waits for the rest; the tick at 75 s sees exactly 65 seconds and still
// pings; just after it the watchdog forces the reconnect.
TEST(WebSocketClientPing, SilenceOfExactlySixtyFiveSecondsStillPings) {
    SKIP_WITHOUT_STANDIN();
    LinkWorld w;
    StandIn server({.plan = "hello", .echoSMP = true});
    auto client = w.makeClient(server.httpBase());
    client->start();
    ASSERT_TRUE(testing::eventually([&] { return w.sawStatus("connected"); }));
    w.clock.advance(10s);
    client->sendSMP("queue-1", "c2VhbGVk", "", w.device.publicKeyBase64(), 1, "sig", std::nullopt);
    ASSERT_TRUE(testing::eventually([&] { return w.diags->has("relay_seen") || w.syslog.allText().find("type=relay_seen") != std::string::npos; }));
    EXPECT_EQ(*w.sleep.runNext(), 15s);        // 25
    EXPECT_EQ(*w.sleep.runNext(), 25s);        // 50
    EXPECT_EQ(*w.sleep.runNext(), 15s + 1ms);  // 65: 55 s of silence, the watchdog waits on
    EXPECT_FALSE(w.diags->has("ws silent for"));
    EXPECT_EQ(*w.sleep.runNext(), 10s - 1ms);  // 75: exactly 65 s since the frame
    ASSERT_TRUE(testing::eventually([&] { return server.received().size() == 4; }));
    EXPECT_FALSE(w.diags->has("ws silent for"));
    EXPECT_EQ(*w.sleep.runNext(), 1ms);  // just past 65 s
    ASSERT_TRUE(testing::eventually([&] { return w.diags->has("ws silent for 65s \u2014 forcing reconnect"); }));
    auto frames = server.received();
    EXPECT_EQ(frames[0]["type"], "smp_send");
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], json({{"type", "ping"}}));
}

TEST(WebSocketClientSend, AcksAfterTheServerClosedFailAndRelaySendsStaySilent) {
    SKIP_WITHOUT_STANDIN();
    LinkWorld w;
    StandIn server({.plan = "hello-close"});
    auto client = w.makeClient(server.httpBase());
    client->start();
    ASSERT_TRUE(testing::eventually([&] { return w.sawStatus("disconnected"); }));
    client->sendSMP("queue-1", "c2VhbGVk", "", "pk", 1, "sig", 60);
    client->sendAck("late-1", "command");
    ASSERT_TRUE(testing::eventually([&] { return w.diags->has("ack send FAILED type=command id=late-1 error="); }));
    EXPECT_FALSE(w.diags->has("smp_send via ws"));
    EXPECT_TRUE(server.received().empty());
}

TEST(WebSocketClientSend, WithoutATaskAcksAreSkippedAndLogged) {
    LinkWorld w;
    auto client = w.makeClient("http://127.0.0.1:9");
    client->sendAck("m1", "device_state");
    ASSERT_TRUE(testing::eventually(
        [&] { return w.diags->has("ack skipped \u2014 webSocketTask nil type=device_state id=m1 "); }));
}

}  // namespace
}  // namespace mirelane

namespace mirelane {
namespace {

// SSL_CERT_FILE for the life of the object (OpenSSL's default trust store
// then holds just that file).
class ScopedCertFile {
public:
    explicit ScopedCertFile(const std::string& path) {
        if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
        ::setenv("SSL_CERT_FILE", path.c_str(), 1);
    }
    ~ScopedCertFile() {
        if (old_) {
            ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
        } else {
            ::unsetenv("SSL_CERT_FILE");
        }
    }

private:
    std::optional<std::string> old_;
};

// wss: the chain must lead to a trusted CA and the certificate must name the
// host; otherwise the client never reports "connected".
TEST(WebSocketClientTLS, ConnectsOnlyToATrustedCertificateForTheHost) {
    if (auto why = testing::standInUnavailable()) GTEST_SKIP() << *why;
    testing::TempDir tls;
    ProcessRequest make;
    make.argv = {"/usr/bin/python3", testing::fixturePath("make_test_tls.py").string(), tls.path().string()};
    make.timeout = std::chrono::seconds(30);
    auto made = ProcessRunner::shared().run(make);
    if (!made || !made->succeeded()) GTEST_SKIP() << "cannot make test certificates (python3-cryptography)";
    ScopedCertFile trust((tls.path() / "ca.pem").string());

    struct Case {
        const char* name;
        const char* cert;
        const char* host;
        bool connects;
    };
    for (const Case& c : {Case{"trusted, right host", "server", "localhost", true},
                          Case{"issued by an untrusted CA", "rogue", "localhost", false},
                          Case{"trusted, other host name", "server", "127.0.0.1", false}}) {
        SCOPED_TRACE(c.name);
        testing::LinkWorld w;
        testing::StandIn server({.plan = "hello",
                                 .cert = tls.path() / (std::string(c.cert) + ".pem"),
                                 .key = tls.path() / (std::string(c.cert) + ".key")});
        const std::string base = "https://" + std::string(c.host) + ":" + std::to_string(server.port());
        auto client = w.makeClient(base);
        ASSERT_EQ(client->serverBaseURL(), "wss://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/ws");
        client->start();
        ASSERT_TRUE(testing::eventually([&] { return w.sawStatus(c.connects ? "connected" : "disconnected"); }));
        if (c.connects) {
            EXPECT_EQ(server.events("upgrade").size(), 1u);
        } else {
            EXPECT_FALSE(w.sawStatus("connected"));
            EXPECT_TRUE(server.events("upgrade").empty());
            EXPECT_TRUE(w.diags->has("ws receive error: TLS: ")) << ::testing::PrintToString(w.diags->all());
        }
    }
}

}  // namespace
}  // namespace mirelane

namespace mirelane {
namespace {

// From a sandbox root nothing leaves the machine: the product's own host is
// refused before any lookup, and the refusal is the connection's error.
TEST(WebSocketClientSandbox, RefusesHostsOffLoopbackUnderASandboxRoot) {
    testing::LinkWorld w;
    const char* old = std::getenv("MIRELANE_ROOT");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("MIRELANE_ROOT", w.root.path().c_str(), 1);
    {
        auto client = w.makeClient("https://api.mirelane.app");
        client->start();
        ASSERT_TRUE(testing::eventually([&] { return w.countDiags("reconnecting in ") == 1; }));
    }
    if (saved) {
        ::setenv("MIRELANE_ROOT", saved->c_str(), 1);
    } else {
        ::unsetenv("MIRELANE_ROOT");
    }
    EXPECT_TRUE(w.diags->has("ws receive error: not contacting api.mirelane.app from a sandbox root closeCode=0"));
    EXPECT_EQ(w.statusLog(), (std::vector<std::string>{"connecting", "disconnected"}));
}

}  // namespace
}  // namespace mirelane
