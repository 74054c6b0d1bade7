#include "MirelaneApple/identity/MLHandle.h"

#include <gtest/gtest.h>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/KeyPair.h"

namespace mirelane {
namespace {

TEST(MLHandle, FamilyExampleAndCaseSensitivity) {
    EXPECT_EQ(MLHandle::family("abc"), "Inspiring-Trusting-Lobster");
    EXPECT_EQ(MLHandle::adjectives()[51], "inspiring");
    EXPECT_EQ(MLHandle::adjectives()[98], "trusting");
    EXPECT_EQ(MLHandle::nouns()[544], "lobster");
    const std::string lower = "5f1c2a9e-0b7d-4c3e-9a61-2f8e4d7c1b90";
    std::string upper = lower;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(MLHandle::family(lower), MLHandle::family(upper));
    EXPECT_EQ(MLHandle::family(lower), MLHandle::derive(crypto::view(lower)));
}

TEST(MLHandle, ListsAndShape) {
    ASSERT_EQ(MLHandle::adjectives().size(), 111u);
    ASSERT_EQ(MLHandle::nouns().size(), 801u);
    EXPECT_EQ(MLHandle::adjectives().front(), "admiring");
    EXPECT_EQ(MLHandle::adjectives().back(), "zen");
    EXPECT_EQ(MLHandle::nouns().front(), "orca");
    EXPECT_EQ(MLHandle::nouns()[400], "pony");
    EXPECT_EQ(MLHandle::nouns().back(), "bonytongue");
    const std::string empty = MLHandle::derive({});
    EXPECT_EQ(std::count(empty.begin(), empty.end(), '-'), 2);
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(empty[0])));
}

TEST(MLHandle, ParentKeyTextMustBeStrictBase64) {
    const auto kp = KeyPair::generate();
    const std::string text = kp.publicKeyBase64();
    EXPECT_EQ(MLHandle::parent(text), MLHandle::derive(std::span<const std::uint8_t>(kp.publicKey())));
    std::string url = text;
    for (char& c : url) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    EXPECT_FALSE(MLHandle::parent("ab-_"));
    EXPECT_FALSE(MLHandle::parent(text + "\n"));
    EXPECT_FALSE(MLHandle::parent("not base64"));
    if (url != text) {
        EXPECT_FALSE(MLHandle::parent(url));
    }
}

}  // namespace
}  // namespace mirelane
