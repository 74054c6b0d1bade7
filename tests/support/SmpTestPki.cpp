#include "support/SmpTestPki.h"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace mirelane::testing {

namespace {

std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* key) {
    if (!key) throw std::runtime_error("key generation failed");
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> ed25519Key() { return ownKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for key, issued by issuer (signed with issuerKey), or
// self-signed when issuer is null. All issuers here have Ed25519 keys.
std::shared_ptr<X509> makeCert(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca,
                               long serial) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (ca) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        const std::string san = std::string("DNS:") + commonName;
        addExtension(cert, signer, NID_subject_alt_name, san.c_str());
    }
    if (X509_sign(cert, issuerKey ? issuerKey : key, nullptr) <= 0) {
        X509_free(cert);
        throw std::runtime_error("signing failed");
    }
    return std::shared_ptr<X509>(cert, X509_free);
}

std::string base64Url(const unsigned char* data, int size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, size);
    out.resize(static_cast<std::size_t>(n));
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!out.empty() && out.back() == '=') out.pop_back();
    return out;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return out;
}

}  // namespace

std::vector<std::uint8_t> SmpTestIdentity::digest(std::size_t index) const {
    std::vector<std::uint8_t> out(32);
    unsigned int size = 0;
    X509_digest(chain.at(index).get(), EVP_sha256(), out.data(), &size);
    out.resize(size);
    return out;
}

std::string SmpTestIdentity::fingerprint(std::size_t index) const {
    const auto d = digest(index);
    return base64Url(d.data(), static_cast<int>(d.size()));
}

std::string SmpTestIdentity::keyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio);
}

std::string SmpTestIdentity::chainPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    for (const auto& cert : chain) PEM_write_bio_X509(bio, cert.get());
    return bioText(bio);
}

const SmpTestPki& SmpTestPki::shared() {
    static const SmpTestPki pki = [] {
        SmpTestPki p;
        auto caKey = ed25519Key();
        auto ca = makeCert("Relay Test CA", caKey.get(), nullptr, nullptr, true, 1);
        p.caFingerprint = SmpTestIdentity{caKey, {ca}}.fingerprint(0);

        auto edKey = ed25519Key();
        p.ed25519 = {edKey, {makeCert("relay.test", edKey.get(), ca.get(), caKey.get(), false, 2), ca}};
        auto ecKey = ownKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        p.ecdsaP256 = {ecKey, {makeCert("relay.test", ecKey.get(), ca.get(), caKey.get(), false, 3), ca}};
        auto rsaKey = ownKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
        p.rsaPss = {rsaKey, {makeCert("relay.test", rsaKey.get(), ca.get(), caKey.get(), false, 4), ca}};

        auto midKey = ed25519Key();
        auto mid = makeCert("Relay Test Intermediate", midKey.get(), ca.get(), caKey.get(), true, 5);
        auto leafKey = ed25519Key();
        p.threeCerts = {leafKey, {makeCert("relay.test", leafKey.get(), mid.get(), midKey.get(), false, 6), mid, ca}};

        auto fakeCaKey = ed25519Key();
        auto fakeCa = makeCert("Relay Test CA", fakeCaKey.get(), nullptr, nullptr, true, 1);
        auto attackerKey = ed25519Key();
        p.attacker = {attackerKey,
                      {makeCert("relay.test", attackerKey.get(), fakeCa.get(), fakeCaKey.get(), false, 7), ca}};

        auto otherCaKey = ed25519Key();
        auto otherCa = makeCert("Other Relay CA", otherCaKey.get(), nullptr, nullptr, true, 8);
        auto otherKey = ed25519Key();
        p.otherHost = {otherKey,
                       {makeCert("other.example", otherKey.get(), otherCa.get(), otherCaKey.get(), false, 9), otherCa}};
        return p;
    }();
    return pki;
}

}  // namespace mirelane::testing
