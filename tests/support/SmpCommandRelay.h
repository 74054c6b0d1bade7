#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/SmpTestRelay.h"

namespace mirelane::testing {

// One transmission the relay received, with what its signature was checked
// against.
struct SmpRelayTransmission {
    SmpBytes signature;
    SmpBytes corrId;
    SmpBytes entityId;
    SmpBytes command;
    SmpBytes signedBytes;  // ss(session id), then the transmission after its signature
    SmpBytes signerKey;    // the raw Ed25519 key the signature must verify under
    bool signatureValid = false;
};

// The command side of the relay stand-in: NEW, KEY, SKEY, SUB, SEND and ACK
// over queues it keeps in memory, with scripted errors, silence and events.
// Written directly on libsodium, independent of the client under test.
class SmpCommandRelay {
public:
    struct Options {
        std::map<std::string, std::string> errors;  // verb ("NEW", "KEY", …) -> text after "ERR "
        std::optional<std::string> silentAfter;     // answer this verb, then nothing more
        std::optional<std::string> silentFrom;      // answer nothing from this verb on
        bool eventBeforeReply = false;              // an unasked event block before each reply
        bool batchEventWithReply = false;           // an event and the reply in one block of two items
        std::map<std::string, SmpBytes> replies;    // verb -> the reply command sent as given, for any queue
        std::size_t floodBeforeReply = 0;           // this many full event blocks before each reply
    };

    struct Queue {
        SmpBytes recipientId, senderId;
        SmpBytes recipientKey, recipientDhKey, senderKey;  // raw 32 bytes
        SmpBytes serverDhPublic, serverDhPrivate;
        bool subscribed = false;
        std::vector<SmpBytes> messageIds;
    };

    SmpCommandRelay() = default;
    explicit SmpCommandRelay(Options options) : options_(std::move(options)) {}

    // For SmpTestRelay::Script::afterHello.
    std::function<void(SmpRelaySession&)> handler();

    std::vector<SmpRelayTransmission> transmissions() const;
    std::vector<Queue> queues() const;

private:
    void serve(SmpRelaySession& session);
    // The reply command for one transmission (empty: no reply) and the event
    // to push after it, if any.
    SmpBytes answer(SmpRelayTransmission& t, std::optional<std::pair<SmpBytes, SmpBytes>>& event);

    Options options_;
    mutable std::mutex mutex_;
    std::vector<SmpRelayTransmission> transmissions_;
    std::vector<Queue> queues_;
    bool silent_ = false;
};

}  // namespace mirelane::testing
