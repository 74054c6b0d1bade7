#pragma once

// screen_time_knowledgec.json: each local user's foreground minutes per app
// today, as the Endpoint Security extension reads them from the system's
// usage database once a minute. Written by Execwarden, read by the daemon's
// usage source; one record so both sides agree on keys and types. Every key
// is always written and required when read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

struct ScreenTimeSnapshot {
    struct UserUsage {
        std::int64_t totalMinutes = 0;                    // the sum of appMinutes
        std::map<std::string, std::int64_t> appMinutes;  // bundle id -> whole minutes (>= 1)
    };

    std::int64_t snapshotAt = 0;  // seconds since 1970
    std::string day;              // local "yyyy-MM-dd" of the scan
    bool fdaBlocked = false;      // users exist and none of their Library folders could be listed
    bool schemaOK = true;         // the usage query prepared on every database tried
    std::map<std::string, UserUsage> users;

    // /Library/Application Support/Mirelane/screen_time_knowledgec.json (written 0644)
    static std::filesystem::path path();
};

MIRELANE_DECLARE_CODABLE(ScreenTimeSnapshot::UserUsage);
MIRELANE_DECLARE_CODABLE(ScreenTimeSnapshot);

}  // namespace mirelane
