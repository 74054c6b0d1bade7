#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace mirelane {

class AccountAdmin;
class AdminPrompt;
class AdminRights;
class AppNames;
class AppGroup;
class AppProcesses;
class CodeSigning;
class BrowserControl;
class BrowserPolicy;
class ConsoleSession;
class DiskEncryption;
class DnsSettings;
class HardwareInfo;
class NetworkRoutes;
class FilterConfigStore;
class FlowSource;
class NotifyCenter;
class PackageVerifier;
class ProcessRunner;
class ProfileStore;
class ServiceManager;
class SystemExtensions;
class UserDirectory;
class Workspace;

// Which backends a program's facilities use.
//   sim            the simulated backends (tests, scripts/run): deterministic,
//                  unprivileged, driven from outside through their files;
//   linuxBackends  each facility's Linux backend where one exists (logind
//                  console session, account tools, resolvectl DNS, the
//                  browsers' JSON policies, dm-crypt disk encryption,
//                  rtnetlink routes, /proc
//                  processes), the sim one elsewhere.
// The notification centre crosses processes with its Linux backend in both:
// it is harmless unprivileged, and the programs must hear one another.
enum class PlatformKind { sim, linuxBackends };

// The setting's text: "sim" or "linux".
std::string_view platformKindText(PlatformKind kind);

// MIRELANE_PLATFORM: unset or empty gives sim; "sim" or "linux"; any other
// value is an error naming it (a program refuses to start rather than guess).
std::expected<PlatformKind, std::string> platformKindFromSetting();
std::expected<PlatformKind, std::string> parsePlatformKind(std::string_view text);

// One program's platform facilities, built once at start-up and handed to its
// components; nothing else constructs a backend. Each program keeps the set
// for its whole life.
struct PlatformSet {
    PlatformKind kind = PlatformKind::sim;
    std::unique_ptr<ConsoleSession> console;
    std::unique_ptr<AccountAdmin> accounts;
    std::unique_ptr<NotifyCenter> notifyCenter;
    std::unique_ptr<AppGroup> appGroup;
    std::unique_ptr<AdminRights> adminRights;
    std::unique_ptr<AdminPrompt> adminPrompt;
    std::unique_ptr<DnsSettings> dns;
    std::unique_ptr<BrowserPolicy> browserPolicy;
    // Browser scripting: the sim's model, or none on Linux (nothing installed).
    std::unique_ptr<BrowserControl> browserControl;
    std::unique_ptr<DiskEncryption> diskEncryption;
    std::unique_ptr<ProfileStore> profileStore;
    // launchd's part: the daemon's own job and apps opened in a user's session
    // (systemd on Linux).
    std::unique_ptr<ServiceManager> services;
    std::unique_ptr<PackageVerifier> packageVerifier;
    std::unique_ptr<HardwareInfo> hardware;
    std::unique_ptr<NetworkRoutes> networkRoutes;
    // The content filter's flows: the sim's JSON lines in both kinds (the
    // NFQUEUE backend is not built yet).
    std::unique_ptr<FlowSource> flowSource;
    // The content filter's and the exec guard's activation: their systemd
    // units with the Linux backends on the real root (the installed
    // system), the simulated framework elsewhere (a sandbox root keeps it).
    std::unique_ptr<SystemExtensions> systemExtensions;
    // The content filter's saved configuration: the sim's in both kinds
    // (Linux has no filter configuration to save). Posts its changes
    // through notifyCenter, declared before it.
    std::unique_ptr<FilterConfigStore> filterConfig;
    // Signing identities: the sim's tokens and signer table in both kinds.
    std::unique_ptr<CodeSigning> codeSigning;
    // The account database: <root>/etc/passwd for the sim, the C library's on Linux.
    std::unique_ptr<UserDirectory> users;
    // Web pages, settings panes and files opened for the app: xdg-open for
    // web pages on Linux, recorded only by the sim.
    std::unique_ptr<Workspace> workspace;
    // Installed applications' own names: desktop entries on Linux, a table in the sim.
    std::unique_ptr<AppNames> appNames;
    // Running apps and processes: /proc and pgrep on Linux, scripted in the sim.
    std::unique_ptr<AppProcesses> processes;

    PlatformSet();
    PlatformSet(PlatformSet&&) noexcept;
    PlatformSet& operator=(PlatformSet&&) noexcept;
    ~PlatformSet();

    // Every facility for `kind`. The process runner serves the backends that
    // run system tools, and must outlive the set.
    static PlatformSet build(PlatformKind kind, ProcessRunner& runner);
};

}  // namespace mirelane
