#pragma once

// The payload records of the usage, activity and summary reports, with the
// element records they carry. Plain values; their JSON form is the plain keyed
// form of the record coding layer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// One per-app daily limit.
struct TimeLimitSummary {
    std::string appName;
    std::int64_t dailyMinutes = 0;
};

// The answer to a parent's command or rule change, and the policy snapshot
// sent once protections become active.
struct RuleAckReport {
    std::optional<std::string> toolId;
    std::string tool;
    std::string status;
    std::string summary;
    std::optional<std::string> target;
    std::vector<std::string> blockedApps;
    std::vector<std::string> blockedDomains;
    std::vector<std::string> blockedCategories;
    std::vector<std::string> allowedApps;
    std::vector<TimeLimitSummary> timeLimits;
};

// One number a parent asked for.
struct FocusedStatReport {
    std::string metric;
    std::string target;
    std::int64_t value = 0;
    std::string unit;
    std::int64_t periodDays = 0;
    std::optional<std::string> notes;
};

// One app's usage today.
struct AppUsageEntry {
    std::string appName;
    std::string bundleId;
    std::int64_t minutesUsed = 0;
    Date lastUsed{};
};

struct AppUsageReport {
    std::vector<AppUsageEntry> entries;
};

// One site's activity.
struct WebActivityEntry {
    std::string domain;
    std::int64_t minutesSpent = 0;
    std::int64_t requestCount = 0;
};

struct WebActivityReport {
    std::vector<WebActivityEntry> entries;
};

// One blocked target's count today. The members are declared in the order of
// its initialiser (category, target, count, then the optional categories); the
// wire form reads them in the order category, categories, target, count.
struct BlockedEntry {
    std::string category;
    std::string target;
    std::int64_t count = 0;
    std::optional<std::vector<std::string>> categories;
};

// The summary of the child's day so far.
struct DailySummaryReport {
    std::int64_t totalScreenMinutes = 0;
    std::vector<AppUsageEntry> topApps;
    std::vector<WebActivityEntry> topDomains;
    std::optional<std::vector<WebActivityEntry>> topDomainsLast5m;
    std::optional<std::vector<WebActivityEntry>> topDomainsLast30m;
    std::optional<std::string> topDomainsNotice;
    std::int64_t blockedAttempts = 0;
    std::optional<std::vector<BlockedEntry>> topBlocked;
};

// A newly detected app.
struct NewAppReport {
    std::string appName;
    std::string bundleId;
    std::optional<std::string> teamId;
    Date detectedAt{};
};

// An alert that something was blocked or tampered with.
struct BlockedAttemptReport {
    std::optional<std::string> appName;
    std::optional<std::string> domain;
    std::string reason;
};

MIRELANE_DECLARE_CODABLE(TimeLimitSummary);
MIRELANE_DECLARE_CODABLE(RuleAckReport);
MIRELANE_DECLARE_CODABLE(FocusedStatReport);
MIRELANE_DECLARE_CODABLE(AppUsageEntry);
MIRELANE_DECLARE_CODABLE(AppUsageReport);
MIRELANE_DECLARE_CODABLE(WebActivityEntry);
MIRELANE_DECLARE_CODABLE(WebActivityReport);
MIRELANE_DECLARE_CODABLE(BlockedEntry);
MIRELANE_DECLARE_CODABLE(DailySummaryReport);
MIRELANE_DECLARE_CODABLE(NewAppReport);
MIRELANE_DECLARE_CODABLE(BlockedAttemptReport);

}  // namespace mirelane
