#include "MirelanePlatform/PlatformSet.h"

#include <cstdlib>

#include "MirelanePlatform/AccountAdmin.h"
#include "MirelanePlatform/AdminPrompt.h"
#include "MirelanePlatform/AdminRights.h"
#include "MirelanePlatform/AppGroup.h"
#include "MirelanePlatform/AppProcesses.h"
#include "MirelanePlatform/BrowserControl.h"
#include "MirelanePlatform/BrowserPolicy.h"
#include "MirelanePlatform/CodeSigning.h"
#include "MirelanePlatform/ConsoleSession.h"
#include "MirelanePlatform/DiskEncryption.h"
#include "MirelanePlatform/DnsSettings.h"
#include "MirelanePlatform/AppNames.h"
#include "MirelanePlatform/HardwareInfo.h"
#include "MirelanePlatform/NetworkRoutes.h"
#include "MirelanePlatform/FilterConfigStore.h"
#include "MirelanePlatform/FlowSource.h"
#include "MirelanePlatform/NotifyCenter.h"
#include "MirelanePlatform/PackageVerifier.h"
#include "MirelanePlatform/ProfileStore.h"
#include "MirelanePlatform/ServiceManager.h"
#include "MirelanePlatform/SystemExtensions.h"
#include "MirelanePlatform/UserDirectory.h"
#include "MirelanePlatform/Workspace.h"
#include "MirelanePlatform/linux/LinuxAccountAdmin.h"
#include "MirelanePlatform/linux/LinuxAppProcesses.h"
#include "MirelanePlatform/linux/LinuxServiceManager.h"
#include "MirelanePlatform/linux/LinuxBrowserPolicy.h"
#include "MirelanePlatform/linux/LinuxDiskEncryption.h"
#include "MirelanePlatform/linux/LinuxNetworkRoutes.h"
#include "MirelanePlatform/linux/SystemDnsSettings.h"
#include "MirelanePlatform/linux/LinuxNotifyCenter.h"
#include "MirelanePlatform/linux/LogindConsoleSession.h"
#include "MirelanePlatform/linux/PasswdUserDirectory.h"
#include "MirelanePlatform/linux/PkexecAdminPrompt.h"
#include "MirelanePlatform/linux/SystemdSystemExtensions.h"
#include "MirelanePlatform/linux/XdgWorkspace.h"
#include "MirelanePlatform/base/Paths.h"
#include "MirelanePlatform/sim/SimAccountAdmin.h"
#include "MirelanePlatform/sim/SimAppProcesses.h"
#include "MirelanePlatform/sim/SimServiceManager.h"
#include "MirelanePlatform/sim/SimAdminPrompt.h"
#include "MirelanePlatform/sim/SimAdminRights.h"
#include "MirelanePlatform/sim/SimBrowserControl.h"
#include "MirelanePlatform/sim/SimBrowserPolicy.h"
#include "MirelanePlatform/sim/SimConsoleSession.h"
#include "MirelanePlatform/sim/SimDiskEncryption.h"
#include "MirelanePlatform/sim/SimDnsSettings.h"
#include "MirelanePlatform/sim/SimHardwareInfo.h"
#include "MirelanePlatform/linux/LinuxHardwareInfo.h"
#include "MirelanePlatform/sim/SimNetworkRoutes.h"
#include "MirelanePlatform/sim/SimCodeSigning.h"
#include "MirelanePlatform/sim/SimFilterConfigStore.h"
#include "MirelanePlatform/sim/SimFlowSource.h"
#include "MirelanePlatform/sim/SimPackageVerifier.h"
#include "MirelanePlatform/linux/DebPackageVerifier.h"
#include "MirelanePlatform/sim/SimProfileStore.h"
#include "MirelanePlatform/sim/SimSystemExtensions.h"
#include "MirelanePlatform/sim/SimUserDirectory.h"
#include "MirelanePlatform/sim/SimWorkspace.h"

