// The parent-channel routes of the local API: key export, pairing data,
// blocklist refresh, web activity and event alerts.
#include <gtest/gtest.h>

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "MirelaneApple/identity/PairEnvelope.h"
#include "MirelaneApple/identity/PairJWT.h"
#include "MirelaneApple/identity/PythonCrossCheck.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/activity/EventAlertMonitor.h"
#include "mirelaned/channel/ChannelTestSupport.h"
#include "mirelaned/enforcement/BlocklistUpdater.h"
#include "mirelaned/http/ChannelRoutes.h"
#include "mirelaned/http/EventAlertBudget.h"
#include "support/FakeHttpServer.h"
#include "support/UnixSocketClient.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

HTTPRequest post(std::string path, std::optional<std::string> body = std::nullopt,
                 std::optional<PeerCredentials> peer = std::nullopt) {
    HTTPRequest r;
    r.method = "POST";
    r.path = path;
    r.rawPath = path;
    r.body = std::move(body);
    r.peer = peer;
    return r;
}

class ChannelRoutesTest : public ::testing::Test {
protected:
    testing::ChannelWorld w;
    const uid_t me = geteuid();
};

TEST_F(ChannelRoutesTest, ExportKeyStoresExactlyA32ByteSeedAndTellsTheServerLink) {
    std::atomic<int> exported{0};
    w.state->update([&](DaemonState::Fields& f) { f.onKeyExported = [&] { ++exported; }; });
    const auto path = KeyPair::daemonDeviceKeyPath();
    const auto before = files::readFile(path);
    ASSERT_TRUE(before) << "the state made a key at construction";

    // No body, or anything but 32 bytes: refused, and the key file untouched.
    auto none = handleExportKey(post("/export-key"), *w.state);
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, R"({"error":"missing key data"})");
    for (const std::string& body : {std::string(31, 'x'), std::string(33, 'x'), std::string("{}")}) {
        auto r = handleExportKey(post("/export-key", body), *w.state);
        EXPECT_EQ(r.status, 400) << body.size();
        EXPECT_EQ(files::readFile(path).value(), *before);
    }
    EXPECT_EQ(exported.load(), 0);

    const KeyPair app = KeyPair::generate();
    const std::string seed(reinterpret_cast<const char*>(app.seed().data()), 32);
    auto ok = handleExportKey(post("/export-key", seed), *w.state);
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"success":true})");
    EXPECT_EQ(files::readFile(path).value(), seed);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(exported.load(), 1);
    EXPECT_EQ(KeyPair::loadDaemonDeviceKey()->publicKeyBase64(), app.publicKeyBase64());
}

TEST_F(ChannelRoutesTest, PairingDataIsATokenAnIndependentVerifierAccepts) {
    if (auto why = testing::pythonCrossCheckUnavailable()) GTEST_SKIP() << *why;
    w.state->update([](DaemonState::Fields& f) { f.kidName = "Amy"; });
    auto r = handlePairingData(post("/pairing-data", R"({"deviceName":"Amy's Mac"})"), *w.state, w.clock);
    ASSERT_EQ(r.status, 200);
    auto body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.is_object());
    ASSERT_EQ(body.size(), 1u);
    auto envelope = PairEnvelope::decode(body.value("pairingData", ""));
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->deviceName(), "Amy's Mac");
    EXPECT_EQ(envelope->kidName(), "Amy");
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.deviceName; }), "Amy's Mac");

    auto out = testing::runPythonCrossCheck({{"op", "jwt"}, {"token", envelope->jwt()}});
    EXPECT_EQ(out.value("valid", false), true);
    EXPECT_EQ(out["header"].value("alg", ""), "EdDSA");
    EXPECT_EQ(out["claims"].value("scope", ""), "pair");
    EXPECT_EQ(out["claims"].value("iss", ""), w.deviceKey().publicKeyBase64());
    EXPECT_EQ(out["claims"].value("exp", std::int64_t{0}), toUnixSecondsFloor(w.clock.now()) + 600);
    const std::string jti = out["claims"].value("jti", "");
    EXPECT_EQ(jti.size(), 36u);
    EXPECT_EQ(jti.find_first_of("abcdef"), std::string::npos) << "upper-case canonical UUID";
    // A second token carries a new nonce.
    auto again = handlePairingData(post("/pairing-data"), *w.state, w.clock);
    auto second = PairEnvelope::decode(json::parse(again.body).value("pairingData", ""));
    ASSERT_TRUE(second);
    EXPECT_NE(PairJWT::verify(second->jwt(), w.clock.now())->jti, jti);
}

