#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mirelane {

class Clock;
class KeyPair;
class OpLog;
class SleepClock;
struct MLCommand;
struct SMPQueuePair;

// The daemon's one long-lived connection to the product's server.
//
// It opens a WebSocket on the API host whose path names the device by its
// Ed25519 public key, and authenticates every upgrade with two headers:
// X-Mirelane-Timestamp (whole Unix seconds) and X-Mirelane-Signature (the
// device key's signature of "ws:connect:<key base64>:<timestamp>", base64).
// It keeps the connection alive with a ping every 25 seconds (carrying the
// health object), tears it down when the server has been silent for more
// than 65 seconds, and reconnects after a wait that starts at 2 seconds and
// doubles up to 30 (each received frame resets it to 2). Every frame that
// arrives is decoded and dispatched by handleMessage(); acks, nacks, pings
// and relay sends leave one at a time.
//
// Threads. Every field of the connection lives on the serial queue
// "local.mirelane.daemon.ws": the run loop, the ping timer, the frame
// handling and the writes all run there. handleMessage() calls the callbacks
// on that queue, one frame at a time, and the next read starts only after it
// returns. The callbacks and the health provider are assigned before start()
// and not changed after. The public operations may be called from any thread.
class WebSocketClient final {
public:
    struct Options {
        // The product's API base ("https://host"); https gives
        // "wss://host/ws", plain http (only to a loopback host) "ws://host/ws".
        // Default: MIRELANE_API_BASE, else the product's host.
        std::optional<std::string> apiBaseURL;
        const Clock* clock = nullptr;      // the signature's timestamp; default: the system clock
        SleepClock* sleepClock = nullptr;  // waits, ping timer, silence; default: the boot-time clock
        OpLog* opLog = nullptr;            // diagnostic lines; default: OpLog::shared()
    };

    static constexpr double reconnectBackoffInitialSeconds = 2.0;
    static constexpr double reconnectBackoffMaxSeconds = 30.0;
    static constexpr double pingIntervalSeconds = 25.0;
    static constexpr double frameSilenceThresholdSeconds = 65.0;
    // The server's message ids are short; a longer one is refused (the
    // message is dropped without an answer) rather than echoed.
    static constexpr std::size_t kMaxMessageIdLength = 256;
    // Frames dropped as unreadable (not UTF-8, not JSON, not a message, an
    // overlong id), and messages of a type nothing here acts on: of a
    // minute's, the first kDroppedFrameLinesPerMinute are each said in a line
    // (the operation log's and the system log's) and answered (a message of
    // an unknown type acknowledged, one that does not decode refused, when
    // it has an id); the rest are only counted, never answered, and one
    // line says how many once the minute is over. Past a burst of kDroppedFrameBurst, such frames are read at most
    // kDroppedFramesPerSecond: a server that sends nothing else gets the
    // daemon's attention at that pace, so a flood costs a small, bounded
    // part of a core however fast it comes.
    static constexpr std::int64_t kDroppedFrameLinesPerMinute = 20;
    static constexpr double kDroppedFrameBurst = 1000;
    static constexpr double kDroppedFramesPerSecond = 5000;

    // The callback slots (see handleMessage for when each is called).
    std::function<void(const std::string& parentPublicKey, const SMPQueuePair& pair,
                       const std::optional<std::string>& parentDisplayName,
                       const std::optional<std::string>& parentAvatarEmoji)>
        onPaired;
    // Asked before onPaired: a text refuses the pairing (neither onPaired nor
    // onDeviceState runs) and the message is nacked with the reason
    // "pairing_window_closed" and that text as its detail. None (or no
    // slot): the pairing is taken.
    std::function<std::optional<std::string>(const std::string& parentPublicKey)> pairingRefusal;
    // A command the receiver refused: nacked with this reason and detail,
    // never acknowledged as delivered.
    struct CommandRefusal {
        std::string reason;
        std::optional<std::string> detail;
    };
    std::function<std::optional<CommandRefusal>(const MLCommand& command, const std::optional<std::string>& messageId,
                                                const std::optional<std::string>& requestedBy)>
        onCommand;
    std::function<void(const std::vector<std::string>& parentPublicKeys)> onParentsSync;
    std::function<void(const std::string& parentPublicKey)> onParentRemoved;
    std::function<void(const std::string& deviceKey)> onDeviceUnpaired;
    std::function<void(const std::optional<std::string>& kidId, std::int64_t policyVersion)> onDeviceState;
    std::function<void(const std::string& kidId, std::int64_t policyVersion)> onPolicyUpdated;
    std::function<void(const std::string& parentPublicKey, const std::optional<std::string>& displayName,
                       const std::optional<std::string>& avatarEmoji)>
        onParentProfileUpdate;
    std::function<void()> onCheckUpdate;
    // Receives "connecting", "connected" and "disconnected".
    std::function<void(const std::string& status)> onConnectionStatusChanged;
    // Builds the "health" object of each ping (a JSON object).
    std::function<nlohmann::json()> pingHealthSnapshot;

    explicit WebSocketClient(const KeyPair& keyPair);
    WebSocketClient(const KeyPair& keyPair, Options options);
    // Stops the run loop, cancels the timers and closes the connection; a
    // handler already running finishes first. No callback runs afterwards.
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // Starts the run loop (connect, receive, wait, reconnect) and returns.
    // The loop runs for the client's lifetime.
    void start();

    // True while the current connection is open and running.
    bool isConnected() const;

    // "wss://<host>/ws" (or "ws://" towards loopback); none when the API base
    // is not one the server link may use.
    const std::optional<std::string>& serverBaseURL() const;
    // The device's key as a URL path segment: standard base64 with "/", "+"
    // and "=" written as %2F, %2B and %3D.
    static std::string percentEncodeKey(std::string_view base64Key);
    // The text the upgrade's signature covers.
    static std::string connectSigningText(std::string_view base64Key, std::int64_t timestamp);

    // Handles one incoming frame's text: decodes it, calls its callback and
    // answers with an ack or a nack (or nothing) by the server's rules.
    void handleMessage(std::string text);

    // Sends {"type":"ack","id":id}; `type` names the acknowledged message in
    // the log lines only.
    void sendAck(std::string id, std::string type);
    // Sends a text-to-text map as a binary JSON frame; label ("ack", "nack"),
    // type, id and detail serve the log lines only.
    void sendFrame(std::map<std::string, std::string> frame, std::string label, std::string type, std::string id,
                   std::string detail);
    // A relay send: does nothing unless the connection is open and running.
    void sendSMP(std::string_view queueId, std::string_view ciphertext, std::string_view nonce,
                 std::string_view publicKey, std::int64_t timestamp, std::string_view signature,
                 std::optional<std::int64_t> ttlSeconds);

    // The ping frame: {"type":"ping","health":{...}} serialised compactly
    // with sorted keys ("health" only with a provider); {"type":"ping"} when
    // that fails.
    std::string buildPingFrame() const;

    // The "smp_send" frame's JSON text; none when it cannot be serialised.
    static std::optional<std::string> smpSendFrame(std::string_view queueId, std::string_view ciphertext,
                                                   std::string_view nonce, std::string_view publicKey,
                                                   std::int64_t timestamp, std::string_view signature,
                                                   std::optional<std::int64_t> ttlSeconds,
                                                   std::string* error = nullptr);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace mirelane
