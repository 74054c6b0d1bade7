#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// System-level protections (family DNS, browser managed preferences, shared
// policy files, extension health) and account operations.
//
// MINIMAL FORM. This holds only what the daemon state reads today: the two
// cached findings of the periodic refresh, the Endpoint Security heartbeat
// check, the browser managed-preferences check and the events path. The
// protections subsystem replaces this file with the whole class (periodic
// refresh, DNS, managed preferences writer, account operations, ...); keep the
// names and meanings below when it does.
class SystemProtections {
public:
    // The heartbeat file counts as fresh while younger than this.
    static constexpr std::chrono::seconds kHeartbeatFreshness{90};

    explicit SystemProtections(const Clock& clock = Clock::system());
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

    // True when es_heartbeat.txt in the support folder exists and was modified
    // less than 90 seconds ago.
    bool isESHeartbeatFresh() const;
    // True when the browser's managed-preferences property list loads as a
    // dictionary with at least one key; false when it is missing, unreadable,
    // not a dictionary or empty.
    bool readChromeManagedPrefs() const;

    // The shared event log.
    std::filesystem::path eventsPath() const;
    // The browser's managed-preferences file.
    static std::filesystem::path chromeManagedPrefsPath();
    // The Endpoint Security extension's heartbeat file.
    static std::filesystem::path esHeartbeatPath();

private:
    const Clock& clock_;
};

}  // namespace mirelane
