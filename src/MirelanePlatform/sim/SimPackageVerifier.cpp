#include "MirelanePlatform/sim/SimPackageVerifier.h"

#include <sodium.h>

#include <cstdlib>

#include "MirelaneApple/identity/Base64.h"
#include "MirelanePlatform/base/Files.h"

namespace mirelane {

namespace {
// Installer packages stay well below this; a larger file is not ours.
constexpr std::uint64_t kMaxPackageBytes = 2ull << 30;
}  // namespace

SimPackageVerifier::SimPackageVerifier(const std::optional<std::string>& publicKeyBase64) {
    if (!publicKeyBase64) return;
    auto bytes = base64::decode(*publicKeyBase64);
    if (!bytes || bytes->size() != crypto_sign_PUBLICKEYBYTES) return;
    std::array<std::uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    publicKey_ = key;
}

SimPackageVerifier SimPackageVerifier::fromSetting() {
    const char* value = std::getenv(kPublicKeySetting);
    return SimPackageVerifier(value ? std::optional<std::string>(value) : std::nullopt);
}

std::expected<void, std::string> SimPackageVerifier::verify(const std::filesystem::path& package,
                                                            const std::optional<std::string>& detachedSignature) {
    if (!publicKey_) return std::unexpected("package signing key not configured");
    if (!detachedSignature) return std::unexpected("package signature missing");
    auto signature = base64::decode(*detachedSignature);
    if (!signature || signature->size() != crypto_sign_BYTES) return std::unexpected("package signature malformed");
    auto data = files::readFile(package, kMaxPackageBytes);
    if (!data) return std::unexpected("package unreadable: " + data.error().message());
    if (sodium_init() < 0) return std::unexpected("package signature check unavailable");
    if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(data->data()),
                                    data->size(), publicKey_->data()) != 0) {
        return std::unexpected("package signature invalid");
    }
    return {};
}

}  // namespace mirelane
