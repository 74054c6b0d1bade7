#include "mirelaned/http/RouteRecords.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(AddRuleRequest::ScheduleDTO,
                       field("daysOfWeek", &AddRuleRequest::ScheduleDTO::daysOfWeek),
                       field("startTime", &AddRuleRequest::ScheduleDTO::startTime),
                       field("endTime", &AddRuleRequest::ScheduleDTO::endTime));

MIRELANE_RECORD_CODING(AddRuleRequest,
                       field("type", &AddRuleRequest::type),
                       field("target", &AddRuleRequest::target),
                       field("action", &AddRuleRequest::action),
                       optionalField("dailyMinutes", &AddRuleRequest::dailyMinutes),
                       optionalField("schedule", &AddRuleRequest::schedule));

MIRELANE_RECORD_CODING(RuleResponse,
                       field("success", &RuleResponse::success),
                       optionalField("ruleId", &RuleResponse::ruleId),
                       optionalField("error", &RuleResponse::error));

MIRELANE_RECORD_CODING(ToggleRuleRequest,
                       field("id", &ToggleRuleRequest::id),
                       field("enabled", &ToggleRuleRequest::enabled));

MIRELANE_RECORD_CODING(RemoveRuleRequest, field("id", &RemoveRuleRequest::id));

MIRELANE_RECORD_CODING(PolicySnapshotResponse,
                       field("blockedApps", &PolicySnapshotResponse::blockedApps),
                       field("blockedDomains", &PolicySnapshotResponse::blockedDomains),
                       field("blockedCategories", &PolicySnapshotResponse::blockedCategories),
                       field("allowedApps", &PolicySnapshotResponse::allowedApps),
                       field("timeLimits", &PolicySnapshotResponse::timeLimits));

MIRELANE_RECORD_CODING(WebActivityFile::TimedVisit,
                       field("ts", &WebActivityFile::TimedVisit::ts),
                       field("domain", &WebActivityFile::TimedVisit::domain));

MIRELANE_RECORD_CODING(WebActivityFile,
                       field("date", &WebActivityFile::date),
                       field("visits", &WebActivityFile::visits),
                       optionalField("recent", &WebActivityFile::recent));

MIRELANE_RECORD_CODING(EventAlertRequest,
                       field("cat", &EventAlertRequest::cat),
                       field("kind", &EventAlertRequest::kind),
                       optionalField("target", &EventAlertRequest::target),
                       optionalField("app", &EventAlertRequest::app),
                       optionalField("detail", &EventAlertRequest::detail));
