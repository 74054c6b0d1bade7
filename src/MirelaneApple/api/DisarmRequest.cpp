#include "MirelaneApple/api/DisarmRequest.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(DisarmRequest,
    field("enabled", &DisarmRequest::enabled),
    optionalField("durationMinutes", &DisarmRequest::durationMinutes));
