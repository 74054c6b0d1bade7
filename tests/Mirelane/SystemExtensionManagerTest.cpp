// The system-extension requests and the approval tracking on the simulated
// service and driven time: every sleep and the properties time-out run only
// when the test moves the clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "Mirelane/core/SystemExtensionManager.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "Mirelane/AppTestSupport.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane::testing {
namespace {

using namespace std::chrono_literals;
using Mode = SimSystemExtensions::Answer::Mode;
using Kind = SimSystemExtensions::RequestKind;
using S = ExtensionApprovalState;

std::string infoPlist(const std::string& shortVersion, const std::string& version, const std::string& functional,
                      const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleShortVersionString</key><string>" +
           shortVersion + "</string><key>CFBundleVersion</key><string>" + version +
           "</string><key>MLFunctionalVersion</key><string>" + functional +
           "</string><key>CFBundleExecutable</key><string>" + executable + "</string></dict></plist>\n";
}

// Lays out an extension bundle with its Info.plist and executable.
void stageBundle(const std::filesystem::path& bundle, const std::string& shortVersion, const std::string& version,
                 const std::string& functional) {
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    overwriteFile(bundle / "Contents" / "Info.plist", infoPlist(shortVersion, version, functional, "ext"));
    overwriteFile(bundle / "Contents" / "MacOS" / "ext", "binary of " + bundle.filename().string() + version);
}

SysextProperties entry(const std::string& id, const std::string& shortVersion, const std::string& version,
                       bool enabled, bool uninstalling = false, bool awaiting = false) {
    SysextProperties p;
    p.identifier = id;
    p.shortVersion = shortVersion;
    p.version = version;
    p.enabled = enabled;
    p.uninstalling = uninstalling;
    p.awaitingApproval = awaiting;
    return p;
}

SimSystemExtensions::Answer failing(int code, std::string text = "The operation couldn\u2019t be completed.") {
    SimSystemExtensions::Answer a;
    a.mode = Mode::fail;
    a.errorCode = code;
    a.error = std::move(text);
    return a;
}

class SystemExtensionManagerTest : public ::testing::Test {
protected:
    TempRoot root;
    DrivenApp app;
    SimSystemExtensions sim;
    std::filesystem::path appBundle = Paths::applications() / "Mirelane.app";
    std::optional<std::string> running;
    std::atomic<bool> fresh{false};
    std::optional<double> epochAge;
    std::atomic<int> recoveries{0};
    std::atomic<int> selfHeals{0};
    std::shared_ptr<SystemExtensionManager> manager;

    void SetUp() override {
        for (const char* id : {kSiftwallIdentifier, kExecwardenIdentifier})
            stageBundle(appBundle / "Contents" / "Library" / "SystemExtensions" / (std::string(id) + ".systemextension"),
                        "1.0.1", "421", "fv-421");
        sim.setExtensions({});
        SystemExtensionManager::Environment env;
        env.executor = app.executor;
        env.extensions = &sim;
        env.sleepClock = &app.sleep;
        env.clock = &app.clock;
        env.appLog = &app.log;
        env.appBundle = appBundle;
        env.recoverFilterBinding = [this](const std::string& source, std::function<void(bool)> done) {
            EXPECT_EQ(source, "retry");
            EXPECT_TRUE(app.executor->isCurrent());
            ++recoveries;
            // Answered later, as the filter's prompt is.
            app.executor->post([done] { done(true); });
        };
        env.ensureFilterEnabled = [this](std::function<void()> done) {
            EXPECT_TRUE(app.executor->isCurrent());
            ++selfHeals;
            done();
        };
        env.runningBuild = [this](bool) { return running; };
        env.filterHeartbeatFresh = [this] { return fresh.load(); };
        env.filterBindEpochAge = [this] { return epochAge; };
        manager = SystemExtensionManager::create(std::move(env));
    }
    void TearDown() override {
        manager->shutdown();
        sim.waitForDeliveries();
        app.settleAnswers();
    }

    std::string logText() { return fileContents(app.log.path()); }
    bool logHas(const std::string& text) { return logText().find(text) != std::string::npos; }
    std::size_t logPos(const std::string& text) { return logText().find(text); }