TEST_F(ChannelRoutesTest, PairingDataNameAndItsStorage) {
    w.state->update([](DaemonState::Fields& f) { f.deviceName = "Old"; });
    struct Case {
        std::optional<std::string> body;
        bool usesBody;
    };
    // The number 5 is not a text member, so the display name is used.
    for (const Case& c : {Case{R"({"deviceName":5})", false}, Case{std::nullopt, false}, Case{"not json", false},
                          Case{R"({"deviceName":""})", true}, Case{R"({"other":"x"})", false}}) {
        auto r = handlePairingData(post("/pairing-data", c.body), *w.state, w.clock);
        ASSERT_EQ(r.status, 200);
        const auto stored = w.state->read([](const DaemonState::Fields& f) { return f.deviceName; });
        EXPECT_EQ(stored, c.usesBody ? std::string() : w.state->deviceDisplayName()) << c.body.value_or("<none>");
    }
    // Without a device key: 503, and nothing is stored.
    w.state->update([](DaemonState::Fields& f) {
        f.keyPair.reset();
        f.deviceName = "Kept";
    });
    auto r = handlePairingData(post("/pairing-data", R"({"deviceName":"New"})"), *w.state, w.clock);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, R"({"error":"no device key"})");
    EXPECT_EQ(w.state->read([](const DaemonState::Fields& f) { return f.deviceName; }), "Kept");
}

TEST_F(ChannelRoutesTest, BlocklistRefreshAnswersAtOnceAndWalksTheCategoriesInOrder) {
    testing::FakeHttpServer server;
    server.setDefault({.status = 404});
    // The first probe is held back far longer than an answer takes, even on a
    // busy machine: the reply comes before the run gets far.
    server.enqueue({.status = 404, .delay = 3s});
    BlocklistUpdater updater({.serverBaseURL = server.baseUrl(),
                              .categories = {"ads", "gambling", "adult"},
                              .state = w.state.get(),
                              .opLog = w.opLog.get()});
    const auto started = std::chrono::steady_clock::now();
    auto r = handleBlocklistRefresh(updater);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "the reply does not wait for the run";
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"queued"})");
    // Each category: its probe fails, so its list is fetched; then the map
    // (nothing stored, so no probe).
    ASSERT_TRUE(server.waitForRequests(7));
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) targets.push_back(request.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/blocklist/ads/version", "/api/v1/blocklist/ads",
                                                 "/api/v1/blocklist/gambling/version", "/api/v1/blocklist/gambling",
                                                 "/api/v1/blocklist/adult/version", "/api/v1/blocklist/adult",
                                                 "/api/v1/categories"}));
}

