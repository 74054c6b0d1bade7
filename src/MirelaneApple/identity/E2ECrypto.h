#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "MirelaneApple/identity/CryptoPrimitives.h"

namespace mirelane {

class KeyPair;

// A 32-byte AES key shared between the device and one parent. Wiped when
// destroyed; never printed.
class SymmetricKey {
public:
    static constexpr std::size_t size = 32;
    explicit SymmetricKey(const crypto::SecretArray<size>& bytes) : bytes_(bytes) {}
    // Exactly 32 bytes, else incorrectKeySize.
    static std::expected<SymmetricKey, crypto::CryptoError> fromBytes(crypto::ByteView bytes);
    crypto::ByteView bytes() const { return bytes_.bytes(); }
    bool operator==(const SymmetricKey& other) const { return bytes_ == other.bytes_; }

private:
    crypto::SecretArray<size> bytes_;
};

// End-to-end key agreement and sealing between the device and a parent's
// phone. Both sides turn their Ed25519 identity keys into X25519 keys with the
// standard birational map, agree on a secret and derive one AES-256-GCM key
// from it; every constant and byte order here is shared with the phone.
//
// Sealed form: nonce (12 bytes, fresh random) | ciphertext | tag (16 bytes),
// no associated data; an empty plaintext seals to 28 bytes.
struct E2ECrypto {
    enum class E2EError { invalidPublicKey, conversionFailed };
    // An agreement failure: a key problem of this layer, or the underlying
    // library's error.
    using Error = std::variant<E2EError, crypto::CryptoError>;

    // The HKDF salt: a fixed 15-character protocol label shared with the phone.
    static constexpr std::string_view hkdfSalt = "mirelane-e2e-v1";
    static constexpr std::size_t sealOverhead = crypto::aesGcmNonceSize + crypto::aesGcmTagSize;

    // The key shared with the holder of peerPublicKey (a raw 32-byte Ed25519
    // public key). Problems with the device's own key are reported before
    // problems with the peer's: invalidPublicKey for a peer key of the wrong
    // length, conversionFailed for 32 bytes that are not an acceptable point.
    static std::expected<SymmetricKey, Error> deriveSharedSecret(const KeyPair& privateKey,
                                                                 crypto::ByteView peerPublicKey);
    // A raw Ed25519 public key as the X25519 public key of the same secret.
    static std::expected<std::array<std::uint8_t, 32>, E2EError> ed25519PublicKeyToX25519(crypto::ByteView publicKey);
    // The device key's X25519 private key (its hashed, clamped seed). Internal
    // to the agreement; exposed for tests. Secret.
    static std::expected<crypto::SecretArray<32>, E2EError> ed25519PrivateKeyToX25519(const KeyPair& privateKey);

    // Seals plaintext under key with a fresh random nonce.
    static std::expected<crypto::Bytes, crypto::CryptoError> encrypt(crypto::ByteView plaintext, const SymmetricKey& key);
    // Opens a sealed form: incorrectParameterSize below 28 bytes,
    // authenticationFailure for a wrong key or any altered byte.
    static std::expected<crypto::Bytes, crypto::CryptoError> decrypt(crypto::ByteView sealed, const SymmetricKey& key);
};

inline void PrintTo(const SymmetricKey&, std::ostream* os) { crypto::printRedacted("SymmetricKey", os); }

const char* describe(E2ECrypto::E2EError error);
std::string describe(const E2ECrypto::Error& error);

}  // namespace mirelane
