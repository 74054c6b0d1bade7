#include "support/SignedProfile.h"

#include "MirelanePlatform/base/ProcessRunner.h"
#include "support/TempRoot.h"

namespace mirelane::testing {

namespace {

std::expected<void, std::string> runOpenSSL(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "openssl");
    auto result = ProcessRunner::shared().run(ProcessRequest{.argv = argv});
    if (!result) return std::unexpected("openssl could not start: " + result.error().message());
    if (!result->succeeded()) return std::unexpected("openssl " + argv[1] + " failed: " + result->standardError);
    return {};
}

}  // namespace

std::expected<std::string, std::string> signWithOpenSSLCMS(const std::string& content,
                                                           const std::filesystem::path& workDir) {
    const auto key = (workDir / "signer-key.pem").string();
    const auto cert = (workDir / "signer-cert.pem").string();
    const auto in = (workDir / "profile-content").string();
    const auto out = (workDir / "profile-signed.der").string();
    overwriteFile(in, content);
    if (auto made = runOpenSSL({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                "-subj", "/CN=Profile Signer", "-days", "1", "-keyout", key, "-out", cert});
        !made)
        return std::unexpected(made.error());
    if (auto signedIt = runOpenSSL({"cms", "-sign", "-nodetach", "-outform", "DER", "-in", in, "-signer", cert,
                                    "-inkey", key, "-out", out});
        !signedIt)
        return std::unexpected(signedIt.error());
    return fileContents(out);
}

}  // namespace mirelane::testing