// Any local user may ask for a refresh without proof: each other user's asks
// start at most one run a minute (each run writes its lines), and the answer
// says what happened: queued, joined the run under way, or nothing queued
// and when to ask again; root's always start one (after the run in progress).
TEST_F(ChannelRoutesTest, AnotherUsersBlocklistRefreshesStartOneRunAMinuteAndSaySo) {
    testing::FakeHttpServer server;
    server.setDefault({.status = 404});
    BlocklistUpdater updater({.serverBaseURL = server.baseUrl(),
                              .categories = {"ads"},
                              .state = w.state.get(),
                              .opLog = w.opLog.get()});
    BlocklistRefreshRequests requests;
    const auto runsAfter = [&](std::size_t requestsSeen) {
        // A run: the probe, the list, the map.
        EXPECT_TRUE(server.waitForRequests(requestsSeen));
        std::this_thread::sleep_for(300ms);
        return server.requests().size();
    };
    const auto expectNothingQueued = [](const HTTPResponse& r) {
        EXPECT_EQ(r.status, 429) << r.body;
        const auto body = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << r.body;
        EXPECT_EQ(body.value("error", ""),
                  "a blocklist refresh was started at your request less than a minute ago; nothing was queued");
        const int retry = body.value("retryAfterSeconds", 0);
        EXPECT_GE(retry, 1);
        EXPECT_LE(retry, 60);
    };
    EXPECT_EQ(handleBlocklistRefresh(updater, PeerCredentials{65534, 1}, 999, &requests).body, R"({"status":"queued"})");
    for (int i = 0; i < 19; ++i) {
        const auto r = handleBlocklistRefresh(updater, PeerCredentials{65534, 1}, 999, &requests);
        // While the run is under way the ask joins it; after, nothing is queued.
        if (r.status == 200) EXPECT_EQ(r.body, R"({"status":"running"})");
        else expectNothingQueued(r);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(runsAfter(3), 3u) << "one run for twenty asks";
    expectNothingQueued(handleBlocklistRefresh(updater, PeerCredentials{65534, 1}, 999, &requests));
    EXPECT_EQ(runsAfter(3), 3u);

    // Another user's minute is its own.
    EXPECT_EQ(handleBlocklistRefresh(updater, PeerCredentials{65533, 1}, 999, &requests).body, R"({"status":"queued"})");
    EXPECT_EQ(runsAfter(6), 6u);
    EXPECT_EQ(handleBlocklistRefresh(updater, PeerCredentials{0, 1}, 999, &requests).body, R"({"status":"queued"})");
    EXPECT_EQ(runsAfter(9), 9u);
}

class WebActivityTest : public ChannelRoutesTest {
protected:
    OpenTabsLoader::Snapshot tabs;
    bool haveTabs = true;
    void writeVisits(const json& file) {
        ASSERT_TRUE(files::writeFileAtomically(Paths::appSupport() / "domain_visits.json", file.dump(), 0600));
    }
    json get(const std::string& query) {
        HTTPRequest r;
        r.method = "GET";
        r.path = "/web-activity";
        r.rawPath = "/web-activity" + query;
        auto reply = handleWebActivity(
            r, [this]() -> std::optional<OpenTabsLoader::Snapshot> { return haveTabs ? std::optional(tabs) : std::nullopt; },
            [](std::string_view host) { return host.starts_with("ads."); }, w.clock);
        EXPECT_EQ(reply.status, 200);
        return json::parse(reply.body);
    }
};

TEST_F(WebActivityTest, WindowsCountOnlyOpenNonNoiseSites) {
    const double now = toUnixSeconds(w.clock.now());
    json recent = json::array();
    for (double back : {10.0, 299.0, 301.0, 1700.0, 1801.0}) recent.push_back({{"ts", now - back}, {"domain", "a.com"}});
    recent.push_back({{"ts", now - 5}, {"domain", "ads.tracker.com"}});
    recent.push_back({{"ts", now - 5}, {"domain", "closed.com"}});
    json visits = {{"a.com", 7}, {"b.com", 40}, {"ads.tracker.com", 100}, {"c.com", 9}};
    writeVisits({{"date", "2026-06-09"}, {"visits", visits}, {"recent", recent}});
    tabs.recent30mHosts = {"a.com", "ads.tracker.com"};
    tabs.todayHosts = {"a.com", "c.com", "ads.tracker.com"};

    EXPECT_EQ(get("?window=5m"), json::parse(R"({"window":"5m","entries":[{"domain":"a.com","requestCount":2}]})"));
    EXPECT_EQ(get("?window=30m"), json::parse(R"({"window":"30m","entries":[{"domain":"a.com","requestCount":4}]})"));
    // b.com has the most requests but is not open today; the ad host is noise.
    EXPECT_EQ(get(""), json::parse(R"({"window":"today","entries":[{"domain":"c.com","requestCount":9},
                                                                    {"domain":"a.com","requestCount":7}]})"));
    EXPECT_EQ(get("?window=week")["window"], "week");
    EXPECT_EQ(get("?window=week")["entries"].size(), 2u);

    tabs.recent30mHosts.clear();
    EXPECT_TRUE(get("?window=30m")["entries"].empty());
    tabs.fdaBlocked = true;
    EXPECT_EQ(get("?window=week"), json::parse(R"({"window":"week","entries":[]})"));
    haveTabs = false;
    EXPECT_EQ(get(""), json::parse(R"({"window":"today","entries":[]})"));
}

