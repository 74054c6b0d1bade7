#include "MirelaneApple/wire/MLEnvelope.h"

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/wire/StrictBase64.h"

namespace mirelane {

std::optional<std::string> MLEnvelope::payloadBytes() const { return strictBase64Decode(payload); }

}  // namespace mirelane

MIRELANE_RECORD_CODING(MLEnvelope,
                       field("senderPublicKey", &MLEnvelope::senderPublicKey),
                       field("payload", &MLEnvelope::payload),
                       field("signature", &MLEnvelope::signature),
                       field("timestamp", &MLEnvelope::timestamp));
