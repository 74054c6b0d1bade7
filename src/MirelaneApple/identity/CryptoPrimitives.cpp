#include "MirelaneApple/identity/CryptoPrimitives.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <ostream>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

namespace mirelane::crypto {

const char* describe(CryptoError error) {
    switch (error) {
        case CryptoError::incorrectKeySize: return "incorrect key size";
        case CryptoError::incorrectParameterSize: return "incorrect parameter size";
        case CryptoError::authenticationFailure: return "authentication failure";
        case CryptoError::underlyingCoreCryptoError: return "underlying crypto library error";
    }
    return "crypto error";
}

void printRedacted(std::string_view what, std::ostream* os) { *os << "<" << what << ">"; }

void ensureInitialised() {
    static const bool ready = [] {
        // sodium_init fails only when the system offers no usable randomness;
        // nothing in the identity layer can work without it.
        if (sodium_init() < 0) std::abort();
        return true;
    }();
    (void)ready;
}

void wipe(void* data, std::size_t size) {
    if (size != 0) sodium_memzero(data, size);
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void randomBytes(std::span<std::uint8_t> out) {
    ensureInitialised();
    if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    randomBytes(std::span<std::uint8_t>(out));
    return out;
}

namespace {

// Fetched algorithm objects are looked up once and kept for the process: an
// implicit fetch on every call costs more than sealing a small report.
const EVP_MD* sha256Digest() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

EVP_KDF* hkdfAlgorithm() {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

const EVP_CIPHER* aes256Gcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// EVP takes int lengths: longer inputs are fed in pieces.
constexpr std::size_t kChunk = 1u << 30;

bool feed(EVP_CIPHER_CTX* ctx, bool encrypting, ByteView in, std::uint8_t* out, std::size_t& written) {
    written = 0;
    for (std::size_t pos = 0; pos < in.size(); pos += kChunk) {
        const int n = static_cast<int>(std::min(kChunk, in.size() - pos));
        int outLen = 0;
        const int ok = encrypting ? EVP_EncryptUpdate(ctx, out ? out + written : nullptr, &outLen, in.data() + pos, n)
                                  : EVP_DecryptUpdate(ctx, out ? out + written : nullptr, &outLen, in.data() + pos, n);
        if (ok != 1) return false;
        written += static_cast<std::size_t>(outLen);
    }
    return true;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, sha256Digest(), nullptr) != 1 || len != 32) {
        // A digest of memory cannot fail short of a broken library.
        std::abort();
    }
    return out;
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), sha256Digest(), nullptr) != 1) std::abort();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::update(ByteView piece) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), piece.data(), piece.size()) != 1) std::abort();
}

std::array<std::uint8_t, 32> Sha256Stream::finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &len) != 1 || len != 32) std::abort();
    return out;
}

std::string hex(ByteView data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

std::expected<Bytes, CryptoError> hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, std::size_t length) {
    if (length == 0 || length > 255 * 32) return std::unexpected(CryptoError::incorrectParameterSize);
    EVP_KDF* kdf = hkdfAlgorithm();
    if (!kdf) return std::unexpected(CryptoError::underlyingCoreCryptoError);
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
    if (!ctx) return std::unexpected(CryptoError::underlyingCoreCryptoError);

    // OpenSSL refuses a missing key, so an empty one is passed as a zero-length
    // buffer with a valid address; a missing salt is the RFC's zero salt.
    static const std::uint8_t empty[1] = {0};
    auto ptr = [](ByteView v) { return const_cast<std::uint8_t*>(v.empty() ? empty : v.data()); };
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(inputKey), inputKey.size());
    if (!salt.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
    if (!info.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
    params[n] = OSSL_PARAM_construct_end();

    Bytes out(length);
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        return std::unexpected(CryptoError::underlyingCoreCryptoError);
    }
    return out;
}

