#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "MirelaneSharedNativeSMP/SMPErrors.h"
#include "MirelaneSharedNativeSMP/SMPWire.h"

namespace mirelane {

// The highest protocol version this client speaks.
namespace SMPProtocolVersion {
inline constexpr std::uint16_t current = 8;
}

// The queue client's one diagnostic hook. Set it before transports run; it may
// be replaced at any time all the same (readers take a reference-counted copy).
// It is given connection steps and certificate fingerprints, never keys.
class SMPLogHook {
public:
    using Handler = std::function<void(const std::string& line)>;
    void set(Handler handler);
    void reset() { set(nullptr); }
    // Sends line to the handler, if one is set.
    void operator()(const std::string& line) const;

private:
    std::atomic<std::shared_ptr<const Handler>> handler_;
};
extern SMPLogHook smpLogHandler;

// One pinned TLS connection to a queue relay: the hello exchange, then
// fixed-size blocks both ways. Each connect() runs its own event loop on one
// thread, which close() (or the destructor) stops and joins. Operations may be
// called from several threads: a send may run while a receive waits, and a
// second waiting receive fails with receive("concurrent takes"). At most
// SMPReceiveHandler::maxBuffered received bytes wait to be taken: a relay that
// sends more ends the connection with receive("receive buffer full").
class SMPTransport {
public:
    using Bytes = SMPWire::Bytes;
    using ByteView = SMPWire::ByteView;

    struct Config {
        std::string host;                 // dialled, and sent as the TLS server name
        std::uint16_t port = 0;
        std::string pinnedCAFingerprint;  // base64url SHA-256 of a certificate of the relay's chain
        std::int64_t blockSize = 16384;
    };

    struct ServerHello {
        std::uint16_t minVersion = 0;
        std::uint16_t maxVersion = 0;
        Bytes sessionIdentifier;
        std::optional<Bytes> serverCert;
        std::optional<Bytes> signedServerKey;

        // The relay's first block content: min, max, the short-string session
        // id, then two optional large strings (absent when they do not read).
        static std::expected<ServerHello, WireError> parse(ByteView content);
    };

    static constexpr std::chrono::seconds defaultHandshakeTimeLimit{30};

    // handshakeTimeLimit bounds dialling, the TLS handshake and the hello
    // exchange together.
    explicit SMPTransport(Config config,
                          std::chrono::milliseconds handshakeTimeLimit = defaultHandshakeTimeLimit);
    ~SMPTransport();
    SMPTransport(const SMPTransport&) = delete;
    SMPTransport& operator=(const SMPTransport&) = delete;

    // Dials, completes TLS with the pin check and runs the hello exchange.
    // The caller calls close() afterwards whether it succeeded or not.
    SmpResult<void> connect();
    // Ends the connection and stops its event loop; never fails, may be
    // called again. Must not be called from the log hook.
    void close();
    // Pads content to the block size and writes it.
    SmpResult<void> sendBlock(ByteView content);
    // The content of the next whole block.
    SmpResult<Bytes> receiveBlock();
    // Writes bytes unchanged and waits until they are written.
    SmpResult<void> writeRaw(ByteView bytes);
    // The same two, giving up at deadline with timedOut. A receive that runs
    // out takes nothing (the next one still gets the whole block); a write
    // that runs out aborts the connection, since the relay may have part of it.
    SmpResult<Bytes> receiveBlock(std::chrono::steady_clock::time_point deadline);
    SmpResult<void> writeRaw(ByteView bytes, std::chrono::steady_clock::time_point deadline);

    const Config& config() const { return config_; }
    std::uint16_t negotiatedVersion() const;
    Bytes sessionIdentifier() const;

    // Standard base64 with '+' -> '-' and '/' -> '_'; the '=' fill stays.
    static std::string encodeBase64URL(ByteView bytes);
    // '-' -> '+', '_' -> '/', '=' added up to a multiple of four, then strict
    // standard decoding; absent when that fails.
    static std::optional<Bytes> decodeBase64URL(std::string_view text);
    // A certificate's fingerprint text: encodeBase64URL of the digest with
    // the '=' at either end removed (43 characters for SHA-256).
    static std::string fingerprintText(ByteView digest);
    // text with every leading and trailing '=' removed.
    static std::string_view stripFill(std::string_view text);

    struct Impl;

private:
    Config config_;
    std::chrono::milliseconds handshakeTimeLimit_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirelane
