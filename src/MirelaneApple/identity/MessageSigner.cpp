#include "MirelaneApple/identity/MessageSigner.h"

#include <bit>
#include <cstdint>

#include "MirelaneApple/identity/Base64.h"

namespace mirelane {

crypto::Bytes MessageSigner::signedMessage(crypto::ByteView payload, Date timestamp) {
    crypto::Bytes out(payload.begin(), payload.end());
    const auto bits = std::bit_cast<std::uint64_t>(toUnixSeconds(timestamp));
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return out;
}

MLEnvelope MessageSigner::sign(crypto::ByteView payload, std::optional<std::string_view>) const {
    const Date now = clock_->now();
    const auto signature = keyPair_.sign(signedMessage(payload, now));
    MLEnvelope envelope;
    envelope.senderPublicKey = keyPair_.publicKeyBase64();
    envelope.payload = base64::encode(payload);
    envelope.signature = base64::encode(crypto::ByteView(signature));
    envelope.timestamp = now;
    return envelope;
}

bool MessageSigner::verify(const MLEnvelope& envelope) {
    const auto key = base64::decode(envelope.senderPublicKey);
    const auto payload = base64::decode(envelope.payload);
    const auto signature = base64::decode(envelope.signature);
    if (!key || !payload || !signature || key->size() != KeyPair::publicKeySize) return false;
    return KeyPair::verify(*signature, signedMessage(*payload, envelope.timestamp), *key);
}

}  // namespace mirelane