TEST_F(WebActivityTest, KeepsTheFiftyBusiestAndAnUnreadableFileAnswersToday) {
    json visits = json::object();
    for (int i = 1; i <= 60; ++i) {
        visits["s" + std::to_string(i) + ".com"] = i;
        tabs.todayHosts.insert("s" + std::to_string(i) + ".com");
    }
    writeVisits({{"date", "2026-06-09"}, {"visits", visits}});
    auto today = get("");
    ASSERT_EQ(today["entries"].size(), 50u);
    EXPECT_EQ(today["entries"][0], json({{"domain", "s60.com"}, {"requestCount", 60}}));
    EXPECT_EQ(today["entries"][49]["requestCount"], 11);

    ASSERT_TRUE(files::writeFileAtomically(Paths::appSupport() / "domain_visits.json", "{broken", 0600));
    EXPECT_EQ(get("?window=5m"), json::parse(R"({"window":"today","entries":[]})"));
}

class EventAlertTest : public ChannelRoutesTest {
protected:
    KeyPair amy = KeyPair::generate();
    void SetUp() override {
        w.state->update([&](DaemonState::Fields& f) { f.familyParents = {amy.publicKeyBase64()}; });
        w.makeSender().setQueuePair(testing::queuePair("q-amy"), amy.publicKeyBase64());
    }
    HTTPResponse alert(const std::string& body, std::optional<uid_t> peerUID) {
        std::optional<PeerCredentials> peer;
        if (peerUID) peer = PeerCredentials{*peerUID, 1234};
        return handleEventAlert(post("/api/event-alert", body, peer), *w.sender, *w.state, me, w.clock);
    }
    std::vector<MirelaneEvent> events() {
        std::vector<MirelaneEvent> out;
        auto content = files::readFile(MirelaneEventLog::path());
        if (!content) return out;
        std::string_view rest = *content;
        while (!rest.empty()) {
            auto nl = rest.find('\n');
            if (auto e = MirelaneEvent::decodeLine(rest.substr(0, nl))) out.push_back(*e);
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        }
        return out;
    }
};

TEST_F(EventAlertTest, BlockAlertFromTheDaemonsComponentsReachesTheParents) {
    auto r = alert(R"({"cat":"web","kind":"block","target":"games.example","app":"Safari"})", me);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"success":true})");
    ASSERT_TRUE(w.relay.waitForRequests(1));
    auto sent = json::parse(w.relay.requests()[0].body);
    EXPECT_EQ(sent["queue_id"], "q-amy");
    // The report inside is the blocked attempt, reason "blocked" by default.
    auto key = E2ECrypto::deriveSharedSecret(amy, w.deviceKey().publicKey());
    auto opened = E2ECrypto::decrypt(*base64::decode(sent["ciphertext"].get<std::string>()), *key);
    ASSERT_TRUE(opened);
    auto report = json::parse(std::string(opened->begin(), opened->end()));
    EXPECT_EQ(report["type"], "blockedAttempt");
    EXPECT_EQ(report["deviceId"], w.deviceKey().publicKeyBase64());
    EXPECT_NE(report.dump().find(R"("reason":"blocked")"), std::string::npos) << report.dump();
    EXPECT_NE(report.dump().find("games.example"), std::string::npos);

    auto logged = events();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].cat, "web");
    EXPECT_EQ(logged[0].kind, "block");
    EXPECT_EQ(logged[0].target, "games.example");
    EXPECT_EQ(logged[0].t, toUnixSecondsFloor(w.clock.now()));
}

TEST_F(EventAlertTest, OtherCallersAndOtherKindsAreOnlyRecorded) {
    // Another user's process (the child's, say), a caller the kernel would not
    // name, and a status event: appended, nothing sent to the parents.
    EXPECT_EQ(alert(R"({"cat":"web","kind":"block","target":"x.com"})", me + 1000).status, 200);
    EXPECT_EQ(alert(R"({"cat":"web","kind":"block","target":"y.com"})", std::nullopt).status, 200);
    EXPECT_EQ(alert(R"({"cat":"es","kind":"status"})", 0u).status, 200);
    // Root may raise one: it is the one report that goes out.
    EXPECT_EQ(alert(R"({"cat":"web","kind":"block","target":"z.com","detail":"category"})", 0u).status, 200);
    ASSERT_TRUE(w.relay.waitForRequests(1));
    w.sender.reset();  // waits for deliveries in flight
    EXPECT_EQ(w.relay.requestCount(), 1u);
    EXPECT_EQ(events().size(), 4u);

    auto& sender = w.makeSender();
    for (const char* bad : {"", "{}", R"({"cat":"web"})", R"({"kind":"block"})", "[1]"}) {
        auto body = *bad ? std::optional<std::string>(bad) : std::nullopt;
        auto r = handleEventAlert(post("/api/event-alert", body, PeerCredentials{0, 1}), sender, *w.state, me, w.clock);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body, R"({"error":"invalid event-alert body"})");
    }
    EXPECT_EQ(events().size(), 4u);
}

