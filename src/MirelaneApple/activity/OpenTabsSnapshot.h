#pragma once

// The two snapshot files of the Endpoint Security extension's open-tabs
// reader, shared by their writer (Execwarden) and their readers (the daemon's
// browsing monitor, the content filter): one record per file, so both sides
// agree on the keys and their types.
//
// Both files are compact JSON with sorted keys, replaced atomically at every
// scan. Times are whole seconds since 1970 (JSON integers, not dates).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// open_tabs.json: the hosts of the open tabs, of today's visits and of the
// last 30 minutes' visits.
struct OpenTabsSnapshot {
    std::int64_t snapshotAt = 0;
    std::vector<std::string> openHosts;
    std::vector<std::string> todayHosts;
    std::vector<std::string> recent30mHosts;
    // The scan lacked Full Disk Access to the browsers' files. The writer
    // always sets it; a reader takes a file without it as false.
    std::optional<bool> fdaBlocked;
    // The scan met one of its bounds (hosts, tabs, names in a folder) and
    // left something out: a host in no list may still be open. Written only
    // when true; a reader that decides by absence treats such a file as no
    // data at all.
    std::optional<bool> incomplete;

    // /Library/Application Support/Mirelane/open_tabs.json (written 0644)
    static std::filesystem::path path();
};

// open_tabs_detail.json: one entry per tab, in scan order.
struct DetailSnapshot {
    struct SnapshotTab {
        std::string tabId;
        std::string browser;
        std::optional<std::string> profile;
        std::string host;
        std::string url;
        std::optional<std::string> title;
        std::optional<std::int64_t> openedAt;  // approximate tabs only: the last visit
        std::optional<std::int64_t> windowId;
        // "confirmed" or "approx"; kept as text so a reader decides what an
        // unknown word means instead of refusing the whole file.
        std::string fidelity;
    };

    std::int64_t snapshotAt = 0;
    std::vector<SnapshotTab> tabs;
    std::optional<bool> fdaBlocked;  // as in OpenTabsSnapshot

    // /Library/Application Support/Mirelane/open_tabs_detail.json (written 0600)
    static std::filesystem::path path();
};

MIRELANE_DECLARE_CODABLE(OpenTabsSnapshot);
MIRELANE_DECLARE_CODABLE(DetailSnapshot::SnapshotTab);
MIRELANE_DECLARE_CODABLE(DetailSnapshot);

}  // namespace mirelane
