#include "MirelanePlatform/sim/SimPackageVerifier.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "MirelaneApple/identity/Base64.h"
#include "MirelanePlatform/base/Files.h"

namespace mirelane {

namespace {

// Installer packages stay well below this; a larger file is not ours.
constexpr std::uint64_t kMaxPackageBytes = 2ull << 30;
constexpr std::size_t kReadChunk = 1u << 20;

// Ed25519 verification (RFC 8032 section 5.1.7, cofactorless, as libsodium's
// crypto_sign_verify_detached decides it) of a message read from a file in
// pieces: the message enters the check only through SHA-512(R || A || M), so
// a package of any size is verified in constant memory. libsodium's one-shot
// verifier would need the whole package in memory, twice over for the read.
//   S must be canonical (below the group order), A and R points of the main
//   subgroup, and [S]B - [k]A must encode exactly as R, where k is
//   SHA-512(R || A || M) reduced modulo the group order.
std::expected<void, std::string> verifyFile(int fd, const unsigned char* signature, const unsigned char* key) {
    const unsigned char* r = signature;
    const unsigned char* s = signature + 32;
    unsigned char wide[64] = {};
    unsigned char reduced[32];
    std::memcpy(wide, s, 32);
    crypto_core_ed25519_scalar_reduce(reduced, wide);
    if (sodium_memcmp(reduced, s, 32) != 0) return std::unexpected("package signature invalid");
    if (!crypto_core_ed25519_is_valid_point(key) || !crypto_core_ed25519_is_valid_point(r))
        return std::unexpected("package signature invalid");

    crypto_hash_sha512_state hash;
    crypto_hash_sha512_init(&hash);
    crypto_hash_sha512_update(&hash, r, 32);
    crypto_hash_sha512_update(&hash, key, 32);
    std::vector<unsigned char> buffer(kReadChunk);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string("package unreadable: ") + std::strerror(errno));
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > kMaxPackageBytes) return std::unexpected("package unreadable: larger than any package");
        crypto_hash_sha512_update(&hash, buffer.data(), static_cast<unsigned long long>(n));
    }
    unsigned char digest[64];
    crypto_hash_sha512_final(&hash, digest);
    unsigned char k[32];
    crypto_core_ed25519_scalar_reduce(k, digest);

    unsigned char sB[32], kA[32], expected[32];
    if (crypto_scalarmult_ed25519_base_noclamp(sB, s) != 0 || crypto_scalarmult_ed25519_noclamp(kA, k, key) != 0 ||
        crypto_core_ed25519_sub(expected, sB, kA) != 0 || sodium_memcmp(expected, r, 32) != 0) {
        return std::unexpected("package signature invalid");
    }
    return {};
}

// The metadata head is small and at the very start.
constexpr std::size_t kMaxHeadBytes = 4096;

// Dot-separated unsigned integers, a missing piece counting as 0: -1, 0 or 1,
// or none when a piece is not a number.
std::optional<int> compareDotted(std::string_view a, std::string_view b) {
    auto next = [](std::string_view& text) -> std::optional<std::uint64_t> {
        if (text.empty()) return 0;
        const auto dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
        return value;
    };
    if (a.empty() || b.empty()) return std::nullopt;
    while (!a.empty() || !b.empty()) {
        const auto x = next(a);
        const auto y = next(b);
        if (!x || !y) return std::nullopt;
        if (*x != *y) return *x < *y ? -1 : 1;
    }
    return 0;
}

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
    if (sodium_init() < 0) return std::unexpected("package signature check unavailable");
    files::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected("package unreadable: " + std::string(std::strerror(errno)));
    if (auto verified = verifyFile(fd.get(), signature->data(), publicKey_->data()); !verified) return verified;
    return {};
}

std::expected<std::string, std::string> SimPackageVerifier::packageVersion(const std::filesystem::path& package) {
    files::UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected("package unreadable: " + std::string(std::strerror(errno)));
    std::string head(kMaxHeadBytes, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd.get(), head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("package unreadable: " + std::string(std::strerror(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    std::string_view rest = head;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) break;  // a line cut by the head's bound counts for nothing
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (line.empty()) break;
        if (line.starts_with("Version: ")) {
            const std::string_view version = line.substr(9);
            if (!isLaterVersion(version, version).has_value()) return std::unexpected("package version malformed");
            return std::string(version);
        }
    }
    return std::unexpected("package carries no version");
}

std::optional<bool> SimPackageVerifier::isLaterVersion(std::string_view a, std::string_view b) {
    const auto plusA = a.find('+');
    const auto plusB = b.find('+');
    if (plusA == std::string_view::npos || plusB == std::string_view::npos) return std::nullopt;
    const auto version = compareDotted(a.substr(0, plusA), b.substr(0, plusB));
    const auto build = compareDotted(a.substr(plusA + 1), b.substr(plusB + 1));
    if (!version || !build) return std::nullopt;
    return *version != 0 ? *version > 0 : *build > 0;
}

}  // namespace mirelane
