#include "mirelaned/channel/RelayClient.h"

#include <nlohmann/json.hpp>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelanePlatform/base/HTTPClient.h"
#include "MirelanePlatform/base/ServerURL.h"
#include "mirelaned/serverlink/WebSocketClient.h"

namespace mirelane {

namespace {

bool allowedBase(const std::string& base, std::string& why) {
    switch (checkServerURL(base)) {
        case ServerURLCheck::ok: return true;
        case ServerURLCheck::notAURL: why = "relay base is not a URL"; return false;
        case ServerURLCheck::notHTTPS: why = "relay base must be https"; return false;
    }
    return false;
}

}  // namespace

std::string sha256Hex(std::string_view text) { return crypto::hex(crypto::sha256(crypto::view(text))); }

std::string RelaySendRequest::signingText(std::string_view queueId, std::string_view ciphertext,
                                          std::int64_t timestamp) {
    std::string text = "smp:send:";
    text += queueId;
    text += ':';
    text += sha256Hex(ciphertext);
    text += ':';
    text += std::to_string(timestamp);
    return text;
}

RelaySendRequest RelaySendRequest::make(const KeyPair& keyPair, std::string queueId, std::string ciphertext,
                                        std::optional<std::int64_t> ttlSeconds, Date now) {
    RelaySendRequest r;
    r.timestamp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto signature = keyPair.sign(crypto::view(signingText(queueId, ciphertext, r.timestamp)));
    r.queueId = std::move(queueId);
    r.ciphertext = std::move(ciphertext);
    r.publicKey = keyPair.publicKeyBase64();
    r.signature = base64::encode(signature);
    r.ttlSeconds = ttlSeconds;
    return r;
}

std::string RelaySendRequest::jsonBody() const {
    nlohmann::json body = {
        {"queue_id", queueId}, {"ciphertext", ciphertext}, {"nonce", nonce},
        {"public_key", publicKey}, {"timestamp", timestamp}, {"signature", signature},
    };
    if (ttlSeconds) body["ttl_seconds"] = *ttlSeconds;
    return body.dump();  // throws on a text that is not UTF-8
}

RelayClient::RelayClient(std::string baseURL) : baseURL_(std::move(baseURL)) {
    while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

std::string RelayClient::sendURL() const { return baseURL_ + "/api/v1/smp/send"; }

void RelayClient::setWebSocketClient(std::weak_ptr<WebSocketClient> client) {
    std::lock_guard lock(mutex_);
    wsClient_ = std::move(client);
}

std::expected<RelayClient::Carrier, RelayClient::Error> RelayClient::send(const RelaySendRequest& request) const {
    std::shared_ptr<WebSocketClient> ws;
    {
        std::lock_guard lock(mutex_);
        ws = wsClient_.lock();
    }
    if (ws && ws->isConnected()) {
        ws->sendSMP(request.queueId, request.ciphertext, request.nonce, request.publicKey, request.timestamp,
                    request.signature, request.ttlSeconds);
        return Carrier::webSocket;
    }
    if (auto posted = post(request); !posted) return std::unexpected(posted.error());
    return Carrier::rest;
}

std::expected<void, RelayClient::Error> RelayClient::post(const RelaySendRequest& request) const {
    std::string why;
    if (!allowedBase(baseURL_, why)) return std::unexpected(Error{why});
    HTTPClient::Request call;
    call.method = "POST";
    call.url = sendURL();
    try {
        call.body = request.jsonBody();
    } catch (const std::exception& e) {
        return std::unexpected(Error{std::string("request body: ") + e.what()});
    }
    call.headers = {{"Content-Type", "application/json"}};
    call.connectTimeout = std::chrono::seconds(kConnectTimeoutSeconds);
    call.totalTimeout = std::chrono::seconds(kRequestTimeoutSeconds);
    // The reply's body is not used; it is read and dropped.
    call.maxBodyBytes = kMaxReplyBytes;
    call.sink = [](std::string_view) { return true; };

    auto reply = HTTPClient::send(call);
    if (!reply) return std::unexpected(Error{reply.error().description});
    if (reply->status < 200 || reply->status > 299) {
        return std::unexpected(Error{"relay answered HTTP " + std::to_string(reply->status)});
    }
    return {};
}

}  // namespace mirelane
