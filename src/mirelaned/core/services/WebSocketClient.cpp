#include "mirelaned/core/services/WebSocketClient.h"

#include <nlohmann/json.hpp>

#include "MirelanePlatform/base/SystemLog.h"
#include "mirelaned/core/OpLog.h"

namespace mirelane {

namespace {
std::string head(std::string_view text, std::size_t n) { return std::string(text.substr(0, n)); }
}  // namespace

std::optional<std::string> WebSocketClient::smpSendFrame(std::string_view queueId, std::string_view ciphertext,
                                                         std::string_view nonce, std::string_view publicKey,
                                                         std::int64_t timestamp, std::string_view signature,
                                                         std::optional<std::int64_t> ttlSeconds, std::string* error) {
    try {
        nlohmann::json frame = {
            {"type", "smp_send"},
            {"queue_id", std::string(queueId)},
            {"ciphertext", std::string(ciphertext)},
            {"nonce", std::string(nonce)},
            {"public_key", std::string(publicKey)},
            {"timestamp", timestamp},
            {"signature", std::string(signature)},
        };
        if (ttlSeconds) frame["ttl_seconds"] = *ttlSeconds;
        // Strict: a text that is not UTF-8 fails rather than being altered.
        return frame.dump();
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return std::nullopt;
    }
}

void WebSocketClient::sendSMP(std::string_view queueId, std::string_view ciphertext, std::string_view nonce,
                              std::string_view publicKey, std::int64_t timestamp, std::string_view signature,
                              std::optional<std::int64_t> ttlSeconds) {
    if (!isConnected()) return;
    std::string error;
    auto frame = smpSendFrame(queueId, ciphertext, nonce, publicKey, timestamp, signature, ttlSeconds, &error);
    if (!frame) {
        diagLog("smp_send via ws encode FAILED queue=" + head(queueId, 8) + "\u2026 error=" + error);
        SystemLog::log(LogLevel::error, "local.mirelane.daemon", "websocket", "smp_send via ws encode failed: " + error);
        return;
    }
    sendData(std::move(*frame));
}

}  // namespace mirelane
