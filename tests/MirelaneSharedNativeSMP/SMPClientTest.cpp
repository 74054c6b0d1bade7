#include "MirelaneSharedNativeSMP/SMPClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "MirelaneApple/identity/Base64.h"
#include "MirelanePlatform/base/ProcessRunner.h"
#include "MirelaneSharedNativeSMP/SMPCrypto.h"
#include "SMPTestHelpers.h"
#include "support/ResidentMemory.h"
#include "support/SmpCommandRelay.h"

namespace mirelane {
namespace {

using namespace mirelane::testing;
using namespace std::chrono_literals;
using Bytes = SMPClient::Bytes;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes ss(const Bytes& b) { return cat({Bytes{static_cast<std::uint8_t>(b.size())}, b}); }
// A transmission as a relay sends it, and a block of such items.
Bytes item(const Bytes& corrId, const Bytes& entityId, const Bytes& command) {
    return cat({Bytes{0x00}, ss(corrId), ss(entityId), command});
}
Bytes batch(std::initializer_list<Bytes> items) {
    Bytes out{static_cast<std::uint8_t>(items.size())};
    for (const auto& i : items) out = cat({out, SMPWire::encodeUInt16(static_cast<std::uint16_t>(i.size())), i});
    return out;
}

SMPClientError clientError(SMPClientError::Kind kind, std::string t) { return {kind, std::move(t)}; }

// A connected transport and client against a relay stand-in.
struct Connected {
    explicit Connected(SmpTestRelay::Script script) : relay(std::move(script)), transport(relayConfig(relay), 5s) {
        auto connected = transport.connect();
        EXPECT_TRUE(connected) << (connected ? "" : describe(connected.error()));
    }
    ~Connected() { transport.close(); }
    SmpTestRelay relay;
    SMPTransport transport;
    SMPClient client{transport};
};

SmpTestRelay::Script commandScript(SmpCommandRelay& relay) { return {.afterHello = relay.handler()}; }

TEST(SMPClient, CommandsByteForByte) {
    SmpCommandRelay commands;
    Connected c(commandScript(commands));
    const auto recipient = KeyPair::generate();
    const auto dh = SMPCrypto::generateX25519KeyPair();
    const auto sender = KeyPair::generate();

    auto ids = c.client.createQueue(recipient.publicKey(), dh.publicKey, recipient, std::nullopt, true);
    ASSERT_TRUE(ids) << describe(ids.error());
    ASSERT_TRUE(c.client.createQueue(recipient.publicKey(), dh.publicKey, recipient, std::string("ab"), false));
    ASSERT_TRUE(c.client.secureQueue(ids->recipientId, sender.publicKey(), recipient));
    ASSERT_TRUE(c.client.senderSecureQueue(ids->senderId, sender.publicKey(), sender));
    ASSERT_TRUE(c.client.subscribeQueue(ids->recipientId, recipient));
    const Bytes body{1, 2, 3, 4, 5};
    ASSERT_TRUE(c.client.sendMessage(ids->senderId, body, sender, true));
    ASSERT_TRUE(c.client.sendMessage(ids->senderId, body, sender, false));
    const Bytes msgId(24, 0x42);
    ASSERT_TRUE(c.client.acknowledgeMessage(ids->recipientId, msgId, recipient));

    const auto sent = commands.transmissions();
    ASSERT_EQ(sent.size(), 8u);
    const Bytes encodedKey = *SMPCrypto::encodeEd25519PublicKey(recipient.publicKey());
    const Bytes encodedDh = *SMPCrypto::encodeX25519PublicKey(dh.publicKey);
    const Bytes encodedSender = *SMPCrypto::encodeEd25519PublicKey(sender.publicKey());

    const Bytes newCommand = cat({text("NEW "), ss(encodedKey), ss(encodedDh), text("S")});
    EXPECT_EQ(newCommand.size(), 95u);
    EXPECT_EQ(sent[0].command, newCommand);
    EXPECT_EQ(sent[0].entityId, Bytes{});
    EXPECT_EQ(sent[1].command, cat({text("NEW "), ss(encodedKey), ss(encodedDh), text("A"), Bytes{0x02}, text("abC")}));
    EXPECT_EQ(sent[2].command, cat({text("KEY "), ss(encodedSender)}));
    EXPECT_EQ(sent[2].entityId, ids->recipientId);
    EXPECT_EQ(sent[3].command, cat({text("SKEY "), ss(encodedSender)}));
    EXPECT_EQ(sent[3].entityId, ids->senderId);
    EXPECT_EQ(sent[4].command, text("SUB"));
    for (int i : {5, 6}) {
        const auto& send = sent[static_cast<std::size_t>(i)].command;
        ASSERT_EQ(send.size(), 39u);
        EXPECT_EQ(Bytes(send.begin(), send.begin() + 10), cat({text(i == 5 ? "SEND T " : "SEND F "), Bytes{0x00, 0x08}, text("0")}));
        EXPECT_EQ(Bytes(send.end() - 5, send.end()), body);
    }
    // The envelope's random block differs between sends.
    EXPECT_NE(Bytes(sent[5].command.begin() + 10, sent[5].command.begin() + 34),
              Bytes(sent[6].command.begin() + 10, sent[6].command.begin() + 34));
    EXPECT_EQ(sent[7].command, cat({text("ACK "), Bytes{0x18}, msgId}));

    std::set<Bytes> corrIds;
    for (const auto& t : sent) {
        EXPECT_EQ(t.corrId.size(), 24u);
        EXPECT_EQ(t.signature.size(), 64u);
        EXPECT_TRUE(t.signatureValid) << std::string(t.command.begin(), t.command.begin() + 4);
        corrIds.insert(t.corrId);
    }
    EXPECT_EQ(corrIds.size(), sent.size());
}

// The same signed bytes checked by python3-cryptography's Ed25519.
TEST(SMPClient, SignaturesVerifyInPythonCryptography) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    SmpCommandRelay commands;
    Connected c(commandScript(commands));
    const auto recipient = KeyPair::generate();
    const auto dh = SMPCrypto::generateX25519KeyPair();
    ASSERT_TRUE(c.client.createQueue(recipient.publicKey(), dh.publicKey, recipient, std::nullopt, false));
    const auto t = commands.transmissions().at(0);
    // What was signed: ss(session id), then the transmission after the signature.
    const Bytes session = c.transport.sessionIdentifier();
    EXPECT_EQ(Bytes(t.signedBytes.begin(), t.signedBytes.begin() + 33), ss(session));
    EXPECT_EQ(Bytes(t.signedBytes.begin() + 33, t.signedBytes.end()), cat({ss(t.corrId), ss(t.entityId), t.command}));

