// The scripted process table: in memory for tests, from processes.json for a
// shell user, signals recorded instead of sent.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "support/TempRoot.h"

using namespace mirelane;

namespace {
// A scripted pid for a process the sim signals: never this test's own,
// which nothing signals (a test that ran as pid 811 found its copy alive).
pid_t scripted(pid_t pid) { return pid == ::getpid() ? pid + 100000 : pid; }
}  // namespace

TEST(SimAppProcesses, AnswersFromMemoryAndFromTheScript) {
    mirelane::testing::TempRoot root;
    SimAppProcesses sim;
    EXPECT_TRUE(sim.pidsForBundleId("com.hnc.Discord").empty());
    EXPECT_FALSE(sim.anyCommandLineContains("Google Chrome"));
    EXPECT_EQ(sim.firstPidNamed("Google Chrome"), std::nullopt);

    sim.setApp("com.hnc.Discord", {900, 700});
    sim.setNamed("Google Chrome", {812, 811});
    sim.addCommandLine("/Applications/Google Chrome.app/Contents/MacOS/Google Chrome --type=renderer");
    sim.setStartTime(812, fromUnixSeconds(1'700'000'000));
    EXPECT_EQ(sim.pidsForBundleId("com.hnc.Discord"), (std::vector<pid_t>{700, 900}));
    EXPECT_EQ(sim.pidForBundleId("com.hnc.Discord"), 700);
    EXPECT_EQ(sim.firstPidNamed("Google Chrome"), 812);
    EXPECT_TRUE(sim.isRunningNamed("Google Chrome"));
    EXPECT_TRUE(sim.anyCommandLineContains("Google Chrome"));
    EXPECT_FALSE(sim.anyCommandLineContains(""));
    EXPECT_EQ(sim.startTime(812), fromUnixSeconds(1'700'000'000));

    std::filesystem::create_directories(simcontrol::folder());
    std::ofstream(simcontrol::scriptPath(SimAppProcesses::kFacility))
        << R"({"apps": {"org.mozilla.firefox": [4242, -3, "x", 0]}, "named": {"Safari": [55]},
              "commandLines": ["/usr/bin/firefox"], "startTimes": {"4242": 1700000100}})";
    EXPECT_EQ(sim.pidsForBundleId("org.mozilla.firefox"), std::vector<pid_t>{4242});
    EXPECT_EQ(sim.firstPidNamed("Safari"), 55);
    EXPECT_TRUE(sim.anyCommandLineContains("firefox"));
    EXPECT_EQ(sim.startTime(4242), fromUnixSeconds(1'700'000'100));
    // A script that is not an object is ignored, and said so in the log.
    std::ofstream(simcontrol::scriptPath(SimAppProcesses::kFacility)) << "[1,2]";
    EXPECT_TRUE(sim.pidsForBundleId("org.mozilla.firefox").empty());
    EXPECT_NE(mirelane::testing::fileContents(simcontrol::logPath(SimAppProcesses::kFacility)).find("ignored"),
              std::string::npos);
}

TEST(SimAppProcesses, RecordsSignalsAndEndsWhatTheyWouldEnd) {
    mirelane::testing::TempRoot root;
    SimAppProcesses sim;
    const pid_t discordPid = scripted(700), steamPid = scripted(800);
    sim.setApp("com.hnc.Discord", {discordPid});
    sim.setApp("com.valvesoftware.steam", {steamPid});
    sim.ignoreTerm(steamPid);
    for (pid_t pid : {pid_t{0}, pid_t{1}, pid_t{-700}, ::getpid()}) EXPECT_EQ(sim.open(pid), nullptr) << pid;

    auto discord = sim.open(discordPid);
    ASSERT_NE(discord, nullptr);
    EXPECT_TRUE(discord->signal(SIGTERM));
    EXPECT_FALSE(discord->isAlive());
    EXPECT_FALSE(discord->signal(SIGKILL));
    EXPECT_TRUE(sim.pidsForBundleId("com.hnc.Discord").empty());
    EXPECT_EQ(sim.open(discordPid), nullptr);

    auto steam = sim.open(steamPid);
    ASSERT_NE(steam, nullptr);
    EXPECT_TRUE(steam->signal(SIGTERM));
    EXPECT_TRUE(steam->isAlive());
    EXPECT_TRUE(steam->signal(SIGKILL));
    EXPECT_FALSE(steam->isAlive());
    EXPECT_EQ(sim.signals(),
              (std::vector<std::pair<pid_t, int>>{{discordPid, SIGTERM}, {steamPid, SIGTERM}, {steamPid, SIGKILL}}));
    const std::string log = mirelane::testing::fileContents(simcontrol::logPath(SimAppProcesses::kFacility));
    EXPECT_NE(log.find("signal 9 to " + std::to_string(steamPid)), std::string::npos) << log;
    // Started again, it runs again.
    sim.setApp("com.hnc.Discord", {discordPid});
    EXPECT_EQ(sim.pidForBundleId("com.hnc.Discord"), discordPid);
}

TEST(SimAppProcesses, TerminateAppAsksEveryCopyToQuitAndNotesTheRequest) {
    mirelane::testing::TempRoot root;
    SimAppProcesses sim;
    // Two pids in a row, neither ours (the sim signals them in order).
    const pid_t first = ::getpid() == 811 || ::getpid() == 812 ? 1811 : 811, second = first + 1;
    EXPECT_EQ(sim.terminateApp("com.apple.systempreferences"), 0u);
    sim.setApp("com.apple.systempreferences", {second, first});
    sim.ignoreTerm(second);
    EXPECT_EQ(sim.terminateApp("com.apple.systempreferences"), 2u);
    EXPECT_EQ(sim.signals(), (std::vector<std::pair<pid_t, int>>{{first, SIGTERM}, {second, SIGTERM}}));
    EXPECT_FALSE(sim.isAlive(first));
    EXPECT_TRUE(sim.isAlive(second));
    std::ifstream in(simcontrol::logPath(SimAppProcesses::kFacility));
    const std::string log((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(log.find("terminateApp com.apple.systempreferences (0 running)"), std::string::npos) << log;
    EXPECT_NE(log.find("terminateApp com.apple.systempreferences (2 running)"), std::string::npos) << log;
}