namespace mirelane {

std::string_view platformKindText(PlatformKind kind) {
    return kind == PlatformKind::sim ? "sim" : "linux";
}

std::expected<PlatformKind, std::string> parsePlatformKind(std::string_view text) {
    if (text.empty() || text == "sim") return PlatformKind::sim;
    if (text == "linux") return PlatformKind::linuxBackends;
    return std::unexpected("unknown MIRELANE_PLATFORM \"" + std::string(text) + "\" (expected \"sim\" or \"linux\")");
}

std::expected<PlatformKind, std::string> platformKindFromSetting() {
    const char* value = std::getenv("MIRELANE_PLATFORM");
    return parsePlatformKind(value ? std::string_view(value) : std::string_view());
}

PlatformSet::PlatformSet() = default;
PlatformSet::PlatformSet(PlatformSet&&) noexcept = default;
PlatformSet& PlatformSet::operator=(PlatformSet&&) noexcept = default;
PlatformSet::~PlatformSet() = default;

PlatformSet PlatformSet::build(PlatformKind kind, ProcessRunner& runner) {
    PlatformSet set;
    set.kind = kind;
    const bool onLinux = kind == PlatformKind::linuxBackends;
    // Made first: the Linux console session names the front program by it.
    set.codeSigning = std::make_unique<SimCodeSigning>();
    if (onLinux) {
        set.console = std::make_unique<LogindConsoleSession>(set.codeSigning.get());
        set.accounts = std::make_unique<LinuxAccountAdmin>(runner);
        set.dns = std::make_unique<SystemDnsSettings>(runner);
        set.adminPrompt = std::make_unique<PkexecAdminPrompt>(runner);
        set.browserPolicy = std::make_unique<LinuxBrowserPolicy>();
        set.browserControl = std::make_unique<UnavailableBrowserControl>();
        set.diskEncryption = std::make_unique<LinuxDiskEncryption>();
        set.users = std::make_unique<PasswdUserDirectory>();
        set.networkRoutes = std::make_unique<LinuxNetworkRoutes>(runner);
        set.workspace = std::make_unique<XdgWorkspace>(runner);
        set.processes = std::make_unique<LinuxAppProcesses>(runner);
        set.services = std::make_unique<LinuxServiceManager>(runner);
        set.appNames = std::make_unique<DesktopFileAppNames>();
    } else {
        set.console = std::make_unique<SimConsoleSession>();
        set.accounts = std::make_unique<SimAccountAdmin>(SimAccountAdmin::Storage::file);
        set.dns = std::make_unique<SimDnsSettings>();
        set.adminPrompt = std::make_unique<SimAdminPrompt>();
        set.browserPolicy = std::make_unique<SimBrowserPolicy>();
        set.browserControl = std::make_unique<SimBrowserControl>();
        set.diskEncryption = std::make_unique<SimDiskEncryption>();
        set.users = std::make_unique<SimUserDirectory>();
        set.networkRoutes = std::make_unique<SimNetworkRoutes>();
        set.workspace = std::make_unique<SimWorkspace>();
        set.processes = std::make_unique<SimAppProcesses>();
        set.services = std::make_unique<SimServiceManager>();
        set.appNames = std::make_unique<SimAppNames>();
    }
    set.notifyCenter = std::make_unique<LinuxNotifyCenter>();
    set.appGroup = std::make_unique<AppGroup>(AppGroup::standard());
    set.adminRights = std::make_unique<SimAdminRights>();
    // Linux has no device management: the profiles and the enrollment are
    // the sim's in both kinds.
    set.profileStore = std::make_unique<SimProfileStore>();
    // The packages are signed alike on both; Linux installs Debian package
    // files, whose versions dpkg reads and orders.
    auto signatures = std::make_unique<SimPackageVerifier>(SimPackageVerifier::fromSetting());
    if (onLinux) set.packageVerifier = std::make_unique<DebPackageVerifier>(runner, std::move(signatures));
    else set.packageVerifier = std::move(signatures);
    // The operating-system version is the Mac's: Linux has no equivalent.
    // The model and the host name are this computer's with the Linux backends.
    if (onLinux) set.hardware = std::make_unique<LinuxHardwareInfo>();
    else set.hardware = std::make_unique<SimHardwareInfo>();
    set.flowSource = std::make_unique<SimFlowSource>();
    // The installed system's extensions are its systemd units; a sandbox
    // root keeps the simulated framework, whose copies live under it.
    if (onLinux && !Paths::isSandboxed()) {
        set.systemExtensions =
            std::make_unique<SystemdSystemExtensions>(static_cast<const LinuxServiceManager&>(*set.services));
    } else {
        set.systemExtensions = std::make_unique<SimSystemExtensions>();
    }
    set.filterConfig = std::make_unique<SimFilterConfigStore>(set.notifyCenter.get());
    return set;
}

}  // namespace mirelane
