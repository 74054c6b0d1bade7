#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// One counted visit: when (seconds since 1970, with a fraction) and the site.
struct TimedVisit {
    double ts = 0;
    std::string domain;
    bool operator==(const TimedVisit&) const = default;
};

// domain_visits.json: the day's visit counts per site and the latest visits.
struct DomainVisitSummary {
    std::string date;  // "yyyy-MM-dd", local
    std::map<std::string, std::int64_t> visits;
    std::optional<std::vector<TimedVisit>> recent;
    bool operator==(const DomainVisitSummary&) const = default;
};

MIRELANE_DECLARE_CODABLE(TimedVisit);
MIRELANE_DECLARE_CODABLE(DomainVisitSummary);

}  // namespace mirelane