    // Waits for a pending sleep of `delay` and lets it run.
    void advanceThrough(std::chrono::nanoseconds delay) {
        ASSERT_TRUE(app.sleep.waitUntil([&](const auto& delays) {
            return std::find(delays.begin(), delays.end(), delay) != delays.end();
        })) << "no pending sleep of " << delay.count() << " ns";
        const auto moved = app.sleep.runNext();
        ASSERT_TRUE(moved);
        EXPECT_EQ(*moved, delay);
    }
    template <class F>
    auto onMain(F fn) {
        using R = decltype(fn());
        if constexpr (std::is_void_v<R>) {
            app.queue.sync([&] { fn(); });
        } else {
            R out{};
            app.queue.sync([&] { out = fn(); });
            return out;
        }
    }
    ExtensionApprovalState state(const std::string& id) {
        return onMain([&] {
            const auto& states = manager->published().approvalStates;
            const auto it = states.find(id);
            return it == states.end() ? S::idle : it->second;
        });
    }
};

// ---- Activation ----

TEST_F(SystemExtensionManagerTest, PreflightDeactivatesSettlesThenActivatesUnlessSkipped) {
    struct Case {
        bool skip;
        bool uninstallingSameVersion;
        bool expectDeactivation;
    } cases[] = {{false, true, true}, {true, true, false}, {false, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "skip=" << c.skip << " same=" << c.uninstallingSameVersion);
        sim.setExtensions({entry(kSiftwallIdentifier, "1.0.1", c.uninstallingSameVersion ? "421" : "420", false, true)});
        const int deactivationsBefore = sim.deactivationCount();
        std::filesystem::remove(app.log.path());
        auto done = std::async(std::launch::async, [&] { return manager->activate(false, "setup", c.skip); });
        if (c.expectDeactivation) advanceThrough(2500ms);
        const auto result = done.get();
        ASSERT_TRUE(result) << result.error().description;
        EXPECT_EQ(*result, 0);
        EXPECT_EQ(sim.deactivationCount() - deactivationsBefore, c.expectDeactivation ? 1 : 0);
        const auto submitting = logPos("sysext-setup: submitting activation id=local.mirelane.mac.Siftwall "
                                       "localVersion=421 localShortVersion=1.0.1 localHash=");
        ASSERT_NE(submitting, std::string::npos) << logText();
        if (c.expectDeactivation) {
            const auto preflight = logPos("sysext-setup: detected same-version [terminating for uninstall] entry "
                                          "id=local.mirelane.mac.Siftwall \u2014 deactivating");
            ASSERT_NE(preflight, std::string::npos);
            EXPECT_LT(preflight, submitting);
            EXPECT_TRUE(logHas("sysext-setup: pre-flight deactivation result id=local.mirelane.mac.Siftwall "
                               "result=Will complete after restart") ||
                        logHas("sysext-setup: pre-flight deactivation result id=local.mirelane.mac.Siftwall "
                               "result=Completed"));
        }
        EXPECT_EQ(logHas("SKIPPING pre-flight deactivation"), c.skip && c.uninstallingSameVersion);
        EXPECT_TRUE(logHas("sysext-setup: activation result id=local.mirelane.mac.Siftwall result=Completed"));
        EXPECT_TRUE(logHas("sysext-setup: live OS binding confirmed for id=local.mirelane.mac.Siftwall"));
    }
}

TEST_F(SystemExtensionManagerTest, FailingFirstQueryMeansNoPreflight) {
    sim.setExtensions({entry(kSiftwallIdentifier, "1.0.1", "421", false, true)});
    sim.queueAnswers({failing(1)});
    const auto result = manager->activate(false, "update", false);
    ASSERT_TRUE(result);
    EXPECT_EQ(sim.deactivationCount(), 0);
    EXPECT_FALSE(logHas("pre-flight"));
}

TEST_F(SystemExtensionManagerTest, WillCompleteAfterRebootReturnsWithoutLiveWait) {
    SimSystemExtensions::Answer later;
    later.mode = Mode::finished;
    later.result = 1;
    sim.setRequestAnswer(Kind::activation, later);
    const auto result = manager->activate(true, "setup", false);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 1);
    EXPECT_TRUE(logHas("sysext-setup: activation result id=local.mirelane.mac.Execwarden "
                       "result=Will complete after restart"));
    EXPECT_FALSE(logHas("live OS binding"));
    EXPECT_TRUE(app.sleep.pendingDelays().empty());
}

TEST_F(SystemExtensionManagerTest, ApprovalGateCompletesAtOnceThenWarnsAfterTenSeconds) {
    sim.setApprovalAwaited(kExecwardenIdentifier, true);
    const auto start = manager->now();
    auto done = std::async(std::launch::async, [&] { return manager->activate(true, "setup", false); });
    for (int i = 0; i < 20; ++i) advanceThrough(500ms);
    const auto result = done.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 0);
    EXPECT_EQ(manager->now() - start, 10s);
    const auto gate = logPos("sysext-delegate: requestNeedsUserApproval id=local.mirelane.mac.Execwarden "
                             "isActivation=true \u2014 macOS surfaced the approval gate");
    const auto warn = logPos("sysext-setup: WARN id=local.mirelane.mac.Execwarden activation returned Completed but no "
                             "live OS binding within 10s");
    ASSERT_NE(gate, std::string::npos) << logText();
    ASSERT_NE(warn, std::string::npos) << logText();
    EXPECT_LT(gate, warn);
}