    const nlohmann::json request{{"key", base64::encode(recipient.publicKey())},
                                 {"signature", base64::encode(t.signature)},
                                 {"data", base64::encode(t.signedBytes)}};
    ProcessRequest run;
    run.argv = {"/usr/bin/python3", "-c", R"PY(
import base64, json, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
r = json.load(sys.stdin)
d = base64.b64decode
key = Ed25519PublicKey.from_public_bytes(d(r["key"]))
key.verify(d(r["signature"]), d(r["data"]))
try:
    key.verify(d(r["signature"]), d(r["data"]) + b"x")
    print("forged")
except Exception:
    print("verified")
)PY"};
    run.stdinData = request.dump();
    auto result = ProcessRunner::shared().run(run);
    ASSERT_TRUE(result && result->succeeded()) << (result ? result->standardError : "");
    EXPECT_EQ(result->standardOutput, "verified\n");
}

TEST(SMPClient, SendDeliversASealedMessageToTheSubscriber) {
    SmpCommandRelay commands;
    Connected c(commandScript(commands));
    const auto recipient = KeyPair::generate();
    const auto dh = SMPCrypto::generateX25519KeyPair();
    const auto sender = KeyPair::generate();
    auto ids = c.client.createQueue(recipient.publicKey(), dh.publicKey, recipient, std::nullopt, true);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->serverDhPublicKey, commands.queues().at(0).serverDhPublic);  // the last 32 of 44 bytes
    ASSERT_TRUE(c.client.secureQueue(ids->recipientId, sender.publicKey(), recipient));
    const Bytes body = text("hello parent");
    ASSERT_TRUE(c.client.sendMessage(ids->senderId, body, sender, true));

