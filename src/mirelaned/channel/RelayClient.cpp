#include "mirelaned/channel/RelayClient.h"

#include "mirelaned/core/ServerURL.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "MirelaneApple/identity/Base64.h"
#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "mirelaned/serverlink/WebSocketClient.h"

namespace mirelane {

namespace {

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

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
    initCurlOnce();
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
    std::string body;
    try {
        body = request.jsonBody();
    } catch (const std::exception& e) {
        return std::unexpected(Error{std::string("request body: ") + e.what()});
    }
    const std::string url = sendURL();

    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(Error{"curl_easy_init failed"});
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, "Expect:");
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (rc != CURLE_OK) return std::unexpected(Error{errbuf[0] ? errbuf : curl_easy_strerror(rc)});
    if (status < 200 || status > 299) return std::unexpected(Error{"relay answered HTTP " + std::to_string(status)});
    return {};
}

}  // namespace mirelane
