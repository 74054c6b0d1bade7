#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "DaemonStateTestSupport.h"
#include "MirelanePlatform/base/BuildInfo.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/protections/SysextProbe.h"
#include "mirelaned/protections/SysextVersions.h"

namespace mirelane {
namespace {

using testing::StateWorld;
using ::testing::ElementsAre;

void touch(const std::filesystem::path& p, Date modified) {
    StateWorld::write(p, "x");
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(modified.time_since_epoch());
    struct timespec times[2] = {{secs.count(), 0}, {secs.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

PolicyRule deviceRule(std::string target, PolicyRule::RuleAction action, Date createdAt) {
    PolicyRule r;
    r.id = "DEV-" + target;
    r.type = PolicyRule::RuleType::device;
    r.target = std::move(target);
    r.action = action;
    r.createdAt = createdAt;
    return r;
}

PolicyRule budgetRule(std::int64_t minutes, Date createdAt) {
    PolicyRule r = deviceRule("screenTime", PolicyRule::RuleAction::timeLimit, createdAt);
    r.timeLimit = PolicyRule::TimeLimit{minutes, 0};
    return r;
}

PolicyRule downtimeRule(Date createdAt) {
    PolicyRule r = deviceRule("bedtime", PolicyRule::RuleAction::block, createdAt);
    r.schedule = PolicyRule::RuleSchedule{{1, 2, 3, 4, 5, 6, 7}, "21:00", "07:00"};  // active at 00:00
    return r;
}

class DaemonStateStatusTest : public ::testing::Test {
protected:
    void SetUp() override { state = world.start(); }

    // Today's usage as the usage computation last found it (reused for 20 s).
    void primeUsage(std::map<std::string, std::int64_t> minutes) {
        state->withUsageCache([&](DaemonState::UsageCache& c) {
            c.usageCache = std::move(minutes);
            c.usageCacheAt = world.clock.now();
        });
    }
    void setRules(std::vector<PolicyRule> rules) {
        state->update([&](DaemonState::Fields& f) { f.rules = std::move(rules); });
    }

    testing::ScopedTimeZone tz{"UTC"};
    StateWorld world;
    std::unique_ptr<DaemonState> state;
};

TEST_F(DaemonStateStatusTest, FillsEveryFieldFromItsSource) {
    const Date now = world.clock.now();
    AvailableUpdate update;
    update.version = "1.0.2";
    update.build = "430";
    update.url = "https://example.invalid/Mirelane-1.0.2-430.pkg";
    update.sha256 = std::string(64, 'a');
    update.sizeBytes = 1234;
    state->update([&](DaemonState::Fields& f) {
        f.connectionStatus = "connected";
        f.pairedParents = {DaemonParentInfo{"cA==", "Dad", "🦊"}, DaemonParentInfo{"cB==", std::nullopt, std::nullopt}};
        f.kidName = "Mia";
        f.kidAccountUsername = "mia";
        f.isSetupComplete = true;
        f.competitionMode = true;
        f.competitionModeExpiresAt = now + std::chrono::hours(1);
        f.dnsDebugDisarmed = true;
        f.chromeRestartPending = true;
        f.cachedBlockedDomains = {"a.com", "b.com"};
        f.availableUpdate = update;
        f.logID = LogID{std::string(64, 'A'), std::string(64, 'b')};
        f.lockdownActive = true;
        f.rules = {budgetRule(120, now)};
    });
    StateWorld::write(SystemProtections::chromeManagedPrefsPath(),
                      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>A</key><true/></dict></plist>");
    {
        std::lock_guard lock(world.protections.cacheLock);
        world.protections.cachedESPermissionGranted = true;
        world.protections.cachedDNSIntegrityTampered = {"Wi-Fi"};
    }
    world.health.setLastSummaryUpload(fromUnixSeconds(1'767'225'540.75));  // 23:59:00.75 the day before
    world.health.setParentCryptosReady(2);
    world.opLog->log("diag_log", nlohmann::json{{"msg", "first"}});
    world.opLog->log("diag_log", nlohmann::json{{"msg", "second"}});
    world.clock.advance(std::chrono::milliseconds(125'900));
    touch(SystemProtections::esHeartbeatPath(), world.clock.now() - std::chrono::seconds(10));
    primeUsage({{"com.example.game", 100}, {"com.example.chat", 5}});

    const DaemonStatus s = state->statusSnapshot();

    EXPECT_EQ(s.connectionStatus, "connected");
    EXPECT_TRUE(s.isPaired);
    ASSERT_EQ(s.pairedParents.size(), 2u);
    EXPECT_EQ(s.pairedParents[0].publicKeyBase64, "cA==");
    EXPECT_EQ(s.pairedParents[0].avatarEmoji, "🦊");
    EXPECT_EQ(s.kidName, "Mia");
    EXPECT_EQ(s.kidAccountUsername, "mia");
    EXPECT_TRUE(s.isBrowserLockedDown);
    EXPECT_TRUE(s.isAppLaunchBlockingActive);
    EXPECT_TRUE(s.isESPermissionGranted);
    EXPECT_TRUE(s.isESProcessRunning);
    EXPECT_FALSE(s.isFamilyDNSHealthy);
    EXPECT_TRUE(s.isSetupComplete);
    EXPECT_TRUE(s.competitionMode);
    EXPECT_EQ(s.competitionModeExpiresAt, now + std::chrono::hours(1));
    EXPECT_FALSE(s.filterDebugDisarmed);
    EXPECT_FALSE(s.esDebugDisarmed);
    EXPECT_TRUE(s.dnsDebugDisarmed);
    EXPECT_FALSE(s.chromePrefsDebugDisarmed);
    EXPECT_TRUE(s.chromeRestartPending);
    EXPECT_TRUE(s.anyDebugDisarmed);
    const std::string key = state->read([](const DaemonState::Fields& f) { return f.keyPair->publicKeyBase64(); });
    EXPECT_EQ(s.publicKeyBase64, key);
    EXPECT_EQ(s.buildCommit, build::kSourceRevision);
    EXPECT_THAT(s.buildTimestamp, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC"));
    EXPECT_EQ(s.marketingVersion, "1.0.1");
    EXPECT_EQ(s.buildNumber, "421");
    EXPECT_THAT(s.effectiveBlockedDomains, ElementsAre("a.com", "b.com"));
    EXPECT_EQ(s.daemonUptimeSeconds, 125);
    EXPECT_EQ(s.lastSummaryUpload, "2025-12-31T23:59:00Z");
    EXPECT_EQ(s.parentCryptosReady, 2);
    ASSERT_TRUE(s.recentErrors.has_value());
    ASSERT_EQ(s.recentErrors->size(), 2u);
    EXPECT_NE((*s.recentErrors)[0].find("first"), std::string::npos);
    EXPECT_NE((*s.recentErrors)[1].find("second"), std::string::npos);
    EXPECT_EQ(s.availableUpdate, update);
    EXPECT_FALSE(s.pendingSysextApproval);
    EXPECT_EQ(s.logIdPublic, std::string(64, 'b'));
    EXPECT_TRUE(s.lockdownActive);
    EXPECT_EQ(s.lockdownReason, "budget");
    EXPECT_EQ(s.lockdownMinutesRemaining, 15);
}

TEST_F(DaemonStateStatusTest, AbsentSourcesGiveTheirNegativeAnswers) {
    state->update([](DaemonState::Fields& f) {
        f.keyPair.reset();
        f.logID.reset();
    });
    touch(SystemProtections::esHeartbeatPath(), world.clock.now() - std::chrono::seconds(91));

    const DaemonStatus s = state->statusSnapshot();

    EXPECT_EQ(s.connectionStatus, "disconnected");
    EXPECT_FALSE(s.isPaired);
    EXPECT_TRUE(s.pairedParents.empty());
    EXPECT_FALSE(s.kidName.has_value());
    EXPECT_FALSE(s.isBrowserLockedDown);
    EXPECT_FALSE(s.isAppLaunchBlockingActive);
    EXPECT_FALSE(s.isESProcessRunning);
    // Before any refresh the cached permission is the optimistic default.
    EXPECT_TRUE(s.isESPermissionGranted);
    EXPECT_TRUE(s.isFamilyDNSHealthy);
    EXPECT_FALSE(s.competitionModeExpiresAt.has_value());
    EXPECT_FALSE(s.anyDebugDisarmed);
    EXPECT_FALSE(s.chromeRestartPending);
    EXPECT_FALSE(s.publicKeyBase64.has_value());
    EXPECT_FALSE(s.logIdPublic.has_value());
    EXPECT_FALSE(s.lastSummaryUpload.has_value());
    EXPECT_EQ(s.daemonUptimeSeconds, 0);
    EXPECT_EQ(s.parentCryptosReady, 0);
    EXPECT_EQ(s.recentErrors, std::vector<std::string>{});
    EXPECT_FALSE(s.availableUpdate.has_value());
    EXPECT_FALSE(s.lockdownActive);
    EXPECT_FALSE(s.lockdownReason.has_value());
    EXPECT_FALSE(s.lockdownMinutesRemaining.has_value()) << "no budget rule";
}

TEST_F(DaemonStateStatusTest, PendingSysextApprovalWhileTheRunningExtensionsLagTheApp) {
    SimSystemExtensions sim;
    SysextProbe probe(sim, {});
    SysextVersions versions(SysextVersions::Dependencies{.extensions = sim, .probe = probe, .opLog = world.opLog.get()});
    SysextVersions::setProcessWide(&versions);
    StateWorld::write(sim.hostAppBundle() / "Contents/Library/SystemExtensions/local.mirelane.mac.Execwarden.systemextension/"
                                            "Contents/Info.plist",
                      "<plist version=\"1.0\"><dict><key>CFBundleVersion</key><string>422</string></dict></plist>");
    StateWorld::write(SystemProtections::supportDir() / "es-state.json", R"({"build":"1.0.1/421"})");
    EXPECT_TRUE(state->statusSnapshot().pendingSysextApproval);
    StateWorld::write(SystemProtections::supportDir() / "es-state.json", R"({"build":"1.0.1/422"})");
    EXPECT_FALSE(state->statusSnapshot().pendingSysextApproval);
    SysextVersions::setProcessWide(nullptr);
}

TEST_F(DaemonStateStatusTest, EachDebugDisarmFlagAloneSetsAnyDebugDisarmed) {
    using Flag = bool DaemonState::Fields::*;
    for (Flag flag : {&DaemonState::Fields::filterDebugDisarmed, &DaemonState::Fields::esDebugDisarmed,
                      &DaemonState::Fields::dnsDebugDisarmed, &DaemonState::Fields::chromePrefsDebugDisarmed}) {
        state->update([&](DaemonState::Fields& f) {
            f.filterDebugDisarmed = f.esDebugDisarmed = f.dnsDebugDisarmed = f.chromePrefsDebugDisarmed = false;
            f.*flag = true;
        });
        const DaemonStatus s = state->statusSnapshot();
        EXPECT_TRUE(s.anyDebugDisarmed);
        EXPECT_EQ(int(s.filterDebugDisarmed) + int(s.esDebugDisarmed) + int(s.dnsDebugDisarmed) +
                      int(s.chromePrefsDebugDisarmed),
                  1);
    }
}

TEST_F(DaemonStateStatusTest, LockdownReasonAndMinutesRemaining) {
    const Date now = world.clock.now();
    const Date yesterday = now - std::chrono::hours(24);
    struct Case {
        const char* name;
        bool locked;
        std::vector<PolicyRule> rules;
        std::int64_t usedMinutes;
        std::optional<std::string> reason;
        std::optional<std::int64_t> remaining;
        // What the evaluation locked for; none: a lock set without one,
        // named from the rules.
        std::optional<std::string> lockedFor = std::nullopt;
    } cases[] = {
        {"pause inside downtime", true,
         {deviceRule("pauseUntilResume", PolicyRule::RuleAction::block, yesterday), downtimeRule(yesterday),
          budgetRule(60, yesterday)},
         10, "paused", 50},
        {"pause until midnight set today", true,
         {deviceRule("pauseUntilMidnight", PolicyRule::RuleAction::block, now)}, 0, "paused", std::nullopt},
        {"pause until midnight left from yesterday", true,
         {deviceRule("pauseUntilMidnight", PolicyRule::RuleAction::block, yesterday), downtimeRule(yesterday)}, 0,
         "downtime", std::nullopt},
        {"downtime", true, {downtimeRule(yesterday)}, 0, "downtime", std::nullopt},
        {"budget", true, {budgetRule(30, yesterday)}, 45, "budget", 0},
        {"usage far above the budget", false, {budgetRule(30, yesterday)}, 1000, std::nullopt, 0},
        {"not locked during downtime", false, {downtimeRule(yesterday), budgetRule(90, yesterday)}, 20,
         std::nullopt, 70},
        {"disabled budget", false, {[&] { auto r = budgetRule(30, yesterday); r.enabled = false; return r; }()}, 5,
         std::nullopt, std::nullopt},
        // Still locked a moment after its pause or budget went (the next
        // evaluation lifts it): the lock names what it holds for, never none.
        {"locked with no rule left", true, {}, 0, "paused", std::nullopt, "paused"},
        {"locked with only a disabled budget", true,
         {[&] { auto r = budgetRule(30, yesterday); r.enabled = false; return r; }()}, 45, "budget", std::nullopt,
         "budget"},
        {"locked under a budget just raised", true, {budgetRule(90, yesterday)}, 45, "budget", 45},
    };
    for (const auto& c : cases) {
        setRules(c.rules);
        state->update([&](DaemonState::Fields& f) {
            f.lockdownActive = c.locked;
            f.lockdownReason = c.lockedFor;
        });
        primeUsage({{"com.example.app", c.usedMinutes}});
        const DaemonStatus s = state->statusSnapshot();
        EXPECT_EQ(s.lockdownActive, c.locked) << c.name;
        EXPECT_EQ(s.lockdownReason, c.reason) << c.name;
        EXPECT_EQ(s.lockdownMinutesRemaining, c.remaining) << c.name;
        // Bedtime says when it ends; the other lockdowns have no end time.
        if (c.reason == std::optional<std::string>("downtime")) {
            ASSERT_TRUE(s.lockdownEndsAt.has_value()) << c.name;
            EXPECT_EQ(s.lockdownEndsAt, state->downtimeEndDate()) << c.name;
            EXPECT_GT(*s.lockdownEndsAt, now) << c.name;
        } else {
            EXPECT_FALSE(s.lockdownEndsAt.has_value()) << c.name;
        }
    }
}

TEST_F(DaemonStateStatusTest, UsageIsReusedForTwentySecondsThenRecomputed) {
    setRules({budgetRule(60, world.clock.now())});
    primeUsage({{"com.example.app", 40}});
    world.clock.advance(std::chrono::seconds(19));
    EXPECT_EQ(state->statusSnapshot().lockdownMinutesRemaining, 20);
    world.clock.advance(std::chrono::seconds(1));
    // No usage source exists yet: the recomputation finds no minutes.
    EXPECT_EQ(state->statusSnapshot().lockdownMinutesRemaining, 60);
}

}  // namespace
}  // namespace mirelane
