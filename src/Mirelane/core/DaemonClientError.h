#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "MirelaneApple/coding/RecordCoding.h"

namespace mirelane {

// A failed exchange with the daemon, or a refusal the client itself raises
// in the daemon's form (httpError).
struct DaemonClientError {
    // The socket could not be created.
    struct SocketFailed {
        std::int32_t error = 0;
        friend bool operator==(const SocketFailed&, const SocketFailed&) = default;
    };
    // The connection to the daemon's socket failed.
    struct ConnectFailed {
        std::int32_t error = 0;
        friend bool operator==(const ConnectFailed&, const ConnectFailed&) = default;
    };
    // The bytes received hold no end of header.
    struct InvalidResponse {
        std::string path;             // the request path as sent
        std::int64_t elapsedMs = 0;   // the receive phase, whole milliseconds
        std::int64_t bytesReceived = 0;
        std::int64_t lastRecv = 0;    // 0: the daemon closed; -1: an error or the time-out
        std::int32_t lastErrno = 0;   // of the last receive when it failed, else 0
        std::int64_t timeoutSeconds = 0;
        friend bool operator==(const InvalidResponse&, const InvalidResponse&) = default;
    };
    // A reply status of 400 or above, with the daemon's "error" text or
    // "HTTP <status>".
    struct HTTPError {
        std::int64_t status = 0;
        std::string message;
        friend bool operator==(const HTTPError&, const HTTPError&) = default;
    };
    // The send did not take the whole request.
    struct SendFailed {
        friend bool operator==(const SendFailed&, const SendFailed&) = default;
    };

    std::variant<SocketFailed, ConnectFailed, InvalidResponse, HTTPError, SendFailed> value;

    static DaemonClientError httpError(std::int64_t status, std::string message) {
        return {HTTPError{status, std::move(message)}};
    }
    const HTTPError* asHTTPError() const { return std::get_if<HTTPError>(&value); }

    // The text a user is shown, e.g. "connect() failed: 2 — is mirelaned
    // running?" or "Daemon error (403): admin authorization required".
    std::string errorDescription() const;

    friend bool operator==(const DaemonClientError&, const DaemonClientError&) = default;
};

// Any failure of a typed request: the exchange's, or the coder's (an
// undecodable reply, an unencodable request), which are not wrapped.
struct DaemonRequestError {
    std::variant<DaemonClientError, DecodingError, EncodingError> value;

    DaemonRequestError(DaemonClientError e) : value(std::move(e)) {}
    DaemonRequestError(DecodingError e) : value(std::move(e)) {}
    DaemonRequestError(EncodingError e) : value(std::move(e)) {}

    const DaemonClientError* clientError() const { return std::get_if<DaemonClientError>(&value); }
    const DecodingError* decodingError() const { return std::get_if<DecodingError>(&value); }
    // The client error's description, or the coder's text.
    std::string localizedDescription() const;
};

}  // namespace mirelane
