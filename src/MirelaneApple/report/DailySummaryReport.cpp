#include "MirelaneApple/report/DailySummaryReport.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

using namespace mirelane;

MIRELANE_RECORD_CODING(TimeLimitSummary,
    field("appName", &TimeLimitSummary::appName),
    field("dailyMinutes", &TimeLimitSummary::dailyMinutes));

MIRELANE_RECORD_CODING(RuleAckReport,
    optionalField("toolId", &RuleAckReport::toolId),
    field("tool", &RuleAckReport::tool),
    field("status", &RuleAckReport::status),
    field("summary", &RuleAckReport::summary),
    optionalField("target", &RuleAckReport::target),
    field("blockedApps", &RuleAckReport::blockedApps),
    field("blockedDomains", &RuleAckReport::blockedDomains),
    field("blockedCategories", &RuleAckReport::blockedCategories),
    field("allowedApps", &RuleAckReport::allowedApps),
    field("timeLimits", &RuleAckReport::timeLimits));

MIRELANE_RECORD_CODING(FocusedStatReport,
    field("metric", &FocusedStatReport::metric),
    field("target", &FocusedStatReport::target),
    field("value", &FocusedStatReport::value),
    field("unit", &FocusedStatReport::unit),
    field("periodDays", &FocusedStatReport::periodDays),
    optionalField("notes", &FocusedStatReport::notes));

MIRELANE_RECORD_CODING(AppUsageEntry,
    field("appName", &AppUsageEntry::appName),
    field("bundleId", &AppUsageEntry::bundleId),
    field("minutesUsed", &AppUsageEntry::minutesUsed),
    field("lastUsed", &AppUsageEntry::lastUsed));

MIRELANE_RECORD_CODING(AppUsageReport,
    field("entries", &AppUsageReport::entries));

MIRELANE_RECORD_CODING(WebActivityEntry,
    field("domain", &WebActivityEntry::domain),
    field("minutesSpent", &WebActivityEntry::minutesSpent),
    field("requestCount", &WebActivityEntry::requestCount));

MIRELANE_RECORD_CODING(WebActivityReport,
    field("entries", &WebActivityReport::entries));

// Read in the order of the record's table, not of its initialiser.
MIRELANE_RECORD_CODING(BlockedEntry,
    field("category", &BlockedEntry::category),
    optionalField("categories", &BlockedEntry::categories),
    field("target", &BlockedEntry::target),
    field("count", &BlockedEntry::count));

MIRELANE_RECORD_CODING(DailySummaryReport,
    field("totalScreenMinutes", &DailySummaryReport::totalScreenMinutes),
    field("topApps", &DailySummaryReport::topApps),
    field("topDomains", &DailySummaryReport::topDomains),
    optionalField("topDomainsLast5m", &DailySummaryReport::topDomainsLast5m),
    optionalField("topDomainsLast30m", &DailySummaryReport::topDomainsLast30m),
    optionalField("topDomainsNotice", &DailySummaryReport::topDomainsNotice),
    field("blockedAttempts", &DailySummaryReport::blockedAttempts),
    optionalField("topBlocked", &DailySummaryReport::topBlocked));

MIRELANE_RECORD_CODING(NewAppReport,
    field("appName", &NewAppReport::appName),
    field("bundleId", &NewAppReport::bundleId),
    optionalField("teamId", &NewAppReport::teamId),
    field("detectedAt", &NewAppReport::detectedAt));

MIRELANE_RECORD_CODING(BlockedAttemptReport,
    optionalField("appName", &BlockedAttemptReport::appName),
    optionalField("domain", &BlockedAttemptReport::domain),
    field("reason", &BlockedAttemptReport::reason));
