// es_heartbeat.txt, the heartbeat line and es-state.json.

#include <sys/stat.h>
#include <unistd.h>

#include "ExecwardenFixture.h"

namespace mirelane::execwarden::testing {
namespace {

using nlohmann::json;

using Heartbeat = ExecwardenFixture;

TEST_F(Heartbeat, BeforeAnyLaunchTheFilesShowNothingSeen) {
    clock.set(fromUnixSeconds(1'800'000'123.9));
    warden->writeHeartbeat();
    EXPECT_EQ(mirelane::testing::fileContents(Paths::appSupport() / "es_heartbeat.txt"), "1800000123");

    ASSERT_EQ(heartbeatLines.size(), 1u);
    EXPECT_EQ(heartbeatLines[0], "Execwarden heartbeat: build=1.0.1/421 pid=" + std::to_string(::getpid()) +
                                     " auth_exec=0 blocks=0 blockedTeamIds=0 blockedBrowserBundleIds=0"
                                     " dormant=false tamper=false lastAuthExec=nil lastBlock=nil");

    const std::string text = mirelane::testing::fileContents(Paths::appSupport() / "es-state.json");
    const json expected = {
        {"authExecTotal", 0},       {"blockedBrowserBundleIds", json::array()},
        {"blockedBrowserBundleIdsCount", 0}, {"blockedTeamIds", json::array()},
        {"blockedTeamIdsCount", 0}, {"blocksTotal", 0},
        {"build", "1.0.1/421"},     {"dormantMode", false},
        {"esClientAlive", true},    {"lastAuthExecAt", -1},
        {"lastAuthExecPath", nullptr}, {"lastBlockedAt", -1},
        {"lastBlockedPath", nullptr}, {"pid", ::getpid()},
        {"tamperProtectionEnabled", false}, {"ts", 1'800'000'123},
    };
    // Compact, with the sixteen keys in sorted order: exactly nlohmann's dump.
    EXPECT_EQ(text, expected.dump());
    struct stat st{};
    ASSERT_EQ(::stat((Paths::appSupport() / "es-state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Heartbeat, AfterLaunchesTheLastValuesAndCountersShow) {
    program("{root}/Applications/Game.app/Contents/MacOS/Game", "game", json{{"teamId", "GAMETEAM01"}});
    program("{root}/Applications/Chess.app/Contents/MacOS/Chess", "chess");
    policy(R"({"blockedTeamIds":["GAMETEAM01"],"tamperProtection":true,"dormantMode":false,
               "blockedBrowserBundleIds":["b"]})");
    clock.set(fromUnixSeconds(1'800'000'000));
    feed(R"({"kind":"exec","path":"{root}/Applications/Game.app/Contents/MacOS/Game","process":{"pid":1,"ruid":501}})");
    clock.set(fromUnixSeconds(1'800'000'010));
    feed(R"({"kind":"exec","path":"{root}/Applications/Chess.app/Contents/MacOS/Chess","process":{"pid":1,"ruid":501}})");
    clock.set(fromUnixSeconds(1'800'000'030));
    warden->writeHeartbeat();
    ASSERT_EQ(heartbeatLines.size(), 1u);
    EXPECT_TRUE(heartbeatLines[0].ends_with(
        " auth_exec=2 blocks=1 blockedTeamIds=1 blockedBrowserBundleIds=1 dormant=false tamper=true lastAuthExec=" +
        r("{root}/Applications/Chess.app/Contents/MacOS/Chess@1800000010 lastBlock=") +
        r("{root}/Applications/Game.app/Contents/MacOS/Game@1800000000")))
        << heartbeatLines[0];
    const json state = stateFile();
    EXPECT_EQ(state["lastAuthExecPath"], r("{root}/Applications/Chess.app/Contents/MacOS/Chess"));
    EXPECT_EQ(state["lastAuthExecAt"], 1'800'000'010);
    EXPECT_EQ(state["lastBlockedPath"], r("{root}/Applications/Game.app/Contents/MacOS/Game"));
    EXPECT_EQ(state["lastBlockedAt"], 1'800'000'000);
    EXPECT_EQ(state["tamperProtectionEnabled"], true);
    EXPECT_EQ(state["ts"], 1'800'000'030);
    EXPECT_EQ(state.size(), 16u);
}

// What app blocking misses on this system is said in both, and only then.
TEST_F(Heartbeat, WhatThePlatformCannotGuardIsReportedAsDegraded) {
    struct Case {
        std::vector<std::string> degraded;
        std::string lineEnd;
    };
    const Case cases[] = {
        {{}, " lastBlock=nil"},
        {{"memory files"}, " lastBlock=nil degraded=memory-files"},
        {{"memory files", "user namespaces"}, " lastBlock=nil degraded=memory-files,user-namespaces"},
    };
    for (const auto& c : cases) {
        heartbeatLines.clear();
        degraded = c.degraded;
        warden->writeHeartbeat();
        ASSERT_EQ(heartbeatLines.size(), 1u);
        EXPECT_TRUE(heartbeatLines[0].ends_with(c.lineEnd)) << heartbeatLines[0];
        const json state = stateFile();
        EXPECT_EQ(state.size(), c.degraded.empty() ? 16u : 17u) << state.dump();
        if (!c.degraded.empty()) EXPECT_EQ(state["appBlockingDegraded"], json(c.degraded));
    }
}

// At a hand-over the new guard takes the old one's state as it ended: its
// totals add to this one's, its last launch and refusal stand only where
// this one has none; a state that does not decode, or holds nonsense,
// changes nothing of it.
TEST_F(Heartbeat, TheStateOfTheGuardBeforeAHandOverIsCarriedOn) {
    program("{root}/Applications/Game.app/Contents/MacOS/Game", "game", json{{"teamId", "GAMETEAM01"}});
    policy(R"({"blockedTeamIds":["GAMETEAM01"]})");
    const std::string earlier =
        R"({"authExecTotal":40,"blocksTotal":7,"lastAuthExecPath":"/usr/bin/ls","lastAuthExecAt":1800000000,)"
        R"("lastBlockedPath":"/home/kid/Game","lastBlockedAt":1799999990,"pid":99,"ts":1800000005})";
    ASSERT_TRUE(warden->carryOver(earlier));
    auto state = warden->counters();
    EXPECT_EQ(state.authExecTotal, 40);
    EXPECT_EQ(state.blocksTotal, 7);
    EXPECT_EQ(state.lastAuthExecPath, "/usr/bin/ls");
    EXPECT_EQ(state.lastAuthExecAt, fromUnixSeconds(1'800'000'000));
    EXPECT_EQ(state.lastBlockedPath, "/home/kid/Game");
    EXPECT_EQ(state.lastBlockedAt, fromUnixSeconds(1'799'999'990));

    // This one's own last launch and refusal are newer than any it is told of.
    clock.set(fromUnixSeconds(1'800'000'100));
    feed(R"({"kind":"exec","path":"{root}/Applications/Game.app/Contents/MacOS/Game","process":{"pid":1,"ruid":501}})");
    ASSERT_TRUE(warden->carryOver(earlier));
    state = warden->counters();
    EXPECT_EQ(state.authExecTotal, 81);
    EXPECT_EQ(state.blocksTotal, 15);
    EXPECT_EQ(state.lastBlockedPath, r("{root}/Applications/Game.app/Contents/MacOS/Game"));
    EXPECT_EQ(state.lastBlockedAt, fromUnixSeconds(1'800'000'100));

    for (const std::string said : {std::string(), std::string("{\"blocksTotal\":"), std::string("[1,2]")})
        EXPECT_FALSE(warden->carryOver(said)) << said;
    EXPECT_TRUE(warden->carryOver(R"({"blocksTotal":-5,"authExecTotal":"many","lastBlockedPath":3})"));
    state = warden->counters();
    EXPECT_EQ(state.authExecTotal, 81);
    EXPECT_EQ(state.blocksTotal, 15);
    warden->writeHeartbeat();
    EXPECT_EQ(stateFile()["blocksTotal"], 15);
}

TEST_F(Heartbeat, AMissingFolderLosesTheFilesButNotTheLine) {
    std::filesystem::remove_all(Paths::appSupport());
    warden->writeHeartbeat();
    EXPECT_EQ(heartbeatLines.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(Paths::appSupport() / "es_heartbeat.txt"));
    EXPECT_FALSE(std::filesystem::exists(Paths::appSupport() / "es-state.json"));
}

TEST_F(Heartbeat, TheClientShowsAsGoneAfterTeardown) {
    warden->setClientAlive(false);
    warden->writeHeartbeat();
    EXPECT_EQ(stateFile()["esClientAlive"], false);
    // With the client gone a message is left alone.
    AuthMessage m;
    m.kind = AuthKind::unlink;
    m.path = "/x";
    AuthResponder responder(AuthKind::unlink, {});
    warden->handleESMessage(m, responder);
    EXPECT_FALSE(responder.answered());
}

}  // namespace
}  // namespace mirelane::execwarden::testing
