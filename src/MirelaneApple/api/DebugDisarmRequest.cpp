#include "MirelaneApple/api/DebugDisarmRequest.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(DebugDisarmRequest,
    field("layer", &DebugDisarmRequest::layer),
    field("disarmed", &DebugDisarmRequest::disarmed));
