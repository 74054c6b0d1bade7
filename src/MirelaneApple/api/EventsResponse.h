#pragma once

// The reply of GET /events?offset=N: the events of events.jsonl from that byte
// offset, in file order, and the offset to continue from.

#include <cstdint>
#include <vector>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneSharedCore/EventLog.h"

namespace mirelane {

struct EventsResponse {
    std::vector<MirelaneEvent> events;
    std::uint64_t nextOffset = 0;
};

// The event record in the plain keyed form (the same members as its line in
// the event log), for records of this library that carry events.
MIRELANE_DECLARE_CODABLE(MirelaneEvent);
MIRELANE_DECLARE_CODABLE(EventsResponse);

}  // namespace mirelane
