#include <gtest/gtest.h>

#include <sodium.h>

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
