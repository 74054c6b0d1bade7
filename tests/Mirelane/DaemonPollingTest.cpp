// The client following the daemon: the published fields, the connection lines
// of the app log, the normal and fast polling on driven time, and the shared
// client against the real daemon.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "AppTestSupport.h"
#include "DaemonTestSupport.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using Field = DaemonClient::Field;
using testing::httpReply;

// The request path of a raw request ("GET /rules HTTP/1.1" gives "/rules").
std::string requestPath(const std::string& raw) {
    const auto start = raw.find(' ') + 1;
    return raw.substr(start, raw.find(' ', start) - start);
}

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class DaemonPollingTest : public ::testing::Test {
protected:
    DaemonPollingTest() {
        root.makeSystemFolders();
        client = std::make_unique<DaemonClient>(app.environment());
        client->addObserver([this](Field field) { published.count(field); });
    }
    ~DaemonPollingTest() override { client.reset(); }

    // A stand-in daemon answering each route with its own reply.
    void serve(std::map<std::string, std::string> replies) {
        testing::UnixHttpListener::Options options;
        options.respond = [replies = std::move(replies)](const std::string& raw) {
            const auto it = replies.find(requestPath(raw));
            return it != replies.end() ? it->second : httpReply("404 Not Found", R"({"error":"not found"})");
        };
        stub = std::make_unique<testing::UnixHttpListener>(Paths::daemonSocket(), std::move(options));
    }
    // Runs the earliest timer and waits until `refreshes` refreshes have
    // published their rules and the executor is idle.
    std::chrono::nanoseconds tickAndWait(int refreshes) {
        const auto moved = app.sleep.runNext();
        EXPECT_TRUE(moved.has_value());
        EXPECT_TRUE(published.waitFor(Field::rules, refreshes));
        app.settle();
        return moved.value_or(0ns);
    }
    std::vector<std::chrono::nanoseconds> pending() { return app.sleep.pendingDelays(); }

    testing::TempRoot root;
    testing::DrivenApp app;
    std::unique_ptr<testing::UnixHttpListener> stub;
    testing::PublicationCounter<Field> published;
    std::unique_ptr<DaemonClient> client;
};

const std::string kStatusJSON =
    R"({"connectionStatus":"connected","isPaired":true,"pairedParents":[],"isBrowserLockedDown":true,)"
    R"("isAppLaunchBlockingActive":false,"isESPermissionGranted":true,"isESProcessRunning":true,)"
    R"("isFamilyDNSHealthy":false,"isSetupComplete":true,"competitionMode":false,"filterDebugDisarmed":false,)"
    R"("esDebugDisarmed":false,"dnsDebugDisarmed":false,"chromePrefsDebugDisarmed":false,)"
    R"("chromeRestartPending":false,"anyDebugDisarmed":false,"buildCommit":"abc","buildTimestamp":"t",)"
    R"("marketingVersion":"1.0.1","buildNumber":"421","effectiveBlockedDomains":["a.example"],)"
    R"("pendingSysextApproval":false,"lockdownActive":false})";

