#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "MirelanePlatform/DnsSettings.h"
#include "MirelanePlatform/base/Clock.h"
#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/protections/RefreshWorkers.h"

namespace mirelane {

class AccountAdmin;
class BrowserPolicy;
class DiskEncryption;
class DnsSettings;
class NotifyCenter;
class OpLog;
class ProfileStore;
class SerialQueue;
class SysextProbe;
class SystemExtensions;
class Timer;
struct ProfileToolOutput;

// The failure of a protection operation: a text ready to show. The
// operations' own failures and the file system's errors (passed on with
// their own description) alike.
struct SystemProtectionError {
    std::string text;

    static SystemProtectionError operationFailed(std::string text) { return {std::move(text)}; }
    const std::string& description() const { return text; }
    bool operator==(const SystemProtectionError&) const = default;
};

// The daemon's owner of the system-level protections and its judge of whether
// enforcement is really in force: the readiness verdict over the two
// extensions with the periodic refresh of its two slow probes (is the
// Endpoint Security extension approved and enabled; which network services
// have lost the family resolvers), the shared support folder and its files,
// the event-log append, the family DNS, the browser's managed preferences,
// the local accounts and the disk-encryption questions.
//
// Thread-safe. The cached findings are read and written only under
// cacheLock, which is never held across a probe, a file or a child process.
class SystemProtections {
public:
    // The platform facilities behind the operations; a null one is the
    // process-wide sim backend (the operation log: OpLog::shared()).
    struct Facilities {
        AccountAdmin* accounts = nullptr;
        DnsSettings* dns = nullptr;
        BrowserPolicy* browser = nullptr;
        DiskEncryption* disk = nullptr;
        SystemExtensions* extensions = nullptr;
        NotifyCenter* notifyCenter = nullptr;
        OpLog* opLog = nullptr;
        ProfileStore* profiles = nullptr;
    };
    // How long the Endpoint Security probe waits. Tests shorten them.
    struct Timing {
        std::chrono::milliseconds probeTimeout{2000};  // one properties request
        std::chrono::milliseconds probePause{500};     // between two attempts
        std::chrono::seconds listingLimit{30};         // the listing fallback
    };
    using Outcome = std::expected<void, SystemProtectionError>;

    struct Readiness {
        bool ready = false;
        // "initializing", "filter_not_active", "es_not_approved",
        // "es_not_running" or "ready".
        std::string reason;
        bool operator==(const Readiness&) const = default;
    };
    // The computer's device-management enrollment: yes, no, or unknown
    // (nothing), with the tool's report as one line for log lines.
    struct MDMEnrollment {
        std::optional<bool> enrolled;
        std::string raw;
        bool operator==(const MDMEnrollment&) const = default;
    };
    struct Inactivity {
        bool inactive = false;
        std::string reason;  // the readiness reason
        bool operator==(const Inactivity&) const = default;
    };

    // Heartbeat files count as fresh while younger than this.
    static constexpr std::chrono::seconds kHeartbeatFreshness{90};
    // Protection not ready for this long is reported inactive.
    static constexpr std::chrono::seconds kInactiveGrace{120};
    // The Endpoint Security extension's system-extension identifier.
    static constexpr const char* kExecwardenIdentifier = "local.mirelane.mac.Execwarden";
    // Slow probes are noted in the operation log from this duration on.
    static constexpr std::chrono::milliseconds kSlowProbe{51};

    explicit SystemProtections(const Clock& clock = Clock::system());
    SystemProtections(const Clock& clock, Facilities facilities);
    SystemProtections(const Clock& clock, Facilities facilities, Timing timing);
    // Stops the refresh timer and waits for the refreshes in flight.
    ~SystemProtections();
    SystemProtections(const SystemProtections&) = delete;
    SystemProtections& operator=(const SystemProtections&) = delete;

    // The single instance on the sim backends, created on first use.
    static SystemProtections& shared();

    // ---- Cached findings of the refresh, guarded by cacheLock.
    mutable std::mutex cacheLock;
    // The last determined answer of computeIsESPermissionGranted.
    bool cachedESPermissionGranted = true;
    // The network services whose resolvers are not the family ones.
    std::vector<std::string> cachedDNSIntegrityTampered;
    // Why the last check could not tell (the services could not be listed);
    // empty when it could. A check that could not look is not a healthy one.
    std::string cachedDNSIntegrityError;
    bool hasRefreshedAtLeastOnce = false;
    // Start of the current unbroken non-ready period seen by
    // protectionInactiveState().
    std::optional<Date> protectionInactiveSince;

