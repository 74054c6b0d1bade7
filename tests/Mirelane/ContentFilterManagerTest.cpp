// The content filter manager on the simulated filter configuration, a
// recording daemon exchange and driven time: the heartbeat wait's steps run
// only when the test moves the clock.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <mutex>

#include "Mirelane/AppTestSupport.h"
#include "Mirelane/core/ContentFilterManager.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimFilterConfigStore.h"
#include "support/SystemLogCapture.h"
#include "support/TempRoot.h"
#include "support/WaitUntil.h"

namespace mirelane::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = std::chrono::seconds(10);

class ContentFilterManagerTest : public ::testing::Test {
protected:
    TempRoot root;
    SystemLogCapture systemLog;
    DrivenApp app;
    SimNotifyCenter notices;
    SimFilterConfigStore store{&notices};
    std::filesystem::path appBundle = Paths::applications() / "Mirelane.app";

    std::mutex mutex;
    std::vector<DaemonExchange> exchanges;  // guarded by mutex
    bool daemonRunning = true;              // guarded by mutex
    std::atomic<bool> heartbeatFresh{false};
    std::atomic<int> heartbeatChecks{0};

    std::unique_ptr<DaemonClient> client;
    std::shared_ptr<ContentFilterManager> manager;

    void SetUp() override {
        root.makeSystemFolders();
        // The app's Info.plist carries no CFBundleName.
        std::filesystem::create_directories(appBundle / "Contents");
        overwriteFile(appBundle / "Contents" / "Info.plist",
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                      "<key>CFBundleIdentifier</key><string>local.mirelane.mac</string></dict></plist>");
        auto environment = app.environment();
        environment.exchange = [this](const DaemonExchange& e) -> std::expected<std::string, DaemonClientError> {
            std::lock_guard lock(mutex);
            exchanges.push_back(e);
            if (!daemonRunning) return std::unexpected(DaemonClientError{DaemonClientError::ConnectFailed{2}});
            if (e.path == "/filter/begin-bind") return R"({"epoch":"E-NEW"})";
            return R"({"ok":true})";
        };
        client = std::make_unique<DaemonClient>(std::move(environment));
        ContentFilterManager::Environment env;
        env.executor = app.executor;
        env.store = &store;
        env.daemonClient = client.get();
        env.clock = &app.clock;
        env.appBundle = appBundle;
        env.refreshOnCreate = false;
        env.filterHeartbeatFresh = [this] {
            ++heartbeatChecks;
            return heartbeatFresh.load();
        };
        manager = ContentFilterManager::create(std::move(env));
    }
    void TearDown() override {
        store.waitForDeliveries();
        app.settle();
        manager.reset();
        client.reset();
    }

