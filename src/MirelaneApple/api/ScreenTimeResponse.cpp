#include "MirelaneApple/api/ScreenTimeResponse.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(ScreenTimeResponse,
    field("totalMinutes", &ScreenTimeResponse::totalMinutes),
    field("apps", &ScreenTimeResponse::apps));
