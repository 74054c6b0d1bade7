#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

// The failures of the queue-relay client, as values.
namespace mirelane {

// A byte form that cannot be encoded or read.
struct WireError {
    enum class Kind { invalidLength, stringTooLong, invalidCorrIdTag, blockTooLarge, truncated };
    Kind kind = Kind::truncated;
    // invalidLength: the length found (16 bits wide, 65535 for anything
    // longer); stringTooLong, blockTooLarge: the length; invalidCorrIdTag: the
    // tag read; truncated: 0.
    std::int64_t value = 0;

    static WireError invalidLength(std::uint64_t length) {
        return {Kind::invalidLength, static_cast<std::int64_t>(length > 0xFFFF ? 0xFFFF : length)};
    }
    static WireError stringTooLong(std::int64_t length) { return {Kind::stringTooLong, length}; }
    static WireError invalidCorrIdTag(std::uint8_t tag) { return {Kind::invalidCorrIdTag, tag}; }
    static WireError blockTooLarge(std::int64_t length) { return {Kind::blockTooLarge, length}; }
    static WireError truncated() { return {Kind::truncated, 0}; }

    bool operator==(const WireError&) const = default;
    std::string description() const;  // "stringTooLong(256)", "truncated"
};

// What went wrong with the relay connection itself.
struct TransportError {
    enum class Kind {
        connectFailed,
        tlsHandshakeFailed,
        pinMismatch,
        send,
        receive,
        serverHelloMalformed,
        closed,
        handshakeTimeout,
        // A call after the handshake ran out of time (text: what waited).
        timedOut,
    };
    Kind kind = Kind::closed;
    std::string text;    // the reason; for pinMismatch the expected fingerprint
    std::string actual;  // pinMismatch only: the fingerprint the relay's leaf has

    static TransportError connectFailed(std::string text) { return {Kind::connectFailed, std::move(text), {}}; }
    static TransportError tlsHandshakeFailed(std::string text) {
        return {Kind::tlsHandshakeFailed, std::move(text), {}};
    }
    static TransportError pinMismatch(std::string expected, std::string actual) {
        return {Kind::pinMismatch, std::move(expected), std::move(actual)};
    }
    static TransportError send(std::string text) { return {Kind::send, std::move(text), {}}; }
    static TransportError receive(std::string text) { return {Kind::receive, std::move(text), {}}; }
    static TransportError serverHelloMalformed(std::string text) {
        return {Kind::serverHelloMalformed, std::move(text), {}};
    }
    static TransportError closed() { return {Kind::closed, {}, {}}; }
    static TransportError handshakeTimeout() { return {Kind::handshakeTimeout, {}, {}}; }
    static TransportError timedOut(std::string text) { return {Kind::timedOut, std::move(text), {}}; }

    bool operator==(const TransportError&) const = default;
    std::string description() const;  // "pinMismatch(expected: …, actual: …)"
};

// An error of the networking or TLS layer, passed on as that layer gave it.
struct IoError {
    std::string category;  // the layer's error category ("system", "asio.ssl", …)
    int code = 0;
    std::string message;

    bool operator==(const IoError&) const = default;
    std::string description() const;  // "<category>:<code> <message>"
};

// A key encoding or box operation that failed.
struct SMPCryptoError {
    enum class Kind { invalidKeyLength, signingFailed, boxSealFailed, boxOpenFailed };
    Kind kind = Kind::boxOpenFailed;
    std::int64_t length = 0;  // invalidKeyLength: the offending length

    static SMPCryptoError invalidKeyLength(std::size_t length) {
        return {Kind::invalidKeyLength, static_cast<std::int64_t>(length)};
    }
    static SMPCryptoError boxSealFailed() { return {Kind::boxSealFailed, 0}; }
    static SMPCryptoError boxOpenFailed() { return {Kind::boxOpenFailed, 0}; }

    bool operator==(const SMPCryptoError&) const = default;
    std::string description() const;  // "invalidKeyLength(31)", "boxOpenFailed"
};

// A reply or block of the relay that the command layer cannot accept.
struct SMPClientError {
    enum class Kind { protocolError, serverError, unexpectedResponse, notConnected };
    Kind kind = Kind::protocolError;
    std::string text;

    static SMPClientError protocolError(std::string text) { return {Kind::protocolError, std::move(text)}; }
    static SMPClientError serverError(std::string text) { return {Kind::serverError, std::move(text)}; }
    static SMPClientError unexpectedResponse(std::string text) {
        return {Kind::unexpectedResponse, std::move(text)};
    }

    bool operator==(const SMPClientError&) const = default;
    std::string description() const;  // "serverError(AUTH)"
};

using SmpError = std::variant<WireError, TransportError, IoError, SMPCryptoError, SMPClientError>;

template <typename T>
using SmpResult = std::expected<T, SmpError>;

std::string describe(const SmpError& error);

}  // namespace mirelane
