#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "MirelanePlatform/PackageVerifier.h"

namespace mirelane {

// Accepts a package whose detached Ed25519 signature (over the package's
// bytes) verifies under the update-signing public key held as a setting. With
// no key configured every package is refused. The package is read in pieces:
// however large, it is never held in memory.
//
// A simulated package's metadata is its head: the lines up to the first
// empty one, within its first 4 KiB, "Name: value" each. Its version,
// "Version", has the form <dotted version>+<dotted build>, ordered by the
// version and then by the build.
class SimPackageVerifier final : public PackageVerifier {
public:
    // The setting: the public key as standard base64 (32 bytes).
    static constexpr const char* kPublicKeySetting = "MIRELANE_UPDATE_SIGNING_KEY";

    // `publicKeyBase64` absent or invalid: no key, every package refused.
    explicit SimPackageVerifier(const std::optional<std::string>& publicKeyBase64);
    // Reads the key from the setting (the environment variable above).
    static SimPackageVerifier fromSetting();

    std::expected<void, std::string> verify(const std::filesystem::path& package,
                                            const std::optional<std::string>& detachedSignature) override;
    std::expected<std::string, std::string> packageVersion(const std::filesystem::path& package) override;
    std::optional<bool> isLaterVersion(std::string_view a, std::string_view b) override;

private:
    std::optional<std::array<std::uint8_t, 32>> publicKey_;
};

}  // namespace mirelane
