#include "MirelaneSharedNativeSMP/SMPClient.h"

#include <algorithm>
#include <array>

#include <sodium.h>

#include "MirelaneSharedNativeSMP/SMPCrypto.h"
#include "MirelaneSharedNativeSMP/SMPWire.h"

namespace mirelane {

namespace {

using Bytes = SMPClient::Bytes;
using ByteView = SMPClient::ByteView;

ByteView ascii(std::string_view text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The command's keyword: its bytes up to the first blank (all of them
// without one).
ByteView keyword(ByteView command) {
    const auto blank = std::find(command.begin(), command.end(), static_cast<std::uint8_t>(' '));
    return command.first(static_cast<std::size_t>(blank - command.begin()));
}

bool equals(ByteView bytes, std::string_view text) {
    return bytes.size() == text.size() && std::equal(text.begin(), text.end(), bytes.begin(), [](char a, std::uint8_t b) {
               return static_cast<std::uint8_t>(a) == b;
           });
}

bool startsWith(ByteView bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                                                        [](char a, std::uint8_t b) {
                                                            return static_cast<std::uint8_t>(a) == b;
                                                        });
}

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The relay's error text: ASCII, or "?" when it is not.
std::string errorText(ByteView bytes) {
    if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; })) return "?";
    return std::string(bytes.begin(), bytes.end());
}

// A reply record: ss(corr id), ss(entity id), then the command.
struct ReplyRecord {
    Bytes corrId;
    Bytes entityId;
    ByteView command;
};

SmpResult<ReplyRecord> readRecord(ByteView record) {
    std::int64_t position = 0;
    auto corrId = SMPWire::readShortString(record, position);
    if (!corrId) return std::unexpected(corrId.error());
    auto entityId = SMPWire::readShortString(record, position);
    if (!entityId) return std::unexpected(entityId.error());
    return ReplyRecord{std::move(*corrId), std::move(*entityId), record.subspan(static_cast<std::size_t>(position))};
}

SmpResult<Bytes> shortString(ByteView bytes) {
    auto encoded = SMPWire::shortString(bytes);
    if (!encoded) return std::unexpected(encoded.error());
    return std::move(*encoded);
}

// "<verb>", then ss(encoded Ed25519 key).
SmpResult<Bytes> keyCommand(std::string_view verb, ByteView senderKey) {
    auto encoded = SMPCrypto::encodeEd25519PublicKey(senderKey);
    if (!encoded) return std::unexpected(encoded.error());
    Bytes command(verb.begin(), verb.end());
    auto field = shortString(*encoded);
    if (!field) return std::unexpected(field.error());
    append(command, *field);
    return command;
}

}  // namespace

SMPClient::SMPClient(SMPTransport& transport, std::chrono::milliseconds callTimeLimit)
    : transport_(transport), callTimeLimit_(callTimeLimit) {}

SMPClient::Deadline SMPClient::deadlineAfter(std::chrono::milliseconds limit) const {
    return std::chrono::steady_clock::now() + limit;
}

SmpResult<Bytes> SMPClient::sendTransmission(ByteView command, ByteView entityId, const KeyPair& signingKey) {
    const Deadline deadline = deadlineAfter(callTimeLimit_);
    const Bytes corrId = SMPWire::newCorrId();
    Bytes body;
    for (ByteView field : {ByteView(corrId), entityId}) {
        auto encoded = shortString(field);
        if (!encoded) return std::unexpected(encoded.error());
        append(body, *encoded);
    }
    append(body, command);

    auto session = shortString(transport_.sessionIdentifier());
    if (!session) return std::unexpected(session.error());
    Bytes signedBytes = std::move(*session);
    append(signedBytes, body);
    const auto signature = SMPCrypto::sign(signedBytes, signingKey);

    Bytes transmission{static_cast<std::uint8_t>(signature.size())};
    append(transmission, signature);
    append(transmission, body);

    Bytes content{0x01, static_cast<std::uint8_t>(transmission.size() >> 8),
                  static_cast<std::uint8_t>(transmission.size() & 0xFF)};
    if (transmission.size() > 0xFFFF) {
        return std::unexpected(WireError::blockTooLarge(static_cast<std::int64_t>(3 + transmission.size())));
    }
    append(content, transmission);
    auto block = SMPWire::padBlock(content, transport_.config().blockSize);
    if (!block) return std::unexpected(block.error());

    // From here until this call ends a reply under corrId is kept; after it,
    // none is (a late one is dropped on arrival).
    {
        std::lock_guard guard(mutex_);
        awaited_.insert(corrId);
    }
    struct Forget {
        SMPClient& client;
        const Bytes& corrId;
        ~Forget() {
            std::lock_guard guard(client.mutex_);
            client.awaited_.erase(corrId);
            client.pendingResponses_.erase(corrId);
        }
    } forget{*this, corrId};

    if (auto written = transport_.writeRaw(*block, deadline); !written) return std::unexpected(written.error());
    for (;;) {
        if (auto reply = takeResponse(corrId)) return std::move(*reply);
        if (auto read = readBlock(deadline); !read) return std::unexpected(read.error());
    }
}

