// The app's start-up on driven time: the single-instance check, the seeding
// from the coordination file, the start-up wait for the daemon, the launch
// sequence and its retry, the first-launch event.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "AppTestSupport.h"
#include "Mirelane/core/AppStartup.h"
#include "Mirelane/core/UserDefaults.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using F = AppState::Field;

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class AppStartupTest : public ::testing::Test {
protected:
    AppStartupTest() { root.makeSystemFolders(); }
    // The client ends first; what its last replies queued on the executor
    // (which logs to the app's log) runs before the log goes.
    ~AppStartupTest() override {
        client_.reset();
        app.settle();
    }

    // A client whose exchanges are answered here: the daemon is silent
    // until `answering` is set, then reports `setupComplete`.
    DaemonClient& client() {
        if (!client_) {
            auto environment = app.environment();
            environment.exchange = [this](const DaemonExchange& e) -> std::expected<std::string, DaemonClientError> {
                {
                    std::lock_guard lock(mutex);
                    sent.push_back(e.method + " " + e.path);
                }
                if (!answering) return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{ECONNREFUSED}});
                if (e.path == "/status" || e.path == "/update/check") {
                    DaemonStatus status = DaemonClient::disconnectedPlaceholder();
                    status.connectionStatus = "connecting";
                    status.isSetupComplete = setupComplete;
                    return *wireJSONEncoder().encode(status);
                }
                return std::string("{}");
            };
            client_ = std::make_unique<DaemonClient>(environment);
        }
        return *client_;
    }
    AppState::Environment stateEnvironment() {
        return AppState::Environment{&app.log, [] { return std::vector<MacUser>{}; }, {}, root.path() / "cache"};
    }
    std::size_t sentCount(const std::string& line) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), line));
    }
    // Runs the driven clock until `finished` is ready; the total time slept.
    std::chrono::nanoseconds runUntil(std::future<void>& finished) {
        std::chrono::nanoseconds slept{0};
        for (int guard = 0; guard < 100; ++guard) {
            if (finished.wait_for(50ms) == std::future_status::ready) break;
            if (auto moved = app.sleep.runNext(500ms)) slept += *moved;
        }
        EXPECT_EQ(finished.wait_for(0ms), std::future_status::ready);
        return slept;
    }

    testing::TempRoot root;
    testing::DrivenApp app;
    std::mutex mutex;
    std::vector<std::string> sent;  // guarded by mutex
    std::atomic<bool> answering{false};
    std::atomic<bool> setupComplete{false};
    std::unique_ptr<DaemonClient> client_;
};

TEST_F(AppStartupTest, ASilentDaemonGetsFourteenPollsOverTwentyEightSecondsThenTheStateSaysUnreachable) {
    AppState state(client(), stateEnvironment());
    std::promise<void> done;
    auto finished = done.get_future();
    state.runLaunchSequence([&] { done.set_value(); });
    const auto slept = runUntil(finished);
    app.settle();
    EXPECT_EQ(sentCount("GET /status"), 14u);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(slept), 28100ms);
    EXPECT_EQ(state.fields().daemonRetryAttempt, 13);
    EXPECT_EQ(state.fields().daemonReachableAfterStartup, false);
    EXPECT_EQ(sentCount("POST /update/check"), 0u);
}

TEST_F(AppStartupTest, ADaemonThatAnswersAtOnceIsAdoptedWithoutSleepingAndAsksForAnUpdate) {
    answering = true;
    setupComplete = true;
    AppState state(client(), stateEnvironment());
    std::promise<void> done;
    auto finished = done.get_future();
    state.runLaunchSequence([&] { done.set_value(); });
    EXPECT_EQ(runUntil(finished), 0ns);
    app.settle();
    const auto f = state.fields();
    EXPECT_EQ(f.daemonReachableAfterStartup, true);
    EXPECT_TRUE(f.isSetupComplete);
    EXPECT_TRUE(f.hasLoadedDaemonState);
    EXPECT_EQ(f.daemonRetryAttempt, 0);
    EXPECT_EQ(sentCount("GET /status"), 1u);
    EXPECT_EQ(sentCount("POST /update/check"), 1u);
}

TEST_F(AppStartupTest, ARetryStartsOverFromUnknownAndNeverChecksForUpdates) {
    AppState state(client(), stateEnvironment());
    state.update({F::daemonReachableAfterStartup, F::daemonRetryAttempt}, [](AppState::Fields& f) {
        f.daemonReachableAfterStartup = false;
        f.daemonRetryAttempt = 13;
    });
    app.settle();
    // What the state held each time the reachable field was written.
    std::mutex seenMutex;
    std::vector<std::pair<std::optional<bool>, std::int64_t>> seen;
    state.addObserver([&](F field) {
        if (field != F::daemonReachableAfterStartup) return;
        const auto f = state.fields();
        std::lock_guard lock(seenMutex);
        seen.emplace_back(f.daemonReachableAfterStartup, f.daemonRetryAttempt);
    });
    answering = true;
    std::promise<void> done;
    auto finished = done.get_future();
    state.retryDaemonConnection([&] { done.set_value(); });
    runUntil(finished);
    app.settle();
    std::lock_guard lock(seenMutex);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), (std::pair<std::optional<bool>, std::int64_t>{std::nullopt, 0}));
    EXPECT_EQ(seen.back().first, true);
    EXPECT_FALSE(state.fields().isSetupComplete);
    EXPECT_EQ(sentCount("POST /update/check"), 0u);
}