    // ---- Refresh.
    // Refreshes now and then every `interval`, on a timer of its own.
    void startRefreshing(std::chrono::milliseconds interval);
    // Starts one refresh in the background and returns at once: the
    // permission probe, then the DNS integrity check, then both stored.
    // Refreshes may overlap; the last one to finish wins.
    void refresh();
    // Waits until the refreshes started so far have finished (tests).
    void waitForRefreshes();
    // An undetermined permission keeps the cached one; the tampered list is
    // replaced, and so is the reason the DNS check could not tell (empty when
    // it could); the first store ends "initializing".
    void storeRefreshResults(std::optional<bool> esPermissionGranted, std::vector<std::string> dnsTampered,
                             std::string dnsIntegrityError = {});
    // Is the Endpoint Security extension approved and enabled: three
    // properties requests of probeTimeout each, probePause apart, then the
    // tool's listing. Nothing when even the listing cannot tell.
    std::optional<bool> computeIsESPermissionGranted();
    // The listing fallback: true when one line names the extension and reads
    // "activated enabled".
    std::optional<bool> esPermissionViaShellout();
    SysextProbe& sysextProbe() { return *probe_; }

    // ---- Readiness.
    // The content filter runs and is the one the app bound: filter-state.json
    // younger than 90 s and, when filter-bind-epoch holds an epoch, its
    // "bindEpoch" equal to it.
    bool isFilterActive() const;
    // es_heartbeat.txt was modified less than 90 seconds ago.
    bool isESHeartbeatFresh() const;
    // The first failing test names the reason: no refresh yet
    // ("initializing"), the filter ("filter_not_active"), the cached
    // permission ("es_not_approved"), the heartbeat ("es_not_running").
    Readiness readiness() const;
    // Inactive once not ready (and not initializing) for 120 s without a
    // break; a ready or initializing reading restarts the count.
    Inactivity protectionInactiveState();

    // ---- The shared support folder.
    // Creates the folder (mode 0755) when missing; an existing one is left
    // as it is.
    Outcome ensureSupportDirectory();
    // Writes `name` (a plain file name) in the support folder atomically,
    // then mode 0644 (after a failed mode change the file holds the new
    // content and the error is returned).
    Outcome writeSharedFile(std::string_view data, std::string_view name);
    // Appends one complete event line (newline included) to the shared event
    // log: one write on an O_APPEND descriptor under the log's shared side
    // lock, then mode 0600, owner root:0 when running as root. False (and the
    // line "appendEvent failed: ...") when it could not.
    bool appendEvent(std::string_view line);
    // Policy files that enforce nothing (written at uninstall): the six keys
    // of policy.json and four of es_policy.json, enforcement paused, then the
    // policy-changed notification, posted only when both were written.
    Outcome writeNeutralPolicies();

    // ---- Family DNS.
    // The family resolvers' IPv4 addresses; a backend that sets each address
    // family apart gives IPv6 their IPv6 twins from the same table.
    static constexpr const char* kFamilyDNSPrimary = kFamilyResolvers[0].ipv4;
    static constexpr const char* kFamilyDNSSecondary = kFamilyResolvers[1].ipv4;
    // The enabled network services in the system's order (disabled ones,
    // listed with a leading "*", left out); empty when they cannot be listed.
    std::vector<std::string> listNetworkServices();
    // Sets the two resolvers on every enabled service, going on past
    // failures: "DNS set failed: <service>: <detail>", joined by "; ".
    Outcome setDNSServers(const std::string& primary, const std::string& secondary);
    // Gives every enabled service its automatic resolvers back, then removes
    // the resolver files that carry the daemon's header: "DNS remove failed:
    // <service>: <detail>", joined by "; ".
    Outcome removeDNSServers();
    // Deletes the files of /etc/resolver that begin with the header.
    void removeManagedResolverFiles();
    // setDNSServers, its error logged ("repairDNS failed: ...") as false.
    bool repairDNS(const std::string& primary, const std::string& secondary);
    // The enabled services that do not answer the family primary; an error
    // (the listing's) when the services cannot be listed.
    std::expected<std::vector<std::string>, std::string> computeDNSIntegrity();
    // The cached finding: the services could be listed and none has lost the
    // family resolvers (under cacheLock).
    bool isFamilyDNSHealthy();
    // "# managed by mirelaned — do not edit" (38 bytes, the dash an em dash).
    static std::string_view managedResolverHeader();

