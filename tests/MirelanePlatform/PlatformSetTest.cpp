#include <gtest/gtest.h>

#include <cstdlib>

#include "MirelanePlatform/AccountAdmin.h"
#include "MirelanePlatform/AppProcesses.h"
#include "MirelanePlatform/linux/LinuxAppProcesses.h"
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelanePlatform/AdminRights.h"
#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/BrowserPolicy.h"
#include "MirelanePlatform/ConsoleSession.h"
#include "MirelanePlatform/DiskEncryption.h"
#include "MirelanePlatform/DnsSettings.h"
#include "MirelanePlatform/NotifyCenter.h"
#include "MirelanePlatform/PackageVerifier.h"
#include "MirelanePlatform/PlatformSet.h"
#include "MirelanePlatform/HardwareInfo.h"
#include "MirelanePlatform/linux/PkexecAdminPrompt.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/ProfileStore.h"
#include "MirelanePlatform/SystemExtensions.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelanePlatform/linux/LinuxAccountAdmin.h"
#include "MirelanePlatform/linux/LinuxBrowserPolicy.h"
#include "MirelanePlatform/linux/LinuxDiskEncryption.h"
#include "MirelanePlatform/linux/LinuxNetworkRoutes.h"
#include "MirelanePlatform/BrowserControl.h"
#include "MirelanePlatform/sim/SimBrowserControl.h"
#include "MirelanePlatform/sim/SimBrowserPolicy.h"
#include "MirelanePlatform/sim/SimDiskEncryption.h"
#include "MirelanePlatform/sim/SimProfileStore.h"
#include "MirelanePlatform/sim/SimNetworkRoutes.h"
#include "MirelanePlatform/NetworkRoutes.h"
#include "MirelanePlatform/linux/SystemDnsSettings.h"
#include "MirelanePlatform/linux/LinuxNotifyCenter.h"
#include "MirelanePlatform/linux/LogindConsoleSession.h"
#include "MirelanePlatform/linux/LinuxServiceManager.h"
#include "MirelanePlatform/linux/SystemdSystemExtensions.h"
#include "MirelanePlatform/sim/SimAccountAdmin.h"
#include "MirelanePlatform/sim/SimConsoleSession.h"
#include "MirelanePlatform/sim/SimDnsSettings.h"
#include "MirelanePlatform/sim/SimHardwareInfo.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "support/TempRoot.h"

using namespace mirelane;

TEST(PlatformSet, ReadsTheSetting) {
    struct Case {
        std::string_view text;
        std::optional<PlatformKind> kind;
    };
    for (const Case& c : {Case{"", PlatformKind::sim}, Case{"sim", PlatformKind::sim},
                          Case{"linux", PlatformKind::linuxBackends}, Case{"Linux", std::nullopt},
                          Case{"macos", std::nullopt}, Case{" sim", std::nullopt}}) {
        auto kind = parsePlatformKind(c.text);
        if (c.kind) {
            ASSERT_TRUE(kind) << c.text;
            EXPECT_EQ(*kind, *c.kind);
            EXPECT_EQ(parsePlatformKind(platformKindText(*kind)), kind);
        } else {
            ASSERT_FALSE(kind) << c.text;
            EXPECT_NE(kind.error().find(std::string(c.text)), std::string::npos);
        }
    }
    const char* old = std::getenv("MIRELANE_PLATFORM");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("MIRELANE_PLATFORM");
    EXPECT_EQ(platformKindFromSetting(), PlatformKind::sim);
    ::setenv("MIRELANE_PLATFORM", "linux", 1);
    EXPECT_EQ(platformKindFromSetting(), PlatformKind::linuxBackends);
    ::setenv("MIRELANE_PLATFORM", "bogus", 1);
    EXPECT_FALSE(platformKindFromSetting());
    if (saved) ::setenv("MIRELANE_PLATFORM", saved->c_str(), 1);
    else ::unsetenv("MIRELANE_PLATFORM");
}