    // Runs `start` on the executor and waits (real time) for its outcome.
    template <class T, class Start>
    T await(Start start) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        app.queue.async([&, promise] { start([promise](T value) { promise->set_value(std::move(value)); }); });
        EXPECT_EQ(future.wait_for(kBound), std::future_status::ready);
        return future.get();
    }
    bool enable(const std::string& source) {
        return await<bool>([&](auto done) { manager->enableFilterConfiguration(source, done); });
    }
    bool isEnabled() {
        bool on = false;
        app.queue.sync([&] { on = manager->isEnabled(); });
        return on;
    }
    // The operation-log posts, as the daemon would receive them.
    std::vector<nlohmann::json> decisions() {
        std::vector<nlohmann::json> out;
        std::lock_guard lock(mutex);
        for (const auto& e : exchanges) {
            if (e.path != "/oplog/append" || !e.body) continue;
            auto body = nlohmann::json::parse(*e.body, nullptr, false);
            EXPECT_EQ(body["kind"], "content_filter_decision");
            out.push_back(body["fields"]);
        }
        return out;
    }
    std::vector<nlohmann::json> waitForDecisions(std::size_t count) {
        EXPECT_TRUE(waitUntil([&] { return decisions().size() >= count; }));
        app.settle();
        return decisions();
    }
    // Lets posts already started reach the recorder (a post that should
    // not happen would have been queued by now).
    void drain() {
        store.waitForDeliveries();
        app.settle();
        // Ending the client waits for its exchanges; nothing uses it afterwards.
        client.reset();
    }
    std::vector<std::string> scriptLines() {
        const auto text = files::readFile(simcontrol::logPath(SimFilterConfigStore::kFacility));
        std::vector<std::string> out;
        if (!text) return out;
        std::size_t start = 0;
        while (start < text->size()) {
            const auto end = text->find('\n', start);
            out.push_back(text->substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return out;
    }
};

FilterConfig enabledConfig(std::string description = "Kept") {
    return FilterConfig{true, FilterProviderConfiguration{true, true}, std::move(description)};
}

TEST_F(ContentFilterManagerTest, FirstEnableCreatesSocketsOnlyProviderWithFallbackDescriptionAndRecordsIt) {
    overwriteFile(Paths::appSupport() / "filter-bind-epoch", "E-1\n");
    EXPECT_TRUE(enable("setup_wizard"));
    EXPECT_TRUE(isEnabled());
    const auto stored = store.stored();
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, (FilterConfig{true, FilterProviderConfiguration{true, false}, "Mirelane Content Filter"}));

    const auto recorded = waitForDecisions(1);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], (nlohmann::json{{"result", "allowed"}, {"source", "setup_wizard"}, {"epoch", "E-1"}}));

    // The trail of the prompt's timing, in order, at the levels given.
    const auto lines = systemLog.messages("enableFilterConfiguration: T_");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[0].starts_with("enableFilterConfiguration: T_enter=1767225600.000 source=setup_wizard"));
    EXPECT_TRUE(lines[3].starts_with("enableFilterConfiguration: T_savePrefs_start=1767225600.000 \u2014 DIALOG"));
    EXPECT_EQ(lines[4], "enableFilterConfiguration: T_savePrefs_end=1767225600.000 elapsed=0.000s \u2014 dialog dismissed");
    for (const auto& r : systemLog.records()) {
        if (r.message.starts_with("enableFilterConfiguration") || r.message == "Filter configuration saved") {
            EXPECT_EQ(r.subsystem, "local.mirelane.mac");
            EXPECT_EQ(r.category, "ContentFilterManager");
            EXPECT_NE(r.level, LogLevel::error);
        }
    }
}

TEST_F(ContentFilterManagerTest, EnabledConfigurationIsVerifiedWithoutSaveOrDecision) {
    store.setStored(enabledConfig());
    EXPECT_TRUE(enable("details_fix"));
    EXPECT_TRUE(isEnabled());
    EXPECT_EQ(store.saveCount(), 0);
    EXPECT_EQ(systemLog.messages("Filter already enabled (verified)").size(), 1u);
    drain();
    EXPECT_TRUE(decisions().empty());
}

TEST_F(ContentFilterManagerTest, DisabledConfigurationKeepsItsProviderAndDescriptionWhenEnabled) {
    FilterConfig disabled = enabledConfig("Family filter");
    disabled.enabled = false;
    store.setStored(disabled);
    EXPECT_TRUE(enable("retry"));
    EXPECT_EQ(store.stored(), enabledConfig("Family filter"));
}

