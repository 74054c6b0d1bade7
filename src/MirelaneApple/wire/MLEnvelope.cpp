#include "MirelaneApple/wire/MLEnvelope.h"

#include <sodium.h>

#include "MirelaneApple/coding/RecordCodingDetail.h"

namespace mirelane {

std::optional<std::string> MLEnvelope::payloadBytes() const {
    std::string out(payload.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Standard alphabet with its fill; nothing ignored, so white space and line
    // breaks make the text invalid, and the whole text must be consumed.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), payload.data(), payload.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != payload.data() + payload.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace mirelane

MIRELANE_RECORD_CODING(MLEnvelope,
                       field("senderPublicKey", &MLEnvelope::senderPublicKey),
                       field("payload", &MLEnvelope::payload),
                       field("signature", &MLEnvelope::signature),
                       field("timestamp", &MLEnvelope::timestamp));
