// AppState: the application of a daemon status, the kid's name, the
// forwarding of the client's fields, setup completion and the browser-lockdown
// retry; and the exact requests of a few routes.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "AppTestSupport.h"
#include "DaemonTestSupport.h"
#include "Mirelane/core/AppState.h"
#include "MirelaneApple/api/DisarmRequest.h"
#include "MirelaneApple/api/SetupResponse.h"
#include "support/DaemonProcess.h"
#include "support/TempRoot.h"
#include "support/UnixHttpListener.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using Field = AppState::Field;
using CS = AppState::ConnectionStatus;
using testing::httpReply;

std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The extensions' launch update left out: these tests are about the state.
void noUpdate(std::function<void()> done) { done(); }

DaemonStatus statusWith(std::string connection, bool setupComplete) {
    DaemonStatus s;
    s.connectionStatus = std::move(connection);
    s.isSetupComplete = setupComplete;
    return s;
}

class AppStateTest : public ::testing::Test {
protected:
    AppStateTest() {
        root.makeSystemFolders();
        client = std::make_unique<DaemonClient>(app.environment());
        AppState::Environment environment;
        environment.appLog = &app.log;
        environment.listUsers = [this] {
            ++lookups;
            return users;
        };
        environment.runInBackground = [this](std::function<void()> work) {
            std::lock_guard lock(backgroundMutex);
            background.push_back(std::move(work));
        };
        environment.updateSystemExtensions = noUpdate;
        state = std::make_unique<AppState>(*client, environment);
        app.settle();
    }
    ~AppStateTest() override {
        state.reset();
        client.reset();
        // A reply the client handed to the executor before it ended may still
        // be running there (a retry being scheduled on the driven clock): it
        // ends before the clock and the queue do.
        app.settle();
    }
    // Applies a status on the executor, as the forwarding does.
    void apply(const DaemonStatus& status) {
        app.queue.sync([&] { state->apply(status); });
    }
    // Runs the lookups started so far, then lets their results land.
    void runBackground() {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard lock(backgroundMutex);
            work.swap(background);
        }
        for (auto& item : work) item();
        app.settle();
    }
    void serve(std::function<std::string(const std::string&)> respond, bool hold = false) {
        testing::UnixHttpListener::Options options;
        options.respond = std::move(respond);
        options.hold = hold;
        stub.reset();  // its end removes the socket file
        stub = std::make_unique<testing::UnixHttpListener>(Paths::daemonSocket(), std::move(options));
    }
    // The requests that start with `prefix` (the shared file log may post its
    // lines to the stand-in as well).
    std::vector<std::string> requestsTo(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& raw : stub->requests()) {
            if (raw.starts_with(prefix)) out.push_back(raw);
        }
        return out;
    }
    bool waitForRequestTo(const std::string& prefix) {
        for (std::size_t n = 1; stub->waitForRequests(n); ++n) {
            if (!requestsTo(prefix).empty()) return true;
        }
        return false;
    }
    static std::string bodyOf(const std::string& raw) { return raw.substr(raw.find("\r\n\r\n") + 4); }

    testing::TempRoot root;
    testing::DrivenApp app;
    std::unique_ptr<DaemonClient> client;
    std::unique_ptr<AppState> state;
    std::vector<MacUser> users{{"kid", "Kid Person", false}, {"other", "", false}};
    int lookups = 0;
    std::mutex backgroundMutex;
    std::vector<std::function<void()>> background;
    std::unique_ptr<testing::UnixHttpListener> stub;
};

TEST_F(AppStateTest, SetupCompletionFollowsOnlyACompleteOrConnectedStatus) {
    struct Case {
        std::string connection;
        bool statusComplete;
        bool seeded;
        bool expected;
        bool reachableAfterStartup;
    };
    const std::vector<Case> cases = {
        {"connecting", false, true, true, false},  {"disconnected", false, true, true, false},
        {"connected", false, true, false, true},   {"disconnected", true, false, true, true},
        {"Connected", false, true, true, false},   {"", false, true, true, false},
    };
    for (const auto& c : cases) {
        state = std::make_unique<AppState>(*client, AppState::Environment{&app.log, [] { return std::vector<MacUser>{}; }, {}, {}, noUpdate});
        app.queue.sync([&] {});
        std::promise<void> seeded;
        state->update({Field::isSetupComplete}, [&](AppState::Fields& f) {
            f.isSetupComplete = c.seeded;
            seeded.set_value();
        });
        seeded.get_future().wait();
        EXPECT_FALSE(state->fields().hasLoadedDaemonState);
        apply(statusWith(c.connection, c.statusComplete));
        const auto f = state->fields();
        EXPECT_EQ(f.isSetupComplete, c.expected) << '"' << c.connection << '"';
        EXPECT_EQ(f.daemonReachableAfterStartup == true, c.reachableAfterStartup) << '"' << c.connection << '"';
        EXPECT_TRUE(f.hasLoadedDaemonState);
    }
}

