#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The primitives the identity types stand on: SHA-256, HKDF-SHA256 and
// AES-256-GCM from OpenSSL's EVP layer, X25519 and randomness from libsodium.
// Exposed so that each can be checked against its published vectors.
namespace mirelane::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The failures of the underlying crypto library, named after the cases the
// phone's side reports for the same conditions.
enum class CryptoError {
    incorrectKeySize,           // a raw key of the wrong length
    incorrectParameterSize,     // a sealed box shorter than nonce + tag
    authenticationFailure,      // wrong key, wrong nonce or altered bytes
    underlyingCoreCryptoError,  // the library itself failed
};
const char* describe(CryptoError error);

// Initialises libsodium once per process (thread-safe; cheap after the first call).
void ensureInitialised();

// Overwrites memory in a way the compiler may not remove.
void wipe(void* data, std::size_t size);

// A fixed-size secret that wipes itself when destroyed. Deliberately has no
// stream operator: secrets are never printed.
template <std::size_t N>
class SecretArray {
public:
    SecretArray() = default;
    explicit SecretArray(ByteView bytes) { std::copy_n(bytes.begin(), N, data_.begin()); }
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    ~SecretArray() { wipe(data_.data(), N); }

    static constexpr std::size_t size() { return N; }
    std::uint8_t* data() { return data_.data(); }
    const std::uint8_t* data() const { return data_.data(); }
    ByteView bytes() const { return ByteView(data_.data(), N); }

    // Constant-time comparison.
    bool operator==(const SecretArray& other) const;

private:
    std::array<std::uint8_t, N> data_{};
};

bool constantTimeEqual(ByteView a, ByteView b);

template <std::size_t N>
bool SecretArray<N>::operator==(const SecretArray& other) const {
    return constantTimeEqual(bytes(), other.bytes());
}

// Cryptographically secure random bytes.
void randomBytes(std::span<std::uint8_t> out);
Bytes randomBytes(std::size_t count);

// SHA-256 of data.
std::array<std::uint8_t, 32> sha256(ByteView data);

// SHA-256 of data that arrives in pieces (a download), without holding it.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(ByteView piece);
    // The digest of every piece so far; the stream is spent afterwards.
    std::array<std::uint8_t, 32> finish();

private:
    void* context_;  // EVP_MD_CTX
};
// Lower-case hexadecimal text of bytes.
std::string hex(ByteView data);

// HKDF with SHA-256 (RFC 5869). An empty salt is the RFC's default, a salt of
// 32 zero bytes. length is at most 255 * 32.
std::expected<Bytes, CryptoError> hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length);

inline constexpr std::size_t aesGcmNonceSize = 12;
inline constexpr std::size_t aesGcmTagSize = 16;

// AES-256-GCM with a 96-bit nonce and a 128-bit tag. Seal returns the
// ciphertext followed by the tag; open takes the same and checks the tag.
std::expected<Bytes, CryptoError> aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
// The same seal written into out, which must hold plaintext.size() + 16 bytes.
std::expected<void, CryptoError> aes256GcmSealInto(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
                                                   std::span<std::uint8_t> out);
std::expected<Bytes, CryptoError> aes256GcmOpen(ByteView key, ByteView nonce, ByteView ciphertextAndTag,
                                                ByteView aad = {});

// X25519 (RFC 7748): scalar times the point u. Fails when the result is the
// all-zero value a small-order point gives.
std::expected<SecretArray<32>, CryptoError> x25519(ByteView scalar, ByteView u);
// X25519 of the scalar with the base point 9.
std::array<std::uint8_t, 32> x25519Base(std::span<const std::uint8_t, 32> scalar);

// Test printing shows no secret bytes.
void printRedacted(std::string_view what, std::ostream* os);
template <std::size_t N>
void PrintTo(const SecretArray<N>&, std::ostream* os) {
    printRedacted("secret", os);
}

inline ByteView view(std::string_view s) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace mirelane::crypto
