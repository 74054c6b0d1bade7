// The ping's health object: its members from the state, the protections and
// the platform, and the ping frame that carries it.
#include <gtest/gtest.h>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimHardwareInfo.h"
#include "mirelaned/core/DaemonHealth.h"
#include "mirelaned/core/DaemonState.h"
#include "mirelaned/core/LogID.h"
#include "mirelaned/protections/SystemProtections.h"
#include "mirelaned/serverlink/LinkWorld.h"
#include "mirelaned/serverlink/PingHealth.h"

namespace mirelane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class NoProcesses : public ProcessRunner {
public:
    SysResult<ProcessResult> run(const ProcessRequest& request) override {
        return std::unexpected(SysError{ENOENT, "spawn " + request.argv.front()});
    }
};

// A daemon state on the world's root and clock.
struct HealthWorld : testing::LinkWorld {
    NoProcesses processes;
    SystemProtections protections{clock};
    DaemonHealth health{clock};
    SimHardwareInfo hardware;
    std::unique_ptr<DaemonState> state;
    HealthWorld() {
        state = std::make_unique<DaemonState>(DaemonState::Environment{.clock = &clock,
                                                                       .processRunner = &processes,
                                                                       .systemProtections = &protections,
                                                                       .health = &health,
                                                                       .opLog = opLog.get()});
    }
    PingHealthSources sources() {
        return {.state = state.get(), .protections = &protections, .hardware = &hardware,
                .sysextApprovalPending = [] { return false; }};
    }
};

TEST(PingHealth, FreshDaemonReportsCountsAndInitializingWithoutALogIdentity) {
    HealthWorld w;
    const auto counts = w.state->read([](const DaemonState::Fields& f) {
        return std::pair{f.rules.size(), f.cachedBlockedDomains.size()};
    });
    const json h = buildStatusDictionary(w.sources());
    EXPECT_EQ(h, json({
                     {"version", "1.0.1"},
                     {"build", "421"},
                     {"os", "macOS 14.5.0"},
                     {"competition", false},
                     {"filterDisarmed", false},
                     {"esDisarmed", false},
                     {"rules", counts.first},
                     {"blockedDomains", counts.second},
                     {"blockedApps", 0},
                     {"deviceName", ""},
                     {"sysextReady", false},
                     {"sysextReadyReason", "initializing"},
                     {"pendingSysextApproval", false},
                     {"protectionInactive", false},
                     {"protectionInactiveReason", "initializing"},
                 }));
    EXPECT_FALSE(h.contains("logIdPub"));
}

TEST(PingHealth, CountsTheStateAndItsLogIdentityButNeverNames) {
    HealthWorld w;
    w.hardware.setOSVersion({15, 1, 2});
    w.state->update([](DaemonState::Fields& f) {
        f.blockedApps = {"TEAMAAAAAA", "TEAMBBBBBB"};
        f.timeLimitBlockedApps = {"TEAMBBBBBB", "TEAMCCCCCC"};  // one shared with the rules
        f.cachedBlockedDomains = {"games.example", "chat.example"};
        f.competitionMode = true;
        f.esDebugDisarmed = true;
        f.deviceName = "Amy's Mac";
        f.logID = LogID{"00", "ab12cd"};
    });
    {
        std::lock_guard lock(w.protections.cacheLock);
        w.protections.hasRefreshedAtLeastOnce = true;
    }
    auto sources = w.sources();
    sources.sysextApprovalPending = [] { return true; };
    const json h = buildStatusDictionary(sources);
    EXPECT_EQ(h["os"], "macOS 15.1.2");
    EXPECT_EQ(h["blockedApps"], 3);
    EXPECT_EQ(h["blockedDomains"], 2);
    EXPECT_EQ(h["competition"], true);
    EXPECT_EQ(h["esDisarmed"], true);
    EXPECT_EQ(h["filterDisarmed"], false);
    EXPECT_EQ(h["deviceName"], "Amy's Mac");
    EXPECT_EQ(h["logIdPub"], "ab12cd");
    EXPECT_EQ(h["sysextReadyReason"], "filter_not_active");
    EXPECT_EQ(h["pendingSysextApproval"], true);
    EXPECT_EQ(h.size(), 16u);
    const std::string text = h.dump();
    for (const char* name : {"TEAMAAAAAA", "games.example"}) EXPECT_EQ(text.find(name), std::string::npos);
}

// The ping as the server receives it: "health" with sorted keys.
TEST(PingHealth, CapturedPingCarriesTheSortedHealthObject) {
    if (auto why = testing::standInUnavailable()) GTEST_SKIP() << *why;
    HealthWorld w;
    testing::StandIn server({.plan = "hello"});
    auto client = w.makeClient(server.httpBase());
    client->pingHealthSnapshot = [&w] { return buildStatusDictionary(w.sources()); };
    client->start();
    ASSERT_TRUE(testing::eventually([&] { return w.sawStatus("connected"); }));
    EXPECT_EQ(*w.sleep.runNext(), 25s);
    ASSERT_TRUE(testing::eventually([&] { return server.events("recv").size() == 1; }));
    const auto counts = w.state->read([](const DaemonState::Fields& f) {
        return std::pair{f.rules.size(), f.cachedBlockedDomains.size()};
    });
    const std::string expected =
        R"({"health":{"blockedApps":0,"blockedDomains":)" + std::to_string(counts.second) +
        R"(,"build":"421","competition":false,"deviceName":"","esDisarmed":false,"filterDisarmed":false,)"
        R"("os":"macOS 14.5.0","pendingSysextApproval":false,"protectionInactive":false,)"
        R"("protectionInactiveReason":"initializing","rules":)" + std::to_string(counts.first) +
        R"(,"sysextReady":false,"sysextReadyReason":"initializing","version":"1.0.1"},"type":"ping"})";
    const auto ping = server.events("recv")[0];
    EXPECT_FALSE(ping["binary"].get<bool>());
    EXPECT_EQ(ping["text"], expected);
}

}  // namespace
}  // namespace mirelane