TEST_F(ContentFilterManagerTest, DeniedSaveRemovesTheConfigurationAndRecordsTheError) {
    overwriteFile(Paths::appSupport() / "filter-bind-epoch", "  E-2 \n");
    SimFilterConfigStore::Script script;
    script.denySave = true;
    store.setScript(script);
    EXPECT_FALSE(enable("setup_wizard"));
    EXPECT_FALSE(isEnabled());
    EXPECT_FALSE(store.stored()) << "a refused configuration stays removed";
    EXPECT_EQ(store.removeCount(), 1);

    const auto recorded = waitForDecisions(1);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0], (nlohmann::json{{"result", "denied"},
                                           {"source", "setup_wizard"},
                                           {"epoch", "E-2"},
                                           {"nefilter_error", "NEFilterErrorDomain code=5: permission denied"}}));
    const auto denied = systemLog.messages("Filter save denied (permission denied)");
    ASSERT_EQ(denied.size(), 1u);
    // A later refresh reads no phantom enable.
    await<int>([&](auto done) { manager->refresh([done] { done(0); }); });
    EXPECT_FALSE(isEnabled());
}

TEST_F(ContentFilterManagerTest, LoadErrorGivesFalseWithoutSaveOrDecision) {
    SimFilterConfigStore::Script script;
    script.loadError = PlatformError{kFilterErrorDomain, 6, "internal error"};
    store.setScript(script);
    EXPECT_FALSE(enable("details_fix"));
    EXPECT_EQ(store.saveCount(), 0);
    EXPECT_EQ(systemLog.messages("Failed to load filter preferences: internal error").size(), 1u);
    drain();
    EXPECT_TRUE(decisions().empty());
}

TEST_F(ContentFilterManagerTest, LaunchSelfHealResavesAfterThreeSecondsOfStaleHeartbeat) {
    store.setStored(enabledConfig());
    auto promise = std::make_shared<std::promise<void>>();
    auto healed = promise->get_future();
    app.queue.async([&, promise] { manager->ensureFilterEnabled([promise] { promise->set_value(); }); });
    // Twelve waits of 250 ms, checking before each, then the check at the deadline.
    for (int step = 0; step < 12; ++step) {
        ASSERT_TRUE(app.sleep.waitUntil([](const auto& delays) { return !delays.empty(); })) << "step " << step;
        EXPECT_EQ(store.saveCount(), 0) << "saved before the deadline";
        const auto moved = app.sleep.runNext();
        ASSERT_TRUE(moved) << "step " << step;
        EXPECT_EQ(*moved, 250ms);
    }
    ASSERT_EQ(healed.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(heartbeatChecks.load(), 13);
    EXPECT_EQ(store.saveCount(), 1);
    EXPECT_TRUE(isEnabled());
    EXPECT_EQ(store.stored(), enabledConfig()) << "an existing provider configuration is kept";
    EXPECT_EQ(systemLog.messages("Layer-2 config enabled but no filter heartbeat").size(), 1u);
    EXPECT_EQ(systemLog.messages("ensureFilterEnabled: NEFilter needs repair (isEnabled=true configMissing=false)").size(),
              1u);
    const auto recorded = waitForDecisions(1);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["source"], "launch_self_heal");
    EXPECT_EQ(recorded[0]["result"], "allowed");
}

TEST_F(ContentFilterManagerTest, LaunchSelfHealWithFreshHeartbeatOnlySetsEnabled) {
    store.setStored(enabledConfig());
    heartbeatFresh = true;
    await<int>([&](auto done) { manager->ensureFilterEnabled([done] { done(0); }); });
    EXPECT_TRUE(isEnabled());
    EXPECT_EQ(store.saveCount(), 0);
    EXPECT_TRUE(app.sleep.pendingDelays().empty());
    EXPECT_EQ(systemLog.messages("NEFilter healthy and bound (heartbeat fresh)").size(), 1u);
    drain();
    EXPECT_TRUE(decisions().empty());
}