TEST_F(AppStateTest, ConnectionTextsKeysAndLogIdentity) {
    const std::vector<std::pair<std::string, CS>> texts = {{"connected", CS::connected},
                                                           {"connecting", CS::connecting},
                                                           {"disconnected", CS::disconnected},
                                                           {"Connected", CS::disconnected},
                                                           {"", CS::disconnected},
                                                           {"offline", CS::disconnected}};
    for (const auto& [text, expected] : texts) {
        apply(statusWith(text, false));
        EXPECT_EQ(state->fields().connectionStatus, expected) << '"' << text << '"';
    }

    DaemonStatus s = statusWith("connected", true);
    s.publicKeyBase64 = "KEY1";
    s.logIdPublic = "LOG1";
    s.isFamilyDNSHealthy = false;
    s.effectiveBlockedDomains = {"a.example"};
    s.pairedParents = {{"P1", "Mum", std::nullopt}};
    s.competitionModeExpiresAt = fromUnixSeconds(1'800'000'000);
    apply(s);
    auto f = state->fields();
    EXPECT_EQ(f.devicePublicKeyBase64, "KEY1");
    EXPECT_EQ(f.logIdPublic, "LOG1");
    EXPECT_FALSE(f.isFamilyDNSHealthy);
    EXPECT_EQ(f.pairedParents, (std::vector<AppState::PairedParentInfo>{{"P1", "Mum", std::nullopt}}));

    for (const auto& key : std::vector<std::optional<std::string>>{std::nullopt, std::string()}) {
        s.publicKeyBase64 = key;
        s.logIdPublic.reset();
        s.competitionModeExpiresAt.reset();
        apply(s);
        f = state->fields();
        EXPECT_EQ(f.devicePublicKeyBase64, "KEY1");
        EXPECT_EQ(f.logIdPublic, "");
        EXPECT_FALSE(f.competitionModeExpiresAt.has_value());
    }
    s.publicKeyBase64 = "KEY2";
    apply(s);
    EXPECT_EQ(state->fields().devicePublicKeyBase64, "KEY2");
}

TEST_F(AppStateTest, EveryApplyWritesEveryFieldItCovers) {
    testing::PublicationCounter<Field> told;
    state->addObserver([&](Field field) { told.count(field); });
    apply(statusWith("connected", true));
    apply(statusWith("connected", true));
    for (Field field : {Field::hasLoadedDaemonState, Field::isPaired, Field::connectionStatus, Field::logIdPublic,
                        Field::effectiveBlockedDomains, Field::isSetupComplete}) {
        EXPECT_EQ(told[field], 2) << static_cast<int>(field);
    }
    EXPECT_EQ(told[Field::devicePublicKeyBase64], 0);
}

TEST_F(AppStateTest, TheKidsNameComesFromTheDaemonOrTheLocalAccount) {
    DaemonStatus s = statusWith("connected", true);
    s.kidName = "Sam";
    s.kidAccountUsername = "kid";
    apply(s);
    EXPECT_EQ(state->fields().kidName, "Sam");
    EXPECT_EQ(state->kidDisplayName(), "Sam");

    // An empty name from the daemon and a known account: no lookup while a name is known.
    s.kidName = "";
    apply(s);
    runBackground();
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(state->fields().kidName, "Sam");

    // No account: no name.
    s.kidAccountUsername.reset();
    apply(s);
    EXPECT_EQ(state->fields().kidName, std::nullopt);
    EXPECT_EQ(state->kidDisplayName(), std::nullopt);

    // A new account: its full name (the first item of the comment) is looked up.
    s.kidAccountUsername = "kid";
    apply(s);
    EXPECT_EQ(state->fields().kidName, std::nullopt);
    runBackground();
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(state->fields().kidName, "Kid Person");

    // An account without a local entry, or one with an empty full name:
    // nothing is written and the display name falls back to the account.
    for (const char* account : {"ghost", "other"}) {
        s.kidAccountUsername = account;
        apply(s);
        runBackground();
        EXPECT_EQ(state->fields().kidName, "Kid Person") << account;
        s.kidName.reset();
    }
    state->update({Field::kidName}, [](AppState::Fields& f) { f.kidName = ""; });
    app.settle();
    const int before = lookups;
    apply(s);  // "other" again, name "" present: no lookup
    runBackground();
    EXPECT_EQ(lookups, before);
    EXPECT_EQ(state->kidDisplayName(), "other");

    // A lookup that ends after the account changed writes nothing.
    s.kidAccountUsername = "kid";
    apply(s);
    s.kidAccountUsername = "ghost";
    apply(s);
    runBackground();
    EXPECT_EQ(state->fields().kidName, "");
    EXPECT_EQ(state->kidDisplayName(), "ghost");
}

TEST_F(AppStateTest, ForwardedValuesArriveWithTheCurrentOneFirst) {
    serve([](const std::string& raw) {
        if (raw.starts_with("GET /screen-time "))
            return httpReply("200 OK", R"({"totalMinutes":42,"apps":[{"bundleId":"com.example.a","minutes":"7"}]})");
        if (raw.starts_with("GET /rules "))
            return httpReply("200 OK", R"({"rules":[{"id":"r1","type":"domain","target":"x.example","action":"block","enabled":true}]})");
        return httpReply("500 Internal Server Error", R"({"error":"later"})");
    });
    std::promise<void> refreshed;
    client->refreshStatus([&] { refreshed.set_value(); });
    ASSERT_EQ(refreshed.get_future().wait_for(15s), std::future_status::ready);
    app.settle();
    auto f = state->fields();
    EXPECT_EQ(f.screenTimeMinutes, 42);
    EXPECT_EQ(f.topApps, (std::vector<DaemonClient::AppMinutes>{{"com.example.a", 7}}));
    ASSERT_EQ(f.rules.size(), 1u);
    EXPECT_EQ(f.connectionStatus, CS::disconnected);  // the placeholder went through apply
    EXPECT_TRUE(f.hasLoadedDaemonState);

    // A second state on the same client gets the current values at once.
    AppState second(*client, AppState::Environment{&app.log, {}, {}, {}, noUpdate});
    app.settle();
    app.settle();
    EXPECT_EQ(second.fields().screenTimeMinutes, 42);
    EXPECT_EQ(second.fields().rules.size(), 1u);
    EXPECT_TRUE(second.fields().hasLoadedDaemonState);
}

TEST_F(AppStateTest, CompleteSetupSendsMdmAlwaysAndShowsTheDaemonsAnswer) {
    struct Case {
        std::string reply;
        bool complete;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {httpReply("200 OK", R"({"success":false,"error":"not yet"})"), false, "not yet"},
        {httpReply("200 OK", R"({"success":false})"), false, "Setup completion failed."},
        {httpReply("200 OK", ""), false, "The given data was not valid JSON."},
        {httpReply("403 Error", R"({"error":"admin authorization required"})"), false,
         "Daemon error (403): admin authorization required"},
        {httpReply("200 OK", R"({"success":true,"error":"ignored"})"), true, std::nullopt},
    };
    for (const auto& c : cases) {
        state->update({Field::daemonError}, [](AppState::Fields& f) { f.daemonError.reset(); });
        serve([&](const std::string&) { return c.reply; });
        std::promise<void> done;
        state->completeSetup(false, std::nullopt, [&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(15s), std::future_status::ready);
        const auto f = state->fields();
        EXPECT_EQ(f.isSetupComplete, c.complete) << c.reply;
        if (c.error && c.error->starts_with("The given data")) {
            ASSERT_TRUE(f.daemonError.has_value());
        } else {
            EXPECT_EQ(f.daemonError, c.error) << c.reply;
        }
        const auto setups = requestsTo("POST /setup ");
        ASSERT_EQ(setups.size(), 1u);
        const std::string raw = setups.front();
        EXPECT_EQ(bodyOf(raw), R"({"action":"completeSetup","mdm":false})");
        EXPECT_EQ(raw.find("X-Admin-Auth"), std::string::npos);
    }
}

TEST_F(AppStateTest, TwoQuickRetriesSendOneRequestAndTheFlagDropsAfterTheRefresh) {
    serve([](const std::string& raw) {
        if (raw.starts_with("POST /setup ")) return httpReply("200 OK", R"({"success":true})");
        return httpReply("500 Internal Server Error", R"({"error":"x"})");
    }, true);
    std::promise<void> first, second;
    state->retryBrowserLockdown("n:s", [&] { first.set_value(); });
    state->retryBrowserLockdown("n:s", [&] { second.set_value(); });
    ASSERT_EQ(second.get_future().wait_for(15s), std::future_status::ready);  // ignored at once
    ASSERT_TRUE(waitForRequestTo("POST /setup "));
    EXPECT_TRUE(state->fields().browserLockdownRetrying);
    const auto setups = requestsTo("POST /setup ");
    ASSERT_EQ(setups.size(), 1u);
    const std::string raw = setups.front();
    EXPECT_EQ(bodyOf(raw), R"({"action":"retryBrowserLockdown"})");
    EXPECT_NE(raw.find("\r\nX-Admin-Auth: n:s\r\n"), std::string::npos);
    stub->releaseHeld();
    ASSERT_EQ(first.get_future().wait_for(15s), std::future_status::ready);
    const auto f = state->fields();
    EXPECT_FALSE(f.browserLockdownRetrying);
    EXPECT_EQ(f.browserLockdownError, std::nullopt);
    // The refresh ran before the flag dropped: status, screen time and rules were asked for.
    std::size_t statusRequests = 0;
    for (const auto& r : stub->requests()) statusRequests += r.starts_with("GET /status ");
    EXPECT_EQ(statusRequests, 1u);

    // A refusal without a text shows the fixed one; the next retry clears it at its start.
    serve([](const std::string&) { return httpReply("200 OK", R"({"success":false})"); });
    std::promise<void> refused;
    state->retryBrowserLockdown(std::nullopt, [&] { refused.set_value(); });
    ASSERT_EQ(refused.get_future().wait_for(15s), std::future_status::ready);
    EXPECT_EQ(state->fields().browserLockdownError, "Browser lockdown failed.");
    serve([](const std::string&) { return httpReply("200 OK", R"({"success":false})"); }, true);
    state->retryBrowserLockdown(std::nullopt);
    ASSERT_TRUE(waitForRequestTo("POST /setup "));
    app.settle();
    EXPECT_EQ(state->fields().browserLockdownError, std::nullopt);
    EXPECT_TRUE(state->fields().browserLockdownRetrying);
}

// The exact requests of routes whose bodies matter, and the failures a typed request gives.
class RouteBytesTest : public ::testing::Test, public testing::DaemonStubFixture {
protected:
    std::string only() { return onlyRequest(); }
};

TEST_F(RouteBytesTest, BodiesAreTheseExactBytes) {
    serve(httpReply("200 OK", R"({"success":true})"));
    auto stop = await<SetupResponse>([&](auto done) {
        client().post<DisarmRequest, SetupResponse>("/disarm", DisarmRequest{false, std::nullopt}, "n:p", 3,
                                                    std::move(done));
    });
    ASSERT_TRUE(stop.has_value());
    EXPECT_TRUE(only().ends_with("\r\n\r\n{\"enabled\":false}"));

    serve(httpReply("200 OK", R"({"success":true})"));
    ASSERT_TRUE(await<void>([&](auto done) { client().toggleRule("r1", false, "n:p", std::move(done)); }).has_value());
    EXPECT_TRUE(only().ends_with("\r\n\r\n{\"enabled\":false,\"id\":\"r1\"}"));

    serve(httpReply("200 OK", R"({"success":true})"));
    SetupRequest install;
    install.action = SetupAction::installProtections;
    ASSERT_TRUE(await<SetupResponse>([&](auto done) {
                    client().post<SetupRequest, SetupResponse>("/setup", install, std::nullopt,
                                                               setupTimeoutSeconds(install.action), std::move(done));
                }).has_value());
    const std::string raw = only();
    EXPECT_TRUE(raw.ends_with("\r\n\r\n{\"action\":\"installProtections\"}"));
    EXPECT_EQ(raw.find("X-Admin-Auth"), std::string::npos);
}

TEST_F(RouteBytesTest, AnEmptyReplyIsADecodingErrorAndAnErrorStatusIsNeverDecoded) {
    serve(httpReply("200 OK", ""));
    auto empty = await<SetupResponse>([&](auto done) {
        client().post<DisarmRequest, SetupResponse>("/disarm", DisarmRequest{false, std::nullopt}, "n:p", 3,
                                                    std::move(done));
    });
    ASSERT_FALSE(empty.has_value());
    EXPECT_NE(empty.error().decodingError(), nullptr);

    serve(httpReply("403 Error", R"({"error":"admin authorization required"})"));
    auto refused = await<SetupResponse>([&](auto done) {
        client().post<DisarmRequest, SetupResponse>("/disarm", DisarmRequest{false, std::nullopt}, "n:p", 3,
                                                    std::move(done));
    });
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().clientError(), nullptr);
    EXPECT_EQ(*refused.error().clientError()->asHTTPError(),
              (DaemonClientError::HTTPError{403, "admin authorization required"}));
}

TEST_F(RouteBytesTest, APathWithABlankOrControlCharacterOpensNoConnection) {
    serve(httpReply("200 OK", "{}"));
    for (const std::string& path : {std::string("/status\r\nX-Admin-Auth: a:a"), std::string("/status x"),
                                   std::string("/status\0", 8), std::string("")}) {
        auto result = await<std::string>([&](auto done) {
            client().request("GET", path, std::nullopt, std::nullopt, 3, std::move(done));
        });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().clientError(), nullptr);
        EXPECT_EQ(result.error().decodingError(), nullptr);
        EXPECT_NE(result.error().localizedDescription().find("cannot be sent"), std::string::npos);
    }
    // The web-activity window is one query value: percent-encoded where it must be.
    auto activity = await<WebActivityResponse>([&](auto done) { client().fetchWebActivity("a b&c", std::move(done)); });
    EXPECT_EQ(stub->connectionsAccepted(), 1u);
    EXPECT_TRUE(only().starts_with("GET /web-activity?window=a%20b%26c HTTP/1.1\r\n"));
}

