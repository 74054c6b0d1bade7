#include "MirelaneApple/identity/PairJWT.h"

#include <gtest/gtest.h>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/PairEnvelope.h"
#include "support/FakeClock.h"

namespace mirelane {
namespace {

using Error = PairJWT::Error;
constexpr std::int64_t T = 1'767'225'600;  // 2026-01-01 00:00:00 UTC

// A token of any header and claims text, signed by `signer` the way sign() does.
std::string forge(std::string_view header, std::string_view claims, const KeyPair& signer) {
    const std::string input = base64::encodeUrl(header) + "." + base64::encodeUrl(claims);
    const auto sig = signer.sign(crypto::view(input));
    return input + "." + base64::encodeUrl(crypto::ByteView(sig));
}

std::string claimsText(const KeyPair& issuer, std::int64_t exp, std::string_view scope = "pair") {
    return "{\"exp\":" + std::to_string(exp) + ",\"iss\":\"" + issuer.publicKeyBase64() +
           "\",\"jti\":\"N\",\"scope\":\"" + std::string(scope) + "\"}";
}

TEST(PairJWT, MintedTokenHasTheFixedFormAndVerifies) {
    testing::FakeClock clock(fromUnixSeconds(T + 0.7));
    const auto kp = KeyPair::generate();
    const std::string token = PairJWT::sign(kp, 600, "5F1C2A9E-0B7D-4C3E-9A61-2F8E4D7C1B90", clock);
    const auto first = token.find('.'), second = token.find('.', first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos);
    const auto header = base64::decodeUrl(std::string_view(token).substr(0, first));
    EXPECT_EQ(std::string(header->begin(), header->end()), R"({"alg":"EdDSA","typ":"JWT"})");
    const auto claims = base64::decodeUrl(std::string_view(token).substr(first + 1, second - first - 1));
    EXPECT_EQ(std::string(claims->begin(), claims->end()),
              "{\"exp\":" + std::to_string(T + 600) + ",\"iss\":\"" + kp.publicKeyBase64() +
                  "\",\"jti\":\"5F1C2A9E-0B7D-4C3E-9A61-2F8E4D7C1B90\",\"scope\":\"pair\"}");
    EXPECT_EQ(base64::decodeUrl(std::string_view(token).substr(second + 1))->size(), 64u);

    auto ok = PairJWT::verify(token, fromUnixSeconds(T + 599.9));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (PairJWT::Claims{kp.publicKeyBase64(), "5F1C2A9E-0B7D-4C3E-9A61-2F8E4D7C1B90", T + 600, "pair"}));
    auto late = PairJWT::verify(token, fromUnixSeconds(T + 600.0));
    ASSERT_FALSE(late);
    EXPECT_EQ(std::get<Error>(late.error()), Error::expired);
}

TEST(PairJWT, NonceCannotInjectClaims) {
    testing::FakeClock clock(fromUnixSeconds(T));
    const auto kp = KeyPair::generate();
    const std::string token = PairJWT::sign(kp, 60, R"(x","scope":"admin)", clock);
    auto ok = PairJWT::verify(token, fromUnixSeconds(T));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->jti, R"(x","scope":"admin)");
    EXPECT_EQ(ok->scope, "pair");
}

TEST(PairJWT, VerificationErrors) {
    const auto a = KeyPair::generate(), b = KeyPair::generate();
    const Date now = fromUnixSeconds(T);
    const std::string header(PairJWT::headerText);
    const std::string good = forge(header, claimsText(a, T + 60), a);
    const std::string shortIssuer = "{\"exp\":" + std::to_string(T + 60) + ",\"iss\":\"" +
                                    base64::encode(std::string(31, 'i')) + "\",\"jti\":\"N\",\"scope\":\"pair\"}";
    const std::string badIssuer = "{\"exp\":" + std::to_string(T + 60) +
                                  ",\"iss\":\"not base64!\",\"jti\":\"N\",\"scope\":\"pair\"}";
    std::string flipped = good;
    flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
    const std::string goodHead = good.substr(0, good.find('.'));

    struct Case {
        const char* what;
        std::string token;
        Error error;
    };
    const Case cases[] = {
        {"four parts", good + ".AAAA", Error::malformed},
        {"two parts", good.substr(0, good.rfind('.')), Error::malformed},
        {"no dot", "abc", Error::malformed},
        {"part length 1 mod 4", goodHead + "A" + good.substr(goodHead.size()), Error::malformed},
        {"not base64url", "*" + good.substr(1), Error::malformed},
        {"other algorithm, valid signature", forge(R"({"alg":"ES256","typ":"JWT"})", claimsText(a, T + 60), a),
         Error::unsupportedAlgorithm},
        {"algorithm case", forge(R"({"alg":"eddsa"})", claimsText(a, T + 60), a), Error::unsupportedAlgorithm},
        {"other scope, even expired and signed by another key", forge(header, claimsText(a, T - 60, "admin"), b),
         Error::wrongScope},
        {"expired at exp", forge(header, claimsText(a, T), a), Error::expired},
        {"issuer of 31 bytes", forge(header, shortIssuer, a), Error::invalidIssuer},
        {"issuer not base64", forge(header, badIssuer, a), Error::invalidIssuer},
        {"signed by A with B as issuer", forge(header, claimsText(b, T + 60), a), Error::invalidSignature},
        {"altered signature", flipped, Error::invalidSignature},
        {"altered claims", goodHead + "." + base64::encodeUrl(claimsText(a, T + 61)) + good.substr(good.rfind('.')),
         Error::invalidSignature},
    };
    for (const auto& c : cases) {
        auto r = PairJWT::verify(c.token, now);
        ASSERT_FALSE(r) << c.what;
        ASSERT_TRUE(std::holds_alternative<Error>(r.error())) << c.what << ": " << describe(r.error());
        EXPECT_EQ(std::get<Error>(r.error()), c.error) << c.what;
    }
    EXPECT_TRUE(PairJWT::verify(good, now));
    // Extra header members are ignored.
    EXPECT_TRUE(PairJWT::verify(forge(R"({"typ":"JWT","alg":"EdDSA","kid":"1"})", claimsText(a, T + 60), a), now));
}

