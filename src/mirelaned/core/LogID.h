#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirelane {

class SystemLogger;

// The device's diagnostic-log identifier: 32 random bytes kept across restarts
// in a root-only file. The private form names the operation log's upload path;
// the public form (a SHA-256 digest of the same bytes) is what local clients
// get to see, so the upload path is never shown to them.
struct LogID {
    std::string privateHex;  // the 32 bytes as 64 hexadecimal digits, in the stored letter case
    std::string publicHex;   // lower-case hexadecimal SHA-256 of the 32 bytes

    // Fills the buffer from a secure random source; false when the source failed.
    using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

    // The system's secure random source (getrandom(2)).
    static bool systemRandom(std::span<std::uint8_t> out);

    // Loads the identifier from "/var/db/mirelane/log-id", or makes and stores
    // a new one. A present but unusable file is moved to "log-id.bad" first.
    // The bytes come only from the secure random source: when that fails there
    // is no identifier (the uploader then uploads nothing) rather than a
    // guessable one.
    static std::optional<LogID> loadOrCreate(const SystemLogger& log, const RandomSource& random = systemRandom);

    // The bytes of a text of hexadecimal digit pairs (either letter case), or
    // nothing for an odd length or a pair that is not hexadecimal.
    static std::optional<std::vector<std::uint8_t>> bytesFromHex(std::string_view text);

    // The identifier file and its quarantine path (under the filesystem root).
    static std::filesystem::path filePath();
    static std::filesystem::path badFilePath();

    bool operator==(const LogID&) const = default;
};

// Each byte as two lower-case hexadecimal digits, in byte order.
std::string hexEncoded(std::span<const std::uint8_t> bytes);
// Lower-case hexadecimal SHA-256 digest of the bytes.
std::string sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace mirelane
