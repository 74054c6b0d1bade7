#include "MirelaneApple/identity/CMSContent.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <limits>
#include <memory>

namespace mirelane::crypto {

namespace {

struct BIODeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CMSDeleter {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};

std::string lastOpenSSLError(std::string_view what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string text(what);
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text += ": ";
        text += buffer;
    }
    return text;
}

}  // namespace

std::expected<std::string, std::string> cmsSignedContent(std::string_view der) {
    ERR_clear_error();
    if (der.empty() || der.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected(std::string("not a CMS message"));
    std::unique_ptr<BIO, BIODeleter> in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    if (!in) return std::unexpected(lastOpenSSLError("out of memory"));
    std::unique_ptr<CMS_ContentInfo, CMSDeleter> cms(d2i_CMS_bio(in.get(), nullptr));
    if (!cms) return std::unexpected(lastOpenSSLError("not a CMS message"));
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return std::unexpected(std::string("not a CMS signed-data message"));
    std::unique_ptr<BIO, BIODeleter> out(BIO_new(BIO_s_mem()));
    if (!out) return std::unexpected(lastOpenSSLError("out of memory"));
    // The signature is checked against the certificate inside the message;
    // whether that certificate chains to a trusted root does not matter here.
    const unsigned flags = CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY;
    if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, out.get(), flags) != 1)
        return std::unexpected(lastOpenSSLError("CMS signature does not verify"));
    char* data = nullptr;
    const long length = BIO_get_mem_data(out.get(), &data);
    if (length <= 0 || !data) return std::unexpected(std::string("CMS message carries no content"));
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace mirelane::crypto
