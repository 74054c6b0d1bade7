#pragma once

// The body of POST /debug-disarm. Any layer text decodes; the route refuses
// the ones it does not know ("filter", "es", "dns", "chromePrefs").

#include <string>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

struct DebugDisarmRequest {
    std::string layer;
    bool disarmed = false;
};

MIRELANE_DECLARE_CODABLE(DebugDisarmRequest);

}  // namespace mirelane