TEST_F(SystemExtensionManagerTest, TransientErrorIsResubmittedOnceAfterThreeSeconds) {
    struct Case {
        std::vector<SimSystemExtensions::Answer> answers;
        int submissions;
        std::optional<std::int64_t> finalCode;  // none: completed
    } cases[] = {
        {{failing(12)}, 2, std::nullopt},
        {{failing(12), failing(12)}, 2, 12},
        {{failing(4), failing(1)}, 2, 1},
        {{failing(1)}, 1, 1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.submissions);
        std::filesystem::remove(app.log.path());
        const int before = sim.activationCount();
        sim.queueRequestAnswers(Kind::activation, c.answers);
        auto done = std::async(std::launch::async,
                               [&] { return manager->submitActivationRetryingTransient(kSiftwallIdentifier); });
        if (c.submissions == 2) advanceThrough(3s);
        const auto result = done.get();
        EXPECT_EQ(sim.activationCount() - before, c.submissions);
        if (c.finalCode) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, *c.finalCode);
        } else {
            ASSERT_TRUE(result);
        }
        const std::string label = c.answers[0].errorCode == 12 ? "requestSuperseded(12)" : "extensionNotFound(4)";
        EXPECT_EQ(logHas("sysext-activate: transient " + label +
                         " id=local.mirelane.mac.Siftwall \u2014 retrying after 3s"),
                  c.submissions == 2);
    }
}

TEST_F(SystemExtensionManagerTest, FailingQueryDuringActivationLeavesItWaitingForItsOwnAnswer) {
    SimSystemExtensions::Answer slow;
    slow.delay = 300ms;
    sim.setRequestAnswer(Kind::activation, slow);
    auto activation = std::async(std::launch::async, [&] { return manager->submitActivation(kSiftwallIdentifier); });
    ASSERT_TRUE(waitUntil([&] { return sim.activationCount() == 1; }));
    sim.queueAnswers({failing(1, "query failed")});
    const auto query = manager->properties(kSiftwallIdentifier);
    ASSERT_FALSE(query);
    EXPECT_EQ(query.error().description, "query failed");
    const auto result = activation.get();
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(*result, 0);
}

TEST_F(SystemExtensionManagerTest, SupersededActivationFailsWithCodeTwelve) {
    SimSystemExtensions::Answer never;
    never.mode = Mode::never;
    sim.queueRequestAnswers(Kind::activation, {never});
    auto first = std::async(std::launch::async, [&] { return manager->submitActivation(kExecwardenIdentifier); });
    ASSERT_TRUE(waitUntil([&] { return sim.activationCount() == 1; }));
    const auto second = manager->submitActivation(kExecwardenIdentifier);
    const auto superseded = first.get();
    ASSERT_FALSE(superseded);
    EXPECT_EQ(superseded.error().code, 12);
    EXPECT_EQ(superseded.error().domain, "OSSystemExtensionErrorDomain");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 0);
}

TEST_F(SystemExtensionManagerTest, ConcurrentPropertiesCallsShareOneQuery) {
    sim.setExtensions({entry(kSiftwallIdentifier, "1.0.1", "421", true)});
    SimSystemExtensions::Answer slow;
    slow.delay = 400ms;
    sim.queueAnswers({slow});
    auto a = std::async(std::launch::async, [&] { return manager->properties(kSiftwallIdentifier); });
    ASSERT_TRUE(waitUntil([&] { return sim.requestCount() == 1; }));
    auto b = std::async(std::launch::async, [&] { return manager->properties(kSiftwallIdentifier); });
    const auto ra = a.get();
    const auto rb = b.get();
    ASSERT_TRUE(ra);
    ASSERT_TRUE(rb);
    EXPECT_EQ(*ra, *rb);
    EXPECT_EQ(ra->size(), 1u);
    EXPECT_EQ(sim.requestCount(), 1);
    ASSERT_TRUE(manager->properties(kSiftwallIdentifier));
    EXPECT_EQ(sim.requestCount(), 2) << "a call after the query ended asks again";
}

TEST_F(SystemExtensionManagerTest, UnansweredQueryFailsAfterTenSecondsAndTheLateAnswerChangesNothing) {
    sim.setExtensions({entry(kSiftwallIdentifier, "1.0.1", "421", true)});
    SimSystemExtensions::Answer late;
    late.delay = 300ms;
    sim.queueAnswers({late});
    auto query = std::async(std::launch::async, [&] { return manager->properties(kSiftwallIdentifier); });
    advanceThrough(10s);
    const auto result = query.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description,
              "daemon propertiesRequest(local.mirelane.mac.Siftwall): peer-closed-before-any-bytes "
              "[elapsed=10000ms recv=0 errno=0 timeout=10s]");
    sim.waitForDeliveries();
    app.settle();
    const auto again = manager->properties(kSiftwallIdentifier);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
    EXPECT_EQ(sim.requestCount(), 2);
}

