#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirelane {

// The fixed constants of the message relay.
struct SMPConfig {
    static constexpr std::string_view serverHost = "smp.mirelane.app";
    static constexpr std::uint16_t serverPort = 5223;
    // SHA-256 of the relay's certificate, base64url (44 characters with one "=").
    static constexpr std::string_view serverFingerprint = "GJEum_sULYtSPM8yUpRoYdk2xKEPYjk2Db_W8L0nric=";
    // "smp://<fingerprint>@<host>", no port.
    static inline const std::string serverAddress =
        "smp://" + std::string(serverFingerprint) + "@" + std::string(serverHost);
    static constexpr std::int64_t messageTTLDays = 21;
    static constexpr bool useNativeSMP = false;
};

}  // namespace mirelane
