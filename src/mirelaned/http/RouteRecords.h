#pragma once

// The request and reply bodies the daemon's local API defines for itself (the
// rule-editing and event-alert routes; the screen-time and web-activity
// replies are shared with the app), the daemon's reading of the filter's
// visit file, and the probe type of the diagnostic command runner. Each JSON
// record is coded by the record layer: keys are the field names, optional
// members are left out when absent.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/api/ScreenTimeResponse.h"
#include "MirelaneApple/api/WebActivityResponse.h"
#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/report/DailySummaryReport.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// Body of POST /rules/add: a new rule as the app sends it. `type` and
// `action` are read by the handler as the rule's closed sets.
struct AddRuleRequest {
    struct ScheduleDTO {
        std::vector<std::int64_t> daysOfWeek;
        std::string startTime;
        std::string endTime;
    };
    std::string type;
    std::string target;
    std::string action;
    std::optional<std::int64_t> dailyMinutes;
    std::optional<ScheduleDTO> schedule;
};

// Reply of POST /rules/add.
struct RuleResponse {
    bool success = false;
    std::optional<std::string> ruleId;
    std::optional<std::string> error;
};

// Body of POST /rules/toggle.
struct ToggleRuleRequest {
    std::string id;
    bool enabled = false;
};

// Body of POST /rules/remove.
struct RemoveRuleRequest {
    std::string id;
};

// Reply of GET /policy-snapshot: the effective policy in brief.
struct PolicySnapshotResponse {
    std::vector<std::string> blockedApps;
    std::vector<std::string> blockedDomains;
    std::vector<std::string> blockedCategories;
    std::vector<std::string> allowedApps;
    std::vector<TimeLimitSummary> timeLimits;
};

// The daemon's reading of the filter's domain_visits.json (decoded only).
struct WebActivityFile {
    struct TimedVisit {
        // Seconds since 1970-01-01 00:00 UTC, as a JSON number: the file's own
        // date form, unlike the coders' text dates.
        double ts = 0;
        std::string domain;

        Date date() const { return fromUnixSeconds(ts); }
    };
    std::string date;
    std::map<std::string, std::int64_t> visits;
    std::optional<std::vector<TimedVisit>> recent;
};

// Body of POST /api/event-alert: an event without its time stamp.
struct EventAlertRequest {
    std::string cat;
    std::string kind;
    std::optional<std::string> target;
    std::optional<std::string> app;
    std::optional<std::string> detail;
};

// One probe of the diagnostic command runner: its output is reported under
// `label`. Never encoded.
struct DiagShellTask {
    std::string label;
    std::function<std::string()> work;
};

MIRELANE_DECLARE_CODABLE(AddRuleRequest::ScheduleDTO);
MIRELANE_DECLARE_CODABLE(AddRuleRequest);
MIRELANE_DECLARE_CODABLE(RuleResponse);
MIRELANE_DECLARE_CODABLE(ToggleRuleRequest);
MIRELANE_DECLARE_CODABLE(RemoveRuleRequest);
MIRELANE_DECLARE_CODABLE(PolicySnapshotResponse);
MIRELANE_DECLARE_CODABLE(WebActivityFile::TimedVisit);
MIRELANE_DECLARE_CODABLE(WebActivityFile);
MIRELANE_DECLARE_CODABLE(EventAlertRequest);

}  // namespace mirelane
