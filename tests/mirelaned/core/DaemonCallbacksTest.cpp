#include "mirelaned/core/DaemonCallbacks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "MirelaneApple/report/DeviceIdentitySource.h"
#include "MirelaneApple/report/OpenTabsReport.h"
#include "MirelaneSharedCore/EventLog.h"
#include "mirelaned/activity/HostCategorizer.h"
#include "mirelaned/serverlink/PolicyClient.h"
#include "DaemonStateTestSupport.h"

namespace mirelane {
namespace {

using testing::StateWorld;

struct Sent {
    MLReport report;
    std::optional<std::string> parent;
    std::optional<std::int64_t> ttl;
};

class RecordingSender : public ReportSending {
public:
    void encryptAndSend(MLReport report, std::optional<std::string> parent, std::optional<std::int64_t> ttl) override {
        std::lock_guard lock(mutex_);
        sent_.push_back({std::move(report), std::move(parent), ttl});
    }
    std::vector<Sent> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

class RecordingCategorizer : public HostCategorizer {
public:
    using HostCategorizer::HostCategorizer;
    void handleCategorizedDwell(const std::string& host, const std::string& category, bool recreational,
                                std::int64_t minutes, const std::optional<std::string>& route) override {
        std::lock_guard lock(mutex);
        calls.push_back("categorized " + host + " " + category + " " + (recreational ? "rec" : "non") + " " +
                        std::to_string(minutes) + " " + route.value_or("-"));
    }
    void handleUncategorizedDwell(const std::string& host, std::int64_t minutes) override {
        std::lock_guard lock(mutex);
        calls.push_back("uncategorized " + host + " " + std::to_string(minutes));
    }
    std::mutex mutex;
    std::vector<std::string> calls;
};

class BlockingPolicyClient : public PolicyClient {
public:
    using PolicyClient::PolicyClient;
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    std::atomic<int> refreshes{0};

protected:
    void fetchAndReconcile() override {
        refreshes.fetch_add(1);
        released.wait();
    }
};

struct CallbacksWorld {
    StateWorld world;
    std::unique_ptr<DaemonState> state = world.start();
    RecordingSender sender;
    RecordingCategorizer categorizer{*state, sender};
    BlockingPolicyClient policyClient{*state};
    std::atomic<bool> ready{false};
    Dispatcher tasks{1};
    std::unique_ptr<DaemonCallbacks> callbacks = std::make_unique<DaemonCallbacks>(DaemonCallbacks::Dependencies{
        .state = *state,
        .reportSender = sender,
        .hostCategorizer = categorizer,
        .policyClient = policyClient,
        .protectionsReady = [this] { return ready.load(); },
        .uploadSummaryCache = {},
        .tasks = &tasks,
        .clock = &world.clock,
    });

    ~CallbacksWorld() {
        policyClient.release.set_value();
        drain();
    }

