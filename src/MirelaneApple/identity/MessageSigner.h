#pragma once

#include <optional>
#include <string_view>

#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelaneApple/wire/MLEnvelope.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// Wraps payloads into signed envelopes with the device key, and checks them.
// The signature covers the payload bytes followed by the signing time as an
// IEEE 754 double of seconds since 1970, least significant byte first, so a
// timestamp that loses precision on the way no longer verifies.
class MessageSigner {
public:
    explicit MessageSigner(KeyPair keyPair, const Clock& clock = Clock::system())
        : keyPair_(std::move(keyPair)), clock_(&clock) {}

    const KeyPair& keyPair() const { return keyPair_; }

    // Signs payload at the current time. The recipient key is accepted for
    // the callers' convenience; it is neither signed nor stored.
    MLEnvelope sign(crypto::ByteView payload, std::optional<std::string_view> recipientPublicKey = std::nullopt) const;

    // True only when the sender key, payload and signature are strict base64,
    // the key is 32 bytes and the signature is valid for the payload and
    // timestamp. Never fails otherwise.
    static bool verify(const MLEnvelope& envelope);

    // The bytes a signature covers: payload, then the 8-byte little-endian double.
    static crypto::Bytes signedMessage(crypto::ByteView payload, Date timestamp);

private:
    KeyPair keyPair_;
    const Clock* clock_;
};

}  // namespace mirelane
