#include "MirelaneSharedNativeSMP/SMPCrypto.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "MirelaneApple/identity/Base64.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "support/TempRoot.h"

namespace mirelane {
namespace {

using Bytes = SMPCrypto::Bytes;
using testing::TempDir;

Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

SMPCryptoError cryptoError(SMPCryptoError::Kind kind, std::int64_t length = 0) { return {kind, length}; }

std::optional<ProcessResult> run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
    ProcessRequest request;
    request.argv = std::move(argv);
    request.stdinData = std::move(input);
    request.timeout = std::chrono::seconds(20);
    auto result = ProcessRunner::shared().run(request);
    if (!result) return std::nullopt;
    return *result;
}

TEST(SMPCrypto, KeyEncodingsMatchOpenSslSpki) {
    TempDir dir;
    for (const auto& [algorithm, encode] :
         {std::pair{"ED25519", &SMPCrypto::encodeEd25519PublicKey}, std::pair{"X25519", &SMPCrypto::encodeX25519PublicKey}}) {
        SCOPED_TRACE(algorithm);
        const auto key = (dir.path() / (std::string(algorithm) + ".pem")).string();
        const auto pub = (dir.path() / (std::string(algorithm) + ".der")).string();
        auto made = run({"openssl", "genpkey", "-algorithm", algorithm, "-out", key});
        ASSERT_TRUE(made && made->succeeded()) << (made ? made->standardError : "openssl did not start");
        auto exported = run({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", pub});
        ASSERT_TRUE(exported && exported->succeeded());
        const std::string der = testing::fileContents(pub);
        ASSERT_EQ(der.size(), 44u);
        const Bytes derBytes(der.begin(), der.end());
        auto encoded = encode(SMPCrypto::ByteView(derBytes).last(32));
        ASSERT_TRUE(encoded);
        EXPECT_EQ(*encoded, derBytes);
    }
}

TEST(SMPCrypto, KeyEncodingLengths) {
    const Bytes key(32, 0x11);
    auto ed = SMPCrypto::encodeEd25519PublicKey(key);
    auto x = SMPCrypto::encodeX25519PublicKey(key);
    ASSERT_TRUE(ed && x);
    EXPECT_EQ(Bytes(ed->begin(), ed->begin() + 12), fromHex("302a300506032b6570032100"));
    for (std::size_t i = 0; i < 44; ++i) {
        if (i == 8) {
            EXPECT_EQ((*ed)[i], 0x70);
            EXPECT_EQ((*x)[i], 0x6e);
        } else {
            EXPECT_EQ((*ed)[i], (*x)[i]) << i;
        }
    }
    for (std::size_t length : {0u, 31u, 33u}) {
        EXPECT_EQ(SMPCrypto::encodeEd25519PublicKey(Bytes(length, 1)).error(),
                  SMPCryptoError::invalidKeyLength(length));
        EXPECT_EQ(SMPCrypto::encodeX25519PublicKey(Bytes(length, 1)).error(),
                  SMPCryptoError::invalidKeyLength(length));
    }
}

TEST(SMPCrypto, Rfc8032Test1) {
    auto key = KeyPair::fromSeed(fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    ASSERT_TRUE(key);
    const Bytes pub = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    EXPECT_EQ(Bytes(key->publicKey().begin(), key->publicKey().end()), pub);
    const Bytes expected = fromHex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    const auto signature = SMPCrypto::sign({}, *key);
    EXPECT_EQ(Bytes(signature.begin(), signature.end()), expected);
    EXPECT_TRUE(SMPCrypto::verify({}, expected, pub));
    const Bytes one{0x00};
    EXPECT_FALSE(SMPCrypto::verify(one, expected, pub));

    const auto fresh = KeyPair::generate();
    const Bytes message{1, 2, 3, 4};
    auto sig = SMPCrypto::sign(message, fresh);
    EXPECT_TRUE(SMPCrypto::verify(message, sig, fresh.publicKey()));
    Bytes changed = message;
    changed[2] ^= 1;
    EXPECT_FALSE(SMPCrypto::verify(changed, sig, fresh.publicKey()));
}

TEST(SMPCrypto, Rfc7748PublicKeys) {
    struct Case {
        const char* privateKey;
        const char* publicKey;
    };
    for (const Case c : {Case{"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
                              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
                         Case{"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
                              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"}}) {
        const Bytes priv = fromHex(c.privateKey);
        const auto pub = SMPCrypto::x25519PublicKey(std::span<const std::uint8_t, 32>(priv.data(), 32));
        EXPECT_EQ(Bytes(pub.begin(), pub.end()), fromHex(c.publicKey));
    }
    const auto a = SMPCrypto::generateX25519KeyPair();
    const auto b = SMPCrypto::generateX25519KeyPair();
    EXPECT_NE(a.publicKey, b.publicKey);
    EXPECT_EQ(a.publicKey, SMPCrypto::x25519PublicKey(std::span<const std::uint8_t, 32>(a.privateKey.data(), 32)));
}

TEST(SMPCrypto, BoxRoundTripAndLengthChecks) {
    const auto alice = SMPCrypto::generateX25519KeyPair();
    const auto bob = SMPCrypto::generateX25519KeyPair();
    const Bytes nonce(24, 7);
    const Bytes message{'h', 'e', 'l', 'l', 'o'};
    auto sealed = SMPCrypto::boxSeal(message, nonce, alice.privateKey.bytes(), bob.publicKey);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), message.size() + 16);
    EXPECT_EQ(SMPCrypto::boxOpen(*sealed, nonce, alice.publicKey, bob.privateKey.bytes()), message);
    EXPECT_EQ(SMPCrypto::boxSeal({}, nonce, alice.privateKey.bytes(), bob.publicKey)->size(), 16u);

    using K = SMPCryptoError::Kind;
    const Bytes key(32, 1);
    struct Case {
        const char* name;
        SMPCrypto::CryptoResult<Bytes> result;
        SMPCryptoError error;
    };
    Bytes flipped = *sealed;
    flipped[5] ^= 0x01;
    const Case cases[] = {
        {"seal: 23-byte nonce first", SMPCrypto::boxSeal(message, Bytes(23), Bytes(31), Bytes(30)),
         cryptoError(K::invalidKeyLength, 23)},
        {"seal: secret key before public key", SMPCrypto::boxSeal(message, nonce, Bytes(31), Bytes(30)),
         cryptoError(K::invalidKeyLength, 31)},
        {"seal: public key", SMPCrypto::boxSeal(message, nonce, key, Bytes(30)), cryptoError(K::invalidKeyLength, 30)},
        {"open: nonce", SMPCrypto::boxOpen(*sealed, Bytes(25), Bytes(31), key), cryptoError(K::invalidKeyLength, 25)},
        {"open: 31-byte public key", SMPCrypto::boxOpen(*sealed, nonce, Bytes(31), key), cryptoError(K::boxOpenFailed)},
        {"open: 31-byte secret key", SMPCrypto::boxOpen(*sealed, nonce, key, Bytes(31)), cryptoError(K::boxOpenFailed)},
        {"open: 15 bytes", SMPCrypto::boxOpen(Bytes(15), nonce, alice.publicKey, bob.privateKey.bytes()),
         cryptoError(K::boxOpenFailed)},
        {"open: a flipped bit", SMPCrypto::boxOpen(flipped, nonce, alice.publicKey, bob.privateKey.bytes()),
         cryptoError(K::boxOpenFailed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error(), c.error);
    }
}

// python3-nacl's Box is libsodium's crypto_box through another binding.
TEST(SMPCrypto, BoxesCrossWithPythonNacl) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    const auto here = SMPCrypto::generateX25519KeyPair();
    const auto there = SMPCrypto::generateX25519KeyPair();
    const Bytes nonce = crypto::randomBytes(24);
    const Bytes message{'f', 'r', 'o', 'm', ' ', 'c', '+', '+'};
    const auto sealed = *SMPCrypto::boxSeal(message, nonce, here.privateKey.bytes(), there.publicKey);
    const nlohmann::json request{
        {"sealed", base64::encode(sealed)},          {"nonce", base64::encode(nonce)},
        {"herePub", base64::encode(here.publicKey)}, {"therePriv", base64::encode(there.privateKey.bytes())},
        {"message", base64::encode(std::string_view("from python"))}};
    auto result = run({"/usr/bin/python3", "-c", R"PY(
import base64, json, sys
from nacl.public import Box, PrivateKey, PublicKey
r = json.load(sys.stdin)
d = base64.b64decode
box = Box(PrivateKey(d(r["therePriv"])), PublicKey(d(r["herePub"])))
opened = box.decrypt(d(r["sealed"]), d(r["nonce"]))
reply = box.encrypt(d(r["message"]), d(r["nonce"])).ciphertext
print(json.dumps({"opened": base64.b64encode(opened).decode(), "reply": base64.b64encode(reply).decode()}))
)PY"},
                      request.dump());
    ASSERT_TRUE(result && result->succeeded()) << (result ? result->standardError : "python did not start");
    const auto reply = nlohmann::json::parse(result->standardOutput, nullptr, false);
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(base64::decode(reply.value("opened", "")), message);
    const auto fromPython = base64::decode(reply.value("reply", ""));
    ASSERT_TRUE(fromPython);
    auto opened = SMPCrypto::boxOpen(*fromPython, nonce, there.publicKey, here.privateKey.bytes());
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "from python");
}

}  // namespace
}  // namespace mirelane
