#include "MirelaneApple/identity/E2ECrypto.h"

#include <string>

#include <sodium.h>

#include "MirelaneApple/identity/KeyPair.h"

namespace mirelane {

using crypto::ByteView;
using crypto::CryptoError;

std::expected<SymmetricKey, CryptoError> SymmetricKey::fromBytes(ByteView bytes) {
    if (bytes.size() != size) return std::unexpected(CryptoError::incorrectKeySize);
    return SymmetricKey(crypto::SecretArray<size>(bytes));
}

const char* describe(E2ECrypto::E2EError error) {
    switch (error) {
        case E2ECrypto::E2EError::invalidPublicKey: return "invalidPublicKey";
        case E2ECrypto::E2EError::conversionFailed: return "conversionFailed";
    }
    return "E2EError";
}

std::string describe(const E2ECrypto::Error& error) {
    if (const auto* e = std::get_if<E2ECrypto::E2EError>(&error)) return describe(*e);
    return crypto::describe(std::get<CryptoError>(error));
}

std::expected<crypto::SecretArray<32>, E2ECrypto::E2EError> E2ECrypto::ed25519PrivateKeyToX25519(
    const KeyPair& privateKey) {
    // libsodium's secret-key layout is exactly the buffer the conversion
    // wants: seed in bytes 0-31, public key in 32-63.
    crypto::ensureInitialised();
    crypto::SecretArray<32> out;
    if (crypto_sign_ed25519_sk_to_curve25519(out.data(), privateKey.sodiumSecretKey().data()) != 0) {
        return std::unexpected(E2EError::conversionFailed);
    }
    return out;
}

std::expected<std::array<std::uint8_t, 32>, E2ECrypto::E2EError> E2ECrypto::ed25519PublicKeyToX25519(
    ByteView publicKey) {
    if (publicKey.size() != 32) return std::unexpected(E2EError::invalidPublicKey);
    crypto::ensureInitialised();
    std::array<std::uint8_t, 32> out{};
    // Rejects small-order, non-canonical and off-curve encodings.
    if (crypto_sign_ed25519_pk_to_curve25519(out.data(), publicKey.data()) != 0) {
        return std::unexpected(E2EError::conversionFailed);
    }
    return out;
}

std::expected<SymmetricKey, E2ECrypto::Error> E2ECrypto::deriveSharedSecret(const KeyPair& privateKey,
                                                                            ByteView peerPublicKey) {
    auto ownX = ed25519PrivateKeyToX25519(privateKey);
    if (!ownX) return std::unexpected(Error(ownX.error()));
    auto peerX = ed25519PublicKeyToX25519(peerPublicKey);
    if (!peerX) return std::unexpected(Error(peerX.error()));
    auto shared = crypto::x25519(ownX->bytes(), ByteView(*peerX));
    if (!shared) return std::unexpected(Error(shared.error()));
    auto derived = crypto::hkdfSha256(shared->bytes(), crypto::view(hkdfSalt), {}, SymmetricKey::size);
    if (!derived) return std::unexpected(Error(derived.error()));
    SymmetricKey key{crypto::SecretArray<SymmetricKey::size>(ByteView(*derived))};
    crypto::wipe(derived->data(), derived->size());
    return key;
}

std::expected<crypto::Bytes, CryptoError> E2ECrypto::encrypt(ByteView plaintext, const SymmetricKey& key) {
    crypto::Bytes out(sealOverhead + plaintext.size());
    const auto nonce = std::span<std::uint8_t>(out).first(crypto::aesGcmNonceSize);
    crypto::randomBytes(nonce);
    auto sealed = crypto::aes256GcmSealInto(key.bytes(), nonce, plaintext, {},
                                            std::span<std::uint8_t>(out).subspan(crypto::aesGcmNonceSize));
    if (!sealed) return std::unexpected(sealed.error());
    return out;
}

std::expected<crypto::Bytes, CryptoError> E2ECrypto::decrypt(ByteView sealed, const SymmetricKey& key) {
    if (sealed.size() < sealOverhead) return std::unexpected(CryptoError::incorrectParameterSize);
    return crypto::aes256GcmOpen(key.bytes(), sealed.first(crypto::aesGcmNonceSize),
                                 sealed.subspan(crypto::aesGcmNonceSize));
}

}  // namespace mirelane