std::optional<Bytes> SMPClient::takeResponse(const Bytes& corrId) {
    std::lock_guard guard(mutex_);
    auto found = pendingResponses_.find(corrId);
    if (found == pendingResponses_.end()) return std::nullopt;
    Bytes record = std::move(found->second);
    pendingResponses_.erase(found);
    return record;
}

SmpResult<void> SMPClient::parseBlockItems(ByteView block, std::vector<Transmission>& items) {
    std::int64_t position = 0;
    auto count = SMPWire::readUInt8(block, position);
    if (!count) return std::unexpected(count.error());
    for (unsigned item = 0; item < *count; ++item) {
        auto length = SMPWire::readUInt16(block, position);
        if (!length) return std::unexpected(length.error());
        const auto end = position + *length;
        if (end > static_cast<std::int64_t>(block.size())) {
            return std::unexpected(SMPClientError::protocolError("short batched block"));
        }
        const ByteView transmission = block.subspan(static_cast<std::size_t>(position), *length);
        position = end;

        std::int64_t at = 0;
        auto signature = SMPWire::readShortString(transmission, at);  // not checked
        if (!signature) return std::unexpected(signature.error());
        auto corrId = SMPWire::readShortString(transmission, at);
        if (!corrId) return std::unexpected(corrId.error());
        auto entityId = SMPWire::readShortString(transmission, at);
        if (!entityId) return std::unexpected(entityId.error());
        const ByteView command = transmission.subspan(static_cast<std::size_t>(at));
        items.push_back(Transmission{std::move(*corrId), std::move(*entityId), Bytes(command.begin(), command.end())});
    }
    return {};
}

SmpResult<void> SMPClient::readBlock() { return readBlock(deadlineAfter(callTimeLimit_)); }

SmpResult<void> SMPClient::readBlock(Deadline deadline) {
    auto content = transport_.receiveBlock(deadline);
    if (!content) return std::unexpected(content.error());
    std::vector<Transmission> items;
    auto parsed = parseBlockItems(*content, items);
    std::lock_guard guard(mutex_);
    for (auto& item : items) {
        if (item.corrId.empty()) {
            const std::size_t size = item.entityId.size() + item.command.size();
            if (pendingEvents_.size() >= maxPendingEvents || pendingEventBytes_ + size > maxPendingEventBytes) {
                return std::unexpected(SMPClientError::protocolError("too many unread events"));
            }
            pendingEventBytes_ += size;
            pendingEvents_.push_back(ServerEvent{{}, std::move(item.entityId), std::move(item.command)});
        } else if (awaited_.contains(item.corrId)) {
            // Both ids were read as short strings, so they encode again.
            Bytes record = *SMPWire::shortString(item.corrId);
            append(record, *SMPWire::shortString(item.entityId));
            append(record, item.command);
            pendingResponses_[std::move(item.corrId)] = std::move(record);
        }
        // A reply nobody waits for (its command gave up, or never was) is dropped.
    }
    return parsed;
}

SmpResult<SMPClient::ServerEvent> SMPClient::nextServerEvent() { return nextServerEvent(deadlineAfter(callTimeLimit_)); }

