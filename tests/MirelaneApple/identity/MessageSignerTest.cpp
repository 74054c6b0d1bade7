#include "MirelaneApple/identity/MessageSigner.h"

#include <cstring>

#include <gtest/gtest.h>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/identity/Base64.h"
#include "support/FakeClock.h"

namespace mirelane {
namespace {

TEST(MessageSigner, SignsPayloadAndTimestamp) {
    testing::FakeClock clock(fromUnixSeconds(1'767'225'600.123456));
    const MessageSigner signer(KeyPair::generate(), clock);
    const std::string payload = R"({"hello":"parent"})";
    const MLEnvelope env = signer.sign(crypto::view(payload), "recipient");
    EXPECT_EQ(env.senderPublicKey, signer.keyPair().publicKeyBase64());
    EXPECT_EQ(env.payload, base64::encode(payload));
    EXPECT_EQ(env.timestamp, clock.now());
    EXPECT_EQ(base64::decode(env.signature)->size(), 64u);
    EXPECT_TRUE(MessageSigner::verify(env));

    // The signed bytes: payload, then the little-endian double of the time.
    const auto message = MessageSigner::signedMessage(crypto::view(payload), env.timestamp);
    ASSERT_EQ(message.size(), payload.size() + 8);
    double seconds = 0;
    std::memcpy(&seconds, message.data() + payload.size(), 8);  // this machine is little-endian
    EXPECT_EQ(seconds, toUnixSeconds(clock.now()));
    EXPECT_TRUE(KeyPair::verify(*base64::decode(env.signature), message,
                                std::span<const std::uint8_t>(signer.keyPair().publicKey())));
}

TEST(MessageSigner, EmptyPayloadAndRepeatedSigning) {
    testing::FakeClock clock;
    const MessageSigner signer(KeyPair::generate(), clock);
    const MLEnvelope empty = signer.sign({});
    EXPECT_EQ(empty.payload, "");
    EXPECT_TRUE(MessageSigner::verify(empty));
    const MLEnvelope first = signer.sign(crypto::view("p"));
    clock.advance(std::chrono::microseconds(1));
    const MLEnvelope second = signer.sign(crypto::view("p"));
    EXPECT_NE(first.timestamp, second.timestamp);
    EXPECT_NE(first.signature, second.signature);
    EXPECT_TRUE(MessageSigner::verify(first));
    EXPECT_TRUE(MessageSigner::verify(second));
}

TEST(MessageSigner, VerificationFailures) {
    testing::FakeClock clock(fromUnixSeconds(1'767'225'600.5));
    const MessageSigner signer(KeyPair::generate(), clock);
    const MLEnvelope good = signer.sign(crypto::view("payload"));
    const std::string otherKey = KeyPair::generate().publicKeyBase64();
    struct Case {
        const char* what;
        std::function<void(MLEnvelope&)> change;
    };
    const Case cases[] = {
        {"another valid sender key", [&](MLEnvelope& e) { e.senderPublicKey = otherKey; }},
        {"sender key of 31 bytes", [](MLEnvelope& e) { e.senderPublicKey = base64::encode(std::string(31, 'k')); }},
        {"sender key not base64", [](MLEnvelope& e) { e.senderPublicKey = "***"; }},
        {"payload not base64", [](MLEnvelope& e) { e.payload = "cGF5bG9hZA"; }},
        {"other payload", [](MLEnvelope& e) { e.payload = base64::encode(std::string("payloaD")); }},
        {"signature not base64", [](MLEnvelope& e) { e.signature += "\n"; }},
        {"signature too short", [](MLEnvelope& e) { e.signature = base64::encode(std::string(63, 's')); }},
        {"timestamp one microsecond later", [](MLEnvelope& e) { e.timestamp += std::chrono::microseconds(1); }},
        {"timestamp kept to whole seconds",
         [](MLEnvelope& e) { e.timestamp = std::chrono::time_point_cast<std::chrono::seconds>(e.timestamp); }},
    };
    for (const auto& c : cases) {
        MLEnvelope env = good;
        c.change(env);
        EXPECT_FALSE(MessageSigner::verify(env)) << c.what;
    }
    EXPECT_TRUE(MessageSigner::verify(good));
}

TEST(MessageSigner, WireJsonKeepsOnlyWholeSecondsSoOnlyWholeSecondEnvelopesSurviveIt) {
    for (double t : {1'767'225'600.0, 1'767'225'600.25}) {
        testing::FakeClock clock(fromUnixSeconds(t));
        const MessageSigner signer(KeyPair::generate(), clock);
        const auto text = wireJSONEncoder().encode(signer.sign(crypto::view("x")));
        ASSERT_TRUE(text);
        auto back = wireJSONDecoder().decode<MLEnvelope>(*text);
        ASSERT_TRUE(back);
        EXPECT_EQ(MessageSigner::verify(*back), t == 1'767'225'600.0) << t;
    }
}

}  // namespace
}  // namespace mirelane
