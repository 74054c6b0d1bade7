#include "MirelaneSharedNativeSMP/SMPTransport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "SMPTestHelpers.h"
#include "support/SmpTestPki.h"
#include "support/SmpTestRelay.h"

namespace mirelane {
namespace {

using namespace mirelane::testing;
using Bytes = SMPTransport::Bytes;
using namespace std::chrono_literals;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(SMPTransportBase64, UrlFormsFollowRfc4648) {
    struct Case {
        const char* plain;
        const char* padded;  // encodeBase64URL keeps the '=' fill
    };
    // RFC 4648 section 10, plus bytes that need the URL-safe characters.
    const Case cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
                          {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        const Bytes plain = text(c.plain);
        EXPECT_EQ(SMPTransport::encodeBase64URL(plain), c.padded);
        EXPECT_EQ(SMPTransport::decodeBase64URL(c.padded), plain);
        const std::string bare(SMPTransport::stripFill(c.padded));
        EXPECT_EQ(SMPTransport::decodeBase64URL(bare), plain) << bare;
    }
    for (const char* refused : {"Z", "Zm9vY", "Zm9v!g", "Zm 9v", "Zg=a", "Zh=="}) {
        EXPECT_EQ(SMPTransport::decodeBase64URL(refused), std::nullopt) << refused;
    }
    const Bytes digest(32, 0xFF);
    EXPECT_EQ(SMPTransport::fingerprintText(digest).size(), 43u);
    EXPECT_EQ(SMPTransport::stripFill("==ab=="), "ab");
    EXPECT_EQ(SMPTransport::stripFill("===="), "");
}

TEST(SMPTransportHello, ParseTable) {
    struct Case {
        const char* name;
        Bytes content;
        bool ok;
        std::optional<Bytes> cert;
        std::optional<Bytes> key;
    };
    const Bytes base{0x00, 0x01, 0x00, 0x08, 0x02, 0xAA, 0xBB};
    auto with = [&](Bytes extra) {
        Bytes b = base;
        b.insert(b.end(), extra.begin(), extra.end());
        return b;
    };
    const Case cases[] = {
        {"versions and session only", base, true, std::nullopt, std::nullopt},
        {"four bytes", {0x00, 0x01, 0x00, 0x08}, false, std::nullopt, std::nullopt},
        {"session runs past", {0x00, 0x01, 0x00, 0x08, 0x05, 0xAA}, false, std::nullopt, std::nullopt},
        {"cert", with({0x00, 0x01, 0xCC}), true, Bytes{0xCC}, std::nullopt},
        {"cert and key", with({0x00, 0x01, 0xCC, 0x00, 0x02, 0xDD, 0xEE}), true, Bytes{0xCC}, Bytes{0xDD, 0xEE}},
        {"one stray byte", with({0x00}), true, std::nullopt, std::nullopt},
        {"cert runs past", with({0x00, 0x09, 0xCC}), true, std::nullopt, std::nullopt},
        {"cert, key runs past, trailing ignored", with({0x00, 0x00, 0x00, 0x07, 0x01}), true, Bytes{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hello = SMPTransport::ServerHello::parse(c.content);
        ASSERT_EQ(hello.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(hello.error(), WireError::truncated());
            continue;
        }
        EXPECT_EQ(hello->minVersion, 1);
        EXPECT_EQ(hello->maxVersion, 8);
        EXPECT_EQ(hello->sessionIdentifier, (Bytes{0xAA, 0xBB}));
        EXPECT_EQ(hello->serverCert, c.cert);
        EXPECT_EQ(hello->signedServerKey, c.key);
    }
}

TEST(SMPTransport, NotConnectedOperations) {
    SMPTransport transport(SMPTransport::Config{"127.0.0.1", 1, "x", 16384});
    EXPECT_TRUE(isTransport(transport.receiveBlock().error(), TransportError::Kind::closed));
    EXPECT_TRUE(isTransport(transport.writeRaw(text("x")).error(), TransportError::Kind::closed));
    transport.close();
    transport.close();
    EXPECT_TRUE(isTransport(transport.receiveBlock().error(), TransportError::Kind::closed));
    EXPECT_EQ(transport.negotiatedVersion(), 0);
}

TEST(SMPTransport, ConnectsWithEachLeafKindAndPinForm) {
    const auto& pki = SmpTestPki::shared();
    struct Case {
        const char* name;
        const SmpTestIdentity* identity;
        std::string pin;
    };
    const Case cases[] = {
        {"ed25519, pin with =", &pki.ed25519, pki.caFingerprint + "="},
        {"ed25519, pin without =", &pki.ed25519, pki.caFingerprint},
        {"ecdsa p-256", &pki.ecdsaP256, pki.caFingerprint + "="},
        {"rsa-pss", &pki.rsaPss, pki.caFingerprint},
        {"pin on the leaf itself", &pki.ecdsaP256, pki.ecdsaP256.fingerprint(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmpTestRelay relay({.identity = c.identity});
        SMPTransport transport(relayConfig(relay, c.pin), 5s);
        auto connected = transport.connect();
        ASSERT_TRUE(connected) << describe(connected.error());
        EXPECT_EQ(transport.negotiatedVersion(), 8);
        transport.close();
        ASSERT_TRUE(relay.waitSessionsEnded(1));
        const auto seen = relay.observed();
        ASSERT_EQ(seen.clientHelloBlocks.size(), 1u);
        ASSERT_EQ(seen.sessionIds.size(), 1u);
        EXPECT_EQ(transport.sessionIdentifier(), seen.sessionIds[0]);
        EXPECT_EQ(seen.alpn, "smp/1");
        EXPECT_EQ(seen.clientClosed, 1);
    }
}

TEST(SMPTransport, ClientHelloCarriesVersionAndPinDigest) {
    SmpLogCapture log;
    SmpTestRelay relay({});
    SMPTransport transport(relayConfig(relay), 5s);
    ASSERT_TRUE(transport.connect());
    transport.close();
    ASSERT_TRUE(relay.waitSessionsEnded(1));
    const Bytes block = relay.observed().clientHelloBlocks.at(0);
    ASSERT_EQ(block.size(), 16384u);
    Bytes expected{0x00, 0x23, 0x00, 0x08, 0x20};
    const auto& pki = SmpTestPki::shared();
    const auto caDigest = pki.ed25519.digest(1);
    expected.insert(expected.end(), caDigest.begin(), caDigest.end());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block.begin()));
    EXPECT_EQ(std::count(block.begin() + 37, block.end(), '#'), 16347);

    const std::string port = std::to_string(relay.port());
    const std::vector<std::string> lines{
        "connect: building tls config",
        "connect: dialing 127.0.0.1:" + port,
        "connect: channel active",
        "connect: waiting for server hello block",
        "verify: chain count=2",
        "verify: cert fp=" + pki.ed25519.fingerprint(0),
        "verify: cert fp=" + pki.caFingerprint,
        "connect: got server hello 37 bytes",
        "connect: parsed hello min=1 max=8 sidBytes=32",
        "connect: sending client hello",
        "connect: handshake done",
    };
    EXPECT_EQ(log.lines(), lines);
    // The values of the hello stay readable after closing.
    EXPECT_EQ(transport.negotiatedVersion(), 8);
    EXPECT_EQ(transport.sessionIdentifier().size(), 32u);
}

TEST(SMPTransport, VersionNegotiation) {
    struct Case {
        std::uint16_t min, max;
        std::optional<std::uint16_t> version;  // absent: no common version
    };
    for (const Case c : {Case{1, 5, 5}, Case{1, 12, 8}, Case{8, 8, 8}, Case{9, 12, std::nullopt},
                         Case{6, 5, std::nullopt}}) {
        SCOPED_TRACE(std::to_string(c.min) + "-" + std::to_string(c.max));
        SmpLogCapture log;
        SmpTestRelay relay({.minVersion = c.min, .maxVersion = c.max});
        SMPTransport transport(relayConfig(relay), 5s);
        auto connected = transport.connect();
        transport.close();
        ASSERT_TRUE(relay.waitSessionsEnded(1));
        const auto hellos = relay.observed().clientHelloBlocks;
        if (c.version) {
            ASSERT_TRUE(connected) << describe(connected.error());
            EXPECT_EQ(transport.negotiatedVersion(), *c.version);
            ASSERT_EQ(hellos.size(), 1u);
            EXPECT_EQ(hellos[0][2], 0x00);
            EXPECT_EQ(hellos[0][3], *c.version);
        } else {
            ASSERT_FALSE(connected);
            EXPECT_EQ(std::get<TransportError>(connected.error()),
                      TransportError::serverHelloMalformed("no common version"));
            EXPECT_TRUE(hellos.empty());
            const auto lines = log.lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "connect: no common version min=" + std::to_string(c.min) +
                                    " max=" + std::to_string(c.max)),
                      lines.end());
        }
    }
}

TEST(SMPTransport, LogsEveryCertificateOfTheChain) {
    const auto& pki = SmpTestPki::shared();
    SmpLogCapture log;
    SmpTestRelay relay({.identity = &pki.threeCerts});
    // The pin is the first certificate: the check still hashes all three.
    SMPTransport transport(relayConfig(relay, pki.threeCerts.fingerprint(0)), 5s);
    ASSERT_TRUE(transport.connect());
    transport.close();
    std::vector<std::string> verify;
    for (const auto& line : log.lines()) {
        if (line.starts_with("verify: ")) verify.push_back(line);
    }
    const std::vector<std::string> expected{
        "verify: chain count=3",
        "verify: cert fp=" + pki.threeCerts.fingerprint(0),
        "verify: cert fp=" + pki.threeCerts.fingerprint(1),
        "verify: cert fp=" + pki.threeCerts.fingerprint(2),
    };
    EXPECT_EQ(verify, expected);
}

TEST(SMPTransport, RefusesRelaysWithoutTheGenuinePin) {
    const auto& pki = SmpTestPki::shared();
    struct Case {
        const char* name;
        const SmpTestIdentity* identity;
        std::string pin;
        TransportError::Kind kind;
    };
    const Case cases[] = {
        {"wrong pin", &pki.ed25519, pki.otherHost.fingerprint(1), TransportError::Kind::pinMismatch},
        {"attacker leaf before the genuine CA", &pki.attacker, pki.caFingerprint,
         TransportError::Kind::tlsHandshakeFailed},
        {"leaf for another host from another CA", &pki.otherHost, pki.caFingerprint,
         TransportError::Kind::pinMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmpLogCapture log;
        SmpTestRelay relay({.identity = c.identity});
        SMPTransport transport(relayConfig(relay, c.pin), 5s);
        auto connected = transport.connect();
        ASSERT_FALSE(connected);
        const auto* error = transportError(connected.error());
        ASSERT_NE(error, nullptr) << describe(connected.error());
        EXPECT_EQ(error->kind, c.kind) << error->description();
        if (c.kind == TransportError::Kind::pinMismatch) {
            EXPECT_EQ(error->text, std::string(SMPTransport::stripFill(c.pin)));
            EXPECT_EQ(error->actual, c.identity->fingerprint(0));
        }
        transport.close();
        ASSERT_TRUE(relay.waitSessionsEnded(1));
        const auto seen = relay.observed();
        EXPECT_TRUE(seen.clientHelloBlocks.empty());
        EXPECT_EQ(seen.handshakesFailed, 1);
        const auto lines = log.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "verify: chain count=2"), 1);
        EXPECT_EQ(std::find(lines.begin(), lines.end(), "connect: sending client hello"), lines.end());
    }
}

TEST(SMPTransport, UndecodablePinDialsNothing) {
    SmpTestRelay relay({});
    for (const std::string pin : {"not base64!", "Zm9v", ""}) {
        SCOPED_TRACE(pin);
        SMPTransport transport(SMPTransport::Config{"127.0.0.1", relay.port(), pin, 16384}, 5s);
        auto connected = transport.connect();
        ASSERT_FALSE(connected);
        EXPECT_EQ(std::get<TransportError>(connected.error()),
                  TransportError::tlsHandshakeFailed("invalid pinnedCAFingerprint"));
        EXPECT_TRUE(isTransport(transport.receiveBlock().error(), TransportError::Kind::closed));
    }
    EXPECT_EQ(relay.observed().connections, 0);
}

TEST(SMPTransport, RefusedDialIsTheNetworkError) {
    std::uint16_t port;
    {
        SmpTestRelay gone({});
        port = gone.port();
    }
    SMPTransport transport(SMPTransport::Config{"127.0.0.1", port, SmpTestPki::shared().caFingerprint, 16384}, 5s);
    auto connected = transport.connect();
    ASSERT_FALSE(connected);
    const auto* io = std::get_if<IoError>(&connected.error());
    ASSERT_NE(io, nullptr) << describe(connected.error());
    EXPECT_EQ(io->code, ECONNREFUSED);
    transport.close();
}

TEST(SMPTransport, SilentPeersTimeOut) {
    for (auto start : {SmpTestRelay::Start::tcpSilent, SmpTestRelay::Start::tlsSilent}) {
        SCOPED_TRACE(static_cast<int>(start));
        SmpTestRelay relay({.start = start});
        SMPTransport transport(relayConfig(relay), 1s);
        const auto began = std::chrono::steady_clock::now();
        auto connected = transport.connect();
        EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
        ASSERT_FALSE(connected);
        EXPECT_EQ(std::get<TransportError>(connected.error()), TransportError::handshakeTimeout());
        transport.close();
        ASSERT_TRUE(relay.waitSessionsEnded(1));
        EXPECT_EQ(relay.observed().clientClosed, 1);
    }
}

TEST(SMPTransport, SecondConnectWhileOpenIsRefused) {
    SmpTestRelay relay({});
    SMPTransport transport(relayConfig(relay), 5s);
    ASSERT_TRUE(transport.connect());
    auto again = transport.connect();
    ASSERT_FALSE(again);
    EXPECT_EQ(std::get<TransportError>(again.error()), TransportError::connectFailed("transport not closed"));
    transport.close();
    // After closing, the same transport connects anew.
    ASSERT_TRUE(transport.connect());
    transport.close();
    ASSERT_TRUE(relay.waitSessionsEnded(2));
    EXPECT_EQ(relay.observed().clientHelloBlocks.size(), 2u);
}

TEST(SMPTransport, RelayEndingTheStream) {
    struct Case {
        const char* name;
        int wholeBlocks;
        bool halfBlock;
        bool closeNotify;
    };
    for (const Case c : {Case{"close mid-block", 0, true, true}, Case{"TCP close mid-block", 0, true, false},
                         Case{"three blocks then close_notify", 3, false, true},
                         Case{"three blocks then TCP close", 3, false, false}}) {
        SCOPED_TRACE(c.name);
        SmpTestRelay relay({.afterHello = [c](SmpRelaySession& session) {
            for (int i = 0; i < c.wholeBlocks; ++i) session.sendBlock(text("block " + std::to_string(i)));
            if (c.halfBlock) session.writeRaw(Bytes(8000, '#'));
            session.close(c.closeNotify);
        }});
        SMPTransport transport(relayConfig(relay), 5s);
        ASSERT_TRUE(transport.connect());
        ASSERT_TRUE(relay.waitSessionsEnded(1));
        for (int i = 0; i < c.wholeBlocks; ++i) {
            auto block = transport.receiveBlock();
            ASSERT_TRUE(block) << describe(block.error());
            EXPECT_EQ(*block, text("block " + std::to_string(i)));
        }
        auto end = transport.receiveBlock();
        ASSERT_FALSE(end);
        EXPECT_EQ(std::get<TransportError>(end.error()), TransportError::closed());
        transport.close();
    }
}

TEST(SMPTransport, OverlongLengthFieldIsTruncatedAndConsumed) {
    SmpTestRelay relay({.afterHello = [](SmpRelaySession& session) {
        Bytes bad(16384, '#');
        bad[0] = 0x7F;
        bad[1] = 0xFF;
        session.writeRaw(bad);
        session.sendBlock(text("next"));
    }});
    SMPTransport transport(relayConfig(relay), 5s);
    ASSERT_TRUE(transport.connect());
    auto first = transport.receiveBlock();
    ASSERT_FALSE(first);
    EXPECT_EQ(std::get<WireError>(first.error()), WireError::truncated());
    auto second = transport.receiveBlock();
    ASSERT_TRUE(second) << describe(second.error());
    EXPECT_EQ(*second, text("next"));
    transport.close();
}

TEST(SMPTransport, SecondWaitingReceiveIsRefusedAndTheFirstServed) {
    SmpTestRelay relay({.afterHello = [](SmpRelaySession& session) {
        if (session.readBlock()) session.sendBlock(text("served"));
    }});
    SMPTransport transport(relayConfig(relay), 5s);
    ASSERT_TRUE(transport.connect());
    auto a = std::async(std::launch::async, [&] { return transport.receiveBlock(); });
    auto b = std::async(std::launch::async, [&] { return transport.receiveBlock(); });
    // Both wait, so one of them is refused at once; then a send runs while
    // the other still waits, and its answer serves it.
    std::future<SmpResult<Bytes>>* refused = nullptr;
    while (!refused) {
        if (a.wait_for(1ms) == std::future_status::ready) refused = &a;
        else if (b.wait_for(1ms) == std::future_status::ready) refused = &b;
    }
    auto& waiting = refused == &a ? b : a;
    auto refusal = refused->get();
    ASSERT_FALSE(refusal);
    EXPECT_EQ(std::get<TransportError>(refusal.error()), TransportError::receive("concurrent takes"));
    ASSERT_TRUE(transport.sendBlock(text("go")));
    auto served = waiting.get();
    ASSERT_TRUE(served) << describe(served.error());
    EXPECT_EQ(*served, text("served"));
    transport.close();
}

TEST(SMPTransport, OversizedBlockWritesNothing) {
    std::promise<std::vector<Bytes>> seen;
    SmpTestRelay relay({.afterHello = [&seen](SmpRelaySession& session) {
        std::vector<Bytes> blocks;
        for (int i = 0; i < 2; ++i) {
            auto block = session.read(16384);
            if (!block) break;
            blocks.push_back(*block);
        }
        seen.set_value(blocks);
    }});
    SMPTransport transport(relayConfig(relay), 5s);
    ASSERT_TRUE(transport.connect());
    auto tooLarge = transport.sendBlock(Bytes(16383, 'x'));
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(std::get<WireError>(tooLarge.error()), WireError::blockTooLarge(16383));
    ASSERT_TRUE(transport.sendBlock(Bytes(16382, 'y')));
    ASSERT_TRUE(transport.sendBlock(text("after")));
    auto blocks = seen.get_future().get();
    ASSERT_EQ(blocks.size(), 2u);
    // The first block the relay got is the full one: no '#' at all.
    EXPECT_EQ(blocks[0][0], 0x3F);
    EXPECT_EQ(blocks[0][1], 0xFE);
    EXPECT_EQ(std::count(blocks[0].begin(), blocks[0].end(), '#'), 0);
    EXPECT_EQ(blocks[1][1], 5);
    transport.close();
    transport.close();
}

TEST(SMPTransport, CloseEndsAWaitingReceive) {
    SmpTestRelay relay({});
    SMPTransport transport(relayConfig(relay), 5s);
    ASSERT_TRUE(transport.connect());
    auto waiting = std::async(std::launch::async, [&] { return transport.receiveBlock(); });
    std::this_thread::sleep_for(20ms);
    transport.close();
    auto result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_TRUE(isTransport(result.error(), TransportError::Kind::closed));
    ASSERT_TRUE(relay.waitSessionsEnded(1));
    EXPECT_EQ(relay.observed().clientClosed, 1);
}

}  // namespace
}  // namespace mirelane
