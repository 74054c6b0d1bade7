#pragma once

// Part of the library's vocabulary only: no route or file carries it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

struct UsageSnapshot {
    std::string date;
    std::map<std::string, std::int64_t> appUsage;
    std::optional<std::string> activeApp;
};

MIRELANE_DECLARE_CODABLE(UsageSnapshot);

}  // namespace mirelane
