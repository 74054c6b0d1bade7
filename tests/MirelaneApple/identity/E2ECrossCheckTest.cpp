// End-to-end sealing checked against python3-cryptography: what the device
// seals, the phone's computation opens, and the reverse.
#include <gtest/gtest.h>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/E2ECrypto.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelaneApple/identity/MessageSigner.h"
#include "MirelaneApple/identity/PairJWT.h"
#include "MirelaneApple/identity/PythonCrossCheck.h"

namespace mirelane {
namespace {

class E2ECrossCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = testing::pythonCrossCheckUnavailable()) GTEST_SKIP() << *why;
    }
    static std::string b64(crypto::ByteView v) { return base64::encode(v); }
    KeyPair device = KeyPair::generate(), parent = KeyPair::generate();
};

TEST_F(E2ECrossCheck, PublicKeysAgree) {
    auto out = testing::runPythonCrossCheck({{"op", "pub"}, {"seed", b64(device.seed())}});
    EXPECT_EQ(out.value("pub", ""), device.publicKeyBase64());
}

TEST_F(E2ECrossCheck, DeviceSealsAndThePhoneOpens) {
    const std::vector<std::string> plains = {std::string(), R"({"type":"blockedAttempt"})", std::string(4096, 'x')};
    nlohmann::json batch = nlohmann::json::array();
    for (const std::string& plain : plains) {
        auto key = E2ECrypto::deriveSharedSecret(device, parent.publicKey());
        ASSERT_TRUE(key);
        auto sealed = E2ECrypto::encrypt(crypto::view(plain), *key);
        ASSERT_TRUE(sealed);
        batch.push_back({{"op", "open"},
                         {"seed", b64(parent.seed())},
                         {"peer", device.publicKeyBase64()},
                         {"salt", std::string(E2ECrypto::hkdfSalt)},
                         {"sealed", b64(*sealed)}});
    }
    auto out = testing::runPythonCrossCheck(batch);
    ASSERT_EQ(out.size(), plains.size());
    for (std::size_t i = 0; i < plains.size(); ++i) {
        EXPECT_EQ(out[i].value("plaintext", "?"), b64(crypto::view(plains[i]))) << i;
    }
}

TEST_F(E2ECrossCheck, PhoneSealsAndTheDeviceOpens) {
    const std::string plain = R"({"command":"lock"})";
    auto out = testing::runPythonCrossCheck({{"op", "seal"},
                                             {"seed", b64(parent.seed())},
                                             {"peer", device.publicKeyBase64()},
                                             {"salt", std::string(E2ECrypto::hkdfSalt)},
                                             {"plaintext", b64(crypto::view(plain))}});
    auto sealed = base64::decode(out.value("sealed", ""));
    ASSERT_TRUE(sealed);
    auto key = E2ECrypto::deriveSharedSecret(device, parent.publicKey());
    auto opened = E2ECrypto::decrypt(*sealed, *key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
}

TEST_F(E2ECrossCheck, PairingTokenVerifiesThere) {
    const std::string token = PairJWT::sign(device, 600, "5F1C2A9E-0B7D-4C3E-9A61-2F8E4D7C1B90");
    const auto dot = token.find('.'), dot2 = token.rfind('.');
    const std::string claims = "{\"exp\":1,\"iss\":\"" + device.publicKeyBase64() + "\",\"jti\":\"N\",\"scope\":\"pair\"}";
    const std::string altered = token.substr(0, dot + 1) + base64::encodeUrl(claims) + token.substr(dot2);
    auto both = testing::runPythonCrossCheck(nlohmann::json::array(
        {{{"op", "jwt"}, {"token", token}}, {{"op", "jwt"}, {"token", altered}}}));
    ASSERT_EQ(both.size(), 2u);
    auto out = both[0];
    EXPECT_EQ(out.value("valid", false), true);
    EXPECT_EQ(out["header"], nlohmann::json({{"alg", "EdDSA"}, {"typ", "JWT"}}));
    EXPECT_EQ(out["claims"].value("iss", ""), device.publicKeyBase64());
    EXPECT_EQ(out["claims"].value("scope", ""), "pair");
    EXPECT_EQ(out["claims"].value("jti", ""), "5F1C2A9E-0B7D-4C3E-9A61-2F8E4D7C1B90");
    // And a token whose claims were altered does not.
    EXPECT_EQ(both[1].value("valid", true), false);
}

TEST_F(E2ECrossCheck, SignedEnvelopeVerifiesThere) {
    const MessageSigner signer(device);
    const MLEnvelope env = signer.sign(crypto::view(R"({"kind":"hello"})"));
    nlohmann::json envelope = {
        {"senderPublicKey", env.senderPublicKey}, {"payload", env.payload}, {"signature", env.signature}};
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.17g", toUnixSeconds(env.timestamp));
    const double exact = std::strtod(seconds, nullptr);
    auto out = testing::runPythonCrossCheck(
        nlohmann::json::array({{{"op", "envelope"}, {"envelope", envelope}, {"timestamp", exact}},
                               {{"op", "envelope"}, {"envelope", envelope}, {"timestamp", exact + 1}}}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].value("valid", false), true);
    EXPECT_EQ(out[1].value("valid", true), false);
}

}  // namespace
}  // namespace mirelane
