#include "MirelaneSharedNativeSMP/SMPCrypto.h"

#include <sodium.h>

namespace mirelane::SMPCrypto {

namespace {
CryptoResult<Bytes> encodeWith(const std::array<std::uint8_t, 12>& prefix, ByteView rawKey) {
    if (rawKey.size() != keySize) return std::unexpected(CryptoError::invalidKeyLength(rawKey.size()));
    Bytes out(prefix.begin(), prefix.end());
    out.insert(out.end(), rawKey.begin(), rawKey.end());
    return out;
}
}  // namespace

CryptoResult<Bytes> encodeEd25519PublicKey(ByteView rawKey) { return encodeWith(ed25519Prefix, rawKey); }

CryptoResult<Bytes> encodeX25519PublicKey(ByteView rawKey) { return encodeWith(x25519Prefix, rawKey); }

KeyPair::Signature sign(ByteView data, const KeyPair& key) { return key.sign(data); }

bool verify(ByteView data, ByteView signature, ByteView publicKey) {
    return KeyPair::verify(signature, data, publicKey);
}

CryptoResult<Bytes> boxSeal(ByteView message, ByteView nonce, ByteView secretKey, ByteView publicKey) {
    if (nonce.size() != crypto_box_NONCEBYTES) return std::unexpected(CryptoError::invalidKeyLength(nonce.size()));
    if (secretKey.size() != crypto_box_SECRETKEYBYTES) {
        return std::unexpected(CryptoError::invalidKeyLength(secretKey.size()));
    }
    if (publicKey.size() != crypto_box_PUBLICKEYBYTES) {
        return std::unexpected(CryptoError::invalidKeyLength(publicKey.size()));
    }
    crypto::ensureInitialised();
    Bytes out(message.size() + crypto_box_MACBYTES);
    if (crypto_box_easy(out.data(), message.data(), message.size(), nonce.data(), publicKey.data(),
                        secretKey.data()) != 0) {
        return std::unexpected(CryptoError::boxSealFailed());
    }
    return out;
}

CryptoResult<Bytes> boxOpen(ByteView sealed, ByteView nonce, ByteView publicKey, ByteView secretKey) {
    if (nonce.size() != crypto_box_NONCEBYTES) return std::unexpected(CryptoError::invalidKeyLength(nonce.size()));
    if (publicKey.size() != crypto_box_PUBLICKEYBYTES || secretKey.size() != crypto_box_SECRETKEYBYTES ||
        sealed.size() < crypto_box_MACBYTES) {
        return std::unexpected(CryptoError::boxOpenFailed());
    }
    crypto::ensureInitialised();
    Bytes out(sealed.size() - crypto_box_MACBYTES);
    if (crypto_box_open_easy(out.data(), sealed.data(), sealed.size(), nonce.data(), publicKey.data(),
                             secretKey.data()) != 0) {
        crypto::wipe(out.data(), out.size());
        return std::unexpected(CryptoError::boxOpenFailed());
    }
    return out;
}

std::array<std::uint8_t, 32> x25519PublicKey(std::span<const std::uint8_t, 32> privateKey) {
    return crypto::x25519Base(privateKey);
}

X25519KeyPair generateX25519KeyPair() {
    X25519KeyPair pair;
    crypto::randomBytes(std::span<std::uint8_t>(pair.privateKey.data(), 32));
    pair.publicKey = x25519PublicKey(std::span<const std::uint8_t, 32>(pair.privateKey.data(), 32));
    return pair;
}

}  // namespace mirelane::SMPCrypto
