#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "MirelaneApple/identity/CryptoPrimitives.h"
#include "MirelaneApple/identity/KeyPair.h"
#include "MirelaneSharedNativeSMP/SMPErrors.h"

// The queue client's key encodings and crypto: the relay's SubjectPublicKeyInfo
// form of public keys, Ed25519 signatures (the identity library's KeyPair,
// whose raw private key is its 32-byte seed), libsodium's public-key box and
// fresh X25519 key pairs. Stateless.
namespace mirelane::SMPCrypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using CryptoError = SMPCryptoError;
template <typename T>
using CryptoResult = std::expected<T, CryptoError>;

inline constexpr std::size_t keySize = 32;
inline constexpr std::size_t encodedKeySize = 44;
inline constexpr std::size_t nonceSize = 24;
inline constexpr std::size_t macSize = 16;

// The 12-byte DER prefixes of RFC 8410 public keys.
inline constexpr std::array<std::uint8_t, 12> ed25519Prefix{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
inline constexpr std::array<std::uint8_t, 12> x25519Prefix{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                            0x2b, 0x65, 0x6e, 0x03, 0x21, 0x00};

// The prefix, then the 32 raw key bytes; any other length is invalidKeyLength.
CryptoResult<Bytes> encodeEd25519PublicKey(ByteView rawKey);
CryptoResult<Bytes> encodeX25519PublicKey(ByteView rawKey);

// Ed25519 over the bytes as given (libsodium signing cannot fail).
KeyPair::Signature sign(ByteView data, const KeyPair& key);
// True when signature is a valid Ed25519 signature of data under publicKey.
bool verify(ByteView data, ByteView signature, ByteView publicKey);

// crypto_box_easy: the 16-byte authenticator, then the ciphertext. Checks, in
// order: a 24-byte nonce, a 32-byte secret key, a 32-byte public key (each
// invalidKeyLength with the length found).
CryptoResult<Bytes> boxSeal(ByteView message, ByteView nonce, ByteView secretKey, ByteView publicKey);
// crypto_box_open_easy. A nonce of another length is invalidKeyLength; a key
// of the wrong length, a box shorter than 16 bytes or a failed authentication
// is boxOpenFailed.
CryptoResult<Bytes> boxOpen(ByteView sealed, ByteView nonce, ByteView publicKey, ByteView secretKey);

// A fresh X25519 pair; the private key wipes itself.
struct X25519KeyPair {
    crypto::SecretArray<32> privateKey;
    std::array<std::uint8_t, 32> publicKey{};
};
X25519KeyPair generateX25519KeyPair();
// The public key of a raw X25519 private key.
std::array<std::uint8_t, 32> x25519PublicKey(std::span<const std::uint8_t, 32> privateKey);

}  // namespace mirelane::SMPCrypto
