#include "support/SmpCommandRelay.h"

#include <algorithm>
#include <string_view>

#include <sodium.h>

namespace mirelane::testing {

namespace {

bool readShort(const SmpBytes& data, std::size_t& at, SmpBytes& out) {
    if (at >= data.size() || at + 1 + data[at] > data.size()) return false;
    out.assign(data.begin() + static_cast<std::ptrdiff_t>(at + 1),
               data.begin() + static_cast<std::ptrdiff_t>(at + 1 + data[at]));
    at += 1 + data[at];
    return true;
}

void putShort(SmpBytes& out, const SmpBytes& value) {
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

SmpBytes bytesOf(std::string_view text) { return SmpBytes(text.begin(), text.end()); }

bool startsWith(const SmpBytes& data, std::string_view prefix) {
    return data.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin());
}

SmpBytes randomBytes(std::size_t count) {
    SmpBytes out(count);
    randombytes_buf(out.data(), out.size());
    return out;
}

// The raw key behind a 44-byte SubjectPublicKeyInfo.
SmpBytes rawKey(const SmpBytes& encoded) {
    if (encoded.size() != 44) return {};
    return SmpBytes(encoded.end() - 32, encoded.end());
}

// A transmission as the relay sends it: an empty signature, the ids, the command.
SmpBytes transmission(const SmpBytes& corrId, const SmpBytes& entityId, const SmpBytes& command) {
    SmpBytes out{0x00};
    putShort(out, corrId);
    putShort(out, entityId);
    out.insert(out.end(), command.begin(), command.end());
    return out;
}

SmpBytes batch(const std::vector<SmpBytes>& items) {
    SmpBytes out{static_cast<std::uint8_t>(items.size())};
    for (const auto& item : items) {
        out.push_back(static_cast<std::uint8_t>(item.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(item.size() & 0xFF));
        out.insert(out.end(), item.begin(), item.end());
    }
    return out;
}

}  // namespace

std::function<void(SmpRelaySession&)> SmpCommandRelay::handler() {
    if (sodium_init() < 0) return {};
    return [this](SmpRelaySession& session) { serve(session); };
}

std::vector<SmpRelayTransmission> SmpCommandRelay::transmissions() const {
    std::lock_guard guard(mutex_);
    return transmissions_;
}

std::vector<SmpCommandRelay::Queue> SmpCommandRelay::queues() const {
    std::lock_guard guard(mutex_);
    return queues_;
}

void SmpCommandRelay::serve(SmpRelaySession& session) {
    while (auto content = session.readBlock()) {
        if (content->empty()) continue;
        std::size_t at = 1;
        for (int item = 0; item < (*content)[0]; ++item) {
            if (at + 2 > content->size()) break;
            const std::size_t length = (static_cast<std::size_t>((*content)[at]) << 8) | (*content)[at + 1];
            at += 2;
            if (at + length > content->size()) break;
            const SmpBytes raw(content->begin() + static_cast<std::ptrdiff_t>(at),
                               content->begin() + static_cast<std::ptrdiff_t>(at + length));
            at += length;

            SmpRelayTransmission t;
            std::size_t p = 0;
            if (!readShort(raw, p, t.signature)) continue;
            const std::size_t signedFrom = p;
            if (!readShort(raw, p, t.corrId) || !readShort(raw, p, t.entityId)) continue;
            t.command.assign(raw.begin() + static_cast<std::ptrdiff_t>(p), raw.end());
            putShort(t.signedBytes, session.sessionId());
            t.signedBytes.insert(t.signedBytes.end(), raw.begin() + static_cast<std::ptrdiff_t>(signedFrom), raw.end());

            std::optional<std::pair<SmpBytes, SmpBytes>> event;
            SmpBytes reply;
            bool silent;
            {
                std::lock_guard guard(mutex_);
                if (options_.silentFrom && startsWith(t.command, *options_.silentFrom)) silent_ = true;
                silent = silent_;
                reply = answer(t, event);
                transmissions_.push_back(t);
                if (options_.silentAfter && startsWith(t.command, *options_.silentAfter)) silent_ = true;
            }
            if (silent || reply.empty()) continue;

            const SmpBytes replyItem = transmission(t.corrId, t.entityId, reply);
            const SmpBytes unasked = transmission({}, t.entityId, bytesOf("END"));
            if (options_.floodBeforeReply > 0) {
                // Message frames that fill the block, each an event of its own.
                SmpBytes frame = bytesOf("MSG ");
                putShort(frame, randomBytes(24));
                const std::size_t room = static_cast<std::size_t>(session.blockSize()) - 2 - 3 - 3 - t.entityId.size();
                frame.resize(room, 0x5A);
                const SmpBytes flood = batch({transmission({}, t.entityId, frame)});
                for (std::size_t i = 0; i < options_.floodBeforeReply; ++i) {
                    if (!session.sendBlock(flood)) return;
                }
            }
            if (options_.batchEventWithReply) {
                session.sendBlock(batch({unasked, replyItem}));
            } else {
                if (options_.eventBeforeReply) session.sendBlock(batch({unasked}));
                session.sendBlock(batch({replyItem}));
            }
            if (event) session.sendBlock(batch({transmission({}, event->first, event->second)}));
        }
    }
}

SmpBytes SmpCommandRelay::answer(SmpRelayTransmission& t, std::optional<std::pair<SmpBytes, SmpBytes>>& event) {
    const auto verb = [&]() -> std::string {
        const auto end = std::find_if(t.command.begin(), t.command.end(), [](std::uint8_t c) { return c == ' '; });
        return std::string(t.command.begin(), end);
    }();
    auto byRecipient = [&]() -> Queue* {
        for (auto& q : queues_) {
            if (q.recipientId == t.entityId) return &q;
        }
        return nullptr;
    };
    auto bySender = [&]() -> Queue* {
        for (auto& q : queues_) {
            if (q.senderId == t.entityId) return &q;
        }
        return nullptr;
    };

    // Which key must have signed it, and the command's fields.
    Queue* queue = nullptr;
    SmpBytes newSigningKey, newDhKey, keyInCommand;
    std::size_t p = 0;
    if (verb == "NEW") {
        p = 4;
        SmpBytes signing, dh;
        if (!readShort(t.command, p, signing) || !readShort(t.command, p, dh)) return bytesOf("ERR CMD SYNTAX");
        newSigningKey = rawKey(signing);
        newDhKey = rawKey(dh);
        t.signerKey = newSigningKey;
    } else if (verb == "KEY" || verb == "SKEY") {
        p = verb.size() + 1;
        SmpBytes key;
        if (!readShort(t.command, p, key)) return bytesOf("ERR CMD SYNTAX");
        keyInCommand = rawKey(key);
        queue = verb == "KEY" ? byRecipient() : bySender();
        if (queue) t.signerKey = verb == "KEY" ? queue->recipientKey : keyInCommand;
    } else if (verb == "SUB" || verb == "ACK") {
        queue = byRecipient();
        if (queue) t.signerKey = queue->recipientKey;
    } else if (verb == "SEND") {
        queue = bySender();
        if (queue) t.signerKey = queue->senderKey;
    }
    t.signatureValid = t.signature.size() == crypto_sign_BYTES && t.signerKey.size() == crypto_sign_PUBLICKEYBYTES &&
                       crypto_sign_verify_detached(t.signature.data(), t.signedBytes.data(), t.signedBytes.size(),
                                                   t.signerKey.data()) == 0;

    if (auto error = options_.errors.find(verb); error != options_.errors.end()) return bytesOf("ERR " + error->second);
    if (auto scripted = options_.replies.find(verb); scripted != options_.replies.end()) return scripted->second;
    if (verb != "NEW" && !queue) return bytesOf("ERR NO_QUEUE");
    if (!t.signatureValid) return bytesOf("ERR AUTH");

    if (verb == "NEW") {
        Queue q;
        q.recipientId = randomBytes(24);
        q.senderId = randomBytes(24);
        q.recipientKey = newSigningKey;
        q.recipientDhKey = newDhKey;
        q.serverDhPublic.resize(crypto_box_PUBLICKEYBYTES);
        q.serverDhPrivate.resize(crypto_box_SECRETKEYBYTES);
        crypto_box_keypair(q.serverDhPublic.data(), q.serverDhPrivate.data());
        q.subscribed = !t.command.empty() && t.command.back() == 'S';
        SmpBytes reply = bytesOf("IDS ");
        putShort(reply, q.recipientId);
        putShort(reply, q.senderId);
        SmpBytes encoded{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x6e, 0x03, 0x21, 0x00};
        encoded.insert(encoded.end(), q.serverDhPublic.begin(), q.serverDhPublic.end());
        putShort(reply, encoded);
        queues_.push_back(std::move(q));
        return reply;
    }
    if (verb == "KEY" || verb == "SKEY") {
        queue->senderKey = keyInCommand;
        return bytesOf("OK");
    }
    if (verb == "SUB") {
        queue->subscribed = true;
        return bytesOf("OK");
    }
    if (verb == "ACK") return bytesOf("OK");
    if (verb == "SEND") {
        // The envelope after "SEND T " goes to a subscribed recipient, sealed
        // under the message id.
        if (queue->subscribed && t.command.size() >= 7) {
            const SmpBytes envelope(t.command.begin() + 7, t.command.end());
            const SmpBytes msgId = randomBytes(24);
            SmpBytes sealed(envelope.size() + crypto_box_MACBYTES);
            if (queue->recipientDhKey.size() != crypto_box_PUBLICKEYBYTES ||
                crypto_box_easy(sealed.data(), envelope.data(), envelope.size(), msgId.data(),
                                queue->recipientDhKey.data(), queue->serverDhPrivate.data()) != 0) {
                return bytesOf("OK");
            }
            SmpBytes frame = bytesOf("MSG ");
            putShort(frame, msgId);
            frame.insert(frame.end(), sealed.begin(), sealed.end());
            queue->messageIds.push_back(msgId);
            event = std::pair{queue->recipientId, frame};
        }
        return bytesOf("OK");
    }
    return bytesOf("ERR CMD UNKNOWN");
}

}  // namespace mirelane::testing
