#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// The app's reading of the daemon's coordination-state.json, which seeds the
// first window before the daemon answers. Read with the daemon's state coder:
// a missing required member, a wrong type or a date with a fraction fails
// the whole reading. The daemon writes more members; they are ignored.
struct CoordinationSnapshot {
    bool isSetupComplete = false;
    std::optional<std::string> kidName;
    std::optional<std::string> kidAccountUsername;
    bool isPaired = false;
    std::int64_t pairedParentCount = 0;
    std::vector<std::string> pairedParentDisplayNames;
    bool competitionMode = false;
    std::optional<Date> competitionModeExpiresAt;
    bool anyDebugDisarmed = false;
    std::string marketingVersion;
    std::string buildNumber;
    Date writtenAt;

    // /Library/Application Support/Mirelane/coordination-state.json under the root.
    static std::filesystem::path defaultFile();
    // Nothing when the file cannot be read or decoded.
    static std::optional<CoordinationSnapshot> read(const std::filesystem::path& file = defaultFile());
};

MIRELANE_DECLARE_CODABLE(CoordinationSnapshot);

}  // namespace mirelane