    auto event = c.client.nextServerEvent();
    ASSERT_TRUE(event) << describe(event.error());
    EXPECT_TRUE(event->corrId.empty());
    EXPECT_EQ(event->entityId, ids->recipientId);
    auto frame = SMPClient::parseMSG(event->command);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->first, commands.queues().at(0).messageIds.at(0));
    auto opened = SMPClient::decryptMessageBody(frame->second, frame->first, dh.privateKey.bytes(), ids->serverDhPublicKey);
    ASSERT_TRUE(opened) << describe(opened.error());
    ASSERT_EQ(opened->size(), 3 + 24 + body.size());
    EXPECT_EQ(Bytes(opened->begin(), opened->begin() + 3), (Bytes{0x00, 0x08, '0'}));
    EXPECT_EQ(Bytes(opened->end() - static_cast<std::ptrdiff_t>(body.size()), opened->end()), body);
    ASSERT_TRUE(c.client.acknowledgeMessage(ids->recipientId, frame->first, recipient));
    // A wrong key does not open it.
    const auto other = SMPCrypto::generateX25519KeyPair();
    EXPECT_EQ(SMPClient::decryptMessageBody(frame->second, frame->first, other.privateKey.bytes(), ids->serverDhPublicKey).error(),
              SmpError(SMPCryptoError::boxOpenFailed()));
}

TEST(SMPClient, EventsBeforeRepliesAreQueued) {
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "event and reply in one block" : "event block before the reply");
        SmpCommandRelay commands({.eventBeforeReply = !batched, .batchEventWithReply = batched});
        Connected c(commandScript(commands));
        const auto recipient = KeyPair::generate();
        const auto dh = SMPCrypto::generateX25519KeyPair();
        auto ids = c.client.createQueue(recipient.publicKey(), dh.publicKey, recipient, std::nullopt, false);
        ASSERT_TRUE(ids) << describe(ids.error());
        ASSERT_TRUE(c.client.subscribeQueue(ids->recipientId, recipient));
        EXPECT_EQ(c.client.pendingEventCount(), 2u);
        EXPECT_EQ(c.client.pendingResponseCount(), 0u);
        auto first = c.client.nextServerEvent();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->command, text("END"));
        EXPECT_EQ(first->entityId, Bytes{});  // the NEW transmission carried no entity id
        auto second = c.client.nextServerEvent();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->entityId, ids->recipientId);
    }
}

TEST(SMPClient, RelayErrorsBecomeServerErrors) {
    SmpCommandRelay commands({.errors = {{"KEY", "AUTH"}, {"SUB", "NO_MSG"}}});
    Connected c(commandScript(commands));
    const auto recipient = KeyPair::generate();
    const auto dh = SMPCrypto::generateX25519KeyPair();
    auto ids = c.client.createQueue(recipient.publicKey(), dh.publicKey, recipient, std::nullopt, false);
    ASSERT_TRUE(ids);
    EXPECT_EQ(c.client.secureQueue(ids->recipientId, recipient.publicKey(), recipient).error(),
              SmpError(SMPClientError::serverError("AUTH")));
    EXPECT_EQ(c.client.subscribeQueue(ids->recipientId, recipient).error(),
              SmpError(SMPClientError::serverError("NO_MSG")));
    // A signature by the wrong key is refused by the relay.
    EXPECT_EQ(c.client.acknowledgeMessage(ids->recipientId, Bytes(24, 1), KeyPair::generate()).error(),
              SmpError(SMPClientError::serverError("AUTH")));
}

