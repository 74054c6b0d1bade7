#include <gtest/gtest.h>

#include <sodium.h>

#include <random>

#include "MirelaneApple/identity/Base64.h"
#include "MirelanePlatform/base/Files.h"
#include "MirelanePlatform/sim/SimPackageVerifier.h"
#include "support/TempRoot.h"

using namespace mirelane;
using namespace mirelane::testing;

namespace {

struct SigningKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    SigningKey() {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
    }
    std::string publicBase64() const { return base64::encode(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk)); }
    std::string sign(std::string_view data) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk);
        return base64::encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
    }
};

}  // namespace

TEST(SimPackageVerifier, AcceptsOnlyAPackageSignedByTheConfiguredKey) {
    TempDir dir;
    const auto package = dir.path() / "Mirelane-1.0.2-430.pkg";
    const std::string bytes = "xar!package bytes";
    ASSERT_TRUE(files::writeFileAtomically(package, bytes, 0644).has_value());
    SigningKey key, other;
    SimPackageVerifier verifier(key.publicBase64());

    EXPECT_TRUE(verifier.verify(package, key.sign(bytes)).has_value());

    struct Case {
        const char* name;
        std::optional<std::string> signature;
        std::string reason;
    };
    const std::vector<Case> refused = {
        {"tampered package", key.sign(bytes + "!"), "package signature invalid"},
        {"another key", other.sign(bytes), "package signature invalid"},
        {"no signature", std::nullopt, "package signature missing"},
        {"not base64", std::string("not base64!"), "package signature malformed"},
        {"short signature", base64::encode(std::string_view("abc")), "package signature malformed"},
    };
    for (const auto& c : refused) {
        auto result = verifier.verify(package, c.signature);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), c.reason) << c.name;
    }

    auto missing = verifier.verify(dir.path() / "absent.pkg", key.sign(bytes));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().rfind("package unreadable: ", 0), 0u) << missing.error();
}

TEST(SimPackageVerifier, RefusesEverythingWithoutAUsableKey) {
    TempDir dir;
    const auto package = dir.path() / "p.pkg";
    ASSERT_TRUE(files::writeFileAtomically(package, "x", 0644).has_value());
    SigningKey key;
    for (const auto& setting : std::vector<std::optional<std::string>>{std::nullopt, "", "AAAA", "not base64"}) {
        SimPackageVerifier verifier(setting);
        auto result = verifier.verify(package, key.sign("x"));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "package signing key not configured");
    }
}

// The package is read in pieces, so its check is made without libsodium's
// one-shot verifier: the two must agree on every signature, good or forged,
// across the read size (1 MiB) and for the forms libsodium refuses on sight.
TEST(SimPackageVerifier, AgreesWithLibsodiumOnGoodAndForgedSignatures) {
    TempDir dir;
    const auto package = dir.path() / "p.pkg";
    SigningKey key;
    SimPackageVerifier verifier(key.publicBase64());
    auto raw = [](const std::string& b64) { return *base64::decode(b64); };
    auto b64 = [](const std::vector<std::uint8_t>& bytes) {
        return base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    };
    // The group order, little-endian: S + L names the same point but is not canonical.
    static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    auto plusOrder = [](std::vector<std::uint8_t> sig) {
        unsigned carry = 0;
        for (std::size_t i = 0; i < 32; ++i) {
            carry += sig[32 + i] + kOrder[i];
            sig[32 + i] = static_cast<std::uint8_t>(carry);
            carry >>= 8;
        }
        return sig;
    };
    std::vector<std::uint8_t> identity(32, 0);
    identity[0] = 1;  // the neutral point, of small order
    std::mt19937 random(7);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20, (std::size_t{1} << 20) + 7,
                                   std::size_t{3} << 20}) {
        std::string bytes(size, '\0');
        for (auto& c : bytes) c = static_cast<char>(random());
        ASSERT_TRUE(files::writeFileAtomically(package, bytes, 0644).has_value());
        const auto good = raw(key.sign(bytes));
        std::vector<std::pair<std::string, std::vector<std::uint8_t>>> signatures{{"good", good}};
        for (const std::size_t at : {0u, 31u, 32u, 63u}) {
            auto flipped = good;
            flipped[at] ^= 0x01;
            signatures.push_back({"bit flipped at " + std::to_string(at), flipped});
        }
        signatures.push_back({"S plus the group order", plusOrder(good)});
        auto smallR = good;
        std::copy(identity.begin(), identity.end(), smallR.begin());
        signatures.push_back({"R of small order", smallR});
        signatures.push_back({"all zero", std::vector<std::uint8_t>(64, 0)});
        for (const auto& [name, sig] : signatures) {
            const bool sodium = crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                                            bytes.size(), key.pk) == 0;
            EXPECT_EQ(verifier.verify(package, b64(sig)).has_value(), sodium) << name << ", " << size << " bytes";
            EXPECT_EQ(sodium, name == "good") << name;
        }
    }
}