// On the installed Linux system no saved flag outlives the app (the store
// is simulated in its memory; the filter is a service): the running filter
// is what the page reports, as Details does. Elsewhere only the saved flag.
TEST_F(ContentFilterManagerTest, WhereTheFilterIsEnabledWhileItRunsAFreshHeartbeatCountsAsEnabled) {
    EXPECT_TRUE(ContentFilterManager::enabledWhileFilterRuns(PlatformKind::linuxBackends) == !Paths::isSandboxed());
    EXPECT_FALSE(ContentFilterManager::enabledWhileFilterRuns(PlatformKind::sim));
    ContentFilterManager::Environment env;
    env.executor = app.executor;
    env.store = &store;
    env.daemonClient = client.get();
    env.clock = &app.clock;
    env.refreshOnCreate = false;
    env.filterHeartbeatFresh = [this] { return heartbeatFresh.load(); };
    env.enabledWhileFilterRuns = true;
    auto running = ContentFilterManager::create(env);
    const auto refreshed = [&](ContentFilterManager& m) {
        await<int>([&](auto done) { m.refresh([done] { done(0); }); });
        bool on = false;
        app.queue.sync([&] { on = m.isEnabled(); });
        return on;
    };
    struct Case {
        bool saved;
        bool fresh;
        bool followsFilter;  // with the flag, or the fixture's Mac manager
        bool enabled;
    };
    for (const Case& c : std::vector<Case>{{false, true, true, true},
                                           {false, false, true, false},
                                           {true, false, true, true},
                                           {false, true, false, false},
                                           {true, false, false, true}}) {
        SCOPED_TRACE(::testing::Message() << "saved=" << c.saved << " fresh=" << c.fresh
                                          << " follows=" << c.followsFilter);
        if (c.saved) store.setStored(enabledConfig());
        else store.setStored(std::nullopt);
        heartbeatFresh = c.fresh;
        EXPECT_EQ(refreshed(c.followsFilter ? *running : *manager), c.enabled);
    }
    store.waitForDeliveries();
    app.settle();
    running.reset();
}

TEST_F(ContentFilterManagerTest, LaunchSelfHealWithoutConfigurationSavesAtOnceAndADenialKeepsTheState) {
    // Nothing saved: repaired at once, no heartbeat wait.
    await<int>([&](auto done) { manager->ensureFilterEnabled([done] { done(0); }); });
    EXPECT_EQ(store.stored(), (FilterConfig{true, FilterProviderConfiguration{true, false}, "Mirelane Content Filter"}));
    EXPECT_EQ(heartbeatChecks.load(), 0);

    // A denied re-save: recorded, nothing removed, isEnabled unchanged.
    FilterConfig disabled = enabledConfig();
    disabled.enabled = false;
    store.setStored(disabled);
    SimFilterConfigStore::Script script;
    script.denySave = true;
    store.setScript(script);
    await<int>([&](auto done) { manager->ensureFilterEnabled([done] { done(0); }); });
    EXPECT_TRUE(isEnabled());
    EXPECT_EQ(store.removeCount(), 0);
    EXPECT_EQ(systemLog.messages("ensureFilterEnabled: save failed: permission denied").size(), 1u);
    const auto recorded = waitForDecisions(2);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1]["result"], "denied");
    EXPECT_EQ(recorded[1]["source"], "launch_self_heal");
}

TEST_F(ContentFilterManagerTest, DisableToleratesInvalidAndUnremovableOnly) {
    struct Case {
        std::optional<PlatformError> removeError;
        bool succeeds;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {PlatformError{kFilterErrorDomain, 1, "invalid"}, true},
        {PlatformError{kFilterErrorDomain, 4, "cannot be removed"}, true},
        {PlatformError{kFilterErrorDomain, 5, "permission denied"}, false},
        {PlatformError{"NSCocoaErrorDomain", 4, "other"}, false},
    };
    for (const auto& c : cases) {
        store.setStored(enabledConfig());
        SimFilterConfigStore::Script script;
        script.removeError = c.removeError;
        store.setScript(script);
        app.queue.sync([&] { manager->enableFilterConfiguration("x", [](bool) {}); });
        ASSERT_TRUE(waitUntil([&] { return isEnabled(); }));
        const auto result = await<std::expected<void, PlatformError>>([&](auto done) { manager->disable(done); });
        EXPECT_EQ(result.has_value(), c.succeeds) << (c.removeError ? c.removeError->text : "none");
        EXPECT_EQ(isEnabled(), !c.succeeds);
        if (!c.succeeds) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.removeError);
        }
    }
    // Nothing saved: the system answers "invalid", which counts as removed.
    store.setScript({});
    store.setStored(std::nullopt);
    EXPECT_TRUE((await<std::expected<void, PlatformError>>([&](auto done) { manager->disable(done); })));
}