TEST(PlatformSet, BuildsEveryFacilityWithTheChosenBackends) {
    mirelane::testing::TempRoot root;
    for (PlatformKind kind : {PlatformKind::sim, PlatformKind::linuxBackends}) {
        PlatformSet set = PlatformSet::build(kind, ProcessRunner::shared());
        EXPECT_EQ(set.kind, kind);
        ASSERT_TRUE(set.console && set.accounts && set.notifyCenter && set.appGroup && set.adminRights && set.dns &&
                    set.browserPolicy && set.diskEncryption && set.profileStore && set.packageVerifier &&
                    set.hardware && set.systemExtensions && set.networkRoutes && set.processes);
        const bool onLinux = kind == PlatformKind::linuxBackends;
        EXPECT_EQ(dynamic_cast<LogindConsoleSession*>(set.console.get()) != nullptr, onLinux);
        EXPECT_EQ(dynamic_cast<SimConsoleSession*>(set.console.get()) != nullptr, !onLinux);
        EXPECT_EQ(dynamic_cast<LinuxAccountAdmin*>(set.accounts.get()) != nullptr, onLinux);
        EXPECT_EQ(dynamic_cast<SimAccountAdmin*>(set.accounts.get()) != nullptr, !onLinux);
        EXPECT_EQ(dynamic_cast<SystemDnsSettings*>(set.dns.get()) != nullptr, onLinux);
        EXPECT_EQ(dynamic_cast<SimDnsSettings*>(set.dns.get()) != nullptr, !onLinux);
        EXPECT_EQ(dynamic_cast<LinuxBrowserPolicy*>(set.browserPolicy.get()) != nullptr, onLinux);
        EXPECT_EQ(dynamic_cast<SimBrowserPolicy*>(set.browserPolicy.get()) != nullptr, !onLinux);
        EXPECT_EQ(dynamic_cast<UnavailableBrowserControl*>(set.browserControl.get()) != nullptr, onLinux);
        EXPECT_EQ(dynamic_cast<SimBrowserControl*>(set.browserControl.get()) != nullptr, !onLinux);
        EXPECT_EQ(dynamic_cast<LinuxDiskEncryption*>(set.diskEncryption.get()) != nullptr, onLinux);
        EXPECT_EQ(dynamic_cast<SimDiskEncryption*>(set.diskEncryption.get()) != nullptr, !onLinux);
        EXPECT_EQ(dynamic_cast<LinuxNetworkRoutes*>(set.networkRoutes.get()) != nullptr, onLinux);
        EXPECT_EQ(dynamic_cast<SimNetworkRoutes*>(set.networkRoutes.get()) != nullptr, !onLinux);
        EXPECT_EQ(dynamic_cast<LinuxAppProcesses*>(set.processes.get()) != nullptr, onLinux);
        EXPECT_EQ(dynamic_cast<SimAppProcesses*>(set.processes.get()) != nullptr, !onLinux);
        // Linux has no device management: the sim's profiles in both kinds.
        EXPECT_NE(dynamic_cast<SimProfileStore*>(set.profileStore.get()), nullptr);
        // Under a sandbox root the simulated extension framework serves both kinds.
        EXPECT_NE(dynamic_cast<SimSystemExtensions*>(set.systemExtensions.get()), nullptr);
        EXPECT_EQ(dynamic_cast<PkexecAdminPrompt*>(set.adminPrompt.get()) != nullptr, onLinux);
        EXPECT_EQ(dynamic_cast<SimAdminPrompt*>(set.adminPrompt.get()) != nullptr, !onLinux);
        // Both kinds cross processes with their notifications, under the root.
        auto* notify = dynamic_cast<LinuxNotifyCenter*>(set.notifyCenter.get());
        ASSERT_NE(notify, nullptr);
        EXPECT_EQ(notify->folder(), root.path() / "var/run/mirelane/notify");
        EXPECT_EQ(set.appGroup->containerPath(AppGroup::kMirelaneGroup),
                  root.path() / "Library/Group Containers/group.local.mirelane");
        // The Mac's system version: the simulated one for both kinds.
        EXPECT_EQ(HardwareInfo::osVersionText(set.hardware->osVersion()), "macOS 14.5.0");
    }
}

// The installed system (the Linux platform on the real root): the
// extensions are systemd's units and the files are in Debian's folders.
TEST(PlatformSet, TheInstalledLinuxSystemActivatesExtensionsThroughSystemd) {
    const char* old = std::getenv("MIRELANE_PLATFORM");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("MIRELANE_PLATFORM", "linux", 1);
    ASSERT_FALSE(Paths::isSandboxed()) << "a test root is set";
    {
        PlatformSet set = PlatformSet::build(PlatformKind::linuxBackends, ProcessRunner::shared());
        EXPECT_NE(dynamic_cast<SystemdSystemExtensions*>(set.systemExtensions.get()), nullptr);
        EXPECT_NE(dynamic_cast<LinuxServiceManager*>(set.services.get()), nullptr);
        auto* notify = dynamic_cast<LinuxNotifyCenter*>(set.notifyCenter.get());
        ASSERT_NE(notify, nullptr);
        EXPECT_EQ(notify->folder(), "/run/mirelane/notify");
        EXPECT_EQ(set.systemExtensions->hostAppBundle(), "/usr/lib/mirelane/Mirelane.app");
    }
    {
        PlatformSet set = PlatformSet::build(PlatformKind::sim, ProcessRunner::shared());
        EXPECT_NE(dynamic_cast<SimSystemExtensions*>(set.systemExtensions.get()), nullptr);
    }
    if (saved) ::setenv("MIRELANE_PLATFORM", saved->c_str(), 1);
    else ::unsetenv("MIRELANE_PLATFORM");
}