TEST(PairJWT, UndecodableJsonRaisesTheDecodersError) {
    const auto a = KeyPair::generate();
    const Date now = fromUnixSeconds(T);
    const std::string header(PairJWT::headerText);
    const std::string goodHead = base64::encodeUrl(header);
    struct Case {
        const char* what;
        std::string token;
        DecodingError::Kind kind;
    };
    const Case cases[] = {
        {"empty claims part", goodHead + "..AAAA", DecodingError::Kind::dataCorrupted},
        {"header not JSON", forge("alg=EdDSA", claimsText(a, T + 60), a), DecodingError::Kind::dataCorrupted},
        {"header without alg", forge(R"({"typ":"JWT"})", claimsText(a, T + 60), a), DecodingError::Kind::keyNotFound},
        {"exp as a text of digits",
         forge(header, "{\"exp\":\"" + std::to_string(T + 60) + "\",\"iss\":\"" + a.publicKeyBase64() +
                           "\",\"jti\":\"N\",\"scope\":\"pair\"}",
               a),
         DecodingError::Kind::typeMismatch},
        {"claims without jti", forge(header, "{\"exp\":1,\"iss\":\"x\",\"scope\":\"pair\"}", a),
         DecodingError::Kind::keyNotFound},
    };
    for (const auto& c : cases) {
        auto r = PairJWT::verify(c.token, now);
        ASSERT_FALSE(r) << c.what;
        ASSERT_TRUE(std::holds_alternative<DecodingError>(r.error())) << c.what << ": " << describe(r.error());
        EXPECT_EQ(std::get<DecodingError>(r.error()).kind, c.kind) << c.what;
    }
}

// ---------------------------------------------------------------- envelope

TEST(PairEnvelope, EncodesBareTokenWithoutNames) {
    EXPECT_EQ(PairEnvelope::make("a.b.c", "", "").encode(), "a.b.c");
    EXPECT_EQ(PairEnvelope::make("a.b.c", std::nullopt, std::nullopt).encode(), "a.b.c");
    const auto env = PairEnvelope::make("a.b.c", "", "");
    EXPECT_FALSE(env.deviceName());
    EXPECT_FALSE(env.kidName());
}

TEST(PairEnvelope, EncodesNamesAsJsonAndRoundTrips) {
    const auto env = PairEnvelope::make("h.c.s", "Mia's MacBook Air", "Mia/2");
    const std::string text = env.encode();
    EXPECT_NE(text.find(R"("t":"h.c.s")"), std::string::npos);
    EXPECT_NE(text.find(R"("n":"Mia's MacBook Air")"), std::string::npos);
    EXPECT_NE(text.find(R"("k":"Mia\/2")"), std::string::npos);
    EXPECT_EQ(text.find(' ', text.find('}')), std::string::npos);
    EXPECT_EQ(PairEnvelope::decode(text), env);
    const auto onlyKid = PairEnvelope::make("h.c.s", std::nullopt, "Mia");
    EXPECT_EQ(onlyKid.encode().find("\"n\""), std::string::npos);
    EXPECT_EQ(PairEnvelope::decode(onlyKid.encode()), onlyKid);
}

TEST(PairEnvelope, DecodeCases) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<PairEnvelope> expected;
    };
    const Case cases[] = {
        {"bare token with blanks", "  aaa.bbb.ccc \n", PairEnvelope{"aaa.bbb.ccc", {}, {}}},
        {"empty piece dropped when counting", "aaa..bbb.ccc", PairEnvelope{"aaa..bbb.ccc", {}, {}}},
        {"two pieces", "aaa.bbb", std::nullopt},
        {"four pieces", "a.b.c.d", std::nullopt},
        {"JSON keeps empty names", R"({"t":"x","n":"","k":""})", PairEnvelope{"x", "", ""}},
        {"JSON null names", R"({"t":"x","n":null})", PairEnvelope{"x", {}, {}}},
        {"JSON other members ignored", "\t{\"t\":\"x\",\"v\":2}\r\n", PairEnvelope{"x", {}, {}}},
        {"JSON without t, no three pieces", R"({"n":"Mac"})", std::nullopt},
        {"JSON without t, three pieces", R"({"n":"a.b.c"})", PairEnvelope{R"({"n":"a.b.c"})", {}, {}}},
        {"Unicode blanks", "\u00a0a.b.c\u2028", PairEnvelope{"a.b.c", {}, {}}},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PairEnvelope::decode(c.text), c.expected) << c.what;
}

}  // namespace
}  // namespace mirelane
