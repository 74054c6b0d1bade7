// Sealing a report for one parent: key derivation (two point conversions,
// X25519, HKDF) plus AES-256-GCM over a 4 KB report, against its references in
// the same binary: one raw crypto_scalarmult and one raw EVP AES-256-GCM seal.
#include <array>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "MirelaneApple/identity/E2ECrypto.h"
#include "MirelaneApple/identity/KeyPair.h"

namespace {

using namespace mirelane;

const std::string kReport(4096, 'r');

void DeriveAndSeal4K(benchmark::State& state) {
    const KeyPair device = KeyPair::generate(), parent = KeyPair::generate();
    for (auto _ : state) {
        auto key = E2ECrypto::deriveSharedSecret(device, parent.publicKey());
        auto sealed = E2ECrypto::encrypt(crypto::view(kReport), *key);
        benchmark::DoNotOptimize(sealed->data());
    }
}
BENCHMARK(DeriveAndSeal4K);

void Seal4KWithDerivedKey(benchmark::State& state) {
    const KeyPair device = KeyPair::generate(), parent = KeyPair::generate();
    const auto key = *E2ECrypto::deriveSharedSecret(device, parent.publicKey());
    for (auto _ : state) {
        auto sealed = E2ECrypto::encrypt(crypto::view(kReport), key);
        benchmark::DoNotOptimize(sealed->data());
    }
}
BENCHMARK(Seal4KWithDerivedKey);

void ReferenceRawScalarmult(benchmark::State& state) {
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    std::array<unsigned char, 32> scalar{}, point{}, out{};
    randombytes_buf(scalar.data(), scalar.size());
    crypto_scalarmult_base(point.data(), scalar.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto_scalarmult(out.data(), scalar.data(), point.data()));
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(ReferenceRawScalarmult);

void ReferenceRawAesGcmSeal4K(benchmark::State& state) {
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 12> nonce{};
    std::array<unsigned char, 16> tag{};
    std::vector<unsigned char> out(kReport.size());
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len = 0, tail = 0;
        EVP_EncryptInit_ex2(ctx, cipher, key.data(), nonce.data(), nullptr);
        EVP_EncryptUpdate(ctx, out.data(), &len, reinterpret_cast<const unsigned char*>(kReport.data()),
                          static_cast<int>(kReport.size()));
        EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(tag.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}
BENCHMARK(ReferenceRawAesGcmSeal4K);

}  // namespace