// Another user posting as fast as it can: a burst of 20 events, then one
// every 3 seconds, each text capped at 256 bytes; the answer never changes,
// and the system's own callers and other users keep budgets of their own.
TEST_F(EventAlertTest, AnotherUsersEventsKeepToTheirOwnBudgetAndSize) {
    EventAlertBudget budget(w.clock);
    const uid_t child = me + 1000;
    const std::string huge(100'000, 'x');
    // The detail's 256th byte is the first of a two-byte character.
    const std::string body = R"({"cat":"web","kind":"status","target":")" + huge + R"(","detail":")" +
                             std::string(255, 'y') + "é" + huge + R"("})";
    auto send = [&](std::optional<uid_t> uid, const std::string& text) {
        std::optional<PeerCredentials> peer;
        if (uid) peer = PeerCredentials{*uid, 1234};
        const auto r = handleEventAlert(post("/api/event-alert", text, peer), *w.sender, *w.state, me, w.clock,
                                        &budget);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"success":true})");
    };
    for (int i = 0; i < 100; ++i) send(child, body);
    auto logged = events();
    ASSERT_EQ(logged.size(), 20u);
    for (const auto& e : logged) {
        EXPECT_EQ(e.via, "local");
        EXPECT_EQ(e.target->size(), EventAlertBudget::kMaxTextBytes);
        EXPECT_EQ(e.detail->size(), EventAlertBudget::kMaxTextBytes - 1) << "cut before a split character";
    }
    // Its budget comes back at one event every three seconds.
    w.clock.advance(std::chrono::seconds(30));
    for (int i = 0; i < 100; ++i) send(child, body);
    EXPECT_EQ(events().size(), 30u);
    // The daemon's own components, root, another user and a caller the kernel
    // would not name are not held to the child's budget.
    for (int i = 0; i < 25; ++i) send(me, R"({"cat":"es","kind":"status"})");
    for (int i = 0; i < 25; ++i) send(0u, R"({"cat":"es","kind":"status"})");
    for (int i = 0; i < 25; ++i) send(child + 1, R"({"cat":"es","kind":"status"})");
    for (int i = 0; i < 25; ++i) send(std::nullopt, R"({"cat":"es","kind":"status"})");
    EXPECT_EQ(events().size(), 30u + 25 + 25 + 20 + 20);
    // The system's own texts are never cut.
    send(0u, R"({"cat":"es","kind":"status","detail":")" + huge + R"("})");
    EXPECT_EQ(events().back().detail->size(), huge.size());
}

// A user over its budget is answered before its body is read: a body that
// does not decode is then no 400, since it is never decoded (1 MiB bodies
// were decoded before the budget was looked at).
TEST_F(EventAlertTest, AnOverBudgetCallersBodyIsNotDecoded) {
    EventAlertBudget budget(w.clock);
    const uid_t child = me + 1000;
    const PeerCredentials peer{child, 1234};
    const std::string junk(1 << 20, '[');
    auto send = [&](const std::string& text) {
        return handleEventAlert(post("/api/event-alert", text, peer), *w.sender, *w.state, me, w.clock, &budget);
    };
    EXPECT_EQ(send(junk).status, 400) << "within its budget the body is read";
    for (int i = 0; i < 40; ++i) send(R"({"cat":"web","kind":"status"})");
    for (int i = 0; i < 5; ++i) {
        const auto r = send(junk);
        EXPECT_EQ(r.status, 200) << "over its budget, nothing is decoded";
        EXPECT_EQ(r.body, R"({"success":true})");
    }
}

