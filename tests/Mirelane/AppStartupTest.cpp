// The app's start-up on driven time: the single-instance check, the seeding
// from the coordination file, the start-up wait for the daemon, the launch
// sequence and its retry, the first-launch event.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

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
                if (e.path == "/managed-state") {
                    std::lock_guard lock(mutex);
                    const int poll = ++managedStatePolls;
                    const auto reply = managedState ? managedState(poll) : std::optional<std::string>(kNoProfile);
                    if (!reply) return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{ECONNREFUSED}});
                    return *reply;
                }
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
        return AppState::Environment{&app.log, [] { return std::vector<MacUser>{}; }, {}, root.path() / "cache",
                                     [this](std::function<void()> done) {
                                         ++updates;
                                         done();
                                     }};
    }
    std::size_t sentCount(const std::string& line) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), line));
    }
    // Runs the driven clock until `finished` holds (each step waits for the
    // next pending handler); the total time slept.
    std::chrono::nanoseconds driveUntil(const std::function<bool()>& finished) {
        std::chrono::nanoseconds slept{0};
        for (int guard = 0; guard < 200 && !finished(); ++guard) {
            app.settle();
            if (finished()) break;
            if (auto moved = app.sleep.runNext(200ms)) slept += *moved;
        }
        EXPECT_TRUE(finished());
        return slept;
    }
    std::string logText() { return testing::fileContents(app.log.path()); }
    // The lines holding `what` (without their time), from byte `from` of the log.
    std::vector<std::string> logLinesWith(const std::string& what, std::size_t from = 0) {
        std::vector<std::string> out;
        std::istringstream in(logText().substr(from));
        for (std::string line; std::getline(in, line);) {
            if (line.find(what) != std::string::npos) out.push_back(line.substr(line.find(' ') + 1));
        }
        return out;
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
    static constexpr const char* kNoProfile =
        R"({"installed":false,"topic_matches":false,"identity_matches":false,"version_matches":false})";
    static std::string profileWithPolicies(std::optional<bool> arrived) {
        nlohmann::json reply = {{"installed", true}, {"topic_matches", true}, {"identity_matches", true},
                                {"version_matches", true}};
        if (arrived) reply["policies_installed"] = *arrived;
        return reply.dump();
    }
    // The reply to the n-th GET /managed-state (from 1); nothing: the request
    // fails. None: no profile installed. Guarded by mutex.
    std::function<std::optional<std::string>(int n)> managedState;
    int managedStatePolls = 0;  // guarded by mutex
    std::atomic<int> updates{0};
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
    int monitors = 0;
    environment.startApprovalMonitor = [&] { ++monitors; };
    EXPECT_EQ(startAppState(std::move(environment)), nullptr);
    EXPECT_FALSE(clientMade);
    EXPECT_EQ(monitors, 0);
    EXPECT_EQ(events, 0);
    const std::string log = testing::fileContents(app.log.path());
    EXPECT_EQ(log.substr(log.find(' ') + 1),
              "AppState.init: another Mirelane is running (pid 4242); activating it and exiting this duplicate\n");
}

TEST_F(AppStartupTest, TheFirstLaunchEventGoesOutOncePerUser) {
    UserDefaults defaults(root.path() / "prefs.json");
    std::vector<std::pair<std::string, std::optional<std::string>>> events;
    int monitors = 0;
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
        // The monitor starts while the state is being built, before the
        // coordination file seeds it.
        environment.startApprovalMonitor = [&] {
            ++monitors;
            EXPECT_EQ(logText().find("AppState.init: complete", logText().rfind("AppState.init: started")),
                      std::string::npos);
        };
        auto state = startAppState(std::move(environment));
        ASSERT_NE(state, nullptr);
        app.settle();
    }
    EXPECT_EQ(monitors, 2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "mac_app_launched");
    EXPECT_EQ(events[0].second, "post_install");
    EXPECT_TRUE(defaults.boolean("mirelane.onboarding.first_launch_sent"));
    const std::string log = testing::fileContents(app.log.path());
    EXPECT_EQ(occurrences(log, "AppState.init: started\n"), 2u);
    EXPECT_EQ(occurrences(log, "AppState.init: complete\n"), 2u);
    EXPECT_LT(log.find("AppState.init: started"), log.find("AppState.init: complete"));
}

// ---- The launch refresh of the system extensions ----

TEST_F(AppStartupTest, SetupCompleteAtLaunchStartsOneRefreshWithoutAPoliciesLineWhenNoProfileIsInstalled) {
    answering = true;
    setupComplete = true;
    AppState state(client(), stateEnvironment());
    std::promise<void> done;
    auto finished = done.get_future();
    // The launch sequence and the status it brings (applied by the
    // forwarding) both find setup complete; so does a second applied status.
    state.runLaunchSequence([&] { done.set_value(); });
    runUntil(finished);
    DaemonStatus complete = DaemonClient::disconnectedPlaceholder();
    complete.isSetupComplete = true;
    app.queue.sync([&] { state.apply(complete); });
    driveUntil([&] { return updates == 1; });
    app.settle();
    EXPECT_TRUE(state.didRefreshSystemExtensionsOnLaunch());
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(sentCount("GET /managed-state"), 1u);
    EXPECT_TRUE(logLinesWith("Phase-B").empty()) << logText();

    // A retry that finds setup complete starts nothing more.
    std::promise<void> retried;
    auto retryFinished = retried.get_future();
    state.retryDaemonConnection([&] { retried.set_value(); });
    runUntil(retryFinished);
    app.settle();
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(sentCount("GET /managed-state"), 1u);
}

