#pragma once

// The form of the reply of POST /pairing-data.

#include <string>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

struct PairingDataResponse {
    std::string pairingData;
};

MIRELANE_DECLARE_CODABLE(PairingDataResponse);

}  // namespace mirelane