TEST(SMPClient, OverlongEntityIdWritesNothing) {
    SmpCommandRelay commands;
    Connected c(commandScript(commands));
    const auto key = KeyPair::generate();
    auto refused = c.client.subscribeQueue(Bytes(256, 1), key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), SmpError(WireError::stringTooLong(256)));
    auto tooBig = c.client.sendMessage(Bytes(24, 1), Bytes(16300, 0), key, true);
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(std::get<WireError>(tooBig.error()).kind, WireError::Kind::blockTooLarge);
    EXPECT_EQ(c.client.subscribeQueue(Bytes(24, 1), key).error(), SmpError(SMPClientError::serverError("NO_QUEUE")));
    const auto sent = commands.transmissions();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].entityId, Bytes(24, 1));
}

TEST(SMPClient, ReadBlockFilesBatchedItems) {
    const Bytes corr(24, 9);
    const Bytes okEvent = item({}, text("q1"), text("OK"));
    const Bytes reply = item(corr, text("q2"), text("OK"));
    Bytes shortSecond = batch({okEvent, reply});
    shortSecond[3 + okEvent.size()] = 0xF0;  // the second item's length runs past the block
    Bytes truncatedItem = batch({okEvent, Bytes{0x00, 0x05, 'a'}});
    const std::vector<Bytes> blocks{Bytes{0x00}, batch({okEvent, reply}), shortSecond, truncatedItem, Bytes{}};
    SmpTestRelay relay({.afterHello = [blocks](SmpRelaySession& session) {
        for (const auto& b : blocks) session.sendBlock(b);
    }});
    SMPTransport transport(relayConfig(relay), 5s);
    ASSERT_TRUE(transport.connect());
    SMPClient client(transport);

    EXPECT_TRUE(client.readBlock());  // count 0
    EXPECT_EQ(client.pendingEventCount(), 0u);
    EXPECT_EQ(client.pendingResponseCount(), 0u);

    EXPECT_TRUE(client.readBlock());  // an event (even though it says OK) and a reply
    EXPECT_EQ(client.pendingEventCount(), 1u);
    EXPECT_EQ(client.pendingResponseCount(), 0u);  // no command waits for that reply: dropped

    EXPECT_EQ(client.readBlock().error(), SmpError(SMPClientError::protocolError("short batched block")));
    EXPECT_EQ(client.pendingEventCount(), 2u);  // the first item stays filed

    EXPECT_EQ(client.readBlock().error(), SmpError(WireError::truncated()));
    EXPECT_EQ(client.pendingEventCount(), 3u);

    EXPECT_EQ(client.readBlock().error(), SmpError(WireError::truncated()));  // no count byte

    auto event = client.nextServerEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->entityId, text("q1"));
    EXPECT_EQ(event->command, text("OK"));
    transport.close();
}

TEST(SMPClient, ReplyRecordsAreParsedNotSearched) {
    using K = SMPClientError::Kind;
    const Bytes okCorr = cat({text("xxOKxx"), Bytes(18, 1)});
    struct Case {
        const char* name;
        Bytes record;
        std::optional<SmpError> error;
    };
    const Case cases[] = {
        {"OK", cat({ss(Bytes(24, 1)), ss(text("q")), text("OK")}), std::nullopt},
        {"OK with more", cat({ss(Bytes(24, 1)), ss({}), text("OK extra")}), std::nullopt},
        {"a longer keyword that starts with OK", cat({ss(Bytes(24, 1)), ss({}), text("OKAY-but-not-OK")}),
         SmpError(clientError(K::unexpectedResponse, "expected OK"))},
        {"OK in lower case", cat({ss(Bytes(24, 1)), ss({}), text("ok")}),
         SmpError(clientError(K::unexpectedResponse, "expected OK"))},
        {"ERR with OK in the ids", cat({ss(okCorr), ss(text("OK")), text("ERR AUTH")}),
         SmpError(SMPClientError::serverError("AUTH"))},
        {"ERR not ASCII", cat({ss(Bytes(24, 1)), ss({}), text("ERR "), Bytes{0xC3, 0xA9}}),
         SmpError(SMPClientError::serverError("?"))},
        {"OK only inside the entity id", cat({ss(Bytes(24, 1)), ss(text("OK")), text("PONG")}),
         SmpError(clientError(K::unexpectedResponse, "expected OK"))},
        {"record cut short", Bytes{0x18, 1, 2}, SmpError(WireError::truncated())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = SMPClient::checkOK(c.record);
        if (!c.error) {
            EXPECT_TRUE(checked);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), *c.error);
        }
    }
}