TEST_F(EventAlertTest, TheEventMonitorNeverForwardsAnotherUsersAlert) {
    // The monitor reads the log the route appends to: what another user put
    // there is marked, and only the system's own alerts come out of it.
    EventAlertMonitor monitor(w.clock);
    std::vector<MirelaneEvent> forwarded;
    monitor.onBlockEvent = [&](const MirelaneEvent& e) { forwarded.push_back(e); };
    EXPECT_EQ(alert(R"({"cat":"web","kind":"block","target":"forged.example"})", me + 1000).status, 200);
    EXPECT_EQ(alert(R"({"cat":"web","kind":"block","target":"unnamed.example"})", std::nullopt).status, 200);
    EXPECT_EQ(alert(R"({"cat":"web","kind":"block","target":"root.example"})", 0u).status, 200);
    EXPECT_EQ(alert(R"({"cat":"web","kind":"block","target":"own.example"})", me).status, 200);
    monitor.poll();
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_EQ(forwarded[0].target, "root.example");
    EXPECT_EQ(forwarded[1].target, "own.example");

    const auto logged = events();
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0].via, "local");
    EXPECT_EQ(logged[1].via, "local");
    EXPECT_EQ(logged[2].via, std::nullopt);
    EXPECT_EQ(logged[3].via, std::nullopt);
    const auto raw = files::readFile(MirelaneEventLog::path()).value_or("");
    EXPECT_NE(raw.find(R"("target":"forged.example","via":"local")"), std::string::npos) << raw;
}

TEST_F(ChannelRoutesTest, RegisteredRoutesDemandTheProofOnceSetupIsComplete) {
    const auto socket = Paths::daemonSocket();
    DaemonHTTPServer server;
    ASSERT_TRUE(server.listen(socket).has_value());
    AdminAuthorization auth{w.clock};
    RouteTable table{server, auth,
                     [this] { return w.state->read([](const DaemonState::Fields& f) { return f.isSetupComplete; }); }};
    testing::FakeHttpServer blocklistServer;
    BlocklistUpdater updater({.serverBaseURL = blocklistServer.baseUrl(), .opLog = w.opLog.get()});
    int codesShown = 0;
    registerChannelRoutes(table, {.state = *w.state, .reportSender = w.makeSender(), .blocklistUpdater = updater,
                                  .clock = &w.clock, .onPairingCodeShown = [&codesShown] { ++codesShown; }});
    const auto entries = table.entries();
    ASSERT_EQ(entries.size(), 5u);
    const std::vector<std::tuple<std::string, std::string, AdminProof>> expected = {
        {"POST", "/export-key", AdminProof::challengeAfterSetup},
        {"POST", "/pairing-data", AdminProof::challengeAfterSetup},
        {"POST", "/blocklist/refresh", AdminProof::none},
        {"GET", "/web-activity", AdminProof::none},
        {"POST", "/api/event-alert", AdminProof::none}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].method, std::get<0>(expected[i]));
        EXPECT_EQ(entries[i].path, std::get<1>(expected[i]));
        EXPECT_EQ(entries[i].proof, std::get<2>(expected[i]));
    }

    EXPECT_EQ(testing::requestHTTP(socket, "POST", "/pairing-data").status, 200);
    EXPECT_EQ(codesShown, 1) << "a code handed out opens the pairing window";
    const auto key = w.state->read([](const DaemonState::Fields& f) { return f.keyPair; });
    w.state->update([](DaemonState::Fields& f) { f.keyPair.reset(); });
    EXPECT_EQ(testing::requestHTTP(socket, "POST", "/pairing-data").status, 503);
    EXPECT_EQ(codesShown, 1) << "no code, no window";
    w.state->update([&](DaemonState::Fields& f) { f.keyPair = key; });
    w.state->update([](DaemonState::Fields& f) { f.isSetupComplete = true; });
    for (const char* path : {"/pairing-data", "/export-key"}) {
        auto reply = testing::requestHTTP(socket, "POST", path, std::string(32, 'k'));
        EXPECT_EQ(reply.status, 403) << path;
        EXPECT_EQ(reply.body, R"({"error":"admin authorization required"})");
    }
    EXPECT_EQ(codesShown, 1) << "a refused request shows no code";
}

}  // namespace
}  // namespace mirelane
