#pragma once

// The daemon's status as the app sees it: the reply body of GET /status and
// POST /update/check. The daemon builds a fresh one for every request; the app
// decodes it with wireJSONDecoder.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// One paired parent as the status lists it.
struct DaemonParentInfo {
    std::string publicKeyBase64;
    std::optional<std::string> displayName;
    std::optional<std::string> avatarEmoji;
};

// A newer release offered by the product's server; also the update manifest
// the update checker downloads.
struct AvailableUpdate {
    std::string version;
    std::string build;
    std::optional<std::string> sysextBuild;
    std::optional<std::map<std::string, std::string>> sysextBuilds;
    std::optional<std::map<std::string, std::string>> functionalVersions;
    std::string url;
    std::string sha256;
    std::int64_t sizeBytes = 0;
    std::optional<std::string> publishedAt;
    std::optional<std::string> releaseNotes;
    // The package's detached signature (standard base64), for platforms whose
    // installer packages carry no signature of their own.
    std::optional<std::string> signature;

    // Field by field; an absent map equals only an absent one, never an empty one.
    friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};

struct DaemonStatus {
    std::string connectionStatus;
    bool isPaired = false;
    std::vector<DaemonParentInfo> pairedParents;
    std::optional<std::string> kidName;
    std::optional<std::string> kidAccountUsername;
    bool isBrowserLockedDown = false;
    bool isAppLaunchBlockingActive = false;
    bool isESPermissionGranted = false;
    bool isESProcessRunning = false;
    bool isFamilyDNSHealthy = false;
    bool isSetupComplete = false;
    bool competitionMode = false;
    std::optional<Date> competitionModeExpiresAt;
    bool filterDebugDisarmed = false;
    bool esDebugDisarmed = false;
    bool dnsDebugDisarmed = false;
    bool chromePrefsDebugDisarmed = false;
    bool chromeRestartPending = false;
    bool anyDebugDisarmed = false;
    std::optional<std::string> publicKeyBase64;
    std::string buildCommit;
    std::string buildTimestamp;
    std::string marketingVersion;
    std::string buildNumber;
    std::vector<std::string> effectiveBlockedDomains;
    std::optional<std::int64_t> daemonUptimeSeconds;
    std::optional<std::string> lastSummaryUpload;
    std::optional<std::int64_t> parentCryptosReady;
    std::optional<std::vector<std::string>> recentErrors;
    std::optional<AvailableUpdate> availableUpdate;
    bool pendingSysextApproval = false;
    std::optional<std::string> logIdPublic;
    bool lockdownActive = false;
    std::optional<std::string> lockdownReason;
    std::optional<std::int64_t> lockdownMinutesRemaining;
    // When a bedtime (downtime) lockdown ends; none for the other reasons.
    std::optional<Date> lockdownEndsAt;
};

MIRELANE_DECLARE_CODABLE(DaemonParentInfo);
MIRELANE_DECLARE_CODABLE(AvailableUpdate);
MIRELANE_DECLARE_CODABLE(DaemonStatus);

}  // namespace mirelane
