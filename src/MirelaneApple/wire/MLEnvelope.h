#pragma once

#include <optional>
#include <string>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// A signed message: base64 payload bytes, the sender's Ed25519 public key and
// signature (standard base64 with "=" fill, no line breaks), and the signing
// time. The message signer fills and checks it.
struct MLEnvelope {
    std::string senderPublicKey;
    std::string payload;
    std::string signature;
    Date timestamp{};

    // The payload bytes, strictly base64-decoded; absent when not valid base64.
    std::optional<std::string> payloadBytes() const;

    // The payload decoded from base64 and then as T with wireJSONDecoder;
    // absent when either step fails (the error is discarded).
    template <class T>
    std::optional<T> decodePayload() const {
        auto bytes = payloadBytes();
        if (!bytes) return std::nullopt;
        auto value = wireJSONDecoder().decode<T>(*bytes);
        if (!value) return std::nullopt;
        return std::move(*value);
    }
};
MIRELANE_DECLARE_CODABLE(MLEnvelope);

}  // namespace mirelane