    // Waits for every task posted so far (the task pool has one thread).
    void drain() {
        std::promise<void> done;
        tasks.post([&] { done.set_value(); });
        done.get_future().wait();
    }
    std::vector<Sent> sent() {
        drain();
        return sender.sent();
    }
    static MirelaneEvent block(std::string cat, std::optional<std::string> target,
                               std::optional<std::string> detail = std::nullopt) {
        MirelaneEvent e;
        e.cat = std::move(cat);
        e.kind = "block";
        e.target = std::move(target);
        e.detail = std::move(detail);
        return e;
    }
};

const BlockedAttemptReport& blocked(const Sent& s) { return std::get<BlockedAttemptReport>(s.report.data.payload); }

TEST(DaemonCallbacks, BlockAlertsForOneDomainAreMergedForThreeHundredSeconds) {
    CallbacksWorld w;
    w.callbacks->handleBlockEvent(CallbacksWorld::block("filter", "a.example.com"));
    w.world.clock.advance(std::chrono::seconds(10));
    w.callbacks->handleBlockEvent(CallbacksWorld::block("filter", "b.example.com"));
    w.world.clock.advance(std::chrono::seconds(289));  // 299 s after the first
    w.callbacks->handleBlockEvent(CallbacksWorld::block("filter", "c.example.com"));
    ASSERT_EQ(w.sent().size(), 1u);
    w.world.clock.advance(std::chrono::seconds(2));  // 301 s after the first
    w.callbacks->handleBlockEvent(CallbacksWorld::block("filter", "a.example.com"));

    const auto sent = w.sent();
    ASSERT_EQ(sent.size(), 2u);
    for (const Sent& s : sent) {
        EXPECT_EQ(s.report.type, MLReport::ReportType::blockedAttempt);
        EXPECT_EQ(blocked(s).domain, "example.com");
        EXPECT_FALSE(blocked(s).appName);
        EXPECT_EQ(blocked(s).reason, "blocked");
        EXPECT_FALSE(s.parent);
        EXPECT_FALSE(s.report.deviceName);
        EXPECT_EQ(s.report.deviceId, w.state->read([](const auto& f) { return f.keyPair->publicKeyBase64(); }));
    }
}

TEST(DaemonCallbacks, SuppressedEventsDoNotExtendTheWindow) {
    CallbacksWorld w;
    for (int i = 0; i < 4; ++i) {  // at 0, 100, 200 and 300 s
        w.callbacks->handleBlockEvent(CallbacksWorld::block("Discord", "Discord"));
        w.world.clock.advance(std::chrono::seconds(100));
    }
    EXPECT_EQ(w.sent().size(), 2u);
}

TEST(DaemonCallbacks, BlockEventClassificationAndKeys) {
    CallbacksWorld w;
    w.state->update([](DaemonState::Fields& f) { f.cachedBlockedDomains = {"sub.example.com"}; });
    w.callbacks->handleBlockEvent(CallbacksWorld::block("category:adult", "x.adult.test"));
    w.callbacks->handleBlockEvent(CallbacksWorld::block("filter", "deep.sub.example.com"));
    w.callbacks->handleBlockEvent(CallbacksWorld::block("app", "Steam"));
    // Same target, another category: its own key.
    w.callbacks->handleBlockEvent(CallbacksWorld::block("games", "deep.sub.example.com"));
    const auto sent = w.sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(blocked(sent[0]).domain, "adult.test");
    EXPECT_EQ(blocked(sent[1]).domain, "sub.example.com");
    EXPECT_EQ(blocked(sent[2]).appName, "Steam");
    EXPECT_FALSE(blocked(sent[2]).domain);
    EXPECT_EQ(blocked(sent[3]).domain, "sub.example.com");
}

TEST(DaemonCallbacks, BlockReasonFromDetail) {
    const std::string dash = " \u2014 ";
    struct Case {
        std::optional<std::string> target, detail;
        std::string reason;
    } cases[] = {
        {"example.com", "example.com" + dash + "adult content", "adult content"},
        {"example.com", "example.com" + dash, "blocked"},
        {"example.com", std::nullopt, "blocked"},
        {"example.com", "other.com" + dash + "x", "other.com" + dash + "x"},
        {std::nullopt, "whole detail", "whole detail"},
        {"example.com", "", "blocked"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DaemonCallbacks::blockReason(c.target, c.detail), c.reason) << c.detail.value_or("(none)");
}

TEST(DaemonCallbacks, WithoutDeviceKeyNothingIsSentButTheKeyIsRemembered) {
    CallbacksWorld w;
    w.state->update([](DaemonState::Fields& f) { f.keyPair.reset(); });
    w.callbacks->handleBlockEvent(CallbacksWorld::block("filter", "example.com"));
    w.callbacks->handleVPNDetected("WireGuard");
    w.callbacks->handleTimeLimitReached("Minecraft", 61, 60);
    EXPECT_TRUE(w.sent().empty());
    w.state->update([](DaemonState::Fields& f) { f.keyPair = KeyPair::generate(); });
    w.world.clock.advance(std::chrono::seconds(299));
    w.callbacks->handleBlockEvent(CallbacksWorld::block("filter", "example.com"));
    EXPECT_TRUE(w.sent().empty());
}

TEST(DaemonCallbacks, VpnDnsAndTimeLimitReports) {
    CallbacksWorld w;
    w.callbacks->handleVPNDetected("com.example.vpn");
    w.callbacks->handleDNSTampered({"Wi-Fi", "Ethernet"});
    w.callbacks->handleDNSTampered({});
    w.callbacks->handleTimeLimitReached("Minecraft", 61, 60);
    const auto sent = w.sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(blocked(sent[0]).appName, "VPN");
    EXPECT_EQ(blocked(sent[0]).reason, "com.example.vpn");
    EXPECT_EQ(blocked(sent[1]).appName, "DNS Protection");
    EXPECT_EQ(blocked(sent[1]).reason, "DNS tampered on: Wi-Fi, Ethernet");
    EXPECT_EQ(blocked(sent[2]).reason, "DNS tampered on: ");
    const auto& limit = std::get<TimeLimitReport>(sent[3].report.data.payload);
    EXPECT_EQ(sent[3].report.type, MLReport::ReportType::timeLimitReached);
    EXPECT_EQ(limit.appName, "Minecraft");
    EXPECT_EQ(limit.usedMinutes, 61);
    EXPECT_EQ(limit.limitMinutes, 60);
}

TEST(DaemonCallbacks, ScreenTimeStatusKeepsItsLifetime) {
    CallbacksWorld w;
    ScreenTimeStatusReport status;
    status.lockdownActive = true;
    w.callbacks->handleScreenTimeStatus(status, 900);
    const auto sent = w.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].report.type, MLReport::ReportType::screenTimeStatus);
    EXPECT_EQ(sent[0].ttl, 900);
}

TEST(DaemonCallbacks, DwellThresholdGoesToTheCategorizer) {
    CallbacksWorld w;
    w.callbacks->handleDwellThreshold("game.test", 20, DwellSampler::HostCategory{"gaming", true}, "/play");
    w.callbacks->handleDwellThreshold("new.test", 15, std::nullopt, "/ignored");
    w.drain();
    std::lock_guard lock(w.categorizer.mutex);
    EXPECT_EQ(w.categorizer.calls,
              (std::vector<std::string>{"categorized game.test gaming rec 20 /play", "uncategorized new.test 15"}));
}

TEST(DaemonCallbacks, ProtectionActivationTellsEachParentItsOwnSummaries) {
    CallbacksWorld w;
    w.state->recordPendingUnenforced("parentA", "Blocked example.com");
    w.state->recordPendingUnenforced("parentB", "Limit Minecraft 60 min");
    w.state->recordPendingUnenforced("parentA", "Blocked games");

    w.callbacks->protectionActivationWatchTick();  // not ready: they wait
    EXPECT_TRUE(w.sent().empty());
    EXPECT_EQ(w.state->pendingUnenforcedCount(), 3u);

    w.ready = true;
    w.callbacks->protectionActivationWatchTick();
    auto sent = w.sent();
    ASSERT_EQ(sent.size(), 2u);
    std::ranges::sort(sent, {}, [](const Sent& s) { return s.parent.value_or(""); });
    const auto& a = std::get<RuleAckReport>(sent[0].report.data.payload);
    EXPECT_EQ(sent[0].parent, "parentA");
    EXPECT_EQ(sent[0].report.type, MLReport::ReportType::ruleAck);
    EXPECT_EQ(a.tool, "policy_snapshot");
    EXPECT_EQ(a.status, "ok");
    EXPECT_FALSE(a.toolId);
    EXPECT_FALSE(a.target);
    EXPECT_EQ(a.summary,
              "Protections are now active on this Mac. Now enforced:\n\u2022 Blocked example.com\n\u2022 Blocked games");
    EXPECT_EQ(sent[1].parent, "parentB");
    EXPECT_EQ(std::get<RuleAckReport>(sent[1].report.data.payload).summary,
              "Protections are now active on this Mac. Now enforced:\n\u2022 Limit Minecraft 60 min");
    EXPECT_EQ(w.state->pendingUnenforcedCount(), 0u);
    EXPECT_EQ(DaemonCallbacks::protectionsActiveMessage("Kid's Mac", {"x"}),
              "Protections are now active on Kid's Mac. Now enforced:\n\u2022 x");
}

TEST(DaemonCallbacks, PolicyPollsNeverOverlap) {
    CallbacksWorld w;
    w.callbacks->policyPollTick();
    while (w.policyClient.refreshes.load() == 0) std::this_thread::yield();
    w.callbacks->policyPollTick();  // a refresh is in flight: nothing starts
    EXPECT_TRUE(w.policyClient.inflight());
    w.policyClient.release.set_value();
    w.drain();
    EXPECT_FALSE(w.policyClient.inflight());
    EXPECT_EQ(w.policyClient.refreshes.load(), 1);
    w.policyClient.release = std::promise<void>();  // the destructor releases again
}

}  // namespace
}  // namespace mirelane
