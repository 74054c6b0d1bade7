#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MirelaneApple/coding/WireJSON.h"
#include "MirelaneApple/smp/NativeReceiveConfig.h"
#include "MirelaneApple/smp/NativeSendConfig.h"
#include "MirelaneApple/smp/SMPConfig.h"
#include "MirelaneApple/smp/SMPEncryptedMessage.h"
#include "MirelaneApple/smp/SMPQueuePair.h"
#include "MirelaneApple/wire/MLDeviceRegistration.h"
#include "MirelaneApple/wire/MLEnvelope.h"
#include "MirelaneApple/wire/MLPairingPayload.h"
#include "MirelaneApple/wire/MLServerMessage.h"

namespace mirelane {
namespace {

using Kind = DecodingError::Kind;
using Path = std::vector<std::string>;

template <class T>
T roundTrip(const T& value) {
    auto text = wireJSONEncoder().encode(value);
    EXPECT_TRUE(text);
    auto back = wireJSONDecoder().decode<T>(text.value_or(""));
    EXPECT_TRUE(back) << back.error().text();
    return back.value_or(T{});
}

MLEnvelope envelope() {
    // "eyJhIjoxfQ==" is {"a":1}.
    return MLEnvelope{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "eyJhIjoxfQ==", "c2ln",
                      fromUnixSeconds(1'767'323'045.678)};
}

TEST(MLEnvelope, EncodesSortedWithTheFractionDropped) {
    auto text = wireJSONEncoder().encode(envelope());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              R"({"payload":"eyJhIjoxfQ==","senderPublicKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",)"
              R"("signature":"c2ln","timestamp":"2026-01-02T03:04:05Z"})");
    auto back = roundTrip(envelope());
    EXPECT_EQ(back.payload, "eyJhIjoxfQ==");
    EXPECT_EQ(back.timestamp, fromUnixSeconds(1'767'323'045));
    // A fraction on the way in is kept.
    auto tree = nlohmann::json::parse(*text);
    tree["timestamp"] = "2026-01-02T03:04:05.678Z";
    auto precise = wireJSONDecoder().decode<MLEnvelope>(tree.dump());
    ASSERT_TRUE(precise);
    EXPECT_NEAR(toUnixSeconds(precise->timestamp), 1'767'323'045.678, 1e-6);
}

TEST(MLEnvelope, DecodePayloadGivesAbsentOnAnyFailure) {
    const MLPairingPayload pairing{"key", "https://example.test", "token", "Mac"};
    const std::string json = *pairing.toJSON();
    // Base64 of the pairing JSON, computed independently of the code under test.
    const std::string b64 =
        "eyJjaGlsZFB1YmxpY0tleSI6ImtleSIsImRldmljZU5hbWUiOiJNYWMiLCJwYWlyaW5nVG9rZW4iOiJ0b2tlbiIsInNlcnZlclVSTCI6Imh0"
        "dHBzOi8vZXhhbXBsZS50ZXN0In0=";
    MLEnvelope e = envelope();
    e.payload = b64;
    auto decoded = e.decodePayload<MLPairingPayload>();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->serverURL, "https://example.test");
    EXPECT_EQ(e.payloadBytes(), json);

    struct Case {
        const char* name;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"line break", b64.substr(0, 40) + "\n" + b64.substr(40)},
        {"missing fill", b64.substr(0, b64.size() - 1)},
        {"url alphabet", "ab-_"},
        {"not base64", "***"},
        {"json of another shape", "eyJhIjoxfQ=="},
        {"not json", "aGVsbG8="},
    };
    for (const auto& c : cases) {
        e.payload = c.payload;
        EXPECT_FALSE(e.decodePayload<MLPairingPayload>()) << c.name;
    }
    e.payload = "aGVsbG8=";
    EXPECT_EQ(e.payloadBytes(), "hello");
    e.payload = "";
    EXPECT_EQ(e.payloadBytes(), "");
}

TEST(MLServerMessage, ExpiryIsOptional) {
    MLServerMessage m{"m1", envelope(), std::nullopt};
    auto text = wireJSONEncoder().encode(m);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("expiresAt"), std::string::npos);
    auto tree = nlohmann::json::parse(*text);
    tree["expiresAt"] = nullptr;
    auto back = wireJSONDecoder().decode<MLServerMessage>(tree.dump());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_FALSE(back->expiresAt);
    EXPECT_EQ(back->envelope.signature, "c2ln");

    m.expiresAt = fromUnixSeconds(1'800'000'000);
    EXPECT_EQ(roundTrip(m).expiresAt, m.expiresAt);

    tree["envelope"]["timestamp"] = "2026-01-02 03:04:05Z";
    auto bad = wireJSONDecoder().decode<MLServerMessage>(tree.dump());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, Kind::dataCorrupted);
    EXPECT_EQ(bad.error().codingPath, (Path{"envelope", "timestamp"}));
    EXPECT_EQ(bad.error().description, "Expected ISO8601 date string, got 2026-01-02 03:04:05Z");
}

TEST(MLDeviceRegistration, DeviceTypeTravelsAsItsText) {
    const MLDeviceRegistration reg{"pk", MLDeviceRegistration::DeviceType::iosParent, "17.2", "1.0.1"};
    auto text = wireJSONEncoder().encode(reg);
    ASSERT_TRUE(text);
    EXPECT_EQ(nlohmann::json::parse(*text)["deviceType"], "ios_parent");
    auto back = roundTrip(reg);
    EXPECT_EQ(back.deviceType, MLDeviceRegistration::DeviceType::iosParent);
    EXPECT_EQ(back.publicKey, "pk");
    EXPECT_EQ(back.appVersion, "1.0.1");
    for (const char* t : {"iosParent", "IOS_PARENT", "", "mac"}) {
        auto tree = nlohmann::json::parse(*text);
        tree["deviceType"] = t;
        auto r = wireJSONDecoder().decode<MLDeviceRegistration>(tree.dump());
        ASSERT_FALSE(r) << t;
        EXPECT_EQ(r.error().kind, Kind::dataCorrupted) << t;
        EXPECT_EQ(r.error().codingPath, Path{"deviceType"});
    }
    EXPECT_EQ(fromWireText<MLDeviceRegistration::DeviceType>("mac_child"), MLDeviceRegistration::DeviceType::macChild);
    EXPECT_EQ(wireText(MLDeviceRegistration::DeviceType::macParent), "mac_parent");
}

TEST(MLPairingPayload, JSONThroughTheSharedCoders) {
    const MLPairingPayload p{"key", "https://api.example.test", "tok", "Emma's MacBook"};
    auto json = p.toJSON();
    ASSERT_TRUE(json);
    auto back = MLPairingPayload::fromJSON(*json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->deviceName, "Emma's MacBook");
    EXPECT_EQ(back->pairingToken, "tok");
    auto missing = MLPairingPayload::fromJSON(R"({"childPublicKey":"k","serverURL":"u","pairingToken":"t"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::keyNotFound);
    EXPECT_EQ(missing.error().key, "deviceName");
}

TEST(SMPQueuePair, NativeConfigIsOptional) {
    SMPQueuePair pair{"c2p", "p2c", "c2VjcmV0", std::nullopt};
    auto text = wireJSONEncoder().encode(pair);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("nativeC2P"), std::string::npos);
    auto back = roundTrip(pair);
    EXPECT_EQ(back.childToParentQueue, "c2p");
    EXPECT_EQ(back.sharedSecretBase64, "c2VjcmV0");
    EXPECT_FALSE(back.nativeC2P);
    auto tree = nlohmann::json::parse(*text);
    tree["nativeC2P"] = nullptr;
    auto withNull = wireJSONDecoder().decode<SMPQueuePair>(tree.dump());
    ASSERT_TRUE(withNull);
    EXPECT_FALSE(withNull->nativeC2P);

    pair.nativeC2P = NativeSendConfig{"relay.example.test", 5223, "fp", "snd", "priv"};
    auto full = roundTrip(pair);
    ASSERT_TRUE(full.nativeC2P);
    EXPECT_EQ(full.nativeC2P->serverPort, 5223);
    EXPECT_EQ(full.nativeC2P->sndAuthPriv, "priv");
}

TEST(SMPQueuePair, BadMembersFailTheWholeRecord) {
    const auto good = nlohmann::json::parse(R"({"childToParentQueue":"a","parentToChildQueue":"b",
        "sharedSecretBase64":"c","nativeC2P":{"serverHost":"h","serverPort":5223,"serverFingerprint":"f",
        "sndId":"s","sndAuthPriv":"p"}})");
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        Kind kind;
        Path path;
    };
    const std::vector<Case> cases = {
        {"port 70000", [](auto& j) { j["nativeC2P"]["serverPort"] = 70000; }, Kind::dataCorrupted, {"nativeC2P", "serverPort"}},
        {"port as text", [](auto& j) { j["nativeC2P"]["serverPort"] = "5223"; }, Kind::typeMismatch, {"nativeC2P", "serverPort"}},
        {"port negative", [](auto& j) { j["nativeC2P"]["serverPort"] = -1; }, Kind::dataCorrupted, {"nativeC2P", "serverPort"}},
        {"port fractional", [](auto& j) { j["nativeC2P"]["serverPort"] = 52.5; }, Kind::dataCorrupted, {"nativeC2P", "serverPort"}},
        {"no sndId", [](auto& j) { j["nativeC2P"].erase("sndId"); }, Kind::keyNotFound, {"nativeC2P"}},
        {"no secret", [](auto& j) { j.erase("sharedSecretBase64"); }, Kind::keyNotFound, {}},
        {"queue as number", [](auto& j) { j["parentToChildQueue"] = 1; }, Kind::typeMismatch, {"parentToChildQueue"}},
    };
    EXPECT_TRUE(wireJSONDecoder().decode<SMPQueuePair>(good.dump()));
    for (const auto& c : cases) {
        auto j = good;
        c.change(j);
        auto r = wireJSONDecoder().decode<SMPQueuePair>(j.dump());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text();
        EXPECT_EQ(r.error().codingPath, c.path) << c.name << ": " << r.error().text();
    }
    auto port = nlohmann::json::parse(R"({"serverHost":"h","serverPort":70000,"serverFingerprint":"f","sndId":"s","sndAuthPriv":"p"})");
    EXPECT_FALSE(wireJSONDecoder().decode<NativeSendConfig>(port.dump()));
}

TEST(SMPRecords, ReceiveConfigAndMessageRoundTrip) {
    const NativeReceiveConfig rc{"h", 443, "f", "rid", "rpriv", "dh", "sdh"};
    auto back = roundTrip(rc);
    EXPECT_EQ(back.serverPort, 443);
    EXPECT_EQ(back.rcvDhPriv, "dh");
    EXPECT_EQ(back.serverDhPub, "sdh");
    const SMPEncryptedMessage m{"q", "ct", "n"};
    auto mb = roundTrip(m);
    EXPECT_EQ(mb.queueId, "q");
    EXPECT_EQ(mb.ciphertext, "ct");
    EXPECT_EQ(mb.nonce, "n");
    EXPECT_FALSE(wireJSONDecoder().decode<SMPEncryptedMessage>(R"({"queueId":"q","ciphertext":"c"})"));
}

TEST(SMPConfig, AddressSplitsBackIntoFingerprintAndHost) {
    const std::string& address = SMPConfig::serverAddress;
    ASSERT_EQ(address.rfind("smp://", 0), 0u);
    const auto at = address.find('@');
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(address.substr(6, at - 6), SMPConfig::serverFingerprint);
    EXPECT_EQ(address.substr(at + 1), SMPConfig::serverHost);
    EXPECT_EQ(SMPConfig::serverFingerprint.size(), 44u);
    EXPECT_EQ(SMPConfig::serverFingerprint.back(), '=');
    EXPECT_EQ(SMPConfig::serverPort, 5223);
    EXPECT_EQ(SMPConfig::messageTTLDays, 21);
    EXPECT_FALSE(SMPConfig::useNativeSMP);
}

}  // namespace
}  // namespace mirelane
