#pragma once

#include <memory>

#include "MirelanePlatform/PackageVerifier.h"

namespace mirelane {

class ProcessRunner;

// Debian package files: the signature is checked by the verifier it wraps
// (the packages carry none of their own that apt would check), the version
// is the package's own control field as dpkg-deb reads it, and versions are
// ordered as dpkg orders them.
class DebPackageVerifier final : public PackageVerifier {
public:
    DebPackageVerifier(ProcessRunner& runner, std::unique_ptr<PackageVerifier> signatures,
                       std::string dpkgDeb = "/usr/bin/dpkg-deb", std::string dpkg = "/usr/bin/dpkg");

    std::expected<void, std::string> verify(const std::filesystem::path& package,
                                            const std::optional<std::string>& detachedSignature) override;
    std::expected<std::string, std::string> packageVersion(const std::filesystem::path& package) override;
    std::optional<bool> isLaterVersion(std::string_view a, std::string_view b) override;

private:
    ProcessRunner& runner_;
    std::unique_ptr<PackageVerifier> signatures_;
    std::string dpkgDeb_;
    std::string dpkg_;
};

}  // namespace mirelane
