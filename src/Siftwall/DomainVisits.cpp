#include "Siftwall/DomainVisits.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(mirelane::TimedVisit, field("ts", &TimedVisit::ts), field("domain", &TimedVisit::domain));
MIRELANE_RECORD_CODING(mirelane::DomainVisitSummary, field("date", &DomainVisitSummary::date),
                       field("visits", &DomainVisitSummary::visits),
                       optionalField("recent", &DomainVisitSummary::recent));