SmpResult<SMPClient::ServerEvent> SMPClient::nextServerEvent(std::chrono::milliseconds limit) {
    return nextServerEvent(deadlineAfter(limit));
}

SmpResult<SMPClient::ServerEvent> SMPClient::nextServerEvent(Deadline deadline) {
    for (;;) {
        {
            std::lock_guard guard(mutex_);
            if (!pendingEvents_.empty()) {
                ServerEvent event = std::move(pendingEvents_.front());
                pendingEvents_.pop_front();
                pendingEventBytes_ -= event.entityId.size() + event.command.size();
                return event;
            }
        }
        if (auto read = readBlock(deadline); !read) return std::unexpected(read.error());
    }
}

SmpResult<void> SMPClient::checkOK(ByteView record) {
    auto reply = readRecord(record);
    if (!reply) return std::unexpected(reply.error());
    // The keyword, not a prefix: "OKAY" is no OK.
    if (equals(keyword(reply->command), "OK")) return {};
    if (startsWith(reply->command, "ERR ")) {
        return std::unexpected(SMPClientError::serverError(errorText(reply->command.subspan(4))));
    }
    return std::unexpected(SMPClientError::unexpectedResponse("expected OK"));
}

SmpResult<void> SMPClient::expectOK(ByteView command, ByteView entityId, const KeyPair& signingKey) {
    auto reply = sendTransmission(command, entityId, signingKey);
    if (!reply) return std::unexpected(reply.error());
    return checkOK(*reply);
}

SmpResult<SMPClient::QueueIds> SMPClient::createQueue(ByteView recipientKey, ByteView recipientDhKey,
                                                      const KeyPair& signingKey,
                                                      const std::optional<std::string>& basicAuth, bool subscribe) {
    Bytes command{'N', 'E', 'W', ' '};
    auto signingEncoded = SMPCrypto::encodeEd25519PublicKey(recipientKey);
    if (!signingEncoded) return std::unexpected(signingEncoded.error());
    auto dhEncoded = SMPCrypto::encodeX25519PublicKey(recipientDhKey);
    if (!dhEncoded) return std::unexpected(dhEncoded.error());
    for (const Bytes* key : {&*signingEncoded, &*dhEncoded}) {
        auto field = shortString(*key);
        if (!field) return std::unexpected(field.error());
        append(command, *field);
    }
    if (basicAuth) {
        auto auth = shortString(ascii(*basicAuth));
        if (!auth) return std::unexpected(auth.error());
        command.push_back('A');
        append(command, *auth);
    }
    command.push_back(subscribe ? 'S' : 'C');
    auto reply = sendTransmission(command, {}, signingKey);
    if (!reply) return std::unexpected(reply.error());
    return parseIDS(*reply);
}

SmpResult<void> SMPClient::subscribeQueue(ByteView recipientId, const KeyPair& signingKey) {
    return expectOK(ascii("SUB"), recipientId, signingKey);
}

SmpResult<void> SMPClient::secureQueue(ByteView recipientId, ByteView senderKey, const KeyPair& signingKey) {
    auto command = keyCommand("KEY ", senderKey);
    if (!command) return std::unexpected(command.error());
    return expectOK(*command, recipientId, signingKey);
}

SmpResult<void> SMPClient::senderSecureQueue(ByteView senderId, ByteView senderKey, const KeyPair& signingKey) {
    auto command = keyCommand("SKEY ", senderKey);
    if (!command) return std::unexpected(command.error());
    return expectOK(*command, senderId, signingKey);
}

SmpResult<void> SMPClient::sendMessage(ByteView senderId, ByteView body, const KeyPair& signingKey, bool notify) {
    Bytes command{'S', 'E', 'N', 'D', ' ', static_cast<std::uint8_t>(notify ? 'T' : 'F'), ' ', 0x00, 0x08, '0'};
    append(command, crypto::randomBytes(24));
    append(command, body);
    return expectOK(command, senderId, signingKey);
}

SmpResult<void> SMPClient::acknowledgeMessage(ByteView recipientId, ByteView msgId, const KeyPair& signingKey) {
    Bytes command{'A', 'C', 'K', ' '};
    auto id = shortString(msgId);
    if (!id) return std::unexpected(id.error());
    append(command, *id);
    return expectOK(command, recipientId, signingKey);
}

