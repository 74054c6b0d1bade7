#include "MirelaneSharedNativeSMP/SMPErrors.h"

namespace mirelane {

namespace {
const char* wireKindName(WireError::Kind kind) {
    switch (kind) {
        case WireError::Kind::invalidLength: return "invalidLength";
        case WireError::Kind::stringTooLong: return "stringTooLong";
        case WireError::Kind::invalidCorrIdTag: return "invalidCorrIdTag";
        case WireError::Kind::blockTooLarge: return "blockTooLarge";
        case WireError::Kind::truncated: return "truncated";
    }
    return "?";
}

const char* transportKindName(TransportError::Kind kind) {
    switch (kind) {
        case TransportError::Kind::connectFailed: return "connectFailed";
        case TransportError::Kind::tlsHandshakeFailed: return "tlsHandshakeFailed";
        case TransportError::Kind::pinMismatch: return "pinMismatch";
        case TransportError::Kind::send: return "send";
        case TransportError::Kind::receive: return "receive";
        case TransportError::Kind::serverHelloMalformed: return "serverHelloMalformed";
        case TransportError::Kind::closed: return "closed";
        case TransportError::Kind::handshakeTimeout: return "handshakeTimeout";
        case TransportError::Kind::timedOut: return "timedOut";
    }
    return "?";
}
}  // namespace

std::string WireError::description() const {
    std::string out = wireKindName(kind);
    if (kind != Kind::truncated) out += "(" + std::to_string(value) + ")";
    return out;
}

std::string TransportError::description() const {
    std::string out = transportKindName(kind);
    switch (kind) {
        case Kind::closed:
        case Kind::handshakeTimeout: return out;
        case Kind::pinMismatch: return out + "(expected: " + text + ", actual: " + actual + ")";
        default: return out + "(" + text + ")";
    }
}

std::string IoError::description() const {
    return category + ":" + std::to_string(code) + " " + message;
}

std::string SMPCryptoError::description() const {
    switch (kind) {
        case Kind::invalidKeyLength: return "invalidKeyLength(" + std::to_string(length) + ")";
        case Kind::signingFailed: return "signingFailed";
        case Kind::boxSealFailed: return "boxSealFailed";
        case Kind::boxOpenFailed: return "boxOpenFailed";
    }
    return "?";
}

std::string SMPClientError::description() const {
    switch (kind) {
        case Kind::protocolError: return "protocolError(" + text + ")";
        case Kind::serverError: return "serverError(" + text + ")";
        case Kind::unexpectedResponse: return "unexpectedResponse(" + text + ")";
        case Kind::notConnected: return "notConnected";
    }
    return "?";
}

std::string describe(const SmpError& error) {
    return std::visit([](const auto& e) { return e.description(); }, error);
}

}  // namespace mirelane