TEST_F(ContentFilterManagerTest, RecoverFilterBindingDisablesAsksForAnEpochAndEnables) {
    store.setStored(enabledConfig());
    EXPECT_TRUE(await<bool>([&](auto done) { manager->recoverFilterBinding("details_fix", done); }));
    EXPECT_EQ(store.removeCount(), 1);
    EXPECT_EQ(store.saveCount(), 1) << "the removed configuration is saved anew";
    EXPECT_EQ(store.stored(), (FilterConfig{true, FilterProviderConfiguration{true, false}, "Mirelane Content Filter"}));
    {
        std::lock_guard lock(mutex);
        ASSERT_GE(exchanges.size(), 1u);
        EXPECT_EQ(exchanges[0].path, "/filter/begin-bind");
        EXPECT_EQ(exchanges[0].timeoutSeconds, 5);
    }
    // The sim's log: removal, then the save.
    const auto lines = scriptLines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[1].find("remove -> removed"), std::string::npos);
}

TEST_F(ContentFilterManagerTest, RecoverFilterBindingWithoutDaemonReturnsTheEnablesOutcome) {
    {
        std::lock_guard lock(mutex);
        daemonRunning = false;
    }
    SimFilterConfigStore::Script failing;
    failing.removeError = PlatformError{kFilterErrorDomain, 6, "internal error"};
    store.setScript(failing);
    store.setStored(enabledConfig());
    // The removal fails: logged, and the enable still runs (and finds it enabled).
    EXPECT_TRUE(await<bool>([&](auto done) { manager->recoverFilterBinding("mdm_setup", done); }));
    EXPECT_EQ(systemLog.messages("recoverFilterBinding: disable() failed (internal error)").size(), 1u);

    SimFilterConfigStore::Script denying;
    denying.denySave = true;
    store.setScript(denying);
    EXPECT_FALSE(await<bool>([&](auto done) { manager->recoverFilterBinding("mdm_setup_retry", done); }));
    EXPECT_FALSE(isEnabled());
}

TEST_F(ContentFilterManagerTest, DecisionFieldsCarryTheTrimmedEpochOrNothing) {
    EXPECT_EQ(ContentFilterManager::decisionFields("allowed", "retry", std::nullopt)[2],
              (std::pair<std::string, std::string>{"epoch", ""}));
    overwriteFile(Paths::appSupport() / "filter-bind-epoch", "0F2C-77\n");
    const auto fields =
        ContentFilterManager::decisionFields("denied", "retry", PlatformError{kFilterErrorDomain, 5, "denied"});
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[2].second, "0F2C-77");
    EXPECT_EQ(fields[3], (std::pair<std::string, std::string>{"nefilter_error", "NEFilterErrorDomain code=5: denied"}));
}

TEST_F(ContentFilterManagerTest, ManagerGoneAtTheStoresAnswerCompletesWithFalse) {
    SimFilterConfigStore::Script slow;
    slow.delay = 200ms;
    store.setScript(slow);
    auto promise = std::make_shared<std::promise<bool>>();
    auto outcome = promise->get_future();
    app.queue.sync([&] { manager->enableFilterConfiguration("x", [promise](bool on) { promise->set_value(on); }); });
    manager.reset();
    ASSERT_EQ(outcome.wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(outcome.get());
    EXPECT_EQ(store.saveCount(), 0);
}

}  // namespace
}  // namespace mirelane::testing