#if defined(MIRELANED_BINARY)

TEST_F(AppStateTest, FollowsTheRealDaemonCompletesSetupAndARetryNeedsAToken) {
    testing::TempDir logs;
    // No daemon: ten failed polls, one line.
    client->startPolling();
    testing::PublicationCounter<DaemonClient::Field> published;
    client->addObserver([&](DaemonClient::Field field) { published.count(field); });
    int statuses = 0;
    for (int poll = 1; poll <= 10; ++poll) {
        if (poll > 1) app.sleep.runNext();
        ASSERT_TRUE(published.waitFor(DaemonClient::Field::isConnected, ++statuses));
    }
    app.settle();
    app.settle();
    std::string log = testing::fileContents(app.log.path());
    EXPECT_EQ(occurrences(log, "AppState: daemonReachable -> false\n"), 1u) << log;
    EXPECT_FALSE(state->fields().daemonReachable);
    EXPECT_EQ(state->fields().connectionStatus, CS::disconnected);

    testing::DaemonProcess daemon(MIRELANED_BINARY, root.path(), logs.path() / "daemon.err");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!client->isConnected() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_FALSE(daemon.waitForExit(0ms)) << daemon.errorOutput();
        std::this_thread::sleep_for(50ms);
        app.sleep.runNext();
        ASSERT_TRUE(published.waitFor(DaemonClient::Field::isConnected, ++statuses));
    }
    app.settle();
    app.settle();
    ASSERT_TRUE(state->fields().daemonReachable) << daemon.errorOutput();
    log = testing::fileContents(app.log.path());
    EXPECT_EQ(occurrences(log, "AppState: daemonReachable -> true\n"), 1u) << log;
    EXPECT_EQ(occurrences(log, "AppState: daemonReachable -> "), 2u) << log;

    // Setup completion: the next status reports it.
    std::promise<void> completed;
    state->completeSetup(false, std::nullopt, [&] { completed.set_value(); });
    ASSERT_EQ(completed.get_future().wait_for(15s), std::future_status::ready);
    EXPECT_EQ(state->fields().daemonError, std::nullopt);
    EXPECT_TRUE(state->fields().isSetupComplete);
    std::promise<void> refreshed;
    client->refreshStatus([&] { refreshed.set_value(); });
    ASSERT_EQ(refreshed.get_future().wait_for(15s), std::future_status::ready);
    ASSERT_TRUE(client->status().has_value());
    EXPECT_TRUE(client->status()->isSetupComplete);

    // Once set up, every setup action needs the administrator's token.
    std::promise<void> retried;
    state->retryBrowserLockdown(std::nullopt, [&] { retried.set_value(); });
    ASSERT_EQ(retried.get_future().wait_for(15s), std::future_status::ready);
    EXPECT_EQ(state->fields().browserLockdownError, "Daemon error (403): admin authorization required");
    EXPECT_FALSE(state->fields().browserLockdownRetrying);

    daemon.terminate();
    EXPECT_EQ(daemon.waitForExit(), 0) << daemon.errorOutput();
}

#endif

}  // namespace
}  // namespace mirelane