std::expected<void, CryptoError> aes256GcmSealInto(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad,
                                                   std::span<std::uint8_t> out) {
    if (key.size() != 32) return std::unexpected(CryptoError::incorrectKeySize);
    if (nonce.size() != aesGcmNonceSize || out.size() != plaintext.size() + aesGcmTagSize) {
        return std::unexpected(CryptoError::incorrectParameterSize);
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !aes256Gcm() ||
        EVP_EncryptInit_ex2(ctx.get(), aes256Gcm(), key.data(), nonce.data(), nullptr) != 1) {
        return std::unexpected(CryptoError::underlyingCoreCryptoError);
    }
    std::size_t written = 0;
    if (!aad.empty() && !feed(ctx.get(), true, aad, nullptr, written)) {
        return std::unexpected(CryptoError::underlyingCoreCryptoError);
    }
    if (!feed(ctx.get(), true, plaintext, out.data(), written)) {
        return std::unexpected(CryptoError::underlyingCoreCryptoError);
    }
    int tail = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1 ||
        written + static_cast<std::size_t>(tail) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, aesGcmTagSize, out.data() + plaintext.size()) != 1) {
        return std::unexpected(CryptoError::underlyingCoreCryptoError);
    }
    return {};
}

std::expected<Bytes, CryptoError> aes256GcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    Bytes out(plaintext.size() + aesGcmTagSize);
    if (auto r = aes256GcmSealInto(key, nonce, plaintext, aad, out); !r) return std::unexpected(r.error());
    return out;
}

std::expected<Bytes, CryptoError> aes256GcmOpen(ByteView key, ByteView nonce, ByteView ciphertextAndTag,
                                                ByteView aad) {
    if (key.size() != 32) return std::unexpected(CryptoError::incorrectKeySize);
    if (nonce.size() != aesGcmNonceSize || ciphertextAndTag.size() < aesGcmTagSize) {
        return std::unexpected(CryptoError::incorrectParameterSize);
    }
    const std::size_t n = ciphertextAndTag.size() - aesGcmTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || !aes256Gcm() ||
        EVP_DecryptInit_ex2(ctx.get(), aes256Gcm(), key.data(), nonce.data(), nullptr) != 1) {
        return std::unexpected(CryptoError::underlyingCoreCryptoError);
    }
    std::size_t written = 0;
    if (!aad.empty() && !feed(ctx.get(), false, aad, nullptr, written)) {
        return std::unexpected(CryptoError::underlyingCoreCryptoError);
    }
    Bytes out(n);
    if (!feed(ctx.get(), false, ciphertextAndTag.first(n), out.data(), written)) {
        return std::unexpected(CryptoError::underlyingCoreCryptoError);
    }
    std::uint8_t tag[aesGcmTagSize];
    std::copy_n(ciphertextAndTag.data() + n, aesGcmTagSize, tag);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, aesGcmTagSize, tag) != 1) {
        return std::unexpected(CryptoError::underlyingCoreCryptoError);
    }
    int tail = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
        // The plaintext of a box that fails its tag is never handed out.
        wipe(out.data(), out.size());
        return std::unexpected(CryptoError::authenticationFailure);
    }
    return out;
}

std::expected<SecretArray<32>, CryptoError> x25519(ByteView scalar, ByteView u) {
    if (scalar.size() != 32 || u.size() != 32) return std::unexpected(CryptoError::incorrectKeySize);
    ensureInitialised();
    SecretArray<32> out;
    if (crypto_scalarmult(out.data(), scalar.data(), u.data()) != 0) {
        return std::unexpected(CryptoError::underlyingCoreCryptoError);
    }
    return out;
}

std::array<std::uint8_t, 32> x25519Base(std::span<const std::uint8_t, 32> scalar) {
    ensureInitialised();
    std::array<std::uint8_t, 32> out{};
    // Fails only for a zero result, which a clamped scalar times the base point never gives.
    (void)crypto_scalarmult_base(out.data(), scalar.data());
    return out;
}

}  // namespace mirelane::crypto
