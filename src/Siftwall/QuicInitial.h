#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "Siftwall/ServerName.h"

namespace mirelane {

// The server name of a QUIC connection (version 1 or 2), read from its
// client Initial packets. Their protection keys come from the version and the
// destination connection ID alone (RFC 9001, section 5; RFC 9369), so the
// ClientHello they carry in CRYPTO frames can be read by anyone on the path;
// a hello may span several Initial packets and datagrams, its frames in any
// order.

// The versions whose Initials are read.
inline constexpr std::uint32_t kQuicVersion1 = 0x00000001;
inline constexpr std::uint32_t kQuicVersion2 = 0x6b3343cf;

// The keys that protect a client's Initial packets.
struct QuicInitialKeys {
    std::array<std::uint8_t, 16> key{};
    std::array<std::uint8_t, 12> iv{};
    std::array<std::uint8_t, 16> headerProtection{};
    bool operator==(const QuicInitialKeys&) const = default;
};
// None for a version not read, a connection ID longer than 20 bytes, or when
// the crypto library fails.
std::optional<QuicInitialKeys> quicClientInitialKeys(std::span<const std::uint8_t> destinationConnectionId,
                                                     std::uint32_t version = kQuicVersion1);

// The CRYPTO bytes gathered so far from one connection's client Initials:
// pieces by their offset in the stream.
struct QuicHello {
    std::map<std::uint64_t, std::string> pieces;
    // The version (four bytes) and destination connection ID of the
    // connection's first readable Initial: a server reads only that
    // connection's packets as its own.
    std::optional<std::string> connectionId;
    bool operator==(const QuicHello&) const = default;
};

// Adds what one datagram's client Initial packets carry to `hello`, as an
// RFC 9000 server reads them, and reads the name once the ClientHello is
// whole. Only packets of the datagram's first version and destination
// connection ID (and the connection's own) count; CRYPTO data is kept as it first came.
// Named; unnamed for a whole hello
// without a name; incomplete while pieces are missing; unreadable for a
// datagram that holds no readable client Initial while nothing was gathered
// (another version, another packet type, a protection that does not open), for
// frames an Initial may not carry, CRYPTO data that differs from what came
// before at the same place, or a first handshake message that is no
// ClientHello; refused for a hello larger than kMaxNamingBytes.
NameRead readQuicInitial(std::span<const std::uint8_t> datagram, QuicHello& hello);

// Whether the datagram opens a QUIC connection of its own: its first packet
// is a client Initial (of version 1 or 2) that opens with its version's keys
// of its own destination connection ID, as a server reads one under an ID it
// does not know yet. A later Initial of a running connection (under the ID
// its server chose) does not: its keys are those of the connection's first ID.
bool quicInitialOpensConnection(std::span<const std::uint8_t> datagram);

// Whether the datagram starts with a long header (by the version-independent
// invariants: the first bit set, then a version) of a version whose Initials
// are not read here. A server of that version may take it for a new
// connection's first packet, whose name is not known.
bool quicLongHeaderOfUnreadVersion(std::span<const std::uint8_t> datagram);

}  // namespace mirelane
