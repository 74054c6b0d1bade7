#include "MirelaneApple/api/EventsResponse.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"

MIRELANE_RECORD_CODING(MirelaneEvent,
    field("t", &MirelaneEvent::t),
    field("cat", &MirelaneEvent::cat),
    field("kind", &MirelaneEvent::kind),
    optionalField("target", &MirelaneEvent::target),
    optionalField("app", &MirelaneEvent::app),
    optionalField("detail", &MirelaneEvent::detail),
    optionalField("categories", &MirelaneEvent::categories),
    optionalField("via", &MirelaneEvent::via));

MIRELANE_RECORD_CODING(EventsResponse,
    field("events", &EventsResponse::events),
    field("nextOffset", &EventsResponse::nextOffset));
