#include "MirelaneApple/api/UsageSnapshot.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(UsageSnapshot,
    field("date", &UsageSnapshot::date),
    field("appUsage", &UsageSnapshot::appUsage),
    optionalField("activeApp", &UsageSnapshot::activeApp));
