#include "MirelaneApple/identity/PairJWT.h"

#include <cmath>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/RecordCodingDetail.h"
#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/Base64.h"

namespace mirelane {

const char* describe(PairJWT::Error error) {
    switch (error) {
        case PairJWT::Error::malformed: return "malformed";
        case PairJWT::Error::unsupportedAlgorithm: return "unsupportedAlgorithm";
        case PairJWT::Error::invalidSignature: return "invalidSignature";
        case PairJWT::Error::expired: return "expired";
        case PairJWT::Error::wrongScope: return "wrongScope";
        case PairJWT::Error::invalidIssuer: return "invalidIssuer";
    }
    return "PairJWT.Error";
}

std::string describe(const PairJWT::VerifyError& error) {
    if (const auto* e = std::get_if<PairJWT::Error>(&error)) return describe(*e);
    return std::get<DecodingError>(error).text();
}

namespace {

// A JSON string literal. Texts that need no escaping come out exactly as
// given; anything else is escaped, so no nonce can add or change a claim.
std::string jsonString(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::int64_t truncatedSeconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
    constexpr double hi = 9.2233720368547748e18;  // the first double above INT64_MAX
    if (seconds <= lo) return std::numeric_limits<std::int64_t>::min();
    if (seconds >= hi) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::trunc(seconds));
}

std::string_view asText(const std::vector<std::uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::string PairJWT::sign(const KeyPair& privateKey, double lifetimeSeconds, std::string_view nonce,
                          const Clock& clock) {
    const std::int64_t exp = truncatedSeconds(toUnixSeconds(clock.now()) + lifetimeSeconds);
    const std::string claims = "{\"exp\":" + std::to_string(exp) + ",\"iss\":" + jsonString(privateKey.publicKeyBase64()) +
                               ",\"jti\":" + jsonString(nonce) + ",\"scope\":" + jsonString(scope) + "}";
    std::string signingInput = base64::encodeUrl(headerText) + "." + base64::encodeUrl(claims);
    const auto signature = privateKey.sign(crypto::view(signingInput));
    return signingInput + "." + base64::encodeUrl(crypto::ByteView(signature));
}

std::expected<PairJWT::Claims, PairJWT::VerifyError> PairJWT::verify(std::string_view token, Date now) {
    auto fail = [](Error e) { return std::unexpected(VerifyError(e)); };

    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dot = token.find('.', start);
        parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) return fail(Error::malformed);

    const auto headerBytes = base64::decodeUrl(parts[0]);
    const auto claimsBytes = base64::decodeUrl(parts[1]);
    const auto signature = base64::decodeUrl(parts[2]);
    if (!headerBytes || !claimsBytes || !signature) return fail(Error::malformed);

    auto header = plainJSONDecoder().decode<Header>(asText(*headerBytes));
    if (!header) return std::unexpected(VerifyError(std::move(header.error())));
    if (header->alg != "EdDSA") return fail(Error::unsupportedAlgorithm);

    auto raw = plainJSONDecoder().decode<Raw>(asText(*claimsBytes));
    if (!raw) return std::unexpected(VerifyError(std::move(raw.error())));
    if (raw->scope != scope) return fail(Error::wrongScope);
    if (raw->exp <= toUnixSecondsFloor(now)) return fail(Error::expired);

    const auto issuer = base64::decode(raw->iss);
    if (!issuer || issuer->size() != KeyPair::publicKeySize) return fail(Error::invalidIssuer);

    const std::size_t signedLength = parts[0].size() + 1 + parts[1].size();
    if (!KeyPair::verify(*signature, crypto::view(token.substr(0, signedLength)), *issuer)) {
        return fail(Error::invalidSignature);
    }
    return Claims{std::move(raw->iss), std::move(raw->jti), raw->exp, std::move(raw->scope)};
}

}  // namespace mirelane

MIRELANE_RECORD_CODING(PairJWT::Header, field("alg", &PairJWT::Header::alg));
MIRELANE_RECORD_CODING(PairJWT::Raw,
                       field("iss", &PairJWT::Raw::iss),
                       field("jti", &PairJWT::Raw::jti),
                       field("exp", &PairJWT::Raw::exp),
                       field("scope", &PairJWT::Raw::scope));