SmpResult<SMPClient::QueueIds> SMPClient::parseIDS(ByteView record) {
    auto reply = readRecord(record);
    if (!reply) return std::unexpected(reply.error());
    if (!startsWith(reply->command, "IDS ")) {
        if (startsWith(reply->command, "ERR ")) {
            return std::unexpected(SMPClientError::serverError(errorText(reply->command.subspan(4))));
        }
        return std::unexpected(SMPClientError::unexpectedResponse("no IDS in response"));
    }
    std::int64_t position = 4;
    QueueIds ids;
    for (Bytes* field : {&ids.recipientId, &ids.senderId, &ids.serverDhPublicKey}) {
        auto value = SMPWire::readShortString(reply->command, position);
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    if (position != static_cast<std::int64_t>(reply->command.size())) {
        return std::unexpected(SMPClientError::protocolError("IDS reply with bytes after its fields"));
    }
    if (ids.recipientId.empty()) return std::unexpected(SMPClientError::protocolError("IDS reply without a recipient id"));
    if (ids.senderId.empty()) return std::unexpected(SMPClientError::protocolError("IDS reply without a sender id"));
    // The relay's key: raw, or its X25519 encoding (prefix and 32 bytes), nothing else.
    Bytes& key = ids.serverDhPublicKey;
    const bool encoded = key.size() == SMPCrypto::encodedKeySize &&
                         std::equal(SMPCrypto::x25519Prefix.begin(), SMPCrypto::x25519Prefix.end(), key.begin());
    if (encoded) {
        key.erase(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(SMPCrypto::x25519Prefix.size()));
    } else if (key.size() != SMPCrypto::keySize) {
        return std::unexpected(SMPClientError::protocolError("IDS reply with a malformed relay key"));
    }
    // Every secret agreed with an all-zero key is zero: the relay could read
    // what it is given to deliver.
    if (std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; })) {
        return std::unexpected(SMPClientError::protocolError("IDS reply with an all-zero relay key"));
    }
    // So with any point of small order: whatever secret is used with it, the
    // secret agreed is one of a handful. libsodium refuses exactly those
    // (the product with a scalar of ours, a multiple of 8, would be zero).
    std::array<std::uint8_t, crypto_scalarmult_SCALARBYTES> probe{};
    std::array<std::uint8_t, crypto_scalarmult_BYTES> product{};
    randombytes_buf(probe.data(), probe.size());
    const bool smallOrder = crypto_scalarmult(product.data(), probe.data(), key.data()) != 0;
    sodium_memzero(probe.data(), probe.size());
    if (smallOrder) return std::unexpected(SMPClientError::protocolError("IDS reply with a small-order relay key"));
    return ids;
}

SmpResult<std::pair<Bytes, Bytes>> SMPClient::parseMSG(ByteView frame) {
    if (!startsWith(frame, "MSG ")) return std::unexpected(SMPClientError::protocolError("not a MSG frame"));
    std::int64_t position = 4;
    auto msgId = SMPWire::readShortString(frame, position);
    if (!msgId) return std::unexpected(msgId.error());
    const ByteView body = frame.subspan(static_cast<std::size_t>(position));
    return std::pair{std::move(*msgId), Bytes(body.begin(), body.end())};
}

SmpResult<Bytes> SMPClient::decryptMessageBody(ByteView body, ByteView msgId, ByteView recipientDhPrivateKey,
                                               ByteView serverDhPublicKey) {
    Bytes nonce(SMPCrypto::nonceSize, 0);
    std::copy_n(msgId.begin(), std::min(msgId.size(), nonce.size()), nonce.begin());
    auto opened = SMPCrypto::boxOpen(body, nonce, serverDhPublicKey, recipientDhPrivateKey);
    if (!opened) return std::unexpected(SMPCryptoError::boxOpenFailed());
    return std::move(*opened);
}

std::size_t SMPClient::pendingEventCount() const {
    std::lock_guard guard(mutex_);
    return pendingEvents_.size();
}

std::size_t SMPClient::pendingResponseCount() const {
    std::lock_guard guard(mutex_);
    return pendingResponses_.size();
}

}  // namespace mirelane
