#include "MirelaneApple/wire/PolicyResponse.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(PolicyResponse,
    optionalField("kid_id", &PolicyResponse::kidId),
    optionalField("version", &PolicyResponse::version),
    optionalField("rules", &PolicyResponse::rules),
    optionalField("updatedAt", &PolicyResponse::updatedAt),
    optionalField("updatedBy", &PolicyResponse::updatedBy),
    optionalField("notModified", &PolicyResponse::notModified));
