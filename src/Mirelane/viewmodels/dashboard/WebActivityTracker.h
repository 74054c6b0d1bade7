#pragma once

// The app's store of per-domain browsing statistics. The summary page's
// chat-service rows read the estimated minutes of a few domains from a map of
// these records; nothing in the app creates a tracker or fills such a map
// yet, so that map stays empty. Only the record and the store's fields exist:
// how a tracker would gather and keep its statistics is not decided.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class ExecutorTimer;

class WebActivityTracker {
public:
    // One domain's statistics; all four members are required when read.
    struct DomainStat {
        std::int64_t requestCount = 0;
        Date firstSeen{};
        Date lastSeen{};
        std::int64_t estimatedMinutes = 0;
        bool operator==(const DomainStat&) const = default;
    };

    std::map<std::string, DomainStat> domainStats;
    std::string storageKey;
    std::shared_ptr<ExecutorTimer> pollTimer;
    std::uint64_t lastReadOffset = 0;
};

MIRELANE_DECLARE_CODABLE(WebActivityTracker::DomainStat);

}  // namespace mirelane
