#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace mirelane {

// Decides whether a downloaded installer package is the product's own: no
// package is offered or installed before this accepts it.
class PackageVerifier {
public:
    virtual ~PackageVerifier() = default;
    // `detachedSignature` is the manifest's signature of the package (standard
    // base64), for platforms whose packages carry no signature of their own.
    // The error is a readable reason.
    virtual std::expected<void, std::string> verify(const std::filesystem::path& package,
                                                    const std::optional<std::string>& detachedSignature) = 0;
};

}  // namespace mirelane