TEST_F(AppStartupTest, TheCoordinationFileSeedsOnlyWhenItDecodesWhole) {
    const std::string good = R"({"isSetupComplete":true,"kidName":"Sam","isPaired":true,"pairedParentCount":7,
        "pairedParentDisplayNames":["Mum","Dad"],"competitionMode":true,"competitionModeExpiresAt":"2026-12-13T18:00:00Z",
        "anyDebugDisarmed":false,"marketingVersion":"1.0.1","buildNumber":"421","writtenAt":"2026-12-13T17:00:00Z",
        "somethingElse":1})";
    struct Case {
        const char* name;
        std::string text;
        bool seeds;
    };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    const std::vector<Case> cases = {
        {"whole", good, true},
        {"a fraction in a date", replaced("17:00:00Z", "17:00:00.5Z"), false},
        {"no writtenAt", replaced(R"(,"writtenAt":"2026-12-13T17:00:00Z")", ""), false},
        {"a wrong type", replaced(R"("isPaired":true)", R"("isPaired":"yes")"), false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = root.path() / "coordination.json";
        testing::overwriteFile(file, c.text);
        AppState state(client(), stateEnvironment());
        seedFromCoordination(state, file);
        app.settle();
        const auto f = state.fields();
        EXPECT_EQ(f.isSetupComplete, c.seeds);
        EXPECT_EQ(f.competitionMode, c.seeds);
        if (!c.seeds) {
            EXPECT_TRUE(f.pairedParents.empty());
            continue;
        }
        EXPECT_EQ(f.kidName, "Sam");
        EXPECT_EQ(f.kidAccountUsername, std::nullopt);
        EXPECT_TRUE(f.isPaired);
        ASSERT_EQ(f.pairedParents.size(), 2u);
        EXPECT_EQ(f.pairedParents[0], (AppState::PairedParentInfo{"coord-bootstrap-0", "Mum", std::nullopt}));
        EXPECT_EQ(f.pairedParents[1], (AppState::PairedParentInfo{"coord-bootstrap-1", "Dad", std::nullopt}));
        EXPECT_TRUE(f.competitionModeExpiresAt.has_value());
    }
}

TEST_F(AppStartupTest, ADuplicateLogsTheFirstCopysPidAndCreatesNothing) {
    UserDefaults defaults(root.path() / "prefs.json");
    bool clientMade = false;
    int events = 0;
    AppStartupEnvironment environment;
    environment.otherInstance = [] { return std::optional<std::int64_t>(4242); };
    environment.appLog = &app.log;
    environment.client = [&]() -> DaemonClient& {
        clientMade = true;
        return client();
    };
    environment.defaults = &defaults;
    environment.sendOnboardingEvent = [&](const std::string&, const std::optional<std::string>&) { ++events; };
    EXPECT_EQ(startAppState(std::move(environment)), nullptr);
    EXPECT_FALSE(clientMade);
    EXPECT_EQ(events, 0);
    const std::string log = testing::fileContents(app.log.path());
    EXPECT_EQ(log.substr(log.find(' ') + 1),
              "AppState.init: another Mirelane is running (pid 4242); activating it and exiting this duplicate\n");
}

TEST_F(AppStartupTest, TheFirstLaunchEventGoesOutOncePerUser) {
    UserDefaults defaults(root.path() / "prefs.json");
    std::vector<std::pair<std::string, std::optional<std::string>>> events;
    for (int launch = 0; launch < 2; ++launch) {
        AppStartupEnvironment environment;
        environment.otherInstance = [] { return std::nullopt; };
        environment.appLog = &app.log;
        environment.client = [&]() -> DaemonClient& { return client(); };
        environment.state = stateEnvironment();
        environment.coordinationFile = root.path() / "none.json";
        environment.defaults = &defaults;
        environment.sendOnboardingEvent = [&](const std::string& e, const std::optional<std::string>& s) {
            events.emplace_back(e, s);
        };
        auto state = startAppState(std::move(environment));
        ASSERT_NE(state, nullptr);
        app.settle();
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "mac_app_launched");
    EXPECT_EQ(events[0].second, "post_install");
    EXPECT_TRUE(defaults.boolean("mirelane.onboarding.first_launch_sent"));
    const std::string log = testing::fileContents(app.log.path());
    EXPECT_EQ(occurrences(log, "AppState.init: started\n"), 2u);
    EXPECT_EQ(occurrences(log, "AppState.init: complete\n"), 2u);
    EXPECT_LT(log.find("AppState.init: started"), log.find("AppState.init: complete"));
}

}  // namespace
}  // namespace mirelane