TEST(SMPClient, ParseIDS) {
    const Bytes rid(24, 1), sid(24, 2), key(32, 3);
    const Bytes encoded = *SMPCrypto::encodeX25519PublicKey(key);
    const Bytes head = cat({ss(Bytes(24, 7)), ss({})});
    auto ok44 = SMPClient::parseIDS(cat({head, text("IDS "), ss(rid), ss(sid), ss(encoded)}));
    ASSERT_TRUE(ok44);
    EXPECT_EQ(ok44->recipientId, rid);
    EXPECT_EQ(ok44->senderId, sid);
    EXPECT_EQ(ok44->serverDhPublicKey, key);
    auto ok32 = SMPClient::parseIDS(cat({head, text("IDS "), ss(rid), ss(sid), ss(key)}));
    ASSERT_TRUE(ok32);
    EXPECT_EQ(ok32->serverDhPublicKey, key);
    EXPECT_EQ(SMPClient::parseIDS(cat({head, text("ERR QUOTA")})).error(), SmpError(SMPClientError::serverError("QUOTA")));
    EXPECT_EQ(SMPClient::parseIDS(cat({head, text("OK")})).error(),
              SmpError(clientError(SMPClientError::Kind::unexpectedResponse, "no IDS in response")));
    // "IDS " inside the ids is not a reply.
    EXPECT_EQ(SMPClient::parseIDS(cat({ss(text("IDS ")), ss({}), text("OK")})).error(),
              SmpError(clientError(SMPClientError::Kind::unexpectedResponse, "no IDS in response")));
    EXPECT_EQ(SMPClient::parseIDS(cat({head, text("IDS "), ss(rid), Bytes{0x05, 1}})).error(),
              SmpError(WireError::truncated()));
}