TEST_F(DaemonPollingTest, ScreenTimeKeepsOnlyWholeAppsAndRulesConvertWithTheirFallbacks) {
    // The status fails while the other two answer: they are still published.
    serve({{"/status", httpReply("500 Internal Server Error", R"({"error":"busy"})")},
           {"/screen-time",
            httpReply("200 OK", R"({"totalMinutes":95,"apps":[{"bundleId":"com.example.a","minutes":"12"},)"
                                R"({"bundleId":"com.example.b"},{"bundleId":"com.example.c","minutes":"x"},)"
                                R"({"bundleId":"com.example.d","minutes":""},{"minutes":"4"},)"
                                R"({"bundleId":"com.example.e","minutes":"+-3"}]})")},
           {"/rules", httpReply("200 OK", R"({"rules":[)"
                                          R"({"id":"r1","type":"game","target":"g.example","action":"warn","enabled":true},)"
                                          R"({"id":"r2","type":"app","target":"com.example.x","action":"timeLimit",)"
                                          R"("dailyMinutes":30,"enabled":false}]})")}});
    std::promise<void> finished;
    client->refreshStatus([&] { finished.set_value(); });
    ASSERT_EQ(finished.get_future().wait_for(15s), std::future_status::ready);

    EXPECT_EQ(client->screenTimeMinutes(), 95);
    EXPECT_EQ(client->topApps(), (std::vector<DaemonClient::AppMinutes>{{"com.example.a", 12}}));
    const auto rules = client->rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].id, "r1");
    EXPECT_EQ(rules[0].type, PolicyRule::RuleType::domain);
    EXPECT_EQ(rules[0].action, PolicyRule::RuleAction::block);
    EXPECT_EQ(rules[0].target, "g.example");
    EXPECT_FALSE(rules[0].timeLimit.has_value());
    EXPECT_TRUE(rules[0].enabled);
    EXPECT_EQ(rules[1].type, PolicyRule::RuleType::app);
    EXPECT_EQ(rules[1].action, PolicyRule::RuleAction::timeLimit);
    ASSERT_TRUE(rules[1].timeLimit.has_value());
    EXPECT_EQ(rules[1].timeLimit->dailyMinutes, 30);
    EXPECT_EQ(rules[1].timeLimit->usedMinutes, 0);
    EXPECT_EQ(rules[1].createdAt, app.clock.now());
    EXPECT_FALSE(rules[1].enabled);
    EXPECT_FALSE(rules[1].schedule || rules[1].expiresAt || rules[1].except);

    // The failed status: the placeholder, marked disconnected, and not connected.
    ASSERT_TRUE(client->status().has_value());
    EXPECT_EQ(client->status()->connectionStatus, "disconnected");
    EXPECT_TRUE(client->status()->isFamilyDNSHealthy);
    EXPECT_FALSE(client->status()->isPaired);
    EXPECT_TRUE(client->status()->buildNumber.empty());
    EXPECT_FALSE(client->isConnected());
    const std::string log = testing::fileContents(app.log.path());
    EXPECT_EQ(occurrences(log, "DaemonClient.refreshStatus: NOT connected \u2014 Daemon error (500): busy\n"), 1u)
        << log;

    // Requests that fail later leave the published screen time and rules alone.
    stub.reset();
    std::promise<void> again;
    client->refreshStatus([&] { again.set_value(); });
    ASSERT_EQ(again.get_future().wait_for(15s), std::future_status::ready);
    EXPECT_EQ(client->screenTimeMinutes(), 95);
    EXPECT_EQ(client->rules().size(), 2u);
    EXPECT_EQ(occurrences(testing::fileContents(app.log.path()), "NOT connected"), 1u);
}

TEST_F(DaemonPollingTest, ALockdownNoticeGivesTenFastPollsThenTheNormalPaceAndASecondOneRestartsTheCount) {
    serve({{"/status", httpReply("200 OK", kStatusJSON)},
           {"/screen-time", httpReply("200 OK", R"({"totalMinutes":1,"apps":[]})")},
           {"/rules", httpReply("200 OK", R"({"rules":[]})")}});
    client->startPolling();
    ASSERT_TRUE(published.waitFor(Field::rules, 1));  // the refresh at once
    app.settle();
    EXPECT_EQ(pending(), std::vector<std::chrono::nanoseconds>{3s});
    EXPECT_EQ(tickAndWait(2), 3s);
    EXPECT_TRUE(client->isConnected());

    // Calling it again re-arms the normal timer without a second observer.
    client->startPolling();
    ASSERT_TRUE(published.waitFor(Field::rules, 3));
    app.settle();
    EXPECT_EQ(pending(), std::vector<std::chrono::nanoseconds>{3s});

    app.notices.post(DaemonClient::kLockdownChangedNotification);
    ASSERT_TRUE(published.waitFor(Field::rules, 4));  // a refresh at once
    ASSERT_TRUE(app.sleep.waitUntil([](const auto& d) { return d == std::vector<std::chrono::nanoseconds>{500ms}; }));
    int refreshes = 4;
    for (int tick = 1; tick <= 10; ++tick) {
        EXPECT_EQ(tickAndWait(++refreshes), 500ms) << "tick " << tick;
        const auto expected = tick < 10 ? 500ms : std::chrono::milliseconds(3s);
        EXPECT_EQ(pending(), std::vector<std::chrono::nanoseconds>{expected}) << "after tick " << tick;
    }
    EXPECT_EQ(tickAndWait(++refreshes), 3s);

    // A second notice during the fast phase: the count starts again at ten.
    app.notices.post(DaemonClient::kLockdownChangedNotification);
    ASSERT_TRUE(published.waitFor(Field::rules, ++refreshes));
    ASSERT_TRUE(app.sleep.waitUntil([](const auto& d) { return d == std::vector<std::chrono::nanoseconds>{500ms}; }));
    for (int tick = 1; tick <= 4; ++tick) tickAndWait(++refreshes);
    app.notices.post(DaemonClient::kLockdownChangedNotification);
    ASSERT_TRUE(published.waitFor(Field::rules, ++refreshes));
    app.settle();
    for (int tick = 1; tick <= 10; ++tick) {
        EXPECT_EQ(tickAndWait(++refreshes), 500ms) << "tick " << tick << " after the second notice";
    }
    EXPECT_EQ(pending(), std::vector<std::chrono::nanoseconds>{3s});
    // One status request per refresh: one observer of the notice, no extra polls.
    std::size_t statusRequests = 0;
    for (const auto& raw : stub->requests()) statusRequests += requestPath(raw) == "/status";
    EXPECT_EQ(statusRequests, static_cast<std::size_t>(refreshes));
    // Only the first outcome was logged: the daemon answered throughout.
    const std::string log = testing::fileContents(app.log.path());
    EXPECT_EQ(occurrences(log, "DaemonClient.refreshStatus: connected (this RTT "), 1u) << log;
    EXPECT_EQ(occurrences(log, "first attempt submitted"), 1u);
}

