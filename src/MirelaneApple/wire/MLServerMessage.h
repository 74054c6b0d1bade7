#pragma once

#include <optional>
#include <string>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/wire/MLEnvelope.h"

namespace mirelane {

// A message as the server delivers it: its id, the signed envelope and an
// optional expiry.
struct MLServerMessage {
    std::string messageId;
    MLEnvelope envelope;
    std::optional<Date> expiresAt;
};
MIRELANE_DECLARE_CODABLE(MLServerMessage);

}  // namespace mirelane
