#include "Siftwall/FilterPolicy.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"

MIRELANE_RECORD_CODING(mirelane::FilterPolicy,
                       field("blockedDomains", &FilterPolicy::blockedDomains),
                       field("blockedCategories", &FilterPolicy::blockedCategories),
                       field("blockedAppTeamIds", &FilterPolicy::blockedAppTeamIds),
                       field("competitionMode", &FilterPolicy::competitionMode),
                       optionalField("dormantMode", &FilterPolicy::dormantMode),
                       optionalField("allowedDomains", &FilterPolicy::allowedDomains),
                       optionalField("safeSearchBypassDomains", &FilterPolicy::safeSearchBypassDomains),
                       optionalField("gamingSiteDomains", &FilterPolicy::gamingSiteDomains),
                       optionalField("browserAppNames", &FilterPolicy::browserAppNames));

namespace mirelane {

Decoded<FilterPolicy> FilterPolicy::decode(std::string_view bytes) {
    return plainJSONDecoder().decode<FilterPolicy>(bytes);
}

}  // namespace mirelane