TEST_F(SystemExtensionManagerTest, RetryTouchesTheFilterOnlyAfterSiftwallSucceeds) {
    EXPECT_TRUE(manager->retry("com.example.Other"));
    EXPECT_EQ(sim.activationCount() + sim.requestCount(), 0);

    ASSERT_TRUE(manager->retry(kExecwardenIdentifier));
    EXPECT_EQ(recoveries.load(), 0);
    EXPECT_TRUE(logHas("sysext-retry: submitting activation id=local.mirelane.mac.Execwarden"));

    sim.queueRequestAnswers(Kind::activation, {failing(1)});
    EXPECT_FALSE(manager->retry(kSiftwallIdentifier));
    EXPECT_EQ(recoveries.load(), 0);

    ASSERT_TRUE(manager->retry(kSiftwallIdentifier));
    EXPECT_EQ(recoveries.load(), 1);
    EXPECT_TRUE(logHas("sysext-retry: filter NEFilter recovery \u2014 parent approved=true"));
    app.settle();
    EXPECT_TRUE(onMain([&] { return manager->published().retryInProgress.empty(); }));
}

TEST_F(SystemExtensionManagerTest, FailedActivationRecordsTheErrorUnlessCancelled) {
    struct Case {
        int code;
        std::string text;
        bool recordsError;
    } cases[] = {{1, "The extension is broken.", true}, {11, "Request canceled", false}, {8, "Bad signature.", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        onMain([&] {
            manager->publishedForUpdate().lastActivationError.clear();
            manager->mainFields().lastFailureAt.clear();
        });
        sim.queueRequestAnswers(Kind::activation, {failing(c.code, c.text)});
        ASSERT_FALSE(manager->submitActivation(kExecwardenIdentifier));
        app.settle();
        app.settle();
        onMain([&] {
            EXPECT_TRUE(manager->mainFields().lastFailureAt.contains(kExecwardenIdentifier));
            const auto& errors = manager->published().lastActivationError;
            EXPECT_EQ(errors.contains(kExecwardenIdentifier), c.recordsError);
            if (c.recordsError) {
                const auto t = c.text.substr(0, c.text.size() - 1);
                EXPECT_EQ(errors.at(kExecwardenIdentifier), t + " (SystemExtension " + std::to_string(c.code) + ")");
            }
        });
    }
}

TEST_F(SystemExtensionManagerTest, ReplacingAnEnabledCopyIsLoggedWithBothVersions) {
    ASSERT_TRUE(manager->activate(false, "update", false));
    stageBundle(appBundle / "Contents" / "Library" / "SystemExtensions" / "local.mirelane.mac.Siftwall.systemextension",
                "1.0.2", "422", "fv-422");
    ASSERT_TRUE(manager->activate(false, "update", false));
    ASSERT_TRUE(waitUntil([&] { return logHas("sysext-update: replacing id=local.mirelane.mac.Siftwall"); }));
    EXPECT_TRUE(logHas("existingVersion=1.0.1/421 existingHash="));
    EXPECT_TRUE(logHas("replacementVersion=1.0.2/422 replacementHash="));
    EXPECT_FALSE(logHas("Hash=missing"));
    const auto entries = manager->properties(kSiftwallIdentifier);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].version, "422");
}

// ---- Approval tracking ----