    // ---- Browser managed preferences.
    // True when the managed-preferences property list loads as a dictionary
    // with at least one key; false when it is missing, unreadable, not a
    // dictionary or empty.
    bool readChromeManagedPrefs() const;
    // The browser policy dictionary as a binary property list, with the given
    // extension block list; empty bytes when it cannot be encoded.
    static std::string chromeManagedPrefsPayload(const std::vector<std::string>& extensionBlocklist);
    Outcome writeChromeManagedPrefs(std::string_view payload);
    // Leaves the file an empty dictionary (the disarmed state).
    Outcome clearChromeManagedPrefs();
    // True when the installed file holds every key of `expected` with an
    // equal value (other keys do not matter); false when it is missing,
    // unreadable, not a dictionary or empty. Expected bytes that do not
    // decode as a dictionary count as a match: nothing to compare against.
    bool chromeManagedPrefsMatch(const std::string& expected) const;

    // ---- Local accounts. Every account name must match
    // ^[A-Za-z0-9][A-Za-z0-9._-]{0,62}$ (so it never begins with "-"); passwords go to
    // the account tool on its standard input only and never into a log. The
    // account tool's failures read "<tool> failed to launch: <error>",
    // "<tool>: <error output>" or "<tool> exited with status <n>.".
    static bool isValidAccountName(std::string_view name);
    // "Invalid macOS account name." unless the name is valid.
    static Outcome validateAccountName(std::string_view name);
    // False for an invalid name.
    bool accountExists(const std::string& name);
    // False for an invalid name and when the administrators' group cannot be
    // read.
    bool isAdmin(const std::string& name);
    // The administrators in the group's order, never "root"; empty when the
    // group cannot be read.
    std::vector<std::string> adminUsers();
    Outcome useExistingKidAccount(const std::string& name);
    Outcome createKidAccount(const std::string& fullName, const std::string& name, const std::string& password);
    Outcome createAdminAccount(const std::string& fullName, const std::string& name, const std::string& password);
    // A standard account is left alone (no tool runs); the last
    // administrator besides root is never demoted.
    Outcome demoteToStandardAccount(const std::string& name);

    // ---- Disk encryption.
    bool fileVaultStatus();
    bool isBootstrapTokenEscrowed();

    // ---- Device management.
    // Asks the profiles tool for the enrollment; never fails. Every feature
    // that acts only on a managed computer asks this.
    MDMEnrollment mdmEnrollmentStatus();
    // The tool's answer read: a tool that cannot start is unknown with raw
    // "<spawn failed: <error>>"; otherwise raw is the output (UTF-8, else
    // empty) trimmed, its line feeds shown as " | ". A non-zero exit is
    // unknown; "MDM enrollment: Yes" is yes, else "MDM enrollment: No" is no,
    // else unknown.
    static MDMEnrollment readMDMEnrollment(const std::expected<ProfileToolOutput, std::string>& answer);

    // ---- Paths.
    // The support folder: /Library/Application Support/Mirelane.
    static std::filesystem::path supportDir();
    // The shared event log.
    std::filesystem::path eventsPath() const;
    // The browser's managed-preferences file.
    static std::filesystem::path chromeManagedPrefsPath();
    // The Endpoint Security extension's heartbeat file.
    static std::filesystem::path esHeartbeatPath();
    // The content filter's state file and the epoch of the app's binding.
    static std::filesystem::path filterStatePath();
    static std::filesystem::path filterBindEpochPath();
    // /etc/resolver under the root.
    static std::filesystem::path resolverDir();

private:
    // Unset: no; an error when the administrators' group cannot be read.
    std::expected<bool, std::string> isAdministrator(const std::string& name);
    Outcome createAccount(const std::string& fullName, const std::string& name, const std::string& password,
                          bool administrator);
    Outcome applyToServices(const std::vector<std::string>& servers, std::string_view failurePrefix);
    void diag(std::string_view text) const;
    // Waits `d` unless the instance is being destroyed (then false at once).
    bool pause(std::chrono::milliseconds d);
    void runRefresh();

    const Clock& clock_;
    Facilities facilities_;
    Timing timing_;
    SystemLogger logger_{"local.mirelane.daemon", "SystemProtections"};
    std::unique_ptr<SysextProbe> probe_;

    std::unique_ptr<SerialQueue> refreshQueue_;
    std::shared_ptr<Timer> refreshTimer_;
    RefreshWorkers refreshWorkers_;
};

}  // namespace mirelane
