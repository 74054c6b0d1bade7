#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace mirelane::testing {

// A certificate chain a test relay presents, with its leaf's private key.
struct SmpTestIdentity {
    std::shared_ptr<EVP_PKEY> key;
    std::vector<std::shared_ptr<X509>> chain;  // leaf first

    // base64url of the SHA-256 of chain[index]'s DER, without '=' (43 characters).
    std::string fingerprint(std::size_t index) const;
    std::vector<std::uint8_t> digest(std::size_t index) const;
    std::string keyPem() const;
    std::string chainPem() const;
};

// The certificates of the relay tests, made once per process with OpenSSL.
struct SmpTestPki {
    static const SmpTestPki& shared();

    SmpTestIdentity ed25519;     // Ed25519 leaf, then the relay's CA
    SmpTestIdentity ecdsaP256;   // ECDSA P-256 leaf, then the CA
    SmpTestIdentity rsaPss;      // RSA leaf (signs with RSA-PSS), then the CA
    SmpTestIdentity threeCerts;  // leaf, an intermediate CA, the CA
    // An attacker's leaf, issued by a CA of the attacker's that bears the
    // relay CA's name, followed by the genuine CA certificate.
    SmpTestIdentity attacker;
    // A genuine-looking leaf for another host from another CA.
    SmpTestIdentity otherHost;
    std::string caFingerprint;  // the relay CA's, without '='
};

}  // namespace mirelane::testing
