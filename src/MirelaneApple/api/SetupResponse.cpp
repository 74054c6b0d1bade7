#include "MirelaneApple/api/SetupResponse.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(SetupResponse,
    field("success", &SetupResponse::success),
    optionalField("error", &SetupResponse::error),
    optionalField("bundleRemovalNote", &SetupResponse::bundleRemovalNote),
    optionalField("requiresParentLogin", &SetupResponse::requiresParentLogin));