TEST_F(SystemExtensionManagerTest, DerivationRules) {
    const std::string sift = kSiftwallIdentifier;
    const std::string es = kExecwardenIdentifier;
    struct Case {
        const char* name;
        std::string id;
        bool live;
        std::optional<std::chrono::seconds> failureAge;
        std::optional<std::chrono::seconds> mismatchAge;
        std::optional<std::chrono::seconds> submittedAge;
        std::optional<double> epochAge;
        bool awaiting;
        bool uninstalling;
        std::optional<std::string> running;
        S expected;
        std::optional<std::string> errorText;
    } cases[] = {
        {"failure 299 s ago", es, false, 299s, 100s, {}, {}, false, false, {}, S::cancelled, {}},
        {"failure 300 s ago", es, false, 300s, 100s, {}, {}, false, false, {}, S::staleNeedsRestart, {}},
        {"awaiting approval, first install", es, false, {}, 1s, {}, {}, true, false, {}, S::pendingFirstInstall, {}},
        {"only uninstalling", es, false, {}, 100s, {}, {}, false, true, {}, S::uninstalling, {}},
        {"rule 5 inside the first 15 s", sift, true, {}, 1s, {}, 16.0, false, false, {}, S::activationFailed,
         "Content filter is not active \u2014 it wasn't allowed. Click Retry and choose Allow on the macOS prompt."},
        {"epoch 15 s old", sift, true, {}, 1s, {}, 15.0, false, false, {}, S::checking, {}},
        {"stale at 15 s", es, false, {}, 15s, {}, {}, false, false, {}, S::staleNeedsRestart, {}},
        {"checking at 14 s", es, false, {}, 14s, {}, {}, false, false, {}, S::checking, {}},
        {"submitted 59 s ago", es, false, {}, 30s, 59s, {}, false, false, {}, S::applying, {}},
        {"live, 90 s", sift, true, {}, 90s, {}, {}, false, false, {}, S::applying, {}},
        {"live Execwarden, 900 s", es, true, {}, 900s, {}, {}, false, false, {}, S::applying, {}},
        {"live Siftwall, 91 s, no build", sift, true, {}, 91s, {}, {}, false, false, {}, S::activationFailed,
         "Content filter is not active \u2014 it wasn't allowed. Click Retry and choose Allow on the macOS prompt."},
        {"live Siftwall, 91 s, other build", sift, true, {}, 91s, {}, {}, false, false, "1.0.0/400",
         S::activationFailed,
         "Filter binding is stuck after update. Content blocking is not active. Restart this Mac to recover."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        epochAge = c.epochAge;
        onMain([&] {
            auto& main = manager->mainFields();
            auto& pub = manager->publishedForUpdate();
            main = {};
            pub = {};
            const auto now = manager->now();
            if (c.failureAge) main.lastFailureAt[c.id] = now - *c.failureAge;
            if (c.mismatchAge) main.firstMismatchAt[c.id] = now - *c.mismatchAge;
            if (c.submittedAge) main.lastApprovalSubmittedAt[c.id] = now - *c.submittedAge;
            std::vector<SysextProperties> entries;
            if (c.live) entries.push_back(entry(c.id, "1.0.0", "400", true));
            if (c.awaiting) entries.push_back(entry(c.id, "1.0.1", "421", false, false, true));
            if (c.uninstalling) entries.push_back(entry(c.id, "1.0.0", "400", false, true));
            manager->updateApprovalState(c.id, "1.0.1/421", c.running, "fv-421", entries, "fv-400");
            EXPECT_EQ(approvalStateName(manager->published().approvalStates.at(c.id)), approvalStateName(c.expected));
            const auto& errors = manager->published().lastActivationError;
            EXPECT_EQ(errors.contains(c.id), c.errorText.has_value());
            if (c.errorText && errors.contains(c.id)) {
                EXPECT_EQ(errors.at(c.id), *c.errorText);
            }
        });
    }
}

TEST_F(SystemExtensionManagerTest, MatchesByFunctionalVersionOrRunningBuildAndClearsTheError) {
    const std::string es = kExecwardenIdentifier;
    onMain([&] {
        manager->publishedForUpdate().lastActivationError[es] = "broken";
        // The error keeps the state failed while the copies differ...
        manager->updateApprovalState(es, "1.0.1/421", std::nullopt, "fv-421", {entry(es, "1.0.0", "400", true)},
                                     "fv-400");
        EXPECT_EQ(manager->published().approvalStates.at(es), S::activationFailed);
        EXPECT_TRUE(manager->mainFields().firstMismatchAt.contains(es));
        // ...and goes once the running build matches, even without a live entry.
        manager->updateApprovalState(es, "1.0.1/421", "1.0.1/421", "fv-421", {}, std::nullopt);
        EXPECT_EQ(manager->published().approvalStates.at(es), S::upToDate);
        EXPECT_FALSE(manager->published().lastActivationError.contains(es));
        EXPECT_FALSE(manager->mainFields().firstMismatchAt.contains(es));
        // A live entry of the same functional version matches whatever runs.
        manager->updateApprovalState(es, "1.0.1/421", "0.9/1", "fv-421", {entry(es, "1.0.0", "400", true)}, "fv-421");
        EXPECT_EQ(manager->published().approvalStates.at(es), S::upToDate);
    });
}

TEST_F(SystemExtensionManagerTest, AwaitingApprovalPublishesTheNameAndTheKindOfInstall) {
    const std::string es = kExecwardenIdentifier;
    onMain([&] {
        manager->mainFields().hadEnabledPriorCopy[es] = true;
        manager->updateApprovalState(es, "1.0.1/421", std::nullopt, "fv-421",
                                     {entry(es, "1.0.1", "421", false, false, true)}, std::nullopt);
        EXPECT_EQ(manager->published().approvalStates.at(es), S::pendingUpdate);
        EXPECT_TRUE(manager->published().approvalPending);
        EXPECT_EQ(manager->published().approvalExtensionName, "App Launch Guard");
        EXPECT_EQ(manager->approvalMonitorInterval(), 1500ms);
        manager->updateApprovalState(es, "1.0.1/421", "1.0.1/421", "fv-421", {}, std::nullopt);
        EXPECT_FALSE(manager->published().approvalPending);
        EXPECT_EQ(manager->published().approvalExtensionName, "");
        EXPECT_EQ(manager->approvalMonitorInterval(), 8s);
    });
}

TEST_F(SystemExtensionManagerTest, FilterUnboundStreakConfirmsOnTheSecondRefresh) {
    running = "1.0.1/421";
    fresh = false;
    manager->refreshApprovalState(false);
    EXPECT_EQ(state(kSiftwallIdentifier), S::upToDate);
    EXPECT_FALSE(onMain([&] { return manager->published().filterBindingFailedConfirmed; }));
    manager->refreshApprovalState(false);
    EXPECT_TRUE(onMain([&] { return manager->published().filterBindingFailedConfirmed; }));
    fresh = true;
    manager->refreshApprovalState(false);
    onMain([&] {
        EXPECT_FALSE(manager->published().filterBindingFailedConfirmed);
        EXPECT_TRUE(manager->published().filterBound);
        EXPECT_EQ(manager->mainFields().filterUnboundStreak, 0);
    });
    fresh = false;
    manager->refreshApprovalState(false);
    EXPECT_FALSE(onMain([&] { return manager->published().filterBindingFailedConfirmed; }));
}

TEST_F(SystemExtensionManagerTest, EmptyMapWaitsEightSecondsAndTheMonitorStartsOnce) {
    EXPECT_EQ(onMain([&] { return manager->approvalMonitorInterval(); }), 8s);
    running = "1.0.1/421";
    manager->startApprovalMonitor();
    manager->startApprovalMonitor();
    EXPECT_TRUE(manager->monitorStarted());
    ASSERT_TRUE(app.sleep.waitUntil([](const auto& d) { return d.size() == 1 && d[0] == 8s; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(app.sleep.pendingDelays().size(), 1u) << "one monitor sleeps";
    EXPECT_EQ(sim.requestCount(), 2) << "one query per extension";
    EXPECT_EQ(state(kSiftwallIdentifier), S::upToDate);
    EXPECT_EQ(state(kExecwardenIdentifier), S::upToDate);
    advanceThrough(8s);
    ASSERT_TRUE(waitUntil([&] { return sim.requestCount() == 4; }));
}

// ---- Launch update, setup and removal ----

// An installed copy at `folder` under the root's /Library/SystemExtensions.
SysextProperties installedCopy(const std::string& id, const std::string& folder, const std::string& shortVersion,
                               const std::string& version, std::optional<std::string> functional, bool enabled = true,
                               bool uninstalling = false) {
    auto e = entry(id, shortVersion, version, enabled, uninstalling);
    e.bundlePath = "/Library/SystemExtensions/" + folder + "/" + id + ".systemextension";
    const auto bundle = Paths::under(e.bundlePath);
    std::filesystem::create_directories(bundle / "Contents");
    std::string plist = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>" +
                        version + "</string>";
    if (functional) plist += "<key>MLFunctionalVersion</key><string>" + *functional + "</string>";
    overwriteFile(bundle / "Contents" / "Info.plist", plist + "</dict></plist>");
    return e;
}

SimSystemExtensions::Answer keepsCopies() {
    SimSystemExtensions::Answer a;
    a.changesNothing = true;
    return a;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

TEST_F(SystemExtensionManagerTest, UpdateWithNothingOrOnlyUninstallingEntriesActivates) {
    for (const bool onlyUninstalling : {false, true}) {
        SCOPED_TRACE(onlyUninstalling);
        std::filesystem::remove(app.log.path());
        if (onlyUninstalling)
            sim.setExtensions({installedCopy(kSiftwallIdentifier, "OLD", "1.0.0", "400", "fv-400", false, true)});
        else
            sim.setExtensions({});
        const int before = sim.activationCount();
        manager->updateExtension(false);
        const auto text = logText();
        if (!onlyUninstalling)
            EXPECT_NE(text.find("sysext-update: before id=local.mirelane.mac.Siftwall installed=none "
                                "localVersion=1.0.1/421 localFunctional=fv-421"),
                      std::string::npos)
                << text;
        else
            EXPECT_NE(text.find("sysext-update: before id=local.mirelane.mac.Siftwall installedVersion=1.0.0/400 "
                                "installedFunctional=fv-400 localVersion=1.0.1/421 localFunctional=fv-421 "
                                "versionMatches=false functionalMatches=false enabled=false awaitingApproval=false "
                                "uninstalling=true installedURL=/Library/SystemExtensions/OLD/"),
                      std::string::npos)
                << text;
        const auto l2 = text.find("sysext-update: id=local.mirelane.mac.Siftwall loop=1 no non-terminated entries "
                                  "\u2014 fresh activation needed");
        const auto l8 = text.find("sysext-update: activation needed id=local.mirelane.mac.Siftwall");
        ASSERT_NE(l2, std::string::npos) << text;
        ASSERT_NE(l8, std::string::npos);
        EXPECT_LT(l2, l8);
        EXPECT_NE(text.find("sysext-update: submitting activation id=local.mirelane.mac.Siftwall"), std::string::npos);
        EXPECT_NE(text.find("sysext-update: after id=local.mirelane.mac.Siftwall installedVersion=1.0.1/421"),
                  std::string::npos);
        EXPECT_EQ(sim.activationCount() - before, 1);
    }
}

TEST_F(SystemExtensionManagerTest, UpdateSkipsWhenTheFunctionalVersionMatchesWhateverTheBuild) {
    sim.setExtensions({installedCopy(kExecwardenIdentifier, "CUR", "1.0.0", "420", "fv-421")});
    manager->updateExtension(true);
    const auto text = logText();
    EXPECT_NE(text.find("versionMatches=false functionalMatches=true"), std::string::npos) << text;
    EXPECT_NE(text.find("sysext-update: id=local.mirelane.mac.Execwarden loop=1 all 1 non-terminated entries match "
                        "bundled hash=fv-421\u2026 \u2014 activation skipped (no parent approval needed)"),
              std::string::npos)
        << text;
    EXPECT_EQ(sim.activationCount() + sim.deactivationCount(), 0);
    EXPECT_EQ(text.find("sysext-update: after"), std::string::npos);
}

TEST_F(SystemExtensionManagerTest, LaunchUpdateEndsWithTheFiltersSelfHealOnTheExecutor) {
    sim.setExtensions({installedCopy(kSiftwallIdentifier, "A", "1.0.1", "421", "fv-421"),
                       installedCopy(kExecwardenIdentifier, "B", "1.0.1", "421", "fv-421")});
    manager->updateExtensionsOnLaunch();
    EXPECT_EQ(selfHeals.load(), 1);
    EXPECT_EQ(sim.activationCount() + sim.deactivationCount(), 0);
    EXPECT_NE(logPos("sysext-update: finished"), std::string::npos);
}

TEST_F(SystemExtensionManagerTest, UpdateGivesUpDeactivatingAtTheCapAndActivatesOnce) {
    sim.setExtensions({installedCopy(kSiftwallIdentifier, "OLD", "1.0.0", "400", "fv-400")});
    sim.setRequestAnswer(Kind::deactivation, keepsCopies());
    auto done = std::async(std::launch::async, [&] { manager->updateExtension(false); });
    for (int i = 0; i < 8; ++i) advanceThrough(1s);
    done.get();
    const auto text = logText();
    EXPECT_EQ(count(text, "non-terminated entries mismatch bundled hash \u2014 requesting deactivation. "
                          "mismatched=[1.0.0/400]"),
              8u)
        << text;
    EXPECT_EQ(count(text, "sysext-update: deactivation result loop="), 8u);
    EXPECT_NE(text.find("sysext-update: id=local.mirelane.mac.Siftwall hit loop cap without converging \u2014 "
                        "proceeding to activation as a last resort (deactivationsRequested=8)"),
              std::string::npos);
    EXPECT_EQ(sim.deactivationCount(), 8);
    EXPECT_EQ(sim.activationCount(), 1);
}

TEST_F(SystemExtensionManagerTest, UpdateActivatesAtOnceAfterAFailedDeactivation) {
    sim.setExtensions({installedCopy(kSiftwallIdentifier, "OLD", "1.0.0", "400", "fv-400")});
    sim.setRequestAnswer(Kind::deactivation, failing(1, "Nope."));
    manager->updateExtension(false);
    const auto text = logText();
    const auto l6 = text.find("sysext-update: deactivation failed loop=1 error=Nope.");
    const auto l8 = text.find("sysext-update: activation needed id=local.mirelane.mac.Siftwall");
    ASSERT_NE(l6, std::string::npos) << text;
    ASSERT_NE(l8, std::string::npos);
    EXPECT_LT(l6, l8);
    EXPECT_EQ(sim.deactivationCount(), 1);
    EXPECT_EQ(text.find("loop=2"), std::string::npos);
}

TEST_F(SystemExtensionManagerTest, UpdateRecoversOnceFromExtensionNotFoundAndRecordsTheFailure) {
    sim.setExtensions({});
    // Each activation resubmits a code 4 once (a transient error).
    sim.queueRequestAnswers(Kind::activation, {failing(4, "Not found."), failing(4, "Not found."),
                                               failing(4, "Not found."), failing(4, "Not found.")});
    auto done = std::async(std::launch::async, [&] { manager->updateExtension(true); });
    advanceThrough(3s);
    advanceThrough(3s);
    done.get();
    const auto text = logText();
    EXPECT_EQ(count(text, "attempting recovery by walking non-terminated entries"), 1u) << text;
    EXPECT_NE(text.find("sysext-update: recovery: retrying activation id=local.mirelane.mac.Execwarden"),
              std::string::npos);
    EXPECT_NE(text.find("sysext-update-retry: submitting activation"), std::string::npos);
    EXPECT_NE(text.find("sysext-update: failed id=local.mirelane.mac.Execwarden error=Not found."), std::string::npos);
    EXPECT_EQ(sim.activationCount(), 4);
    app.settle();
    EXPECT_EQ(onMain([&] { return manager->published().lastActivationError.at(kExecwardenIdentifier); }),
              "Not found (SystemExtension 4)");

    // A cancellation is logged and leaves the recorded text alone.
    sim.queueRequestAnswers(Kind::activation, {failing(11, "Canceled.")});
    manager->updateExtension(true);
    EXPECT_NE(logText().find("sysext-update: failed id=local.mirelane.mac.Execwarden error=Canceled."),
              std::string::npos);
    app.settle();
    EXPECT_EQ(onMain([&] { return manager->published().lastActivationError.at(kExecwardenIdentifier); }),
              "Not found (SystemExtension 4)");
}

TEST_F(SystemExtensionManagerTest, DeactivateAllResults) {
    struct Case {
        const char* name;
        std::vector<SysextProperties> installed;
        std::optional<SimSystemExtensions::Answer> deactivation;
        std::string execwarden;
        bool reboot;
        bool succeeded;
        int deactivations;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, std::nullopt, "Deactivated", false, true, 0},
        {"only uninstalling", {entry(kExecwardenIdentifier, "1.0.0", "400", false, true)}, std::nullopt,
         "Deactivated (reboot required)", true, true, 0},
        {"a copy that stays", {entry(kExecwardenIdentifier, "1.0.0", "400", true)}, keepsCopies(),
         "Partial: 1 version(s) remain", false, false, 8},
        {"removed", {entry(kExecwardenIdentifier, "1.0.0", "400", true)}, std::nullopt, "Deactivated", false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim.setExtensions(c.installed);
        sim.setRequestAnswer(Kind::deactivation, c.deactivation.value_or(SimSystemExtensions::Answer{}));
        const int before = sim.deactivationCount();
        auto done = std::async(std::launch::async, [&] { return manager->deactivateAll(); });
        for (int i = 0; i < c.deactivations; ++i) advanceThrough(1s);
        const auto results = done.get();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(results[0].name, "App Launch Guard");
        EXPECT_EQ(results[1].name, "Network Filter");
        EXPECT_EQ(results[0].resultDescription, c.execwarden);
        EXPECT_EQ(results[0].requiresReboot, c.reboot);
        EXPECT_EQ(results[0].succeeded, c.succeeded);
        EXPECT_FALSE(results[0].errorDescription);
        EXPECT_EQ(results[1].resultDescription, "Deactivated");
        EXPECT_EQ(sim.deactivationCount() - before, c.deactivations);
    }
}

TEST_F(SystemExtensionManagerTest, DeactivateAllRebindsOnceOnExtensionNotFound) {
    sim.setExtensions({entry(kSiftwallIdentifier, "1.0.0", "400", true)});
    sim.queueRequestAnswers(Kind::deactivation, {failing(4, "Not found.")});
    auto done = std::async(std::launch::async, [&] { return manager->deactivateAll(); });
    advanceThrough(2500ms);
    const auto results = done.get();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].resultDescription, "Deactivated");
    EXPECT_TRUE(results[1].succeeded);
    EXPECT_EQ(sim.activationCount(), 1);
    EXPECT_EQ(sim.deactivationCount(), 2);
    EXPECT_NE(logText().find("sysext-uninstall-rebind: submitting activation id=local.mirelane.mac.Siftwall"),
              std::string::npos);
}

TEST_F(SystemExtensionManagerTest, SetupWithoutCoordinationFileDeactivatesFirst) {
    auto done = std::async(std::launch::async, [&] { return manager->activateForSetup(false); });
    advanceThrough(2500ms);
    const auto result = done.get();
    ASSERT_TRUE(result);
    EXPECT_NE(logText().find("sysext-setup: local.mirelane.mac.Siftwall force clean re-activation "
                             "(isMDMProfileBasedSetup=nil) \u2014 deactivating before activate"),
              std::string::npos)
        << logText();
    EXPECT_EQ(sim.deactivationCount(), 1);
    EXPECT_EQ(sim.activationCount(), 1);

    std::filesystem::create_directories(Paths::appSupport());
    overwriteFile(Paths::appSupport() / "coordination-state.json", R"({"isMDMProfileBasedSetup": false})");
    ASSERT_TRUE(manager->activateForSetup(true));
    EXPECT_NE(logText().find("sysext-setup: local.mirelane.mac.Execwarden isMDMProfileBasedSetup=false \u2014 "
                             "normal activate"),
              std::string::npos);
    EXPECT_EQ(sim.deactivationCount(), 1);
}

}  // namespace
}  // namespace mirelane::testing
