#include "MirelaneApple/wire/MLEnvelope.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/identity/Base64.h"

namespace mirelane {

std::optional<std::string> MLEnvelope::payloadBytes() const {
    auto bytes = base64::decode(payload);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace mirelane

MIRELANE_RECORD_CODING(MLEnvelope,
                       field("senderPublicKey", &MLEnvelope::senderPublicKey),
                       field("payload", &MLEnvelope::payload),
                       field("signature", &MLEnvelope::signature),
                       field("timestamp", &MLEnvelope::timestamp));