// Replies a broken or hostile relay might send for NEW: each is refused with
// a clear error instead of becoming a queue nobody can use.
TEST(SMPClient, MalformedIDSRepliesAreRefused) {
    const Bytes rid(24, 1), sid(24, 2), key(32, 3);
    const auto hexKey = [](const std::string& hex) {
        Bytes out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return out;
    };
    const Bytes encoded = *SMPCrypto::encodeX25519PublicKey(key);
    Bytes edEncoded = *SMPCrypto::encodeEd25519PublicKey(key);  // the right length, another key type
    const Bytes head = cat({ss(Bytes(24, 7)), ss({})});
    const auto protocol = [](const char* t) { return SmpError(SMPClientError::protocolError(t)); };
    struct Case {
        const char* name;
        Bytes command;
        SmpError error;
    };
    const Case cases[] = {
        {"empty ids and key", cat({text("IDS "), ss({}), ss({}), ss({})}), protocol("IDS reply without a recipient id")},
        {"empty sender id", cat({text("IDS "), ss(rid), ss({}), ss(key)}), protocol("IDS reply without a sender id")},
        {"100-byte key", cat({text("IDS "), ss(rid), ss(sid), ss(Bytes(100, 4))}),
         protocol("IDS reply with a malformed relay key")},
        {"31-byte key", cat({text("IDS "), ss(rid), ss(sid), ss(Bytes(31, 4))}),
         protocol("IDS reply with a malformed relay key")},
        {"44 bytes of an Ed25519 key", cat({text("IDS "), ss(rid), ss(sid), ss(edEncoded)}),
         protocol("IDS reply with a malformed relay key")},
        {"an all-zero key", cat({text("IDS "), ss(rid), ss(sid), ss(Bytes(32, 0))}),
         protocol("IDS reply with an all-zero relay key")},
        {"an all-zero key, encoded", cat({text("IDS "), ss(rid), ss(sid), ss(*SMPCrypto::encodeX25519PublicKey(Bytes(32, 0)))}),
         protocol("IDS reply with an all-zero relay key")},
        // Points of small order: whatever secret is used with them, the
        // agreed value is one of a handful the relay knows.
        {"the point 1", cat({text("IDS "), ss(rid), ss(sid), ss(hexKey("01" + std::string(62, '0')))}),
         protocol("IDS reply with a small-order relay key")},
        {"a point of order 8",
         cat({text("IDS "), ss(rid), ss(sid),
              ss(hexKey("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"))}),
         protocol("IDS reply with a small-order relay key")},
        {"another point of order 8, encoded",
         cat({text("IDS "), ss(rid), ss(sid),
              ss(*SMPCrypto::encodeX25519PublicKey(
                  hexKey("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157")))}),
         protocol("IDS reply with a small-order relay key")},
        {"p - 1", cat({text("IDS "), ss(rid), ss(sid), ss(hexKey("ec" + std::string(60, 'f') + "7f"))}),
         protocol("IDS reply with a small-order relay key")},
        {"p + 1", cat({text("IDS "), ss(rid), ss(sid), ss(hexKey("ee" + std::string(60, 'f') + "7f"))}),
         protocol("IDS reply with a small-order relay key")},
        {"bytes after the key", cat({text("IDS "), ss(rid), ss(sid), ss(encoded), text("x")}),
         protocol("IDS reply with bytes after its fields")},
        {"a longer keyword", cat({text("IDSX "), ss(rid), ss(sid), ss(encoded)}),
         SmpError(clientError(SMPClientError::Kind::unexpectedResponse, "no IDS in response"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = SMPClient::parseIDS(cat({head, c.command}));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
    }

    // The same through a relay stand-in: createQueue fails, and an OK-expecting
    // command is not fooled by a reply that only starts with OK.
    SmpCommandRelay commands({.replies = {{"NEW", cat({text("IDS "), ss({}), ss({}), ss({})})},
                                          {"SUB", text("OKAY-but-not-OK")}}});
    Connected c(commandScript(commands));
    const auto recipient = KeyPair::generate();
    const auto dh = SMPCrypto::generateX25519KeyPair();
    EXPECT_EQ(c.client.createQueue(recipient.publicKey(), dh.publicKey, recipient, std::nullopt, true).error(),
              protocol("IDS reply without a recipient id"));
    EXPECT_EQ(c.client.subscribeQueue(rid, recipient).error(),
              SmpError(clientError(SMPClientError::Kind::unexpectedResponse, "expected OK")));

    // A relay answering with an all-zero key (every secret agreed with it
    // would be zero) gets no queue.
    SmpCommandRelay zeroKey({.replies = {{"NEW", cat({text("IDS "), ss(rid), ss(sid), ss(Bytes(32, 0))})}}});
    Connected z(commandScript(zeroKey));
    EXPECT_EQ(z.client.createQueue(recipient.publicKey(), dh.publicKey, recipient, std::nullopt, true).error(),
              protocol("IDS reply with an all-zero relay key"));
}

TEST(SMPClient, ParseMSG) {
    EXPECT_EQ(SMPClient::parseMSG(text("MSG")).error(), SmpError(SMPClientError::protocolError("not a MSG frame")));
    EXPECT_EQ(SMPClient::parseMSG(text("MSGX\x01")).error(), SmpError(SMPClientError::protocolError("not a MSG frame")));
    auto empty = SMPClient::parseMSG(cat({text("MSG "), Bytes{0x00}, text("body")}));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->first, Bytes{});
    EXPECT_EQ(empty->second, text("body"));
    auto framed = SMPClient::parseMSG(cat({text("MSG "), ss(Bytes(24, 5)), text("xyz")}));
    ASSERT_TRUE(framed);
    EXPECT_EQ(framed->first, Bytes(24, 5));
    EXPECT_EQ(framed->second, text("xyz"));
    EXPECT_EQ(SMPClient::parseMSG(cat({text("MSG "), Bytes{0x09, 1}})).error(), SmpError(WireError::truncated()));
}

TEST(SMPClient, MessageNonceIsTheIdPaddedOrCut) {
    const auto server = SMPCrypto::generateX25519KeyPair();
    const auto recipient = SMPCrypto::generateX25519KeyPair();
    const Bytes message = text("body");
    struct Case {
        std::size_t idLength;
        Bytes nonce(const Bytes& id) const {
            Bytes n(24, 0);
            std::copy_n(id.begin(), std::min<std::size_t>(24, id.size()), n.begin());
            return n;
        }
    };
    for (const Case c : {Case{8}, Case{24}, Case{30}}) {
        SCOPED_TRACE(c.idLength);
        Bytes id(c.idLength);
        for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
        const auto sealed = *SMPCrypto::boxSeal(message, c.nonce(id), server.privateKey.bytes(), recipient.publicKey);
        auto opened = SMPClient::decryptMessageBody(sealed, id, recipient.privateKey.bytes(), server.publicKey);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, message);
    }
    // Every failure is boxOpenFailed, short keys included.
    EXPECT_EQ(SMPClient::decryptMessageBody(Bytes(20), Bytes(8), Bytes(31), server.publicKey).error(),
              SmpError(SMPCryptoError::boxOpenFailed()));
    EXPECT_EQ(SMPClient::decryptMessageBody(Bytes(10), Bytes(8), recipient.privateKey.bytes(), server.publicKey).error(),
              SmpError(SMPCryptoError::boxOpenFailed()));
}

TEST(SMPClient, SecondConcurrentReadMeetsConcurrentTakes) {
    SmpCommandRelay commands({.silentAfter = "NEW"});
    Connected c(commandScript(commands));
    // Two reads wait at once: whichever comes second is refused at once.
    auto a = std::async(std::launch::async, [&]() -> SmpResult<void> {
        auto event = c.client.nextServerEvent();
        if (!event) return std::unexpected(event.error());
        return {};
    });
    auto b = std::async(std::launch::async, [&] { return c.client.readBlock(); });
    std::future<SmpResult<void>>* refused = nullptr;
    while (!refused) {
        if (a.wait_for(1ms) == std::future_status::ready) refused = &a;
        else if (b.wait_for(1ms) == std::future_status::ready) refused = &b;
    }
    auto& waiting = refused == &a ? b : a;
    auto second = refused->get();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), SmpError(TransportError::receive("concurrent takes")));
    c.transport.close();
    auto first = waiting.get();
    ASSERT_FALSE(first);
    EXPECT_TRUE(isTransport(first.error(), TransportError::Kind::closed));
}

