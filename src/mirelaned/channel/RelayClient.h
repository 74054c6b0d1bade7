#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "MirelanePlatform/base/Clock.h"

namespace mirelane {

class KeyPair;
class WebSocketClient;

// One sealed report on its way to a relay queue, signed by the device key.
// The signature covers "smp:send:<queue id>:<sha256 hex of the ciphertext
// text>:<timestamp>", so the server can tell the device sent exactly this
// ciphertext to exactly this queue at about this time.
struct RelaySendRequest {
    std::string queueId;
    std::string ciphertext;  // standard base64 of the sealed box, as sent
    std::string nonce;       // always empty: the nonce is inside the sealed box
    std::string publicKey;   // standard base64 of the device's Ed25519 public key
    std::int64_t timestamp = 0;  // Unix seconds, the same value as signed
    std::string signature;   // standard base64 of the Ed25519 signature
    std::optional<std::int64_t> ttlSeconds;

    static RelaySendRequest make(const KeyPair& keyPair, std::string queueId, std::string ciphertext,
                                 std::optional<std::int64_t> ttlSeconds, Date now);
    static std::string signingText(std::string_view queueId, std::string_view ciphertext, std::int64_t timestamp);
    // The REST body: one JSON object; ttl_seconds only when a lifetime is given.
    std::string jsonBody() const;
};

// Lower-case hexadecimal SHA-256 of the text's bytes.
std::string sha256Hex(std::string_view text);

// Delivers signed send requests: over the server WebSocket while its task is
// running, otherwise as a POST to <base>/api/v1/smp/send. The base must be
// https (plain http only towards a loopback host, for tests); certificates
// are verified and the call is bounded (15 s to connect, 60 s in all).
class RelayClient {
public:
    static constexpr long kConnectTimeoutSeconds = 15;
    static constexpr long kRequestTimeoutSeconds = 60;
    // A reply's body is read and dropped; a longer one fails the send.
    static constexpr std::uint64_t kMaxReplyBytes = 1u << 20;

    enum class Carrier { webSocket, rest };
    struct Error {
        std::string description;
    };

    explicit RelayClient(std::string baseURL);

    const std::string& baseURL() const { return baseURL_; }
    std::string sendURL() const;

    // The client the daemon's server link runs; held weakly, read once per send.
    void setWebSocketClient(std::weak_ptr<WebSocketClient> client);

    // Sends one request. A WebSocket send counts as done once handed to the
    // client. A REST answer counts only when its status is 2xx: any other
    // status, a transport failure or a time-out is an error.
    std::expected<Carrier, Error> send(const RelaySendRequest& request) const;
    // The REST carrier alone.
    std::expected<void, Error> post(const RelaySendRequest& request) const;

private:
    std::string baseURL_;
    mutable std::mutex mutex_;
    std::weak_ptr<WebSocketClient> wsClient_;  // guarded by mutex_
};

}  // namespace mirelane
