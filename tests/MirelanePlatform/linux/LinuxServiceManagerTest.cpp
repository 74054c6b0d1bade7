#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxServiceManager.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

TEST(LinuxServiceManager, TheDaemonIsInstalledWhenAnyUnitFolderHoldsItsUnitFile) {
    testing::TempDir work;
    const auto etc = work.path() / "etc";
    const auto lib = work.path() / "lib";
    std::filesystem::create_directories(etc);
    std::filesystem::create_directories(lib);
    LinuxServiceManager services(ProcessRunner::shared(), {etc, lib});
    EXPECT_FALSE(services.isDaemonInstalled());

    // Another unit is not the daemon's.
    testing::overwriteFile(lib / "other.service", "[Service]\n");
    EXPECT_FALSE(services.isDaemonInstalled());

    // In the last folder, and as a link from the first (as "systemctl link" leaves it).
    testing::overwriteFile(lib / "mirelaned.service", "[Service]\nExecStart=/usr/sbin/mirelaned\n");
    EXPECT_TRUE(services.isDaemonInstalled());
    std::filesystem::rename(lib / "mirelaned.service", lib / "kept.service");
    EXPECT_FALSE(services.isDaemonInstalled());
    std::filesystem::create_symlink(lib / "kept.service", etc / "mirelaned.service");
    EXPECT_TRUE(services.isDaemonInstalled());
    // A dangling link is no unit.
    std::filesystem::remove(lib / "kept.service");
    EXPECT_FALSE(services.isDaemonInstalled());
}

TEST(LinuxServiceManager, LooksInTheSystemUnitFoldersAdministratorsFirst) {
    const auto folders = LinuxServiceManager::standardUnitFolders();
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.front(), "/etc/systemd/system");
    EXPECT_NE(std::find(folders.begin(), folders.end(), "/usr/lib/systemd/system"), folders.end());
}

}  // namespace
}  // namespace mirelane
