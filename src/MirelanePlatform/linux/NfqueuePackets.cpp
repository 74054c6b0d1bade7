// Reading the packets the NFQUEUE flow source is given.

#include "MirelanePlatform/linux/NfqueueFlowSource.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "MirelanePlatform/linux/NfqueueShared.h"

namespace mirelane {

namespace {

using nfqueue::kTcp;
using nfqueue::kUdp;

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
           (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

}  // namespace

// --- Packets -------------------------------------------------------------------

std::optional<NfqueueFlowSource::Packet> NfqueueFlowSource::parsePacket(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    Packet packet;
    std::uint8_t protocol = 0;
    std::span<const std::uint8_t> rest;
    const int version = bytes[0] >> 4;
    if (version == 4) {
        if (bytes.size() < 20) return std::nullopt;
        const std::size_t headerLength = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
        const std::size_t totalLength = be16(bytes, 2);
        if (headerLength < 20 || totalLength < headerLength || totalLength > bytes.size()) return std::nullopt;
        // A fragment past the first carries no ports.
        if ((be16(bytes, 6) & 0x1FFF) != 0) return std::nullopt;
        protocol = bytes[9];
        packet.source.addressLength = packet.destination.addressLength = 4;
        std::memcpy(packet.source.address.data(), &bytes[12], 4);
        std::memcpy(packet.destination.address.data(), &bytes[16], 4);
        rest = bytes.subspan(headerLength, totalLength - headerLength);
    } else if (version == 6) {
        if (bytes.size() < 40) return std::nullopt;
        const std::size_t payloadLength = be16(bytes, 4);
        if (40 + payloadLength > bytes.size()) return std::nullopt;
        packet.source.addressLength = packet.destination.addressLength = 16;
        std::memcpy(packet.source.address.data(), &bytes[8], 16);
        std::memcpy(packet.destination.address.data(), &bytes[24], 16);
        protocol = bytes[6];
        rest = bytes.subspan(40, payloadLength);
        // Hop-by-hop, routing and destination options come before the transport.
        while (protocol == 0 || protocol == 43 || protocol == 60) {
            if (rest.size() < 8) return std::nullopt;
            const std::size_t length = (static_cast<std::size_t>(rest[1]) + 1) * 8;
            if (length > rest.size()) return std::nullopt;
            protocol = rest[0];
            rest = rest.subspan(length);
        }
        if (protocol == 44) {  // a fragment header: only the first fragment has ports
            if (rest.size() < 8 || (be16(rest, 2) & 0xFFF8) != 0) return std::nullopt;
            protocol = rest[0];
            rest = rest.subspan(8);
        }
    } else {
        return std::nullopt;
    }
    if (protocol == kTcp) {
        if (rest.size() < 20) return std::nullopt;
        const std::size_t dataOffset = static_cast<std::size_t>(rest[12] >> 4) * 4;
        if (dataOffset < 20 || dataOffset > rest.size()) return std::nullopt;
        packet.transport = procfs::Transport::tcp;
        packet.source.port = be16(rest, 0);
        packet.destination.port = be16(rest, 2);
        packet.sequence = be32(rest, 4);
        packet.finOrReset = (rest[13] & 0x05) != 0;
        packet.reset = (rest[13] & 0x04) != 0;
        packet.syn = (rest[13] & 0x02) != 0;
        packet.ack = (rest[13] & 0x10) != 0;
        packet.urgent = (rest[13] & 0x20) != 0;
        packet.payload = rest.subspan(dataOffset);
    } else if (protocol == kUdp) {
        if (rest.size() < 8) return std::nullopt;
        const std::size_t length = be16(rest, 4);
        if (length < 8 || length > rest.size()) return std::nullopt;
        packet.transport = procfs::Transport::udp;
        packet.source.port = be16(rest, 0);
        packet.destination.port = be16(rest, 2);
        packet.payload = rest.subspan(8, length - 8);
    } else {
        return std::nullopt;
    }
    return packet;
}

std::optional<NfqueueFlowSource::OtherPacket> NfqueueFlowSource::parseOtherPacket(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::nullopt;
    OtherPacket packet;
    const int version = bytes[0] >> 4;
    if (version == 4) {
        if (bytes.size() < 20) return std::nullopt;
        const std::size_t headerLength = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
        if (headerLength < 20 || headerLength > bytes.size()) return std::nullopt;
        packet.protocol = bytes[9];
        // The first fragment or a whole packet: an echo request's identifier.
        const bool first = (((bytes[6] & 0x1F) << 8) | bytes[7]) == 0;
        if (packet.protocol == 1 && first && bytes.size() >= headerLength + 8 && bytes[headerLength] == 8 &&
            bytes[headerLength + 1] == 0)
            packet.echoIdentifier = static_cast<std::uint16_t>(bytes[headerLength + 4] << 8 | bytes[headerLength + 5]);
        packet.source.addressLength = packet.destination.addressLength = 4;
        std::memcpy(packet.source.address.data(), &bytes[12], 4);
        std::memcpy(packet.destination.address.data(), &bytes[16], 4);
    } else if (version == 6) {
        if (bytes.size() < 40) return std::nullopt;
        packet.source.addressLength = packet.destination.addressLength = 16;
        std::memcpy(packet.source.address.data(), &bytes[8], 16);
        std::memcpy(packet.destination.address.data(), &bytes[24], 16);
        std::uint8_t protocol = bytes[6];
        auto rest = bytes.subspan(40);
        // Past the extension headers (a fragment's among them) to the protocol.
        while (protocol == 0 || protocol == 43 || protocol == 60 || protocol == 44) {
            if (rest.size() < 8) return std::nullopt;
            const std::size_t length = protocol == 44 ? 8 : (static_cast<std::size_t>(rest[1]) + 1) * 8;
            if (length > rest.size()) return std::nullopt;
            protocol = rest[0];
            rest = rest.subspan(length);
        }
        packet.protocol = protocol;
        if (protocol == 58 && rest.size() >= 8 && rest[0] == 128 && rest[1] == 0)
            packet.echoIdentifier = static_cast<std::uint16_t>(rest[4] << 8 | rest[5]);
    } else {
        return std::nullopt;
    }
    if (packet.protocol == kTcp || packet.protocol == kUdp) return std::nullopt;
    return packet;
}

std::string NfqueueFlowSource::addressText(const procfs::SocketEnd& end) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(end.addressLength == 4 ? AF_INET : AF_INET6, end.address.data(), text, sizeof(text))) return {};
    return text;
}
}  // namespace mirelane
