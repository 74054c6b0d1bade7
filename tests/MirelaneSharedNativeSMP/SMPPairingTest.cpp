#include "MirelaneSharedNativeSMP/SMPPairing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "MirelaneApple/identity/Base64.h"
#include "SMPTestHelpers.h"
#include "support/SmpCommandRelay.h"

namespace mirelane {
namespace {

using namespace mirelane::testing;
using namespace std::chrono_literals;
using Bytes = SMPTransport::Bytes;

Bytes decodeKey(const std::string& text) { return base64::decodeUrl(text).value_or(Bytes{}); }

bool plainBase64Url(const std::string& text) {
    return text.find_first_of("=+/") == std::string::npos;
}

TEST(SMPPairing, MintsAQueueWithFreshKeys) {
    for (bool subscribe : {false, true}) {
        SCOPED_TRACE(subscribe);
        SmpCommandRelay commands;
        SmpTestRelay relay({.afterHello = commands.handler()});
        const std::string fingerprint = SmpTestPki::shared().caFingerprint + "=";
        auto minted = SMPPairing::mintQueue("127.0.0.1", relay.port(), fingerprint, subscribe, 5s);
        ASSERT_TRUE(minted) << describe(minted.error());
        const auto& rc = minted->receive;
        const auto& sc = minted->send;
        EXPECT_EQ(rc.serverHost, "127.0.0.1");
        EXPECT_EQ(sc.serverHost, "127.0.0.1");
        EXPECT_EQ(rc.serverPort, relay.port());
        EXPECT_EQ(sc.serverPort, relay.port());
        EXPECT_EQ(rc.serverFingerprint, fingerprint);
        EXPECT_EQ(sc.serverFingerprint, fingerprint);
        for (const std::string* key : {&rc.rcvAuthPriv, &rc.rcvDhPriv, &sc.sndAuthPriv, &rc.serverDhPub}) {
            EXPECT_EQ(key->size(), 43u) << *key;
            EXPECT_TRUE(plainBase64Url(*key)) << *key;
        }

        // The relay's view agrees with the records.
        const auto queues = commands.queues();
        ASSERT_EQ(queues.size(), 1u);
        const auto& q = queues[0];
        EXPECT_EQ(decodeKey(rc.rcvId), q.recipientId);
        EXPECT_EQ(decodeKey(sc.sndId), q.senderId);
        EXPECT_EQ(decodeKey(rc.serverDhPub), q.serverDhPublic);
        const auto recipient = KeyPair::fromSeed(decodeKey(rc.rcvAuthPriv));
        const auto sender = KeyPair::fromSeed(decodeKey(sc.sndAuthPriv));
        ASSERT_TRUE(recipient && sender);
        EXPECT_EQ(Bytes(recipient->publicKey().begin(), recipient->publicKey().end()), q.recipientKey);
        EXPECT_EQ(Bytes(sender->publicKey().begin(), sender->publicKey().end()), q.senderKey);
        const Bytes dhPriv = decodeKey(rc.rcvDhPriv);
        ASSERT_EQ(dhPriv.size(), 32u);
        const auto dhPub = SMPCrypto::x25519PublicKey(std::span<const std::uint8_t, 32>(dhPriv.data(), 32));
        EXPECT_EQ(Bytes(dhPub.begin(), dhPub.end()), q.recipientDhKey);

        const auto sent = commands.transmissions();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].command.size(), 95u);
        EXPECT_EQ(sent[0].command.back(), subscribe ? 'S' : 'C');
        EXPECT_EQ(std::string(sent[1].command.begin(), sent[1].command.begin() + 4), "KEY ");
        EXPECT_TRUE(sent[0].signatureValid && sent[1].signatureValid);
        ASSERT_TRUE(relay.waitSessionsEnded(1));
        EXPECT_EQ(relay.observed().clientClosed, 1);
    }
}

