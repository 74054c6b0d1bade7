#include <gtest/gtest.h>

#include <csignal>

#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimServiceManager.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

TEST(SimServiceManager, RecordsOpensAndBootoutsAndCanBeScriptedToFail) {
    testing::TempRoot root;
    SimServiceManager services;
    int bootedOut = 0;
    services.setBootoutAction([&bootedOut] { ++bootedOut; });
    services.bootoutSelf();
    EXPECT_EQ(bootedOut, 1);
    EXPECT_EQ(services.bootouts(), 1);

    ASSERT_TRUE(services.openAppAsUser(501, "/Applications/Mirelane.app").has_value());
    ASSERT_TRUE(files::makeDirectories(simcontrol::folder()).has_value());
    ASSERT_TRUE(files::writeFileAtomically(simcontrol::scriptPath(SimServiceManager::kFacility),
                                           R"({"openError": "No such file or directory"})", 0644)
                    .has_value());
    EXPECT_EQ(services.openAppAsUser(502, "/Applications/Mirelane.app").error(), "No such file or directory");
    EXPECT_EQ(services.opens(), (std::vector<SimServiceManager::Open>{{501, "/Applications/Mirelane.app"}}));
    const auto log = testing::fileContents(simcontrol::logPath(SimServiceManager::kFacility));
    EXPECT_NE(log.find("bootout system/local.mirelane.mac.daemon"), std::string::npos) << log;
    EXPECT_NE(log.find("failed: No such file or directory"), std::string::npos) << log;
}

TEST(SimServiceManager, TheDaemonCountsAsInstalledExactlyWhileItsPropertyListIsUnderTheRoot) {
    testing::TempRoot root;
    SimServiceManager services;
    const auto plist = root.path() / "Library/LaunchDaemons/local.mirelane.mac.daemon.plist";
    EXPECT_EQ(SimServiceManager::daemonPropertyList(), plist);
    EXPECT_FALSE(services.isDaemonInstalled());
    // A folder of that name is no property list.
    std::filesystem::create_directories(plist);
    EXPECT_FALSE(services.isDaemonInstalled());
    std::filesystem::remove(plist);
    testing::overwriteFile(plist, "<plist/>");
    EXPECT_TRUE(services.isDaemonInstalled());
    std::filesystem::remove(plist);
    EXPECT_FALSE(services.isDaemonInstalled());
}

TEST(SimAppProcesses, ProcessToolsAnswerFromTheNamedProcessesAndOnlyRecordSignals) {
    testing::TempRoot root;
    SimAppProcesses processes;
    EXPECT_EQ(processes.pgrepExact("Mirelane")->exitStatus, 1);
    EXPECT_EQ(processes.pkillExact("Mirelane").value(), 1);
    processes.setNamed("Mirelane", {20, 10});
    const auto found = processes.pgrepExact("Mirelane");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->exitStatus, 0);
    EXPECT_EQ(found->output, "20\n10\n");
    EXPECT_EQ(processes.pkillExact("Mirelane").value(), 0);
    EXPECT_EQ(processes.pgrepExact("Mirelane")->exitStatus, 1);
    processes.setNamed("local.mirelane.mac.Siftwall", {30});
    processes.killall("local.mirelane.mac.Siftwall");
    EXPECT_EQ(processes.killalls(), (std::vector<std::string>{"local.mirelane.mac.Siftwall"}));
    EXPECT_EQ(processes.signals(), (std::vector<std::pair<pid_t, int>>{{20, SIGTERM}, {10, SIGTERM}, {30, SIGTERM}}));
}

}  // namespace
}  // namespace mirelane
