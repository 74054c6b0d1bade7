#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// System-level protections (family DNS, browser managed preferences, shared
// policy files, extension health) and account operations.
//
// MINIMAL FORM. This holds what the daemon state and the setup, diagnostics
// and managed-state routes use: the two cached findings of the periodic
// refresh, the Endpoint Security heartbeat check, the browser
// managed-preferences check and writer, the family DNS setter, the account
// operations, the disk-encryption questions and the events path. The
// protections subsystem replaces this file with the whole class (periodic
// refresh, DNS, managed preferences writer, account operations, ...); keep the
// names and meanings below when it does.
class AccountAdmin;
class BrowserPolicy;
class DiskEncryption;
class DnsSettings;

class SystemProtections {
public:
    // The platform facilities behind the operations; a null one is the
    // process-wide sim backend.
    struct Facilities {
        AccountAdmin* accounts = nullptr;
        DnsSettings* dns = nullptr;
        BrowserPolicy* browser = nullptr;
        DiskEncryption* disk = nullptr;
    };
    // Errors of the operations below are texts ready to show.
    using Outcome = std::expected<void, std::string>;

    // The heartbeat file counts as fresh while younger than this.
    static constexpr std::chrono::seconds kHeartbeatFreshness{90};

    explicit SystemProtections(const Clock& clock = Clock::system());
    SystemProtections(const Clock& clock, Facilities facilities);
    SystemProtections(const SystemProtections&) = delete;
    SystemProtections& operator=(const SystemProtections&) = delete;

    // The single instance, created on first use.
    static SystemProtections& shared();

    // Guards the two cached findings below; hold it only to read or write them.
    mutable std::mutex cacheLock;
    // The last refresh's Endpoint Security permission check (false until the
    // first refresh).
    bool cachedESPermissionGranted = false;
    // The network services whose DNS setting the last refresh found changed.
    std::vector<std::string> cachedDNSIntegrityTampered;
    // Set by the periodic refresh once it has run (nothing runs it yet).
    bool hasRefreshed = false;

    // Whether the protections enforce, and why not: tested in this order, no
    // refresh yet "initializing"; the content filter not active
    // (filter-state.json older than 90 seconds, or its "bindEpoch" not the
    // one in filter-bind-epoch) "filter_not_active"; the Endpoint Security
    // permission not granted "es_not_approved"; es_heartbeat.txt older than
    // 90 seconds "es_not_running"; else ready with "ready".
    struct Readiness {
        bool ready = false;
        std::string reason;
    };
    Readiness readiness() const;
    // Whether the protections have stayed not ready for 120 seconds: while
    // ready or initializing, clears the time they were first seen inactive
    // and answers not inactive; otherwise notes that time once and answers
    // inactive, with the readiness reason, only 120 seconds after it.
    struct Inactivity {
        bool inactive = false;
        std::string reason;
    };
    Inactivity protectionInactiveState();
    static constexpr std::chrono::seconds kInactiveGrace{120};

    // True when es_heartbeat.txt in the support folder exists and was modified
    // less than 90 seconds ago.
    bool isESHeartbeatFresh() const;
    // True when the browser's managed-preferences property list loads as a
    // dictionary with at least one key; false when it is missing, unreadable,
    // not a dictionary or empty.
    bool readChromeManagedPrefs() const;

    // ---- Browser managed preferences.
    // The browser policy dictionary as a binary property list, with the given
    // extension block list; empty bytes when it cannot be encoded.
    static std::string chromeManagedPrefsPayload(const std::vector<std::string>& extensionBlocklist);
    Outcome writeChromeManagedPrefs(std::string_view payload);

    // ---- Family DNS: sets the two resolvers on every network service. Each
    // failing service adds "DNS set failed: <service>: <output>", joined by "; ".
    Outcome setDNSServers(const std::string& primary, const std::string& secondary);

    // ---- Local accounts. Every account name must match
    // ^[a-z_][a-z0-9_.-]{0,31}$ (so it never begins with "-"); passwords go to
    // the account tool on its standard input only and never into a log.
    static bool isValidAccountName(std::string_view name);
    Outcome useExistingKidAccount(const std::string& name);
    Outcome createKidAccount(const std::string& fullName, const std::string& name, const std::string& password);
    Outcome createAdminAccount(const std::string& fullName, const std::string& name, const std::string& password);
    Outcome demoteToStandardAccount(const std::string& name);
    // True when the name is valid and the account exists.
    bool homeDirectory(const std::string& name);

    // ---- Disk encryption.
    bool fileVaultStatus();
    bool isBootstrapTokenEscrowed();

    // ---- Shared files: writes `name` (a plain file name) in the support
    // folder, creating the folder with mode 0755 when missing; atomically,
    // then mode 0644. An error on any step (the folder, the write, the mode;
    // after a failed mode change the file holds the new content).
    Outcome writeSharedFile(std::string_view data, std::string_view name);

    // The shared event log.
    std::filesystem::path eventsPath() const;
    // The browser's managed-preferences file.
    static std::filesystem::path chromeManagedPrefsPath();
    // The Endpoint Security extension's heartbeat file.
    static std::filesystem::path esHeartbeatPath();

private:
    // Unset: no; an error when the administrators' group cannot be read.
    std::expected<bool, std::string> isAdministrator(const std::string& name);
    Outcome createAccount(const std::string& fullName, const std::string& name, const std::string& password,
                          bool administrator);

    bool isFilterActive() const;

    const Clock& clock_;
    Facilities facilities_;
    // When the protections were first seen inactive; guarded by cacheLock.
    std::optional<Date> inactiveSince_;
};

}  // namespace mirelane
