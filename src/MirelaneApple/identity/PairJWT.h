#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "MirelaneApple/coding/RecordCoding.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

// The pairing token the Mac shows as a QR code: a JSON Web Token signed with
// the device key (EdDSA), whose issuer is the device's public key in standard
// base64, with an expiry, a nonce and the scope "pair". Parts are base64url
// without fill.
struct PairJWT {
    struct Claims {
        std::string iss;
        std::string jti;
        std::int64_t exp = 0;
        std::string scope;
        bool operator==(const Claims&) const = default;
    };

    enum class Error { malformed, unsupportedAlgorithm, invalidSignature, expired, wrongScope, invalidIssuer };
    // A typed token error, or the JSON decoder's error for a header or claims
    // part that does not decode.
    using VerifyError = std::variant<Error, DecodingError>;

    // The decoding records of the header and claims parts.
    struct Header {
        std::string alg;
    };
    struct Raw {
        std::string iss;
        std::string jti;
        std::int64_t exp = 0;
        std::string scope;
    };

    static constexpr std::string_view headerText = R"({"alg":"EdDSA","typ":"JWT"})";
    static constexpr std::string_view scope = "pair";

    // Mints a token valid for lifetimeSeconds from now (exp is cut toward zero
    // to whole seconds); nonce becomes jti.
    static std::string sign(const KeyPair& privateKey, double lifetimeSeconds, std::string_view nonce,
                            const Clock& clock = Clock::system());
    // Checks, in order: three parts, base64url, header, algorithm, claims,
    // scope, expiry (valid up to, not including, the second exp), issuer key,
    // signature. Proves only that the holder of the key in iss signed it.
    static std::expected<Claims, VerifyError> verify(std::string_view token, Date now);
};

const char* describe(PairJWT::Error error);
std::string describe(const PairJWT::VerifyError& error);

MIRELANE_DECLARE_CODABLE(PairJWT::Header);
MIRELANE_DECLARE_CODABLE(PairJWT::Raw);

}  // namespace mirelane