TEST_F(DaemonPollingTest, ADestroyedClientStopsPolling) {
    client->startPolling();
    ASSERT_TRUE(published.waitFor(Field::isConnected, 1));
    app.settle();
    ASSERT_EQ(pending().size(), 1u);
    client.reset();
    EXPECT_TRUE(pending().empty());
    app.notices.post(DaemonClient::kLockdownChangedNotification);
    app.settle();
    EXPECT_TRUE(pending().empty());
}

#if defined(MIRELANED_BINARY)

// The shared client is one per process: this is the only test that creates it.
TEST(SharedDaemonClient, FollowsTheRealDaemonThroughAbsenceStartAndStop) {
    testing::TempRoot root;
    root.makeSystemFolders();
    testing::TempDir logs;
    // Kept for the life of the process, like the shared client that uses them.
    static auto* app = new testing::DrivenApp;
    ASSERT_TRUE(DaemonClient::configureShared(app->environment()));
    DaemonClient& client = DaemonClient::shared();
    EXPECT_EQ(&client, &DaemonClient::shared());
    EXPECT_FALSE(DaemonClient::configureShared(app->environment()));
    static auto* published = new testing::PublicationCounter<Field>;
    client.addObserver([](Field field) { published->count(field); });

    // No daemon: several polls, one "NOT connected" line.
    client.startPolling();
    int statuses = 1;
    ASSERT_TRUE(published->waitFor(Field::isConnected, statuses));
    for (int poll = 0; poll < 3; ++poll) {
        EXPECT_EQ(app->sleep.runNext(), std::optional<std::chrono::nanoseconds>(3s));
        ASSERT_TRUE(published->waitFor(Field::isConnected, ++statuses));
    }
    app->settle();
    std::string log = testing::fileContents(app->log.path());
    EXPECT_EQ(occurrences(log, "DaemonClient.refreshStatus: first attempt submitted\n"), 1u) << log;
    EXPECT_EQ(occurrences(log, "DaemonClient.refreshStatus: NOT connected \u2014 connect() failed: 2 \u2014 is "
                               "mirelaned running?\n"),
              1u)
        << log;
    ASSERT_TRUE(client.status().has_value());
    EXPECT_EQ(client.status()->connectionStatus, "disconnected");
    EXPECT_TRUE(client.status()->isFamilyDNSHealthy);
    EXPECT_FALSE(client.isConnected());

    // The real daemon comes up: one "connected" line.
    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), logs.path() / "daemon.err");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!client.isConnected() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_FALSE(daemon.waitForExit(0ms)) << daemon.errorOutput();
        std::this_thread::sleep_for(50ms);  // the daemon's start-up, in real time
        app->sleep.runNext();
        ASSERT_TRUE(published->waitFor(Field::isConnected, ++statuses));
        app->settle();
    }
    ASSERT_TRUE(client.isConnected()) << daemon.errorOutput();
    ASSERT_TRUE(client.status().has_value());
    EXPECT_EQ(client.status()->buildNumber, "421");
    log = testing::fileContents(app->log.path());
    const std::regex connected(
        R"(\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ DaemonClient\.refreshStatus: connected \(this RTT \d+ms, total since first attempt \d+ms\)\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), connected), std::sregex_iterator()), 1) << log;
    app->sleep.runNext();
    ASSERT_TRUE(published->waitFor(Field::isConnected, ++statuses));
    EXPECT_TRUE(client.isConnected());

    // SIGTERM: the old status stays, marked disconnected.
    daemon.terminate();
    ASSERT_EQ(daemon.waitForExit(), 0) << daemon.errorOutput();
    app->sleep.runNext();
    ASSERT_TRUE(published->waitFor(Field::isConnected, ++statuses));
    app->settle();
    EXPECT_FALSE(client.isConnected());
    ASSERT_TRUE(client.status().has_value());
    EXPECT_EQ(client.status()->connectionStatus, "disconnected");
    EXPECT_EQ(client.status()->buildNumber, "421");
    EXPECT_EQ(client.status()->marketingVersion, "1.0.1");
    EXPECT_EQ(occurrences(testing::fileContents(app->log.path()), "NOT connected"), 2u);
}

#endif

}  // namespace
}  // namespace mirelane
