#include "Mirelane/viewmodels/dashboard/WebActivityTracker.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

using namespace mirelane;

MIRELANE_RECORD_CODING(WebActivityTracker::DomainStat,
                       field("requestCount", &WebActivityTracker::DomainStat::requestCount),
                       field("firstSeen", &WebActivityTracker::DomainStat::firstSeen),
                       field("lastSeen", &WebActivityTracker::DomainStat::lastSeen),
                       field("estimatedMinutes", &WebActivityTracker::DomainStat::estimatedMinutes));