// A relay that stops answering: every call gives up after the client's time
// limit with timedOut, and the transport stays usable for the next one.
TEST(SMPClient, EveryCallHasATimeLimit) {
    SmpCommandRelay commands({.silentFrom = "SUB"});
    SmpTestRelay relay(commandScript(commands));
    SMPTransport transport(relayConfig(relay), 5s);
    ASSERT_TRUE(transport.connect());
    SMPClient client(transport, 300ms);
    const auto recipient = KeyPair::generate();
    const auto dh = SMPCrypto::generateX25519KeyPair();
    auto ids = client.createQueue(recipient.publicKey(), dh.publicKey, recipient, std::nullopt, false);
    ASSERT_TRUE(ids) << describe(ids.error());

    struct Case {
        const char* name;
        std::function<SmpResult<void>()> call;
    };
    const Case cases[] = {
        {"subscribe", [&] { return client.subscribeQueue(ids->recipientId, recipient); }},
        {"secure", [&] { return client.secureQueue(ids->recipientId, recipient.publicKey(), recipient); }},
        {"next event", [&]() -> SmpResult<void> {
             auto event = client.nextServerEvent();
             if (!event) return std::unexpected(event.error());
             return {};
         }},
        {"read a block", [&] { return client.readBlock(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        auto call = std::async(std::launch::async, c.call);
        if (call.wait_for(10s) != std::future_status::ready) {
            transport.close();  // ends the wait, so the test itself finishes
            FAIL() << "the call did not give up";
        }
        auto result = call.get();
        ASSERT_FALSE(result);
        EXPECT_TRUE(isTransport(result.error(), TransportError::Kind::timedOut)) << describe(result.error());
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    }
    EXPECT_EQ(client.pendingResponseCount(), 0u);
    auto event = client.nextServerEvent(50ms);
    ASSERT_FALSE(event);
    EXPECT_TRUE(isTransport(event.error(), TransportError::Kind::timedOut));
    transport.close();
}

// A relay that floods event blocks while a command waits for its reply: the
// client keeps at most its bound of events and fails the command with a clear
// error, and its memory stays far from the flood's 190 MB.
TEST(SMPClient, AnEventFloodIsBoundedAndFailsTheWaitingCommand) {
    constexpr std::size_t kFloodBlocks = 12000;  // about 190 MB of blocks
    SmpCommandRelay commands({.floodBeforeReply = kFloodBlocks});
    SmpTestRelay relay(commandScript(commands));
    SMPTransport transport(relayConfig(relay), 5s);
    ASSERT_TRUE(transport.connect());
    SMPClient client(transport, 20s);
    const auto recipient = KeyPair::generate();
    const auto dh = SMPCrypto::generateX25519KeyPair();
    testing::ResidentPeak memory;
    auto ids = client.createQueue(recipient.publicKey(), dh.publicKey, recipient, std::nullopt, false);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error(), SmpError(SMPClientError::protocolError("too many unread events")));
    EXPECT_EQ(client.pendingEventCount(), SMPClient::maxPendingEvents);
    EXPECT_EQ(client.pendingResponseCount(), 0u);
    // What is held can still be collected, oldest first.
    auto event = client.nextServerEvent();
    ASSERT_TRUE(event) << describe(event.error());
    EXPECT_TRUE(SMPClient::parseMSG(event->command));
    // The rest of the flood waits at the relay: the transport stops reading
    // at its bound, so the relay cannot finish sending while nobody takes.
    EXPECT_FALSE(relay.waitSessionsEnded(1, 2s));
    memory.stop();
    testing::expectGrowthBelow(memory, 100 * testing::kMiB);
    transport.close();
}

// A relay that pushes blocks faster than anyone takes them: the transport
// buffers at most its bound and stops reading (TCP holds the relay back),
// then reads on as the blocks are taken, so every block arrives.
TEST(SMPClient, UnreadBlocksAreHeldBackAtTheTransportsBound) {
    constexpr std::size_t kFloodBlocks = 12000;  // about 190 MB
    SmpTestRelay relay({.afterHello = [](SmpRelaySession& session) {
        const Bytes flood = batch({item({}, text("q"), Bytes(16000, 0x5A))});
        for (std::size_t i = 0; i < kFloodBlocks; ++i) {
            if (!session.sendBlock(flood)) return;
        }
    }});
    testing::ResidentPeak memory;
    SMPTransport transport(relayConfig(relay), 5s);
    ASSERT_TRUE(transport.connect());
    EXPECT_FALSE(relay.waitSessionsEnded(1, 2s)) << "nobody takes: the relay is held back";
    memory.stop();
    testing::expectGrowthBelow(memory, 100 * testing::kMiB);
    for (std::size_t i = 0; i < kFloodBlocks; ++i) {
        auto block = transport.receiveBlock(std::chrono::steady_clock::now() + 30s);
        ASSERT_TRUE(block) << "block " << i << ": " << describe(block.error());
    }
    transport.close();
}

}  // namespace
}  // namespace mirelane
