// The directory tool's run as a Mac's account facility makes it, with a
// stand-in script in place of dscl; and the sim disk answers from a file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "MirelanePlatform/DirectoryTool.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/sim/SimControl.h"
#include "MirelanePlatform/sim/SimDiskEncryption.h"
#include "support/TempRoot.h"

using namespace mirelane;
using namespace mirelane::testing;

TEST(DirectoryTool, ArgumentsReachTheToolAsGivenAndFailuresAreNotSuccess) {
    TempDir dir;
    const auto tool = dir.path() / "dscl";
    {
        std::ofstream out(tool);
        // Prints each argument on a line; "-fail" exits 56 after printing.
        out << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n[ \"$2\" = -fail ] && exit 56\nexit 0\n";
    }
    ::chmod(tool.c_str(), 0755);
    const auto ok = runDirectoryTool(ProcessRunner::shared(), tool.string(), {".", "-read", "/Users/a b; rm -rf /", "RealName"});
    EXPECT_FALSE(ok.launchError);
    EXPECT_EQ(ok.exitStatus, 0);
    EXPECT_EQ(ok.output, "[.]\n[-read]\n[/Users/a b; rm -rf /]\n[RealName]\n");
    const auto failed = runDirectoryTool(ProcessRunner::shared(), tool.string(), {".", "-fail"});
    EXPECT_EQ(failed.exitStatus, 56);
    const auto missing = runDirectoryTool(ProcessRunner::shared(), (dir.path() / "none").string(), {"."});
    EXPECT_TRUE(missing.launchError.has_value());
}

TEST(SimDiskEncryption, TheSandboxFileOverridesWhatItNames) {
    TempRoot root;
    root.makeSystemFolders();
    SimDiskEncryption disk;
    disk.escrowed = true;
    EXPECT_FALSE(disk.fileVaultEnabled());
    std::filesystem::create_directories(simcontrol::folder());
    std::ofstream(simcontrol::scriptPath(SimDiskEncryption::kFacility)) << R"({"fileVaultEnabled": true})";
    EXPECT_TRUE(disk.fileVaultEnabled());
    EXPECT_TRUE(disk.bootstrapTokenEscrowed());  // not named: the test's value
    std::ofstream(simcontrol::scriptPath(SimDiskEncryption::kFacility)) << R"({"bootstrapTokenEscrowed": false})";
    EXPECT_FALSE(disk.bootstrapTokenEscrowed());
    EXPECT_FALSE(disk.fileVaultEnabled());
    EXPECT_EQ(disk.fileVaultQueries.load(), 3);
}
