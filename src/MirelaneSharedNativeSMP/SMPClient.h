#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "MirelaneApple/identity/KeyPair.h"
#include "MirelaneSharedNativeSMP/SMPErrors.h"
#include "MirelaneSharedNativeSMP/SMPTransport.h"

namespace mirelane {

// The command layer of the queue-relay protocol over one connected transport:
// each command is one signed transmission in one block, its reply found by
// correlation id; transmissions the relay pushes unasked wait as events.
// Calls may come from several threads; one mutex guards the tables and is
// never held during transport I/O. Only one read waits at a time: a second
// concurrent read meets the transport's "concurrent takes".
//
// The relay is not trusted to behave: every call waits at most the client's
// time limit (then timedOut), replies are read by their exact keyword and
// refused when malformed, a reply is kept only for a command that waits for
// it, and at most maxPendingEvents events (maxPendingEventBytes in all) wait
// to be collected; a block that would pass that fails the read with
// protocolError("too many unread events").
class SMPClient {
public:
    using Bytes = SMPTransport::Bytes;
    using ByteView = SMPTransport::ByteView;
    using SMPError = SMPClientError;

    static constexpr std::chrono::seconds defaultCallTimeLimit{30};
    static constexpr std::size_t maxPendingEvents = 256;
    static constexpr std::size_t maxPendingEventBytes = 4u << 20;

    struct QueueIds {
        Bytes recipientId;
        Bytes senderId;
        Bytes serverDhPublicKey;  // raw 32 bytes when the relay sent the 44-byte encoding
    };

    struct ServerEvent {
        Bytes corrId;  // empty
        Bytes entityId;
        Bytes command;
    };

    // A received message, for the module's users; no operation fills it.
    struct ReceivedMessage {
        Bytes msgId;
        std::int64_t timestamp = 0;
        std::string flags;
        Bytes body;
    };

    // The client neither connects nor closes the transport. callTimeLimit
    // bounds each command (its write and the wait for its reply), each
    // readBlock() and each nextServerEvent().
    explicit SMPClient(SMPTransport& transport, std::chrono::milliseconds callTimeLimit = defaultCallTimeLimit);

    // "NEW ", the two encoded keys, optionally "A" and the basic-auth text,
    // then "S" or "C"; the reply must be IDS.
    SmpResult<QueueIds> createQueue(ByteView recipientKey, ByteView recipientDhKey, const KeyPair& signingKey,
                                    const std::optional<std::string>& basicAuth, bool subscribe);
    SmpResult<void> subscribeQueue(ByteView recipientId, const KeyPair& signingKey);
    SmpResult<void> secureQueue(ByteView recipientId, ByteView senderKey, const KeyPair& signingKey);
    SmpResult<void> senderSecureQueue(ByteView senderId, ByteView senderKey, const KeyPair& signingKey);
    // The body goes out as given, after the envelope's header and a fresh
    // 24-byte random block.
    SmpResult<void> sendMessage(ByteView senderId, ByteView body, const KeyPair& signingKey, bool notify);
    SmpResult<void> acknowledgeMessage(ByteView recipientId, ByteView msgId, const KeyPair& signingKey);

    // The oldest event, reading blocks until there is one, for at most the
    // call time limit (or `limit`).
    SmpResult<ServerEvent> nextServerEvent();
    SmpResult<ServerEvent> nextServerEvent(std::chrono::milliseconds limit);
    // Reads one block and files what it holds: events, and replies of the
    // commands waiting for one (any other reply is dropped).
    SmpResult<void> readBlock();
    // Signs and sends one transmission, then reads until its reply record
    // (ss(corr id), ss(entity id), command) has arrived.
    SmpResult<Bytes> sendTransmission(ByteView command, ByteView entityId, const KeyPair& signingKey);

    // One transmission of a received block.
    struct Transmission {
        Bytes corrId;
        Bytes entityId;
        Bytes command;
    };
    // The items of a received block content, appended to items one by one: a
    // failure leaves the items read before it in place.
    static SmpResult<void> parseBlockItems(ByteView content, std::vector<Transmission>& items);

    // The queue ids of an IDS reply record: "IDS ", then exactly three short
    // strings, both ids not empty and the key 32 raw bytes or their 44-byte
    // X25519 encoding; anything else is a protocolError.
    static SmpResult<QueueIds> parseIDS(ByteView record);
    // (message id, encrypted body) of a "MSG " frame.
    static SmpResult<std::pair<Bytes, Bytes>> parseMSG(ByteView frame);
    // Opens a message body; the nonce is the message id, zero-padded or cut to
    // 24 bytes. Any failure is boxOpenFailed.
    static SmpResult<Bytes> decryptMessageBody(ByteView body, ByteView msgId, ByteView recipientDhPrivateKey,
                                               ByteView serverDhPublicKey);
    // Success for a reply record whose command's keyword (up to its first
    // blank) is exactly "OK"; "ERR " gives serverError with the rest;
    // anything else unexpectedResponse("expected OK").
    static SmpResult<void> checkOK(ByteView record);

    // Events and replies waiting (for tests and diagnostics).
    std::size_t pendingEventCount() const;
    std::size_t pendingResponseCount() const;

private:
    using Deadline = std::chrono::steady_clock::time_point;

    SmpResult<void> expectOK(ByteView command, ByteView entityId, const KeyPair& signingKey);
    std::optional<Bytes> takeResponse(const Bytes& corrId);
    SmpResult<void> readBlock(Deadline deadline);
    SmpResult<ServerEvent> nextServerEvent(Deadline deadline);
    Deadline deadlineAfter(std::chrono::milliseconds limit) const;

    SMPTransport& transport_;
    const std::chrono::milliseconds callTimeLimit_;
    mutable std::mutex mutex_;  // guards the tables below
    std::deque<ServerEvent> pendingEvents_;
    std::size_t pendingEventBytes_ = 0;
    std::map<Bytes, Bytes> pendingResponses_;
    std::set<Bytes> awaited_;  // the corr ids of commands waiting for their reply
};

}  // namespace mirelane
