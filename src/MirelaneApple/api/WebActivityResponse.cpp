#include "MirelaneApple/api/WebActivityResponse.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(WebActivityEntryDTO,
    field("domain", &WebActivityEntryDTO::domain),
    field("requestCount", &WebActivityEntryDTO::requestCount));

MIRELANE_RECORD_CODING(WebActivityResponse,
    field("window", &WebActivityResponse::window),
    field("entries", &WebActivityResponse::entries));
