#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct nghttp2_hd_inflater;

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
        unnamed,     // complete: it names nothing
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

// The server name of a TLS stream's ClientHello, put together as a TLS
// server does from as many handshake records as it spans, empty ones skipped.
// Unreadable when a record of another type comes before the hello is whole,
// or the bytes cannot be a ClientHello (among them the middle of one, as a
// subflow joining a connection sends it); unnamed for a whole, well-formed
// hello without a server name; refused when the hello declares more than
// kMaxNamingBytes, or its records add too much to it.
NameRead readTlsServerName(std::span<const std::uint8_t> stream);

// Where a reader of a plain HTTP stream (port 80) stands between its parts.
struct HttpReading {
    enum class At {
        head,          // a request head, or HTTP/2's connection preface
        headOrTunnel,  // after a CONNECT or an Upgrade: a head if the bytes open one, else a tunnel
        chunkSize,     // the size line of a chunked body's next chunk
        trailer,       // the trailer section that ends a chunked body
        frame,         // an HTTP/2 frame
        tunnel,        // another protocol's bytes, through to the end: none is read
    };
    At at = At::head;
    // HTTP/2's header decoder: its table carries over from block to block.
    std::shared_ptr<nghttp2_hd_inflater> inflater;
};

struct HttpPart {
    // For a request (an HTTP/1 head, an HTTP/2 header block): the host names
    // it asks for; other parts are unnamed once whole.
    NameRead read;
    // Once whole: where the next part starts, from this part's first byte
    // (its body, when it has one, included: it may run past the bytes).
    std::uint64_t length = 0;
    bool request = false;  // a request head or header block
};

// How many HTTP/2 streams may be read at once (each keeps its decoder's
// table, up to 64 KiB): the preface of another is refused.
inline constexpr std::size_t kMaxHttp2Decoders = 128;

// Reads the part of a plain HTTP stream that starts at the first of `bytes`,
// and once it is whole moves `reading` on to what follows it. An HTTP/1 head
// is read as servers read it: empty lines before the request line skipped,
// lines ended by CRLF or a bare LF, the method in any case; one that servers
// read differently from each other is unreadable (a CR that ends no line, a
// request line other than method, target and version a space apart, a line
// folded onto the one before it, a field line whose name is no token right
// before its colon); it names the
// authority of an absolute-form target, the target of CONNECT and every Host
// header, each without its port (an IPv6 literal without its brackets), and
// one that names none (HTTP/1.0 without Host) is unreadable; its
// body is framed by Content-Length or chunked coding, and one a server would
// reject (a length that is no number, lengths that differ, a last coding
// other than chunked) is unreadable. After the HTTP/2 preface, each header
// block (HEADERS and its CONTINUATION frames) is decoded with nghttp2's HPACK
// decoder, naming its :authority and host; a request with neither, or a
// block that does not decode, is unreadable; other frames are skipped; a
// preface past kMaxHttp2Decoders read at once is refused.
// Incomplete until the part (without its body) is whole; refused when it
// runs past kMaxNamingBytes.
HttpPart readHttpPart(HttpReading& reading, std::span<const std::uint8_t> bytes);

// The host names of an HTTP stream's first request, read by readHttpPart.
NameRead readHttpHost(std::span<const std::uint8_t> stream);

}  // namespace mirelane
