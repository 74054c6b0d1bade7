#include "MirelaneApple/identity/E2ECrypto.h"

#include <gtest/gtest.h>

#include "MirelaneApple/identity/IdentityTestSupport.h"
#include "MirelaneApple/identity/KeyPair.h"

namespace mirelane {
namespace {

using testing::unhex;
using E2EError = E2ECrypto::E2EError;
using crypto::CryptoError;

std::vector<std::uint8_t> pub(const KeyPair& kp) { return {kp.publicKey().begin(), kp.publicKey().end()}; }

TEST(E2ECrypto, BothSidesDeriveTheSameKey) {
    const auto device = KeyPair::generate(), parent = KeyPair::generate(), other = KeyPair::generate();
    auto onDevice = E2ECrypto::deriveSharedSecret(device, pub(parent));
    auto onPhone = E2ECrypto::deriveSharedSecret(parent, pub(device));
    ASSERT_TRUE(onDevice);
    ASSERT_TRUE(onPhone);
    EXPECT_EQ(*onDevice, *onPhone);
    EXPECT_EQ(onDevice->bytes().size(), 32u);
    EXPECT_FALSE(*onDevice == *E2ECrypto::deriveSharedSecret(device, pub(other)));
}

// The derivation as the phone computes it, step by step from the primitives:
// converted keys, X25519, HKDF-SHA256 with the shared salt and no info.
TEST(E2ECrypto, DerivationIsConversionAgreementAndHkdf) {
    const auto device = KeyPair::generate(), parent = KeyPair::generate();
    auto devX = E2ECrypto::ed25519PrivateKeyToX25519(device);
    auto parentXPub = E2ECrypto::ed25519PublicKeyToX25519(pub(parent));
    ASSERT_TRUE(devX);
    ASSERT_TRUE(parentXPub);
    auto shared = crypto::x25519(devX->bytes(), *parentXPub);
    ASSERT_TRUE(shared);
    auto expected = crypto::hkdfSha256(shared->bytes(), crypto::view("mirelane-e2e-v1"), {}, 32);
    EXPECT_EQ(E2ECrypto::hkdfSalt.size(), 15u);
    EXPECT_EQ(testing::hexOf(E2ECrypto::deriveSharedSecret(device, pub(parent))->bytes()), testing::hexOf(*expected));
    // The converted private key is the hashed, clamped seed; its public key is
    // the converted Ed25519 public key.
    auto devXPub = E2ECrypto::ed25519PublicKeyToX25519(pub(device));
    EXPECT_EQ(crypto::x25519Base(std::span<const std::uint8_t, 32>(devX->data(), 32)), *devXPub);
}

TEST(E2ECrypto, PeerKeyErrors) {
    const auto device = KeyPair::generate();
    // A point of order 8 and a non-canonical encoding (y = p): both 32 bytes,
    // neither an acceptable key.
    const auto smallOrder = unhex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa");
    const auto nonCanonical = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
    const std::vector<std::uint8_t> identity = unhex("0100000000000000000000000000000000000000000000000000000000000000");
    struct Case {
        std::vector<std::uint8_t> key;
        E2EError error;
    };
    const Case cases[] = {
        {std::vector<std::uint8_t>(31, 7), E2EError::invalidPublicKey},
        {std::vector<std::uint8_t>(33, 7), E2EError::invalidPublicKey},
        {{}, E2EError::invalidPublicKey},
        {smallOrder, E2EError::conversionFailed},
        {nonCanonical, E2EError::conversionFailed},
        {identity, E2EError::conversionFailed},
        {std::vector<std::uint8_t>(32, 0), E2EError::conversionFailed},
    };
    for (const auto& c : cases) {
        auto converted = E2ECrypto::ed25519PublicKeyToX25519(c.key);
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error(), c.error) << testing::hexOf(c.key);
        auto derived = E2ECrypto::deriveSharedSecret(device, c.key);
        ASSERT_FALSE(derived);
        EXPECT_EQ(std::get<E2EError>(derived.error()), c.error);
    }
    EXPECT_EQ(describe(E2ECrypto::Error(E2EError::conversionFailed)), "conversionFailed");
}

class Sealing : public ::testing::Test {
protected:
    KeyPair device = KeyPair::generate(), parent = KeyPair::generate(), otherParent = KeyPair::generate();
    SymmetricKey key = *E2ECrypto::deriveSharedSecret(device, pub(parent));
    SymmetricKey otherKey = *E2ECrypto::deriveSharedSecret(device, pub(otherParent));
};

TEST_F(Sealing, LayoutAndFreshNonces) {
    auto empty = E2ECrypto::encrypt({}, key);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 28u);
    EXPECT_EQ(E2ECrypto::decrypt(*empty, key)->size(), 0u);

    const std::string report = R"({"type":"appUsage"})";
    auto a = E2ECrypto::encrypt(crypto::view(report), key), b = E2ECrypto::encrypt(crypto::view(report), key);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), report.size() + 28);
    EXPECT_NE(*a, *b);
    EXPECT_NE(std::vector<std::uint8_t>(a->begin(), a->begin() + 12), std::vector<std::uint8_t>(b->begin(), b->begin() + 12));
    for (const auto& sealed : {*a, *b}) {
        auto opened = E2ECrypto::decrypt(sealed, key);
        ASSERT_TRUE(opened);
        EXPECT_EQ(std::string(opened->begin(), opened->end()), report);
        // Nonce first, then ciphertext and tag exactly as AES-256-GCM gives them.
        auto body = crypto::aes256GcmSeal(key.bytes(), std::span(sealed).first(12), crypto::view(report));
        EXPECT_EQ(std::vector<std::uint8_t>(sealed.begin() + 12, sealed.end()), *body);
    }
}

TEST_F(Sealing, OpeningFailures) {
    const std::string report(100, 'r');
    const auto sealed = *E2ECrypto::encrypt(crypto::view(report), key);
    EXPECT_EQ(E2ECrypto::decrypt(std::vector<std::uint8_t>(27, 0), key).error(), CryptoError::incorrectParameterSize);
    EXPECT_EQ(E2ECrypto::decrypt({}, key).error(), CryptoError::incorrectParameterSize);
    EXPECT_EQ(E2ECrypto::decrypt(std::vector<std::uint8_t>(28, 0), key).error(), CryptoError::authenticationFailure);
    EXPECT_EQ(E2ECrypto::decrypt(sealed, otherKey).error(), CryptoError::authenticationFailure);
    // Every single flipped bit, in nonce, ciphertext and tag.
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        auto altered = sealed;
        altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        auto r = E2ECrypto::decrypt(altered, key);
        ASSERT_FALSE(r) << "bit " << bit;
        EXPECT_EQ(r.error(), CryptoError::authenticationFailure);
    }
    // Truncated or extended boxes fail too.
    EXPECT_FALSE(E2ECrypto::decrypt(std::span(sealed).first(sealed.size() - 1), key));
    auto longer = sealed;
    longer.push_back(0);
    EXPECT_FALSE(E2ECrypto::decrypt(longer, key));
    EXPECT_EQ(SymmetricKey::fromBytes(std::vector<std::uint8_t>(31)).error(), CryptoError::incorrectKeySize);
}

}  // namespace
}  // namespace mirelane
