#include "MirelaneApple/wire/MLPairingPayload.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"

namespace mirelane {

std::expected<std::string, EncodingError> MLPairingPayload::toJSON() const { return wireJSONEncoder().encode(*this); }

Decoded<MLPairingPayload> MLPairingPayload::fromJSON(std::string_view json) {
    return wireJSONDecoder().decode<MLPairingPayload>(json);
}

}  // namespace mirelane

MIRELANE_RECORD_CODING(MLPairingPayload,
                       field("childPublicKey", &MLPairingPayload::childPublicKey),
                       field("serverURL", &MLPairingPayload::serverURL),
                       field("pairingToken", &MLPairingPayload::pairingToken),
                       field("deviceName", &MLPairingPayload::deviceName));
