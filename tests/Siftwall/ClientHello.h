#pragma once

// ClientHellos for tests: the ones captured from real clients on loopback
// (fixtures/*.hex, named "<client>-<server name>.hex"), and a builder for
// hand-made ones.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirelane::testing {

struct CapturedHello {
    std::string file;        // e.g. "openssl-blocked.test.hex"
    std::string serverName;  // the name the client asked for
    std::vector<std::uint8_t> bytes;
};

// Every capture in tests/Siftwall/fixtures.
std::vector<CapturedHello> capturedHellos();
std::vector<std::uint8_t> bytesOfHex(const std::string& hex);
std::string hexOf(const std::vector<std::uint8_t>& bytes);

// QUIC datagrams made by an implementation of their own (the probe's
// "quic-datagrams", Python's cryptography), protected as a browser protects
// them; `args` are the probe's (the server name first). Empty where
// /usr/bin/python3 or its cryptography package is missing.
std::vector<std::vector<std::uint8_t>> probeQuicDatagrams(const std::vector<std::string>& args);

// A ClientHello record: the fields the parser walks, each adjustable.
struct HelloBuilder {
    std::vector<std::uint8_t> sessionId = std::vector<std::uint8_t>(32, 0xAB);
    std::vector<std::uint8_t> cipherSuites{0x13, 0x01, 0x13, 0x02};
    std::vector<std::uint8_t> compression{0x00};
    // Extensions before server_name, as (type, data).
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> before{{0x000b, {0x01, 0x00}}};
    std::optional<std::string> serverName = std::string("blocked.test");
    std::uint8_t nameType = 0;
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> after{{0x002b, {0x02, 0x03, 0x04}}};

    std::vector<std::uint8_t> build() const;
};

}  // namespace mirelane::testing