TEST_F(AppStartupTest, AnAppStartedBeforeSetupRefreshesOnceWhenAStatusOrARetryFindsSetupComplete) {
    for (const bool byRetry : {false, true}) {
        SCOPED_TRACE(byRetry ? "retry" : "applied status");
        client_.reset();  // a new client knows no status yet
        app.settle();
        answering = true;
        setupComplete = false;
        const auto before = updates.load();
        AppState state(client(), stateEnvironment());
        std::promise<void> done;
        auto finished = done.get_future();
        state.runLaunchSequence([&] { done.set_value(); });
        runUntil(finished);
        app.settle();
        EXPECT_EQ(updates, before);
        EXPECT_FALSE(state.didRefreshSystemExtensionsOnLaunch());

        setupComplete = true;
        if (byRetry) {
            std::promise<void> retried;
            auto retryFinished = retried.get_future();
            state.retryDaemonConnection([&] { retried.set_value(); });
            runUntil(retryFinished);
        } else {
            std::promise<void> refreshed;
            auto refreshFinished = refreshed.get_future();
            client().refreshStatus([&] { refreshed.set_value(); });
            runUntil(refreshFinished);
        }
        driveUntil([&] { return updates == before + 1; });
        app.settle();
        EXPECT_EQ(updates, before + 1);
        EXPECT_TRUE(state.didRefreshSystemExtensionsOnLaunch());
    }
}

TEST_F(AppStartupTest, ThePoliciesWaitPollsEachSecondAndLogsItsProgressAndOutcome) {
    answering = true;
    using Reply = std::function<std::optional<std::string>(int)>;
    const auto waiting = profileWithPolicies(std::nullopt);
    struct Case {
        const char* name;
        std::chrono::seconds timeout;
        Reply reply;
        std::chrono::seconds slept;
        int polls;
        std::vector<std::string> lines;  // every "Phase-B" line, in order
    };
    std::vector<std::string> neverLines;
    for (int t = 5; t < 60; t += 5) {
        neverLines.push_back("sysext launch refresh: waiting Phase-B elapsed=" + std::to_string(t) +
                             ".0s iter=" + std::to_string(t + 1));
    }
    neverLines.push_back(
        "sysext launch refresh: Phase-B wait TIMED OUT after 60.000s (iter=60) \u2014 proceeding (may prompt once)");
    const std::vector<Case> cases = {
        {"no profile", 60s, [](int) { return std::optional<std::string>(kNoProfile); }, 0s, 1, {}},
        {"policies at the first poll", 60s, [](int) { return std::optional<std::string>(profileWithPolicies(true)); },
         0s, 1, {"sysext launch refresh: Phase-B policies arrived after 0.000s (iter=1)"}},
        {"policies at the seventh poll, a progress line before",
         60s,
         [&](int n) { return std::optional<std::string>(n < 7 ? profileWithPolicies(false) : profileWithPolicies(true)); },
         6s,
         7,
         {"sysext launch refresh: waiting Phase-B elapsed=5.0s iter=6",
          "sysext launch refresh: Phase-B policies arrived after 6.000s (iter=7)"}},
        {"failed requests are tried again without a line",
         60s,
         [&](int n) { return n <= 3 ? std::nullopt : std::optional<std::string>(profileWithPolicies(true)); },
         3s,
         4,
         {"sysext launch refresh: Phase-B policies arrived after 3.000s (iter=4)"}},
        {"policies that never come", 60s, [&](int) { return std::optional<std::string>(waiting); }, 60s, 60,
         neverLines},
        {"no time at all", 0s, [](int) { return std::optional<std::string>(kNoProfile); }, 0s, 0,
         {"sysext launch refresh: Phase-B wait TIMED OUT after 0.000s (iter=0) \u2014 proceeding (may prompt once)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            managedState = c.reply;
            managedStatePolls = 0;
        }
        const auto logFrom = logText().size();
        AppState state(client(), stateEnvironment());
        std::atomic<bool> finished{false};
        state.waitForPhaseBPolicies(c.timeout, [&] { finished = true; });
        const auto slept = driveUntil([&] { return finished.load(); });
        EXPECT_EQ(slept, std::chrono::nanoseconds(c.slept));
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(managedStatePolls, c.polls);
        }
        EXPECT_EQ(logLinesWith("Phase-B", logFrom), c.lines);
    }
}

TEST_F(AppStartupTest, TheExtensionUpdateRunsAfterAPoliciesWaitThatTimedOut) {
    answering = true;
    {
        std::lock_guard lock(mutex);
        managedState = [](int) { return std::optional<std::string>(profileWithPolicies(false)); };
    }
    bool timedOutFirst = false;
    auto environment = stateEnvironment();
    environment.updateSystemExtensions = [&](std::function<void()> done) {
        timedOutFirst = logText().find("Phase-B wait TIMED OUT after 60.000s") != std::string::npos;
        ++updates;
        done();
    };
    AppState state(client(), environment);
    app.queue.sync([&] { state.startSystemExtensionLaunchRefresh(); });
    const auto slept = driveUntil([&] { return updates == 1; });
    EXPECT_EQ(slept, 60s);
    EXPECT_TRUE(timedOutFirst) << logText();
    EXPECT_EQ(logLinesWith("waiting Phase-B").size(), 11u);
    // Once started, the refresh cannot be started again.
    app.queue.sync([&] { state.startSystemExtensionLaunchRefresh(); });
    app.settle();
    EXPECT_EQ(updates, 1);
}

}  // namespace
}  // namespace mirelane
