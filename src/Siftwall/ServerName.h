#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mirelane {

// The server name a TLS ClientHello asks for: the first host name of its
// server_name extension, as UTF-8 text, unchanged. None when the bytes are
// no complete ClientHello, carry no server_name extension, or hold a name
// that is not UTF-8. Only these bytes are examined: a ClientHello split over
// two deliveries gives none. The bytes are read only through bounds-checked
// views.
std::optional<std::string> extractServerName(std::span<const std::uint8_t> bytes);

// The same for a ClientHello handshake message on its own (handshake type,
// 24-bit length, body), as QUIC carries it and as TLS records carry it once
// put back together.
std::optional<std::string> serverNameOfHandshake(std::span<const std::uint8_t> handshake);

// How far the first bytes of a flow go towards naming the server it is for.
struct NameRead {
    enum class Status {
        named,       // `names` holds the names the flow asks for (at least one)
        unnamed,     // complete, or not of the protocol: it names nothing
        incomplete,  // more bytes are needed: `needed` from the start, at least
        refused,     // what would name it is larger than is ever read
        unreadable,  // not of the protocol, where the port leaves no other reading
    };
    Status status = Status::unnamed;
    std::vector<std::string> names;
    std::size_t needed = 0;
};

// The largest ClientHello (handshake message) or HTTP request head read.
inline constexpr std::size_t kMaxNamingBytes = 16 * 1024;

// The server name of a TLS stream's ClientHello, put together from as many
// handshake records as it spans; the first byte that is no handshake record
// makes it unnamed, a hello declaring more than kMaxNamingBytes refused.
NameRead readTlsServerName(std::span<const std::uint8_t> stream);

// The host names an HTTP/1 request head asks for: the authority of an
// absolute-form request target and every Host header, each without its port
// (an IPv6 literal without its brackets), read as servers read it: empty lines
// before the request line skipped, lines ended by CRLF or a bare LF, the
// method in any case. Unreadable when the bytes open no HTTP request; unnamed
// when its head has no such name; incomplete until the head's blank line has
// come; refused when the head runs past kMaxNamingBytes.
NameRead readHttpHost(std::span<const std::uint8_t> stream);

}  // namespace mirelane