TEST(SMPPairing, TwoCallsGiveDifferentQueuesAndKeys) {
    SmpCommandRelay commands;
    SmpTestRelay relay({.afterHello = commands.handler()});
    auto a = SMPPairing::mintQueue("127.0.0.1", relay.port(), SmpTestPki::shared().caFingerprint, false, 5s);
    auto b = SMPPairing::mintQueue("127.0.0.1", relay.port(), SmpTestPki::shared().caFingerprint, false, 5s);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->receive.rcvId, b->receive.rcvId);
    EXPECT_NE(a->send.sndId, b->send.sndId);
    EXPECT_NE(a->receive.rcvAuthPriv, b->receive.rcvAuthPriv);
    EXPECT_NE(a->receive.rcvDhPriv, b->receive.rcvDhPriv);
    EXPECT_NE(a->send.sndAuthPriv, b->send.sndAuthPriv);
    EXPECT_NE(a->receive.rcvAuthPriv, a->send.sndAuthPriv);
}

TEST(SMPPairing, FailuresCloseTheConnection) {
    struct Case {
        const char* name;
        SmpCommandRelay::Options options;
        SmpError error;
    };
    const Case cases[] = {
        {"ERR on NEW", {.errors = {{"NEW", "QUOTA exceeded"}}}, SMPClientError::serverError("QUOTA exceeded")},
        {"ERR on KEY", {.errors = {{"KEY", "AUTH"}}}, SMPClientError::serverError("AUTH")},
        {"silent after NEW", {.silentAfter = "NEW"}, TransportError::handshakeTimeout()},
        {"silent from NEW", {.silentFrom = "NEW"}, TransportError::handshakeTimeout()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmpCommandRelay commands(c.options);
        SmpTestRelay relay({.afterHello = commands.handler()});
        const auto began = std::chrono::steady_clock::now();
        auto minted = SMPPairing::mintQueue("127.0.0.1", relay.port(), SmpTestPki::shared().caFingerprint, false, 1s);
        EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
        ASSERT_FALSE(minted);
        EXPECT_EQ(minted.error(), c.error) << describe(minted.error());
        ASSERT_TRUE(relay.waitSessionsEnded(1));
        EXPECT_EQ(relay.observed().clientClosed, 1);
    }
}

TEST(SMPPairing, WrongPinFailsBeforeAnyKeyIsMade) {
    std::atomic<int> made{0};
    SMPPairing::KeySource keys;
    keys.signingKey = [&] {
        ++made;
        return KeyPair::generate();
    };
    keys.agreementKey = [&] {
        ++made;
        return SMPCrypto::generateX25519KeyPair();
    };
    SmpCommandRelay commands;
    SmpTestRelay relay({.afterHello = commands.handler()});
    const auto& pki = SmpTestPki::shared();
    auto minted = SMPPairing::mintQueue("127.0.0.1", relay.port(), pki.otherHost.fingerprint(1), true, 5s, keys);
    ASSERT_FALSE(minted);
    EXPECT_TRUE(isTransport(minted.error(), TransportError::Kind::pinMismatch)) << describe(minted.error());
    EXPECT_EQ(made.load(), 0);
    EXPECT_TRUE(commands.transmissions().empty());
    ASSERT_TRUE(relay.waitSessionsEnded(1));
    EXPECT_EQ(relay.observed().clientClosed, 1);

    // The same source with the right pin makes exactly three keys.
    auto good = SMPPairing::mintQueue("127.0.0.1", relay.port(), pki.caFingerprint, true, 5s, keys);
    ASSERT_TRUE(good) << describe(good.error());
    EXPECT_EQ(made.load(), 3);
}

TEST(SMPPairing, PrivateKeysAreNeverPrinted) {
    SMPPairing::MintedQueue queue;
    queue.receive = NativeReceiveConfig{"relay.test", 5223, "fp", "rid", "RCV-AUTH-SECRET", "RCV-DH-SECRET", "sdh"};
    queue.send = NativeSendConfig{"relay.test", 5223, "fp", "sid", "SND-AUTH-SECRET"};
    std::ostringstream printed;
    PrintTo(queue, &printed);
    PrintTo(queue.receive, &printed);
    PrintTo(queue.send, &printed);
    const std::string all = printed.str() + ::testing::PrintToString(queue.receive);
    for (const char* secret : {"RCV-AUTH-SECRET", "RCV-DH-SECRET", "SND-AUTH-SECRET"}) {
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(all.find("\"rcvAuthPriv\":\"<redacted>\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"sndAuthPriv\":\"<redacted>\""), std::string::npos);
    EXPECT_NE(all.find("\"rcvId\":\"rid\""), std::string::npos);
}

}  // namespace
}  // namespace mirelane
