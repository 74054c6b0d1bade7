#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/SmpTestPki.h"

namespace mirelane::testing {

using SmpBytes = std::vector<std::uint8_t>;

// One client connection as the test relay sees it; its calls block and are
// made from the connection's own thread.
class SmpRelaySession {
public:
    virtual ~SmpRelaySession() = default;
    // Frames content as a block of the relay's block size and writes it.
    virtual bool sendBlock(std::span<const std::uint8_t> content) = 0;
    virtual bool writeRaw(std::span<const std::uint8_t> bytes) = 0;
    // Exactly count bytes, or nothing once the client has gone.
    virtual std::optional<SmpBytes> read(std::size_t count) = 0;
    // The content of the next block (its length field as given).
    std::optional<SmpBytes> readBlock();
    // Ends the connection: with a TLS close_notify first, or by closing the
    // socket.
    virtual void close(bool closeNotify) = 0;
    virtual const SmpBytes& sessionId() const = 0;
    virtual std::int64_t blockSize() const = 0;
};

// A queue relay stand-in on 127.0.0.1 (Asio and OpenSSL, one thread per
// connection), following a script. It records what it saw.
class SmpTestRelay {
public:
    enum class Start {
        tls,        // TLS, the hello exchange, then the script's afterHello
        tcpSilent,  // accepts the TCP connection and says nothing
        tlsSilent,  // completes TLS and never sends its hello
    };

    struct Script {
        const SmpTestIdentity* identity = nullptr;  // default: the Ed25519 leaf and the CA
        Start start = Start::tls;
        std::uint16_t minVersion = 1;
        std::uint16_t maxVersion = 8;
        std::int64_t blockSize = 16384;
        // After the client's hello block has been read. Without one the relay
        // reads blocks until the client goes.
        std::function<void(SmpRelaySession&)> afterHello;
    };

    struct Observed {
        int connections = 0;
        int handshakesFailed = 0;
        std::vector<SmpBytes> clientHelloBlocks;  // whole blocks, padding included
        std::vector<SmpBytes> sessionIds;
        std::string alpn;        // what the last client offered and the relay chose
        std::string serverName;  // the last client's SNI
        int sessionsEnded = 0;
        int clientClosed = 0;  // sessions the client ended (end of stream or reset)
    };

    explicit SmpTestRelay(Script script);
    ~SmpTestRelay();
    SmpTestRelay(const SmpTestRelay&) = delete;
    SmpTestRelay& operator=(const SmpTestRelay&) = delete;

    std::uint16_t port() const { return port_; }
    Observed observed() const;
    // Waits until count sessions have ended; false when the wait runs out.
    bool waitSessionsEnded(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

}  // namespace mirelane::testing
