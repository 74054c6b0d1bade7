#include "MirelaneApple/identity/CryptoPrimitives.h"

#include <gtest/gtest.h>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/IdentityTestSupport.h"

namespace mirelane {
namespace {

using testing::hexOf;
using testing::unhex;

// RFC 4648 section 10.
TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(base64::encode(plain), text);
        auto back = base64::decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
        // base64url: the same without the fill.
        std::string url(text);
        while (!url.empty() && url.back() == '=') url.pop_back();
        EXPECT_EQ(base64::encodeUrl(plain), url);
        auto urlBack = base64::decodeUrl(url);
        ASSERT_TRUE(urlBack) << url;
        EXPECT_EQ(std::string(urlBack->begin(), urlBack->end()), plain);
    }
}

TEST(Base64, UrlFormUsesItsOwnAlphabet) {
    const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64::encode(std::span<const std::uint8_t>(bytes)), "+/+/");
    EXPECT_EQ(base64::encodeUrl(std::span<const std::uint8_t>(bytes)), "-_-_");
    EXPECT_EQ(base64::decodeUrl("-_-_"), bytes);
    const std::vector<std::uint8_t> two = {0xfb, 0xff};
    EXPECT_EQ(base64::encodeUrl(std::span<const std::uint8_t>(two)), "-_8");
    EXPECT_EQ(base64::decodeUrl("-_8"), two);
}

TEST(Base64, StrictDecodingRejects) {
    const std::string_view bad[] = {
        "Zg",         // fill missing
        "Zg=",        // fill short
        "Zm9v\n",     // trailing newline
        " Zm9v",      // leading blank
        "Zm 9v",      // blank inside
        "-_-_",       // base64url characters in the standard form
        "Zh==",       // stray bits after the last byte
        "Zm9v=",      // fill after a full group
        "Z===",       // a lone character
    };
    for (auto text : bad) EXPECT_FALSE(base64::decode(text)) << text;
    EXPECT_FALSE(base64::decode(std::string_view("Zm9v\0AAA", 8)));
}

TEST(Base64, UrlDecodingByLengthModFour) {
    // Lengths leaving 2 or 3 take two or one "="; a length leaving 1 never decodes.
    EXPECT_EQ(base64::decodeUrl("Zg"), unhex("66"));
    EXPECT_EQ(base64::decodeUrl("Zm8"), unhex("666f"));
    EXPECT_EQ(base64::decodeUrl(""), std::vector<std::uint8_t>{});
    EXPECT_FALSE(base64::decodeUrl("Z"));
    EXPECT_FALSE(base64::decodeUrl("Zm9vY"));
    EXPECT_FALSE(base64::decodeUrl("Zm9v*"));
}

TEST(Sha256, KnownAnswers) {
    EXPECT_EQ(hexOf(crypto::sha256(crypto::view("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexOf(crypto::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::hex(unhex("00ff10")), "00ff10");
}

// The same digest whether the data comes whole or in pieces (FIPS 180-2's
// two-block message, split at every point).
TEST(Sha256, StreamMatchesTheWholeDigest) {
    const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    for (std::size_t split = 0; split <= message.size(); ++split) {
        crypto::Sha256Stream stream;
        stream.update(crypto::view(std::string_view(message).substr(0, split)));
        stream.update(crypto::view(std::string_view(message).substr(split)));
        EXPECT_EQ(hexOf(stream.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1") << split;
    }
    crypto::Sha256Stream empty;
    EXPECT_EQ(empty.finish(), crypto::sha256({}));
}

// RFC 5869 appendix A, cases 1 to 3 (case 3: empty salt and empty info).
TEST(HkdfSha256, Rfc5869Vectors) {
    struct Case {
        std::string_view ikm, salt, info;
        std::size_t length;
        std::string_view okm;
    };
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f303132333435"
         "363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
         "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f90919293949596"
         "9798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
         "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6"
         "e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
         82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b8"
         "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        const auto ikm = unhex(c.ikm), salt = unhex(c.salt), info = unhex(c.info);
        auto okm = crypto::hkdfSha256(ikm, salt, info, c.length);
        ASSERT_TRUE(okm);
        EXPECT_EQ(hexOf(*okm), c.okm);
    }
    // An explicit salt of 32 zero bytes is the same as none.
    const auto ikm = unhex(cases[2].ikm);
    const std::vector<std::uint8_t> zeros(32, 0);
    EXPECT_EQ(hexOf(*crypto::hkdfSha256(ikm, zeros, {}, 42)), cases[2].okm);
    // Empty input keying material is allowed.
    EXPECT_TRUE(crypto::hkdfSha256({}, {}, crypto::view("x"), 12));
    EXPECT_EQ(crypto::hkdfSha256(ikm, {}, {}, 0).error(), crypto::CryptoError::incorrectParameterSize);
    EXPECT_EQ(crypto::hkdfSha256(ikm, {}, {}, 255 * 32 + 1).error(), crypto::CryptoError::incorrectParameterSize);
}

// The AES-256 cases (13 to 16) of the GCM test vectors of McGrew and Viega.
TEST(Aes256Gcm, PublishedVectors) {
    struct Case {
        std::string_view key, nonce, plaintext, aad, ciphertext, tag;
    };
    const std::string_view k1 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    const std::string_view p1 =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
        "57ba637b391aafd255";
    const std::string_view c1 =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
        "0abcc9f662898015ad";
    const Case cases[] = {
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
         "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {k1, "cafebabefacedbaddecaf888", p1, "", c1, "b094dac5d93471bdec1a502270e3cc6c"},
        {k1, "cafebabefacedbaddecaf888", p1.substr(0, 120), "feedfacedeadbeeffeedfacedeadbeefabaddad2", c1.substr(0, 120),
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        const auto key = unhex(c.key), nonce = unhex(c.nonce), plain = unhex(c.plaintext), aad = unhex(c.aad);
        auto sealed = crypto::aes256GcmSeal(key, nonce, plain, aad);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(hexOf(*sealed), std::string(c.ciphertext) + std::string(c.tag));
        auto opened = crypto::aes256GcmOpen(key, nonce, *sealed, aad);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plain);
        // Any altered byte, the wrong associated data or the wrong key fails.
        auto altered = *sealed;
        altered.back() ^= 0x01;
        EXPECT_EQ(crypto::aes256GcmOpen(key, nonce, altered, aad).error(), crypto::CryptoError::authenticationFailure);
        EXPECT_EQ(crypto::aes256GcmOpen(key, nonce, *sealed, crypto::view("other")).error(),
                  crypto::CryptoError::authenticationFailure);
    }
    const std::vector<std::uint8_t> shortKey(31), nonce(12), badNonce(11);
    EXPECT_EQ(crypto::aes256GcmSeal(shortKey, nonce, {}).error(), crypto::CryptoError::incorrectKeySize);
    EXPECT_EQ(crypto::aes256GcmSeal(std::vector<std::uint8_t>(32), badNonce, {}).error(),
              crypto::CryptoError::incorrectParameterSize);
    EXPECT_EQ(crypto::aes256GcmOpen(std::vector<std::uint8_t>(32), nonce, std::vector<std::uint8_t>(15)).error(),
              crypto::CryptoError::incorrectParameterSize);
}

// RFC 7748 section 5.2 and the Diffie-Hellman example of section 6.1.
TEST(X25519, Rfc7748Vectors) {
    const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (const auto& [scalar, u, out] : cases) {
        auto r = crypto::x25519(unhex(scalar), unhex(u));
        ASSERT_TRUE(r);
        EXPECT_EQ(hexOf(r->bytes()), out);
    }
    const auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    EXPECT_EQ(hexOf(crypto::x25519Base(std::span<const std::uint8_t, 32>(alice.data(), 32))),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // A small-order point gives the all-zero value, which is refused.
    EXPECT_EQ(crypto::x25519(alice, std::vector<std::uint8_t>(32, 0)).error(),
              crypto::CryptoError::underlyingCoreCryptoError);
    EXPECT_EQ(crypto::x25519(alice, std::vector<std::uint8_t>(31, 9)).error(), crypto::CryptoError::incorrectKeySize);
}

TEST(Random, BytesDifferBetweenDraws) {
    EXPECT_NE(crypto::randomBytes(32), crypto::randomBytes(32));
    EXPECT_TRUE(crypto::randomBytes(0).empty());
}

}  // namespace
}  // namespace mirelane
