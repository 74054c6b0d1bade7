#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// What a child device hands to a parent's phone for pairing.
struct MLPairingPayload {
    std::string childPublicKey;
    std::string serverURL;
    std::string pairingToken;
    std::string deviceName;

    // JSON through wireJSONEncoder / wireJSONDecoder, errors passed on.
    std::expected<std::string, EncodingError> toJSON() const;
    static Decoded<MLPairingPayload> fromJSON(std::string_view json);
};
MIRELANE_DECLARE_CODABLE(MLPairingPayload);

}  // namespace mirelane
