#include "MirelaneApple/report/OpenTabsReport.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

using namespace mirelane;

MIRELANE_RECORD_CODING(TimeLimitReport,
    field("appName", &TimeLimitReport::appName),
    field("limitMinutes", &TimeLimitReport::limitMinutes),
    field("usedMinutes", &TimeLimitReport::usedMinutes));

MIRELANE_RECORD_CODING(ScreenTimeStatusReport,
    field("lockdownActive", &ScreenTimeStatusReport::lockdownActive),
    optionalField("reason", &ScreenTimeStatusReport::reason),
    optionalField("lockedSince", &ScreenTimeStatusReport::lockedSince),
    optionalField("budgetMinutes", &ScreenTimeStatusReport::budgetMinutes),
    field("usedMinutes", &ScreenTimeStatusReport::usedMinutes),
    optionalField("minutesRemaining", &ScreenTimeStatusReport::minutesRemaining),
    optionalField("downtimeEndsAt", &ScreenTimeStatusReport::downtimeEndsAt),
    optionalField("grantedUntil", &ScreenTimeStatusReport::grantedUntil),
    optionalField("kidActive", &ScreenTimeStatusReport::kidActive),
    optionalField("configured", &ScreenTimeStatusReport::configured));

MIRELANE_RECORD_CODING(SiteAttentionReport,
    field("host", &SiteAttentionReport::host),
    field("minutesToday", &SiteAttentionReport::minutesToday),
    field("thresholdMinutes", &SiteAttentionReport::thresholdMinutes),
    optionalField("category", &SiteAttentionReport::category),
    optionalField("label", &SiteAttentionReport::label),
    optionalField("blurb", &SiteAttentionReport::blurb),
    optionalField("visitCountToday", &SiteAttentionReport::visitCountToday),
    optionalField("routeURL", &SiteAttentionReport::routeURL),
    optionalField("autoCloseSupported", &SiteAttentionReport::autoCloseSupported));

MIRELANE_RECORD_CODING(SysextApprovalAlert,
    optionalField("currentVersion", &SysextApprovalAlert::currentVersion),
    field("newVersion", &SysextApprovalAlert::newVersion));

// Read in the order of the record's table, not of its initialiser.
MIRELANE_RECORD_CODING(TabEntry,
    field("tabId", &TabEntry::tabId),
    field("browser", &TabEntry::browser),
    optionalField("profile", &TabEntry::profile),
    field("host", &TabEntry::host),
    field("url", &TabEntry::url),
    optionalField("title", &TabEntry::title),
    optionalField("openedAt", &TabEntry::openedAt),
    optionalField("windowId", &TabEntry::windowId),
    field("fidelity", &TabEntry::fidelity),
    optionalField("dwellSeconds", &TabEntry::dwellSeconds));

MIRELANE_RECORD_CODING(OpenTabsReport,
    field("tabs", &OpenTabsReport::tabs),
    optionalField("sessionMinutes", &OpenTabsReport::sessionMinutes),
    field("triggeredBy", &OpenTabsReport::triggeredBy),
    field("snapshotAt", &OpenTabsReport::snapshotAt));
