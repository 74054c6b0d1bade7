#pragma once

// The reply of GET /screen-time: today's total minutes and the top apps, each
// a map of texts ("bundleId", and "minutes" as decimal text).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

struct ScreenTimeResponse {
    std::int64_t totalMinutes = 0;
    std::vector<std::map<std::string, std::string>> apps;
};

MIRELANE_DECLARE_CODABLE(ScreenTimeResponse);

}  // namespace mirelane
