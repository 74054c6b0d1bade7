#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelane {

// The daemon's WebSocket connection to the product's server.
//
// MINIMAL FORM. Only what the report sender uses exists here: whether the
// connection's current socket task is running, and the "smp_send" frame. The
// server-link subsystem replaces this file with the whole client (connect,
// authenticate, receive, reconnect); keep these names and meanings when it
// does. The transport itself is the subclass's: `sendData` writes one data
// frame and returns before the write completes.
class WebSocketClient {
public:
    virtual ~WebSocketClient() = default;

    // True while the client has a socket task and that task is running.
    virtual bool isConnected() const = 0;

    // Does nothing when not connected. Otherwise builds the "smp_send" frame
    // and hands it to sendData; `ttl_seconds` is present only when given. A
    // frame that cannot be serialised is logged and not sent.
    void sendSMP(std::string_view queueId, std::string_view ciphertext, std::string_view nonce,
                 std::string_view publicKey, std::int64_t timestamp, std::string_view signature,
                 std::optional<std::int64_t> ttlSeconds);

    // The frame's JSON text: {"type":"smp_send","queue_id",...}; none when it
    // cannot be serialised.
    static std::optional<std::string> smpSendFrame(std::string_view queueId, std::string_view ciphertext,
                                                   std::string_view nonce, std::string_view publicKey,
                                                   std::int64_t timestamp, std::string_view signature,
                                                   std::optional<std::int64_t> ttlSeconds,
                                                   std::string* error = nullptr);

protected:
    // Writes one data frame; failures are the transport's to log.
    virtual void sendData(std::string frame) = 0;
};

}  // namespace mirelane
